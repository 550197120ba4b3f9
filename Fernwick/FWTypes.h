// The cached upload as the offline cache hands it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fw {

struct TFWUserTraceInfo {
    std::int32_t ID;  // the entry's number, its key in the cache
    std::string URL;  // the upload address, in the ANSI code page
};

using TFWUSerTraceArry = std::vector<TFWUserTraceInfo>;

}  // namespace fw

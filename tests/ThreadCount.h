// How many threads this process has now, glibc's own look-up threads among them, which a
// test lets end before its process does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace fwtest {

inline std::size_t ThreadCount() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

}  // namespace fwtest

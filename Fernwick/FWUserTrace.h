// The usage record and its upload address.
#pragma once

#include <cstdint>
#include <string>

#include "Fernwick/FWSettings.h"

namespace fw {

// One usage event. Every text is in the ANSI code page. The library keeps one record and
// refills all eight texts for every event.
class TFWUserTrace {
public:
    std::uint8_t DataSecurityLevel = 1;  // never changes
    std::string LoginName;
    std::string FunctionName;
    std::string FunctionData;
    std::string MacAddress;  // the machine identifier, despite the member name
    std::string Remarks;
    std::string PcFurtherInfo;
    std::string Tags;
    std::string TargetProduct;

    // The record as compact JSON text, in the ANSI code page.
    std::string AsJson() const;

    // base + "/v1/do?data_security_level=%d&do_data=%s" with the enciphered JSON text.
    // Throws EFWException for a wrong key or vector length and std::invalid_argument for
    // a base address that is not http://host[:port].
    std::string BuildUploadUrl(const TFWSettings& settings) const;
    std::string BuildUploadUrl() const { return BuildUploadUrl(*GetSettings()); }
};

}  // namespace fw

// The library's settings: where the collecting service is and the payload secret. They
// are read once, when the library is loaded; nothing reads the environment afterwards.
// The key and vector are secrets shared with the service: never log, print or store them.
#pragma once

#include <memory>
#include <string>

namespace fw {

struct TFWSettings {
    std::string ServiceUrl;  // http://host[:port], no "/" at its end, no "?"
    std::string PayloadKey;  // 24 bytes
    std::string PayloadIV;   // 8 bytes

    // FERNWICK_SERVICE_URL, FERNWICK_PAYLOAD_KEY, FERNWICK_PAYLOAD_IV; unset means empty.
    static TFWSettings FromEnvironment();
};

// The settings in force. Until some are installed, those of the environment are read
// (once). Tests and the library's load install their own.
std::shared_ptr<const TFWSettings> GetSettings();
void SetSettings(std::shared_ptr<const TFWSettings> settings);

// The fork handlers' hold on the settings (Fernwick/FWFork.h).
void LockSettingsForFork();
void UnlockSettingsAfterFork();

// True for "http://host" or "http://host:port" (port 1..65535) with nothing after it; a
// host in brackets must be an IPv6 address.
bool IsValidServiceUrl(const std::string& url);

}  // namespace fw

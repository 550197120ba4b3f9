#include "Fernwick/FWSettings.h"

#include <cstdlib>
#include <mutex>

#include "platform/HttpSend.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

std::mutex gSettingsMutex;
platform::NoDestroy<std::shared_ptr<const TFWSettings>> gSettings;  // released by the unload

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

TFWSettings TFWSettings::FromEnvironment() {
    return {Env("FERNWICK_SERVICE_URL"), Env("FERNWICK_PAYLOAD_KEY"), Env("FERNWICK_PAYLOAD_IV")};
}

std::shared_ptr<const TFWSettings> GetSettings() {
    std::lock_guard lock(gSettingsMutex);
    if (!*gSettings) *gSettings = std::make_shared<const TFWSettings>(TFWSettings::FromEnvironment());
    return *gSettings;
}

void SetSettings(std::shared_ptr<const TFWSettings> settings) {
    std::lock_guard lock(gSettingsMutex);
    *gSettings = std::move(settings);
}

void LockSettingsForFork() { gSettingsMutex.lock(); }
void UnlockSettingsAfterFork() { gSettingsMutex.unlock(); }

bool IsValidServiceUrl(const std::string& url) {
    static constexpr std::string_view kScheme = "http://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kScheme[i]) return false;
    }
    std::size_t pos = kScheme.size();
    if (url[pos] == '[') {  // an IPv6 literal, and nothing else, as the client reads it
        const std::size_t close = url.find(']', pos);
        if (close == std::string::npos) return false;
        if (!platform::IsIpv6Literal(std::string_view(url).substr(pos + 1, close - pos - 1))) return false;
        pos = close + 1;
    } else {
        const std::size_t start = pos;
        while (pos < url.size() && IsHostChar(url[pos])) ++pos;
        if (pos == start) return false;
    }
    if (pos == url.size()) return true;
    if (url[pos] != ':') return false;
    const std::string_view port = std::string_view(url).substr(pos + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace fw

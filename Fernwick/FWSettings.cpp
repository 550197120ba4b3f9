#include "Fernwick/FWSettings.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/HttpSend.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

std::mutex gSettingsMutex;  // a leaf: Fernwick/FWLocks.h (#10)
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
    // The client's own reading decides the scheme, the brackets and the port. A service
    // address is narrower than what the client posts to, because it is the base of every
    // upload address ("/v1/do?..." follows it) and is checked where an event can still be
    // refused with the export's status: it writes no path or query, and its host is a
    // bracketed IPv6 literal or a plain name or IPv4 address (letters, digits, "-", ".",
    // "_"), so a mistyped setting ("%", ",", "!") drops each event at once instead of
    // filling the cache with uploads that no post can deliver.
    const std::optional<platform::HttpAddress> address = platform::ParseHttpUrl(url);
    if (!address || address->pathWritten) return false;
    return address->host.front() == '[' || std::all_of(address->host.begin(), address->host.end(), IsHostChar);
}

}  // namespace fw

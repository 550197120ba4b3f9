#include "Fernwick/FWRetryPolicy.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "Fernwick/DISQLite3IniFileDb.h"
#include "Fernwick/FWCacheRepair.h"
#include "platform/DebugOutput.h"
#include "platform/Files.h"

namespace fw {
namespace {

// How long a save that lacks a resource is tried again.
std::atomic<std::int64_t> gSaveRetryMs{30000};

bool IsShortOfSomething(const std::error_code& ec) {
    return ec.category() == std::generic_category() &&
           (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
            ec == std::errc::not_enough_memory || ec == std::errc::resource_unavailable_try_again ||
            platform::IsOutOfSpace(ec));
}

}  // namespace

bool LacksResource(const std::exception& e) {
    if (const auto* store = dynamic_cast<const EDISQLite3IniFileDb*>(&e)) {
        const int primary = store->ResultCode() & 0xFF;
        return primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
               primary == SQLITE_FULL;
    }
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    // The file was damaged again after this save had replaced it once.
    if (dynamic_cast<const DamagedAgain*>(&e) != nullptr) return true;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return IsShortOfSomething(system->code());
    return false;
}

ShortageRetry::ShortageRetry() : start_(Clock::now()), bound_(gSaveRetryMs.load()) {}

bool ShortageRetry::MayRetry(const std::exception& e, const char* who) {
    if (!LacksResource(e)) return false;
    if (Clock::now() + pause_ - start_ <= bound_) return true;
    // Built on the stack: the shortage may be of memory, and a message that needed some
    // would be lost with the entry it speaks for.
    char message[1024];
    const int length = std::snprintf(message, sizeof message, "%s gave up after %d attempts: %s", who, attempt_,
                                     e.what());
    platform::OutputDebugString(
        std::string_view(message, std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof message - 1)));
    return false;
}

void ShortageRetry::Pause() {
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(500));
    ++attempt_;
}

namespace detail {

std::chrono::milliseconds SetSaveRetryBound(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(gSaveRetryMs.exchange(bound.count()));
}

}  // namespace detail

}  // namespace fw

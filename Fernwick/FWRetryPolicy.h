// How a save into the offline cache meets a shortage: a descriptor, memory or disk space that
// is short now may be given back soon by other workers as they end, so the save is tried
// again with a short, growing pause for a bounded time (30 s unless set), and the debugger
// output says when it gives up.
#pragma once

#include <chrono>
#include <exception>
#include <utility>

namespace fw {

// A failure that may pass once other workers give their descriptors or memory back: the
// engine's CANTOPEN, IOERR, NOMEM or FULL, a lack of memory, a system error for a lack of
// descriptors, memory, space or quota, or damage met again after a replacement (DamagedAgain).
bool LacksResource(const std::exception& e);

// One run of tries of one operation.
class ShortageRetry {
public:
    // Takes the bound and the start of the run now.
    ShortageRetry();
    // After a failed try: whether to pause and try again. False for a failure that is no
    // shortage, and for one after which the next pause would end beyond the bound (the
    // debugger is then told that `who` gave up, after how many tries, and why).
    bool MayRetry(const std::exception& e, const char* who);
    // Sleeps the pause and doubles it, up to half a second.
    void Pause();

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
    std::chrono::milliseconds bound_;
    std::chrono::milliseconds pause_{5};
    int attempt_ = 1;
};

// Runs `attempt` until it returns (true), throws anything but a shortage (false), or keeps
// lacking a resource for the whole bound (false). `who` names the operation to the debugger.
template <typename Attempt>
bool RetryOnShortage(const char* who, Attempt&& attempt) {
    ShortageRetry retry;
    for (;;) {
        try {
            std::forward<Attempt>(attempt)();
            return true;
        } catch (const std::exception& e) {
            if (!retry.MayRetry(e, who)) return false;
        } catch (...) {
            return false;
        }
        retry.Pause();
    }
}

namespace detail {
// Sets how long a save that lacks a resource is tried again; gives the bound before.
std::chrono::milliseconds SetSaveRetryBound(std::chrono::milliseconds bound);
}  // namespace detail

}  // namespace fw

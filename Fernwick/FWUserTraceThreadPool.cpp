#include "Fernwick/FWUserTraceThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>
#include <optional>
#include <unordered_set>
#include <system_error>

#include "platform/LocalTime.h"
#include "platform/Locale.h"
#include "platform/NamedMutex.h"

namespace fw {
namespace {

bool FinishedWorker(const TFWUserTraceThread& worker) { return worker.Finished(); }
bool EndedWorker(const TFWUserTraceThread& worker) { return worker.Ended(); }
bool AnyWorker(const TFWUserTraceThread&) { return true; }

}  // namespace

// The pool lock: the named lock, then the in-process mutex; given back in reverse.
class TFWUserTraceThreadPool::Holding {
public:
    // Strict: throws when the named lock cannot be taken.
    explicit Holding(TFWUserTraceThreadPool& pool) : named_(pool.Lock_->Acquire()), local_(pool.listMutex_) {}
    // For what must not fail (a worker leaving the list, an abort): when the named lock
    // cannot be taken, the in-process mutex alone still orders this process's threads, and
    // the list belongs to this process alone.
    Holding(TFWUserTraceThreadPool& pool, std::nothrow_t) : named_(TryNamed(pool)), local_(pool.listMutex_) {}
    // Gives the lock back; throws std::system_error when the named lock's release fails.
    void Release() {
        local_.unlock();
        if (named_) named_->Release();
    }

private:
    static std::optional<platform::NamedMutex::Guard> TryNamed(TFWUserTraceThreadPool& pool) noexcept {
        try {
            return pool.Lock_->Acquire();
        } catch (...) {
            return std::nullopt;
        }
    }

    std::optional<platform::NamedMutex::Guard> named_;
    std::unique_lock<std::mutex> local_;
};

TFWUserTraceThreadPool::TFWUserTraceThreadPool()
    : TFWUserTraceThreadPool(platform::NamedMutex::SessionFolder(), PoolDecimalSeparator(), platform::LocalNow()) {}

TFWUserTraceThreadPool::TFWUserTraceThreadPool(const std::filesystem::path& lockFolder, char decimalSeparator,
                                               const platform::LocalDateTime& now)
    : lockName_(PoolLockName(now, decimalSeparator)) {
    // Opens the lock file now and keeps it, so a lock that cannot be made fails the pool's
    // creation, and leaving the list later never needs a descriptor.
    Lock_ = std::make_unique<platform::NamedMutex>(lockFolder, lockName_);
}

TFWUserTraceThreadPool::~TFWUserTraceThreadPool() {
    // The host is to wait for every upload before it releases the pool. If it did not, the
    // workers still running are aborted and awaited here, so none runs on in a library that
    // is about to go.
    AbortListed(true);
    JoinWorkers(&AnyWorker, true);
    Lock_->RemoveFile();
}

TFWUserTraceThread* TFWUserTraceThreadPool::NewThread() {
    // Threads that have ended wait only for their join; join them before they pile up.
    JoinWorkers(&EndedWorker);
    auto made = std::make_unique<TFWUserTraceThread>(this, std::string());
    TFWUserTraceThread* worker = made.get();
    {
        std::lock_guard guard(ownedMutex_);
        owned_.push_back(std::move(made));
    }
    bool listed = false;
    try {
        Holding holding(*this);
        Threads.push_back(worker);
        listed = true;
        holding.Release();
    } catch (...) {
        if (listed) {
            // Listed but the lock misbehaved: run it aborted, so it leaves the list and a
            // wait does not hang on it; the pool joins it later.
            worker->AbortThread();
            worker->Start();
        } else {
            std::unique_ptr<TFWUserTraceThread> unlisted;
            {
                std::lock_guard guard(ownedMutex_);
                const auto it = std::find_if(owned_.begin(), owned_.end(),
                                             [&](const auto& owned) { return owned.get() == worker; });
                unlisted = std::move(*it);
                owned_.erase(it);
            }
        }
        throw;
    }
    return worker;
}

bool TFWUserTraceThreadPool::RemoveThread(TFWUserTraceThread* Thread) noexcept {
    // Leaving the list cannot fail: a worker left listed after its thread ended would be
    // waited on, and aborted, long after it is gone.
    Holding holding(*this, std::nothrow);
    const auto it = std::find(Threads.begin(), Threads.end(), Thread);
    if (it != Threads.end()) Threads.erase(it);
    try {
        holding.Release();
    } catch (...) {
        // Out of the list already; a named lock that will not unlock is the next taker's
        // error to report.
    }
    return true;
}

void TFWUserTraceThreadPool::TerminateAll() noexcept { AbortListed(false); }

void TFWUserTraceThreadPool::AbortListed(bool forUnload) noexcept {
    try {
        Holding holding(*this, std::nothrow);
        const std::size_t count = Threads.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (forUnload)
                Threads[i]->AbortForUnload();
            else
                Threads[i]->AbortThread();
        }
        holding.Release();
    } catch (...) {
    }
}

void TFWUserTraceThreadPool::WaitForAll() {
    try {
        Holding holding(*this);
        try {
            // Every other pool operation waits meanwhile; a worker sets Finished before it
            // asks for the lock to leave the list, so this never waits for the lock's holder.
            for (std::size_t i = Threads.size(); i-- > 0;) {
                Threads[i]->WaitUntilFinished();
                Threads.erase(Threads.begin() + static_cast<std::ptrdiff_t>(i));
            }
        } catch (...) {
        }
        holding.Release();
    } catch (...) {
        JoinWorkers(&FinishedWorker);
        throw;
    }
    // A finished worker may still be leaving the list (it needed the lock) or closing its
    // cache. Joined now, none of them runs library code once the wait returns.
    JoinWorkers(&FinishedWorker);
}

std::size_t TFWUserTraceThreadPool::UnjoinedWorkers() const {
    std::lock_guard guard(ownedMutex_);
    return owned_.size();
}

void TFWUserTraceThreadPool::JoinWorkers(bool (*which)(const TFWUserTraceThread&), bool evenListed) {
    std::vector<std::unique_ptr<TFWUserTraceThread>> leaving;
    {
        // A listed worker may still be reached by a wait or an abort: it is never destroyed
        // while listed, whatever its thread did (only the pool's own end takes them all).
        std::unique_lock<std::mutex> list(listMutex_, std::defer_lock);
        std::unordered_set<const TFWUserTraceThread*> listed;
        if (!evenListed) {
            list.lock();
            listed.insert(Threads.begin(), Threads.end());
        }
        std::lock_guard guard(ownedMutex_);
        const auto firstLeaving = std::stable_partition(owned_.begin(), owned_.end(), [&](const auto& worker) {
            return !which(*worker) || listed.count(worker.get()) != 0;
        });
        std::move(firstLeaving, owned_.end(), std::back_inserter(leaving));
        owned_.erase(firstLeaving, owned_.end());
    }
    // Joined outside every lock: a joined worker may still need the pool lock on its way out.
    for (auto& worker : leaving) worker->Join();
}

double OleDate(const platform::LocalDateTime& time) {
    using namespace std::chrono;
    const sys_days date{year{time.Year} / month{static_cast<unsigned>(time.Month)} /
                        day{static_cast<unsigned>(time.Day)}};
    const sys_days epoch{year{1899} / December / 30};
    const double days = static_cast<double>((date - epoch).count());
    const double milliseconds =
        ((time.Hour * 60.0 + time.Minute) * 60.0 + time.Second) * 1000.0 + time.Millisecond;
    return days + milliseconds / 86400000.0;
}

std::string FormatOleDate(double value, char separator) {
    // 15 significant digits, rounded; then written out in fixed notation.
    char scientific[64];
    std::snprintf(scientific, sizeof scientific, "%.14e", value);
    std::string_view text(scientific);
    std::string result;
    if (text.front() == '-') {
        result += '-';
        text.remove_prefix(1);
    }
    std::string digits;
    digits += text[0];
    const std::size_t exponentMark = text.find('e');
    digits += std::string(text.substr(2, exponentMark - 2));
    const int exponent = std::stoi(std::string(text.substr(exponentMark + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (digits == "0") return "0";

    std::string whole, fraction;
    if (exponent >= 0) {
        const std::size_t wholeDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= wholeDigits) {
            whole = digits + std::string(wholeDigits - digits.size(), '0');
        } else {
            whole = digits.substr(0, wholeDigits);
            fraction = digits.substr(wholeDigits);
        }
    } else {
        whole = "0";
        fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    result += whole;
    if (!fraction.empty()) {
        result += separator;
        result += fraction;
    }
    return result;
}

std::string PoolLockName(const platform::LocalDateTime& time, char separator) {
    return "ThreadPool" + FormatOleDate(OleDate(time), separator);
}

char PoolDecimalSeparator() {
    static const char separator = platform::DecimalSeparatorFromEnvironment();
    return separator;
}

}  // namespace fw


#include "Fernwick/FWUserTraceThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "platform/LocalTime.h"
#include "platform/Locale.h"

namespace fw {
namespace {

bool FinishedWorker(const TFWUserTraceThread& worker) { return worker.Finished(); }
bool EndedWorker(const TFWUserTraceThread& worker) { return worker.Ended(); }
bool AnyWorker(const TFWUserTraceThread&) { return true; }

}  // namespace

TFWUserTraceThreadPool::TFWUserTraceThreadPool()
    : TFWUserTraceThreadPool(PoolDecimalSeparator(), platform::LocalNow()) {}

TFWUserTraceThreadPool::TFWUserTraceThreadPool(char decimalSeparator, const platform::LocalDateTime& now)
    : lockName_(PoolLockName(now, decimalSeparator)) {}

TFWUserTraceThreadPool::~TFWUserTraceThreadPool() {
    // The host is to wait for every upload before it releases the pool. If it did not, the
    // workers still running are aborted and awaited here, so none runs on in a library that
    // is about to go.
    AbortListed(true);
    JoinWorkers(&AnyWorker, true);
}

TFWUserTraceThread* TFWUserTraceThreadPool::NewThread() {
    // Threads that have ended wait only for their join; join them before they pile up.
    JoinWorkers(&EndedWorker);
    auto made = std::make_unique<TFWUserTraceThread>(this, std::string());
    TFWUserTraceThread* worker = made.get();
    std::list<std::unique_ptr<TFWUserTraceThread>> entry;
    entry.push_back(std::move(made));
    {
        std::lock_guard pool(Lock);
        std::lock_guard list(listMutex_);
        // When this throws, nothing is listed and the parked thread ends unrun as `entry` goes.
        Threads.push_back(worker);
    }
    // Owned from now on; a splice allocates nothing, so a listed worker is always owned.
    std::lock_guard guard(ownedMutex_);
    owned_.splice(owned_.end(), entry);
    return worker;
}

bool TFWUserTraceThreadPool::RemoveThread(TFWUserTraceThread* Thread) noexcept {
    // Waits for a wait under way: the worker has set Finished before it comes here, so the
    // wait never waits for it in turn.
    std::lock_guard pool(Lock);
    std::lock_guard list(listMutex_);
    const auto it = std::find(Threads.begin(), Threads.end(), Thread);
    if (it != Threads.end()) Threads.erase(it);
    return true;
}

void TFWUserTraceThreadPool::TerminateAll() noexcept { AbortListed(false); }

void TFWUserTraceThreadPool::AbortListed(bool forUnload) noexcept {
    // The list mutex alone: a wait under way holds the pool lock, and this is how the host
    // cuts it short.
    std::lock_guard list(listMutex_);
    const std::size_t count = Threads.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (forUnload)
            Threads[i]->AbortForUnload();
        else
            Threads[i]->AbortThread();
    }
}

void TFWUserTraceThreadPool::WaitForAll() {
    {
        // Registrations and workers leaving the list wait meanwhile, so the list changes only
        // here: its last entry is the next one to wait for.
        std::lock_guard pool(Lock);
        for (;;) {
            TFWUserTraceThread* worker = nullptr;
            {
                std::lock_guard list(listMutex_);
                if (Threads.empty()) break;
                worker = Threads.back();
            }
            // Without the list mutex, so an abort reaches this worker meanwhile. It stays
            // listed, and so alive, until it is dropped below.
            worker->WaitUntilFinished();
            std::lock_guard list(listMutex_);
            Threads.pop_back();
        }
    }
    // A finished worker may still be leaving the list (it needed the pool lock) or closing
    // its cache. Joined now, none of them runs library code once the wait returns.
    JoinWorkers(&FinishedWorker);
}

std::size_t TFWUserTraceThreadPool::UnjoinedWorkers() const {
    std::lock_guard guard(ownedMutex_);
    return owned_.size();
}

void TFWUserTraceThreadPool::JoinWorkers(bool (*which)(const TFWUserTraceThread&), bool evenListed) noexcept {
    std::list<std::unique_ptr<TFWUserTraceThread>> leaving;
    {
        // A listed worker may still be reached by a wait or an abort: it is never destroyed
        // while listed, whatever its thread did (only the pool's own end takes them all).
        std::unique_lock<std::mutex> list(listMutex_, std::defer_lock);
        if (!evenListed) list.lock();
        std::lock_guard guard(ownedMutex_);
        for (auto it = owned_.begin(); it != owned_.end();) {
            const auto next = std::next(it);
            const bool listed =
                !evenListed && std::find(Threads.begin(), Threads.end(), it->get()) != Threads.end();
            if (which(**it) && !listed) leaving.splice(leaving.end(), owned_, it);
            it = next;
        }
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


// The upload worker pool: the workers started and not yet ended, so the host can abort or
// await them all.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fernwick/FWUserTraceThread.h"

namespace platform {
struct LocalDateTime;
}  // namespace platform

namespace fw {

// The list of workers that have been registered and have not yet ended, so that the host
// can abort them all or wait for them all. The pool owns every worker it made and joins
// their threads: a finished worker's thread is joined by the next wait (after the pool lock
// is given back) or the next registration, the rest when the pool is released.
//
// Two mutexes of this process:
// - The pool lock, taken without a time-out: by a registration and by a worker leaving the
//   list, around that change, and by a wait for the whole of the wait. Everything it guards
//   lives in this process, so it is no named lock: nothing is made for it anywhere.
// - The list mutex guards the list itself and is held only for a read or a change of it,
//   never while anyone waits for a worker. An abort takes it alone, so it reaches every
//   listed worker at once, also while another thread waits. A listed worker keeps its HTTP
//   client until it has left the list, so an abort under this mutex always finds it.
class TFWUserTraceThreadPool {
public:
    // The pool lock's name is "ThreadPool" and the local date and time of now as an OLE
    // date text, with the locale's separator. It names nothing outside the pool.
    TFWUserTraceThreadPool();
    // The same with the decimal separator and the time given.
    TFWUserTraceThreadPool(char decimalSeparator, const platform::LocalDateTime& now);
    // Aborts and joins what still runs (a host that waited first has nothing left).
    ~TFWUserTraceThreadPool();
    TFWUserTraceThreadPool(const TFWUserTraceThreadPool&) = delete;
    TFWUserTraceThreadPool& operator=(const TFWUserTraceThreadPool&) = delete;

    // A new worker, parked and registered; the caller gives it its address and starts it.
    // Throws when the worker cannot be made or registered; nothing is registered then.
    TFWUserTraceThread* NewThread();
    // Takes `Thread` off the list if it is listed. The result is always true: it does not
    // tell whether the worker was listed.
    bool RemoveThread(TFWUserTraceThread* Thread) noexcept;
    // Aborts every listed worker; waits for none, nor for the pool lock. Never throws.
    void TerminateAll() noexcept;
    // Holding the pool lock, waits for every listed worker from the last to the first and
    // drops it; then, the lock given back, joins every finished worker's thread. Throws
    // only when the pool lock cannot be taken.
    void WaitForAll();

    const std::string& LockName() const { return lockName_; }
    // Workers the pool still owns, whose threads it has not joined yet.
    std::size_t UnjoinedWorkers() const;

private:
    void AbortListed(bool forUnload) noexcept;
    // Joins and destroys the owned workers `which` picks, but no listed one unless
    // `evenListed` (the pool's own end). Allocates nothing, so it never throws.
    void JoinWorkers(bool (*which)(const TFWUserTraceThread&), bool evenListed = false) noexcept;

    // Lock order: Fernwick/FWLocks.h (#2-4): the pool lock, then the list mutex, then the
    // owned mutex.
    std::mutex Lock;  // the pool lock
    std::mutex listMutex_;
    std::vector<TFWUserTraceThread*> Threads;  // guarded by listMutex_, changed under both
    std::string lockName_;
    mutable std::mutex ownedMutex_;
    std::list<std::unique_ptr<TFWUserTraceThread>> owned_;  // guarded by ownedMutex_
};

// The OLE Automation date of a local date and time: days since 30 December 1899 plus the
// time of day as a fraction of a day.
double OleDate(const platform::LocalDateTime& time);
// Rounded to 15 significant digits, fixed notation, trailing zeros of the fraction
// dropped, `separator` in place of the decimal point (none when no fraction remains).
std::string FormatOleDate(double value, char separator);
// "ThreadPool" followed by FormatOleDate of the time.
std::string PoolLockName(const platform::LocalDateTime& time, char separator);
// The decimal separator of the locale, read once (the library's load reads it).
char PoolDecimalSeparator();

}  // namespace fw


// The upload worker pool: the workers started and not yet ended, so the host can abort or
// await them all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fernwick/FWUserTraceThread.h"

namespace platform {
class NamedMutex;
struct LocalDateTime;
}  // namespace platform

namespace fw {

// The list of workers that have been registered and have not yet ended, so that the host
// can abort them all or wait for them all. Every read and change of the list happens under
// the pool lock. The pool owns every worker it made and joins their threads: a finished
// worker's thread is joined by the next wait (after the lock is given back) or the next
// registration, the rest when the pool is released.
class TFWUserTraceThreadPool {
public:
    // The lock is named "ThreadPool" and the local date and time of now as an OLE date
    // text, and lives in the session folder; the separator is the locale's.
    TFWUserTraceThreadPool();
    // The same with the lock's folder, the decimal separator and the time given.
    TFWUserTraceThreadPool(const std::filesystem::path& lockFolder, char decimalSeparator,
                           const platform::LocalDateTime& now);
    // Aborts and joins what still runs (a host that waited first has nothing left), then
    // removes the lock's file.
    ~TFWUserTraceThreadPool();
    TFWUserTraceThreadPool(const TFWUserTraceThreadPool&) = delete;
    TFWUserTraceThreadPool& operator=(const TFWUserTraceThreadPool&) = delete;

    // A new worker, parked and registered; the caller gives it its address and starts it.
    // Throws when the worker cannot be made or registered; nothing is registered then.
    TFWUserTraceThread* NewThread();
    // Drops the first entry of `Thread`, if listed; always true, never throws (a named lock
    // that cannot be taken leaves the in-process order alone to protect the list).
    bool RemoveThread(TFWUserTraceThread* Thread) noexcept;
    // Aborts every listed worker; waits for none. Never throws.
    void TerminateAll() noexcept;
    // Waits, the lock held, for every listed worker from the last to the first and drops
    // it; then, the lock given back, joins every finished worker's thread. Throws only
    // when the lock cannot be taken or given back.
    void WaitForAll();

    const std::string& LockName() const { return lockName_; }
    const platform::NamedMutex& Lock() const { return *Lock_; }
    // Workers the pool still owns, whose threads it has not joined yet.
    std::size_t UnjoinedWorkers() const;

private:
    class Holding;
    void AbortListed(bool forUnload) noexcept;
    // Joins and destroys the owned workers `which` picks, but no listed one unless
    // `evenListed` (the pool's own end).
    void JoinWorkers(bool (*which)(const TFWUserTraceThread&), bool evenListed = false);

    std::vector<TFWUserTraceThread*> Threads;  // guarded by the pool lock
    std::unique_ptr<platform::NamedMutex> Lock_;
    // The pool lock's side within the process: the named lock excludes, this mutex also
    // orders the memory of the list between this process's threads.
    std::mutex listMutex_;
    std::string lockName_;
    mutable std::mutex ownedMutex_;
    std::vector<std::unique_ptr<TFWUserTraceThread>> owned_;  // guarded by ownedMutex_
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


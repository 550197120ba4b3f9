// The usage record and its upload address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fernwick/FWSettings.h"
#include "platform/Registry.h"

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

// ---------------------------------------------------------------------------------------
// Registry writer and the export WriteHardWardID (declared in Fernwick/Fernwick.h).

namespace fw {

// Stores `value` (plus its terminating zero) as the string value `valueName` of the key
// `keyPath` under `root`, creating missing keys. Names and value in the ANSI code page.
// Throws std::system_error when the key cannot be created or opened, the value cannot be
// set, or a name is refused.
void WriteRegistryString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                         platform::RegistryRoot root);

}  // namespace fw

// ---------------------------------------------------------------------------------------
// Upload worker and upload worker pool.

namespace platform {
class NamedMutex;
class THTTPSend;
class Thread;
struct LocalDateTime;
}  // namespace platform

namespace fw {

class TFWDataOperate;
class TFWUserTraceThreadPool;

// One upload on a thread of its own: it posts its upload address; when the service takes
// it (200) it replays the offline cache, otherwise it stores the address there. Nothing of
// the outcome leaves the worker. The pool owns the object and joins its thread.
class TFWUserTraceThread {
public:
    static constexpr int kReadTimeoutMs = 2000;

    // On the creating thread, in this order: the thread (parked until Start), the upload
    // address, the HTTP client, the cache accessor (opened at once). Throws when any step
    // fails; what was made is released and the parked thread ends without running.
    TFWUserTraceThread(TFWUserTraceThreadPool* Pool, std::string Url);
    // Joins the thread. Never on the worker's own thread.
    ~TFWUserTraceThread();
    TFWUserTraceThread(const TFWUserTraceThread&) = delete;
    TFWUserTraceThread& operator=(const TFWUserTraceThread&) = delete;

    // The upload address, in the ANSI code page: written only before Start().
    std::string UploadUrl;

    // Lets the thread run; once. A worker that is listed in a pool must be started, or a
    // wait for it never ends.
    void Start();

    // Any thread, the pool lock held. Marks the worker terminated and makes its running
    // post stop sending and waiting at once (also a connection attempt or a read wait
    // already under way); returns at once.
    void AbortThread();
    // The abort of a library that goes away: as AbortThread, but an upload whose thread has
    // not begun yet is still kept in the cache, since no later call can bring it back.
    void AbortForUnload();

    // True once the worker's work is over; never false again.
    bool Finished() const { return finished_.load(); }
    // Blocks until Finished() is true.
    void WaitUntilFinished() const;
    // True once the thread has nothing left to do but end: joining it takes no time.
    bool Ended() const { return ended_.load(); }
    // Waits for the thread's end; the owner's business, never the worker's own thread.
    void Join();

    // One post of `Url` with `Client`: the JSON body from the query, posted to the base
    // address. False exactly when the client could not reach the host or send the request
    // (result code 500 without an answer).
    static bool PostTrace(platform::THTTPSend& Client, const std::string& Url);
    // Base := Url before its first "?", Query := the rest after it; without "?", Base is
    // empty and Query is all of Url.
    static void SplitUrl(const std::string& Url, std::string& Base, std::string& Query);
    // Every "&" becomes a line break; the lines are split at CR LF, CR or LF. A final line
    // break gives no further line.
    static void QueryToLines(const std::string& Query, std::vector<std::string>& Lines);
    // The value of the first line whose text before its first "=" is `Name` in any letter
    // case: all of that line after the "="; none when no line matches.
    static std::optional<std::string> LineValue(const std::vector<std::string>& Lines, std::string_view Name);
    // Optional leading blanks and sign, then decimal digits within the signed 32-bit range,
    // or at most eight significant hexadecimal digits after "$", "x", "X", "0x" or "0X"
    // (a 32-bit pattern); nothing may follow.
    static std::optional<std::int32_t> StrToInt32(std::string_view Text);
    // {"data_security_level":<n>,"do_data":"<text>"} in UTF-8, from the query's values.
    static std::string PostBody(const std::string& Query);

private:
    void Run();
    void Execute();

    // Declared first, so that it exists before anything it could run touches; the
    // destructor joins it before the other members go.
    std::unique_ptr<platform::Thread> thread_;
    std::unique_ptr<platform::THTTPSend> HttpClient;
    std::unique_ptr<TFWDataOperate> Cache;
    TFWUserTraceThreadPool* Pool;
    std::atomic<bool> finished_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> keepUnbegun_{false};
    std::atomic<bool> ended_{false};
};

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
    // Drops the first entry of `Thread`, if listed; always true when it returns.
    bool RemoveThread(TFWUserTraceThread* Thread);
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
    void JoinWorkers(bool (*which)(const TFWUserTraceThread&));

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

// ---------------------------------------------------------------------------------------
// The library's one usage record and one worker pool, behind the upload exports.

namespace fw {

// The usage record, made on first call. Callers hold UserTraceLock() while they fill it
// and build its address, so no two events interleave.
TFWUserTrace& GetUserTrace();
std::mutex& UserTraceLock();

// The worker pool, made on first call; a creation that fails is tried again next time.
TFWUserTraceThreadPool& GetUserTraceThreadPool();

// The upload address of `url` handed to a new worker, which is then started.
void StartUpload(const std::string& url);

// The unit's part of the library's load: both singletons absent.
void InitUserTraceUnit();
// The unit's part of the unload: frees the record, then the pool (which aborts and joins
// what still runs). In a process made by fork, the workers' threads were not copied: the
// pool is left as it is, since joining a thread that does not exist would never return.
void DoneUserTraceUnit(bool inheritedFromParent);

}  // namespace fw

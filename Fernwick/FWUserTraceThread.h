// The upload worker: one upload on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fernwick/FWFork.h"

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
//
// A replay ends at the first post that gets no answer or that runs into the bound of one
// post, and begins no post once its own budget (the replay time limit, from its start) is
// spent; what it did not post stays in the cache for the next replay.
//
// At most one replay runs at a time per cache file, across the threads and processes that
// use it: a worker replays only while it holds the replay lock, the file
// "<cache file name>.replay.lock" beside the cache, which it tries once without waiting.
// A worker that finds it taken leaves the cache to the replay under way.
class TFWUserTraceThread {
public:
    static constexpr int kReadTimeoutMs = 2000;
    // The bound of one whole post, from the name look-up to the end of the answer.
    static constexpr int kPostTimeLimitMs = 30000;
    // How long one replay may go on beginning posts, from its start.
    static constexpr int kReplayTimeLimitMs = 60000;

    // On the creating thread, in this order: the thread (parked until Start), the HTTP
    // client, the cache accessor (opened at once), the replay lock's descriptor (kept for
    // the worker's life, so a shortage of descriptors fails the creation rather than a later
    // replay). Throws when any step fails; what was made is released and the parked thread
    // ends without running. `Url` becomes UploadUrl; the pool passes none and its caller
    // sets UploadUrl before Start.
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

    // Any thread, the pool's list mutex held. Marks the worker terminated and makes its running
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
    // True once the thread has nothing left to do with the library but end: joining it
    // takes no time.
    bool Ended() const { return ended_.load(); }
    // Waits for the thread's end; the owner's business, never the worker's own thread.
    void Join();

    // The bound of one whole post for the workers created from now on; tests shorten it.
    static void SetPostTimeLimit(int ms);
    static int PostTimeLimit();
    // The budget of one replay for the workers created from now on; tests shorten it.
    static void SetReplayTimeLimit(int ms);
    static int ReplayTimeLimit();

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
    void Replay();

    // Counts the thread for a fork from before it is made until its last step here.
    LibraryThreadMark atWork_;
    // Declared before the rest, so that it exists before anything it could run touches; the
    // destructor joins it before the other members go.
    std::unique_ptr<platform::Thread> thread_;
    std::unique_ptr<platform::THTTPSend> HttpClient;
    std::unique_ptr<TFWDataOperate> Cache;
    std::unique_ptr<platform::NamedMutex> replayLock_;  // lock order: Fernwick/FWLocks.h (#1)
    TFWUserTraceThreadPool* Pool;
    const int replayTimeLimitMs_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> keepUnbegun_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace fw

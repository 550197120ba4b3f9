// A local HTTP test server: it listens on 127.0.0.1 (or another loopback address) on an
// ephemeral port, records every request's exact bytes and answers each one as the test
// scripts it. One request per connection; every connection has a thread of its own, so
// slow or hanging answers never hold up the others. Hangs last until the client closes or
// the collector stops (at the latest when the test's collector goes out of scope).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fwtest {

// One request as it arrived.
struct CollectedRequest {
    std::string raw;        // every byte the client sent on the connection, in order
    bool complete = false;  // the head and a body of the announced length arrived
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // The first header of that name, in any letter case.
    std::optional<std::string> Header(std::string_view name) const;
};

// What the collector does once a request is in: write `bytes`, then close the connection,
// hold it open without a word, or go on sending filler without end. A trickle writes
// `head` at once, then `bytes` one byte every kTrickleInterval, then holds the connection
// open.
struct Reply {
    enum class Then { Close, Hang, Endless, Trickle };
    static constexpr std::chrono::milliseconds kTrickleInterval{250};
    std::string bytes;
    Then then = Then::Close;
    std::string head;  // a trickle's start, written at once

    // "HTTP/1.0 <code> <reason>", the given header lines, Content-Length, the body.
    static Reply Status(int code, std::vector<std::string> headerLines = {}, std::string_view body = {});
    // "HTTP/1.1 100 Continue" and its empty line in front of `final`.
    static Reply Continue(Reply final);
    static Reply Raw(std::string bytes, Then then = Then::Close);
    static Reply Hang() { return Raw({}, Then::Hang); }
    static Reply CloseWithoutAnswer() { return Raw({}, Then::Close); }
    static Reply Endless(std::string head) { return Raw(std::move(head), Then::Endless); }
    // An answer so slow that no single read wait ever times out: `seconds` of empty lines.
    static Reply Trickle(int seconds) {
        return Raw(std::string(static_cast<std::size_t>(seconds * 1000 / kTrickleInterval.count()), '\n'),
                   Then::Trickle);
    }
    // `head` at once, then `seconds` of header lines, one byte at a time.
    static Reply TrickleAfter(std::string head, int seconds) {
        Reply reply = Raw(std::string(), Then::Trickle);
        reply.head = std::move(head);
        const std::size_t bytes = static_cast<std::size_t>(seconds * 1000 / kTrickleInterval.count());
        while (reply.bytes.size() < bytes) reply.bytes += "X-Slow: 1\r\n";
        return reply;
    }
};

// Decides the answer to each complete request, which is already recorded when it runs.
// Called on the connections' threads, so it may run for several requests at once, and it
// may block (until the collector stops at the latest).
using Handler = std::function<Reply(const CollectedRequest&)>;

class TestCollector {
public:
    // Port 0 takes an ephemeral port; `host` is an IPv4 address of this machine (any of
    // 127.0.0.0/8 is one). Throws std::system_error when it cannot listen.
    explicit TestCollector(Handler handler = AlwaysStatus(200), int port = 0, std::string host = "127.0.0.1");
    // Stops: every hang and endless answer ends, every connection closes.
    ~TestCollector();
    TestCollector(const TestCollector&) = delete;
    TestCollector& operator=(const TestCollector&) = delete;

    int Port() const { return port_; }
    // "http://<host>:<port>" followed by `path`.
    std::string Url(std::string_view path = {}) const;

    void SetHandler(Handler handler);

    // Every request so far, complete or not, in the order they were recorded.
    std::vector<CollectedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Answers written in full.
    std::size_t RepliesWritten() const;
    // Connections accepted and not yet closed.
    std::size_t OpenConnections() const;

    // Re-checks `condition` whenever the collector's state changes, up to `timeout`;
    // returns whether it held.
    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return WaitUntil([&] { return RequestCount() >= count; }, timeout);
    }

    static Handler AlwaysStatus(int code);
    // The n-th request gets the n-th reply; the last one repeats.
    static Handler Sequence(std::vector<Reply> replies);

private:
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(int fd);
    void Record(CollectedRequest request);
    void Changed();

    int listenFd_ = -1;
    int stopFd_ = -1;  // readable once the collector stops
    int port_ = 0;
    std::string host_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::size_t generation_ = 0;  // counts every change; guarded by lock_
    Handler handler_;             // guarded by lock_
    std::vector<CollectedRequest> requests_;  // guarded by lock_
    std::size_t replies_ = 0;     // guarded by lock_
    std::size_t open_ = 0;        // guarded by lock_

    std::list<std::unique_ptr<Connection>> connections_;  // the accept thread's alone
    std::thread acceptThread_;
};

// A local port that refuses every connection: bound but never listening, and held for
// the object's life so that nothing else takes it meanwhile.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int Port() const { return port_; }
    std::string Url(std::string_view path = {}) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A listening local port whose connections the test serves by hand, for peers that
// misbehave in ways a collector's reply cannot describe.
class RawListener {
public:
    RawListener();
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    // The next connection's descriptor (the caller closes it); -1 when accepting failed.
    int Accept() const;
    std::string Url(std::string_view path = {}) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A local port whose listener never accepts and whose queue is full: the system drops
// every further connection request, so a connection attempt to it stays under way (it
// would retry for minutes).
class StalledPort {
public:
    StalledPort();
    ~StalledPort();
    StalledPort(const StalledPort&) = delete;
    StalledPort& operator=(const StalledPort&) = delete;
    int Port() const { return port_; }
    std::string Url(std::string_view path = {}) const;
    // True while some socket of this machine is trying to connect to the port.
    bool AttemptPending() const;

private:
    int listenFd_ = -1;
    int fillerFd_ = -1;
    int port_ = 0;
};

}  // namespace fwtest

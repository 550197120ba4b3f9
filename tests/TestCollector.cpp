/*
 * Implements the local HTTP test server and the helper ports declared beside it. One accept thread
 * polls the listening socket together with the stop eventfd and starts a thread per accepted
 * connection. Each connection thread reads until ParseRequest finds a head plus the announced
 * body, records the request, asks the current handler for a Reply and writes it in that reply's
 * mode. Counters and recorded requests live under lock_, and each change bumps generation_ and
 * notifies changed_ so that WaitUntil wakes. The destructor writes to the eventfd that every wait
 * in the file also polls, so each thread returns and the accept thread can join them all.
 */
#include "tests/TestCollector.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fwtest {
namespace {

// Reads errno at throw time. Callers that must close a descriptor first save errno themselves,
// because close may overwrite it.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Folds only ASCII A to Z, independent of locale; every other byte passes through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares sizes first, then byte by byte ignoring ASCII case, so "content-length" matches
// "Content-Length".
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
}

// Strips only spaces and tabs from both ends, e.g. "  text/plain\t" gives "text/plain"; head lines
// are already split at CRLF, so no carriage return reaches here.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Unknown codes get the generic phrase, e.g. 302 gives the status line "HTTP/1.0 302 Status".
std::string ReasonFor(int code) {
    switch (code) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Port 0 lets bind pick an ephemeral port. The same address is reused by StalledPort to connect
// its filler.
sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Binds `fd` to 127.0.0.1:`port` (0: an ephemeral port), or to another IPv4 `host`, listens
// with `backlog` when one is given, and returns the port bound; 0 with errno set when a
// step fails.
std::uint16_t BindLoopback(int fd, std::uint16_t port, std::optional<int> backlog,
                           const std::string& host = "127.0.0.1") {
    sockaddr_in address = LoopbackAddress(port);
    // A name such as "localhost" is not a dotted IPv4 address, so inet_pton fails; EINVAL gives
    // the caller's error a meaningful errno.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return 0;
    }
    socklen_t length = sizeof address;
    // The short-circuit stops at the first failing step, leaving its errno. listen runs only when
    // a backlog is given, and getsockname reads back the real port, which is needed when 0 was
    // asked for.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog && listen(fd, *backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on a port of the system's choice, listening with `backlog`
// when one is given; `port` gets the port. Throws with errno, leaving nothing open.
int LoopbackSocket(std::optional<int> backlog, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowErrno("socket");
    port = BindLoopback(fd, 0, backlog);
    if (port == 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), backlog ? "listen" : "bind");
    }
    return fd;
}

std::string LoopbackUrl(int port, std::string_view path, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port) + std::string(path);
}

// Fills in what `raw` holds so far; true when the request is complete.
bool ParseRequest(CollectedRequest& request) {
    // Called after every read, so the whole head is parsed again each time. Headers are cleared
    // first so that repeated calls never duplicate them.
    const std::size_t headEnd = request.raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string_view head = std::string_view(request.raw).substr(0, headEnd);
    request.headers.clear();
    std::size_t lineStart = 0;
    bool first = true;
    // The head excludes its final CRLF, so the last line has no terminator and ends at
    // head.size(). lineStart then passes the end, and the loop stops.
    while (lineStart <= head.size()) {
        std::size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = head.size();
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            // "GET /a HTTP/1.1" gives method "GET" and target "/a". With no space, the whole line
            // becomes the method and the target is left as it was.
            const std::size_t blank = line.find(' ');
            request.method = std::string(line.substr(0, blank));
            if (blank != std::string_view::npos) {
                const std::string_view rest = line.substr(blank + 1);
                request.target = std::string(rest.substr(0, rest.find(' ')));
            }
            first = false;
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                         std::string(Trim(line.substr(colon + 1))));
        }
        lineStart = lineEnd + 2;
    }
    // A missing, negative, overflowing or trailing-garbage value such as "12abc" counts as 0, so
    // the request is complete right after the head.
    std::size_t length = 0;
    if (const auto text = request.Header("Content-Length")) {
        const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
        if (ec != std::errc() || ptr != text->data() + text->size()) length = 0;
    }
    const std::size_t bodyStart = headEnd + 4;
    // E.g. a head ending at offset 40 with Content-Length 5: the body starts at 44 and the request
    // is complete once raw holds 49 bytes. Any further bytes stay in raw but not in body.
    if (request.raw.size() < bodyStart + length) return false;
    request.body = request.raw.substr(bodyStart, length);
    return true;
}

enum class Event { Ready, Stop, TimedOut };

Event Await(int fd, short events, int stopFd, int timeoutMs = -1) {
    // Stop wins when both descriptors are ready. Nothing in this file reads the eventfd, so once
    // written it stays readable and every later Await returns Stop. A timeout of -1 waits without
    // limit.
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // Any other poll failure is treated like a stop, so callers give up.
        if (ready < 0) return Event::Stop;
        if (ready == 0) return Event::TimedOut;
        if (fds[1].revents != 0) return Event::Stop;
        return Event::Ready;
    }
}

// Writes all of `data` unless the peer goes away or the collector stops.
bool WriteAll(int fd, std::string_view data, int stopFd) {
    while (!data.empty()) {
        // Non-blocking sends keep a full send buffer from outliving a stop. MSG_NOSIGNAL turns a
        // vanished peer into an error instead of SIGPIPE.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Await(fd, POLLOUT, stopFd) != Event::Ready) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads and drops whatever comes until the peer closes or the collector stops.
void DrainUntilClosed(int fd, int stopFd, int timeoutMs) {
    // Ends on peer close (recv returns 0), on a hard error, on stop, or after `timeoutMs` of
    // silence; -1 means no silence limit.
    char buffer[4096];
    for (;;) {
        if (Await(fd, POLLIN, stopFd, timeoutMs) != Event::Ready) return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

}  // namespace

// Linear scan that returns the first match, so a repeated header yields its earliest value.
std::optional<std::string> CollectedRequest::Header(std::string_view name) const {
    for (const auto& [headerName, value] : headers)
        if (EqualsNoCase(headerName, name)) return value;
    return std::nullopt;
}

// E.g. Status(204) gives "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", closed afterwards
// because Raw defaults to Close.
Reply Reply::Status(int code, std::vector<std::string> headerLines, std::string_view body) {
    std::string bytes = "HTTP/1.0 " + std::to_string(code) + " " + ReasonFor(code) + "\r\n";
    for (const std::string& line : headerLines) bytes += line + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    bytes += body;
    return Raw(std::move(bytes));
}

// Only prepends the interim answer; the final reply's mode and head are kept.
Reply Reply::Continue(Reply final) {
    final.bytes.insert(0, "HTTP/1.1 100 Continue\r\n\r\n");
    return final;
}

Reply Reply::Raw(std::string bytes, Then then) {
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.then = then;
    return reply;
}

Handler TestCollector::AlwaysStatus(int code) {
    return [code](const CollectedRequest&) { return Reply::Status(code); };
}

Handler TestCollector::Sequence(std::vector<Reply> replies) {
    // With no replies, size() - 1 below would wrap around, so an empty sequence is refused here.
    if (replies.empty()) throw std::invalid_argument("a sequence needs a reply");
    // Shared by every copy of the handler and atomic because connection threads call it at once.
    // With two replies, requests 0, 1 and 2 get r0, r1 and r1.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [replies = std::move(replies), next](const CollectedRequest&) {
        const std::size_t index = next->fetch_add(1);
        return replies[std::min(index, replies.size() - 1)];
    };
}

TestCollector::TestCollector(Handler handler, int port, std::string host)
    : host_(std::move(host)), handler_(std::move(handler)) {
    // Created first, so that each later failure can close what already exists.
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) ThrowErrno("eventfd");
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        close(stopFd_);
        ThrowErrno("socket");
    }
    const int reuse = 1;
    // Lets a fixed port be bound again while connections of an earlier collector on it linger in
    // TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    port_ = BindLoopback(listenFd_, static_cast<std::uint16_t>(port), SOMAXCONN, host_);
    if (port_ == 0) {
        const int error = errno;
        close(listenFd_);
        close(stopFd_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    // Started last, once every member it touches is ready.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestCollector::~TestCollector() {
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable for all pollers. The result is ignored, since there is
    // nothing further to do on failure.
    const ssize_t written = write(stopFd_, &one, sizeof one);
    (void)written;
    // Joined before the descriptors close, so no thread is polling a closed descriptor.
    acceptThread_.join();  // it joins every connection's thread
    close(listenFd_);
    close(stopFd_);
}

std::string TestCollector::Url(std::string_view path) const { return LoopbackUrl(port_, path, host_); }

// Serve copies the handler under the lock, so a replacement applies to requests whose handler is
// fetched later; a handler already running finishes unchanged.
void TestCollector::SetHandler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

std::vector<CollectedRequest> TestCollector::Requests() const {
    std::lock_guard guard(lock_);
    // Returns a copy, safe to inspect while connections keep recording.
    return requests_;
}

std::size_t TestCollector::RequestCount() const {
    std::lock_guard guard(lock_);
    return requests_.size();
}

std::size_t TestCollector::RepliesWritten() const {
    std::lock_guard guard(lock_);
    return replies_;
}

std::size_t TestCollector::OpenConnections() const {
    std::lock_guard guard(lock_);
    return open_;
}

bool TestCollector::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t seen;
        {
            std::lock_guard guard(lock_);
            // Read before the condition is checked, so a change that happens between the check and
            // the wait is caught by the generation test instead of being lost.
            seen = generation_;
        }
        // The condition may take the lock itself, so it runs without it.
        if (condition()) return true;
        std::unique_lock guard(lock_);
        // Some conditions depend on more than the collector; look again now and then.
        const auto wakeUp = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        // Sleeps at most 20 ms, or until the deadline if that is sooner.
        changed_.wait_until(guard, wakeUp, [&] { return generation_ != seen; });
        if (std::chrono::steady_clock::now() >= deadline) {
            guard.unlock();
            // One last check at the deadline, so a condition that became true meanwhile still
            // counts.
            return condition();
        }
    }
}

void TestCollector::Changed() {
    {
        std::lock_guard guard(lock_);
        ++generation_;
    }
    changed_.notify_all();
}

void TestCollector::Record(CollectedRequest request) {
    {
        std::lock_guard guard(lock_);
        requests_.push_back(std::move(request));
        // Bumped under the same lock as the push, so a waiter that sees the new generation also
        // sees the request.
        ++generation_;
    }
    changed_.notify_all();
}

void TestCollector::AcceptLoop() {
    for (;;) {
        // Reaps finished connections each round. done is the thread's last step, so this join
        // returns at once.
        connections_.remove_if([](const std::unique_ptr<Connection>& connection) {
            if (!connection->done.load()) return false;
            connection->thread.join();
            return true;
        });
        // Wake now and then to join the connections that have ended.
        const Event event = Await(listenFd_, POLLIN, stopFd_, 100);
        // The 100 ms timeout lets reaping happen even when no connection arrives.
        if (event == Event::Stop) break;
        if (event == Event::TimedOut) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, e.g. a client that reset before it was taken, is skipped.
        if (fd < 0) continue;
        {
            std::lock_guard guard(lock_);
            // Counted before the thread starts, so OpenConnections includes it immediately.
            ++open_;
            ++generation_;
        }
        changed_.notify_all();
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        // The raw pointer stays valid because the list owns the Connection until its thread has
        // been joined.
        connection->thread = std::thread([this, fd, raw] {
            Serve(fd);
            close(fd);
            {
                std::lock_guard guard(lock_);
                --open_;
                ++generation_;
            }
            changed_.notify_all();
            // Set only after close and the counter update, so a reaped connection has fully
            // finished.
            raw->done.store(true);
        });
        connections_.push_back(std::move(connection));
    }
    for (auto& connection : connections_) connection->thread.join();
    connections_.clear();
}

void TestCollector::Serve(int fd) {
    CollectedRequest request;
    char buffer[16 * 1024];
    for (;;) {
        // On stop, returns without recording whatever partial request had arrived.
        if (Await(fd, POLLIN, stopFd_) != Event::Ready) return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            // The client went away before its request was whole: record what came.
            ParseRequest(request);
            Record(std::move(request));
            return;
        }
        request.raw.append(buffer, static_cast<std::size_t>(n));
        // Bytes beyond the announced body that arrived in the same read stay in raw.
        if (ParseRequest(request)) break;
    }
    request.complete = true;

    Handler handler;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock and called without it, so the handler may block or call Requests
        // without deadlocking.
        handler = handler_;
    }
    // Recorded as a copy before the handler runs, as the handler contract promises.
    Record(request);
    Reply reply;
    try {
        reply = handler(request);
    } catch (...) {
        // A throwing handler means the connection closes without an answer.
        reply = Reply::CloseWithoutAnswer();
    }

    if (reply.then == Reply::Then::Trickle) {
        // E.g. Trickle(5) holds 5*1000/250 = 20 bytes, sent over about five seconds.
        if (!WriteAll(fd, reply.head, stopFd_)) return;
        // The timed Await serves as the pause; a stop, client data or a client close ends the
        // trickle early.
        for (const char byte : reply.bytes) {
            if (!WriteAll(fd, std::string_view(&byte, 1), stopFd_)) return;
            // Ends early when the client closes or the collector stops.
            if (Await(fd, POLLIN, stopFd_, static_cast<int>(Reply::kTrickleInterval.count())) != Event::TimedOut)
                return;
        }
        // Emptied and switched to Hang, so the shared write below writes nothing, counts the reply
        // and then waits for the client.
        reply.bytes.clear();
        reply.then = Reply::Then::Hang;
    }
    // replies_ counts only answers written in full; each early return skips it.
    if (!WriteAll(fd, reply.bytes, stopFd_)) return;
    {
        std::lock_guard guard(lock_);
        ++replies_;
        ++generation_;
    }
    changed_.notify_all();

    switch (reply.then) {
        case Reply::Then::Close:
            // Half-close and let the client close first, so that unread bytes never turn
            // the close into a reset that could overtake the answer.
            shutdown(fd, SHUT_WR);
            // Waits at most 10 s for the client to close.
            DrainUntilClosed(fd, stopFd_, 10000);
            return;
        case Reply::Then::Hang:
        case Reply::Then::Trickle:
            DrainUntilClosed(fd, stopFd_, -1);
            return;
        case Reply::Then::Endless: {
            // After `bytes` (the head), filler follows until a write fails or the collector stops.
            const std::string filler(16 * 1024, 'x');
            while (WriteAll(fd, filler, stopFd_)) {
            }
            return;
        }
    }
}

// Bound but never listening: every connection to the port is refused.
RefusedPort::RefusedPort() { fd_ = LoopbackSocket(std::nullopt, port_); }

RefusedPort::~RefusedPort() { close(fd_); }

std::string RefusedPort::Url(std::string_view path) const { return LoopbackUrl(port_, path); }

// Backlog 1; connections queue until the test calls Accept.
RawListener::RawListener() { fd_ = LoopbackSocket(1, port_); }

RawListener::~RawListener() { close(fd_); }

// The socket is blocking, so this waits for a connection.
int RawListener::Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

std::string RawListener::Url(std::string_view path) const { return LoopbackUrl(port_, path); }

// A queue of length 0 holds one connection; the filler takes that place.
StalledPort::StalledPort() {
    // With backlog 0 the blocking connect below still completes, occupying the only queue slot, so
    // later SYNs are dropped and their connects stay in SYN_SENT.
    listenFd_ = LoopbackSocket(0, port_);
    sockaddr_in address = LoopbackAddress(static_cast<std::uint16_t>(port_));
    fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fillerFd_ < 0 || connect(fillerFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (fillerFd_ >= 0) close(fillerFd_);
        close(listenFd_);
        throw std::system_error(error, std::generic_category(), "connect");
    }
}

StalledPort::~StalledPort() {
    close(fillerFd_);
    close(listenFd_);
}

std::string StalledPort::Url(std::string_view path) const { return LoopbackUrl(port_, path); }

bool StalledPort::AttemptPending() const {
    // Sockets in state SYN_SENT (02) whose remote port is ours.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char wanted[8];
    // E.g. port 8080 gives ":1F90", the hexadecimal port suffix used in /proc/net/tcp addresses.
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port_));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Fields are slot, local address, remote address and state. Only IPv4 sockets are listed,
        // from any process on the machine.
        if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted) return true;
    }
    return false;
}

}  // namespace fwtest

/*
 * A loopback HTTP server that handles one connection at a time on a background thread and always
 * replies with the current canned answer. Each connection is read until its request is whole, sent
 * the answer and closed gently, and only then is the request recorded and counted. SetAnswer,
 * TakeRequests and AwaitServed share State with the thread under one mutex. The destructor stops
 * the thread by shutting the listening socket down, so that a blocked accept fails.
 */
#include "fuzz/LoopbackServer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/FuzzSupport.h"

namespace fuzz {

struct LoopbackServer::State {
    std::mutex lock;
    std::condition_variable changed;
    std::string answer;    // guarded by lock
    std::string requests;  // guarded by lock
    int served = 0;        // guarded by lock
    bool stop = false;     // guarded by lock
};

LoopbackServer::LoopbackServer() : state_(std::make_unique<State>()) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so port 0 is bound and the kernel picks the port; getsockname reads
    // it back for port_.
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Broken("a loopback server can listen", std::to_string(errno));
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard guard(state_->lock);
        state_->stop = true;
    }
    // Shutting the listening socket down makes the accept in Serve fail; stop is set first, so
    // Serve then returns instead of retrying.
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
}

void LoopbackServer::SetAnswer(std::string answer) {
    std::lock_guard guard(state_->lock);
    state_->answer = std::move(answer);
}

std::string LoopbackServer::TakeRequests() {
    std::lock_guard guard(state_->lock);
    // Resetting served makes AwaitServed count only the connections finished after this call.
    state_->served = 0;
    return std::exchange(state_->requests, {});
}

void LoopbackServer::AwaitServed(int count) {
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->served >= count; });
}

namespace {

// The request's whole length once it has all arrived, else 0.
std::size_t WholeRequest(const std::string& request) {
    const std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t body = 0;
    const std::size_t at = request.find("\r\nContent-Length: ");
    // 18 is the length of "\r\nContent-Length: "; the match is case-sensitive, and a missing
    // header means no body. Example: with the headers ending at 100 and a length of 5, at least
    // 109 bytes are needed.
    if (at != std::string::npos && at < end) body = std::strtoul(request.c_str() + at + 18, nullptr, 10);
    return request.size() >= end + 4 + body ? end + 4 + body : 0;
}

// The client always sends a whole request; a bound keeps a broken one from hanging here.
std::string ReadRequest(int fd) {
    std::string request;
    char chunk[4096];
    while (WholeRequest(request) == 0) {
        pollfd p{fd, POLLIN, 0};
        // After 20 seconds without data, or at the end of the stream, the partial request is
        // returned as it is.
        if (poll(&p, 1, 20000) <= 0) break;
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
    }
    return request;
}

void SendAll(int fd, const std::string& answer) {
    std::size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client may stop reading (a line too long): no fault here
        sent += static_cast<std::size_t>(n);
    }
}

// Ends the answer, then reads whatever the client still sends before closing, so the close
// sends no reset.
void CloseAfterClient(int fd) {
    shutdown(fd, SHUT_WR);
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0 || recv(fd, chunk, sizeof chunk, 0) <= 0) break;
    }
    close(fd);
}

}  // namespace

void LoopbackServer::Serve() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard guard(state_->lock);
            if (state_->stop) return;
            continue;
        }
        const std::string request = ReadRequest(fd);
        std::string answer;
        {
            std::lock_guard guard(state_->lock);
            // The answer is copied under the lock and sent outside it, so SetAnswer is not held up
            // by socket I/O.
            answer = state_->answer;
        }
        SendAll(fd, answer);
        CloseAfterClient(fd);
        // Recording happens after the close, so a waiter woken in AwaitServed sees a connection
        // that is fully finished.
        std::lock_guard guard(state_->lock);
        state_->requests += request;
        ++state_->served;
        state_->changed.notify_all();
    }
}

}  // namespace fuzz

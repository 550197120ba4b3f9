#include "bench/BenchCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/posix/PosixError.h"

namespace fwbench {
namespace {

using platform::posix::ThrowLastOsError;

// A request head that never ends is no upload; past this the connection is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the Content-Length line in `head`, 0 when there is none.
std::size_t ContentLength(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    for (std::size_t i = 0; i + name.size() <= head.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < name.size() && same; ++j) same = Lower(head[i + j]) == name[j];
        if (!same) continue;
        std::size_t value = 0;
        for (std::size_t k = i + name.size(); k < head.size(); ++k) {
            if (head[k] == ' ') continue;
            if (head[k] < '0' || head[k] > '9') break;
            value = value * 10 + static_cast<std::size_t>(head[k] - '0');
        }
        return value;
    }
    return 0;
}

std::string StatusLine(int code) {
    const char* reason = code == 200 ? "OK" : code == 503 ? "Service Unavailable" : "Status";
    return "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
}

// What PickStatus gives where no status goes out.
constexpr int kClose = -1;  // closed without a word
constexpr int kHang = -2;   // held open without a word

}  // namespace

struct BenchCollector::Connection {
    Fd fd;
    std::string in;
    bool hanging = false;

    // Reads all there is now (a hanging connection's bytes are dropped); true when the peer
    // has closed or the connection failed.
    bool ReadAvailable(char* buffer, std::size_t size) {
        for (;;) {
            const ssize_t got = read(fd.Get(), buffer, size);
            if (got <= 0) return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            if (!hanging) in.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

struct BenchCollector::Serving {
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::mt19937 random{20261217u};
    std::uniform_int_distribution<int> pick{0, 3};
    char buffer[16 * 1024];
};

BenchCollector::BenchCollector(int status, bool keepDelivered) : status_(status), keepDelivered_(keepDelivered) {
    Start();
}

BenchCollector::BenchCollector(Mode mode, bool keepDelivered)
    : mode_(mode), fixedStatus_(false), keepDelivered_(keepDelivered) {
    Start();
}

void BenchCollector::Start() {
    listen_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_.Valid()) ThrowLastOsError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ThrowLastOsError("bind");
    if (listen(listen_.Get(), SOMAXCONN) != 0) ThrowLastOsError("listen");
    if (getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) ThrowLastOsError("getsockname");
    port_ = ntohs(address.sin_port);
    stop_ = Fd(eventfd(0, EFD_CLOEXEC));
    if (!stop_.Valid()) ThrowLastOsError("eventfd");
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.Valid()) ThrowLastOsError("epoll_create1");
    Watch(listen_.Get(), EPOLLIN);
    Watch(stop_.Get(), EPOLLIN);
    thread_ = std::thread([this] { Loop(); });
}

BenchCollector::~BenchCollector() {
    const std::uint64_t one = 1;
    while (write(stop_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

std::vector<BenchCollector::Request> BenchCollector::DeliveredRequests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kept_;
}

void BenchCollector::Watch(int fd, std::uint32_t events) const {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) ThrowLastOsError("epoll_ctl");
}

void BenchCollector::Loop() {
    Serving serving;
    epoll_event events[256];
    for (;;) {
        const int ready = epoll_wait(epoll_.Get(), events, 256, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stop_.Get()) return;  // every connection closes with the map
            if (fd == listen_.Get()) {
                AcceptAll(serving);
            } else {
                OnReadable(serving, fd);
            }
        }
    }
}

void BenchCollector::AcceptAll(Serving& serving) {
    for (;;) {
        Fd accepted(accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted.Valid()) return;
        try {
            Watch(accepted.Get(), EPOLLIN);
        } catch (const std::system_error&) {
            continue;  // closed unwatched: that post ends without an answer
        }
        accepted_.fetch_add(1);
        auto connection = std::make_unique<Connection>();
        const int key = accepted.Get();
        connection->fd = std::move(accepted);
        serving.connections[key] = std::move(connection);
    }
}

void BenchCollector::OnReadable(Serving& serving, int fd) {
    const auto found = serving.connections.find(fd);
    if (found == serving.connections.end()) return;
    Connection& c = *found->second;
    bool drop = c.ReadAvailable(serving.buffer, sizeof serving.buffer);
    if (!drop && !c.hanging) drop = TakeRequest(serving, c);
    if (drop) serving.connections.erase(found);  // closing the descriptor leaves the epoll set
}

// Answers the request once all of it is in: true when the connection is to be closed now
// (answered, or its head ran past the bound).
bool BenchCollector::TakeRequest(Serving& serving, Connection& c) {
    const std::size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return c.in.size() > kMaxHead;
    const std::size_t total = headEnd + 4 + ContentLength(std::string_view(c.in).substr(0, headEnd));
    return c.in.size() >= total && Answer(serving, c, headEnd, total);
}

// What happens once a request is in: true when the connection is to be closed now.
bool BenchCollector::Answer(Serving& serving, Connection& c, std::size_t headEnd, std::size_t total) {
    requests_.fetch_add(1);
    const int code = PickStatus(serving);
    if (code == kHang) {
        c.hanging = true;
        return false;
    }
    if (code == kClose) return true;
    // A 200 is recorded before it goes out: the client may act on it at once.
    if (code == 200) RecordDelivered(c, headEnd, total);
    const std::string reply = StatusLine(code);
    const ssize_t sent = send(c.fd.Get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(reply.size()) && code == 200) WithdrawDelivered();
    return true;
}

// The status a request is answered with, or kClose or kHang, as the mode says.
int BenchCollector::PickStatus(Serving& serving) const {
    if (fixedStatus_) return status_;
    if (mode_ == Mode::Hang) return kHang;
    switch (serving.pick(serving.random)) {
        case 0: return 200;
        case 1: return 503;
        case 2: return kClose;
        default: return kHang;
    }
}

// Counts a 200 as delivered, and keeps its request when asked to.
void BenchCollector::RecordDelivered(const Connection& c, std::size_t headEnd, std::size_t total) {
    if (keepDelivered_) {
        const std::string_view head(c.in.data(), headEnd);
        const std::size_t space = head.find(' ');
        const std::size_t space2 = head.find(' ', space + 1);
        std::lock_guard<std::mutex> hold(lock_);
        kept_.push_back({std::string(head.substr(space + 1, space2 - space - 1)),
                         c.in.substr(headEnd + 4, total - headEnd - 4)});
    }
    delivered_.fetch_add(1);
}

// Takes back the last RecordDelivered: that 200 did not go out in full (this thread alone
// records, so the last one kept is that one).
void BenchCollector::WithdrawDelivered() {
    if (keepDelivered_) {
        std::lock_guard<std::mutex> hold(lock_);
        kept_.pop_back();
    }
    delivered_.fetch_sub(1);
}

}  // namespace fwbench

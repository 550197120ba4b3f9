// A collecting service for the benchmarks, on 127.0.0.1 at an ephemeral port. One thread and
// one epoll set serve every connection, so however many uploads run against it, it adds one
// thread and little memory to the process whose threads and memory are being counted (the
// tests' collector gives each connection a thread of its own). One request per connection,
// answered as the collector's mode says:
//   - a fixed status ("HTTP/1.0 <code> ...", then the connection is closed);
//   - at random: 200, 503, closing without an answer, or holding the connection open without a
//     word until the client goes or the collector stops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace fwbench {

// One descriptor, closed by its owner.
using Fd = platform::posix::UniqueFd;

class BenchCollector {
public:
    enum class Mode { Hang, Random };
    // Answers every request with `status`.
    explicit BenchCollector(int status, bool keepDelivered = false);
    // Hangs on every request, or picks an answer at random (seeded: the same run each time).
    explicit BenchCollector(Mode mode, bool keepDelivered = false);
    ~BenchCollector();
    BenchCollector(const BenchCollector&) = delete;
    BenchCollector& operator=(const BenchCollector&) = delete;

    int Port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Requests read in full so far (each counted once, whatever its answer).
    std::size_t Requests() const { return requests_.load(); }
    // Connections accepted so far.
    std::size_t Accepted() const { return accepted_.load(); }
    // Answers 200 written in full so far.
    std::size_t Delivered() const { return delivered_.load(); }
    // The request lines and bodies of the requests answered 200 (kept only when asked for),
    // in the order they came.
    struct Request {
        std::string target;
        std::string body;
    };
    std::vector<Request> DeliveredRequests() const;

private:
    struct Connection;
    struct Serving;  // the loop thread's own state
    void Start();
    void Watch(int fd, std::uint32_t events) const;
    void Loop();
    void AcceptAll(Serving& serving);
    void OnReadable(Serving& serving, int fd);
    bool TakeRequest(Serving& serving, Connection& c);
    bool Answer(Serving& serving, Connection& c, std::size_t headEnd, std::size_t total);
    int PickStatus(Serving& serving) const;
    void RecordDelivered(const Connection& c, std::size_t headEnd, std::size_t total);
    void WithdrawDelivered();

    int status_ = 200;
    Mode mode_ = Mode::Random;
    bool fixedStatus_ = true;
    bool keepDelivered_ = false;
    Fd listen_, stop_, epoll_;
    int port_ = 0;
    std::atomic<std::size_t> requests_{0}, accepted_{0}, delivered_{0};
    mutable std::mutex lock_;
    std::vector<Request> kept_;  // guarded by lock_
    std::thread thread_;
};

}  // namespace fwbench

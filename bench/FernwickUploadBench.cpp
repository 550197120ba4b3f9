// What an upload costs the host and the machine. The built libFernwick.so is loaded the way a
// host loads it (dlopen, its settings in the environment beforehand, a temporary home of its
// own) and posts to a collector on this machine:
//   - the time one UploadUserTraceInfo keeps the host's thread, against its floor: enciphering
//     the record, starting a thread and opening the cache, the three things it cannot avoid;
//   - events per second delivered for a burst of 1,000 events, first call to the wait's return;
//   - peak threads and resident memory while 1,000 uploads hang on a collector that never
//     answers, until the host aborts and awaits them.
// The floor's parts come from the library's units linked in statically (a copy of their own,
// apart from the loaded library's).
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Fernwick/FWDES.h"
#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWMachineInfo.h"
#include "Fernwick/FWUserTrace.h"
#include "Fernwick/Fernwick.h"
#include "platform/CodePage.h"
#include "platform/DynLib.h"
#include "platform/Thread.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 1000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// One event's texts, as a host would pass them; the floor enciphers a record made of the same.
constexpr const char16_t* kLoginName = u"bench-user";
constexpr const char16_t* kTargetProduct = u"Planner Studio";
constexpr const char16_t* kFunctionName = u"OpenProject";
constexpr const char16_t* kFunctionData = u"/projects/site-a/plan-0042.kvr4";
constexpr const char16_t* kRemarks = u"opened from the recent list";
constexpr const char16_t* kPcFurtherInfo = u"bench host";
constexpr const char16_t* kTags = u"bench";

// libFernwick.so loaded with its settings for `serviceUrl` and a temporary home (data,
// configuration and session folders), all undone and removed after the unload.
class LoadedFernwick {
public:
    explicit LoadedFernwick(const std::string& serviceUrl)
        : url_("FERNWICK_SERVICE_URL", serviceUrl),
          key_("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey)),
          iv_("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV)),
          library_(platform::DynLib::Load(FW_FERNWICK_LIBRARY)) {
        if (!library_) throw std::runtime_error("cannot load libFernwick.so");
        upload_ = Resolve<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
        wait_ = Resolve<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog");
        terminate_ = Resolve<decltype(TerminateUpLoadTraceLog)>("TerminateUpLoadTraceLog");
    }
    ~LoadedFernwick() {
        library_.Free();
        // The statically linked units may have opened the same folder's cache lock.
        fw::TFWDataOperate::FreeCacheLock();
    }
    LoadedFernwick(const LoadedFernwick&) = delete;
    LoadedFernwick& operator=(const LoadedFernwick&) = delete;

    uint32_t Upload() const {
        return upload_(kLoginName, kTargetProduct, kFunctionName, kFunctionData, kRemarks, kPcFurtherInfo, kTags);
    }
    uint32_t Wait() const { return wait_(); }
    uint32_t Terminate() const { return terminate_(); }

private:
    template <typename F>
    F* Resolve(const char* name) const {
        F* function = library_.Function<F>(name);
        if (function == nullptr) throw std::runtime_error(std::string("missing export ") + name);
        return function;
    }

    fwtest::ScopedHome home_;
    fwtest::ScopedEnv url_, key_, iv_;
    platform::DynLib library_;  // last, so it is unloaded before its home goes
    decltype(&UploadUserTraceInfo) upload_ = nullptr;
    decltype(&WaitForUpLoadUserTraceLog) wait_ = nullptr;
    decltype(&TerminateUpLoadTraceLog) terminate_ = nullptr;
};

// The JSON text the library enciphers for one of the events above.
std::string RecordJson() {
    fw::TFWUserTrace record;
    record.LoginName = platform::WideToAnsi(kLoginName);
    record.TargetProduct = platform::WideToAnsi(kTargetProduct);
    record.FunctionName = platform::WideToAnsi(kFunctionName);
    record.FunctionData = platform::WideToAnsi(kFunctionData);
    record.Remarks = platform::WideToAnsi(kRemarks);
    record.MacAddress = fw::GetMachineID();
    record.PcFurtherInfo = platform::WideToAnsi(u"机器名称") + "=" + fw::GetComputerNameText() + "," +
                           platform::WideToAnsi(kPcFurtherInfo);
    record.Tags = platform::WideToAnsi(kTags);
    return record.AsJson();
}

// The floor of one upload on the host's thread, one part at a time.
struct FloorTimes {
    Clock::duration encrypt{}, thread{}, cache{};
    Clock::duration Total() const { return encrypt + thread + cache; }
    FloorTimes& operator+=(const FloorTimes& other) {
        encrypt += other.encrypt;
        thread += other.thread;
        cache += other.cache;
        return *this;
    }
};

// The thread part is a whole start, run and join: more than the upload's share, which only
// makes and starts its worker's thread.
FloorTimes RunFloor(const std::string& json) {
    FloorTimes times;
    const auto t0 = Clock::now();
    std::string hex = fw::EncryptText(json, fwtest::kTestKey, fwtest::kTestIV);
    benchmark::DoNotOptimize(hex.data());
    const auto t1 = Clock::now();
    {
        platform::Thread thread([] {});
        thread.Start();
        thread.Join();
    }
    const auto t2 = Clock::now();
    {
        fw::TFWDataOperate cache;
        benchmark::DoNotOptimize(&cache);
    }
    const auto t3 = Clock::now();
    times.encrypt = t1 - t0;
    times.thread = t2 - t1;
    times.cache = t3 - t2;
    return times;
}

// The process's thread count and resident memory, from /proc/self/status.
struct ProcessStatus {
    long threads = 0;
    long rssKiB = 0;
    long peakRssKiB = 0;  // VmHWM
};

ProcessStatus ReadProcessStatus() {
    ProcessStatus status;
    std::ifstream in("/proc/self/status");
    std::string line;
    const auto value = [&](std::string_view name, long& out) {
        if (line.compare(0, name.size(), name) == 0) out = std::stol(line.substr(name.size()));
    };
    while (std::getline(in, line)) {
        value("Threads:", status.threads);
        value("VmRSS:", status.rssKiB);
        value("VmHWM:", status.peakRssKiB);
    }
    return status;
}

// Lets VmHWM start again from the present resident size; false where the system does not.
bool ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// One descriptor, closed by its owner.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A collecting service that takes every connection and every byte and never answers. One
// thread and one epoll set serve all connections, so it adds a single thread to the process
// however many uploads hang on it. Stopping closes every connection.
class HangingCollector {
public:
    HangingCollector() {
        listen_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (listen_.get() < 0) ThrowErrno("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ThrowErrno("bind");
        if (listen(listen_.get(), SOMAXCONN) != 0) ThrowErrno("listen");
        if (getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ThrowErrno("getsockname");
        port_ = ntohs(address.sin_port);
        stop_ = Fd(eventfd(0, EFD_CLOEXEC));
        if (stop_.get() < 0) ThrowErrno("eventfd");
        epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
        if (epoll_.get() < 0) ThrowErrno("epoll_create1");
        Watch(listen_.get());
        Watch(stop_.get());
        thread_ = std::thread([this] { Loop(); });
    }
    ~HangingCollector() {
        const std::uint64_t one = 1;
        while (write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    HangingCollector(const HangingCollector&) = delete;
    HangingCollector& operator=(const HangingCollector&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    std::size_t Accepted() const { return accepted_.load(); }

private:
    void Watch(int fd) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) ThrowErrno("epoll_ctl");
    }

    void Loop() {
        std::vector<Fd> connections;
        epoll_event events[64];
        char sink[16 * 1024];
        for (;;) {
            const int ready = epoll_wait(epoll_.get(), events, 64, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == stop_.get()) return;
                if (fd == listen_.get()) {
                    for (;;) {
                        Fd connection(accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                        if (connection.get() < 0) break;
                        try {
                            Watch(connection.get());
                        } catch (const std::system_error&) {
                            continue;  // closed unwatched: that upload ends early
                        }
                        connections.push_back(std::move(connection));
                        accepted_.fetch_add(1);
                    }
                    continue;
                }
                ssize_t got;
                while ((got = read(fd, sink, sizeof sink)) > 0) {
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // The client went: its descriptor goes too (closing leaves the epoll set).
                    const auto it = std::find_if(connections.begin(), connections.end(),
                                                 [&](const Fd& c) { return c.get() == fd; });
                    if (it != connections.end()) connections.erase(it);
                }
            }
        }
    }

    Fd listen_, stop_, epoll_;
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// 1. The host thread's time for one upload, against the floor measured in the same loop. The
// worker an upload starts is awaited outside the measured time, so none piles up and each
// upload meets the same quiet process.
void BM_UploadHostThread(benchmark::State& state) {
    fwtest::TestCollector collector(fwtest::TestCollector::AlwaysStatus(200));
    LoadedFernwick fernwick(collector.Url());
    const std::string json = RecordJson();
    // The first upload makes the pool and the cache file; neither belongs to the steady cost.
    if (fernwick.Upload() != FERNWICK_OK || fernwick.Wait() != FERNWICK_OK) {
        state.SkipWithError("first upload failed");
        return;
    }
    Clock::duration upload{};
    FloorTimes floor;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const uint32_t status = fernwick.Upload();
        const auto t1 = Clock::now();
        if (status != FERNWICK_OK || fernwick.Wait() != FERNWICK_OK) {
            state.SkipWithError("upload failed");
            break;
        }
        upload += t1 - t0;
        state.SetIterationTime(Seconds(t1 - t0));
        floor += RunFloor(json);
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["upload_us"] = Seconds(upload) * 1e6 / n;
    state.counters["floor_us"] = Seconds(floor.Total()) * 1e6 / n;
    state.counters["ratio"] = Seconds(upload) / Seconds(floor.Total());
    if (collector.RequestCount() < static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("the collector missed uploads");
}
BENCHMARK(BM_UploadHostThread)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The floor alone, part by part.
void BM_UploadFloor(benchmark::State& state) {
    fwtest::ScopedHome home;
    const std::string json = RecordJson();
    { fw::TFWDataOperate cache; }  // the cache file exists, as it does for every upload but the first
    FloorTimes floor;
    for (auto _ : state) {
        const FloorTimes times = RunFloor(json);
        floor += times;
        state.SetIterationTime(Seconds(times.Total()));
    }
    fw::TFWDataOperate::FreeCacheLock();
    const double n = static_cast<double>(state.iterations());
    state.counters["encrypt_us"] = Seconds(floor.encrypt) * 1e6 / n;
    state.counters["thread_us"] = Seconds(floor.thread) * 1e6 / n;
    state.counters["cache_open_us"] = Seconds(floor.cache) * 1e6 / n;
    state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_UploadFloor)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// 2. A burst of 1,000 events delivered to a collector that answers at once: from the first
// call to the return of the wait.
void BM_BurstDelivered(benchmark::State& state) {
    fwtest::TestCollector collector(fwtest::TestCollector::AlwaysStatus(200));
    LoadedFernwick fernwick(collector.Url());
    std::size_t failed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) failed += fernwick.Upload() != FERNWICK_OK;
        if (fernwick.Wait() != FERNWICK_OK) ++failed;
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kBurst) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    if (failed != 0) state.SkipWithError("uploads failed");
    if (collector.RequestCount() < static_cast<std::size_t>(kBurst) * state.iterations())
        state.SkipWithError("the collector missed uploads");
}
BENCHMARK(BM_BurstDelivered)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 3. A burst of 1,000 events against a collector that never answers: every worker holds its
// thread until the host aborts them all and waits. Each worker's thread has a small stack and
// touches little of it, so the resident memory stays low even with all of them alive.
void BM_BurstHanging(benchmark::State& state) {
    HangingCollector collector;
    LoadedFernwick fernwick(collector.Url());
    // Load-time work and the first upload's pool and cache file are not the burst's.
    if (fernwick.Upload() != FERNWICK_OK || fernwick.Terminate() != FERNWICK_OK || fernwick.Wait() != FERNWICK_OK) {
        state.SkipWithError("first upload failed");
        return;
    }
    ProcessStatus before, peak, after;
    Clock::duration issue{}, abort{};
    std::size_t failed = 0, cached = 0;
    bool hwm = false;
    for (auto _ : state) {
        before = ReadProcessStatus();
        hwm = ResetPeakRss();
        peak = before;
        const std::size_t connected = collector.Accepted();
        const auto t0 = Clock::now();
        const auto sample = [&] {
            const ProcessStatus now = ReadProcessStatus();
            peak.threads = std::max(peak.threads, now.threads);
            peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
        };
        for (int i = 0; i < kBurst; ++i) {
            failed += fernwick.Upload() != FERNWICK_OK;
            if (i % 10 == 9) sample();  // reading the status costs more than an upload's share
        }
        issue = Clock::now() - t0;
        // Every worker connected and waiting for the answer that never comes (a worker gives
        // up after the client's read time-out, so the earliest may have ended already).
        const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
        while (collector.Accepted() < connected + kBurst && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sample();
        const auto t1 = Clock::now();
        if (fernwick.Terminate() != FERNWICK_OK || fernwick.Wait() != FERNWICK_OK) ++failed;
        const auto t2 = Clock::now();
        abort = t2 - t1;
        state.SetIterationTime(Seconds(t2 - t0));
        const ProcessStatus end = ReadProcessStatus();
        peak.peakRssKiB = end.peakRssKiB;
        after = end;
        try {
            fw::TFWUSerTraceArry traces;
            fw::TFWDataOperate().LoadTraces(traces);
            cached = traces.size();
        } catch (const std::exception&) {
            state.SkipWithError("cannot read the cache");
        }
    }
    fw::TFWDataOperate::FreeCacheLock();
    const auto MiB = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    state.counters["threads_before"] = static_cast<double>(before.threads);
    state.counters["threads_peak"] = static_cast<double>(peak.threads);
    state.counters["threads_after"] = static_cast<double>(after.threads);
    state.counters["rss_before_MiB"] = MiB(before.rssKiB);
    // VmHWM catches a peak between two samples; without its reset only the samples count.
    const long peakRssKiB = hwm ? std::max(peak.rssKiB, peak.peakRssKiB) : peak.rssKiB;
    state.counters["rss_peak_MiB"] = MiB(peakRssKiB);
    const long workers = peak.threads - before.threads;
    if (workers > 0)
        state.counters["rss_per_worker_KiB"] =
            static_cast<double>(peakRssKiB - before.rssKiB) / static_cast<double>(workers);
    state.counters["issue_ms"] = Seconds(issue) * 1e3;
    state.counters["abort_wait_ms"] = Seconds(abort) * 1e3;
    // Aborted uploads are kept in the cache.
    state.counters["cached"] = static_cast<double>(cached);
    if (failed != 0) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_BurstHanging)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

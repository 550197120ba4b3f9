// What an upload costs the host and the machine. The built libFernwick.so is loaded the way a
// host loads it (dlopen, its settings in the environment beforehand, a temporary home of its
// own) and posts to a collector on this machine (bench/BenchCollector.h: one thread, so the
// process's thread count is the library's plus a few).
//
// Floors are plain calls measured in the same run: OpenSSL's EVP Triple-DES, the SQLite C
// API, pthread, sockets; never the library's own code.
//
//   BM_HostThread*   the host thread's wall time in one UploadUserTraceInfo against the floor
//                    of what an upload cannot avoid on that thread;
//   BM_Burst*        10,000 uploads at once against a collector answering 503 or 200;
//   BM_Faults        1,000 uploads at once against a collector answering 200, 503, closing
//                    or hanging at random;
//   BM_Hanging       peak threads and memory while 1,000 uploads hang, until aborted.
// A run without --benchmark_filter leaves out the long ones (bursts, faults, hanging); name
// them to run them, one at a time for memory figures of their own, e.g.
// --benchmark_filter=Burst503.
//
// Figures are counters: `ratio*` is the upload's time over the floor's; `lost` counts uploads
// that returned 0 and were neither answered 200 nor found in the cache file afterwards;
// `threads_peak` includes the host's main thread, the collector's and the sampler's.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "Fernwick/Fernwick.h"
#include "bench/BenchCollector.h"
#include "tests/LoadedLibrary.h"
#include "tests/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using fwbench::BenchCollector;
using fwbench::Fd;

constexpr int kBurst = 10000;
constexpr int kFaultUploads = 1000;
constexpr int kHangingUploads = 1000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return Seconds(d) * 1e6; }

[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Each upload of a run carries its number in its function data, so that every delivered body
// and every cached entry can be traced back to the call that made it.
constexpr std::string_view kMarker = "fwbench-";

std::u16string FunctionData(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*s%06d", static_cast<int>(kMarker.size()), kMarker.data(), n);
    return std::u16string(text, text + std::strlen(text));
}

// The upload's number in a deciphered record, if it carries one.
std::optional<int> MarkerIn(std::string_view json) {
    const std::size_t at = json.find(kMarker);
    if (at == std::string_view::npos || at + kMarker.size() + 6 > json.size()) return std::nullopt;
    int n = 0;
    for (const char c : json.substr(at + kMarker.size(), 6)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The upload's number behind an enciphered do_data text.
std::optional<int> MarkerOfHex(std::string_view hex) {
    try {
        return MarkerIn(fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, hex));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The do_data text of a posted body ({"do_data":"<hex>",...}) or of a cached address
// (...&do_data=<hex>).
std::string_view HexInBody(std::string_view body) {
    constexpr std::string_view name = "\"do_data\":\"";
    const std::size_t at = body.find(name);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + name.size();
    return body.substr(start, body.find('"', start) - start);
}
std::string_view HexInUrl(std::string_view url) {
    constexpr std::string_view name = "do_data=";
    const std::size_t at = url.find(name);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + name.size();
    const std::size_t end = url.find('&', start);
    return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// libFernwick.so loaded with its settings for `serviceUrl` and a temporary home (data,
// configuration and session folders), all undone and removed after the unload.
class LoadedFernwick {
public:
    explicit LoadedFernwick(const std::string& serviceUrl)
        : url_("FERNWICK_SERVICE_URL", serviceUrl),
          key_("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey)),
          iv_("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV)),
          library_(FW_FERNWICK_LIBRARY),
          upload_(library_.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo")),
          wait_(library_.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")),
          terminate_(library_.Function<decltype(TerminateUpLoadTraceLog)>("TerminateUpLoadTraceLog")) {}

    uint32_t Upload(int n) const {
        const std::u16string data = FunctionData(n);
        return upload_(u"bench-user", u"Planner Studio", u"OpenProject", data.c_str(), u"opened from the recent list",
                       u"bench host", u"bench");
    }
    uint32_t Wait() const { return wait_(); }
    uint32_t Terminate() const { return terminate_(); }
    std::filesystem::path CacheFile() const { return home_.DataHome() / "Quillon" / "FW" / "usertrace.db"; }
    const std::filesystem::path& Home() const { return home_.Path(); }

private:
    fwtest::ScopedHome home_;
    fwtest::ScopedEnv url_, key_, iv_;
    fwtest::LoadedLibrary library_;  // after its home and settings, so it is unloaded before they go
    decltype(&UploadUserTraceInfo) upload_;
    decltype(&WaitForUpLoadUserTraceLog) wait_;
    decltype(&TerminateUpLoadTraceLog) terminate_;
};

// One sqlite3 connection.
struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The upload numbers found in the cache file (none when there is no file).
std::set<int> CachedMarkers(const std::filesystem::path& file) {
    std::set<int> found;
    if (!std::filesystem::exists(file)) return found;
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Sqlite db(raw);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open the cache");
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* rawStatement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT KeyValue FROM Keys;", -1, &rawStatement, nullptr) != SQLITE_OK)
        return found;  // no table: nothing was ever saved
    SqliteStatement statement(rawStatement);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        if (text == nullptr) continue;
        if (const std::optional<int> n = MarkerOfHex(HexInUrl(text))) found.insert(*n);
    }
    if (step != SQLITE_DONE) throw std::runtime_error("cannot read the cache");
    return found;
}

// The upload numbers among the bodies a collector answered 200.
std::set<int> DeliveredMarkers(const std::vector<BenchCollector::Request>& delivered) {
    std::set<int> found;
    for (const BenchCollector::Request& request : delivered)
        if (const std::optional<int> n = MarkerOfHex(HexInBody(request.body))) found.insert(*n);
    return found;
}

// Uploads 0..count-1 that returned 0 and are neither in `delivered` nor in `cached`.
std::size_t Lost(int count, const std::vector<bool>& accepted, const std::set<int>& delivered,
                 const std::set<int>& cached) {
    std::size_t lost = 0;
    for (int n = 0; n < count; ++n)
        if (accepted[static_cast<std::size_t>(n)] && !delivered.count(n) && !cached.count(n)) ++lost;
    return lost;
}

// ---- The floor: the calls one upload cannot avoid on the host's thread, made plainly ----

// The cache file's schema and the pragmas every connection to it sets, as the file format has
// them.
constexpr const char* kCacheSetUp =
    "PRAGMA synchronous=off;"
    "PRAGMA legacy_file_format=off;"
    "CREATE TABLE IF NOT EXISTS Sections(SectionID INTEGER PRIMARY KEY,SectionName TEXT UNIQUE COLLATE NoCase);"
    "CREATE TABLE IF NOT EXISTS Keys(KeyID INTEGER PRIMARY KEY,SectionID INTEGER,KeyName TEXT COLLATE "
    "NoCase,KeyValue TEXT,UNIQUE(SectionID,KeyName));"
    "CREATE INDEX IF NOT EXISTS iKeySectionID ON Keys (SectionID);"
    "CREATE TRIGGER IF NOT EXISTS sd AFTER DELETE ON Sections BEGIN DELETE FROM Keys WHERE "
    "SectionID=old.SectionID;END;"
    "CREATE TRIGGER IF NOT EXISTS su AFTER UPDATE ON Sections BEGIN UPDATE Keys SET SectionID=new.SectionID "
    "WHERE SectionID=old.SectionID;END;"
    "CREATE TRIGGER IF NOT EXISTS k AFTER DELETE ON Keys WHEN NOT EXISTS (SELECT 0 FROM Keys WHERE "
    "SectionID=old.SectionID)BEGIN DELETE FROM Sections WHERE SectionID = OLD.SectionID;END;";

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// Triple-DES-CBC with PKCS#5 padding, written as upper-case hexadecimal.
std::string EncipherPlain(std::string_view text) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) throw std::runtime_error("EVP_CIPHER_CTX_new");
    const auto* key = reinterpret_cast<const unsigned char*>(fwtest::kTestKey.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(fwtest::kTestIV.data());
    std::string out(text.size() + 8, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(context.get(), o, &n, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), o + n, &tail) != 1)
        throw std::runtime_error("enciphering failed");
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.resize(static_cast<std::size_t>(n + tail) * 2);
    for (int i = 0; i < n + tail; ++i) {
        hex[static_cast<std::size_t>(i) * 2] = kDigits[o[i] >> 4];
        hex[static_cast<std::size_t>(i) * 2 + 1] = kDigits[o[i] & 15];
    }
    return hex;
}

// Opens `file`, runs the pragmas and schema statements and one read, closes.
void OpenCachePlain(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Sqlite db(raw);
    if (opened != SQLITE_OK || sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK ||
        sqlite3_exec(db.get(), kCacheSetUp, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the floor's cache");
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT SectionID FROM Sections WHERE SectionName='usertrace';", -1,
                           &raw_statement, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot read the floor's cache");
    SqliteStatement statement(raw_statement);
    const int step = sqlite3_step(statement.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) throw std::runtime_error("cannot read the floor's cache");
}

// A thread with the worker's small stack, started and joined; gives the time to its start.
Clock::duration StartAndJoinPlain() {
    const auto t0 = Clock::now();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const int made = pthread_create(&thread, &attributes, [](void*) -> void* { return nullptr; }, nullptr);
    pthread_attr_destroy(&attributes);
    const auto started = Clock::now() - t0;
    if (made != 0) throw std::system_error(made, std::generic_category(), "pthread_create");
    pthread_join(thread, nullptr);
    return started;
}

struct FloorTimes {
    Clock::duration encrypt{}, cache{}, thread{};
    Clock::duration threadStart{};  // the part of `thread` before the join
    Clock::duration Total() const { return encrypt + cache + thread; }
    std::size_t count = 0;
    std::vector<double> totalUs, withoutJoinUs;  // each floor's, for the medians
};

void RunFloor(const std::string& json, const std::filesystem::path& file, FloorTimes& sum) {
    const auto t0 = Clock::now();
    std::string hex = EncipherPlain(json);
    benchmark::DoNotOptimize(hex.data());
    const auto t1 = Clock::now();
    OpenCachePlain(file);
    const auto t2 = Clock::now();
    const Clock::duration started = StartAndJoinPlain();
    const auto t3 = Clock::now();
    sum.threadStart += started;
    sum.encrypt += t1 - t0;
    sum.cache += t2 - t1;
    sum.thread += t3 - t2;
    ++sum.count;
    sum.totalUs.push_back(Micros(t3 - t0));
    sum.withoutJoinUs.push_back(Micros(t2 - t0 + started));
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Loads the library against a collector answering 200 and makes the first upload, which
// makes the pool and the cache file, neither of which belongs to the steady cost. Gives the
// record the library enciphered (deciphered from what arrived), for the floor to encipher.
std::string FirstUpload(const LoadedFernwick& fernwick, const BenchCollector& collector) {
    if (fernwick.Upload(0) != FERNWICK_OK || fernwick.Wait() != FERNWICK_OK)
        throw std::runtime_error("first upload failed");
    const std::vector<BenchCollector::Request> delivered = collector.DeliveredRequests();
    if (delivered.empty()) throw std::runtime_error("first upload not delivered");
    return fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, HexInBody(delivered.front().body));
}

// Means and medians (the medians hold better on a busy machine) of the uploads and floors.
void ReportHostThread(benchmark::State& state, const std::vector<double>& uploadUs, const FloorTimes& floor) {
    if (uploadUs.empty() || floor.count == 0) return;
    const auto floors = static_cast<double>(floor.count);
    double uploadSum = 0;
    for (const double us : uploadUs) uploadSum += us;
    const double uploadMean = uploadSum / static_cast<double>(uploadUs.size());
    const double floorMean = Micros(floor.Total()) / floors;
    state.counters["upload_us"] = uploadMean;
    state.counters["floor_us"] = floorMean;
    state.counters["floor_encrypt_us"] = Micros(floor.encrypt) / floors;
    state.counters["floor_sqlite_us"] = Micros(floor.cache) / floors;
    state.counters["floor_thread_us"] = Micros(floor.thread) / floors;
    state.counters["floor_thread_start_us"] = Micros(floor.threadStart) / floors;
    state.counters["ratio"] = uploadMean / floorMean;
    state.counters["upload_us_median"] = Median(uploadUs);
    state.counters["floor_us_median"] = Median(floor.totalUs);
    state.counters["ratio_median"] = Median(uploadUs) / Median(floor.totalUs);
    // The join waits for the new thread to be scheduled, which on a busy machine can outweigh
    // the rest; the host's thread itself only makes and starts its worker's thread.
    state.counters["ratio_median_without_join"] = Median(uploadUs) / Median(floor.withoutJoinUs);
}

// Uploads back to back in batches of `batch`, the workers of the earlier ones of a batch
// running beside each call; after each batch its wait (not timed) and as many floors in the
// quiet process.
void RunHostThread(benchmark::State& state, std::size_t batch) {
    BenchCollector collector(200, true);
    LoadedFernwick fernwick(collector.Url());
    const std::filesystem::path floorFile = fernwick.Home() / "floor.db";
    std::vector<double> upload;
    FloorTimes floor;
    std::size_t n = 0;
    try {
        const std::string json = FirstUpload(fernwick, collector);
        RunFloor(json, floorFile, floor);  // makes the floor's file
        floor = {};
        const auto settle = [&] {
            if (fernwick.Wait() != FERNWICK_OK) throw std::runtime_error("wait failed");
            while (floor.count < n) RunFloor(json, floorFile, floor);
        };
        for (auto _ : state) {
            const auto t0 = Clock::now();
            const uint32_t status = fernwick.Upload(static_cast<int>(++n));
            const auto t1 = Clock::now();
            if (status != FERNWICK_OK) {
                state.SkipWithError("upload failed");
                break;
            }
            upload.push_back(Micros(t1 - t0));
            state.SetIterationTime(Seconds(t1 - t0));
            if (n % batch == 0) settle();  // outside the manual time
        }
        settle();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    ReportHostThread(state, upload, floor);
}

// 1a. One upload, then its wait and one floor: each upload meets a quiet process.
void BM_HostThreadWaitEach(benchmark::State& state) { RunHostThread(state, 1); }
BENCHMARK(BM_HostThreadWaitEach)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// 1b. Batches of 50 back to back, workers running beside each call.
void BM_HostThreadBackToBack(benchmark::State& state) { RunHostThread(state, 50); }
BENCHMARK(BM_HostThreadBackToBack)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- Bursts ----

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

// Samples the thread count and resident memory every few milliseconds while it lives, on a
// thread of its own; the peak resident size also counts what the kernel saw between samples.
class PeakSampler {
public:
    PeakSampler() : before_(Settled()), hwm_(ResetPeakRss()), peak_(before_) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            while (!stop_) {
                hold.unlock();
                const ProcessStatus now = ReadProcessStatus();
                hold.lock();
                peak_.threads = std::max(peak_.threads, now.threads);
                peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
                wake_.wait_for(hold, std::chrono::milliseconds(2));
            }
        });
    }
    ~PeakSampler() { Stop(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // After Stop.
    void Report(benchmark::State& state) const {
        const long hwm = ReadProcessStatus().peakRssKiB;
        const long peakKiB = hwm_ ? std::max(peak_.rssKiB, hwm) : peak_.rssKiB;
        state.counters["threads_before"] = static_cast<double>(before_.threads);
        // The sampler's and the collector's threads are counted too: two more than the library's.
        state.counters["threads_peak"] = static_cast<double>(peak_.threads);
        state.counters["rss_before_MiB"] = static_cast<double>(before_.rssKiB) / 1024.0;
        state.counters["rss_peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
        state.counters["rss_added_MiB"] = static_cast<double>(peakKiB - before_.rssKiB) / 1024.0;
    }

private:
    // What an earlier run in this process freed is given back first, so that it does not
    // count as this run's; what it still holds shows in rss_before_MiB (run a burst alone,
    // with its own filter, for figures of its own).
    static ProcessStatus Settled() {
        malloc_trim(0);
        return ReadProcessStatus();
    }

    ProcessStatus before_;
    bool hwm_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;        // guarded by lock_
    ProcessStatus peak_;       // guarded by lock_ while the thread runs
    std::thread thread_;
};

struct BurstResult {
    Clock::duration calls{}, total{};  // the calls alone; the calls and the wait
    std::vector<bool> accepted;
    std::size_t refused = 0;
    bool waited = false;
};

// `count` uploads as fast as the host can call, then the wait.
BurstResult RunBurst(const LoadedFernwick& fernwick, int count) {
    BurstResult result;
    result.accepted.resize(static_cast<std::size_t>(count));
    const auto t0 = Clock::now();
    for (int n = 0; n < count; ++n) {
        const bool ok = fernwick.Upload(n) == FERNWICK_OK;
        result.accepted[static_cast<std::size_t>(n)] = ok;
        result.refused += !ok;
    }
    result.calls = Clock::now() - t0;
    result.waited = fernwick.Wait() == FERNWICK_OK;
    result.total = Clock::now() - t0;
    return result;
}

// One burst as an iteration of `state`, with the process's peak threads and memory meanwhile.
BurstResult SampledBurst(benchmark::State& state, const LoadedFernwick& fernwick, int count) {
    PeakSampler sampler;
    const BurstResult burst = RunBurst(fernwick, count);
    sampler.Stop();
    state.SetIterationTime(Seconds(burst.total));
    sampler.Report(state);
    return burst;
}

void ReportCommon(benchmark::State& state, const BurstResult& burst, std::size_t lost) {
    state.counters["calls_s"] = Seconds(burst.calls);
    state.counters["wait_returned_s"] = Seconds(burst.total);
    state.counters["refused"] = static_cast<double>(burst.refused);
    state.counters["lost"] = static_cast<double>(lost);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) state.counters["nofile_limit"] = static_cast<double>(limit.rlim_cur);
    if (!burst.waited) state.SkipWithError("the wait failed");
}

// 3a. 10,000 uploads against a service answering 503: every one is cached.
void BM_Burst503(benchmark::State& state) {
    for (auto _ : state) {
        BenchCollector collector(503);
        LoadedFernwick fernwick(collector.Url());
        const BurstResult burst = SampledBurst(state, fernwick, kBurst);
        const std::set<int> cached = CachedMarkers(fernwick.CacheFile());
        state.counters["cached"] = static_cast<double>(cached.size());
        state.counters["cached_per_s"] = static_cast<double>(cached.size()) / Seconds(burst.total);
        state.counters["requests"] = static_cast<double>(collector.Requests());
        ReportCommon(state, burst, Lost(kBurst, burst.accepted, {}, cached));
    }
}
BENCHMARK(BM_Burst503)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A plain HTTP/1.0 client: one connection per post, the answer read to its end.
bool PostPlain(int port, const BenchCollector::Request& request) {
    Fd socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.Valid()) ThrowErrno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    std::string text = "POST " + request.target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(socket_.Get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[1024];
    ssize_t got;
    while ((got = recv(socket_.Get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    return answer.compare(0, 12, "HTTP/1.0 200") == 0;
}

// 3b. 10,000 uploads against a service answering 200, against the plain client posting the
// same bodies one after another to the same collector.
void BM_Burst200(benchmark::State& state) {
    for (auto _ : state) {
        BenchCollector collector(200, true);
        LoadedFernwick fernwick(collector.Url());
        const BurstResult burst = SampledBurst(state, fernwick, kBurst);
        const std::vector<BenchCollector::Request> requests = collector.DeliveredRequests();
        const std::set<int> delivered = DeliveredMarkers(requests);
        const std::set<int> cached = CachedMarkers(fernwick.CacheFile());
        const double rate = static_cast<double>(delivered.size()) / Seconds(burst.total);
        state.counters["delivered"] = static_cast<double>(delivered.size());
        state.counters["delivered_per_s"] = rate;
        state.counters["requests"] = static_cast<double>(collector.Requests());
        ReportCommon(state, burst, Lost(kBurst, burst.accepted, delivered, cached));

        // The same bodies, each once, in the order they came.
        std::vector<BenchCollector::Request> bodies;
        std::set<int> seen;
        for (const BenchCollector::Request& request : requests) {
            const std::optional<int> n = MarkerOfHex(HexInBody(request.body));
            if (n && seen.insert(*n).second) bodies.push_back(request);
        }
        const auto p0 = Clock::now();
        std::size_t plainFailed = 0;
        for (const BenchCollector::Request& request : bodies) plainFailed += !PostPlain(collector.Port(), request);
        const double plainRate = static_cast<double>(bodies.size()) / Seconds(Clock::now() - p0);
        state.counters["plain_per_s"] = plainRate;
        state.counters["ratio_to_plain"] = rate / plainRate;
        if (plainFailed != 0) state.SkipWithError("the plain client's posts failed");
    }
}
BENCHMARK(BM_Burst200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 4. 1,000 uploads against a service answering 200, 503, closing or hanging at random.
void BM_Faults(benchmark::State& state) {
    for (auto _ : state) {
        BenchCollector collector(BenchCollector::Mode::Random, true);
        LoadedFernwick fernwick(collector.Url());
        const BurstResult burst = SampledBurst(state, fernwick, kFaultUploads);
        const std::set<int> delivered = DeliveredMarkers(collector.DeliveredRequests());
        const std::set<int> cached = CachedMarkers(fernwick.CacheFile());
        state.counters["requests"] = static_cast<double>(collector.Requests());
        state.counters["requests_per_upload"] =
            static_cast<double>(collector.Requests()) / static_cast<double>(kFaultUploads);
        // Connections also count posts cut off before their request was in.
        state.counters["connections_per_upload"] =
            static_cast<double>(collector.Accepted()) / static_cast<double>(kFaultUploads);
        state.counters["delivered"] = static_cast<double>(delivered.size());
        state.counters["cached"] = static_cast<double>(cached.size());
        ReportCommon(state, burst, Lost(kFaultUploads, burst.accepted, delivered, cached));
    }
}
BENCHMARK(BM_Faults)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,000 uploads against a service that never answers: every worker holds its thread until
// the host aborts them all and waits. Aborted uploads are kept in the cache.
void BM_Hanging(benchmark::State& state) {
    for (auto _ : state) {
        BenchCollector collector(BenchCollector::Mode::Hang);
        LoadedFernwick fernwick(collector.Url());
        PeakSampler sampler;
        std::vector<bool> accepted(kHangingUploads);
        std::size_t refused = 0;
        const auto t0 = Clock::now();
        for (int n = 0; n < kHangingUploads; ++n) {
            accepted[static_cast<std::size_t>(n)] = fernwick.Upload(n) == FERNWICK_OK;
            refused += !accepted[static_cast<std::size_t>(n)];
        }
        // Every worker connected and waiting for the answer that never comes (one gives up
        // after the client's read time-out, so the earliest may have ended already).
        const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
        while (collector.Accepted() < kHangingUploads - refused && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one more sample at the peak
        const auto t1 = Clock::now();
        const bool ended = fernwick.Terminate() == FERNWICK_OK && fernwick.Wait() == FERNWICK_OK;
        const auto t2 = Clock::now();
        sampler.Stop();
        state.SetIterationTime(Seconds(t2 - t0));
        sampler.Report(state);
        const std::set<int> cached = CachedMarkers(fernwick.CacheFile());
        state.counters["abort_wait_ms"] = Seconds(t2 - t1) * 1e3;
        state.counters["cached"] = static_cast<double>(cached.size());
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["lost"] = static_cast<double>(Lost(kHangingUploads, accepted, {}, cached));
        if (!ended) state.SkipWithError("terminate or wait failed");
    }
}
BENCHMARK(BM_Hanging)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Without a filter of the caller's, the long benchmarks stay out.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char quick[] = "--benchmark_filter=-Burst|Faults|Hanging";
    const bool filtered = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).rfind("--benchmark_filter", 0) == 0;
    });
    if (!filtered) args.insert(args.begin() + 1, quick);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Uploads through the built libFernwick.so, loaded with dlopen as a host loads it, posting
// to a local collector and caching into a real SQLite file. The library reads its settings,
// its code page and its decimal separator when it is loaded, so every test sets up its
// environment first and then loads a copy of its own, which it unloads when it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Fernwick/FWMachineInfo.h"
#include "Fernwick/FWUserTrace.h"
#include "Fernwick/Fernwick.h"
#include "platform/CodePage.h"
#include "tests/LoadedLibrary.h"
#include "tests/SpawnedProcess.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fwtest::CollectedRequest;
using fwtest::Reply;
using fwtest::TestCollector;
using Clock = std::chrono::steady_clock;

// How long a worker waits for an answer. An upload against a hanging collector that ends
// sooner was ended by an abort, not by the time-out.
constexpr auto kReadTimeout = 2000ms;

// ----- Usage events and what the collecting service makes of them -------------------------

// The seven texts of one UploadUserTraceInfo call, in UTF-8, in the call's order.
struct Event {
    std::string login, product, function, data, remarks, pcInfo, tags;
};

// An event whose every text names `tag` and the argument it is.
Event Tagged(const std::string& tag) {
    return {tag + " login",   tag + " product", tag + " function", tag + " data",
            tag + " remarks", tag + " pc",      tag + " tags"};
}

// A JSON string as the library writes it: exactly ", \, / and U+0000 are escaped.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '/') {
            out += '\\';
            out += c;
        } else if (c == '\0') {
            out += "\\u0000";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The JSON text the collecting service deciphers for `e`, in UTF-8: the members in their
// fixed order, this machine's identifier, and the label and computer name in front of the
// further information.
std::string ExpectedJson(const Event& e) {
    return "{\"target_product\":" + Quoted(e.product) + ",\"mac_address\":" + Quoted(fw::GetMachineID()) +
           ",\"remarks\":" + Quoted(e.remarks) + ",\"pc_further_info\":" +
           Quoted("机器名称=" + fw::GetComputerNameText() + "," + e.pcInfo) + ",\"function_name\":" +
           Quoted(e.function) + ",\"function_data\":" + Quoted(e.data) + ",\"tags\":" + Quoted(e.tags) +
           ",\"login_name\":" + Quoted(e.login) + "}";
}

std::set<std::string> ExpectedJsonSet(const std::vector<Event>& events) {
    std::set<std::string> texts;
    for (const Event& e : events) texts.insert(ExpectedJson(e));
    return texts;
}

// The do_data of a POST body of the one shape the worker sends; empty for any other body.
std::string DoDataOfBody(const std::string& body) {
    static const std::regex shape(R"re(\{"data_security_level":1,"do_data":"((?:[0-9A-F]{16})+)"\})re");
    std::smatch match;
    return std::regex_match(body, match, shape) ? match[1].str() : std::string();
}

std::string DoDataOfAddress(const std::string& address) {
    const std::size_t at = address.find("&do_data=");
    return at == std::string::npos ? std::string() : address.substr(at + 9);
}

std::string Decipher(const std::string& hex) { return fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, hex); }

// The JSON texts of every request the collector received, deciphered.
std::multiset<std::string> Delivered(const TestCollector& collector) {
    std::multiset<std::string> texts;
    for (const CollectedRequest& request : collector.Requests()) texts.insert(Decipher(DoDataOfBody(request.body)));
    return texts;
}

// The upload addresses that the collector's requests carried.
std::set<std::string> PostedAddresses(const TestCollector& collector) {
    std::set<std::string> addresses;
    for (const CollectedRequest& request : collector.Requests())
        addresses.insert(collector.Url("/v1/do?data_security_level=1&do_data=") + DoDataOfBody(request.body));
    return addresses;
}

// ----- The offline cache file, read as the service's support staff would ------------------

using fwtest::CacheEntries;
using fwtest::CachedAddresses;

// The JSON texts of the cached uploads, deciphered.
std::set<std::string> CachedJson(const fs::path& file) {
    std::set<std::string> texts;
    for (const std::string& address : CachedAddresses(file)) texts.insert(Decipher(DoDataOfAddress(address)));
    return texts;
}

// ----- The library as a host loads it -------------------------------------------------

// One loaded copy of libFernwick.so and its upload exports.
class Library {
public:
    std::uint32_t Upload(const Event& e) const {
        const std::u16string t[] = {W(e.login), W(e.product), W(e.function), W(e.data),
                                    W(e.remarks), W(e.pcInfo), W(e.tags)};
        return upload_(t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), t[5].c_str(),
                       t[6].c_str());
    }
    std::uint32_t UploadNulls() const {
        return upload_(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    std::uint32_t Wait() const { return wait_(); }
    std::uint32_t Terminate() const { return terminate_(); }
    std::uint32_t SetCacheFileName(const char16_t* name) const { return setName_(name); }
    std::uint32_t SetCacheItemMaxCount(std::int32_t count) const { return setMaxCount_(count); }
    int Close() { return library_.Close(); }

private:
    static std::u16string W(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

    fwtest::LoadedLibrary library_{fwtest::kFernwickLibrary};
    decltype(UploadUserTraceInfo)* upload_ = library_.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
    decltype(WaitForUpLoadUserTraceLog)* wait_ =
        library_.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog");
    decltype(TerminateUpLoadTraceLog)* terminate_ =
        library_.Function<decltype(TerminateUpLoadTraceLog)>("TerminateUpLoadTraceLog");
    decltype(::SetCacheFileName)* setName_ = library_.Function<decltype(::SetCacheFileName)>("SetCacheFileName");
    decltype(::SetCacheItemMaxCount)* setMaxCount_ =
        library_.Function<decltype(::SetCacheItemMaxCount)>("SetCacheItemMaxCount");
};

// What the environment says when the library is loaded; nullopt leaves a variable unset.
struct Config {
    std::optional<std::string> url;
    std::optional<std::string> key = std::string(fwtest::kTestKey);
    std::optional<std::string> iv = std::string(fwtest::kTestIV);
    std::string locale = "C.UTF-8";
};

class FernwickUploadTest : public ::testing::Test {
protected:
    // Loads a fresh copy of the library under `config`, unloading the one before.
    Library& Load(const Config& config) {
        library_.reset();
        environment_.clear();
        environment_.emplace_back(std::make_unique<fwtest::ScopedEnv>("FERNWICK_SERVICE_URL", config.url));
        environment_.emplace_back(std::make_unique<fwtest::ScopedEnv>("FERNWICK_PAYLOAD_KEY", config.key));
        environment_.emplace_back(std::make_unique<fwtest::ScopedEnv>("FERNWICK_PAYLOAD_IV", config.iv));
        environment_.emplace_back(std::make_unique<fwtest::ScopedEnv>("LC_ALL", config.locale));
        return library_.emplace();
    }
    Library& Load(const TestCollector& collector) { return Load(Config{collector.Url()}); }

    fs::path CacheFile(const std::string& name = "usertrace.db") const {
        return home_.DataHome() / "Quillon" / "FW" / name;
    }

    fwtest::ScopedHome home_;
    std::vector<std::unique_ptr<fwtest::ScopedEnv>> environment_;
    std::optional<Library> library_;  // unloaded before the environment is restored
};

// ----- One upload, end to end ------------------------------------------------------------

TEST_F(FernwickUploadTest, DeliversTheRecordAsItsExactJsonText) {
    TestCollector collector;
    Library& library = Load(collector);
    // Texts with every character the JSON text escapes, and a tab that it does not.
    const Event event{"li.si", "Zorv \"Studio\"", "File/Open", "C:\\proj\\a.zpj", "tab\there", "further", "a,b"};
    ASSERT_EQ(FERNWICK_OK, library.Upload(event));
    ASSERT_EQ(FERNWICK_OK, library.Wait());

    const std::vector<CollectedRequest> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const CollectedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/do");
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(collector.Port()));
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
    const std::string hex = DoDataOfBody(request.body);
    ASSERT_FALSE(hex.empty()) << request.body;
    EXPECT_EQ(Decipher(hex), ExpectedJson(event));
    EXPECT_TRUE(CacheEntries(CacheFile()).empty());
    // What the expectation takes for the machine's identifier has its GUID form.
    EXPECT_TRUE(std::regex_match(fw::GetMachineID(),
                                 std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}0{8}\})")))
        << fw::GetMachineID();
}

// Null pointers count as empty texts; the machine's own members stay.
TEST_F(FernwickUploadTest, SevenNullPointers) {
    TestCollector collector;
    Library& library = Load(collector);
    ASSERT_EQ(FERNWICK_OK, library.UploadNulls());
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(Delivered(collector), std::multiset<std::string>{ExpectedJson(Event{})});
}

// The host's UTF-16 text passes the ANSI code page; the service receives it as UTF-8. What
// the code page lacks has become "?" on the way in.
TEST_F(FernwickUploadTest, NonAsciiTextsUnderGbkAndUtf8) {
    struct Case {
        const char* locale;
        std::string text;      // as the host passes it
        std::string received;  // as the service deciphers it
    } cases[] = {
        {"zh_CN.GBK", "汉字 ü", "汉字 ü"},
        {"zh_CN.GBK", "a😀b", "a?b"},
        {"C.UTF-8", "汉字 😀", "汉字 😀"},
    };
    TestCollector collector;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.text);
        Library& library = Load(Config{collector.Url(), std::string(fwtest::kTestKey),
                                       std::string(fwtest::kTestIV), c.locale});
        const std::size_t before = collector.RequestCount();
        Event event = Tagged("wide");
        event.function = c.text;
        event.pcInfo = c.text;
        ASSERT_EQ(FERNWICK_OK, library.Upload(event));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        const std::vector<CollectedRequest> requests = collector.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        event.function = c.received;
        event.pcInfo = c.received;
        EXPECT_EQ(Decipher(DoDataOfBody(requests.back().body)), ExpectedJson(event));
    }
}

// ----- Uploads that cannot even start ------------------------------------------------------

// Settings the library cannot work with: the event is dropped before any worker exists,
// so nothing is posted and nothing cached.
TEST_F(FernwickUploadTest, BadSettingsFailWithoutAWorker) {
    TestCollector collector;
    const std::string url = collector.Url();
    const std::string key(fwtest::kTestKey), iv(fwtest::kTestIV);
    struct Case {
        const char* what;
        Config config;
    } cases[] = {
        {"key of 23 bytes", {url, key.substr(1), iv}},
        {"key of 25 bytes", {url, key + "x", iv}},
        {"vector of 7 bytes", {url, key, iv.substr(1)}},
        {"vector of 9 bytes", {url, key, iv + "x"}},
        {"no key", {url, std::nullopt, iv}},
        {"no vector", {url, key, std::nullopt}},
        {"no service address", {std::nullopt, key, iv}},
        {"address without a scheme", {url.substr(7), key, iv}},
        {"address ending in /", {url + "/", key, iv}},
        {"address with a path", {url + "/v1", key, iv}},
        {"https address", {"https" + url.substr(4), key, iv}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Library& library = Load(c.config);
        EXPECT_EQ(FERNWICK_FAILED, library.Upload(Tagged(c.what)));
        EXPECT_EQ(FERNWICK_OK, library.Wait());
        EXPECT_EQ(FERNWICK_FAILED, library.UploadNulls());
        EXPECT_EQ(FERNWICK_OK, library.Wait());
        EXPECT_EQ(collector.RequestCount(), 0u);
        EXPECT_TRUE(CacheEntries(CacheFile()).empty());
    }
}

// A folder where the cache file belongs: the event is dropped. The cache works again for
// the next upload once the folder is gone.
TEST_F(FernwickUploadTest, UnopenableCacheFails) {
    TestCollector collector;
    Library& library = Load(collector);
    fs::create_directories(CacheFile());
    EXPECT_EQ(FERNWICK_FAILED, library.Upload(Tagged("lost")));
    EXPECT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(collector.RequestCount(), 0u);

    fs::remove(CacheFile());
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("kept")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(Delivered(collector), std::multiset<std::string>{ExpectedJson(Tagged("kept"))});
}

// ----- The cache settings --------------------------------------------------------------

// A name takes effect when the next upload opens its cache; a started upload keeps its own.
TEST_F(FernwickUploadTest, CacheFileNameTakesEffectForTheNextUpload) {
    TestCollector collector(TestCollector::AlwaysStatus(503));  // every upload is cached
    Library& library = Load(collector);
    ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(u"first.db"));
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("A")));
    ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(u"second.db"));
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("B")));
    ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(nullptr));
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("C")));
    ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(u"unused.db"));
    ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(u""));
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("D")));
    // Only a bare name is a cache file's name; the setting is taken, the upload is not.
    ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(u"sub/x.db"));
    EXPECT_EQ(FERNWICK_FAILED, library.Upload(Tagged("E")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());

    EXPECT_EQ(collector.RequestCount(), 4u);
    EXPECT_EQ(CachedJson(CacheFile("first.db")), ExpectedJsonSet({Tagged("A")}));
    EXPECT_EQ(CachedJson(CacheFile("second.db")), ExpectedJsonSet({Tagged("B")}));
    EXPECT_EQ(CachedJson(CacheFile()), ExpectedJsonSet({Tagged("C"), Tagged("D")}));
    EXPECT_FALSE(fs::exists(CacheFile("unused.db")));
    EXPECT_FALSE(fs::exists(CacheFile("sub")));
}

// The limit is applied when an upload opens the cache: 0 or less never empties it, and a
// limit set after an upload's start leaves that upload alone.
TEST_F(FernwickUploadTest, CacheItemMaxCountTakesEffectForTheNextUpload) {
    TestCollector collector(TestCollector::AlwaysStatus(503));
    Library& library = Load(collector);
    std::vector<Event> events;
    for (int i = 1; i <= 4; ++i) {
        events.push_back(Tagged("E" + std::to_string(i)));
        ASSERT_EQ(FERNWICK_OK, library.Upload(events.back()));
    }
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    ASSERT_EQ(CachedJson(CacheFile()), ExpectedJsonSet(events));

    ASSERT_EQ(FERNWICK_OK, library.SetCacheItemMaxCount(-5));
    events.push_back(Tagged("E5"));
    ASSERT_EQ(FERNWICK_OK, library.Upload(events.back()));
    ASSERT_EQ(FERNWICK_OK, library.SetCacheItemMaxCount(1));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(CachedJson(CacheFile()), ExpectedJsonSet(events));

    // Five entries found, more than 1: the whole cache goes before this upload is stored.
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("E6")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(CachedJson(CacheFile()), ExpectedJsonSet({Tagged("E6")}));
}

// ----- Ending uploads ------------------------------------------------------------------

// Aborted uploads end at once, long before their answer's time-out, and stay in the cache.
TEST_F(FernwickUploadTest, TerminateThenWait) {
    TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
    Library& library = Load(collector);
    const std::vector<Event> events = {Tagged("T1"), Tagged("T2"), Tagged("T3")};
    for (const Event& e : events) ASSERT_EQ(FERNWICK_OK, library.Upload(e));
    ASSERT_TRUE(collector.WaitForRequests(events.size()));

    const auto start = Clock::now();
    EXPECT_EQ(FERNWICK_OK, library.Terminate());
    EXPECT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_LT(Clock::now() - start, kReadTimeout);
    EXPECT_EQ(CachedAddresses(CacheFile()), PostedAddresses(collector));
    EXPECT_EQ(CachedJson(CacheFile()), ExpectedJsonSet(events));
}

TEST_F(FernwickUploadTest, WaitAndTerminateWithoutUploads) {
    TestCollector collector;
    Library& library = Load(collector);
    EXPECT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(FERNWICK_OK, library.Terminate());
    EXPECT_EQ(FERNWICK_OK, library.Wait());
    // The pool those calls made serves the uploads that follow.
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("after")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(Delivered(collector), std::multiset<std::string>{ExpectedJson(Tagged("after"))});
}

// ----- Several host threads at once --------------------------------------------------------

// Each call's address is built from the texts of that call alone.
TEST_F(FernwickUploadTest, ConcurrentUploadsDeliverTheirOwnTexts) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 12;
    TestCollector collector;
    Library& library = Load(collector);
    std::vector<Event> events;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCalls; ++i) events.push_back(Tagged(std::to_string(t) + "." + std::to_string(i)));

    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                if (library.Upload(events[static_cast<std::size_t>(t * kCalls + i)]) != FERNWICK_OK) ++failures;
        });
    }
    for (std::thread& host : hosts) host.join();
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    EXPECT_EQ(failures.load(), 0);

    // Delivery is at least once: a post that outlasts the read time-out on a busy machine is
    // cached as well, and may be posted again by a later replay or wait there for the next
    // one. So every upload must have reached the collector or the cache, each with its own
    // text, and nothing else may have arrived.
    const std::set<std::string> expected = ExpectedJsonSet(events);
    const std::multiset<std::string> delivered = Delivered(collector);
    std::set<std::string> reached(delivered.begin(), delivered.end());
    const std::set<std::string> cached = CachedJson(CacheFile());
    reached.insert(cached.begin(), cached.end());
    EXPECT_EQ(reached, expected);
    EXPECT_GE(delivered.size() + cached.size(), events.size());
}

// ----- The offline cache at work -------------------------------------------------------

// What the service refused is posted again after the next upload it accepts.
TEST_F(FernwickUploadTest, RefusedUploadsAreReplayedAfterAnAcceptedOne) {
    std::atomic<int> status{503};
    TestCollector collector([&](const CollectedRequest&) { return Reply::Status(status.load()); });
    Library& library = Load(collector);
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("R1")));
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("R2")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    const std::map<int, std::string> refused = CacheEntries(CacheFile());
    ASSERT_EQ(CachedJson(CacheFile()), ExpectedJsonSet({Tagged("R1"), Tagged("R2")}));

    status.store(200);
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("A")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    const std::vector<CollectedRequest> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(Decipher(DoDataOfBody(requests[2].body)), ExpectedJson(Tagged("A")));
    // The replay posts the cached addresses unchanged, in the cache's order.
    std::vector<std::string> replayed, cached;
    for (std::size_t i = 3; i < requests.size(); ++i) replayed.push_back(DoDataOfBody(requests[i].body));
    for (const auto& [number, address] : refused) cached.push_back(DoDataOfAddress(address));
    EXPECT_EQ(replayed, cached);
    EXPECT_TRUE(CacheEntries(CacheFile()).empty());
}

// ----- Loading and unloading -------------------------------------------------------------

std::size_t EntriesOf(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++count;
    return count;
}

// Every copy really goes away, and takes along all it made: threads and descriptors. Every
// other iteration unloads without waiting for its upload.
TEST_F(FernwickUploadTest, LoadAndUnloadInALoop) {
    const fs::path tasks = "/proc/self/task", descriptors = "/proc/self/fd";
    // A sanitizer's runtime starts a thread of its own with the process's first thread; one
    // started and joined now puts it in the baseline.
    std::thread([] {}).join();
    const std::size_t threadsBefore = EntriesOf(tasks);
    const std::size_t descriptorsBefore = EntriesOf(descriptors);
    {
        TestCollector collector;
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE("iteration " + std::to_string(i));
            ASSERT_FALSE(fwtest::LoadedLibrary::IsLoaded(fwtest::kFernwickLibrary));
            Library& library = Load(collector);
            ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("loop " + std::to_string(i))));
            if (i % 2 == 0) {
                EXPECT_EQ(FERNWICK_OK, library.Wait());
            }
            ASSERT_EQ(0, library.Close());
            library_.reset();
            EXPECT_FALSE(fwtest::LoadedLibrary::IsLoaded(fwtest::kFernwickLibrary));
        }
    }
    EXPECT_EQ(EntriesOf(tasks), threadsBefore);
    EXPECT_EQ(EntriesOf(descriptors), descriptorsBefore);
}

// Unloading with uploads still running (against a service that never answers) aborts
// them: the unload returns long before their time-out, and they are in the cache.
TEST_F(FernwickUploadTest, UnloadWithWorkersStillRunning) {
    TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
    Library& library = Load(collector);
    const std::vector<Event> events = {Tagged("U1"), Tagged("U2"), Tagged("U3")};
    for (const Event& e : events) ASSERT_EQ(FERNWICK_OK, library.Upload(e));
    ASSERT_TRUE(collector.WaitForRequests(events.size()));

    const auto start = Clock::now();
    ASSERT_EQ(0, library.Close());
    EXPECT_LT(Clock::now() - start, kReadTimeout);
    library_.reset();
    EXPECT_FALSE(fwtest::LoadedLibrary::IsLoaded(fwtest::kFernwickLibrary));
    EXPECT_EQ(CachedAddresses(CacheFile()), PostedAddresses(collector));
    EXPECT_EQ(CachedJson(CacheFile()), ExpectedJsonSet(events));
}

// ----- Host processes that end while uploads run -------------------------------------------

// The helper host (tests/FernwickUploadHelper.cpp), built beside this test; a line feed is
// its signal to go on.
class HelperProcess : public fwtest::SpawnedProcess {
public:
    explicit HelperProcess(const std::vector<std::string>& args) : SpawnedProcess("fw_upload_helper", args) {}
    bool Go() { return Send(""); }
};

// The helper's events, as it numbers them.
std::vector<Event> HelperEvents(int count) {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) {
        const std::string text = "event " + std::to_string(i);
        events.push_back({text, text, text, text, text, text, text});
    }
    return events;
}

// A host that leaves main, or calls exit(), with uploads running against a service that
// never answers: the process ends cleanly and soon, with those uploads in the cache.
TEST_F(FernwickUploadTest, ProcessEndsWhileWorkersRun) {
    constexpr int kUploads = 3;
    for (const char* how : {"return", "exit"}) {
        SCOPED_TRACE(how);
        fs::remove_all(CacheFile().parent_path());
        TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
        const fwtest::ScopedEnv url("FERNWICK_SERVICE_URL", collector.Url());
        const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
        const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
        HelperProcess helper({"end", how, std::to_string(kUploads)});
        ASSERT_EQ(helper.ReadLine(), "started");
        ASSERT_TRUE(collector.WaitForRequests(kUploads));

        const auto start = Clock::now();
        ASSERT_TRUE(helper.Go());
        EXPECT_EQ(helper.Ended(), "exit 0");
        EXPECT_LT(Clock::now() - start, kReadTimeout);
        EXPECT_EQ(CachedAddresses(CacheFile()), PostedAddresses(collector));
        EXPECT_EQ(CachedJson(CacheFile()), ExpectedJsonSet(HelperEvents(kUploads)));
    }
}

// Fills the cache with `count` uploads that the collector refuses; gives the cache's entries.
std::map<int, std::string> FillCache(Library& library, int count, const fs::path& cacheFile) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(FERNWICK_OK, library.Upload(Tagged("cached " + std::to_string(i))));
    EXPECT_EQ(FERNWICK_OK, library.Wait());
    return CacheEntries(cacheFile);
}

// Host processes that upload at once, every upload accepted, with a full cache: one
// replay runs at a time across the processes and their threads, so each cached entry is
// posted once (one whose post timed out stays and may come again with a later replay),
// and nothing is lost.
TEST_F(FernwickUploadTest, ReplayStormAcrossProcesses) {
    constexpr int kCached = 50;
    constexpr int kProcesses = 4;
    constexpr int kUploadsEach = 50;
    std::atomic<int> status{503};
    TestCollector collector([&](const CollectedRequest&) { return Reply::Status(status.load()); });
    const std::map<int, std::string> cached = FillCache(Load(collector), kCached, CacheFile());
    library_.reset();
    ASSERT_EQ(cached.size(), static_cast<std::size_t>(kCached));
    status.store(200);
    const std::size_t before = collector.RequestCount();

    const fwtest::ScopedEnv url("FERNWICK_SERVICE_URL", collector.Url());
    const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
    const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
    std::vector<std::unique_ptr<HelperProcess>> hosts;
    for (int p = 0; p < kProcesses; ++p)
        hosts.push_back(std::make_unique<HelperProcess>(
            std::vector<std::string>{"storm", "host" + std::to_string(p), std::to_string(kUploadsEach)}));
    for (auto& host : hosts) ASSERT_EQ(host->ReadLine(), "ready");
    for (auto& host : hosts) ASSERT_TRUE(host->Go());
    for (auto& host : hosts) {
        EXPECT_EQ(host->ReadLine(), "started");
        EXPECT_EQ(host->ReadLine(120s), "waited 0");
        EXPECT_EQ(host->Ended(), "exit 0");
    }

    std::map<std::string, int> posts;  // by do_data
    const std::vector<CollectedRequest> requests = collector.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) ++posts[DoDataOfBody(requests[i].body)];
    const std::set<std::string> left = CachedAddresses(CacheFile());
    for (const auto& [number, address] : cached) {
        const int count = posts[DoDataOfAddress(address)];
        EXPECT_LE(count, 3) << "entry " << number;
        EXPECT_TRUE(count >= 1 || left.count(address) == 1) << "entry " << number;
    }
    const std::multiset<std::string> delivered = Delivered(collector);
    const std::set<std::string> inCache = CachedJson(CacheFile());
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kUploadsEach; ++i) {
            const std::string text = "host" + std::to_string(p) + " event " + std::to_string(i);
            const std::string json = ExpectedJson({text, text, text, text, text, text, text});
            EXPECT_TRUE(delivered.count(json) >= 1 || inCache.count(json) == 1) << text;
        }
    }
}

// A service that takes posts and then says nothing: the replay ends after one read time-out,
// not one for each entry, and every entry stays cached.
TEST_F(FernwickUploadTest, ReplayAgainstAServiceThatStopsAnswering) {
    constexpr int kCached = 20;
    std::atomic<bool> answering{false};
    std::atomic<int> answered{0};
    TestCollector collector([&](const CollectedRequest&) {
        if (!answering.load()) return Reply::Status(503);
        // The fresh upload is accepted; from then on the service is silent.
        return answered.fetch_add(1) == 0 ? Reply::Status(200) : Reply::Hang();
    });
    Library& library = Load(collector);
    const std::map<int, std::string> cached = FillCache(library, kCached, CacheFile());
    ASSERT_EQ(cached.size(), static_cast<std::size_t>(kCached));
    answering.store(true);
    const std::size_t before = collector.RequestCount();
    const auto start = Clock::now();
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("fresh")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    // One time-out for each entry would take 40 s.
    EXPECT_LT(Clock::now() - start, 4 * kReadTimeout);
    EXPECT_EQ(collector.RequestCount(), before + 2);
    EXPECT_EQ(CacheEntries(CacheFile()), cached);
}

// Uploads cached for one service (on 127.0.0.2) are replayed after an upload that another
// service (on 127.0.0.1) accepted and gave a cookie: that cookie stays with the service that
// set it, and each service gets back only its own.
TEST_F(FernwickUploadTest, ReplayTakesNoCookieToAnotherService) {
    std::atomic<int> status{503};
    const auto olderAnswer = [&](const CollectedRequest&) {
        return Reply::Status(status.load(), {"Set-Cookie: sid=older"});
    };
    TestCollector older(olderAnswer, 0, "127.0.0.2");
    TestCollector newer([](const CollectedRequest&) { return Reply::Status(200, {"Set-Cookie: sid=newer"}); });
    {
        Library& library = Load(older);
        ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("O1")));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("O2")));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        ASSERT_EQ(CacheEntries(CacheFile()).size(), 2u);
    }
    status.store(200);
    Library& library = Load(newer);
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("N")));
    ASSERT_EQ(FERNWICK_OK, library.Wait());
    ASSERT_EQ(newer.RequestCount(), 1u);
    const std::vector<CollectedRequest> replayed = older.Requests();
    ASSERT_EQ(replayed.size(), 4u);  // two refused, two replayed by the one worker
    EXPECT_EQ(replayed[2].Header("Cookie"), std::nullopt);
    EXPECT_EQ(replayed[3].Header("Cookie"), std::optional<std::string>("sid=older"));
    EXPECT_TRUE(CacheEntries(CacheFile()).empty());
}

// ----- Damaged, linked, read-only and full caches ----------------------------------------

// The events behind JSON texts, by their login names (each test's events have names of
// their own), so that a failure names them instead of printing whole records.
std::string LoginOf(const std::string& json) {
    const std::string_view mark = "\"login_name\":\"";
    const std::size_t at = json.find(mark);
    if (at == std::string::npos) return json;
    const std::size_t start = at + mark.size();
    return json.substr(start, json.find('"', start) - start);
}
std::set<std::string> Logins(const std::set<std::string>& jsons) {
    std::set<std::string> names;
    for (const std::string& json : jsons) names.insert(LoginOf(json));
    return names;
}
std::set<std::string> Logins(const std::vector<Event>& events) { return Logins(ExpectedJsonSet(events)); }

// Every post the collector answered, with the answer it got: the status of the moment.
class ScriptedCollector {
public:
    std::atomic<int> status{503};

    const TestCollector& Collector() const { return collector_; }
    std::string Url() const { return collector_.Url(); }
    // How often each event was posted and answered 200, by login name.
    std::map<std::string, int> Accepted() const {
        std::lock_guard lock(mutex_);
        std::map<std::string, int> counts;
        for (const auto& [body, code] : posts_)
            if (code == 200) ++counts[LoginOf(Decipher(DoDataOfBody(body)))];
        return counts;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, int>> posts_;
    TestCollector collector_{[this](const CollectedRequest& request) {
        const int code = status.load();
        std::lock_guard lock(mutex_);
        posts_.emplace_back(request.body, code);
        return Reply::Status(code);
    }};
};

// The first column of every row `sql` gives on `file`, joined by "\n".
std::string Sql(const fs::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(file.c_str(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
    if (opened != SQLITE_OK) return "cannot open";
    std::string rows;
    char* error = nullptr;
    sqlite3_exec(
        raw, sql.c_str(),
        [](void* out, int, char** values, char**) {
            auto& text = *static_cast<std::string*>(out);
            if (!text.empty()) text += "\n";
            text += values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &rows, &error);
    if (error != nullptr) rows += std::string("error: ") + error;
    sqlite3_free(error);
    return rows;
}

void SetByte(const fs::path& file, std::size_t offset, unsigned char value) {
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(static_cast<std::streamoff>(offset));
    bytes.put(static_cast<char>(value));
}

std::size_t PageSize(const fs::path& file) {
    const std::string header = fwtest::ReadFile(file).substr(0, 100);
    const std::size_t size = static_cast<unsigned char>(header[16]) * 256u + static_cast<unsigned char>(header[17]);
    return size == 1 ? 65536 : size;
}

// A cache the library wrote, damaged as a crash of the system (the cache is written without
// waiting for the disk) or a bad sector leaves it. Whatever a save meets, and whenever: the
// file is replaced, keeping the entries that still read back, and the save is made into the
// fresh file; nothing that was accepted is lost or posted twice.
TEST_F(FernwickUploadTest, DamagedCacheIsReplacedKeepingWhatReadsBack) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
        bool entriesReadBack;
    } cases[] = {
        {"index iKeySectionID's root page zeroed", [](const fs::path& f) { fwtest::ZeroRootPage(f, "iKeySectionID"); }, true},
        {"table Keys's root page zeroed", [](const fs::path& f) { fwtest::ZeroRootPage(f, "Keys"); }, false},
        {"cut within its last page", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - PageSize(f) / 2); },
         true},
        {"write version 3", [](const fs::path& f) { SetByte(f, 18, 3); }, true},
        {"schema format 5", [](const fs::path& f) { SetByte(f, 47, 5); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(CacheFile().parent_path());
        ScriptedCollector service;
        Library& library = Load(Config{service.Url()});
        const std::string what = c.what;
        const std::vector<Event> before = {Tagged(what + " 1"), Tagged(what + " 2"), Tagged(what + " 3")};
        for (const Event& e : before) ASSERT_EQ(FERNWICK_OK, library.Upload(e));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        ASSERT_EQ(Logins(CachedJson(CacheFile())), Logins(before));
        c.damage(CacheFile());

        const std::vector<Event> after = {Tagged(what + " after 1"), Tagged(what + " after 2")};
        for (const Event& e : after) EXPECT_EQ(FERNWICK_OK, library.Upload(e));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        std::vector<Event> kept = after;
        if (c.entriesReadBack) kept.insert(kept.end(), before.begin(), before.end());
        EXPECT_EQ(Logins(CachedJson(CacheFile())), Logins(kept));
        EXPECT_EQ("ok", Sql(CacheFile(), "PRAGMA integrity_check"));

        service.status.store(200);
        ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged(what + " accepted")));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        EXPECT_TRUE(CacheEntries(CacheFile()).empty());
        EXPECT_EQ("ok", Sql(CacheFile(), "PRAGMA integrity_check"));
        kept.push_back(Tagged(what + " accepted"));
        std::map<std::string, int> expected;
        for (const std::string& login : Logins(kept)) expected[login] = 1;
        EXPECT_EQ(service.Accepted(), expected);
    }
}

// A second name of the cache file is another file of the user's (a database the name was
// linked to, or a backup that links the live cache): it keeps every byte, and the cache
// keeps its entries in a file of its own.
TEST_F(FernwickUploadTest, CacheFileWithASecondLinkIsNeverWrittenThrough) {
    const fs::path other = home_.Path() / "other.db";
    for (const bool backupOfTheCache : {false, true}) {
        SCOPED_TRACE(backupOfTheCache ? "a backup's link to the live cache" : "another database linked at the cache path");
        fs::remove_all(CacheFile().parent_path());
        fs::remove(other);
        ScriptedCollector service;
        Library& library = Load(Config{service.Url()});
        std::vector<Event> cached;
        if (backupOfTheCache) {
            cached = {Tagged("old 1"), Tagged("old 2")};
            for (const Event& e : cached) ASSERT_EQ(FERNWICK_OK, library.Upload(e));
            ASSERT_EQ(FERNWICK_OK, library.Wait());
            fs::create_hard_link(CacheFile(), other);
        } else {
            ASSERT_EQ("", Sql(other, "CREATE TABLE notes(x); INSERT INTO notes VALUES('mine')"));
            fs::create_directories(CacheFile().parent_path());
            fs::create_hard_link(other, CacheFile());
        }
        const std::string before = fwtest::ReadFile(other);
        cached.push_back(Tagged("new"));
        ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("new")));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        EXPECT_TRUE(before == fwtest::ReadFile(other)) << "the other file was written";
        EXPECT_EQ(1u, fs::hard_link_count(CacheFile()));
        EXPECT_EQ(Logins(CachedJson(CacheFile())), Logins(cached));
    }
}

// A cache name and the names of its companions ("<name>.replay.lock", "<name>-fresh-journal")
// must all fit in a file name: longer than 241 bytes as written to disk is refused, and a
// name at the limit works, replacement of a damaged file included.
TEST_F(FernwickUploadTest, CacheNameLengthLimit) {
    TestCollector collector(TestCollector::AlwaysStatus(503));
    std::string gbk, utf8;  // 缓 eighty times, then ".db"
    for (int i = 0; i < 80; ++i) {
        gbk += "\xBB\xBA";
        utf8 += "\xE7\xBC\x93";
    }
    const struct {
        const char* what;
        std::string locale;
        std::u16string name;
        std::string onDisk;
        bool refused;
    } cases[] = {
        {"241 bytes", "C.UTF-8", std::u16string(238, u'n') + u".db", std::string(238, 'n') + ".db", false},
        {"242 bytes", "C.UTF-8", std::u16string(239, u'n') + u".db", std::string(239, 'n') + ".db", true},
        {"163 bytes in GBK", "zh_CN.GBK", std::u16string(80, u'缓') + u".db", gbk + ".db", false},
        {"243 bytes in UTF-8", "C.UTF-8", std::u16string(80, u'缓') + u".db", utf8 + ".db", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library& library = Load(Config{collector.Url(), std::string(fwtest::kTestKey), std::string(fwtest::kTestIV), c.locale});
        const fs::path file = CacheFile(c.onDisk);
        fs::remove_all(file.parent_path());
        if (!c.refused) {
            // A damaged file there: its replacement is built under the longest companion name.
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "garbage garbage garbage garbage garbage garbage garbage garbage";
        }
        ASSERT_EQ(FERNWICK_OK, library.SetCacheFileName(c.name.c_str()));
        EXPECT_EQ(c.refused ? FERNWICK_FAILED : FERNWICK_OK, library.Upload(Tagged(c.what)));
        ASSERT_EQ(FERNWICK_OK, library.Wait());
        if (c.refused) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(Logins(CachedJson(file)), Logins(std::vector<Event>{Tagged(c.what)}));
        }
    }
}

// The helper host (tests/FernwickUploadHelper.cpp, mode "host") in a private mount namespace
// of its own, with the mounts `options` ask for (tests/PrivateNamespace.cpp).
class NamespacedHost : public fwtest::SpawnedProcess {
public:
    explicit NamespacedHost(std::vector<std::string> options)
        : SpawnedProcess("fw_private_ns", [&] {
              options.insert(options.end(), {"--", "fw_upload_helper", "host"});
              return options;
          }()) {}
    // One command and its answer; a save that waits for space may take a while.
    std::string Run(const std::string& command) {
        if (!Send(command)) return "(cannot send)";
        return ReadLine(90s);
    }
};

const std::string kFailed = std::to_string(FERNWICK_FAILED);

// A cache file this process may read but not write fails the upload, as a cache that cannot
// be opened does; before, the upload was accepted and then dropped by the failing save.
TEST_F(FernwickUploadTest, ReadOnlyCacheFileFailsTheUpload) {
    FW_NEED_PRIVILEGE();
    ScriptedCollector service;
    ASSERT_EQ(FERNWICK_OK, Load(Config{service.Url()}).Upload(Tagged("cached")));
    ASSERT_EQ(FERNWICK_OK, library_->Wait());
    library_.reset();
    const std::string before = fwtest::ReadFile(CacheFile());

    NamespacedHost host({"--ro-bind", CacheFile().string() + ":" + CacheFile().string()});
    EXPECT_EQ(kFailed, host.Run("upload read-only"));
    EXPECT_EQ("0", host.Run("wait"));
    host.CloseInput();
    EXPECT_EQ("exit 0", host.Ended());
    EXPECT_TRUE(before == fwtest::ReadFile(CacheFile())) << "the read-only file was written";
    EXPECT_EQ(service.Collector().RequestCount(), 1u);
}

// The cache folder on a small file system of its own (a tmpfs in the helper's namespace).
class FullDiskTest : public FernwickUploadTest {
protected:
    void SetUp() override {
        fs::create_directories(disk_);
        Load(Config{service_.Url()});
        library_.reset();  // the settings stay in the environment, for the helper
    }
    std::string Filler() const { return (disk_ / "filler").string(); }
    // The cache as it is now in the helper's file system, by login names.
    std::set<std::string> CachedNow(NamespacedHost& host) {
        const fs::path copy = home_.Path() / "copy.db";
        EXPECT_EQ("ok", host.Run("copy " + (disk_ / "data/Quillon/FW/usertrace.db").string() + " " + copy.string()));
        return Logins(CachedJson(copy));
    }

    ScriptedCollector service_;
    const fs::path disk_ = home_.Path() / "disk";
    const fwtest::ScopedEnv data_{"XDG_DATA_HOME", (disk_ / "data").string()};
};

// A save that meets a full disk waits for space within its bound, as for any shortage.
TEST_F(FullDiskTest, SpaceFreedWithinTheRetryBoundKeepsTheUpload) {
    FW_NEED_PRIVILEGE();
    NamespacedHost host({"--tmpfs", disk_.string() + ":512k"});
    ASSERT_EQ("0", host.Run("upload first"));
    ASSERT_EQ("0", host.Run("wait"));
    ASSERT_EQ("full", host.Run("fill " + Filler()));
    ASSERT_EQ("0", host.Run("upload second"));
    ASSERT_TRUE(service_.Collector().WaitForRequests(2));
    ASSERT_EQ("ok", host.Run("free " + Filler() + " 1000"));
    EXPECT_EQ("0", host.Run("wait"));
    EXPECT_EQ(CachedNow(host), Logins(std::vector<Event>{Tagged("first"), Tagged("second")}));
    host.CloseInput();
    EXPECT_EQ("exit 0", host.Ended());
}

// A replayed entry that was delivered but could not be deleted for want of space is not
// posted again by the same process; it is deleted once there is space.
TEST_F(FullDiskTest, DeliveredEntryThatCannotBeDeletedIsPostedOnce) {
    FW_NEED_PRIVILEGE();
    NamespacedHost host({"--tmpfs", disk_.string() + ":512k"});
    for (const char* tag : {"cached-1", "cached-2"}) ASSERT_EQ("0", host.Run(std::string("upload ") + tag));
    ASSERT_EQ("0", host.Run("wait"));
    ASSERT_EQ("full", host.Run("fill " + Filler()));
    service_.status.store(200);
    for (const char* tag : {"accepted-1", "accepted-2"}) {
        ASSERT_EQ("0", host.Run(std::string("upload ") + tag));
        ASSERT_EQ("0", host.Run("wait"));
    }
    ASSERT_EQ("ok", host.Run("free " + Filler() + " 0"));
    ASSERT_EQ("0", host.Run("upload accepted-3"));
    ASSERT_EQ("0", host.Run("wait"));
    EXPECT_EQ(CachedNow(host), std::set<std::string>());
    std::map<std::string, int> expected;
    for (const char* tag : {"cached-1", "cached-2", "accepted-1", "accepted-2", "accepted-3"})
        expected[std::string(tag) + " login"] = 1;
    EXPECT_EQ(service_.Accepted(), expected);
    host.CloseInput();
    EXPECT_EQ("exit 0", host.Ended());
}

// A host thread's Terminate reaches a wait that another thread is in, over a replay that
// would run for half a minute (each replayed post answered after a second): it returns at
// once, the wait soon after, and what was not delivered is still cached.
TEST_F(FernwickUploadTest, TerminateCutsShortAWaitOfAnotherThread) {
    constexpr int kCached = 30;
    std::atomic<bool> accepting{false};
    std::atomic<int> accepted{0};
    TestCollector collector([&](const CollectedRequest&) {
        if (!accepting.load()) return Reply::Status(503);
        // The fresh upload is taken at once, each replayed entry after a second.
        if (accepted.fetch_add(1) > 0) std::this_thread::sleep_for(1s);
        return Reply::Status(200);
    });
    Library& library = Load(collector);
    const std::map<int, std::string> cached = FillCache(library, kCached, CacheFile());
    ASSERT_EQ(cached.size(), static_cast<std::size_t>(kCached));
    accepting.store(true);
    const std::size_t before = collector.RequestCount();
    ASSERT_EQ(FERNWICK_OK, library.Upload(Tagged("fresh")));

    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        EXPECT_EQ(FERNWICK_OK, library.Wait());
        waited.store(true);
    });
    // The replay is under way, and the other thread waits for it.
    ASSERT_TRUE(collector.WaitForRequests(before + 3));
    EXPECT_FALSE(waited.load());
    const auto start = Clock::now();
    EXPECT_EQ(FERNWICK_OK, library.Terminate());
    const auto terminated = Clock::now() - start;
    waiter.join();
    const auto ended = Clock::now() - start;
    EXPECT_LT(terminated, 2s);
    EXPECT_LT(ended, 2s + kReadTimeout);

    // Each entry is still cached unless its post went out (and may have been answered).
    std::set<std::string> posted;
    const std::vector<CollectedRequest> requests = collector.Requests();
    for (std::size_t i = before + 1; i < requests.size(); ++i)
        posted.insert(collector.Url("/v1/do?data_security_level=1&do_data=") + DoDataOfBody(requests[i].body));
    const std::map<int, std::string> left = CacheEntries(CacheFile());
    EXPECT_LT(posted.size(), static_cast<std::size_t>(kCached) / 2);
    for (const auto& [number, address] : cached) {
        const bool kept = left.count(number) == 1 && left.at(number) == address;
        EXPECT_TRUE(kept || posted.count(address) == 1) << "entry " << number;
    }
}

// ----- Another local user ------------------------------------------------------------

// A uid of no account here, for a victim that has nothing of its own on the machine, and
// another for the user who plants things where the victim's library once made its folder.
constexpr uid_t kVictimUid = 61234;
constexpr uid_t kOtherUid = 61235;

// Whatever another user leaves at /tmp/Fernwick-<uid> changes nothing: a victim process (a
// helper under an unused uid, with its own data and config folders) waits and aborts before
// any upload, uploads, and is delivered; and the library makes nothing in /tmp. The victim
// runs in a private mount namespace with a tmpfs of its own on /tmp (and one on /var/tmp for
// its home), so the machine's /tmp is never touched; a shell there, still root, plants the
// leftover, starts the victim under its uid and then lists /tmp.
TEST(FernwickUploadOtherUserTest, LeftoversInTmpChangeNothing) {
    FW_NEED_PRIVILEGE();
    const std::string stale = "/tmp/Fernwick-" + std::to_string(kVictimUid);
    const std::string other = std::to_string(kOtherUid);
    struct Case {
        const char* what;
        std::string plant;  // shell commands, as root, in the private /tmp
        std::string left;   // what /tmp holds afterwards, as the shell lists it
    } cases[] = {
        {"nothing there", ":", "tmp:"},
        {"another user's folder", "mkdir -m 0755 " + stale + " && chown " + other + " " + stale, "tmp: Fernwick-61234"},
        {"a folder open to all", "mkdir -m 1777 " + stale + " && chown " + other + " " + stale, "tmp: Fernwick-61234"},
        {"another user's file", ": > " + stale + " && chown " + other + " " + stale, "tmp: Fernwick-61234"},
        {"a link to elsewhere", "ln -s /nonexistent " + stale, "tmp: Fernwick-61234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestCollector collector;
        const fwtest::ScopedEnv url("FERNWICK_SERVICE_URL", collector.Url());
        const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
        const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
        const fwtest::ScopedEnv locale("LC_ALL", "C.UTF-8");
        const std::string home = "/var/tmp/victim";
        const std::string uid = std::to_string(kVictimUid);
        // The private /tmp is open to all, sticky, as the machine's is.
        const std::string script =
            "chmod 1777 /tmp && " + c.plant + " && mkdir -m 0700 " + home + " && chown " + uid + " " + home + " && HOME=" + home +
            " XDG_DATA_HOME=" + home + "/data XDG_CONFIG_HOME=" + home + "/config XDG_RUNTIME_DIR= \"$0\" --uid " +
            uid + " --gid " + uid + " -- fw_upload_helper victim " + "\"" + std::string(c.what) +
            "\"; status=$?; echo tmp: $(ls -A /tmp); exit $status";
        fwtest::SpawnedProcess victim(
            "fw_private_ns", {"--tmpfs", "/tmp", "--tmpfs", "/var/tmp", "--", "/bin/sh", "-c", script,
                              fwtest::PrivateNamespaceRunner().string()});
        EXPECT_EQ(victim.ReadLine(), "quiet 0 0");
        EXPECT_EQ(victim.ReadLine(), "upload 0 waited 0");
        EXPECT_EQ(victim.ReadLine(), c.left);
        EXPECT_EQ(victim.Ended(), "exit 0");
        const std::vector<CollectedRequest> requests = collector.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string json = Decipher(DoDataOfBody(requests[0].body));
        EXPECT_NE(json.find("\"login_name\":\"" + std::string(c.what) + "\""), std::string::npos) << json;
    }
}

// A child made by fork while uploads run calls exit() without waiting: it has none of the
// parent's worker threads, so it neither waits for them nor disturbs them, and the parent's
// own wait goes on as usual. Kept apart from the threaded tests: ThreadSanitizer does not
// take a fork in a process with threads.
TEST(FernwickUploadForkTest, ForkedChildExitsWithoutWaiting) {
    constexpr int kUploads = 3;
    fwtest::ScopedHome home;
    std::optional<TestCollector> collector(std::in_place, [](const CollectedRequest&) { return Reply::Hang(); });
    const fwtest::ScopedEnv url("FERNWICK_SERVICE_URL", collector->Url());
    const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
    const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
    // The child inherits heap blocks that only the stacks of the parent's worker threads
    // refer to; LeakSanitizer, which sees no such threads in the child, would report them
    // as leaks. The library's own leaks are checked by the tests that run in this process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const fwtest::ScopedEnv noLeakCheck("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    HelperProcess helper({"fork", std::to_string(kUploads)});
    ASSERT_EQ(helper.ReadLine(), "started");
    ASSERT_TRUE(collector->WaitForRequests(kUploads));
    ASSERT_TRUE(helper.Go());
    EXPECT_EQ(helper.ReadLine(), "child exited 0");

    // The parent is waiting for its uploads now. Ending the service's silence ends them.
    EXPECT_EQ(collector->RequestCount(), static_cast<std::size_t>(kUploads));
    const std::set<std::string> posted = PostedAddresses(*collector);
    collector.reset();
    EXPECT_EQ(helper.ReadLine(), "waited 0");
    EXPECT_EQ(helper.Ended(), "exit 0");
    const fs::path cacheFile = home.DataHome() / "Quillon" / "FW" / "usertrace.db";
    EXPECT_EQ(CachedAddresses(cacheFile), posted);
    EXPECT_EQ(CachedJson(cacheFile), ExpectedJsonSet(HelperEvents(kUploads)));
}

}  // namespace

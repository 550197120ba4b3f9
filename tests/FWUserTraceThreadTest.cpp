// The upload worker against a local collector and a real cache file: its post, its replay of
// the cache, its abort and its cookies. The pool's own tests are in FWUserTraceThreadPoolTest.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWUserTrace.h"
#include "platform/HttpSend.h"
#include "platform/NamedMutex.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"
#include "tests/UploadWorkerFixture.h"

#include <sys/stat.h>

namespace {

using fw::TFWDataOperate;
using fw::TFWUserTraceThread;
using fw::TFWUSerTraceArry;
using fwtest::Address;
using fwtest::CollectedRequest;
using fwtest::DoData;
using fwtest::DoDataOf;
using fwtest::kTimeoutBound;
using fwtest::RefusedPort;
using fwtest::ReplayLockFile;
using fwtest::Reply;
using fwtest::TestCollector;
using fwtest::UploadWorkerTest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ----- Splitting the address and forming the body --------------------------------------

TEST(UploadBodyTest, QueryToLines) {
    struct Case {
        std::string query;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a=1", {"a=1"}},
        {"a=1&b=2", {"a=1", "b=2"}},
        {"a=1&", {"a=1"}},  // a final "&" gives no further line
        {"&", {""}},
        {"a&&b", {"a", "", "b"}},
        {"&a", {"", "a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb\nc", {"a", "b", "c"}},
        {"a\n\nb", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> lines = {"left over"};
        TFWUserTraceThread::QueryToLines(c.query, lines);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(UploadBodyTest, NumberConversion) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"1", 1},
        {"0", 0},
        {"007", 7},
        {"+7", 7},
        {"-7", -7},
        {"   42", 42},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$1F", 31},
        {"x10", 16},
        {"X10", 16},
        {"0x7fffffff", 2147483647},
        {"0XFFFFFFFF", -1},
        {"-$10", -16},
        {"$000000001", 1},  // leading zeros are not significant
        {"$100000000", std::nullopt},
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"$G", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"7 ", std::nullopt},  // nothing may follow
        {"1.5", std::nullopt},
        {"- 7", std::nullopt},
        {"\t7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(TFWUserTraceThread::StrToInt32(c.text), c.value);
    }
}

TEST(UploadBodyTest, SplitUrlAndBody) {
    struct Case {
        std::string url;
        std::string base;
        std::string body;
    } cases[] = {
        {"http://h:81/v1/do?data_security_level=1&do_data=0123456789ABCDEF", "http://h:81/v1/do",
         R"({"data_security_level":1,"do_data":"0123456789ABCDEF"})"},
        {"http://h/v1/do?data_security_level=abc&do_data=A", "http://h/v1/do", R"({"data_security_level":1,"do_data":"A"})"},
        {"http://h/v1/do?data_security_level=&do_data=A", "http://h/v1/do", R"({"data_security_level":1,"do_data":"A"})"},
        {"http://h/v1/do?data_security_level=2147483648", "http://h/v1/do", R"({"data_security_level":1,"do_data":""})"},
        {"http://h/v1/do?data_security_level=-5&do_data=", "http://h/v1/do", R"({"data_security_level":-5,"do_data":""})"},
        {"http://h/v1/do?data_security_level=$FF", "http://h/v1/do", R"({"data_security_level":255,"do_data":""})"},
        {"http://h/v1/do?DATA_SECURITY_LEVEL=3&Do_Data=AB", "http://h/v1/do", R"({"data_security_level":3,"do_data":"AB"})"},
        {"http://h/v1/do?do_data=first&do_data=second&data_security_level=4&data_security_level=5", "http://h/v1/do",
         R"({"data_security_level":4,"do_data":"first"})"},
        {"http://h/v1/do?do_data=a=b=c", "http://h/v1/do", R"({"data_security_level":1,"do_data":"a=b=c"})"},
        {"http://h/v1/do?do_data&do_data=Z", "http://h/v1/do", R"({"data_security_level":1,"do_data":"Z"})"},
        {"http://h/p?do_data=a?b", "http://h/p", R"({"data_security_level":1,"do_data":"a?b"})"},
        {"http://h/p?&&do_data=Q&", "http://h/p", R"({"data_security_level":1,"do_data":"Q"})"},
        {"http://h/p?do_data=a/b\"c", "http://h/p", R"({"data_security_level":1,"do_data":"a\/b\"c"})"},
        {"http://h/p?", "http://h/p", R"({"data_security_level":1,"do_data":""})"},
        // Without "?" the whole address is the query, and the base is empty.
        {"data_security_level=2&do_data=X", "", R"({"data_security_level":2,"do_data":"X"})"},
        {"http://h/v1/do", "", R"({"data_security_level":1,"do_data":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string base = "left over", query;
        TFWUserTraceThread::SplitUrl(c.url, base, query);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(TFWUserTraceThread::PostBody(query), c.body);
    }
}

TEST(UploadBodyTest, BodyIsUtf8FromTheCodePage) {
    fwtest::ScopedCodePage gbk("GBK");
    // "\xD6\xD0" is one Chinese character in GBK, three bytes in UTF-8.
    EXPECT_EQ(TFWUserTraceThread::PostBody("do_data=\xD6\xD0"), "{\"data_security_level\":1,\"do_data\":\"\xE4\xB8\xAD\"}");
}

// ----- The worker's upload and replay -------------------------------------------------------

bool WaitUntil(const std::function<bool()>& condition) {
    for (const auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(10);) {
        if (condition()) return true;
        std::this_thread::yield();
    }
    return condition();
}

TEST_F(UploadWorkerTest, AcceptedPostWithEmptyCacheSendsOneRequest) {
    TestCollector collector;
    Upload(Address(collector.Url(), "0123456789ABCDEF"));
    pool.WaitForAll();
    const std::vector<CollectedRequest> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw,
              "POST /v1/do HTTP/1.0\r\n"
              "Host: 127.0.0.1:" + std::to_string(collector.Port()) + "\r\n"
              "Keep-Alive: 300\r\n"
              "Connection: keep-alive\r\n"
              "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 54\r\n"
              "\r\n"
              R"({"data_security_level":1,"do_data":"0123456789ABCDEF"})");
    EXPECT_TRUE(Cached().empty());
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
}

TEST_F(UploadWorkerTest, PostNotAcceptedIsStored) {
    RefusedPort refused;
    struct Case {
        const char* name;
        Reply reply;
        bool refuse = false;
    } cases[] = {
        {"404", Reply::Status(404)},
        {"503", Reply::Status(503)},
        {"500", Reply::Status(500)},
        {"400", Reply::Status(400)},
        {"garbage", Reply::Raw("garbage\r\n\r\n")},
        {"closed", Reply::CloseWithoutAnswer()},
        {"refused", Reply::Status(200), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fwtest::ScopedHome caseHome;  // a cache of its own
        TestCollector collector(TestCollector::Sequence({c.reply}));
        const std::string url = Address(c.refuse ? refused.Url() : collector.Url(), "AB");
        Upload(url);
        pool.WaitForAll();
        EXPECT_EQ(Cached(), std::vector<std::string>{url});
    }
}

TEST_F(UploadWorkerTest, ReplayDeletesEntriesAnswered200Or400AndKeepsTheRest) {
    TestCollector collector(TestCollector::Sequence(
        {Reply::Status(200), Reply::Status(200), Reply::Status(404), Reply::Status(400)}));
    const std::string a = Address(collector.Url(), "A1"), b = Address(collector.Url(), "B2"),
                      c = Address(collector.Url(), "C3");
    Store({a, b, c});
    Upload(Address(collector.Url(), "F0"));
    pool.WaitForAll();
    EXPECT_EQ(DoDataOf(collector.Requests()), (std::vector<std::string>{"F0", "A1", "B2", "C3"}));
    TFWDataOperate cache;
    TFWUSerTraceArry left;
    cache.LoadTraces(left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ID, 2);
    EXPECT_EQ(left[0].URL, b);
}

// An answer with status 500 deletes the entry; a first line that is no status line (code
// 0) keeps it, and the replay goes on.
TEST_F(UploadWorkerTest, ReplayDeletesOn500AnswerAndKeepsWhenNoStatusLine) {
    TestCollector collector(TestCollector::Sequence(
        {Reply::Status(200), Reply::Status(500), Reply::Raw("nonsense\r\n\r\n"), Reply::Status(404),
         Reply::Status(200)}));
    const std::string a = Address(collector.Url(), "A1"), b = Address(collector.Url(), "B2"),
                      c = Address(collector.Url(), "C3"), d = Address(collector.Url(), "D4");
    Store({a, b, c, d});
    Upload(Address(collector.Url(), "F0"));
    pool.WaitForAll();
    EXPECT_EQ(collector.RequestCount(), 5u);
    EXPECT_EQ(Cached(), (std::vector<std::string>{b, c}));
}

// A replayed post that gets no whole first line of an answer, because the service closes
// or says nothing until the read time-out, ends the replay: that entry and every later one
// stay for the next replay. Any whole first line lets the replay go on.
TEST_F(UploadWorkerTest, ReplayEndsAtAPostWithoutAnAnswer) {
    struct Case {
        const char* name;
        Reply reply;  // to the first replayed post
        bool goesOn;
    } cases[] = {
        {"closed", Reply::CloseWithoutAnswer(), false},
        {"empty lines, then closed", Reply::Raw("\r\n\r\n"), false},
        {"part of a line, then closed", Reply::Raw("HTTP/1.0 2"), false},
        {"silent until the time-out", Reply::Hang(), false},
        {"a line that is no status line", Reply::Raw("nonsense\r\n"), true},
        {"an interim answer only", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fwtest::ScopedHome caseHome;
        TestCollector collector(TestCollector::Sequence({Reply::Status(200), c.reply, Reply::Status(200)}));
        const std::string a = Address(collector.Url(), "A1"), b = Address(collector.Url(), "B2"),
                          e = Address(collector.Url(), "C3");
        Store({a, b, e});
        const auto start = Clock::now();
        Upload(Address(collector.Url(), "F0"));
        pool.WaitForAll();
        // One read time-out at most, with room for a loaded machine.
        EXPECT_LT(Clock::now() - start, 3 * kTimeoutBound);
        if (c.goesOn) {
            EXPECT_EQ(DoDataOf(collector.Requests()), (std::vector<std::string>{"F0", "A1", "B2", "C3"}));
            EXPECT_EQ(Cached(), std::vector<std::string>{a});
        } else {
            EXPECT_EQ(DoDataOf(collector.Requests()), (std::vector<std::string>{"F0", "A1"}));
            EXPECT_EQ(Cached(), (std::vector<std::string>{a, b, e}));
        }
    }
}

// The service goes away during a replay: the entry it could not take stays, the replay
// ends there, and every later entry stays for the next one.
TEST_F(UploadWorkerTest, ServiceDownDuringReplayKeepsEveryEntry) {
    TestCollector collector;
    RefusedPort down;
    const std::string a = Address(down.Url(), "A1"), b = Address(collector.Url(), "B2"),
                      c = Address(collector.Url(), "C3");
    Store({a, b, c});
    Upload(Address(collector.Url(), "F0"));
    pool.WaitForAll();
    EXPECT_EQ(DoDataOf(collector.Requests()), std::vector<std::string>{"F0"});
    EXPECT_EQ(Cached(), (std::vector<std::string>{a, b, c}));
}

TEST_F(UploadWorkerTest, AbortDuringSlowAnswerEndsAtOnceAndStores) {
    TestCollector collector(TestCollector::Sequence({Reply::Trickle(30)}));
    const std::string url = Address(collector.Url(), "F0");
    Upload(url);
    ASSERT_TRUE(collector.WaitForRequests(1));
    const auto aborted = Clock::now();
    pool.TerminateAll();
    pool.WaitForAll();
    EXPECT_LT(Clock::now() - aborted, kTimeoutBound);
    EXPECT_EQ(Cached(), std::vector<std::string>{url});
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
}

// Without the abort the attempt would last until the system gives up, minutes later.
TEST_F(UploadWorkerTest, AbortDuringConnectionAttemptEndsAtOnceAndStores) {
    fwtest::StalledPort stalled;
    const std::string url = Address(stalled.Url(), "F0");
    Upload(url);
    ASSERT_TRUE(WaitUntil([&] { return stalled.AttemptPending(); }));
    const auto aborted = Clock::now();
    pool.TerminateAll();
    pool.WaitForAll();
    EXPECT_LT(Clock::now() - aborted, kTimeoutBound);
    EXPECT_EQ(Cached(), std::vector<std::string>{url});
}

TEST_F(UploadWorkerTest, AbortDuringReplayPostsNoFurtherEntry) {
    TestCollector collector(TestCollector::Sequence({Reply::Status(200), Reply::Trickle(30), Reply::Status(200)}));
    const std::string a = Address(collector.Url(), "A1"), b = Address(collector.Url(), "B2");
    Store({a, b});
    Upload(Address(collector.Url(), "F0"));
    ASSERT_TRUE(collector.WaitForRequests(2));
    const auto aborted = Clock::now();
    pool.TerminateAll();
    pool.WaitForAll();
    EXPECT_LT(Clock::now() - aborted, kTimeoutBound);
    EXPECT_EQ(collector.RequestCount(), 2u);
    EXPECT_EQ(Cached(), (std::vector<std::string>{a, b}));
}

TEST_F(UploadWorkerTest, AbortBeforeStartPostsAndStoresNothing) {
    TestCollector collector;
    TFWUserTraceThread* worker = pool.NewThread();
    worker->UploadUrl = Address(collector.Url(), "F0");
    pool.TerminateAll();
    worker->Start();
    pool.WaitForAll();
    EXPECT_EQ(collector.RequestCount(), 0u);
    EXPECT_TRUE(Cached().empty());
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
}

// Unlike the host's abort, the unload's keeps an upload whose thread had not begun.
TEST_F(UploadWorkerTest, UnloadAbortBeforeStartKeepsTheUpload) {
    TestCollector collector;
    TFWUserTraceThread* worker = pool.NewThread();
    worker->UploadUrl = Address(collector.Url(), "F1");
    worker->AbortForUnload();
    worker->Start();
    pool.WaitForAll();
    EXPECT_EQ(collector.RequestCount(), 0u);
    EXPECT_EQ(Cached(), (std::vector<std::string>{Address(collector.Url(), "F1")}));
}

// ----- One replay at a time ------------------------------------------------------------------

// The replay lock lies beside the cache file it serves, named after it, readable by the
// user alone; a worker opens it when it is made.
TEST_F(UploadWorkerTest, ReplayLockLiesBesideTheCacheFile) {
    for (const std::string name : {"usertrace.db", "other.db"}) {
        SCOPED_TRACE(name);
        TFWDataOperate::SetCacheFileName(name == "usertrace.db" ? "" : name);
        TestCollector collector;
        TFWUserTraceThread* worker = pool.NewThread();
        struct stat st {};
        ASSERT_EQ(stat(ReplayLockFile(home, name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        worker->UploadUrl = Address(collector.Url(), "F0");
        worker->Start();
        pool.WaitForAll();
    }
    TFWDataOperate::SetCacheFileName("");
}

// While another holder (a replay elsewhere) has the lock, an accepted upload leaves the
// cache alone; once the lock is free, the next accepted upload replays.
TEST_F(UploadWorkerTest, NoReplayWhileAnotherHasTheLock) {
    TestCollector collector;
    const std::string a = Address(collector.Url(), "A1"), b = Address(collector.Url(), "B2");
    Store({a, b});
    platform::NamedMutex other(ReplayLockFile(home).parent_path(), "usertrace.db.replay");
    {
        auto held = other.TryAcquire();
        ASSERT_TRUE(held);
        Upload(Address(collector.Url(), "F0"));
        pool.WaitForAll();
        EXPECT_EQ(DoDataOf(collector.Requests()), std::vector<std::string>{"F0"});
        EXPECT_EQ(Cached(), (std::vector<std::string>{a, b}));
    }
    Upload(Address(collector.Url(), "F1"));
    pool.WaitForAll();
    EXPECT_EQ(DoDataOf(collector.Requests()), (std::vector<std::string>{"F0", "F1", "A1", "B2"}));
    EXPECT_TRUE(Cached().empty());
    // Given back when the replay ended.
    EXPECT_TRUE(other.TryAcquire());
}

// An aborted replay gives the lock back: the next upload's replay takes the entries left.
TEST_F(UploadWorkerTest, AbortedReplayGivesTheLockBack) {
    TestCollector collector(TestCollector::Sequence({Reply::Status(200), Reply::Hang(), Reply::Status(200)}));
    const std::string a = Address(collector.Url(), "A1"), b = Address(collector.Url(), "B2");
    Store({a, b});
    Upload(Address(collector.Url(), "F0"));
    ASSERT_TRUE(collector.WaitForRequests(2));
    pool.TerminateAll();
    pool.WaitForAll();
    EXPECT_EQ(Cached(), (std::vector<std::string>{a, b}));
    platform::NamedMutex other(ReplayLockFile(home).parent_path(), "usertrace.db.replay");
    EXPECT_TRUE(other.TryAcquire());
}

// Many workers accepted at once with a full cache: one of them replays, the others leave
// the cache to it, so each entry is posted once (a post that timed out stays and may come
// again with a later replay), and nothing is lost.
TEST_F(UploadWorkerTest, ReplayStormPostsEachEntryOnceOrAFewTimes) {
    constexpr int kCached = 50;
    constexpr int kWorkers = 200;
    TestCollector collector;
    std::vector<std::string> stored;
    for (int i = 0; i < kCached; ++i) stored.push_back(Address(collector.Url(), "C" + std::to_string(i)));
    Store(stored);
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h)
        hosts.emplace_back([&, h] {
            for (int i = h; i < kWorkers; i += 4) Upload(Address(collector.Url(), "U" + std::to_string(i)));
        });
    for (std::thread& host : hosts) host.join();
    pool.WaitForAll();

    std::map<std::string, int> posts;
    for (const std::string& doData : DoDataOf(collector.Requests())) ++posts[doData];
    const std::vector<std::string> cached = Cached();
    const std::set<std::string> inCache(cached.begin(), cached.end());
    for (int i = 0; i < kWorkers; ++i) {
        const std::string doData = "U" + std::to_string(i);
        EXPECT_TRUE(posts[doData] >= 1 || inCache.count(Address(collector.Url(), doData)) == 1) << doData;
    }
    for (int i = 0; i < kCached; ++i) {
        const std::string doData = "C" + std::to_string(i);
        EXPECT_LE(posts[doData], 3) << doData;
        EXPECT_TRUE(posts[doData] >= 1 || inCache.count(stored[static_cast<std::size_t>(i)]) == 1) << doData;
    }
}

// ----- The bound of one post -----------------------------------------------------------------

// A peer that sends one byte just before each read time-out passes: the post ends at its
// total bound, and the upload is stored.
TEST_F(UploadWorkerTest, TricklingPeerEndsAtThePostTimeLimit) {
    constexpr auto kLimit = milliseconds(1500);
    TFWUserTraceThread::SetPostTimeLimit(static_cast<int>(kLimit.count()));
    struct Restore {
        ~Restore() { TFWUserTraceThread::SetPostTimeLimit(TFWUserTraceThread::kPostTimeLimitMs); }
    } restore;
    TestCollector collector(TestCollector::Sequence({Reply::Trickle(60)}));
    const std::string url = Address(collector.Url(), "F0");
    const auto start = Clock::now();
    Upload(url);
    pool.WaitForAll();
    // The trickle alone would last a minute.
    EXPECT_LT(Clock::now() - start, kLimit + 3 * kTimeoutBound);
    EXPECT_EQ(Cached(), std::vector<std::string>{url});
}

// A post that ran into its total bound after the status line had come ends the replay,
// as a silent one does: its own entry goes by its status, every later one stays.
TEST_F(UploadWorkerTest, ReplayEndsAtAPostThatRanIntoThePostTimeLimit) {
    constexpr auto kLimit = milliseconds(1000);
    TFWUserTraceThread::SetPostTimeLimit(static_cast<int>(kLimit.count()));
    struct Restore {
        ~Restore() { TFWUserTraceThread::SetPostTimeLimit(TFWUserTraceThread::kPostTimeLimitMs); }
    } restore;
    struct Case {
        const char* status;
        bool firstDeleted;
    } cases[] = {
        {"HTTP/1.0 503 Busy", false},
        {"HTTP/1.0 200 OK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        fwtest::ScopedHome caseHome;
        // Every replayed post gets its status line, then a header byte every quarter second
        // for a minute: no read wait ever times out.
        TestCollector collector(
            TestCollector::Sequence({Reply::Status(200), Reply::TrickleAfter(std::string(c.status) + "\r\n", 60)}));
        std::vector<std::string> stored;
        for (int i = 0; i < 6; ++i) stored.push_back(Address(collector.Url(), "C" + std::to_string(i)));
        Store(stored);
        const auto start = Clock::now();
        Upload(Address(collector.Url(), "F0"));
        pool.WaitForAll();
        // Six posts at their bound would take six times as long.
        EXPECT_LT(Clock::now() - start, kLimit + 2 * kTimeoutBound);
        EXPECT_EQ(DoDataOf(collector.Requests()), (std::vector<std::string>{"F0", "C0"}));
        EXPECT_EQ(Cached(), std::vector<std::string>(stored.begin() + (c.firstDeleted ? 1 : 0), stored.end()));
    }
}

// A service that answers every post properly but slowly: the replay begins no post once its
// budget is spent, so the wait ends within the budget and one post's bound. What was
// delivered is deleted, the rest stays for the next replay.
TEST_F(UploadWorkerTest, ReplayBeginsNoPostOnceItsBudgetIsSpent) {
    constexpr auto kBudget = milliseconds(1000);
    constexpr auto kLimit = milliseconds(5000);
    TFWUserTraceThread::SetReplayTimeLimit(static_cast<int>(kBudget.count()));
    TFWUserTraceThread::SetPostTimeLimit(static_cast<int>(kLimit.count()));
    struct Restore {
        ~Restore() {
            TFWUserTraceThread::SetReplayTimeLimit(TFWUserTraceThread::kReplayTimeLimitMs);
            TFWUserTraceThread::SetPostTimeLimit(TFWUserTraceThread::kPostTimeLimitMs);
        }
    } restore;
    static_assert(TFWUserTraceThread::kReplayTimeLimitMs == 60000);
    constexpr int kCached = 40;  // ten seconds of answers
    TestCollector collector([](const CollectedRequest& request) {
        if (DoData(request) != "F0") std::this_thread::sleep_for(milliseconds(250));
        return Reply::Status(200);
    });
    std::vector<std::string> stored;
    for (int i = 0; i < kCached; ++i) stored.push_back(Address(collector.Url(), "C" + std::to_string(i)));
    Store(stored);
    const auto start = Clock::now();
    Upload(Address(collector.Url(), "F0"));
    pool.WaitForAll();
    EXPECT_LT(Clock::now() - start, kBudget + kLimit + kTimeoutBound);

    const std::vector<std::string> posted = DoDataOf(collector.Requests());
    ASSERT_GE(posted.size(), 2u);
    ASSERT_LT(posted.size(), kCached + 1u);
    const std::size_t delivered = posted.size() - 1;
    std::vector<std::string> expected = {"F0"};
    for (std::size_t i = 0; i < delivered; ++i) expected.push_back("C" + std::to_string(i));
    EXPECT_EQ(posted, expected);
    const auto rest = stored.begin() + static_cast<std::ptrdiff_t>(delivered);
    EXPECT_EQ(Cached(), std::vector<std::string>(rest, stored.end()));
}

// ----- Cookies over a replay -----------------------------------------------------------------

std::string CookieLine(const CollectedRequest& request) { return request.Header("Cookie").value_or(""); }

// Every answer sets sixty new cookies and one too large to keep, and gives the first cookie
// a new value: the jar keeps the first answer's first fifty (the known name still takes each
// new value), and every later request carries exactly those. (The exact size bound is the
// client's test.)
TEST_F(UploadWorkerTest, ReplayKeepsTheCookieJarWithinItsBounds) {
    constexpr int kCached = 12;
    const std::string value(500, 'v');
    std::atomic<int> answer{0};
    TestCollector collector([&](const CollectedRequest&) {
        const std::string n = std::to_string(answer.fetch_add(1));
        std::vector<std::string> lines = {"Set-Cookie: first=" + n,
                                          "Set-Cookie: big" + n + "=" + std::string(8000, 'b')};
        for (int i = 0; i < 60; ++i) lines.push_back("Set-Cookie: c" + n + "_" + std::to_string(i) + "=" + value);
        return Reply::Status(200, lines);
    });
    std::vector<std::string> stored;
    for (int i = 0; i < kCached; ++i) stored.push_back(Address(collector.Url(), "C" + std::to_string(i)));
    Store(stored);
    Upload(Address(collector.Url(), "F0"));
    pool.WaitForAll();

    const std::vector<CollectedRequest> requests = collector.Requests();
    ASSERT_EQ(requests.size(), kCached + 1u);
    EXPECT_EQ(CookieLine(requests[0]), "");
    std::string rest;
    for (int i = 0; i < 49; ++i) rest += "; c0_" + std::to_string(i) + "=" + value;
    for (std::size_t r = 1; r < requests.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(CookieLine(requests[r]), "first=" + std::to_string(r - 1) + rest);
    }
    EXPECT_TRUE(Cached().empty());
}

// A cookie set by one host never goes to another: the cache holds entries for two
// collectors, on 127.0.0.1 and 127.0.0.2, and each gets back only the cookie it set.
TEST_F(UploadWorkerTest, CookiesGoOnlyToTheHostThatSetThem) {
    const auto setter = [](const char* name) {
        auto count = std::make_shared<std::atomic<int>>(0);
        return [name, count](const CollectedRequest&) {
            return Reply::Status(200, {"Set-Cookie: sid=" + std::string(name) + std::to_string(count->fetch_add(1))});
        };
    };
    TestCollector a(setter("A"));
    TestCollector b(setter("B"), 0, "127.0.0.2");
    Store({Address(b.Url(), "B1"), Address(a.Url(), "A1"), Address(b.Url(), "B2"), Address(a.Url(), "A2")});
    Upload(Address(a.Url(), "F0"));
    pool.WaitForAll();
    const std::vector<CollectedRequest> toA = a.Requests(), toB = b.Requests();
    ASSERT_EQ(DoDataOf(toA), (std::vector<std::string>{"F0", "A1", "A2"}));
    ASSERT_EQ(DoDataOf(toB), (std::vector<std::string>{"B1", "B2"}));
    EXPECT_EQ(CookieLine(toA[0]), "");
    EXPECT_EQ(CookieLine(toA[1]), "sid=A0");
    EXPECT_EQ(CookieLine(toA[2]), "sid=A1");
    EXPECT_EQ(CookieLine(toB[0]), "");
    EXPECT_EQ(CookieLine(toB[1]), "sid=B0");
    EXPECT_TRUE(Cached().empty());
}

// One service: its cookie is kept, sent back with the replayed posts, and replaced by a
// later one of the same name.
TEST_F(UploadWorkerTest, OneServiceCookieIsKeptSentBackAndReplaced) {
    TestCollector collector(TestCollector::Sequence({
        Reply::Status(200, {"Set-Cookie: sid=1; Path=/", "Set-Cookie: theme=dark"}),
        Reply::Status(200, {"Set-Cookie: sid=2"}),
        Reply::Status(200),
    }));
    Store({Address(collector.Url(), "A1"), Address(collector.Url(), "A2")});
    Upload(Address(collector.Url(), "F0"));
    pool.WaitForAll();
    const std::vector<CollectedRequest> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(CookieLine(requests[0]), "");
    EXPECT_EQ(CookieLine(requests[1]), "sid=1; theme=dark");
    EXPECT_EQ(CookieLine(requests[2]), "sid=2; theme=dark");
}

}  // namespace

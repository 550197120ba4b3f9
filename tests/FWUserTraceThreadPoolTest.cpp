// The upload worker pool: the name of its lock, the registration of its workers, the wait for
// them and their abort, and its release while uploads run; against a local collector and a
// real cache file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWUserTraceThreadPool.h"
#include "platform/LocalTime.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"
#include "tests/UploadWorkerFixture.h"

namespace {

using fw::TFWDataOperate;
using fw::TFWUserTraceThread;
using fw::TFWUserTraceThreadPool;
using fwtest::Address;
using fwtest::CollectedRequest;
using fwtest::DoData;
using fwtest::kTimeoutBound;
using fwtest::ReplayLockFile;
using fwtest::Reply;
using fwtest::TestCollector;
using fwtest::UploadWorkerTest;
using Clock = std::chrono::steady_clock;

// ----- The pool lock's name ------------------------------------------------------------------

TEST(PoolLockNameTest, OleDateText) {
    struct Case {
        platform::LocalDateTime time;
        char separator;
        std::string name;
    } cases[] = {
        {{2013, 7, 15, 14, 23, 45, 678}, '.', "ThreadPool41470.5998342361"},
        {{2013, 7, 15, 12, 0, 0, 0}, '.', "ThreadPool41470.5"},
        {{2013, 7, 15, 0, 0, 0, 0}, '.', "ThreadPool41470"},
        {{2013, 7, 15, 14, 23, 45, 678}, ',', "ThreadPool41470,5998342361"},
        {{1899, 12, 30, 0, 0, 0, 0}, '.', "ThreadPool0"},
        {{1899, 12, 31, 6, 0, 0, 0}, '.', "ThreadPool1.25"},
        {{2000, 1, 1, 23, 59, 59, 999}, '.', "ThreadPool36526.9999999884"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fw::PoolLockName(c.time, c.separator), c.name);
    }
}

TEST(PoolLockNameTest, FifteenSignificantDigitsInFixedNotation) {
    struct Case {
        double value;
        std::string text;
    } cases[] = {
        {0.1 + 0.2, "0.3"},
        {2.5, "2.5"},
        {1e20, "100000000000000000000"},
        {123456789012345678.0, "123456789012346000"},
        {0.000012345, "0.000012345"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {-1.5, "-1.5"},
        {0.0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fw::FormatOleDate(c.value, '.'), c.text);
    }
}

TEST(PoolLockNameTest, PoolMadeNowIsNamedAfterToday) {
    const platform::LocalDateTime now = platform::LocalNow();
    TFWUserTraceThreadPool pool('.', now);
    const std::string days = std::to_string(static_cast<long>(fw::OleDate({now.Year, now.Month, now.Day, 0, 0, 0, 0})));
    EXPECT_EQ(pool.LockName().rfind("ThreadPool" + days, 0), 0u) << pool.LockName();
}

// ----- Registration --------------------------------------------------------------------------

// The cache cannot be opened: the creation fails as a whole and nothing is registered.
TEST_F(UploadWorkerTest, WorkerThatCannotOpenTheCacheIsNotRegistered) {
    const std::filesystem::path cacheFile = home.DataHome() / "Quillon" / "FW" / "usertrace.db";
    std::filesystem::create_directories(cacheFile);  // a folder where the file belongs
    EXPECT_ANY_THROW(pool.NewThread());
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
    pool.WaitForAll();
}

// No descriptor for the replay lock: the worker is not made, and nothing is registered.
TEST_F(UploadWorkerTest, WorkerThatCannotOpenTheReplayLockIsNotRegistered) {
    { TFWDataOperate cache; }  // makes the cache folder
    std::filesystem::create_directories(ReplayLockFile(home));  // a folder where the file belongs
    EXPECT_ANY_THROW(pool.NewThread());
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
    pool.WaitForAll();
}

// Many uploads at once, some refused by the service: every address is delivered at least
// once or is still in the cache.
TEST_F(UploadWorkerTest, ManyWorkersAtOnceLoseNothing) {
    constexpr int kWorkers = 200;
    std::mutex acceptedLock;
    std::set<std::string> accepted;
    std::atomic<int> served{0};
    TestCollector collector([&](const CollectedRequest& request) {
        if (served.fetch_add(1) % 3 == 0) return Reply::Status(503);
        std::lock_guard guard(acceptedLock);
        accepted.insert(DoData(request));
        return Reply::Status(200);
    });
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) {
        hosts.emplace_back([&, h] {
            for (int i = h; i < kWorkers; i += 4) Upload(Address(collector.Url(), "U" + std::to_string(i)));
        });
    }
    for (std::thread& host : hosts) host.join();
    pool.WaitForAll();
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);

    const std::vector<std::string> cached = Cached();
    const std::set<std::string> inCache(cached.begin(), cached.end());
    for (int i = 0; i < kWorkers; ++i) {
        const std::string doData = "U" + std::to_string(i);
        EXPECT_TRUE(accepted.count(doData) == 1 || inCache.count(Address(collector.Url(), doData)) == 1) << doData;
    }
}

// ----- Waiting for the workers and aborting them ---------------------------------------------

// With no worker there is nothing to abort or await: each call returns at once, in either
// order and again, as when a host waits or aborts before it has uploaded anything.
TEST_F(UploadWorkerTest, WaitAndAbortWithNoWorkerReturnAtOnce) {
    const struct {
        const char* name;
        void (TFWUserTraceThreadPool::*call)();
    } calls[] = {
        {"abort", &TFWUserTraceThreadPool::TerminateAll},
        {"wait after the abort", &TFWUserTraceThreadPool::WaitForAll},
        {"wait again", &TFWUserTraceThreadPool::WaitForAll},
        {"abort after the wait", &TFWUserTraceThreadPool::TerminateAll},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        (pool.*c.call)();
        EXPECT_LT(Clock::now() - start, kTimeoutBound);
    }
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
}

// The wait returns only when every worker has finished, and then no worker thread is left:
// the pool can go at once, as at an unload right after the wait.
TEST_F(UploadWorkerTest, WaitForAllReturnsWhenAllFinishedAndJoinsThem) {
    std::atomic<bool> release{false};
    TestCollector collector([&](const CollectedRequest&) {
        release.wait(false);
        return Reply::Status(200);
    });
    struct Releaser {  // also when an assertion ends the test early
        std::atomic<bool>& flag;
        ~Releaser() {
            flag.store(true);
            flag.notify_all();
        }
    } releaser{release};
    for (int i = 0; i < 3; ++i) Upload(Address(collector.Url(), "W" + std::to_string(i)));
    std::atomic<bool> releasedBeforeReturn{false};
    std::thread waiter([&] {
        pool.WaitForAll();
        releasedBeforeReturn.store(release.load());
    });
    ASSERT_TRUE(collector.WaitForRequests(3));
    release.store(true);
    release.notify_all();
    waiter.join();
    EXPECT_TRUE(releasedBeforeReturn.load());
    EXPECT_EQ(collector.RepliesWritten(), 3u);
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
    EXPECT_TRUE(Cached().empty());
}

// An abort from another thread reaches the workers that a wait is waiting for: it returns at
// once, and the wait as soon as they end; their uploads are kept.
TEST_F(UploadWorkerTest, AbortReachesTheWorkersOfAWaitUnderWay) {
    TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        urls.push_back(Address(collector.Url(), "H" + std::to_string(i)));
        Upload(urls.back());
    }
    ASSERT_TRUE(collector.WaitForRequests(3));
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        pool.WaitForAll();
        waited.store(true);
    });
    const auto aborted = Clock::now();
    pool.TerminateAll();
    EXPECT_LT(Clock::now() - aborted, kTimeoutBound);
    waiter.join();
    EXPECT_LT(Clock::now() - aborted, kTimeoutBound);
    EXPECT_TRUE(waited.load());
    std::vector<std::string> cached = Cached();
    std::sort(cached.begin(), cached.end());
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(cached, urls);
    EXPECT_EQ(pool.UnjoinedWorkers(), 0u);
}

// A pool released while its uploads run (the library going away) aborts them; whether a
// worker's thread had begun or not, its upload ends up in the cache.
TEST_F(UploadWorkerTest, ReleasingThePoolKeepsEveryRunningUpload) {
    TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
    std::vector<std::string> urls;
    {
        TFWUserTraceThreadPool leaving{'.', platform::LocalNow()};
        for (int i = 0; i < 20; ++i) {
            urls.push_back(Address(collector.Url(), "A" + std::to_string(i)));
            TFWUserTraceThread* worker = leaving.NewThread();
            worker->UploadUrl = urls.back();
            worker->Start();
        }
    }
    std::vector<std::string> cached = Cached();
    std::sort(cached.begin(), cached.end());
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(cached, urls);
}

}  // namespace

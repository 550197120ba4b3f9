// The library in hosts that fork: a helper host (tests/FernwickForkHelper.cpp) loads the
// built libFernwick.so, forks, and reports how its children ended; the test serves as the
// collecting service and reads the offline cache. Not among the threaded tests: a process
// that forks while threads run is beyond ThreadSanitizer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/SpawnedProcess.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fwtest::CollectedRequest;
using fwtest::Reply;
using fwtest::TestCollector;

// The helper names every event by its login name (all seven texts are the same).
std::string LoginOfHex(const std::string& hex) {
    static const std::regex login(R"re("login_name":"([^"]*)")re");
    std::smatch match;
    const std::string json = fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, hex);
    return std::regex_search(json, match, login) ? match[1].str() : "(no login name in " + json + ")";
}

std::string LoginOfBody(const std::string& body) {
    static const std::regex shape(R"re(\{"data_security_level":1,"do_data":"((?:[0-9A-F]{16})+)"\})re");
    std::smatch match;
    return std::regex_match(body, match, shape) ? LoginOfHex(match[1].str()) : "(malformed body " + body + ")";
}

// The login names of the events in the offline cache.
std::set<std::string> CachedLogins(const fs::path& file) {
    std::set<std::string> logins;
    for (const std::string& address : fwtest::CachedAddresses(file)) {
        const std::size_t at = address.find("&do_data=");
        logins.insert(at == std::string::npos ? "(malformed address " + address + ")"
                                              : LoginOfHex(address.substr(at + 9)));
    }
    return logins;
}

// A collecting service that accepts most uploads and refuses every `refuseEvery`-th with 503,
// and remembers the events it accepted.
class Service {
public:
    explicit Service(int refuseEvery = 0)
        : collector_([this, refuseEvery](const CollectedRequest& request) {
              std::lock_guard lock(mutex_);
              if (refuseEvery > 0 && ++count_ % refuseEvery == 0) return Reply::Status(503);
              accepted_.insert(LoginOfBody(request.body));
              return Reply::Status(200);
          }) {}

    std::string Url() const { return collector_.Url(); }
    std::set<std::string> Accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;                   // guarded by mutex_
    std::set<std::string> accepted_;  // guarded by mutex_
    TestCollector collector_;         // last: it stops before the rest goes
};

class FernwickForkTest : public ::testing::Test {
protected:
    // The helper's environment: the service, the test key and vector, and no leak check in
    // its children: a child inherits memory that only the stacks of its parent's threads
    // refer to, and those threads do not exist in it. The library's own leaks are checked
    // by the tests that unload it in one process.
    void Serve(const std::string& url) {
        env_.emplace_back(std::make_unique<fwtest::ScopedEnv>("FERNWICK_SERVICE_URL", url));
        env_.emplace_back(std::make_unique<fwtest::ScopedEnv>("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey)));
        env_.emplace_back(std::make_unique<fwtest::ScopedEnv>("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV)));
        env_.emplace_back(std::make_unique<fwtest::ScopedEnv>("LC_ALL", "C.UTF-8"));
        const char* asan = std::getenv("ASAN_OPTIONS");
        env_.emplace_back(std::make_unique<fwtest::ScopedEnv>(
            "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"));
    }

    fs::path CacheFile() const { return home_.DataHome() / "Quillon/FW/usertrace.db"; }

    fwtest::ScopedHome home_;
    std::vector<std::unique_ptr<fwtest::ScopedEnv>> env_;
};

// Four host threads upload while the main thread forks again and again, each child ending
// through exit() and running the library's unload, some after calls of their own: no child
// hangs, every call of the children and of the parent answers as it should, and every event
// of the parent is delivered or in the cache.
TEST_F(FernwickForkTest, ForksWhileThreadsUpload) {
#if defined(__SANITIZE_ADDRESS__)
    // This compiler's AddressSanitizer runtime does not guard its own allocator and leak
    // checker across fork: a child forked while the host threads allocate can wait for ever
    // on a lock of the runtime's, even one that does nothing but exit (seen only in that
    // build). The optimised build runs the storm; the other fork tests run in every build.
    GTEST_SKIP() << "the AddressSanitizer runtime is not fork-safe beside allocating threads";
#endif
    constexpr int kThreads = 4;
    constexpr int kForks = 300;
    Service service(50);
    Serve(service.Url());
    fwtest::SpawnedProcess helper("fw_fork_helper", {"storm", std::to_string(kThreads), std::to_string(kForks)});

    std::set<std::string> expected;
    // A child that hangs costs the helper 30 seconds before it is killed and reported.
    std::string line = helper.ReadLine(600s);
    for (; line.rfind("child ", 0) == 0; line = helper.ReadLine(600s)) ADD_FAILURE() << line;
    for (int i = 0; i < kThreads; ++i) {
        if (i > 0) line = helper.ReadLine();
        const std::string prefix = "uploads " + std::to_string(i) + " ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const int count = std::stoi(line.substr(prefix.size()));
        EXPECT_GT(count, 0) << line;
        for (int n = 0; n < count; ++n) expected.insert("t" + std::to_string(i) + " n" + std::to_string(n));
    }
    EXPECT_EQ(helper.ReadLine(), "children " + std::to_string(kForks) + " 0 0");
    EXPECT_EQ(helper.ReadLine(60s), "waited 0");
    EXPECT_EQ(helper.Ended(), "exit 0");

    std::set<std::string> reached = service.Accepted();
    reached.merge(CachedLogins(CacheFile()));
    std::vector<std::string> lost;
    for (const std::string& event : expected)
        if (reached.count(event) == 0) lost.push_back(event);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << expected.size() << " lost, the first " << lost.front();
}

// A child forked while nothing of the library ran is a process as any other: its upload, its
// wait and its abort succeed with a pool of its own, and the parent goes on undisturbed.
TEST_F(FernwickForkTest, ChildOfAnIdleLibraryUploads) {
    Service service;
    Serve(service.Url());
    fwtest::SpawnedProcess helper("fw_fork_helper", {"quiet"});
    EXPECT_EQ(helper.ReadLine(), "child passed");
    EXPECT_EQ(helper.ReadLine(), "waited 0");
    EXPECT_EQ(helper.Ended(), "exit 0");
    EXPECT_EQ(service.Accepted(), (std::set<std::string>{"quiet parent 1", "quiet child", "quiet parent 2"}));
}

// A child forked after the parent's upload was delivered and its worker thread has done its
// last step with the library (no wait joined it, no other call came since) is a process as
// any other: its upload is delivered too.
TEST_F(FernwickForkTest, ChildForkedAfterTheLastUploadEndedUploads) {
    Service service;
    Serve(service.Url());
    fwtest::SpawnedProcess helper("fw_fork_idle_helper", {"idle"});
    EXPECT_EQ(helper.ReadLine(), "child passed");
    EXPECT_EQ(helper.ReadLine(), "waited 0");
    EXPECT_EQ(helper.Ended(), "exit 0");
    EXPECT_EQ(service.Accepted(), (std::set<std::string>{"idle parent", "idle child"}));
    EXPECT_TRUE(CachedLogins(CacheFile()).empty());
}

// A child forked while a worker of its parent posts has that worker's pool entry but not its
// thread: its upload fails at once, its abort and wait return at once (the parent's worker
// goes on), and its unload leaves the worker alone.
TEST_F(FernwickForkTest, ChildOfABusyLibraryWaitsForNone) {
    std::optional<TestCollector> silent(std::in_place, [](const CollectedRequest&) { return Reply::Hang(); });
    Serve(silent->Url());
    fwtest::SpawnedProcess helper("fw_fork_helper", {"busy"});
    ASSERT_EQ(helper.ReadLine(), "started");
    ASSERT_TRUE(silent->WaitForRequests(1));
    ASSERT_TRUE(helper.Send("go"));
    EXPECT_EQ(helper.ReadLine(), "child passed");
    // The parent's upload ends by the service's end or its read time-out, whichever comes
    // first; undelivered, it is cached.
    EXPECT_EQ(silent->RequestCount(), 1u);
    silent.reset();
    EXPECT_EQ(helper.ReadLine(), "waited 0");
    EXPECT_EQ(helper.Ended(), "exit 0");
    EXPECT_EQ(CachedLogins(CacheFile()), std::set<std::string>{"busy parent"});
}

}  // namespace

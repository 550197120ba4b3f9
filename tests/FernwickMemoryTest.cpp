// A C host whose address space runs short (tests/FernwickMemoryHost.c) uploads from several
// threads against a service that never answers: the host never dies, and every upload that
// returned 0 is in its offline cache, or a give-up message of the library says why not. The
// limit leaves a few MiB above what the host uses once every thread has made its first call
// of the library, so some uploads fail at once, some saves give up, and some succeed.
// Optimised build only: a sanitizer's runtime reserves more address space than any of these
// limits allows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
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

constexpr int kThreads = 4;
constexpr int kUploadsEach = 15;
constexpr int kRuns = 10;

// The login name of each cached entry.
std::set<std::string> CachedLogins(const fs::path& file) {
    std::set<std::string> logins;
    for (const std::string& address : fwtest::CachedAddresses(file)) {
        const std::size_t at = address.find("&do_data=");
        const std::string json = fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, address.substr(at + 9));
        const std::string marker = "\"login_name\":\"";
        const std::size_t from = json.find(marker) + marker.size();
        logins.insert(json.substr(from, json.find('"', from) - from));
    }
    return logins;
}

class FernwickMemoryTest : public ::testing::TestWithParam<int> {};

// Not yet enabled: it still finds hosts that end with SIGABRT and uploads lost without a
// give-up message under the tightest limits; those are still to be mended.
TEST_P(FernwickMemoryTest, DISABLED_HostUnderAnAddressSpaceLimitNeverDiesNorLosesAnUpload) {
    const int headroomMiB = GetParam();
    TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
    const fwtest::ScopedEnv url("FERNWICK_SERVICE_URL", collector.Url());
    const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
    const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
    const fwtest::ScopedEnv locale("LC_ALL", "C.UTF-8");
    int accepted = 0, refused = 0, givenUp = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fwtest::ScopedHome home;
        fwtest::SpawnedProcess host("fw_memory_host", {FW_FERNWICK_LIBRARY, std::to_string(headroomMiB),
                                                        std::to_string(kThreads), std::to_string(kUploadsEach)});
        std::set<std::string> returnedZero;
        std::string waited;
        int gaveUp = 0;
        for (std::string line = host.ReadLine(60s); line.rfind("(", 0) != 0; line = host.ReadLine(60s)) {
            if (line.find("gave up") != std::string::npos) ++gaveUp;
            std::istringstream words(line);
            std::string word;
            int thread = 0, k = 0;
            unsigned status = 0;
            words >> word;
            if (word == "upload" && words >> thread >> k >> status) {
                const std::string login = "m" + std::to_string(thread) + " n" + std::to_string(k);
                if (status == 0) returnedZero.insert(login);
                (status == 0 ? accepted : refused) += 1;
            } else if (word == "waited") {
                waited = line;
                break;
            }
        }
        EXPECT_EQ(host.Ended(60s), "exit 0");
        EXPECT_FALSE(waited.empty());
        const std::set<std::string> cached = CachedLogins(home.DataHome() / "Quillon/FW/usertrace.db");
        std::vector<std::string> missing;
        for (const std::string& login : returnedZero)
            if (cached.count(login) == 0) missing.push_back(login);
        // A give-up message stands for one save that could not be made.
        EXPECT_LE(missing.size(), static_cast<std::size_t>(gaveUp))
            << missing.size() << " uploads that returned 0 are neither cached nor given up, the first "
            << missing.front();
        for (const std::string& login : cached) EXPECT_EQ(returnedZero.count(login), 1u) << login;
        givenUp += gaveUp;
    }
    // What the limit did: uploads that could not even start are refused with the failure
    // status; the others are kept.
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
    RecordProperty("given_up", givenUp);
}

INSTANTIATE_TEST_SUITE_P(Headroom, FernwickMemoryTest, ::testing::Values(10, 15, 20),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "MiB"; });

}  // namespace

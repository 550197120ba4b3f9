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
#include <memory>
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
// Hosts at each headroom above the address space in use once every thread has made its
// first call. Many more runs by hand found no fault these do not show.
constexpr int kHeadroomsMiB[] = {10, 15, 20};
constexpr int kRunsEach = 2;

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

// The hosts of every run and limit run at once, each in a home of its own: a save that
// meets a shortage is retried for its whole bound before it gives up, so one host after
// another would take minutes.
TEST(FernwickMemoryTest, HostUnderAnAddressSpaceLimitNeverDiesNorLosesAnUpload) {
    TestCollector collector([](const CollectedRequest&) { return Reply::Hang(); });
    const fwtest::ScopedEnv url("FERNWICK_SERVICE_URL", collector.Url());
    const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
    const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
    const fwtest::ScopedEnv locale("LC_ALL", "C.UTF-8");
    struct Run {
        int headroomMiB;
        std::unique_ptr<fwtest::TempDir> home;
        std::unique_ptr<fwtest::SpawnedProcess> host;
    };
    std::vector<Run> runs;
    for (const int headroomMiB : kHeadroomsMiB) {
        for (int i = 0; i < kRunsEach; ++i) {
            Run run{headroomMiB, std::make_unique<fwtest::TempDir>(), nullptr};
            // The host takes the environment as it stands when it starts.
            const fwtest::ScopedEnv home("HOME", run.home->Path().string());
            const fwtest::ScopedEnv data("XDG_DATA_HOME", (*run.home / "data").string());
            const fwtest::ScopedEnv config("XDG_CONFIG_HOME", (*run.home / "config").string());
            const fwtest::ScopedEnv runtime("XDG_RUNTIME_DIR", (*run.home / "runtime").string());
            run.host = std::make_unique<fwtest::SpawnedProcess>(
                "fw_memory_host", std::vector<std::string>{FW_FERNWICK_LIBRARY, std::to_string(headroomMiB),
                                                           std::to_string(kThreads), std::to_string(kUploadsEach)});
            runs.push_back(std::move(run));
        }
    }
    int accepted = 0, refused = 0, givenUp = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        Run& run = runs[r];
        SCOPED_TRACE("headroom " + std::to_string(run.headroomMiB) + " MiB, host " + std::to_string(r));
        std::set<std::string> returnedZero;
        std::string waited;
        int gaveUp = 0;
        // Each host's save gives up after its bound, so the time allowed here is far above it.
        for (std::string line = run.host->ReadLine(120s); line.rfind("(", 0) != 0; line = run.host->ReadLine(120s)) {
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
        EXPECT_EQ(run.host->Ended(60s), "exit 0");
        EXPECT_FALSE(waited.empty());
        const std::set<std::string> cached = CachedLogins(*run.home / "data/Quillon/FW/usertrace.db");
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
    // What the limits did: uploads that could not even start are refused with the failure
    // status; the others are kept, or given up with a message.
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
    RecordProperty("given_up", givenUp);
}

}  // namespace

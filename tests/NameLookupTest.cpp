// The system's name look-ups through a real name server: many at once, cut short at random
// moments, and given up before an unload. The look-ups run in a helper process
// (fw_name_lookup_helper) in private mount and network namespaces, with resolver settings
// of its own bound over the machine's and its own name server on 127.0.0.153, so nothing
// outside it changes and no other test's look-ups meet it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/LoadedLibrary.h"
#include "tests/SpawnedProcess.h"
#include "tests/TestSupport.h"

namespace {

using std::chrono::seconds;

class NameLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.153\noptions timeout:1 attempts:1\n";
        std::ofstream(dir_ / "nsswitch.conf") << "hosts: files dns\n";
    }

    // The helper's arguments behind fw_private_ns and its own.
    std::vector<std::string> Arguments(const std::vector<std::string>& helper) const {
        std::vector<std::string> words{"--bind", (dir_ / "resolv.conf").string() + ":/etc/resolv.conf",
                                       "--bind", (dir_ / "nsswitch.conf").string() + ":/etc/nsswitch.conf",
                                       "--",     "fw_name_lookup_helper"};
        words.insert(words.end(), helper.begin(), helper.end());
        return words;
    }

    fwtest::TempDir dir_;
};

// Look-ups that end just as a short wait for them ends once left a waiter of the caller's
// stack linked into glibc's request, and glibc's resolver thread later wrote through it: the
// process died. Eight threads look a name up again and again; the name server answers after
// 0-30 ms, often close to a multiple of 10 ms, and most look-ups are aborted at a random
// moment. The helper checks every outcome and says what went wrong.
TEST_F(NameLookupTest, ManyLookUpsWithAbortsAtRandomMoments) {
    FW_NEED_PRIVILEGE();
    fwtest::SpawnedProcess helper("fw_private_ns", Arguments({"many", "8", "2000"}));
    const std::string line = helper.ReadLine(seconds(150));
    EXPECT_EQ(line.rfind("done ", 0), 0u) << line;
    EXPECT_EQ(helper.Ended(seconds(60)), "exit 0") << line;
}

// Uploads to a service whose name the name server answers late, aborted while they wait for
// it: the look-ups go on in glibc's threads and end before the library is unloaded, so the
// unload frees them. The AddressSanitizer build's leak checker fails the helper otherwise.
TEST_F(NameLookupTest, LookUpsGivenUpBeforeAnUnloadAreFreedByIt) {
    FW_NEED_PRIVILEGE();
    const fwtest::ScopedHome home;
    const fwtest::ScopedEnv service("FERNWICK_SERVICE_URL", "http://slow.fernwick.test:9");
    const fwtest::ScopedEnv key("FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey));
    const fwtest::ScopedEnv iv("FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV));
    fwtest::SpawnedProcess helper("fw_private_ns", Arguments({"unload", fwtest::kFernwickLibrary, "4"}));
    const std::string line = helper.ReadLine(seconds(120));
    EXPECT_EQ(line, "unloaded");
    EXPECT_EQ(helper.Ended(seconds(60)), "exit 0") << line;
}

}  // namespace

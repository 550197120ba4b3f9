// The folders and files the library makes and opens, against what another user or a planted
// file can do to them: folders that others own or can write, FIFOs where a file is opened,
// and a restrictive umask. Every call runs in a host process of its own (fw_files_helper), so
// a call that hangs shows as a missing line instead of hanging the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/SpawnedProcess.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using fwtest::TestCollector;

const std::string kFailed = std::to_string(0x8000FFFFu);

// What one helper run printed, a line per call, and how it ended.
struct Outcome {
    std::string upload, wait, registry, ended;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "[" << o.upload << " | " << o.wait << " | " << o.registry << " | " << o.ended << "]";
}

// Runs fw_files_helper (or `program`: a copy of it, or a runner given `args`) under `mask`; a
// call that does not return within 20 seconds leaves its line as "(no line in time ...)" and
// the ones after it empty.
Outcome RunHelper(const std::string& mask = "-", const std::string& program = "fw_files_helper",
                  std::vector<std::string> args = {}) {
    if (args.empty()) args.push_back(mask);
    fwtest::SpawnedProcess helper(program, args);
    Outcome o;
    // Once a call hangs, the ones after it never come.
    for (std::string* line : {&o.upload, &o.wait, &o.registry}) {
        *line = helper.ReadLine();
        if (line->starts_with("(")) return o;
    }
    o.ended = helper.Ended();
    return o;
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class FernwickFilesTest : public ::testing::Test {
protected:
    fs::path CacheFolder(const fwtest::ScopedHome& home) const { return home.DataHome() / "Quillon" / "FW"; }

    TestCollector collector_;
    fwtest::ScopedEnv url_{"FERNWICK_SERVICE_URL", collector_.Url()};
    fwtest::ScopedEnv key_{"FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey)};
    fwtest::ScopedEnv iv_{"FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV)};
    fwtest::ScopedEnv locale_{"LC_ALL", std::string("C.UTF-8")};
};

// ----- Folders that are not the user's own ------------------------------------------------

// Every folder from the data folder (or, in the fallback, the executable's folder) down to
// the cache folder must be the user's or root's, and writable by no one else but the user's
// own group; otherwise the upload fails and nothing is written there.
TEST_F(FernwickFilesTest, CacheFolderThatOthersOwnOrCanWriteIsRefused) {
    FW_NEED_PRIVILEGE();  // another uid's folder needs chown
    constexpr uid_t kOther = 4242;
    const uid_t me = ::getuid();
    const gid_t myGroup = ::getgid();
    const struct {
        const char* name;
        bool fallback;       // the data folder is missing: the executable's folder is the base
        const char* folder;  // below the base
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool accepted;
    } cases[] = {
        {"cache folder of another user, open to all", false, "Quillon/FW", kOther, kOther, 0777, false},
        {"cache folder of another user, 0755", false, "Quillon/FW", kOther, kOther, 0755, false},
        {"Quillon of another user, open to all", false, "Quillon", kOther, kOther, 0777, false},
        {"data folder of another user, open to all", false, "", kOther, kOther, 0777, false},
        {"cache folder of the user, open to all", false, "Quillon/FW", me, myGroup, 0777, false},
        {"cache folder of the user, writable by another group", false, "Quillon/FW", me, kOther, 0775, false},
        {"cache folder 0775 of the user", false, "Quillon/FW", me, myGroup, 0775, true},
        {"data folder 0775 of the user", false, "", me, myGroup, 0775, true},
        {"fallback: cache folder of another user, open to all", true, "Quillon/FW", kOther, kOther, 0777, false},
        {"fallback: cache folder 0775 of the user", true, "Quillon/FW", me, myGroup, 0775, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fwtest::ScopedHome home;
        std::optional<fwtest::ScopedEnv> noData, noHome;
        fs::path base = home.DataHome();
        std::string program = "fw_files_helper";
        if (c.fallback) {
            base = home.Path() / "bin";
            fs::create_directories(base);
            fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / program, base / program);
            program = (base / program).string();
            noData.emplace("XDG_DATA_HOME", std::nullopt);
            noHome.emplace("HOME", (home.Path() / "no-home").string());
        }
        const fs::path cacheFolder = base / "Quillon" / "FW";
        fs::create_directories(cacheFolder);
        for (const fs::path& p : {base, base / "Quillon", cacheFolder}) fs::permissions(p, fs::perms(0700));
        const fs::path changed = base / c.folder;
        ASSERT_EQ(0, ::chown(changed.c_str(), c.owner, c.group));
        ASSERT_EQ(0, ::chmod(changed.c_str(), c.mode));
        const std::size_t before = collector_.RequestCount();

        const Outcome o = RunHelper("-", program);
        EXPECT_EQ("exit 0", o.ended) << o;
        if (c.accepted) {
            EXPECT_EQ("upload 0", o.upload) << o;
            EXPECT_EQ("wait 0", o.wait) << o;
            EXPECT_EQ(before + 1, collector_.RequestCount());
            EXPECT_TRUE(fs::is_regular_file(cacheFolder / "usertrace.db"));
        } else {
            EXPECT_EQ("upload " + kFailed, o.upload) << o;
            EXPECT_EQ(before, collector_.RequestCount());
            EXPECT_EQ(std::vector<std::string>{}, Listing(cacheFolder));
            EXPECT_EQ(std::vector<std::string>{"FW"}, Listing(base / "Quillon"));
        }
    }
}

// ----- FIFOs and other files that are not files -----------------------------------------

// Before the cache is opened, what stands at its journal's path and is no file goes: SQLite
// would otherwise open a FIFO there in its look for a hot journal, and wait for a writer for
// ever. A folder goes only when empty; a link goes, and what it names stays untouched.
TEST_F(FernwickFilesTest, WhatIsNoFileAtTheJournalPathIsRemovedBeforeOpening) {
    enum class Planted { Fifo, EmptyFolder, FullFolder, Link };
    const struct {
        const char* name;
        Planted planted;
        bool uploads;
    } cases[] = {
        {"FIFO", Planted::Fifo, true},
        {"empty folder", Planted::EmptyFolder, true},
        {"folder with a file", Planted::FullFolder, false},
        {"link to a file elsewhere", Planted::Link, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fwtest::ScopedHome home;
        // A cache that holds data, so that a journal beside it would be looked at.
        ASSERT_EQ("upload 0", RunHelper().upload);
        const fs::path cache = CacheFolder(home) / "usertrace.db";
        ASSERT_GT(fs::file_size(cache), 0u);
        const fs::path journal = cache.string() + "-journal";
        const fs::path elsewhere = home.Path() / "elsewhere";
        {
            std::FILE* f = std::fopen(elsewhere.c_str(), "w");
            ASSERT_NE(nullptr, f);
            std::fputs("not a journal", f);
            std::fclose(f);
        }
        switch (c.planted) {
            case Planted::Fifo:
                ASSERT_EQ(0, ::mkfifo(journal.c_str(), 0600));
                break;
            case Planted::EmptyFolder:
                fs::create_directory(journal);
                break;
            case Planted::FullFolder:
                fs::create_directory(journal);
                fs::copy_file(elsewhere, journal / "kept");
                break;
            case Planted::Link:
                fs::create_symlink(elsewhere, journal);
                break;
        }
        const std::size_t before = collector_.RequestCount();

        const Outcome o = RunHelper();
        EXPECT_EQ("exit 0", o.ended) << o;
        if (c.uploads) {
            EXPECT_EQ("upload 0", o.upload) << o;
            EXPECT_EQ("wait 0", o.wait) << o;
            // Looked at first: reading the cache with a FIFO still there would hang the test.
            ASSERT_FALSE(fs::exists(fs::symlink_status(journal)));
            // The service accepts everything, so the event is delivered (or, at the least, cached).
            EXPECT_TRUE(collector_.RequestCount() > before || !fwtest::CacheEntries(cache).empty());
        } else {
            EXPECT_EQ("upload " + kFailed, o.upload) << o;
            EXPECT_TRUE(fs::is_regular_file(journal / "kept"));
        }
        EXPECT_EQ("not a journal", fwtest::ReadFile(elsewhere));
    }
}

// The registry's lock file is opened without waiting for a writer and used only if it is a
// file: a FIFO there fails the call instead of hanging it.
TEST_F(FernwickFilesTest, FifoAtTheRegistryLockFailsTheWriteInsteadOfHanging) {
    fwtest::ScopedHome home;
    const fs::path store = home.ConfigHome() / "Fernwick" / "registry";
    fs::create_directories(store);
    ASSERT_EQ(0, ::mkfifo((store / ".lock").c_str(), 0600));

    const Outcome o = RunHelper();
    EXPECT_EQ("upload 0", o.upload) << o;
    EXPECT_EQ("wait 0", o.wait) << o;
    EXPECT_EQ("exit 0", o.ended) << o;
    const fs::path value = store / "HKEY_CURRENT_USER" / "Software" / "Fernwick" / "MachineID";
    if (o.registry == "registry 0") {
        EXPECT_EQ(39u, fs::file_size(value));
    } else {
        EXPECT_EQ("registry " + kFailed, o.registry);
        EXPECT_FALSE(fs::exists(value));
    }
}

// ----- The umask ----------------------------------------------------------------------

// What the library makes is the user's alone and usable by the user, whatever the umask:
// folders 0700, files 0600. Folders that were there before keep their mode.
TEST_F(FernwickFilesTest, WhatIsMadeIsPrivateWhateverTheUmask) {
    const struct {
        const char* mask;
        bool dataFolderExists;  // made 0750 before the run
    } cases[] = {
        {"0277", false},
        {"022", false},
        {"0277", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.mask + (c.dataFolderExists ? ", data folder there" : ""));
        fwtest::ScopedHome home;
        if (c.dataFolderExists) {
            fs::create_directory(home.DataHome());
            fs::permissions(home.DataHome(), fs::perms(0750));
        }
        const std::size_t before = collector_.RequestCount();
        const Outcome first = RunHelper(c.mask);
        EXPECT_EQ("upload 0", first.upload) << first;
        EXPECT_EQ("wait 0", first.wait) << first;
        EXPECT_EQ("registry 0", first.registry) << first;
        EXPECT_EQ("exit 0", first.ended) << first;

        std::size_t checked = 0;
        for (const fs::path& top : {home.DataHome(), home.ConfigHome()}) {
            if (top == home.DataHome() && c.dataFolderExists) {
                EXPECT_EQ(0750u, ModeOf(top));
            } else {
                EXPECT_EQ(0700u, ModeOf(top)) << top;
            }
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                const fs::path& p = entry.path();
                if (entry.is_symlink()) continue;
                EXPECT_EQ(entry.is_directory() ? 0700u : 0600u, ModeOf(p)) << p;
                ++checked;
            }
        }
        // The cache, its locks and the registry's value at least.
        EXPECT_GE(checked, 4u);

        // A later run under a common umask uses them as they are.
        const Outcome later = RunHelper("022");
        EXPECT_EQ("upload 0", later.upload) << later;
        EXPECT_EQ("wait 0", later.wait) << later;
        EXPECT_EQ("registry 0", later.registry) << later;
        EXPECT_EQ(before + 2, collector_.RequestCount());
    }
}

// The same as another user, whose permissions (unlike root's) the modes decide: after a run
// under umask 0277, a run under 022 still writes the cache and the registry. The helper runs
// in a private mount namespace with a /tmp of its own, so nothing it might make there reaches
// the machine's; its home lies in the test's build folder, which that /tmp does not hide.
TEST_F(FernwickFilesTest, AnotherUsersLaterRunWorksAfterARestrictiveUmask) {
    FW_NEED_PRIVILEGE();
    constexpr uid_t kUser = 4242;
    std::string pattern = (fs::read_symlink("/proc/self/exe").parent_path() / "fwtest-home-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    const fs::path home = pattern;
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{home};
    // The namespace's /tmp, with the user's session folder there as earlier sessions under a
    // common umask leave it: only the folders in the user's home are at stake here.
    const fs::path tmp = home / "tmp";
    const fs::path session = tmp / ("Fernwick-" + std::to_string(kUser));
    fs::create_directories(session);
    fs::permissions(session, fs::perms(0700));
    for (const fs::path& p : {home, tmp, session}) ASSERT_EQ(0, ::chown(p.c_str(), kUser, kUser));
    const fwtest::ScopedEnv homeEnv("HOME", home.string());
    const fwtest::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    const fwtest::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
    const auto run = [&](const char* mask) {
        const std::string id = std::to_string(kUser);
        return RunHelper("-", "fw_private_ns", {"--bind", tmp.string() + ":/tmp", "--gid", id, "--uid", id, "--umask", mask, "--",
                                                "fw_files_helper", "-"});
    };

    const Outcome first = run("0277");
    EXPECT_EQ("upload 0", first.upload) << first;
    EXPECT_EQ("registry 0", first.registry) << first;
    EXPECT_EQ(0700u, ModeOf(home / "data" / "Quillon" / "FW"));
    EXPECT_EQ(0600u, ModeOf(home / "data" / "Quillon" / "FW" / "usertrace.db"));

    const std::size_t before = collector_.RequestCount();
    const Outcome later = run("022");
    EXPECT_EQ("upload 0", later.upload) << later;
    EXPECT_EQ("wait 0", later.wait) << later;
    EXPECT_EQ("registry 0", later.registry) << later;
    EXPECT_EQ("exit 0", later.ended) << later;
    EXPECT_EQ(before + 1, collector_.RequestCount());
}

}  // namespace

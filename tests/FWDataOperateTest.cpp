#include "Fernwick/FWDataOperate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Fernwick/DISQLite3IniFileDb.h"
#include "Fernwick/FWCacheRepair.h"
#include "Fernwick/FWRetryPolicy.h"
#include "platform/DebugOutput.h"
#include "platform/NamedMutex.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fw::TDISQLite3IniFileDb;
using fw::TFWDataOperate;
using fw::TFWUSerTraceArry;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kMaxIDMessage = "in TFWDataOperate.GetUserTraceMaxID" + std::string(13, '=');

unsigned Mode(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

// Captures the debugger output of every thread while it lives.
class CapturedDebugOutput {
public:
    CapturedDebugOutput() {
        platform::SetDebugSink([this](std::string_view message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message);
        });
    }
    ~CapturedDebugOutput() { platform::SetDebugSink({}); }
    Strings Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    std::mutex mutex_;
    Strings messages_;
};

// A helper process (tests/FWCacheHelper.cpp) with its standard output on a pipe; killed
// and reaped when the test ends, if it still runs.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& changes = {},
            const fs::path& program = HelperPath()) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) {
            if (value)
                env[name] = *value;
            else
                env.erase(name);
        }
        std::vector<std::string> envText;
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
        std::vector<std::string> argText{program.string()};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argText) argv.push_back(a.data());
        for (auto& e : envText) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, argText[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argText[0]);
    }
    ~Process() {
        Kill();
        close(out_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    static fs::path HelperPath() { return fs::path(std::getenv("FW_TEST_BINARY_DIR")) / "fw_cache_helper"; }
    pid_t Pid() const { return pid_; }

    // One line of output, or nullopt when none came before the time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char c;
            if (read(out_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }

    // The exit code, or nullopt when the process still runs after the time-out or was killed.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = 0;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

// Long enough for a sanitized process to start and finish its work, and far below anything
// a held lock would leave: a blocked helper never ends on its own.
constexpr auto kProcessDeadline = 20s;

class FWDataOperateTest : public ::testing::Test {
protected:
    void TearDown() override {
        fw::detail::SetSaveRetryBound(std::chrono::seconds(30));
        TFWDataOperate::SetCacheFileName("");
        TFWDataOperate::SetCacheItemMaxCount(0);
        TFWDataOperate::FreeCacheLock();
    }

    fs::path CacheFolder() const { return home_.DataHome() / "Quillon" / "FW"; }
    fs::path CacheFile() const { return CacheFolder() / "usertrace.db"; }

    // The store of the cache file, for making and reading entries by hand.
    static std::unique_ptr<TDISQLite3IniFileDb> Store() {
        return std::make_unique<TDISQLite3IniFileDb>(
            TDISQLite3IniFileDb::FileSystemPath{TFWDataOperate::GetCacheFilePath()});
    }
    // The entries as the store holds them, "key=value", sorted.
    static Strings Entries() {
        Strings lines;
        Store()->ReadSectionValues(u"usertrace", lines);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    static void WriteKeys(const Strings& keys) {
        const auto store = Store();
        for (const auto& key : keys) store->WriteString(u"usertrace", platform::AnsiToWide(key), platform::AnsiToWide("v" + key));
    }
    static std::size_t EntryCount() { return Entries().size(); }

    fwtest::ScopedHome home_;
    fwtest::ScopedCodePage codePage_{"UTF-8"};
};

// Nothing lost and nothing numbered twice: `count` different addresses under 1..count.
void ExpectDistinctEntriesNumberedOneTo(int count) {
    TFWUSerTraceArry traces;
    TFWDataOperate{}.LoadTraces(traces);
    std::set<std::int32_t> ids;
    std::set<std::string> urls;
    for (const auto& t : traces) {
        ids.insert(t.ID);
        urls.insert(t.URL);
    }
    const auto n = static_cast<std::size_t>(count);
    EXPECT_EQ(n, traces.size());
    EXPECT_EQ(n, urls.size());
    ASSERT_EQ(n, ids.size());
    EXPECT_EQ(1, *ids.begin());
    EXPECT_EQ(count, *ids.rbegin());
}

TEST_F(FWDataOperateTest, FirstSaveIsNumberOneAndTellsTheDebugger) {
    CapturedDebugOutput debug;
    TFWDataOperate cache;
    EXPECT_TRUE(debug.Take().empty());  // opening numbers nothing
    EXPECT_TRUE(cache.SaveTrace("http://h/v1/do?data_security_level=1&do_data=AA"));
    EXPECT_EQ((Strings{kMaxIDMessage, "0"}), debug.Take());
    EXPECT_TRUE(cache.SaveTrace("second"));
    EXPECT_EQ((Strings{kMaxIDMessage, "1"}), debug.Take());
    EXPECT_EQ((Strings{"1=http://h/v1/do?data_security_level=1&do_data=AA", "2=second"}), Entries());
}

TEST_F(FWDataOperateTest, NextNumberFromTheKeysPresent) {
    const struct {
        const char* what;
        Strings keys;
        std::int32_t next;
    } cases[] = {
        {"empty", {}, 1},
        {"one above the highest", {"1", "2", "5"}, 6},
        {"zero only", {"0"}, 1},
        {"largest number taken: lowest free", {"1", "2", "2147483647"}, 3},
        {"largest number alone", {"2147483647"}, 1},
        {"gap below the largest", {"1", "3", "2147483647"}, 2},
        {"hand-made names are skipped", {"abc", " 7", "-3", "+9", "0x10", "99999999999", "4", ""}, 5},
        {"hand-made names only", {"abc"}, 1},
    };
    CapturedDebugOutput debug;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store()->Clear();
        WriteKeys(c.keys);
        TFWDataOperate cache;
        debug.Take();
        ASSERT_TRUE(cache.SaveTrace("new"));
        EXPECT_EQ((Strings{kMaxIDMessage, std::to_string(c.keys.size())}), debug.Take());
        const auto store = Store();
        EXPECT_EQ("new", store->ReadString(u"usertrace", platform::AnsiToWide(std::to_string(c.next))));
        for (const auto& key : c.keys)  // nothing was overwritten
            EXPECT_EQ("v" + key, store->ReadString(u"usertrace", platform::AnsiToWide(key))) << key;
    }
}

TEST_F(FWDataOperateTest, NumbersAreReusedOnceTheHighestAreDeleted) {
    TFWDataOperate cache;
    for (int n = 1; n <= 5; ++n) ASSERT_TRUE(cache.SaveTrace("u" + std::to_string(n)));
    cache.DeleteTrace(3, "u3");
    cache.DeleteTrace(4, "u4");
    {
        // Releasing another accessor leaves the lock usable for this one.
        TFWDataOperate other;
        ASSERT_TRUE(other.SaveTrace("u6"));
    }
    EXPECT_EQ((Strings{"1=u1", "2=u2", "5=u5", "6=u6"}), Entries());
    cache.DeleteTrace(5, "u5");
    cache.DeleteTrace(6, "u6");
    ASSERT_TRUE(cache.SaveTrace("again"));
    EXPECT_EQ((Strings{"1=u1", "2=u2", "3=again"}), Entries());
}

TEST_F(FWDataOperateTest, LoadTracesSplitsAtTheFirstEqualsSignInStoreOrder) {
    TFWDataOperate cache;
    const Strings urls = {"http://h:8080/v1/do?data_security_level=1&do_data=0A1B", "plain", "x==y="};
    for (const auto& url : urls) ASSERT_TRUE(cache.SaveTrace(url));
    TFWUSerTraceArry traces{{77, "already there"}};
    EXPECT_TRUE(cache.LoadTraces(traces));
    Strings order;
    Store()->ReadSectionValues(u"usertrace", order);
    ASSERT_EQ(4u, traces.size());
    EXPECT_EQ(77, traces[0].ID);  // extended, never cleared
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], std::to_string(traces[i + 1].ID) + "=" + traces[i + 1].URL);
    std::map<std::int32_t, std::string> byID;
    for (std::size_t i = 1; i < traces.size(); ++i) byID[traces[i].ID] = traces[i].URL;
    EXPECT_EQ((std::map<std::int32_t, std::string>{{1, urls[0]}, {2, urls[1]}, {3, urls[2]}}), byID);
}

TEST_F(FWDataOperateTest, KeyThatIsNoIntegerFailsEveryLoadButNotTheSaves) {
    TFWDataOperate::SetCacheItemMaxCount(2);
    WriteKeys({"1", "abc"});
    TFWDataOperate cache;
    TFWUSerTraceArry traces;
    EXPECT_THROW(cache.LoadTraces(traces), std::invalid_argument);
    EXPECT_TRUE(cache.SaveTrace("saved"));
    EXPECT_THROW(cache.LoadTraces(traces), std::invalid_argument);
    // Once the store is emptied (three entries above the limit of two), loading works again.
    TFWDataOperate emptied;
    traces.clear();
    EXPECT_TRUE(emptied.LoadTraces(traces));
    EXPECT_TRUE(traces.empty());
}

TEST_F(FWDataOperateTest, ItemLimitEmptiesTheWholeStore) {
    const struct {
        std::int32_t limit;
        int entries;
        bool emptied;
    } cases[] = {
        {3, 3, false}, {3, 4, true}, {1, 2, true}, {0, 5, false}, {-1, 5, false}, {std::numeric_limits<std::int32_t>::min(), 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.entries) + " entries");
        Store()->Clear();
        {
            TFWDataOperate filler;
            for (int n = 0; n < c.entries; ++n) ASSERT_TRUE(filler.SaveTrace("u"));
        }
        Store()->WriteString(u"other", u"k", u"v");
        TFWDataOperate::SetCacheItemMaxCount(c.limit);
        TFWDataOperate cache;
        EXPECT_EQ(c.emptied ? 0u : static_cast<std::size_t>(c.entries), EntryCount());
        // Every section goes, not only the entries above the limit.
        EXPECT_EQ(c.emptied ? std::nullopt : std::optional<std::string>("v"), Store()->ReadString(u"other", u"k"));
        TFWDataOperate::SetCacheItemMaxCount(0);
    }
}

TEST_F(FWDataOperateTest, SavesAfterCreationCountAtTheNextCreation) {
    TFWDataOperate::SetCacheItemMaxCount(3);
    TFWDataOperate cache;
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(cache.SaveTrace("u"));
    EXPECT_EQ(5u, EntryCount());  // above the limit between two creations
    TFWDataOperate next;
    EXPECT_EQ(0u, EntryCount());
}

TEST_F(FWDataOperateTest, DeleteTraceDeletesOnlyTheAddressThatWasRead) {
    TFWDataOperate cache;
    ASSERT_TRUE(cache.SaveTrace("a"));
    TFWUSerTraceArry read;
    cache.LoadTraces(read);
    EXPECT_TRUE(cache.DeleteTrace(read[0].ID, read[0].URL));
    EXPECT_TRUE(Entries().empty());
    // Another worker's save took number 1 again meanwhile: a late deletion of the old
    // entry must keep the new one.
    ASSERT_TRUE(cache.SaveTrace("b"));
    EXPECT_TRUE(cache.DeleteTrace(read[0].ID, read[0].URL));
    EXPECT_EQ(Strings{"1=b"}, Entries());
    EXPECT_TRUE(cache.DeleteTrace(42, "missing"));
}

TEST_F(FWDataOperateTest, GarbageFileIsReplacedByAFreshCache) {
    fs::create_directories(CacheFolder());
    std::ofstream(CacheFile()) << "garbage garbage garbage garbage garbage garbage garbage garbage garbage";
    TFWDataOperate cache;
    EXPECT_TRUE(cache.SaveTrace("u"));
    EXPECT_EQ(Strings{"1=u"}, Entries());
    EXPECT_EQ(0600u, Mode(CacheFile()));
}

TEST_F(FWDataOperateTest, FileThatIsNotDamagedIsNeverDeleted) {
    TFWDataOperate{}.SaveTrace("precious");
    // Locked by another connection for longer than the busy time-out: the opening fails,
    // and the file with its entry stays.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(CacheFile().c_str(), &raw));
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> locker(raw, sqlite3_close);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
        platform::NamedMutex lock(CacheFolder(), "fernwk");
        try {
            fw::detail::OpenCacheStore(CacheFile().string(), lock, /*busyTimeoutMs=*/20);
            ADD_FAILURE() << "opened a locked file";
        } catch (const fw::EDISQLite3IniFileDb& e) {
            EXPECT_EQ(5, e.ResultCode());
        }
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(Strings{"1=precious"}, Entries());

    // A database of another layout fails the set-up at both openings: the creation fails and
    // the file with its rows stays.
    fs::remove(CacheFile());
    const auto foreignRows = [&] {
        sqlite3* raw = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open(CacheFile().c_str(), &raw));
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
        std::string rows;
        sqlite3_exec(
            raw, "SELECT x FROM Keys",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0];
                return 0;
            },
            &rows, nullptr);
        return rows;
    };
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(CacheFile().c_str(), &raw));
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "CREATE TABLE Keys(x); INSERT INTO Keys VALUES('mine')", nullptr, nullptr, nullptr));
    }
    try {
        TFWDataOperate cache;
        ADD_FAILURE() << "opened a foreign database";
    } catch (const fw::EDISQLite3IniFileDb& e) {
        EXPECT_STREQ("DISQLite3IniFileDb Error 1: no such column: SectionID", e.what());
    }
    EXPECT_EQ("mine", foreignRows());
}

// A file another program holds locked for longer than the busy time-out fails the opening
// after one wait, never two: the host's thread waits in it.
TEST_F(FWDataOperateTest, FileLockedByAnotherProgramFailsAfterOneBusyWait) {
    constexpr auto kBusy = 1500ms;
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("precious"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(CacheFile().c_str(), &raw));
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> locker(raw, sqlite3_close);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    platform::NamedMutex lock(CacheFolder(), "fernwk");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fw::detail::OpenCacheStore(CacheFile().string(), lock, static_cast<int>(kBusy.count())),
                 fw::EDISQLite3IniFileDb);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, kBusy);
    EXPECT_LT(waited, 2 * kBusy - 100ms);  // a second wait would take the whole time-out again
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    EXPECT_EQ(Strings{"1=precious"}, Entries());
}

TEST_F(FWDataOperateTest, CreationFailsWithoutACacheFile) {
    fs::create_directories(CacheFile());  // a folder where the file should be
    EXPECT_THROW(TFWDataOperate{}, std::system_error);
    fs::remove(CacheFile());
    fs::remove_all(home_.DataHome() / "Quillon");
    std::ofstream(home_.DataHome() / "Quillon").close();  // no cache folder can be made
    EXPECT_THROW(TFWDataOperate{}, std::system_error);
}

TEST_F(FWDataOperateTest, SaveFailureIsReportedAsFalse) {
    TFWDataOperate cache;
    {
        TDISQLite3IniFileDb store(TDISQLite3IniFileDb::FileSystemPath{CacheFile().string()});
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(CacheFile().c_str(), &raw));
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "DROP TABLE Keys", nullptr, nullptr, nullptr));
    }
    EXPECT_FALSE(cache.SaveTrace("lost"));
    TFWUSerTraceArry traces;
    EXPECT_THROW(cache.LoadTraces(traces), fw::EDISQLite3IniFileDb);
    EXPECT_THROW(cache.DeleteTrace(1, "x"), fw::EDISQLite3IniFileDb);
}

TEST_F(FWDataOperateTest, FoldersAndFilesArePrivate) {
    TFWDataOperate cache;
    ASSERT_TRUE(cache.SaveTrace("u"));
    for (const fs::path& folder : {home_.DataHome(), home_.DataHome() / "Quillon", CacheFolder()})
        EXPECT_EQ(0700u, Mode(folder)) << folder;
    EXPECT_EQ(0600u, Mode(CacheFile()));
    EXPECT_EQ(0600u, Mode(CacheFolder() / "fernwk.lock"));  // the cache lock lies beside the cache
    EXPECT_EQ((std::set<std::string>{"usertrace.db", "fernwk.lock"}),
              [&] {
                  std::set<std::string> names;
                  for (const auto& e : fs::directory_iterator(CacheFolder())) names.insert(e.path().filename());
                  return names;
              }());
}

TEST_F(FWDataOperateTest, CacheLockFollowsTheCacheFolder) {
    TFWDataOperate::InitCacheLock();
    fwtest::TempDir elsewhere;
    fwtest::ScopedEnv data("XDG_DATA_HOME", elsewhere.Path().string());
    TFWDataOperate cache;
    ASSERT_TRUE(cache.SaveTrace("u"));
    EXPECT_TRUE(fs::exists(elsewhere / "Quillon/FW/fernwk.lock"));
    EXPECT_TRUE(fs::exists(elsewhere / "Quillon/FW/usertrace.db"));
}

TEST_F(FWDataOperateTest, CacheFileNameSetting) {
    const struct {
        std::string name;
        std::string file;  // relative to the cache folder
    } cases[] = {
        {"my.db", "my.db"},
        {"", "usertrace.db"},
        {"a..b", "a..b"},
        {"back\\slash.db", "back\\slash.db"},  // an ordinary character here
    };
    for (const auto& c : cases) {
        TFWDataOperate::SetCacheFileName(c.name);
        EXPECT_EQ((CacheFolder() / c.file).string(), TFWDataOperate::GetCacheFilePath());
        TFWDataOperate cache;
        ASSERT_TRUE(cache.SaveTrace(c.name));
        EXPECT_EQ(0600u, Mode(CacheFolder() / c.file)) << c.name;
    }
    fwtest::ScopedCodePage gbk("GBK");
    TFWDataOperate::SetCacheFileName("\xBB\xBA\xB4\xE6.db");  // 缓存.db in GBK: the file's own bytes
    TFWDataOperate{}.SaveTrace("gbk");
    EXPECT_TRUE(fs::is_regular_file(CacheFolder() / "\xBB\xBA\xB4\xE6.db"));
}

TEST_F(FWDataOperateTest, NameWithAFolderPartIsRefused) {
    const std::string outside = (home_.Path() / "outside.db").string();
    const std::string refused[] = {"sub/x.db", outside, "..", ".", "../escape.db", "fernwk.lock", std::string("a\0b", 3), "x/"};
    for (const auto& name : refused) {
        TFWDataOperate::SetCacheFileName(name);
        EXPECT_THROW(TFWDataOperate{}, std::invalid_argument) << name;
        EXPECT_THROW(TFWDataOperate::GetCacheFilePath(), std::invalid_argument) << name;
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(home_.DataHome() / "Quillon" / "escape.db"));
    EXPECT_FALSE(fs::exists(CacheFolder() / "sub"));
    EXPECT_FALSE(fs::exists(CacheFolder() / "fernwk.lock"));
}

TEST_F(FWDataOperateTest, ThreadsSavingAtOnceGetDistinctNumbers) {
    constexpr int kThreads = 4, kSaves = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int n = 0; n < kSaves; ++n) {
                try {
                    TFWDataOperate cache;  // one accessor per upload, as workers have
                    const std::string url = std::to_string(t) + "-" + std::to_string(n);
                    if (!cache.SaveTrace(url)) ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failures);
    ExpectDistinctEntriesNumberedOneTo(kThreads * kSaves);
}

TEST_F(FWDataOperateTest, SettingsChangedWhileAccessorsAreCreated) {
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int n = 0; !stop; ++n) {
            TFWDataOperate::SetCacheFileName(n % 2 == 0 ? "a.db" : "b.db");
            TFWDataOperate::SetCacheItemMaxCount(n % 2 == 0 ? 0 : -1);
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> stored{0};
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&] {
            for (int n = 0; n < 25; ++n) stored += TFWDataOperate{}.SaveTrace("u") ? 1 : 0;
        });
    }
    for (auto& worker : workers) worker.join();
    stop = true;
    host.join();
    std::size_t total = 0;
    for (const char* name : {"a.db", "b.db", "usertrace.db"}) {
        if (!fs::exists(CacheFolder() / name)) continue;
        Strings lines;
        TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{(CacheFolder() / name).string()})
            .ReadSectionValues(u"usertrace", lines);
        total += lines.size();
    }
    EXPECT_EQ(50, stored);
    EXPECT_EQ(50u, total);
}

TEST_F(FWDataOperateTest, ProcessesSavingAtOnceLoseNothing) {
    constexpr int kProcesses = 4, kSaves = 200;
    std::vector<std::unique_ptr<Process>> savers;
    std::vector<std::unique_ptr<fwtest::TempDir>> runtimeDirs;
    for (int p = 0; p < kProcesses; ++p) {
        // Each with an environment of its own: the lock must not depend on it.
        runtimeDirs.push_back(std::make_unique<fwtest::TempDir>());
        savers.push_back(std::make_unique<Process>(
            std::vector<std::string>{"save", std::to_string(kSaves), "p" + std::to_string(p) + "-"},
            std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", runtimeDirs.back()->Path().string()}}));
    }
    for (auto& saver : savers) EXPECT_EQ(0, saver->Wait(60s));
    ExpectDistinctEntriesNumberedOneTo(kProcesses * kSaves);
}

TEST_F(FWDataOperateTest, ProcessKilledWhileHoldingTheLockBlocksNoOne) {
    TFWDataOperate::InitCacheLock();  // makes the cache folder
    Process holder({"hold", CacheFolder().string()});
    ASSERT_EQ("held 0", holder.ReadLine(kProcessDeadline));
    holder.Kill();
    Process saver({"save", "1", "after-"});
    EXPECT_EQ(0, saver.Wait(kProcessDeadline));
    EXPECT_EQ(Strings{"1=after-1"}, Entries());
}

TEST_F(FWDataOperateTest, ChildStartedWhileTheLockIsHeldDoesNotKeepIt) {
    TFWDataOperate::InitCacheLock();
    Process holder({"hold", CacheFolder().string(), "child"});
    const std::optional<std::string> line = holder.ReadLine(kProcessDeadline);
    ASSERT_TRUE(line && line->starts_with("held "));
    const pid_t child = std::stoi(line->substr(5));
    ASSERT_GT(child, 0);
    struct ChildReaper {
        pid_t pid;
        ~ChildReaper() { kill(pid, SIGKILL); }  // a grandchild of the test; its parent reaps it
    } reaper{child};
    // The child holds no descriptor of the lock file...
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
        std::error_code ec;
        EXPECT_NE("fernwk.lock", fs::read_symlink(entry.path(), ec).filename()) << entry.path();
    }
    // ...so once its parent dies holding the lock, others get it while the child lives on.
    holder.Kill();
    Process saver({"save", "1", "after-"});
    EXPECT_EQ(0, saver.Wait(kProcessDeadline));
    EXPECT_EQ(0, kill(child, 0));
}

TEST_F(FWDataOperateTest, WithoutAHomeTheCacheLiesBesideTheExecutable) {
    fwtest::TempDir install;
    const fs::path program = install / "host";
    fs::copy_file(Process::HelperPath(), program);
    Process saver({"save", "1", "u"}, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}}, program);
    EXPECT_EQ(0, saver.Wait(kProcessDeadline));
    const fs::path file = install / "Quillon/FW/usertrace.db";
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(0700u, Mode(install / "Quillon"));
    EXPECT_EQ(0600u, Mode(file));
    Strings lines;
    TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{file.string()}).ReadSectionValues(u"usertrace", lines);
    EXPECT_EQ(Strings{"1=u1"}, lines);
}

// ---- Numbering and counting on caches of many entries ----

// Runs `sql` on the cache file through a plain connection, for filling it fast and for rows
// that only a hand or another program would write.
void ExecOnCacheFile(const fs::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &raw));
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
    char* error = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(SQLITE_OK, rc) << sql << ": " << message;
}

// One step in making a cache: the keys first..last inserted in that order as the library
// writes them ("v<key>" as value), deleted, or one key of any name inserted.
struct CacheStep {
    enum Kind { Insert, Delete, InsertName } kind;
    std::int64_t first = 0, last = 0;
    std::string name;
};
CacheStep AddKeys(std::int64_t first, std::int64_t last) { return {CacheStep::Insert, first, last, {}}; }
CacheStep AddKeys(std::int64_t key) { return AddKeys(key, key); }
CacheStep RemoveKeys(std::int64_t first, std::int64_t last) { return {CacheStep::Delete, first, last, {}}; }
CacheStep RemoveKeys(std::int64_t key) { return RemoveKeys(key, key); }
CacheStep AddName(std::string name) { return {CacheStep::InsertName, 0, 0, std::move(name)}; }

class FWDataOperateLargeCacheTest : public FWDataOperateTest {
protected:
    static constexpr std::int64_t kMany = 3000;

    // Empties the cache, applies `steps` to the section "usertrace" and then writes keys of
    // another section, so that the newest rows of the file belong to no cache entry.
    void MakeCache(const std::vector<CacheStep>& steps) {
        Store()->Clear();
        Store()->WriteString(u"usertrace", u"seed", u"");  // makes the section row
        const std::string section = "(SELECT SectionID FROM Sections WHERE SectionName='usertrace')";
        for (const CacheStep& step : steps) {
            const std::string range = std::to_string(step.first) + " AND " + std::to_string(step.last);
            switch (step.kind) {
                case CacheStep::Insert:
                    ExecOnCacheFile(CacheFile(), "WITH RECURSIVE n(k) AS (SELECT " + std::to_string(step.first) +
                                             " UNION ALL SELECT k+1 FROM n WHERE k<" + std::to_string(step.last) +
                                             ") INSERT INTO Keys(SectionID,KeyName,KeyValue) SELECT " + section +
                                             ",k,'v'||k FROM n");
                    break;
                case CacheStep::Delete:
                    ExecOnCacheFile(CacheFile(), "DELETE FROM Keys WHERE SectionID=" + section + " AND KeyName GLOB '[0-9]*'"
                                             " AND CAST(KeyName AS INTEGER) BETWEEN " + range);
                    break;
                case CacheStep::InsertName:
                    ExecOnCacheFile(CacheFile(), "INSERT INTO Keys(SectionID,KeyName,KeyValue) VALUES(" + section + ",'" +
                                             step.name + "','v" + step.name + "')");
                    break;
            }
        }
        Store()->DeleteKey(u"usertrace", u"seed");
        const auto store = Store();
        for (const char16_t* key : {u"1", u"900000", u"zz"}) store->WriteString(u"other", key, u"x");
    }
};

TEST_F(FWDataOperateLargeCacheTest, NextNumberOnACacheOfManyEntries) {
    constexpr std::int64_t N = kMany;
    constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
    const struct {
        const char* what;
        std::vector<CacheStep> steps;
        std::int64_t next;
    } cases[] = {
        {"numbered in order", {AddKeys(1, N)}, N + 1},
        {"gaps below the highest", {AddKeys(1, N), RemoveKeys(100, 199), RemoveKeys(N - 1)}, N + 1},
        {"highest entries deleted", {AddKeys(1, N), RemoveKeys(N - 9, N)}, N - 9},
        {"every entry deleted", {AddKeys(1, N), RemoveKeys(1, N)}, 1},
        {"newest name is no number", {AddKeys(1, N), AddName("abc")}, N + 1},
        {"newest name has a leading zero", {AddKeys(1, N), AddName("0" + std::to_string(N + 5))}, N + 6},
        {"names that are no number among the numbers", {AddName("x"), AddKeys(1, N / 2), AddName("-7"),
                                                        AddKeys(N / 2 + 1, N)}, N + 1},
        {"newest number's successor taken", {AddKeys(1, 999), AddKeys(1001, N), AddKeys(1000)}, N + 1},
        {"largest number is the newest", {AddKeys(1, N), AddKeys(kLargest)}, N + 1},
        {"largest number and a gap below", {AddKeys(1, N), RemoveKeys(500), AddKeys(kLargest)}, 500},
        {"numbering goes on after the largest", {AddKeys(1, N), AddKeys(kLargest), AddKeys(N + 1)}, N + 2},
        // Not the highest plus one: rows written out of number order (by hand) give one above
        // the newest when that is free. Unique all the same.
        {"written out of number order", {AddKeys(5 * N), AddKeys(1, N)}, N + 1},
    };
    CapturedDebugOutput debug;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeCache(c.steps);
        const Strings before = Entries();
        TFWDataOperate cache;
        debug.Take();
        ASSERT_TRUE(cache.SaveTrace("new"));
        EXPECT_EQ((Strings{kMaxIDMessage, std::to_string(before.size())}), debug.Take());
        Strings after = Entries();
        const std::string added = std::to_string(c.next) + "=new";
        const auto it = std::find(after.begin(), after.end(), added);
        ASSERT_NE(after.end(), it) << "expected " << added;
        after.erase(it);
        EXPECT_EQ(before, after);  // nothing overwritten, nothing lost
    }
}

TEST_F(FWDataOperateLargeCacheTest, ProcessesSavingAtOnceIntoALargeCacheLoseNothing) {
    constexpr int kProcesses = 6, kSaves = 40;
    MakeCache({AddKeys(1, kMany), RemoveKeys(10, 2000), RemoveKeys(kMany - 4, kMany)});
    const Strings before = Entries();
    std::vector<std::unique_ptr<Process>> savers;
    for (int p = 0; p < kProcesses; ++p)
        savers.push_back(std::make_unique<Process>(
            std::vector<std::string>{"save", std::to_string(kSaves), "p" + std::to_string(p) + "-"}));
    for (auto& saver : savers) EXPECT_EQ(0, saver->Wait(60s));
    // The old entries unchanged; the new ones numbered on from the highest left, one each.
    TFWUSerTraceArry traces;
    TFWDataOperate{}.LoadTraces(traces);
    std::map<std::int32_t, std::string> added;
    Strings kept;
    for (const auto& t : traces) {
        if (t.URL.starts_with("v"))
            kept.push_back(std::to_string(t.ID) + "=" + t.URL);
        else
            EXPECT_TRUE(added.emplace(t.ID, t.URL).second) << t.ID;
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(before, kept);
    std::set<std::string> urls;
    for (const auto& [id, url] : added) urls.insert(url);
    EXPECT_EQ(static_cast<std::size_t>(kProcesses * kSaves), urls.size());
    ASSERT_EQ(static_cast<std::size_t>(kProcesses * kSaves), added.size());
    EXPECT_EQ(kMany - 4, added.begin()->first);
    EXPECT_EQ(kMany - 5 + kProcesses * kSaves, added.rbegin()->first);
}

TEST_F(FWDataOperateLargeCacheTest, ItemLimitCountsTheEntriesOfTheCacheOnly) {
    // Keys of other sections, and rows that name no section or no integer one, are no entries.
    const auto makeCache = [&] {
        MakeCache({AddKeys(1, kMany), RemoveKeys(7, 506)});
        ExecOnCacheFile(CacheFile(), "INSERT INTO Keys(SectionID,KeyName,KeyValue) VALUES(NULL,'n','x'),('t','t','x'),(-5,'m','x')");
    };
    constexpr std::int64_t kEntries = kMany - 500;
    const struct {
        std::int64_t limit;
        bool emptied;
    } cases[] = {{kEntries, false}, {kEntries + 1, false}, {kEntries - 1, true}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        makeCache();
        TFWDataOperate::SetCacheItemMaxCount(static_cast<std::int32_t>(c.limit));
        TFWDataOperate cache;
        TFWDataOperate::SetCacheItemMaxCount(0);
        EXPECT_EQ(c.emptied ? 0u : static_cast<std::size_t>(kEntries), EntryCount());
        EXPECT_EQ(c.emptied ? std::nullopt : std::optional<std::string>("x"), Store()->ReadString(u"other", u"zz"));
    }
}

// ----- Damaged files, links and names that belong to other files --------------------------

constexpr char kGarbage[] = "garbage garbage garbage garbage garbage garbage garbage garbage garbage";

// Runs `sql` on `file` through a connection of its own.
void RawExec(const fs::path& file, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &raw));
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql, nullptr, nullptr, nullptr)) << sql;
}

// The number of tables, indexes and triggers in `file`.
std::size_t SchemaObjects(const fs::path& file) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
    std::size_t count = 0;
    sqlite3_exec(
        raw, "SELECT name FROM sqlite_master",
        [](void* out, int, char**, char**) {
            ++*static_cast<std::size_t*>(out);
            return 0;
        },
        &count, nullptr);
    return count;
}

// The descriptors this process has open on `path`.
int DescriptorsOf(const fs::path& path) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == path) ++count;
    }
    return count;
}

// Processes that meet a damaged file at once: each replaces it or waits for the one that
// does, and none finds the path empty or writes to a file that was replaced. Without that
// care, a few rounds in a hundred lost an upload; the rounds make such a fault show nearly
// every time.
TEST_F(FWDataOperateTest, ReplacingADamagedFileAcrossProcessesLosesNothing) {
    constexpr int kRounds = 100, kProcesses = 12, kSaves = 5;
    fs::create_directories(CacheFolder());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // A new damaged file each round, as a crash would leave one.
            const fs::path damaged = CacheFolder() / "damaged";
            std::ofstream(damaged) << kGarbage;
            fs::rename(damaged, CacheFile());
        }
        const fs::path start = home_.Path() / ("start" + std::to_string(round));
        std::vector<std::unique_ptr<Process>> savers;
        for (int p = 0; p < kProcesses; ++p)
            savers.push_back(std::make_unique<Process>(std::vector<std::string>{
                "save", std::to_string(kSaves), "p" + std::to_string(p) + "-", start.string()}));
        std::this_thread::sleep_for(20ms);  // most of them are waiting by now; the rest come soon
        std::ofstream(start).close();
        bool allSaved = true;
        for (auto& saver : savers) {
            const std::optional<int> code = saver->Wait(60s);
            EXPECT_EQ(0, code);
            allSaved = allSaved && code == 0;
        }
        ExpectDistinctEntriesNumberedOneTo(kProcesses * kSaves);
        if (!allSaved || HasFailure()) break;
    }
    // No replacement is left half-made.
    EXPECT_FALSE(fs::exists(CacheFolder() / "usertrace.db-fresh"));
}

// The leftover journal of a file that is replaced is no journal of the fresh cache: left
// there, it would be rolled back into the fresh file. (A journal that SQLite can roll back
// into a damaged file it rolls back when it opens that file; one beside a link it never
// reads.)
TEST_F(FWDataOperateTest, LeftoverJournalStaysOutOfTheReplacement) {
    fs::create_directories(CacheFolder());
    {
        // A real hot journal, as a crash in the middle of a write leaves one: taken from
        // another database while a transaction is open.
        const fs::path other = CacheFolder() / "other.db";
        TDISQLite3IniFileDb store(TDISQLite3IniFileDb::FileSystemPath{other.string()});
        for (int n = 1; n <= 50; ++n)
            store.WriteString(u"usertrace", platform::AnsiToWide(std::to_string(n)), platform::AnsiToWide(std::string(500, 'o')));
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(other.c_str(), &raw));
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
        // As the library writes: without waiting for the disk, so the journal counts its
        // pages by its length.
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "PRAGMA synchronous=off; BEGIN; DELETE FROM Keys;", nullptr, nullptr, nullptr));
        ASSERT_TRUE(fs::exists(other.string() + "-journal"));
        fs::copy_file(other.string() + "-journal", CacheFile().string() + "-journal");
        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    fs::create_symlink(CacheFolder() / "other.db", CacheFile());
    TFWDataOperate cache;
    ASSERT_TRUE(cache.SaveTrace("fresh"));
    TFWUSerTraceArry traces;
    TFWDataOperate{}.LoadTraces(traces);
    ASSERT_EQ(1u, traces.size());
    EXPECT_EQ(1, traces[0].ID);
    EXPECT_EQ("fresh", traces[0].URL);
    EXPECT_FALSE(fs::exists(CacheFile().string() + "-journal"));
}

// Damage that a replay meets, reading the entries or deleting a delivered one, replaces the
// file with one that holds the entries that read back, and ends the replay. The delivered
// entry that could not be deleted awaits its deletion, known by number and address
// together, until the next deletion takes it.
TEST_F(FWDataOperateTest, DamageMetByAReplayReplacesTheFileAndEndsIt) {
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("a"));
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("b"));
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("c"));
    const Strings all = {"1=a", "2=b", "3=c"};

    fwtest::ZeroRootPage(CacheFile(), "iKeySectionID");
    TFWUSerTraceArry traces;
    EXPECT_FALSE(TFWDataOperate{}.LoadTraces(traces));
    EXPECT_TRUE(traces.empty());
    EXPECT_EQ(all, Entries());
    EXPECT_EQ(8u, SchemaObjects(CacheFile()));

    fwtest::ZeroRootPage(CacheFile(), "iKeySectionID");
    {
        TFWDataOperate replay;
        EXPECT_ANY_THROW(replay.DeleteTrace(1, "a"));
        EXPECT_TRUE(TFWDataOperate::AwaitsDeletion(1, "a"));
        EXPECT_FALSE(TFWDataOperate::AwaitsDeletion(1, "b"));
        EXPECT_FALSE(TFWDataOperate::AwaitsDeletion(2, "a"));
        EXPECT_EQ(all, Entries());
        EXPECT_TRUE(replay.DeleteTrace(1, "a"));
    }
    EXPECT_FALSE(TFWDataOperate::AwaitsDeletion(1, "a"));
    EXPECT_EQ((Strings{"2=b", "3=c"}), Entries());
    EXPECT_FALSE(fs::exists(CacheFolder() / "usertrace.db-fresh"));
}

// The result of PRAGMA integrity_check on `file`, its rows joined.
std::string IntegrityCheck(const fs::path& file) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
    std::string rows;
    sqlite3_exec(
        raw, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] != nullptr ? values[0] : "NULL";
            return 0;
        },
        &rows, nullptr);
    return rows;
}

// Damage that the engine does not report as it reads, as a zeroed sector or a file cut
// within a page leaves it: the index iKeySectionID emptied, alone or with the cells of the
// first rows zeroed while the key index still names them (the two indexes then disagree on
// whether the next number is free); the Sections name index's cell zeroed (the section is
// hidden from it, and a second section of the name would hide the first's entries); that cell
// and the section's row zeroed (a new section row takes the lost one's number, and its keys
// with it). A save
// must neither overwrite an entry nor write where the replay does not read: the file is
// replaced, keeping what reads back, and the entry saved into the fresh file, where the
// replay reads every one of them.
TEST_F(FWDataOperateTest, SaveMeetingDamageTheEngineDoesNotReportReplacesTheFile) {
    const auto url = [](int n) {
        return "http://127.0.0.1:8080/v1/do?data_security_level=1&do_data=" + std::string(64, 'A') + std::to_string(n);
    };
    const auto pageSize = [](const fs::path& file) {
        const std::string header = fwtest::ReadFile(file).substr(0, 100);
        return static_cast<std::size_t>(static_cast<unsigned char>(header[16]) * 256u +
                                        static_cast<unsigned char>(header[17]));
    };
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::size_t readBack;  // at least this many entries still read back
    } cases[] = {
        {"section index emptied",
         [&](const fs::path& f) { fwtest::ZeroRootPageBytes(f, "iKeySectionID", 3, pageSize(f)); }, 20},
        {"section index emptied, first rows' cells zeroed",
         [&](const fs::path& f) {
             fwtest::ZeroRootPageBytes(f, "iKeySectionID", 3, pageSize(f));
             // The cells lie at the end of the page, the first row's last.
             fwtest::ZeroRootPageBytes(f, "Keys", pageSize(f) - 512, pageSize(f));
         },
         10},
        {"section name index's cell zeroed",
         [&](const fs::path& f) {
             fwtest::ZeroRootPageBytes(f, "sqlite_autoindex_Sections_1", pageSize(f) - 512, pageSize(f));
         },
         20},
        {"section row and its name index's cell zeroed, first rows' cells zeroed",
         [&](const fs::path& f) {
             for (const char* name : {"Sections", "sqlite_autoindex_Sections_1", "Keys"})
                 fwtest::ZeroRootPageBytes(f, name, pageSize(f) - 512, pageSize(f));
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(CacheFolder());
        for (int n = 1; n <= 20; ++n) ASSERT_TRUE(TFWDataOperate{}.SaveTrace(url(n)));
        c.damage(CacheFile());
        std::set<std::string> expected;
        for (const auto& [key, value] : TDISQLite3IniFileDb::ReadableKeys(
                 TDISQLite3IniFileDb::FileSystemPath{CacheFile().string()}, u"usertrace"))
            expected.insert(platform::WideToAnsi(value));
        ASSERT_GE(expected.size(), c.readBack);

        ASSERT_TRUE(TFWDataOperate{}.SaveTrace(url(100)));
        expected.insert(url(100));
        TFWUSerTraceArry traces;
        EXPECT_TRUE(TFWDataOperate{}.LoadTraces(traces));
        std::set<std::string> replayed;
        std::set<std::int32_t> ids;
        for (const auto& t : traces) {
            replayed.insert(t.URL);
            ids.insert(t.ID);
        }
        // Every entry that read back, and the new one; the save may have made more read back
        // (the section row it wrote finds the lost section's keys again).
        EXPECT_TRUE(std::includes(replayed.begin(), replayed.end(), expected.begin(), expected.end()))
            << replayed.size() << " replayed, " << expected.size() << " expected";
        EXPECT_EQ(traces.size(), ids.size());
        EXPECT_EQ("ok", IntegrityCheck(CacheFile()));
    }
    EXPECT_FALSE(fs::exists(CacheFolder() / "usertrace.db-fresh"));
}

// A file cut within its 100-byte header reads short: what is left of the header still
// tells damage (here a schema format of 33), so the file is replaced rather than every save
// failing on it.
TEST_F(FWDataOperateTest, HeaderCutShortShowingDamageIsReplaced) {
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("before"));
    {
        std::fstream bytes(CacheFile(), std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(47);
        bytes.put('\x21');
    }
    fs::resize_file(CacheFile(), 80);
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("after"));
    EXPECT_EQ(Strings{"1=after"}, Entries());
    EXPECT_EQ("ok", IntegrityCheck(CacheFile()));
}

// A byte changed in the schema text on page 1 leaves every table, index and trigger in place
// by name, while a statement of the cache's no longer prepares: the engine reports a plain
// error, not corruption. That is damage all the same, whether the file was set up by this
// process before (its schema version unchanged, so the set-up is skipped) or not.
TEST_F(FWDataOperateTest, SchemaTextChangedInPlaceIsReplaced) {
    const auto changeText = [](const fs::path& file, const std::string& from, const std::string& to) {
        std::string bytes = fwtest::ReadFile(file);
        const std::size_t at = bytes.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(to.data(), static_cast<std::streamsize>(to.size()));
    };
    const struct {
        const char* from;
        const char* to;
    } changes[] = {{"KeyValue TEXT", "KeyVdlue TEXT"}, {"SectionName TEXT", "SectionNbme TEXT"}};
    for (const auto& change : changes) {
        for (const bool setUpBefore : {true, false}) {
            SCOPED_TRACE(std::string(change.to) + (setUpBefore ? ", set up by this process" : ", not set up"));
            fs::remove_all(CacheFolder());
            ASSERT_TRUE(TFWDataOperate{}.SaveTrace("first"));
            changeText(CacheFile(), change.from, change.to);
            // Forgets the files set up, as a process of its own would know none.
            if (!setUpBefore) TFWDataOperate::FreeCacheLock();
            TFWDataOperate cache;
            ASSERT_TRUE(cache.SaveTrace("after"));
            // "first" cannot be read from the damaged file and is lost with it.
            EXPECT_EQ(Strings{"1=after"}, Entries());
            EXPECT_EQ(8u, SchemaObjects(CacheFile()));
            EXPECT_EQ("ok", IntegrityCheck(CacheFile()));
        }
    }
    EXPECT_FALSE(fs::exists(CacheFolder() / "usertrace.db-fresh"));
}

// A cache under such a name would be another cache's journal, or be replaced or locked by it.
TEST_F(FWDataOperateTest, NamesOfOtherFilesAreRefused) {
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("kept"));
    const struct {
        std::string name;
        bool refused;
    } cases[] = {
        {"usertrace.db-journal", true}, {"my.db-wal", true},      {"my.db-shm", true},
        {"fernwk.lock", true},          {"usertrace.db.replay.lock", true}, {"x.lock", true},
        {"usertrace.db-fresh", true},   {"my.db-fresh", true},    {"my.db-fresh-journal", true},
        {"journal", false},             {"my-journal.db", false}, {"x.lockfile", false},
        {"x-fresh.db", false},          {"lock", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFWDataOperate::SetCacheFileName(c.name);
        if (c.refused) {
            EXPECT_THROW(TFWDataOperate{}, std::invalid_argument);
            EXPECT_THROW(TFWDataOperate::GetCacheFilePath(), std::invalid_argument);
            if (c.name != "fernwk.lock") {
                EXPECT_FALSE(fs::exists(CacheFolder() / c.name));
            }
        } else {
            EXPECT_TRUE(TFWDataOperate{}.SaveTrace("other"));
            EXPECT_TRUE(fs::is_regular_file(CacheFolder() / c.name));
        }
    }
    TFWDataOperate::SetCacheFileName("");
    EXPECT_EQ(Strings{"1=kept"}, Entries());
}

// A link at the cache path counts as a file that is no cache: it is replaced by a fresh
// cache, and nothing is written through it. The folders may be links as the user made them.
TEST_F(FWDataOperateTest, LinkAtTheCachePathIsReplacedAndTheFileOutsideStaysUnchanged) {
    fwtest::TempDir outside;
    const fs::path otherCache = outside / "other.db";
    TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{otherCache.string()}).WriteString(u"usertrace", u"1", u"theirs");
    std::ofstream(outside / "text") << "not a cache";
    fs::create_directories(outside / "folder");
    const struct {
        const char* what;
        fs::path target;
    } cases[] = {
        {"another cache", otherCache},
        {"a file that is no cache", outside / "text"},
        {"a missing file", outside / "missing.db"},
        {"a folder", outside / "folder"},
        {"an empty file", [&] {
             std::ofstream(outside / "empty").close();
             return outside / "empty";
         }()},
    };
    fs::create_directories(CacheFolder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = fs::is_regular_file(c.target) ? fwtest::ReadFile(c.target) : "";
        fs::remove(CacheFile());
        fs::create_symlink(c.target, CacheFile());
        TFWDataOperate cache;
        EXPECT_TRUE(cache.SaveTrace("mine"));
        EXPECT_FALSE(fs::is_symlink(CacheFile()));
        EXPECT_EQ(0600u, Mode(CacheFile()));
        EXPECT_EQ(Strings{"1=mine"}, Entries());
        if (fs::is_regular_file(c.target)) {
            EXPECT_EQ(before, fwtest::ReadFile(c.target));
        }
    }
    EXPECT_FALSE(fs::exists(outside / "missing.db"));
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    for (const char* leftover : {"other.db-journal", "text-journal", "empty-journal"})
        EXPECT_FALSE(fs::exists(outside / leftover)) << leftover;
    Strings theirs;
    TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{otherCache.string()}).ReadSectionValues(u"usertrace", theirs);
    EXPECT_EQ(Strings{"1=theirs"}, theirs);

    // The cache folder itself may be a link the user made.
    fs::remove_all(home_.DataHome() / "Quillon");
    fs::create_directories(home_.DataHome() / "Quillon");
    fs::create_directories(outside / "FW");
    fs::create_directory_symlink(outside / "FW", CacheFolder());
    EXPECT_TRUE(TFWDataOperate{}.SaveTrace("through the folder link"));
    EXPECT_TRUE(fs::is_regular_file(outside / "FW/usertrace.db"));
}

TEST_F(FWDataOperateTest, AccessorReopensAFileReplacedUnderIt) {
    TFWDataOperate cache;
    ASSERT_TRUE(cache.SaveTrace("in the old file"));
    const auto replace = [&](const std::string& entry) {
        const fs::path made = CacheFolder() / "made.db";
        TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{made.string()}).WriteString(u"usertrace", u"1", platform::AnsiToWide(entry));
        fs::rename(made, CacheFile());
    };
    replace("first");
    ASSERT_TRUE(cache.SaveTrace("saved"));
    EXPECT_EQ((Strings{"1=first", "2=saved"}), Entries());
    replace("second");
    TFWUSerTraceArry traces;
    cache.LoadTraces(traces);
    ASSERT_EQ(1u, traces.size());
    EXPECT_EQ("second", traces[0].URL);
    replace("third");
    cache.DeleteTrace(1, "third");
    EXPECT_TRUE(Entries().empty());
}

// Opening a file this process has set up skips the schema's statements; a file changed or
// replaced since then gets them again, as any file does.
TEST_F(FWDataOperateTest, FileChangedSinceItWasSetUpIsSetUpAgain) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"unchanged", [](const fs::path&) {}},
        {"a table dropped by hand", [](const fs::path& file) { RawExec(file, "DROP TABLE Keys"); }},
        {"a trigger dropped by hand", [](const fs::path& file) { RawExec(file, "DROP TRIGGER k"); }},
        {"emptied in place", [](const fs::path& file) { fs::resize_file(file, 0); }},
        {"replaced by an empty file",
         [](const fs::path& file) {
             std::ofstream(file.string() + ".new").close();
             fs::rename(file.string() + ".new", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(CacheFile());
        ASSERT_TRUE(TFWDataOperate{}.SaveTrace("first"));
        c.change(CacheFile());
        TFWDataOperate cache;
        ASSERT_TRUE(cache.SaveTrace("after"));
        cache.DeleteTrace(1, "first");
        cache.DeleteTrace(1, "after");
        cache.DeleteTrace(2, "after");
        EXPECT_TRUE(Entries().empty());  // the trigger k removed the section again
        EXPECT_EQ(8u, SchemaObjects(CacheFile()));
    }
    // A foreign database in place of a file set up before is still refused as such.
    fs::remove(CacheFile());
    ASSERT_TRUE(TFWDataOperate{}.SaveTrace("first"));
    const fs::path foreign = CacheFolder() / "foreign.db";
    RawExec(foreign, "CREATE TABLE Keys(x); INSERT INTO Keys VALUES('mine')");
    fs::rename(foreign, CacheFile());
    EXPECT_THROW(TFWDataOperate{}, fw::EDISQLite3IniFileDb);
}

// ----- Saves when descriptors run short ---------------------------------------------------

TEST_F(FWDataOperateTest, EachAccessorHoldsTheLockDescriptorOfItsOwnFromItsCreation) {
    const fs::path lockFile = CacheFolder() / "fernwk.lock";
    {
        TFWDataOperate first, second, third;
        EXPECT_EQ(3, DescriptorsOf(lockFile));
        // Taking and giving back the lock opens nothing more.
        ASSERT_TRUE(second.SaveTrace("u"));
        EXPECT_EQ(3, DescriptorsOf(lockFile));
    }
    EXPECT_EQ(0, DescriptorsOf(lockFile));

    // With no descriptor left, the creation fails, and nothing stays open.
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int lowestFree = [] {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(fd);
        return fd;
    }();
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    bool failed = false;
    try {
        TFWDataOperate cache;
    } catch (...) {
        failed = true;
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    EXPECT_TRUE(failed);
    EXPECT_EQ(0, DescriptorsOf(lockFile));
    EXPECT_EQ(0, DescriptorsOf(CacheFile()));
}

// A save that cannot open SQLite's journal is tried again until it can, within its bound,
// and the debugger output says when one is given up.
TEST_F(FWDataOperateTest, SaveThatCannotOpenItsJournalIsRetriedWithinItsBound) {
    TFWDataOperate cache;
    ASSERT_TRUE(cache.SaveTrace("first"));
    const fs::path journal = CacheFile().string() + "-journal";
    CapturedDebugOutput debug;

    fs::create_directory(journal);  // no journal can be made while a folder stands there
    fw::detail::SetSaveRetryBound(300ms);
    EXPECT_FALSE(cache.SaveTrace("given up"));
    const Strings messages = debug.Take();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("TFWDataOperate.SaveTrace gave up after ")) << messages.back();

    fw::detail::SetSaveRetryBound(60s);
    std::thread mend([&] {
        std::this_thread::sleep_for(300ms);
        fs::remove(journal);
    });
    EXPECT_TRUE(cache.SaveTrace("retried"));
    mend.join();
    for (const std::string& message : debug.Take()) EXPECT_FALSE(message.starts_with("TFWDataOperate.SaveTrace gave up"));
    EXPECT_EQ((Strings{"1=first", "2=retried"}), Entries());
}

// The texts of an upload address's or a post body's payload, deciphered.
std::string PayloadJson(const std::string& text) {
    const std::size_t at = text.find("do_data=") != std::string::npos ? text.find("do_data=") + 8
                                                                      : text.find("\"do_data\":\"") + 11;
    const std::size_t end = text.find_first_not_of("0123456789ABCDEF", at);
    return fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, text.substr(at, end - at));
}

// A host with 64 descriptors starts 100 uploads against a collector that refuses most of
// them: an upload may fail to start, but once its start returned 0 it is delivered or cached.
TEST_F(FWDataOperateTest, UploadsUnderADescriptorLimitAreDeliveredOrCached) {
    constexpr int kUploads = 100;
    std::atomic<int> requests{0};
    // Slow enough that workers pile up and use every descriptor the host has.
    fwtest::TestCollector collector([&requests](const fwtest::CollectedRequest&) {
        std::this_thread::sleep_for(50ms);
        return fwtest::Reply::Status(++requests % 20 == 0 ? 200 : 503);
    });
    Process host({"upload", std::to_string(kUploads), "64"},
                 {{"FERNWICK_SERVICE_URL", collector.Url()},
                  {"FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey)},
                  {"FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV)},
                  {"LC_ALL", "C.UTF-8"}});
    const std::optional<std::string> accepted = host.ReadLine(120s);
    ASSERT_TRUE(accepted && accepted->starts_with("accepted"));
    EXPECT_EQ("waited 0", host.ReadLine(120s));
    EXPECT_EQ(0, host.Wait(60s));  // also fails on a sanitizer's report

    std::set<std::string> payloads;
    for (const fwtest::CollectedRequest& request : collector.Requests())
        if (request.complete) payloads.insert(PayloadJson(request.body));
    Strings cached;
    Store()->ReadSectionValues(u"usertrace", cached);
    for (const std::string& line : cached) payloads.insert(PayloadJson(line));
    std::istringstream numbers(accepted->substr(8));
    int started = 0;
    for (int n; numbers >> n; ++started) {
        const std::string tail = "\"login_name\":\"event-" + std::to_string(n) + "\"}";
        EXPECT_TRUE(std::any_of(payloads.begin(), payloads.end(), [&](const std::string& json) { return json.ends_with(tail); }))
            << "upload " << n << " was neither delivered nor cached";
    }
    EXPECT_GT(started, 0);
}

}  // namespace

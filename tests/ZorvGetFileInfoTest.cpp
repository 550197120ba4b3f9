// Runs the built ZorvGetFileInfo as a caller would: a copy of the program in a temporary
// bin/ folder beside a temporary Service/ folder that holds stand-ins for FastMMFix and
// ZorvMultiVerProjInfo. The stand-ins record what they were given into a file (see
// tests/stubs/ZorvMultiVerProjInfoStub.c) and return the texts the test chooses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/TestSupport.h"

// The test process's environment, which ChildEnvironment copies for each run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Locale names that RunTool passes to the tool as LANG.
constexpr const char* kUtf8 = "en_US.UTF-8";
constexpr const char* kGbk = "zh_CN.GBK";
const std::string kGbkText = "\xBB\xFA\xC6\xF7\xC3\xFB\xB3\xC6";  // 机器名称 in GBK

// ---- running a program -------------------------------------------------------------

class Fd {
public:
    // Owns one descriptor and closes it at most once; -1 means none is held.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    // Close may be called early, as RunProgram does for the write ends; the destructor then has
    // nothing left to close.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct Pipe {
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends out of the child. The child still gets a write end as its
        // standard output or error, because a descriptor made by dup2 does not carry that flag.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = std::make_unique<Fd>(fds[0]);
        write = std::make_unique<Fd>(fds[1]);
    }
    std::unique_ptr<Fd> read, write;
};

// What one run of a program left behind: its exit status and every byte it wrote to standard
// output and standard error.
struct RunResult {
    int exitStatus = -1;  // as a shell sees it; 1000 + signal number when killed
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// The test's own environment without the locale and the stand-ins' variables, plus `set`.
std::vector<std::string> ChildEnvironment(const Environment& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LANG" || name.rfind("LC_", 0) == 0 || name.rfind("ZORV_STUB_", 0) == 0) continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

// Starts `program` with `args` (after its own name) and collects all it writes.
RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args, const Environment& set) {
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a program that reads it sees end of file at once
    // instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write->Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write->Get(), 2);

    // argv[0] is the path as given, which for a symbolic link is the link's own path.
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The char* arrays point into argStrings and envStrings, so both vectors must outlive the
    // posix_spawn call.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ChildEnvironment(set);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    // The parent's copies of the write ends must be closed, or read would never return 0 once the
    // child ends and the loop below would wait forever.
    out.write->Close();
    err.write->Close();

    RunResult result;
    // Both pipes are drained together, because reading only one of them could stall a child that
    // has filled the other pipe's buffer.
    pollfd fds[2] = {{out.read->Get(), POLLIN, 0}, {err.read->Get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // An interrupted poll is simply repeated; any other poll failure stops collecting with
        // what has been read so far.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A stream that has ended has its fd set to -1, which poll ignores from then on.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that exits with -2 shows 254, and one killed by signal 9 shows 1009.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

// ---- what the stand-ins recorded ---------------------------------------------------

struct Call {
    std::string exportName;
    // The size value that the library received along with its result fields.
    int size = 0;
    bool zeroed = false;
    std::string fileNameField;  // all 260 bytes
};

// Turns each pair of hex digits into one byte; an odd digit left at the end is ignored.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Record {
    std::vector<std::string> events;  // "FastMMFix", "load", an export's name, "unload"
    std::vector<Call> calls;
};

// Each line of the record becomes an event named by its first word. Only lines starting with Get
// are calls as well, and their remaining words are key=value pairs such as size=255 zeroed=1.
Record ParseRecord(const std::string& text) {
    Record record;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        record.events.push_back(first);
        if (first.rfind("Get", 0) != 0) continue;
        Call call;
        call.exportName = first;
        std::string word;
        while (words >> word) {
            const std::string key = word.substr(0, word.find('='));
            const std::string value = word.substr(word.find('=') + 1);
            if (key == "size") call.size = std::stoi(value);
            if (key == "zeroed") call.zeroed = value == "1";
            if (key == "name") call.fileNameField = FromHex(value);
        }
        record.calls.push_back(call);
    }
    return record;
}

// The file-name field the library should see: the argument, then zero bytes.
std::string FileNameField(const std::string& arg) {
    // resize pads with zero bytes up to 260, so a 9-byte argument is followed by 251 zeros.
    std::string field = arg;
    field.resize(260, '\0');
    return field;
}

using Events = std::vector<std::string>;

// ---- the installed program ---------------------------------------------------------

// What lies in the Service folder under one of the tool's library names.
enum class Lib { Missing, FastMMFix, FileInfo, FileInfoOnlyKvr, NotALibrary, Folder };

class ZorvGetFileInfoTest : public ::testing::Test {
protected:
    void SetUp() override { Install(dir_.Path()); }

    // The program in <root>/bin/, the stand-ins in <root>/Service/.
    void Install(const fs::path& root) {
        // root_ changes with every Install, so Program and Put then refer to the new tree.
        root_ = root;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "Service");
        // A copy, not a symbolic link: the program finds itself with links resolved.
        fs::copy_file(FW_ZORV_GET_FILE_INFO, Program(), fs::copy_options::overwrite_existing);
        Put("FastMMFix.so", Lib::FastMMFix);
        Put("ZorvMultiVerProjInfo.so", Lib::FileInfo);
    }

    fs::path Program() const { return root_ / "bin" / "ZorvGetFileInfo"; }

    void Put(const std::string& name, Lib lib) {
        const fs::path target = root_ / "Service" / name;
        // The target is removed first, so a file or folder left by an earlier case is replaced;
        // copy_file would fail on an existing target.
        fs::remove_all(target);
        switch (lib) {
            // Missing leaves nothing under that name.
            case Lib::Missing:
                break;
            case Lib::FastMMFix:
                fs::copy_file(FW_STUB_FASTMMFIX, target);
                break;
            case Lib::FileInfo:
                fs::copy_file(FW_STUB_FILEINFO, target);
                break;
            case Lib::FileInfoOnlyKvr:
                fs::copy_file(FW_STUB_FILEINFO_ONLY_KVR, target);
                break;
            case Lib::NotALibrary:
                // A plain text file under the library's name, which cannot be loaded as a library.
                std::ofstream(target) << "this is no library\n";
                break;
            case Lib::Folder:
                fs::create_directory(target);
                break;
        }
    }

    // One run in the locale `lang`, with `set` added to the environment; the record of
    // the run is in record_ afterwards. Every run must leave standard error empty.
    RunResult RunTool(const std::vector<std::string>& args, Environment set = {}, const char* lang = kUtf8) {
        fs::remove(recordPath_);
        // LANG and the record path override any entry of the same name in `set`.
        set["LANG"] = lang;
        set["ZORV_STUB_RECORD"] = recordPath_.string();
        RunResult result = RunProgram(Program(), args, set);
        EXPECT_EQ("", result.err) << "standard error must stay empty";
        record_ = ParseRecord(fs::exists(recordPath_) ? fwtest::ReadFile(recordPath_) : "");
        return result;
    }

    // The run of `arg` called `exportName` with the argument as its file name, or, when
    // `exportName` is null, loaded FastMMFix alone and printed nothing.
    void ExpectCalled(const RunResult& r, const char* exportName, const std::string& arg) {
        // Exit status 0 is expected in both cases.
        EXPECT_EQ(0, r.exitStatus);
        if (exportName == nullptr) {
            EXPECT_EQ("", r.out);
            // With no export, only FastMMFix leaves a mark: there is no load, call or unload.
            EXPECT_EQ(Events{"FastMMFix"}, record_.events);
            return;
        }
        ASSERT_EQ(1u, record_.calls.size());
        EXPECT_EQ(exportName, record_.calls[0].exportName);
        EXPECT_EQ(FileNameField(arg), record_.calls[0].fileNameField);
    }

    // Only the results that are given get set. As the empty cases of ExactBytesOnStandardOutput
    // show, an unset result prints as an empty field.
    static Environment Results(std::optional<std::string> r1, std::optional<std::string> r2 = std::nullopt,
                               std::optional<std::string> r3 = std::nullopt) {
        Environment env;
        if (r1) env["ZORV_STUB_RESULT1"] = *r1;
        if (r2) env["ZORV_STUB_RESULT2"] = *r2;
        if (r3) env["ZORV_STUB_RESULT3"] = *r3;
        return env;
    }

    fwtest::TempDir dir_;
    fs::path root_;
    // dir_ is declared before recordPath_, so the folder exists when this path is built.
    fs::path recordPath_ = dir_ / "record";
    Record record_;
};

// ---- exit codes and what gets loaded -----------------------------------------------

TEST_F(ZorvGetFileInfoTest, ExitCodesAndLoading) {
    const Events fastMMOnly{"FastMMFix"};
    const struct {
        const char* what;
        std::vector<std::string> args;
        Lib fastMM;
        Lib fileInfo;
        int exitStatus;  // -2, -1 and 0 as a shell sees them
        std::string out;
        Events events;
    } cases[] = {
        {"no argument: nothing is loaded", {}, Lib::FastMMFix, Lib::FileInfo, 254, "", {}},
        {"no argument and no FastMMFix", {}, Lib::Missing, Lib::FileInfo, 254, "", {}},
        {"FastMMFix missing", {"plan.kvr4"}, Lib::Missing, Lib::FileInfo, 255, "", {}},
        {"FastMMFix not a library", {"plan.kvr4"}, Lib::NotALibrary, Lib::FileInfo, 255, "", {}},
        {"FastMMFix a folder", {"plan.kvr4"}, Lib::Folder, Lib::FileInfo, 255, "", {}},
        {"FastMMFix missing, unknown suffix", {"plan.txt"}, Lib::Missing, Lib::FileInfo, 255, "", {}},
        {"empty argument", {""}, Lib::FastMMFix, Lib::FileInfo, 0, "", fastMMOnly},
        {"unknown suffix", {"plan.txt"}, Lib::FastMMFix, Lib::FileInfo, 0, "", fastMMOnly},
        {"known suffix",
         {"plan.kvr4"},
         Lib::FastMMFix,
         Lib::FileInfo,
         0,
         "*_*a-b-c*_*",
         {"FastMMFix", "load", "GetKvrFileInfos", "unload"}},
        {"only the first argument counts",
         {"plan.kvr4", "plan.zqe3"},
         Lib::FastMMFix,
         Lib::FileInfo,
         0,
         "*_*a-b-c*_*",
         {"FastMMFix", "load", "GetKvrFileInfos", "unload"}},
        {"file-information library missing", {"plan.kvr4"}, Lib::FastMMFix, Lib::Missing, 0, "", fastMMOnly},
        {"file-information library not a library", {"plan.hql9"}, Lib::FastMMFix, Lib::NotALibrary, 0, "",
         fastMMOnly},
        {"file-information library a folder", {"plan.zqe3"}, Lib::FastMMFix, Lib::Folder, 0, "", fastMMOnly},
        // A library lacking the export is released again without a call.
        {"export missing (hql9)", {"plan.hql9"}, Lib::FastMMFix, Lib::FileInfoOnlyKvr, 0, "",
         {"FastMMFix", "load", "unload"}},
        {"export missing (hql10)", {"plan.hql10"}, Lib::FastMMFix, Lib::FileInfoOnlyKvr, 0, "",
         {"FastMMFix", "load", "unload"}},
        {"export missing (zqe3)", {"plan.zqe3"}, Lib::FastMMFix, Lib::FileInfoOnlyKvr, 0, "",
         {"FastMMFix", "load", "unload"}},
        {"export missing (pzm12)", {"plan.pzm12"}, Lib::FastMMFix, Lib::FileInfoOnlyKvr, 0, "",
         {"FastMMFix", "load", "unload"}},
        {"export present in the partial library",
         {"plan.kvr4"},
         Lib::FastMMFix,
         Lib::FileInfoOnlyKvr,
         0,
         "*_*a-b-c*_*",
         {"FastMMFix", "load", "GetKvrFileInfos", "unload"}},
    };
    // Each case puts both library names afresh before its run, so the cases do not depend on their
    // order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put("FastMMFix.so", c.fastMM);
        Put("ZorvMultiVerProjInfo.so", c.fileInfo);
        // Results a, b and c are what the Kvr cases' expected output *_*a-b-c*_* is built from.
        const RunResult r = RunTool(c.args, Results("a", "b", "c"));
        EXPECT_EQ(c.exitStatus, r.exitStatus);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.events, record_.events);
    }
}

// ---- classification ----------------------------------------------------------------

TEST_F(ZorvGetFileInfoTest, EverySuffixInAnyAsciiCase) {
    const struct {
        std::string lower, upper, mixed;
        const char* exportName;
    } words[] = {
        {"kvr4", "KVR4", "KvR4", "GetKvrFileInfos"},   {"lzm9", "LZM9", "lZm9", "GetKvrFileInfos"},
        {"rvt4", "RVT4", "RvT4", "GetKvrFileInfos"},   {"swt4", "SWT4", "sWt4", "GetKvrFileInfos"},
        {"dvx9", "DVX9", "DvX9", "GetKvrFileInfos"},   {"fyq9", "FYQ9", "fYq9", "GetKvrFileInfos"},
        {"hql9", "HQL9", "HqL9", "GetHqlFileInfos"},   {"hql10", "HQL10", "hQl10", "GetHqlFileInfos"},
        {"zqe3", "ZQE3", "ZqE3", "GetZqeFileVersion"}, {"pzm12", "PZM12", "pZm12", "GetPzmFileInfos"},
    };
    // Ten suffixes in three spellings each make 30 runs.
    for (const auto& w : words) {
        for (const std::string& suffix : {w.lower, w.upper, w.mixed}) {
            // The library receives the argument exactly as typed, capitals included.
            const std::string arg = "/srv/Work Dir/Plan." + suffix;
            SCOPED_TRACE(arg);
            const RunResult r = RunTool({arg}, Results("r"));
            EXPECT_EQ(0, r.exitStatus);
            ASSERT_EQ(1u, record_.calls.size());
            EXPECT_EQ(w.exportName, record_.calls[0].exportName);
            EXPECT_EQ(FileNameField(arg), record_.calls[0].fileNameField);
            // A nonempty output shows that a result was printed; its exact form is checked in
            // ExactBytesOnStandardOutput.
            EXPECT_FALSE(r.out.empty());
        }
    }
}

TEST_F(ZorvGetFileInfoTest, SuffixIsTheTextAfterTheLastDot) {
    const struct {
        std::string arg;
        const char* exportName;  // null: kind 0, nothing is loaded or printed
        // Cases that name no locale run in UTF-8, and the GBK cases set theirs explicitly.
        const char* lang = kUtf8;
    } cases[] = {
        {"KVR4", "GetKvrFileInfos"},            // no dot: the whole text is the suffix
        {"/work/plan", nullptr},                //
        {"/work/dir.old/plan", nullptr},        // suffix "old/plan"
        {"/work/x.kvr4/plan", nullptr},         // suffix "kvr4/plan"
        {"/work/x.kvr4", "GetKvrFileInfos"},    // a folder's name is classified by its text
        {"plan.", nullptr},                     // empty suffix
        {"plan.kvr4.bak", nullptr},             //
        {"plan.bak.kvr4", "GetKvrFileInfos"},   //
        {"plan.kvr4 ", nullptr},                // no trimming
        {" plan.zqe3", "GetZqeFileVersion"},    //
        {"plan.kvr04", nullptr},                // near misses
        {"plan.hql1", nullptr},                 //
        {"plan.hql100", nullptr},               //
        {"plan.pzm1", nullptr},                 //
        {"plan.hql10", "GetHqlFileInfos"},      //
        {"plan\\kvr4", nullptr},                // "\" is no separator here
        {"plan.kvr4\\", nullptr},               //
        // Non-ASCII letters are never folded: full-width capitals and small letters,
        // the Kelvin sign and the long s (which Unicode case folding would turn into the
        // ASCII "k" and "s").
        {"plan.\xEF\xBC\xAB\xEF\xBC\xB6\xEF\xBC\xB2\xEF\xBC\x94", nullptr},  // ＫＶＲ４
        {"plan.\xEF\xBD\x8B\xEF\xBD\x96\xEF\xBD\x92\xEF\xBC\x94", nullptr},  // ｋｖｒ４
        {"plan.\xE2\x84\xAAVR4", nullptr},                                   // KELVIN SIGN + VR4
        {"plan.\xC5\xBFwt4", nullptr},                                       // LONG S + wt4
        {"\xC3\x84nderung.ZQE3", "GetZqeFileVersion"},                       // Änderung.ZQE3
        // Bytes the code page cannot decode do not disturb the suffix and reach the
        // library unchanged.
        {"/work/pl\xFF" "an.KVR4", "GetKvrFileInfos"},
        {"/work/" + kGbkText + ".Hql9", "GetHqlFileInfos", kGbk},
        {"/work/" + kGbkText + ".pzm12", "GetPzmFileInfos", kGbk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const RunResult r = RunTool({c.arg}, Results("r"), c.lang);
        EXPECT_EQ(0, r.exitStatus);
        if (c.exportName == nullptr) {
            EXPECT_EQ("", r.out);
            // For an argument that is not classified, FastMMFix is still loaded, but nothing else
            // is.
            EXPECT_EQ(Events{"FastMMFix"}, record_.events);
            continue;
        }
        ASSERT_EQ(1u, record_.calls.size());
        EXPECT_EQ(c.exportName, record_.calls[0].exportName);
        EXPECT_EQ(FileNameField(c.arg), record_.calls[0].fileNameField);
    }
}

TEST_F(ZorvGetFileInfoTest, AsciiAndNonAsciiPathsClassifyAlike) {
    // An ASCII argument is classified without the code-page converters, any other through
    // them; both must give the same kind for the same suffix, in a single-byte-safe and a
    // double-byte code page.
    const std::string kUtf8Text = "\xE6\x9C\xBA\xE5\x99\xA8";  // 机器 in UTF-8
    // Each locale is paired with a name written in that locale's own encoding.
    const struct {
        const char* lang;
        std::string nonAscii;  // a name in that code page
    } locales[] = {{kUtf8, kUtf8Text}, {kGbk, kGbkText}};
    const struct {
        std::string suffix;
        const char* exportName;  // null: kind 0
    } cases[] = {
        {".kvr4", "GetKvrFileInfos"},  {".FYQ9", "GetKvrFileInfos"},   {".Hql9", "GetHqlFileInfos"},
        {".hQL10", "GetHqlFileInfos"}, {".ZQE3", "GetZqeFileVersion"}, {".pzm12", "GetPzmFileInfos"},
        {".txt", nullptr},             {".kvr4.bak", nullptr},         {".", nullptr},
        {"", nullptr},                 {".hql1", nullptr},             {".kvr4 ", nullptr},
    };
    for (const auto& l : locales) {
        for (const auto& c : cases) {
            const std::string ascii = "/work/plan" + c.suffix;
            // The two paths share the suffix, as in /work/plan.Hql9 and /work/<name>/<name>.Hql9,
            // so both must give the same kind.
            const std::string nonAscii = "/work/" + l.nonAscii + "/" + l.nonAscii + c.suffix;
            // Two locales times twelve suffixes times two paths make 48 runs.
            for (const std::string& arg : {ascii, nonAscii}) {
                SCOPED_TRACE(std::string(l.lang) + ": " + arg);
                const RunResult r = RunTool({arg}, Results("r", "s", "t"), l.lang);
                ExpectCalled(r, c.exportName, arg);
                // The output check is skipped when nothing was called, or when ExpectCalled has
                // already reported a call count other than one.
                if (c.exportName == nullptr || record_.calls.size() != 1) continue;
                // Only the Kvr export prints all three results joined by "-"; the others print
                // just the first.
                EXPECT_EQ(record_.calls[0].exportName == "GetKvrFileInfos" ? "*_*r-s-t*_*" : "*_*r*_*", r.out);
            }
        }
    }
}

// ---- the calls ---------------------------------------------------------------------

TEST_F(ZorvGetFileInfoTest, CallsPassZeroedFieldsAndTheirSizeValues) {
    const struct {
        const char* arg;
        const char* exportName;
        int size;
    } cases[] = {
        {"plan.kvr4", "GetKvrFileInfos", 255},  {"plan.hql9", "GetHqlFileInfos", 1024},
        {"plan.hql10", "GetHqlFileInfos", 1024}, {"plan.zqe3", "GetZqeFileVersion", 255},
        {"plan.pzm12", "GetPzmFileInfos", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // No results are set, because only the call's own arguments matter here.
        RunTool({c.arg});
        ASSERT_EQ(1u, record_.calls.size());
        EXPECT_EQ(c.exportName, record_.calls[0].exportName);
        EXPECT_EQ(c.size, record_.calls[0].size);
        EXPECT_TRUE(record_.calls[0].zeroed) << "result fields must be all zero before the call";
    }
}

TEST_F(ZorvGetFileInfoTest, FileNameFieldHoldsAtMost259Bytes) {
    // An argument of `length` bytes ending in the given suffix.
    const auto argument = [](size_t length, const std::string& suffix) {
        // One slash, the filler p's and the suffix add up to `length`: for 259 and .kvr4 that is 1
        // + 253 + 5 = 259.
        return "/" + std::string(length - 1 - suffix.size(), 'p') + suffix;
    };
    const struct {
        size_t length;
        std::string suffix;
        const char* exportName;  // null: too long, nothing is loaded or printed
    } cases[] = {
        {259, ".kvr4", "GetKvrFileInfos"},  {259, ".hql10", "GetHqlFileInfos"},
        {259, ".zqe3", "GetZqeFileVersion"}, {259, ".pzm12", "GetPzmFileInfos"},
        {260, ".kvr4", nullptr},            {260, ".hql9", nullptr},
        {260, ".zqe3", nullptr},            {260, ".pzm12", nullptr},
        {4000, ".kvr4", nullptr},
    };
    for (const auto& c : cases) {
        const std::string arg = argument(c.length, c.suffix);
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + c.suffix);
        const RunResult r = RunTool({arg}, Results("r", "s", "t"));
        // ExpectCalled checks the call, including the argument's place in the 260-byte field.
        ExpectCalled(r, c.exportName, arg);
        if (c.exportName == nullptr || record_.calls.size() != 1) continue;
        // The name fills the field up to its last byte, which stays zero.
        EXPECT_EQ('\0', record_.calls[0].fileNameField.back());
        // A nonempty output shows that a name of full length still gets its result printed.
        EXPECT_FALSE(r.out.empty());
    }
}

// ---- standard output ---------------------------------------------------------------

TEST_F(ZorvGetFileInfoTest, ExactBytesOnStandardOutput) {
    const std::optional<std::string> none;
    // These lengths sit at the calls' size values (255 for Kvr and Zqe, 1024 for Hql and Pzm) and
    // one byte to either side, as the case names use them.
    const std::string full255(255, 'a'), full256(256, 'u'), full1023(1023, 'b'), full1024(1024, 'w');
    const std::string kReplaced = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
    const struct {
        const char* what;
        const char* arg;
        const char* lang;
        std::optional<std::string> r1, r2, r3;
        std::string out;
    } cases[] = {
        // Kvr: three results joined by "-", bytes as returned.
        {"kvr", "p.kvr4", kUtf8, "1.0", "Plan", "x", "*_*1.0-Plan-x*_*"},
        {"kvr, all empty", "p.kvr4", kUtf8, none, none, none, "*_*--*_*"},
        {"kvr, separators inside", "p.kvr4", kUtf8, "a-b", "*_*", "-", "*_*a-b-*_*--*_*"},
        {"kvr, line feeds kept", "p.kvr4", kUtf8, "a\nb", "\r\n", "c\n", "*_*a\nb-\r\n-c\n*_*"},
        {"kvr, GBK bytes unconverted", "p.kvr4", kUtf8, kGbkText, "\xFF", "", "*_*" + kGbkText + "-\xFF-*_*"},
        {"kvr, 255 bytes whole", "p.kvr4", kUtf8, full255, full255, full255,
         "*_*" + full255 + "-" + full255 + "-" + full255 + "*_*"},
        {"kvr, unterminated fields end at the field", "p.kvr4", kUtf8, full256, "y", full256,
         "*_*" + full256 + "-y-" + full256 + "*_*"},
        // Zqe: one result, bytes as returned.
        {"zqe", "p.zqe3", kUtf8, "3.0.1", none, none, "*_*3.0.1*_*"},
        {"zqe, empty", "p.zqe3", kUtf8, none, none, none, "*_**_*"},
        {"zqe, GBK bytes unconverted", "p.zqe3", kUtf8, kGbkText, none, none, "*_*" + kGbkText + "*_*"},
        {"zqe, line feed kept", "p.zqe3", kUtf8, "v\n2", none, none, "*_*v\n2*_*"},
        {"zqe, 255 bytes whole", "p.zqe3", kUtf8, full255, none, none, "*_*" + full255 + "*_*"},
        {"zqe, unterminated field", "p.zqe3", kUtf8, full256, none, none, "*_*" + full256 + "*_*"},
        // Hql and Pzm: through the code-page round trip.
        {"hql9", "p.hql9", kUtf8, "info", none, none, "*_*info*_*"},
        {"hql10", "p.HQL10", kUtf8, "info", none, none, "*_*info*_*"},
        {"hql, empty", "p.hql9", kUtf8, none, none, none, "*_**_*"},
        {"hql, GBK round trip", "p.hql9", kGbk, kGbkText + " 1.0", none, none, "*_*" + kGbkText + " 1.0*_*"},
        {"hql, CP1252 round trip", "p.hql9", "de_DE.CP1252", "caf\xE9 \x80", none, none, "*_*caf\xE9 \x80*_*"},
        {"hql, UTF-8 round trip", "p.hql9", kUtf8, "\xE6\x9C\xBA", none, none, "*_*\xE6\x9C\xBA*_*"},
        {"hql, undecodable bytes replaced", "p.hql9", kUtf8, "\xBB\xFA", none, none,
         "*_*" + kReplaced + kReplaced + "*_*"},
        {"hql, line feed kept", "p.hql9", kUtf8, "a\nb\n", none, none, "*_*a\nb\n*_*"},
        {"hql, separators inside", "p.hql9", kUtf8, "*_*-", none, none, "*_**_*-*_*"},
        {"hql, 1023 bytes whole", "p.hql9", kUtf8, full1023, none, none, "*_*" + full1023 + "*_*"},
        {"hql, unterminated field", "p.hql10", kUtf8, full1024, none, none, "*_*" + full1024 + "*_*"},
        {"pzm", "p.pzm12", kUtf8, "model", none, none, "*_*model*_*"},
        {"pzm, empty", "p.pzm12", kUtf8, none, none, none, "*_**_*"},
        {"pzm, GBK round trip", "p.pzm12", kGbk, kGbkText, none, none, "*_*" + kGbkText + "*_*"},
        {"pzm, undecodable bytes replaced", "p.pzm12", kUtf8, "x\xFF", none, none, "*_*x" + kReplaced + "*_*"},
        {"pzm, line feed kept", "p.pzm12", kUtf8, "\n", none, none, "*_*\n*_*"},
        {"pzm, unterminated field", "p.pzm12", kUtf8, full1024, none, none, "*_*" + full1024 + "*_*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three results are passed as given; the Zqe, Hql and Pzm cases print only the first.
        const RunResult r = RunTool({c.arg}, Results(c.r1, c.r2, c.r3), c.lang);
        EXPECT_EQ(0, r.exitStatus);
        EXPECT_EQ(c.out, r.out);
        // Every case here must make exactly one call.
        EXPECT_EQ(1u, record_.calls.size());
    }
}

TEST_F(ZorvGetFileInfoTest, ZqePrintsBeforeReleasingTheLibraryTheOthersAfter) {
    // The stand-in writes the mark into the same output stream when it is unloaded.
    const struct {
        const char* arg;
        std::string out;
    } cases[] = {
        {"p.kvr4", "[unloaded]*_*v-v-v*_*"},
        {"p.hql9", "[unloaded]*_*v*_*"},
        {"p.pzm12", "[unloaded]*_*v*_*"},
        {"p.zqe3", "*_*v*_*[unloaded]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // All three results are v, so Kvr prints v-v-v.
        Environment env = Results("v", "v", "v");
        // The mark lands in standard output at unload, so where it appears shows whether the
        // result was printed before or after the library was released.
        env["ZORV_STUB_UNLOAD_MARK"] = "[unloaded]";
        const RunResult r = RunTool({c.arg}, env);
        EXPECT_EQ(0, r.exitStatus);
        EXPECT_EQ(c.out, r.out);
    }
}

// ---- where the program lies --------------------------------------------------------

TEST_F(ZorvGetFileInfoTest, ProgramPathLongerThan260BytesStillFindsItsServiceFolder) {
    // Two 200-byte folder names make the program's path longer than 400 bytes, well past 260.
    const fs::path deep = dir_ / std::string(200, 'd') / std::string(200, 'e');
    // Reinstalls under the deep folder, so root_, Program and Put now point there.
    Install(deep);
    // Makes sure the path really is that long before the run.
    ASSERT_GT(Program().string().size(), 400u);
    const RunResult r = RunTool({"plan.kvr4"}, Results("a", "b", "c"));
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ("*_*a-b-c*_*", r.out);
}

TEST_F(ZorvGetFileInfoTest, ServiceFolderIsFoundFromTheProgramsRealPath) {
    // A program started through a symbolic link still uses its own Service folder, and a
    // Service folder beside the link is never looked at.
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere / "bin");
    fs::create_directories(elsewhere / "Service");
    // The link in elsewhere/bin points at the real program, whose own Service folder now has no
    // FastMMFix.
    fs::create_symlink(Program(), elsewhere / "bin" / "ZorvGetFileInfo");
    Put("FastMMFix.so", Lib::Missing);
    fs::copy_file(FW_STUB_FASTMMFIX, elsewhere / "Service" / "FastMMFix.so");
    fs::copy_file(FW_STUB_FILEINFO, elsewhere / "Service" / "ZorvMultiVerProjInfo.so");
    // RunProgram is called directly, so no record path is set and the check rests on the exit
    // status and output.
    const RunResult r = RunProgram(elsewhere / "bin" / "ZorvGetFileInfo", {"plan.kvr4"}, {{"LANG", kUtf8}});
    // 255 is what the tool gives when FastMMFix is missing, so the run used the real Service
    // folder and never looked at elsewhere/Service.
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

}  // namespace

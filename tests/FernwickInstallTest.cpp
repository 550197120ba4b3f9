// The install as a host developer meets it: `cmake --install` into a temporary prefix, then
// small C hosts built against that prefix alone (through pkg-config, and through
// find_package(Fernwick)) post one event to a local collector; and the installed tool runs
// beside a Service/ folder of stand-ins. Only in the optimised build: a plain host cannot
// load a library built with a sanitizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fwtest::TestCollector;
using Environment = std::map<std::string, std::string>;

struct RunResult {
    int exitStatus = -1;  // as a shell sees it; 1000 + signal number when killed
    std::string output;   // standard output and standard error together
};

// Runs `args` (the program looked up in PATH) with the test's environment plus `set`.
RunResult RunCommand(std::vector<std::string> args, const Environment& set = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (set.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    RunResult result;
    if (rc != 0) {
        close(fds[0]);
        result.output = args[0] + ": cannot start: " + std::to_string(rc);
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// One install for the whole suite: every test reads it, none changes it.
class FernwickInstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<fwtest::TempDir>();
        const RunResult r = RunCommand({FW_CMAKE_COMMAND, "--install", FW_BUILD_DIR, "--prefix", Prefix().string()});
        installOutput_ = r.output;
        installed_ = r.exitStatus == 0;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override { ASSERT_TRUE(installed_) << installOutput_; }

    static fs::path Prefix() { return dir_->Path() / "prefix"; }

    // Compiles strictly as C11 with warnings as errors: the header must need nothing more.
    static std::vector<std::string> CompileC() {
        return {FW_C_COMPILER, "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror"};
    }

    // What a host finds at run time: the installed library (the prefix is not in the
    // loader's cache), the collector and a private home.
    Environment HostEnvironment(const TestCollector& collector) const {
        return {{"LD_LIBRARY_PATH", (Prefix() / "lib").string()},
                {"FERNWICK_SERVICE_URL", collector.Url()},
                {"FERNWICK_PAYLOAD_KEY", std::string(fwtest::kTestKey)},
                {"FERNWICK_PAYLOAD_IV", std::string(fwtest::kTestIV)},
                {"HOME", home_.Path().string()},
                {"XDG_DATA_HOME", (home_ / "data").string()},
                {"XDG_CONFIG_HOME", (home_ / "config").string()}};
    }

    // Runs a built host against a local collector: exactly its one event arrives.
    void ExpectOneEventDelivered(const fs::path& host) {
        TestCollector collector;
        const RunResult r = RunCommand({host.string()}, HostEnvironment(collector));
        EXPECT_EQ(0, r.exitStatus) << r.output;
        EXPECT_EQ("UploadUserTraceInfo -> 0x00000000\nWaitForUpLoadUserTraceLog -> 0x00000000\n", r.output);
        const auto requests = collector.Requests();
        ASSERT_EQ(1u, requests.size());
        const std::string body = requests[0].body;
        const std::string marker = "\"do_data\":\"";
        const size_t from = body.find(marker);
        ASSERT_NE(std::string::npos, from) << body;
        const size_t start = from + marker.size();
        const std::string record =
            fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, body.substr(start, body.find('"', start) - start));
        EXPECT_NE(std::string::npos, record.find("\"login_name\":\"alice\"")) << record;
        EXPECT_NE(std::string::npos, record.find("\"function_name\":\"OpenProject\"")) << record;
    }

    static inline std::unique_ptr<fwtest::TempDir> dir_;
    static inline bool installed_ = false;
    static inline std::string installOutput_;
    fwtest::TempDir home_;
    fwtest::TempDir work_;
};

TEST_F(FernwickInstallTest, LayoutUnderThePrefix) {
    const fs::path p = Prefix();
    for (const char* file : {"lib/libFernwick.so.1.0.0", "include/Fernwick/Fernwick.h", "lib/pkgconfig/fernwick.pc",
                             "lib/cmake/Fernwick/FernwickConfig.cmake", "lib/cmake/Fernwick/FernwickConfigVersion.cmake",
                             "bin/ZorvGetFileInfo"}) {
        EXPECT_TRUE(fs::is_regular_file(p / file)) << file;
    }
    // The SONAME link for the loader, the plain name for -lFernwick and dlopen.
    EXPECT_EQ("libFernwick.so.1.0.0", fs::read_symlink(p / "lib/libFernwick.so.1"));
    EXPECT_EQ("libFernwick.so.1", fs::read_symlink(p / "lib/libFernwick.so"));
    const RunResult soname = RunCommand({"objdump", "-p", (p / "lib/libFernwick.so.1.0.0").string()});
    EXPECT_NE(std::string::npos, soname.output.find("SONAME               libFernwick.so.1\n")) << soname.output;
}

TEST_F(FernwickInstallTest, PkgConfigNamesOnlyTheLibraryForDynamicLinking) {
    const Environment env{{"PKG_CONFIG_PATH", (Prefix() / "lib/pkgconfig").string()}};
    const std::string lib = (Prefix() / "lib").string(), include = (Prefix() / "include").string();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> words;
    } cases[] = {
        {{"--modversion"}, {"1.0.0"}},
        {{"--cflags", "--libs"}, {"-I" + include, "-L" + lib, "-lFernwick"}},
        // The library's own dependencies only for a static link, as Libs.private.
        {{"--libs", "--static"}, {"-L" + lib, "-lFernwick", "-lsqlite3", "-lcrypto", "-lz", "-lstdc++", "-lm"}},
        {{"--print-requires", "--print-requires-private"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"pkg-config"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("fernwick");
        SCOPED_TRACE(c.args.front());
        const RunResult r = RunCommand(args, env);
        EXPECT_EQ(0, r.exitStatus) << r.output;
        EXPECT_EQ(c.words, Words(r.output));
    }
}

TEST_F(FernwickInstallTest, CHostBuiltWithPkgConfig) {
    const RunResult flags = RunCommand({"pkg-config", "--cflags", "--libs", "fernwick"},
                                {{"PKG_CONFIG_PATH", (Prefix() / "lib/pkgconfig").string()}});
    ASSERT_EQ(0, flags.exitStatus) << flags.output;
    const fs::path host = work_ / "host";
    std::vector<std::string> compile = CompileC();
    compile.insert(compile.end(), {"-o", host.string(), FW_INSTALL_HOST_DIR "/host.c"});
    for (const std::string& w : Words(flags.output)) compile.push_back(w);
    const RunResult built = RunCommand(compile);
    ASSERT_EQ(0, built.exitStatus) << built.output;
    ExpectOneEventDelivered(host);
}

TEST_F(FernwickInstallTest, CHostLoadingTheLibraryWithDlopen) {
    const RunResult flags = RunCommand({"pkg-config", "--cflags", "fernwick"},
                                {{"PKG_CONFIG_PATH", (Prefix() / "lib/pkgconfig").string()}});
    ASSERT_EQ(0, flags.exitStatus) << flags.output;
    const fs::path host = work_ / "host_dlopen";
    std::vector<std::string> compile = CompileC();
    compile.insert(compile.end(), {"-o", host.string(), FW_INSTALL_HOST_DIR "/host_dlopen.c"});
    for (const std::string& w : Words(flags.output)) compile.push_back(w);
    compile.push_back("-ldl");
    const RunResult built = RunCommand(compile);
    ASSERT_EQ(0, built.exitStatus) << built.output;
    ExpectOneEventDelivered(host);
}

TEST_F(FernwickInstallTest, CHostBuiltWithFindPackage) {
    const fs::path build = work_ / "build";
    // The C standard comes from the imported target, not from the host's project.
    const RunResult configured =
        RunCommand({FW_CMAKE_COMMAND, "-S", FW_INSTALL_HOST_DIR, "-B", build.string(), "-DCMAKE_PREFIX_PATH=" + Prefix().string(),
             "-DCMAKE_C_COMPILER=" FW_C_COMPILER, "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror"});
    ASSERT_EQ(0, configured.exitStatus) << configured.output;
    const RunResult built = RunCommand({FW_CMAKE_COMMAND, "--build", build.string()});
    ASSERT_EQ(0, built.exitStatus) << built.output;
    ExpectOneEventDelivered(build / "host");
}

TEST_F(FernwickInstallTest, InstalledToolBesideAServiceFolder) {
    // The installed tool looks in <prefix>/Service; a copy of the prefix's bin/ gets a
    // Service/ folder of stand-ins of its own, so the install stays as it was.
    const fs::path root = work_ / "app";
    fs::create_directories(root / "bin");
    fs::copy_file(Prefix() / "bin/ZorvGetFileInfo", root / "bin/ZorvGetFileInfo");
    const fs::path tool = root / "bin/ZorvGetFileInfo";
    const Environment results{{"ZORV_STUB_RESULT1", "1.0"}, {"ZORV_STUB_RESULT2", "Plan"}, {"ZORV_STUB_RESULT3", "x"}};
    const RunResult noService = RunCommand({tool.string(), "plan.kvr4"}, results);
    EXPECT_EQ(255, noService.exitStatus);
    EXPECT_EQ("", noService.output);

    fs::create_directories(root / "Service");
    fs::copy_file(FW_STUB_FASTMMFIX, root / "Service/FastMMFix.so");
    fs::copy_file(FW_STUB_FILEINFO, root / "Service/ZorvMultiVerProjInfo.so");
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        std::string output;
    } cases[] = {
        {{"/projects/plan.KVR4"}, 0, "*_*1.0-Plan-x*_*"},
        {{"/projects/plan.hql10"}, 0, "*_*1.0*_*"},
        {{"/projects/plan.zqe3"}, 0, "*_*1.0*_*"},
        {{"/projects/plan.txt"}, 0, ""},
        {{}, 254, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{tool.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const RunResult r = RunCommand(args, results);
        EXPECT_EQ(c.exitStatus, r.exitStatus);
        EXPECT_EQ(c.output, r.output);
    }
}

TEST_F(FernwickInstallTest, BuildWithoutTestsNeedsNeitherGoogleTestNorBenchmark) {
    // Configured as if neither package were installed: refused with the tests, accepted
    // without them.
    const auto configure = [&](const char* tests, const fs::path& build) {
        return RunCommand({FW_CMAKE_COMMAND, "-S", FW_SOURCE_DIR, "-B", build.string(), std::string("-DFERNWICK_TESTS=") + tests,
                    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"});
    };
    const RunResult without = configure("OFF", work_ / "without");
    EXPECT_EQ(0, without.exitStatus) << without.output;
    const RunResult with = configure("ON", work_ / "with");
    EXPECT_NE(0, with.exitStatus) << with.output;
}

}  // namespace

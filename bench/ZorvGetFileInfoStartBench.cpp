// A whole run of ZorvGetFileInfo, process start to exit, against its floor: a bare C
// program doing the same two loads, one call and one print (ZorvGetFileInfoStartFloor.c).
// Both lie in one temporary bin/ folder beside a Service/ folder holding the tests'
// stand-in libraries and run alternately, so a machine's load touches both alike. The
// reported time is the tool's; "ratio" is the tool's time over the floor's (goal: 1.15 or
// less).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The argument: a kind that reaches the library and is printed without conversion.
constexpr const char* kArgument = "/projects/site-a/plan-0042.kvr4";

// Runs `program` with one argument, its output to /dev/null; returns the wall time.
Clock::duration Run(const fs::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string name = program.string(), argument = kArgument;
    char* argv[] = {name.data(), argument.data(), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    const Clock::duration took = Clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(name + " failed");
    return took;
}

void BM_ZorvGetFileInfoRunAgainstFloor(benchmark::State& state) {
    fwtest::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "Service");
    const fs::path tool = dir / "bin" / "ZorvGetFileInfo";
    const fs::path floor = dir / "bin" / "floor";
    fs::copy_file(FW_ZORV_GET_FILE_INFO, tool);
    fs::copy_file(FW_START_FLOOR, floor);
    fs::copy_file(FW_STUB_FASTMMFIX, dir / "Service" / "FastMMFix.so");
    fs::copy_file(FW_STUB_FILEINFO, dir / "Service" / "ZorvMultiVerProjInfo.so");
    Run(tool);  // both once, so that neither pays for a cold page cache in the figures
    Run(floor);

    Clock::duration toolTotal{}, floorTotal{};
    for (auto _ : state) {
        const Clock::duration t = Run(tool);
        floorTotal += Run(floor);
        toolTotal += t;
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["tool_us"] = std::chrono::duration<double, std::micro>(toolTotal).count() / runs;
    state.counters["floor_us"] = std::chrono::duration<double, std::micro>(floorTotal).count() / runs;
    state.counters["ratio"] =
        std::chrono::duration<double>(toolTotal).count() / std::chrono::duration<double>(floorTotal).count();
}
BENCHMARK(BM_ZorvGetFileInfoRunAgainstFloor)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// A host with the library linked in (its units and its entry, as libFernwick.so holds them), so
// that it can ask the library's test access whether a worker thread of it is still at work.
// Started by tests/FernwickForkTest.cpp; the settings come from the environment it is given.
//
//   idle    uploads "idle parent", then, without calling the library again, waits until no
//           worker thread of it is at work (or says "worker still at work" after 10 s); forks a child in which the upload of "idle
//           child" and the wait must return 0; prints "child passed", "child failed" or
//           "child hung"; then waits, prints "waited <status>" and ends.
//
// The exit code is 0 when the parent's own calls went as expected, 1 otherwise.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Fernwick/FWFork.h"
#include "Fernwick/Fernwick.h"

namespace {

std::uint32_t Upload(const std::string& text) {
    const std::u16string wide(text.begin(), text.end());
    const char16_t* t = wide.c_str();
    return UploadUserTraceInfo(t, t, t, t, t, t, t);
}

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Forks a child that runs `body` and leaves through exit() with its result (0 = passed); a
// child that has not ended after 30 seconds is killed and reported as hung.
template <typename Body>
std::string InChild(Body body) {
    std::fflush(stdout);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return "child failed";
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        std::exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "child passed" : "child failed";
        if (done < 0) return "child failed";
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return "child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Idle() {
    if (Upload("idle parent") != FERNWICK_OK) return 1;
    // The worker delivers and ends by itself; no export call joins it. Should it seem to
    // stay at work, that is said, and the child is forked all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fw::LibraryThreadsAtWork() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Print("worker still at work");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Print(InChild([] {
        return Upload("idle child") == FERNWICK_OK && WaitForUpLoadUserTraceLog() == FERNWICK_OK ? 0 : 1;
    }));
    const std::uint32_t waited = WaitForUpLoadUserTraceLog();
    Print("waited " + std::to_string(waited));
    return waited == FERNWICK_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "idle") return Idle();
    std::fprintf(stderr, "usage: %s idle\n", argv[0]);
    return 2;
}

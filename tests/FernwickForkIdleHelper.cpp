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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Fernwick/FWFork.h"
#include "Fernwick/Fernwick.h"
#include "tests/ForkedChild.h"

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
    Print(fwtest::ChildOutcomeText(fwtest::InChild([] {
        return Upload("idle child") == FERNWICK_OK && WaitForUpLoadUserTraceLog() == FERNWICK_OK ? 0 : 1;
    })));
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

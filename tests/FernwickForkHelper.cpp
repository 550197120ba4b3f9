// A multi-threaded host of its own that forks, for the tests of the library in children made
// by fork. It loads the built libFernwick.so as any host does; the settings come from the
// environment it is given. Every child ends through exit(), so the library's unload runs in
// it; a child that has not ended 30 seconds after its fork is killed and counted as hung.
//
//   storm <threads> <forks>  <threads> host threads upload ("t<i> n<k>"), one event each per
//                            fork, while the main thread forks <forks> times, one child at a
//                            time. The children take turns: one exits at once; one uploads
//                            ("child <k>") and waits; one aborts and waits; one sets the
//                            cache settings and writes the machine identifier. Then the
//                            threads stop; it prints "child hung: <k>" or "child failed: <k>"
//                            for each such child, "uploads <i> <count>" per thread,
//                            "children <passed> <hung> <failed>", waits, prints "waited
//                            <status>", unloads the library and ends.
//   quiet                    uploads "quiet parent 1" and waits; forks a child that uploads
//                            "quiet child", waits and aborts, all of which must succeed;
//                            prints "child passed", "child hung" or "child failed"; uploads
//                            "quiet parent 2", waits, prints "waited <status>" and ends.
//   busy                     uploads "busy parent", prints "started" and waits for a line;
//                            forks a child in which the upload of "busy child" must fail and
//                            the abort and the wait return 0 (the parent's worker is still
//                            posting); prints the child's outcome as quiet does, then waits,
//                            prints "waited <status>" and ends.
//
// The exit code is 0 when the parent's own calls went as expected, 1 otherwise.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "Fernwick/Fernwick.h"
#include "tests/ForkedChild.h"
#include "tests/LoadedLibrary.h"

namespace {

// The exports of the loaded library.
struct Exports {
    explicit Exports(const fwtest::LoadedLibrary& library)
        : upload(library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo")),
          wait(library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")),
          terminate(library.Function<decltype(TerminateUpLoadTraceLog)>("TerminateUpLoadTraceLog")),
          setName(library.Function<decltype(SetCacheFileName)>("SetCacheFileName")),
          setMaxCount(library.Function<decltype(SetCacheItemMaxCount)>("SetCacheItemMaxCount")),
          writeId(library.Function<decltype(WriteHardWardID)>("WriteHardWardID")) {}

    // One event whose seven texts are all `text` (ASCII).
    std::uint32_t Upload(const std::string& text) const {
        const std::u16string wide(text.begin(), text.end());
        const char16_t* t = wide.c_str();
        return upload(t, t, t, t, t, t, t);
    }

    decltype(UploadUserTraceInfo)* upload;
    decltype(WaitForUpLoadUserTraceLog)* wait;
    decltype(TerminateUpLoadTraceLog)* terminate;
    decltype(SetCacheFileName)* setName;
    decltype(SetCacheItemMaxCount)* setMaxCount;
    decltype(WriteHardWardID)* writeId;
};

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void AwaitLine() {
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

using fwtest::ChildOutcome;
using fwtest::ChildOutcomeText;
using fwtest::InChild;

int Storm(int threads, int forks) {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const Exports calls(library);
    // The host threads keep pace with the forks: each uploads its next event once the main
    // thread is about to fork again, so the forks meet uploads under way, however slow the
    // build, without a flood that the service could not follow.
    std::atomic<int> forksBegun{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<int> counts(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> hosts;
    for (int i = 0; i < threads; ++i)
        hosts.emplace_back([&, i] {
            int& count = counts[static_cast<std::size_t>(i)];
            for (;;) {
                for (int begun = forksBegun.load(); begun < count && !stop.load(); begun = forksBegun.load())
                    forksBegun.wait(begun);
                if (stop.load()) break;
                if (calls.Upload("t" + std::to_string(i) + " n" + std::to_string(count)) != FERNWICK_OK)
                    failed.store(true);
                ++count;
            }
        });

    int passed = 0, hung = 0, childFailed = 0;
    for (int k = 0; k < forks; ++k) {
        forksBegun.fetch_add(1);
        forksBegun.notify_all();
        const ChildOutcome outcome = InChild([&] {
            switch (k % 4) {
                case 0:
                    return 0;
                case 1: {
                    // Forked while the host threads upload: an upload fails at once, unless the
                    // fork found the library idle, when it is an upload as any other.
                    const std::uint32_t uploaded = calls.Upload("child " + std::to_string(k));
                    const bool known = uploaded == FERNWICK_OK || uploaded == FERNWICK_FAILED;
                    return known && calls.wait() == FERNWICK_OK ? 0 : 1;
                }
                case 2:
                    return calls.terminate() == FERNWICK_OK && calls.wait() == FERNWICK_OK ? 0 : 1;
                default:
                    return calls.setMaxCount(0) == FERNWICK_OK && calls.setName(u"") == FERNWICK_OK &&
                                   calls.writeId(u"Fork\\Child", u"Id") == FERNWICK_OK
                               ? 0
                               : 1;
            }
        });
        if (outcome == ChildOutcome::Passed) ++passed;
        if (outcome == ChildOutcome::Hung) ++hung;
        if (outcome == ChildOutcome::Failed) ++childFailed;
        if (outcome != ChildOutcome::Passed) Print(ChildOutcomeText(outcome) + ": " + std::to_string(k));
    }
    stop.store(true);
    forksBegun.fetch_add(1);
    forksBegun.notify_all();
    for (std::thread& host : hosts) host.join();
    for (int i = 0; i < threads; ++i)
        Print("uploads " + std::to_string(i) + " " + std::to_string(counts[static_cast<std::size_t>(i)]));
    Print("children " + std::to_string(passed) + " " + std::to_string(hung) + " " + std::to_string(childFailed));
    const std::uint32_t waited = calls.wait();
    Print("waited " + std::to_string(waited));
    return !failed.load() && waited == FERNWICK_OK && library.Close() == 0 ? 0 : 1;
}

int Quiet() {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const Exports calls(library);
    bool ok = calls.Upload("quiet parent 1") == FERNWICK_OK && calls.wait() == FERNWICK_OK;
    // Nothing of the library runs now: the child is a process as any other.
    Print(ChildOutcomeText(InChild([&] {
        const bool childOk = calls.Upload("quiet child") == FERNWICK_OK && calls.wait() == FERNWICK_OK &&
                             calls.terminate() == FERNWICK_OK;
        return childOk ? 0 : 1;
    })));
    ok = calls.Upload("quiet parent 2") == FERNWICK_OK && ok;
    const std::uint32_t waited = calls.wait();
    Print("waited " + std::to_string(waited));
    return ok && waited == FERNWICK_OK && library.Close() == 0 ? 0 : 1;
}

int Busy() {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const Exports calls(library);
    if (calls.Upload("busy parent") != FERNWICK_OK) return 1;
    Print("started");
    AwaitLine();
    // The parent's worker is posting: the child has its pool entry but not its thread.
    Print(ChildOutcomeText(InChild([&] {
        const bool childOk = calls.Upload("busy child") == FERNWICK_FAILED && calls.terminate() == FERNWICK_OK &&
                             calls.wait() == FERNWICK_OK;
        return childOk ? 0 : 1;
    })));
    const std::uint32_t waited = calls.wait();
    Print("waited " + std::to_string(waited));
    return waited == FERNWICK_OK && library.Close() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "storm" && argc == 4) return Storm(std::stoi(argv[2]), std::stoi(argv[3]));
        if (mode == "quiet" && argc == 2) return Quiet();
        if (mode == "busy" && argc == 2) return Busy();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s storm <threads> <forks> | quiet | busy\n", argv[0]);
    return 2;
}

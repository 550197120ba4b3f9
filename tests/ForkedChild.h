// For the helper hosts that fork: a bounded wait for a child, and a part of the host run in a
// child of its own, as a host that forks would run it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace fwtest {

// How a child ended: by itself (with its wait status), or not within the bound (killed then),
// or unknown, when it cannot be waited for.
struct ChildEnd {
    enum class How { Ended, Hung, Lost } how;
    int status = 0;
};

// Waits up to `bound` for `child` to end; one still running then is killed and reaped.
inline ChildEnd AwaitChild(pid_t child, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return {ChildEnd::How::Ended, status};
        if (done < 0) return {ChildEnd::How::Lost};
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return {ChildEnd::How::Hung};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

enum class ChildOutcome { Passed, Hung, Failed };

// Forks a child that runs `body` and leaves through exit() with its result (0 = passed), so
// the library's unload runs in it, and waits for it up to 30 seconds (an upload of its own may
// take a replay of the cache); a child still running then is killed and counted as hung.
template <typename Body>
ChildOutcome InChild(Body body) {
    std::fflush(stdout);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return ChildOutcome::Failed;
    if (child == 0) {
        // A hung child must not outlive a helper that the test had to kill.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        std::exit(body());
    }
    const ChildEnd end = AwaitChild(child, std::chrono::seconds(30));
    if (end.how == ChildEnd::How::Hung) return ChildOutcome::Hung;
    const bool passed = end.how == ChildEnd::How::Ended && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
    return passed ? ChildOutcome::Passed : ChildOutcome::Failed;
}

// The line a helper prints for the outcome: "child passed", "child hung" or "child failed".
inline std::string ChildOutcomeText(ChildOutcome outcome) {
    switch (outcome) {
        case ChildOutcome::Passed:
            return "child passed";
        case ChildOutcome::Hung:
            return "child hung";
        case ChildOutcome::Failed:
            break;
    }
    return "child failed";
}

}  // namespace fwtest

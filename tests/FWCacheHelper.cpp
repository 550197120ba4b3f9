// A process of its own for the cross-process tests of the offline cache:
//   save <count> <prefix>   <count> saves of "<prefix><n>", each through a new accessor, as
//                           upload workers make them; exit code 0 when every one was stored
//   hold <folder> [child]   takes the cache lock of <folder>; with "child" starts a child
//                           process ("sleep") while holding it; prints "held <child pid>"
//                           (0 without a child) and waits to be killed
//   sleep                   waits to be killed
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Fernwick/FWDataOperate.h"
#include "platform/NamedMutex.h"

extern char** environ;

namespace {

[[noreturn]] void WaitToBeKilled() {
    for (;;) pause();
}

int Save(int count, const std::string& prefix) {
    for (int n = 1; n <= count; ++n) {
        try {
            fw::TFWDataOperate cache;
            if (!cache.SaveTrace(prefix + std::to_string(n))) {
                std::fprintf(stderr, "save %d was not stored\n", n);
                return 1;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "accessor %d: %s\n", n, e.what());
            return 1;
        }
    }
    return 0;
}

int Hold(const char* folder, bool withChild) {
    platform::NamedMutex lock(folder, "fernwk");
    platform::NamedMutex::Guard guard = lock.Acquire();
    pid_t child = 0;
    if (withChild) {
        char self[] = "/proc/self/exe";
        char sleepArg[] = "sleep";
        char* args[] = {self, sleepArg, nullptr};
        if (posix_spawn(&child, self, nullptr, nullptr, args, environ) != 0) return 2;
    }
    std::printf("held %d\n", static_cast<int>(child));
    std::fflush(stdout);
    WaitToBeKilled();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "save") == 0) return Save(std::stoi(argv[2]), argv[3]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "hold") == 0)
        return Hold(argv[2], argc == 4 && std::strcmp(argv[3], "child") == 0);
    if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) WaitToBeKilled();
    std::fprintf(stderr, "usage: save <count> <prefix> | hold <folder> [child] | sleep\n");
    return 2;
}

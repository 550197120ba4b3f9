// A process of its own for the cross-process tests of the offline cache:
//   save <count> <prefix> [<start file>]
//                           <count> saves of "<prefix><n>", each through a new accessor, as
//                           upload workers make them, once <start file> exists if one is
//                           named; exit code 0 when every one was stored
//   hold <folder> [child]   takes the cache lock of <folder>; with "child" starts a child
//                           process ("sleep") while holding it; prints "held <child pid>"
//                           (0 without a child) and waits to be killed
//   sleep                   waits to be killed
//   upload <count> <limit>  with at most <limit> descriptors, loads the built library as a
//                           host does and starts <count> uploads of the texts "event-<n>";
//                           prints "accepted" and the numbers of those whose start returned 0,
//                           waits for them, prints "waited <status>" and unloads the library;
//                           exit code 0 when the wait and the unload succeeded
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Fernwick/FWDataOperate.h"
#include "Fernwick/Fernwick.h"
#include "platform/NamedMutex.h"
#include "tests/LoadedLibrary.h"

extern char** environ;

namespace {

[[noreturn]] void WaitToBeKilled() {
    for (;;) pause();
}

int Save(int count, const std::string& prefix, const char* startFile) {
    // Processes started one after another begin together, as a host's processes that all
    // start at logon do.
    while (startFile != nullptr && access(startFile, F_OK) != 0) usleep(200);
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

int Upload(int count, rlim_t limit) {
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 2;
    descriptors.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 2;
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    auto* const upload = library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
    std::string accepted = "accepted";
    for (int n = 0; n < count; ++n) {
        const std::string ascii = "event-" + std::to_string(n);
        const std::u16string text(ascii.begin(), ascii.end());
        const char16_t* t = text.c_str();
        if (upload(t, t, t, t, t, t, t) == FERNWICK_OK) accepted += " " + std::to_string(n);
    }
    std::printf("%s\n", accepted.c_str());
    std::fflush(stdout);
    const std::uint32_t waited = library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")();
    std::printf("waited %u\n", static_cast<unsigned>(waited));
    std::fflush(stdout);
    return library.Close() == 0 && waited == FERNWICK_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "save") == 0)
        return Save(std::stoi(argv[2]), argv[3], argc == 5 ? argv[4] : nullptr);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "hold") == 0)
        return Hold(argv[2], argc == 4 && std::strcmp(argv[3], "child") == 0);
    if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) WaitToBeKilled();
    if (argc == 4 && std::strcmp(argv[1], "upload") == 0)
        return Upload(std::stoi(argv[2]), static_cast<rlim_t>(std::stoul(argv[3])));
    std::fprintf(stderr, "usage: save <count> <prefix> [<start file>] | hold <folder> [child] | sleep | upload <count> <limit>\n");
    return 2;
}

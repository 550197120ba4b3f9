// A host process of its own, for the upload tests in which a process ends while uploads
// still run. It loads the built libFernwick.so as any host does; the settings come from the
// environment it is given.
//
//   end return <count>   starts <count> uploads, prints "started", waits for a line on its
//   end exit <count>     standard input, then leaves main by returning or through exit(),
//                        without waiting for the uploads
//   fork <count>         starts <count> uploads, prints "started", waits for a line; forks a
//                        child that calls exit() at once and prints how the child ended
//                        ("child exited <code>", "child killed by <signal>" or "child hangs");
//                        then waits for the uploads, prints "waited <status>", unloads the
//                        library and returns
//   storm <name> <count> loads the library, prints "ready", waits for a line, then starts
//                        <count> uploads whose texts begin with <name>, waits for them,
//                        prints "waited <status>", unloads the library and returns
//   host                 loads the library and runs one command per input line, answering
//                        each with one line, until its input ends; then unloads the library:
//                          upload <tag>        the texts "<tag> login", "<tag> product", ...,
//                                              "<tag> tags"; answers the status
//                          wait                answers WaitForUpLoadUserTraceLog's status
//                          fill <file>         writes <file> until the file system is full;
//                                              answers "full"
//                          free <file> <ms>    removes <file> after <ms> milliseconds, on a
//                                              thread of its own (0: now); answers "ok" at
//                                              once
//                          copy <from> <to>    copies a file; answers "ok"
//                        (a tmpfs made for this process lies beyond the test's reach, hence
//                        fill, free and copy)
//   victim <name>        before any upload, waits and aborts ("quiet <status> <status>");
//                        then uploads <name>, waits ("upload <status> waited <status>"),
//                        unloads the library and returns
//
// The exit code is 0 when every call went as the mode expects, 1 otherwise.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Fernwick/Fernwick.h"
#include "tests/ForkedChild.h"
#include "tests/LoadedLibrary.h"

namespace {

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Starts `count` uploads whose texts name their number; true when each was started.
bool StartUploads(decltype(UploadUserTraceInfo)* upload, int count, const std::string& prefix = "") {
    for (int i = 0; i < count; ++i) {
        const std::u16string text = Wide(prefix + "event " + std::to_string(i));
        if (upload(text.c_str(), text.c_str(), text.c_str(), text.c_str(), text.c_str(), text.c_str(),
                   text.c_str()) != FERNWICK_OK)
            return false;
    }
    std::puts("started");
    std::fflush(stdout);
    return true;
}

void AwaitLine() {
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

// How the child ended; a child that has not ended after 20 seconds is killed.
std::string ChildOutcome(pid_t child) {
    const fwtest::ChildEnd end = fwtest::AwaitChild(child, std::chrono::seconds(20));
    switch (end.how) {
        case fwtest::ChildEnd::How::Hung:
            return "child hangs";
        case fwtest::ChildEnd::How::Lost:
            return "child lost";
        case fwtest::ChildEnd::How::Ended:
            break;
    }
    if (WIFEXITED(end.status)) return "child exited " + std::to_string(WEXITSTATUS(end.status));
    return "child killed by " + std::to_string(WTERMSIG(end.status));
}

int Fork(int count) {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    if (!StartUploads(library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo"), count)) return 1;
    AwaitLine();
    const pid_t child = fork();
    if (child < 0) return 1;
    // The child runs the library's unload on its way out, with the parent's workers still
    // listed in its copy of the pool but none of their threads.
    if (child == 0) std::exit(0);
    std::printf("%s\n", ChildOutcome(child).c_str());
    std::fflush(stdout);
    const std::uint32_t waited = library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")();
    std::printf("waited %u\n", static_cast<unsigned>(waited));
    std::fflush(stdout);
    return library.Close() == 0 && waited == FERNWICK_OK ? 0 : 1;
}

int Storm(const std::string& name, int count) {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const auto upload = library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
    std::puts("ready");
    std::fflush(stdout);
    AwaitLine();
    if (!StartUploads(upload, count, name + " ")) return 1;
    const std::uint32_t waited = library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")();
    std::printf("waited %u\n", static_cast<unsigned>(waited));
    std::fflush(stdout);
    return library.Close() == 0 && waited == FERNWICK_OK ? 0 : 1;
}

int Victim(const std::string& name) {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const auto wait = library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog");
    const auto terminate = library.Function<decltype(TerminateUpLoadTraceLog)>("TerminateUpLoadTraceLog");
    const auto upload = library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
    const std::uint32_t quietWait = wait(), quietTerminate = terminate();
    std::printf("quiet %u %u\n", static_cast<unsigned>(quietWait), static_cast<unsigned>(quietTerminate));
    const std::u16string text = Wide(name);
    const char16_t* t = text.c_str();
    const std::uint32_t uploaded = upload(t, t, t, t, t, t, t);
    const std::uint32_t waited = wait();
    std::printf("upload %u waited %u\n", static_cast<unsigned>(uploaded), static_cast<unsigned>(waited));
    std::fflush(stdout);
    return library.Close() == 0 && quietWait == FERNWICK_OK && quietTerminate == FERNWICK_OK &&
                   uploaded == FERNWICK_OK && waited == FERNWICK_OK
               ? 0
               : 1;
}

int End(const std::string& how, int count) {
    // Deliberately never closed: the process is to end with the library loaded and its
    // uploads running, as a host that never unloads it does.
    void* library = dlopen(fwtest::kFernwickLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 1;
    void* upload = dlsym(library, "UploadUserTraceInfo");
    if (upload == nullptr || !StartUploads(reinterpret_cast<decltype(UploadUserTraceInfo)*>(upload), count)) return 1;
    AwaitLine();
    if (how == "exit") std::exit(0);
    return 0;
}

// Writes `path` until the file system has no byte left, in ever smaller pieces.
bool Fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> zeros(1 << 16);
    for (std::size_t piece = zeros.size(); piece > 0;) {
        if (write(fd, zeros.data(), piece) < 0) piece /= 2;
    }
    close(fd);
    return true;
}

int Host() {
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const auto upload = library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
    const auto wait = library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog");
    std::vector<std::thread> later;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, a, b;
        words >> command >> a >> b;
        std::string answer = "unknown command";
        if (command == "upload") {
            std::u16string t[7];
            const char* const names[] = {" login", " product", " function", " data", " remarks", " pc", " tags"};
            for (int i = 0; i < 7; ++i) t[i] = Wide(a + names[i]);
            answer = std::to_string(upload(t[0].c_str(), t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(),
                                           t[5].c_str(), t[6].c_str()));
        } else if (command == "wait") {
            answer = std::to_string(wait());
        } else if (command == "fill") {
            answer = Fill(a) ? "full" : "cannot write";
        } else if (command == "free") {
            const int ms = std::stoi(b);
            if (ms == 0) {
                std::filesystem::remove(a);
            } else {
                later.emplace_back([file = a, ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    std::filesystem::remove(file);
                });
            }
            answer = "ok";
        } else if (command == "copy") {
            std::error_code ec;
            std::filesystem::copy_file(a, b, std::filesystem::copy_options::overwrite_existing, ec);
            answer = ec ? ec.message() : "ok";
        }
        std::cout << answer << std::endl;
    }
    for (std::thread& thread : later) thread.join();
    return library.Close() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "end" && argc == 4) return End(argv[2], std::stoi(argv[3]));
        if (mode == "fork" && argc == 3) return Fork(std::stoi(argv[2]));
        if (mode == "storm" && argc == 4) return Storm(argv[2], std::stoi(argv[3]));
        if (mode == "host" && argc == 2) return Host();
        if (mode == "victim" && argc == 3) return Victim(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s end return|exit <count> | fork <count> | storm <name> <count> | host | victim <name>\n", argv[0]);
    return 2;
}

// A helper program started by a test, talked to over its standard input and output (one
// socket serves both); killed and reaped with the object if it still runs then. Started
// with posix_spawn, never as a forked copy of the test, which may run threads.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fwtest {

class SpawnedProcess {
public:
    // `program` is a file name beside this test's executable.
    SpawnedProcess(const std::string& program, const std::vector<std::string>& args) {
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) throw std::runtime_error("socketpair");
        fd_ = sockets[0];
        std::vector<std::string> words{
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, sockets[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, sockets[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(sockets[1]);
        if (rc != 0) {
            close(fd_);
            throw std::runtime_error("cannot start " + words[0]);
        }
    }

    ~SpawnedProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }

    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Sends `line` and a line feed.
    bool Send(const std::string& line) {
        const std::string bytes = line + "\n";
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Ends its input.
    void CloseInput() { shutdown(fd_, SHUT_WR); }

    // One line of its output, or what came instead of one in time.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "(no line in time; so far: " + line + ")";
            char c;
            if (read(fd_, &c, 1) != 1) return "(output closed; so far: " + line + ")";
            if (c == '\n') return line;
            line += c;
        }
    }

    // "exit <code>" or "signal <number>"; "(still running)" after the time-out.
    std::string Ended(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status));
            }
            if (std::chrono::steady_clock::now() >= deadline) return "(still running)";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    pid_t pid_ = 0;
    int fd_ = -1;
};

}  // namespace fwtest

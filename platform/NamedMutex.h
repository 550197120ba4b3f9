// A lock shared by name among the threads of every process that names the same folder: the
// stand-in for a named Windows mutex.
//
// The lock is the file <folder>/<name>.lock, locked with flock(LOCK_EX). Every acquisition
// opens the file anew, close-on-exec, so each holder has its own open file description: two
// threads of one process exclude each other just as two processes do, a child process never
// inherits a holding, and a holder that dies releases the lock with its descriptors.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

class NamedMutex {
public:
    // Creates nothing yet; the folder must exist when the lock is first acquired.
    NamedMutex(std::filesystem::path folder, std::string name);

    // One holding of the lock; releases it when destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Releases the lock now; throws std::system_error (with errno) when the release
        // fails. The descriptor is closed either way. Does nothing once released.
        void Release();
        bool Holds() const { return fd_ >= 0; }

    private:
        friend class NamedMutex;
        explicit Guard(int fd) : fd_(fd) {}
        int fd_ = -1;
    };

    // Waits, without a time-out, until this caller holds the lock. Throws std::system_error
    // carrying errno when the lock file cannot be opened or locked.
    Guard Acquire();

    // /tmp/Fernwick-<uid>, created 0700 when missing; throws std::system_error when it is no
    // folder, is not owned by the user or can be written by others.
    static std::filesystem::path SessionFolder();
    // The same under another parent folder than /tmp.
    static std::filesystem::path SessionFolder(const std::filesystem::path& parent);

    const std::filesystem::path& LockFilePath() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace platform

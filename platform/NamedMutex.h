// A lock shared by name among the threads of every process that names the same folder: the
// stand-in for a named Windows mutex.
//
// The lock is the file <folder>/<name>.lock, locked with flock(LOCK_EX). Each NamedMutex
// object is one holder: it opens the file once, close-on-exec, when it is made, and keeps
// that descriptor for its life, so taking and giving back the lock never needs a new
// descriptor (a shortage of descriptors fails the creation, which can report it, never a
// later step that cannot). Each object has its own open file description, so two objects
// exclude each other whether they live in one process or in two; threads that share one
// object order themselves with its in-process mutex. A holder that dies releases the lock
// with its descriptor.
//
// A process made by fork inherits the parent's descriptor, and with it the parent's holding:
// an unlock there would release the parent's lock. So an object made in another process is
// never locked or unlocked here: acquiring throws, and a guard's release only lets go of the
// in-process side.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class NamedMutex {
public:
    // Opens (creating it 0600 whatever the umask when missing) the lock file, without
    // waiting; throws std::system_error carrying errno when it cannot. A symbolic link in
    // place of the file is refused (ELOOP), anything else that is no regular file (EINVAL).
    NamedMutex(std::filesystem::path folder, std::string name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // One holding of the lock; gives it back when destroyed. Given back on the thread that
    // took it (the in-process side is a std::mutex).
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Gives the lock back now; throws std::system_error (with errno) when the unlock
        // fails, the in-process side is let go either way. Does nothing once released.
        void Release();
        bool Holds() const { return owner_ != nullptr; }

    private:
        friend class NamedMutex;
        explicit Guard(NamedMutex* owner) : owner_(owner) {}
        NamedMutex* owner_ = nullptr;
    };

    // Waits, without a time-out, until this holder has the lock. Throws std::system_error
    // carrying errno when the lock cannot be taken, and in a process that inherited the
    // object through fork.
    Guard Acquire();
    // Takes the lock only when no other holder has it; empty otherwise. Throws as Acquire.
    std::optional<Guard> TryAcquire();

    // A second lock on the same file, independent of the one above: any number of holders
    // may hold it shared while no one holds it alone. It is an fcntl lock of the holder's
    // open file description on the file's first byte, so it needs no descriptor either; a
    // holder's threads must not use it at once. Given back when the guard goes.
    class RangeGuard {
    public:
        RangeGuard(RangeGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        RangeGuard& operator=(RangeGuard&&) = delete;
        RangeGuard(const RangeGuard&) = delete;
        RangeGuard& operator=(const RangeGuard&) = delete;
        ~RangeGuard();

    private:
        friend class NamedMutex;
        explicit RangeGuard(NamedMutex* owner) : owner_(owner) {}
        NamedMutex* owner_ = nullptr;
    };
    // Waits without a time-out; throws as Acquire.
    RangeGuard AcquireRange(bool exclusive);

    // Removes the lock file from its folder (its owner does, once no one else is to use
    // it); the descriptor stays valid. Never throws.
    void RemoveFile() noexcept;

    const std::filesystem::path& LockFilePath() const { return path_; }

private:
    void CheckOwnProcess() const;
    void Unlock();

    std::filesystem::path path_;
    int fd_ = -1;
    long pid_;  // the process that opened fd_
    std::mutex local_;  // the in-process side; the library's uses: Fernwick/FWLocks.h (#1, #6)
};

}  // namespace platform

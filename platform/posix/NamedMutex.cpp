// POSIX implementation of the named mutex with flock(2) on a lock file. Must work on Linux
// and any system whose flock locks belong to the open file description.
#include "platform/NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

NamedMutex::NamedMutex(std::filesystem::path folder, std::string name)
    : path_(std::move(folder) / (std::move(name) + ".lock")) {}

NamedMutex::Guard NamedMutex::Acquire() {
    for (;;) {
        // No symbolic link is followed: a lock file has no reason to be one, and following
        // it would let whoever placed it choose which file gets created.
        const int raw = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, "cannot open lock file " + path_.string());
        }
        Descriptor fd(raw);
        while (::flock(fd.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) ThrowErrno(errno, "cannot lock " + path_.string());
        }
        // A holder may remove the lock file when it is done with it (the pool's lock is). If
        // that happened between our open and our lock, we hold a file nobody else will open:
        // only the file that still stands at the path counts, so check after locking.
        struct stat held {}, named {};
        if (::fstat(fd.Get(), &held) != 0) ThrowErrno(errno, "cannot stat " + path_.string());
        if (::lstat(path_.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            ThrowErrno(errno, "cannot stat " + path_.string());
        }
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return Guard(fd.Release());
    }
}

std::filesystem::path NamedMutex::SessionFolder() { return SessionFolder("/tmp"); }

std::filesystem::path NamedMutex::SessionFolder(const std::filesystem::path& parent) {
    const uid_t uid = ::getuid();
    const std::filesystem::path folder = parent / ("Fernwick-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        ThrowErrno(errno, "cannot create " + folder.string());
    // The folder lies in a place everyone can write: whoever made it first chose its owner
    // and mode, so refuse one that another user could use to steal or block our locks.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) ThrowErrno(errno, "cannot stat " + folder.string());
    if (!S_ISDIR(st.st_mode)) ThrowErrno(ENOTDIR, folder.string() + " is no folder");
    if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        ThrowErrno(EPERM, folder.string() + " is not private to this user");
    return folder;
}

NamedMutex::Guard::Guard(Guard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedMutex::Guard& NamedMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        try {
            Release();
        } catch (...) {
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

NamedMutex::Guard::~Guard() {
    try {
        Release();
    } catch (...) {
        // The descriptor is closed all the same, and closing releases the lock.
    }
}

void NamedMutex::Guard::Release() {
    if (fd_ < 0) return;
    Descriptor fd(std::exchange(fd_, -1));
    if (::flock(fd.Get(), LOCK_UN) != 0) ThrowErrno(errno, "cannot unlock");
}

}  // namespace platform

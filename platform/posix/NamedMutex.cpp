// POSIX implementation of the named mutex with flock(2) on a lock file. Must work on Linux
// and any system whose flock locks belong to the open file description.
#include "platform/NamedMutex.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace platform {
namespace {

using posix::ThrowLastOsError;
using posix::ThrowOsError;
using posix::UniqueFd;

// Opens the lock file at `path`, making it when missing (`made` says so).
UniqueFd OpenLockFile(const std::filesystem::path& path, bool& made) {
    // No symbolic link is followed: a lock file has no reason to be one, and following it
    // would let whoever placed it choose which file gets created. Nor is the open waited
    // for: a FIFO planted in its place would otherwise hold the caller until a writer came.
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (;;) {
        UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        made = fd.Valid();
        if (made) return fd;
        if (errno == EINTR) continue;
        if (errno != EEXIST) ThrowLastOsError("cannot open lock file " + path.string());
        fd.Reset(::open(path.c_str(), kFlags));
        if (fd.Valid()) return fd;
        // ENOENT: removed since it was seen; made anew on the next round.
        if (errno != EINTR && errno != ENOENT) ThrowLastOsError("cannot open lock file " + path.string());
    }
}

// Why the opened lock file cannot serve, or 0.
int LockFileFault(int fd, bool made) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (made && ::fchmod(fd, 0600) != 0) return errno;  // whatever the umask left of 0600
    return 0;
}

}  // namespace

NamedMutex::NamedMutex(std::filesystem::path folder, std::string name)
    : path_(std::move(folder) / (std::move(name) + ".lock")), pid_(::getpid()) {
    bool made = false;
    UniqueFd fd = OpenLockFile(path_, made);
    if (const int err = LockFileFault(fd.Get(), made)) ThrowOsError(err, "cannot use lock file " + path_.string());
    fd_ = fd.Release();
}

NamedMutex::~NamedMutex() {
    // Closing also releases a holding of this process; in a forked child it leaves the
    // parent's holding alone, since the parent still has the description open.
    ::close(fd_);
}

void NamedMutex::CheckOwnProcess() const {
    if (long{::getpid()} != pid_) ThrowOsError(EPERM, "lock " + path_.string() + " was inherited through fork");
}

NamedMutex::Guard NamedMutex::Acquire() {
    CheckOwnProcess();
    std::unique_lock local(local_);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) ThrowLastOsError("cannot lock " + path_.string());
    }
    local.release();
    return Guard(this);
}

std::optional<NamedMutex::Guard> NamedMutex::TryAcquire() {
    CheckOwnProcess();
    std::unique_lock local(local_, std::try_to_lock);
    if (!local.owns_lock()) return std::nullopt;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) ThrowLastOsError("cannot lock " + path_.string());
    }
    local.release();
    return Guard(this);
}

void NamedMutex::Unlock() {
    // The in-process side is let go whatever the unlock gives, or this holder's other
    // threads would wait for ever.
    std::unique_lock local(local_, std::adopt_lock);
    if (long{::getpid()} != pid_) return;
    if (::flock(fd_, LOCK_UN) != 0) ThrowLastOsError("cannot unlock " + path_.string());
}

NamedMutex::RangeGuard NamedMutex::AcquireRange(bool exclusive) {
    CheckOwnProcess();
    struct flock range {};
    range.l_type = exclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    while (::fcntl(fd_, F_OFD_SETLKW, &range) != 0) {
        if (errno != EINTR) ThrowLastOsError("cannot lock " + path_.string());
    }
    return RangeGuard(this);
}

NamedMutex::RangeGuard::~RangeGuard() {
    if (owner_ == nullptr || long{::getpid()} != owner_->pid_) return;
    struct flock range {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    ::fcntl(owner_->fd_, F_OFD_SETLK, &range);  // cannot fail for a lock this description holds
}

void NamedMutex::RemoveFile() noexcept { ::unlink(path_.c_str()); }

NamedMutex::Guard::Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

NamedMutex::Guard& NamedMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        try {
            Release();
        } catch (...) {
        }
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

NamedMutex::Guard::~Guard() {
    try {
        Release();
    } catch (...) {
        // Nothing to report to; the lock goes with the holder's descriptor at the latest.
    }
}

void NamedMutex::Guard::Release() {
    if (NamedMutex* owner = std::exchange(owner_, nullptr)) owner->Unlock();
}

}  // namespace platform

#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::NamedMutex;

// Descriptors of this process that are open on `file`. Read from /proc by name, so that
// looking never touches a descriptor another thread owns.
std::vector<int> DescriptorsOn(const fs::path& file) {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == file) fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Whether a new, independent open of `file` could lock it at once.
bool FreeToLock(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(NamedMutexTest, LockFileLiesInTheFolderUnderTheName) {
    fwtest::TempDir dir;
    NamedMutex mutex(dir.Path(), "fernwk");
    EXPECT_EQ(dir / "fernwk.lock", mutex.LockFilePath());
    // Made with the holder, so that a later acquisition needs nothing new.
    struct stat st {};
    ASSERT_EQ(0, stat(mutex.LockFilePath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    mutex.RemoveFile();
    EXPECT_FALSE(fs::exists(mutex.LockFilePath()));
}

TEST(NamedMutexTest, HoldingExcludesEveryOtherOpening) {
    fwtest::TempDir dir;
    NamedMutex mutex(dir.Path(), "m");
    {
        NamedMutex::Guard guard = mutex.Acquire();
        EXPECT_TRUE(guard.Holds());
        EXPECT_FALSE(FreeToLock(mutex.LockFilePath()));
        // Moving hands the holding over without releasing it.
        NamedMutex::Guard moved = std::move(guard);
        EXPECT_FALSE(guard.Holds());
        EXPECT_FALSE(FreeToLock(mutex.LockFilePath()));
        moved.Release();
        EXPECT_TRUE(FreeToLock(mutex.LockFilePath()));
        moved.Release();  // a second release does nothing
    }
    { NamedMutex::Guard again = mutex.Acquire(); }
    EXPECT_TRUE(FreeToLock(mutex.LockFilePath()));
}

TEST(NamedMutexTest, EachHolderKeepsOneCloseOnExecDescriptorForItsLife) {
    fwtest::TempDir dir;
    NamedMutex mutex(dir.Path(), "m");
    const std::vector<int> fds = DescriptorsOn(mutex.LockFilePath());
    ASSERT_EQ(1u, fds.size());
    EXPECT_NE(0, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    for (int i = 0; i < 3; ++i) {
        NamedMutex::Guard guard = mutex.Acquire();
        EXPECT_EQ(fds, DescriptorsOn(mutex.LockFilePath()));
    }
    {
        NamedMutex other(dir.Path(), "m");
        EXPECT_EQ(2u, DescriptorsOn(mutex.LockFilePath()).size());
    }
    EXPECT_EQ(fds, DescriptorsOn(mutex.LockFilePath()));
}

TEST(NamedMutexTest, TakingAndGivingBackNeedNoNewDescriptor) {
    fwtest::TempDir dir;
    NamedMutex mutex(dir.Path(), "m");
    // With every descriptor in use, the holder still locks; only a new holder fails, and
    // it fails at its creation.
    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fillers.size() < 100000;) fillers.push_back(fd);
    int made = 0;
    // Exceptions are looked at only once descriptors are free again: the sanitizers' type
    // checks may need one of their own.
    std::exception_ptr failure, creationFailure;
    try {
        for (int i = 0; i < 3; ++i) {
            NamedMutex::Guard guard = mutex.Acquire();
            EXPECT_TRUE(mutex.TryAcquire() == std::nullopt);  // this holder is busy
        }
        std::optional<NamedMutex::Guard> tried = mutex.TryAcquire();
        EXPECT_TRUE(tried.has_value());
        tried.reset();
        try {
            NamedMutex second(dir.Path(), "m");
            made = 1;
        } catch (...) {
            creationFailure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (int fd : fillers) close(fd);
    EXPECT_EQ(0, made);
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ASSERT_TRUE(creationFailure);
    try {
        std::rethrow_exception(creationFailure);
    } catch (const std::system_error& e) {
        EXPECT_EQ(EMFILE, e.code().value()) << e.what();
    } catch (...) {
        ADD_FAILURE() << "creation failed with no system error";
    }
}

TEST(NamedMutexTest, TryAcquireTakesOnlyAFreeLock) {
    fwtest::TempDir dir;
    NamedMutex mutex(dir.Path(), "m");
    NamedMutex other(dir.Path(), "m");
    {
        std::optional<NamedMutex::Guard> first = mutex.TryAcquire();
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(other.TryAcquire().has_value());  // another holder of this process
        EXPECT_FALSE(FreeToLock(mutex.LockFilePath()));  // as another process sees it
    }
    const int outside = open(mutex.LockFilePath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(outside, 0);
    ASSERT_EQ(0, flock(outside, LOCK_EX));
    EXPECT_FALSE(mutex.TryAcquire().has_value());
    close(outside);
    EXPECT_TRUE(other.TryAcquire().has_value());
}

TEST(NamedMutexTest, ForkedChildNeverTouchesTheParentsHolding) {
    fwtest::TempDir dir;
    NamedMutex mutex(dir.Path(), "m");
    NamedMutex::Guard guard = mutex.Acquire();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child has copies of the holder and of the guard. Taking throws; the guard's
        // release lets only the in-process side go.
        int code = 0;
        try {
            mutex.TryAcquire();
            code = 1;
        } catch (const std::system_error& e) {
            if (e.code().value() != EPERM) code = 2;
        }
        guard.Release();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(FreeToLock(mutex.LockFilePath()));  // the parent still holds it
    guard.Release();
    EXPECT_TRUE(FreeToLock(mutex.LockFilePath()));
}

// How the first byte's range lock looks to a new, independent open of `file`: F_UNLCK when
// free, else the type that holds it.
short RangeHeldAs(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    const short held = fcntl(fd, F_OFD_GETLK, &probe) == 0 ? probe.l_type : -1;
    close(fd);
    return held;
}

// The range lock: shared among holders, exclusive alone, and independent of the whole-file
// lock, so a holder of one never waits for a holder of the other.
TEST(NamedMutexTest, RangeLockIsSharedOrAloneAndApartFromTheLock) {
    fwtest::TempDir dir;
    NamedMutex first(dir.Path(), "m"), second(dir.Path(), "m"), third(dir.Path(), "m");
    const fs::path file = first.LockFilePath();
    {
        const NamedMutex::Guard whole = third.Acquire();
        const NamedMutex::RangeGuard a = first.AcquireRange(false);
        const NamedMutex::RangeGuard b = second.AcquireRange(false);  // shared: no wait
        EXPECT_EQ(F_RDLCK, RangeHeldAs(file));
        EXPECT_FALSE(FreeToLock(file));  // the whole-file lock is still held apart
    }
    EXPECT_EQ(F_UNLCK, RangeHeldAs(file));

    std::atomic<bool> alone{false};
    std::optional<NamedMutex::RangeGuard> reader(first.AcquireRange(false));
    std::thread writer([&] {
        const NamedMutex::RangeGuard exclusive = second.AcquireRange(true);
        alone = true;
        EXPECT_EQ(F_WRLCK, RangeHeldAs(file));
    });
    // However long it waited, the writer cannot have the lock while a reader holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alone.load());
    reader.reset();
    writer.join();
    EXPECT_TRUE(alone.load());
    EXPECT_EQ(F_UNLCK, RangeHeldAs(file));
}

TEST(NamedMutexTest, ThreadsOfOneProcessExcludeEachOther) {
    fwtest::TempDir dir;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            NamedMutex mutex(dir.Path(), "m");  // each thread names the lock on its own
            for (int i = 0; i < 200; ++i) {
                NamedMutex::Guard guard = mutex.Acquire();
                if (inside.exchange(true)) ++overlaps;
                ++entries;
                std::this_thread::yield();
                inside = false;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(800, entries);
    EXPECT_EQ(0, overlaps);
}

TEST(NamedMutexTest, FailedCreationCarriesErrno) {
    fwtest::TempDir dir;
    fs::create_directory(dir / "folder.lock");
    fs::create_symlink(dir / "elsewhere", dir / "link.lock");
    ASSERT_EQ(0, ::mkfifo((dir / "fifo.lock").c_str(), 0600));
    const struct {
        fs::path folder;
        const char* name;
        int error;
    } cases[] = {
        {dir / "missing", "m", ENOENT},
        {dir.Path(), "folder", EISDIR},  // a folder in place of the lock file
        {dir.Path(), "link", ELOOP},     // a symbolic link is never followed
        {dir.Path(), "fifo", EINVAL},    // opened without waiting for a writer, and refused
    };
    for (const auto& c : cases) {
        try {
            NamedMutex mutex(c.folder, c.name);
            ADD_FAILURE() << c.name << " opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(c.error, e.code().value()) << c.name << ": " << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace

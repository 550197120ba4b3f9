// POSIX: the registry as a per-user file store. Must work on any Linux file system.
//
// The walk from the configuration folder down to the value opens one component at a time
// relative to its parent's descriptor and never follows a symbolic link, so whatever lies
// in the store, a write cannot land outside it.
//
// Names are matched ignoring ASCII case, so "find a variant, else create this spelling" must
// not interleave with another writer's: two writers spelling one new key differently would
// each create their own. Every write therefore walks the store holding the lock file
// <store>/.lock, shared by the threads of every process that writes this store.
#include "platform/Registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "OrrinCommon/OrrinStrUtils.h"
#include "platform/CodePage.h"
#include "platform/Folders.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace platform {
namespace {

using posix::UniqueFd;

[[noreturn]] void Fail(int err, const std::string& what) { posix::ThrowOsError(err, "registry: " + what); }

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Removes a temporary file unless it was renamed into place.
class TempFileGuard {
public:
    TempFileGuard(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
    ~TempFileGuard() {
        if (!name_.empty()) unlinkat(dirFd_, name_.c_str(), 0);  // best effort on a failure path
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void Keep() { name_.clear(); }

private:
    int dirFd_;
    std::string name_;
};

// Distinguishes the temporary files of concurrent writers within one process; the process
// id distinguishes processes.
std::atomic<unsigned> gTempCounter{0};

const char* RootFolderName(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::CurrentUser:
            return "HKEY_CURRENT_USER";
    }
    Fail(EINVAL, "unknown root key");
}

// The longest file name the file systems take, in bytes.
constexpr std::size_t kMaxFileName = 255;

// A name becomes one folder or file name: it must name a new entry inside its folder.
void CheckName(const std::string& name, const char* what) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        Fail(EINVAL, std::string("refused ") + what);
}

// The folder or file name of a key or value name (UTF-8). The key's default value has the
// empty name and is the file "@"; a name that begins with "@" gets one more in front, so no
// other name ever maps to "@" and no two names share an entry.
std::string EntryName(const std::string& name, const char* what) {
    if (name.empty()) return "@";
    CheckName(name, what);
    std::string entry = name.front() == '@' ? "@" + name : name;
    // Refused here rather than by the file system, which would fail only once the folders
    // in front of it had been made.
    if (entry.size() > kMaxFileName) Fail(ENAMETOOLONG, std::string("refused ") + what);
    return entry;
}

// The key path's components as folder names.
std::vector<std::string> SplitKeyPath(const std::string& utf8) {
    std::vector<std::string> components;
    if (utf8.empty()) return components;  // the root key itself
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = utf8.find('\\', start);
        const std::string name = utf8.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty component would otherwise become the default value's name.
        if (name.empty()) Fail(EINVAL, "refused key path component");
        components.push_back(EntryName(name, "key path component"));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return components;
}

std::string ConfigFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
    Fail(ENOENT, "neither XDG_CONFIG_HOME nor HOME names an absolute folder");
}

// The configuration folder may be a symbolic link (dot-file managers make it one), so it
// is followed; it is made, with its missing parents, as the base-directory rules ask.
UniqueFd OpenConfigFolder() {
    const std::string path = ConfigFolder();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid()) return fd;
    if (errno != ENOENT) Fail(errno, "cannot open the configuration folder");
    if (const std::error_code ec = MakePrivateFolders(path))
        Fail(ec.value(), "cannot make the configuration folder");
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) Fail(errno, "cannot open the configuration folder");
    return fd;
}

// The entry of the folder that `name` designates: itself when it exists, else the
// smallest of the names equal to it but for ASCII case (so the choice is the same on every
// call when several differ only in case).
std::optional<std::string> FindEntry(const UniqueFd& folder, const std::string& name) {
    // A description of its own, so the listing's position is not shared with `folder`.
    UniqueFd listing(openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.Valid()) Fail(errno, "cannot list a key");
    std::unique_ptr<DIR, DirClose> dir(fdopendir(listing.Get()));
    if (!dir) Fail(errno, "cannot list a key");
    listing.Release();  // now owned by `dir`
    std::optional<std::string> found;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) Fail(errno, "cannot list a key");
            return found;
        }
        const std::string entryName = entry->d_name;
        if (entryName == name) return entryName;
        if (orrin::SameTextIgnoringAsciiCase(entryName, name) && (!found || entryName < *found)) found = entryName;
    }
}

// Opens the key folder `name` under `parent`, making it when it is missing.
UniqueFd EnterKey(const UniqueFd& parent, const std::string& wanted, bool anyCase) {
    const std::string name = anyCase ? FindEntry(parent, wanted).value_or(wanted) : wanted;
    const bool made = mkdirat(parent.Get(), name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) Fail(errno, "cannot make a key");
    // O_NOFOLLOW: a link in place of a key is an error, never a way out of the store.
    UniqueFd fd(openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) Fail(errno, "cannot open a key");
    if (made && fchmod(fd.Get(), 0700) != 0) Fail(errno, "cannot set a key's mode");
    return fd;
}

// The store's lock, held for one write: the lock file's own open description, locked with
// flock, so it excludes the other threads of this process as much as other processes. It is
// given back with an explicit unlock, never by the close alone: a child forked meanwhile
// holds a copy of the descriptor, which would keep the lock for as long as the child lives.
// A leaf: Fernwick/FWLocks.h (#12).
class StoreLock {
public:
    explicit StoreLock(const UniqueFd& store) {
        // Created 0600 by whoever comes first; a lock file needs no write access to be locked.
        // Opened without waiting, and used only if it is a file: a FIFO in its place would
        // otherwise hold the caller until a writer came.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        fd_ = UniqueFd(openat(store.Get(), ".lock", kFlags | O_CREAT | O_EXCL, 0600));
        if (fd_.Valid()) {
            if (fchmod(fd_.Get(), 0600) != 0) Fail(errno, "cannot set the lock file's mode");
        } else if (errno == EEXIST) {
            fd_ = UniqueFd(openat(store.Get(), ".lock", kFlags));
        }
        if (!fd_.Valid()) Fail(errno, "cannot open the lock file");
        struct stat st {};
        if (fstat(fd_.Get(), &st) != 0) Fail(errno, "cannot open the lock file");
        if (!S_ISREG(st.st_mode)) Fail(EINVAL, "the lock file is no file");
        while (flock(fd_.Get(), LOCK_EX) != 0)
            if (errno != EINTR) Fail(errno, "cannot lock the store");
    }
    ~StoreLock() { flock(fd_.Get(), LOCK_UN); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    UniqueFd fd_;
};

void WriteAll(const UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, "cannot write a value");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Readers see the old value or the new one, never a part: the new data goes into a
// temporary file of the same folder, which then replaces the value in one rename.
void ReplaceValue(const UniqueFd& key, const std::string& name, std::string_view bytes) {
    std::string temp;
    UniqueFd file;
    for (int attempt = 0;; ++attempt) {
        temp = ".fwtmp-" + std::to_string(getpid()) + "-" + std::to_string(gTempCounter.fetch_add(1));
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        file = UniqueFd(openat(key.Get(), temp.c_str(), kFlags, 0600));
        if (file.Valid()) break;
        // A name left by a process that died with our process id: take the next one.
        if (errno != EEXIST || attempt == 100) Fail(errno, "cannot create a value");
    }
    TempFileGuard guard(key.Get(), temp);
    if (fchmod(file.Get(), 0600) != 0) Fail(errno, "cannot set a value's mode");
    WriteAll(file, bytes);
    if (fsync(file.Get()) != 0) Fail(errno, "cannot write a value");
    // A write error may first show at the close.
    if (file.Close() != 0) Fail(errno, "cannot write a value");
    if (renameat(key.Get(), temp.c_str(), key.Get(), name.c_str()) != 0) Fail(errno, "cannot replace a value");
    guard.Keep();
}

}  // namespace

void SetRegistryString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                       std::string_view text) {
    // Converted before splitting, so that a double-byte character whose second byte equals
    // "\" (as in GBK) never splits a name.
    const std::vector<std::string> components = SplitKeyPath(AnsiToUtf8(keyPath));
    const std::string value = EntryName(AnsiToUtf8(valueName), "value name");
    // Every name is checked before the first folder is made: a refused call writes nothing.

    UniqueFd key = OpenConfigFolder();
    for (const char* fixed : {"Fernwick", "registry"}) key = EnterKey(key, fixed, false);
    const StoreLock lock(key);
    key = EnterKey(key, RootFolderName(root), false);
    for (const std::string& component : components) key = EnterKey(key, component, true);

    std::string data(text);
    data.push_back('\0');  // REG_SZ data carries its terminating zero
    ReplaceValue(key, FindEntry(key, value).value_or(value), data);
}

}  // namespace platform

// POSIX implementation of the user's folders and the private folders and files. Must work on
// any POSIX system with the XDG base-directory layout.
#include "platform/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace platform {
namespace {

using posix::LastOsError;
using posix::UniqueFd;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::string AppDataFolderName() {
    std::string folder = AbsoluteEnv("XDG_DATA_HOME");
    if (folder.empty()) {
        folder = AbsoluteEnv("HOME");
        if (folder.empty()) return {};
        if (folder.back() != '/') folder += '/';
        folder += ".local/share";
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string AppDataFolder() {
    const std::string home = AbsoluteEnv("HOME");
    std::string folder = AppDataFolderName();
    if (folder.empty()) return {};
    if (!IsFolder(folder)) {
        // Only a real home makes the folder: a data folder named by the environment alone might
        // lie anywhere, and the caller has a fallback.
        if (home.empty() || !IsFolder(home)) return {};
        MakePrivateFolders(folder);
        if (!IsFolder(folder)) return {};
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::error_code MakePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            // The umask may have taken the user's own permissions away (0277 leaves 0500,
            // which no later run could write in): the mode is set on what was just made,
            // never through a link put in its place meanwhile.
            const UniqueFd made(::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.Get() < 0 || ::fchmod(made.Get(), 0700) != 0) return LastOsError();
            continue;
        }
        const int err = errno;
        if (err == EEXIST && IsFolder(partial.string())) continue;
        return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
    }
    return {};
}

std::error_code CreatePrivateFile(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastOsError();
    const UniqueFd made(fd);
    if (::fchmod(made.Get(), 0600) != 0) return LastOsError();
    return {};
}

std::error_code CheckUsersFolders(const std::filesystem::path& base, const std::filesystem::path& below) {
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    std::filesystem::path folder = base;
    const auto check = [&]() -> std::error_code {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return LastOsError();
        if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
        const bool ownerOk = st.st_uid == user || st.st_uid == 0;
        const bool groupOk = (st.st_mode & S_IWGRP) == 0 || st.st_gid == group;
        if (!ownerOk || !groupOk || (st.st_mode & S_IWOTH) != 0) return {EPERM, std::generic_category()};
        return {};
    };
    if (const std::error_code ec = check()) return ec;
    for (const auto& part : below) {
        if (part.empty() || part == ".") continue;
        folder /= part;
        if (const std::error_code ec = check()) return ec;
    }
    return {};
}

std::error_code RemoveUnlessFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return LastOsError();
    }
    if (S_ISREG(st.st_mode)) return {};
    // rmdir takes only an empty folder and unlink never follows a link, so whatever stands
    // there, nothing beyond it is removed.
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0 && errno != ENOENT) return {errno == EEXIST ? ENOTEMPTY : errno, std::generic_category()};
    return {};
}

}  // namespace platform

// POSIX implementation of the user's folders and the private folders and files. Must work on
// any POSIX system with the XDG base-directory layout.
#include "platform/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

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
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int err = errno;
        if (err == EEXIST && IsFolder(partial.string())) continue;
        return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
    }
    return {};
}

std::error_code CreatePrivateFile(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno, std::generic_category()};
    ::close(fd);
    return {};
}

}  // namespace platform

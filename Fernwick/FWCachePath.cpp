#include "Fernwick/FWCachePath.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "OrrinCommon/OrrinFileUtils.h"
#include "platform/Folders.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

constexpr std::string_view kDefaultFileName = "usertrace.db";
constexpr std::string_view kCacheFolder = "Quillon/FW";
constexpr std::string_view kLockFileName = "fernwk.lock";
// Names of files that belong to another file: SQLite's journals, the lock files, and the
// replacement being built. A cache under such a name would be taken for another cache's hot
// journal, or be replaced or locked by it.
constexpr std::string_view kRefusedSuffixes[] = {"-journal", "-wal", "-shm", ".lock", kFreshCacheSuffix};
// The longest cache name, in bytes as the file system holds it: its longest companion,
// "<name>-fresh-journal", must still fit in a file name of 255 bytes. A fixed limit, not
// asked of the file system, so a name works alike in every folder.
constexpr std::size_t kMaxFileNameBytes = 255 - (kFreshCacheSuffix.size() + std::string_view("-journal").size());

// The cache folder as named and the same without links, kept for the next accessor.
struct ResolvedFolderMemo {
    std::mutex mutex;  // guards both texts; lock order: Fernwick/FWLocks.h (#9)
    std::string named;
    std::string resolved;
};
// Released by the library's unload, not by the run time (which may come first).
platform::NoDestroy<ResolvedFolderMemo> gResolvedCacheFolder;

// A file name from the host must name a file inside the cache folder and nothing else. The
// lock file is refused too: SQLite's own locks on a file vanish whenever any descriptor of
// that file is closed, which the lock does at every release.
void CheckCacheFileName(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
        name == ".." || name == kLockFileName)
        throw std::invalid_argument("cache file name is not a bare file name: " + name);
    for (const std::string_view suffix : kRefusedSuffixes)
        if (name.ends_with(suffix)) throw std::invalid_argument("cache file name belongs to another file: " + name);
    if (name.size() > kMaxFileNameBytes)
        throw std::invalid_argument("cache file name is longer than " + std::to_string(kMaxFileNameBytes) + " bytes");
}

// The cache file is opened without following a link, and SQLite refuses a link anywhere in
// the path it is given: the folders, which may be links as the user made them, are handed to
// it resolved. Resolving takes a look at every folder on the way, so it is kept for the next
// accessor; a folder link changed while the library is loaded takes effect when the file is
// not found in the folder resolved before.
std::string ResolvedFolder(const std::string& folder) {
    const std::string resolved = platform::ResolvedPath(folder).value_or(folder);
    std::lock_guard lock(gResolvedCacheFolder->mutex);
    gResolvedCacheFolder->named = folder;
    gResolvedCacheFolder->resolved = resolved;
    return resolved;
}

std::optional<std::string> KnownResolution(const std::string& folder) {
    std::lock_guard lock(gResolvedCacheFolder->mutex);
    if (gResolvedCacheFolder->named != folder || gResolvedCacheFolder->resolved.empty()) return std::nullopt;
    return gResolvedCacheFolder->resolved;
}

// The file in the folder resolved before, when one stands there.
std::optional<CacheLocation> FoundWhereKnown(const std::string& fileName) {
    const std::string data = platform::AppDataFolderName();
    if (data.empty()) return std::nullopt;
    const std::optional<std::string> known = KnownResolution(data + std::string(kCacheFolder));
    if (!known) return std::nullopt;
    CacheLocation where{*known, *known + "/" + fileName, {}};
    where.file = platform::IdentifyFile(where.path);
    if (!where.file.Exists()) return std::nullopt;
    return where;
}

}  // namespace

std::string CacheFolder() {
    std::string base = orrin::GetAppDataPath();
    std::error_code ec;
    if (base.empty() || !std::filesystem::is_directory(base, ec)) base = orrin::GetExePath();
    // Without either there is no place to put the cache in; the working folder is no choice.
    if (base.empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                              "no folder for the offline cache");
    std::string folder = base + std::string(kCacheFolder);
    platform::MakePrivateFolders(folder);
    // Another user who owns or can write a folder on the way could hold the cache lock, read
    // the cached events or plant an entry addressed to his own server: nothing goes there.
    if (const std::error_code ec = platform::CheckUsersFolders(base, std::string(kCacheFolder)))
        throw std::system_error(ec, "the cache folder is not the user's own: " + folder);
    return folder;
}

CacheLocation FindCacheFile(const std::string& name) {
    CheckCacheFileName(name);
    const std::string fileName = name.empty() ? std::string(kDefaultFileName) : name;
    // Every upload comes here on the host's thread, and the file is there nearly always: one
    // look at it settles that, without making or checking the folders on the way.
    if (std::optional<CacheLocation> known = FoundWhereKnown(fileName)) return std::move(*known);
    const std::string folder = CacheFolder();
    // An existing file is never opened or truncated here.
    platform::CreatePrivateFile(folder + "/" + fileName);
    CacheLocation where;
    where.folder = ResolvedFolder(folder);
    where.path = where.folder + "/" + fileName;
    where.file = platform::IdentifyFile(where.path);
    return where;
}

void ForgetResolvedCacheFolder() {
    std::lock_guard lock(gResolvedCacheFolder->mutex);
    std::string().swap(gResolvedCacheFolder->named);
    std::string().swap(gResolvedCacheFolder->resolved);
}

void LockResolvedCacheFolderForFork() { gResolvedCacheFolder->mutex.lock(); }
void UnlockResolvedCacheFolderAfterFork() { gResolvedCacheFolder->mutex.unlock(); }

}  // namespace fw

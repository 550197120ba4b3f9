// Where the offline cache lies: "Quillon/FW" under the user's application-data folder (under
// the host executable's folder when there is none), the cache file in it, and the cache lock
// "fernwk" beside it. Finding the file makes what is missing on the way.
#pragma once

#include <string>
#include <string_view>

#include "platform/Files.h"

namespace fw {

// The section of the cache file that holds the entries.
inline constexpr std::u16string_view kCacheSection = u"usertrace";
// The name of the cache lock (platform::NamedMutex) in the cache folder.
inline constexpr const char* kCacheLockName = "fernwk";
// A damaged cache file's replacement is built under the cache file's name followed by this,
// then renamed over it.
inline constexpr std::string_view kFreshCacheSuffix = "-fresh";

// The cache file found: its folder without links, its path in that folder, and what a look
// at the path (not following a link) found there.
struct CacheLocation {
    std::string folder;
    std::string path;
    platform::FileIdentity file;
};

// "Quillon/FW" under the application-data folder, else under the executable's folder; made
// (0700) when missing, whether that worked shows when the file is looked for. Throws when a
// folder on the way from the base down is not the user's own, or when there is no base.
std::string CacheFolder();

// The cache file named `name` ("usertrace.db" when empty) in the cache folder, with an empty
// file (0600) made when nothing stands there. Whatever stands there is never opened or
// truncated: the caller checks what `file` shows. Throws std::invalid_argument for a name
// TFWDataOperate::GetCacheFilePath refuses, and as CacheFolder.
CacheLocation FindCacheFile(const std::string& name);

// Forgets the cache folder resolved before (the library's unload comes here, and nothing of
// it may stay allocated).
void ForgetResolvedCacheFolder();

// The fork handlers' hold on the memo of the resolved cache folder (Fernwick/FWFork.h).
void LockResolvedCacheFolderForFork();
void UnlockResolvedCacheFolderAfterFork();

}  // namespace fw

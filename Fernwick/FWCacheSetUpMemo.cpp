/*
 * Keeps one mutex-guarded map from a file's device and inode to the schema version seen when this
 * process set it up. OpenStore reads it before opening and records it after a set-up, and a
 * replacement erases the entry before its rename.
 */
#include "Fernwick/FWCacheSetUpMemo.h"

#include <map>
#include <mutex>
#include <utility>

#include "Fernwick/DISQLite3IniFileDb.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

struct SetUpMemo {
    std::mutex mutex;  // guards files; lock order: Fernwick/FWLocks.h (#9)
    std::map<FileKey, std::int64_t> files;
};
// Released by the library's unload, not by the run time (which may come first).
platform::NoDestroy<SetUpMemo> gSetUpFiles;

FileKey KeyOf(const platform::FileIdentity& file) { return {file.device, file.inode}; }

}  // namespace

// An empty or non-regular file gives 0 without taking the lock, so a file made anew on a reused
// inode is never taken as already set up.
std::int64_t KnownSchemaVersion(const platform::FileIdentity& file) {
    if (!file.IsRegularFile() || file.size == 0) return 0;
    std::lock_guard lock(gSetUpFiles->mutex);
    const auto known = gSetUpFiles->files.find(KeyOf(file));
    return known == gSetUpFiles->files.end() ? 0 : known->second;
}

void RememberSetUp(const std::string& path, TDISQLite3IniFileDb& store) {
    const std::int64_t version = store.SchemaVersion();
    if (version == 0) return;
    const platform::FileIdentity file = platform::IdentifyFile(path);
    // If the file at the path has been replaced since the store opened it, it has another inode,
    // and recording it would mark that new file as set up.
    if (!file.IsRegularFile() || store.HasMoved()) return;
    std::lock_guard lock(gSetUpFiles->mutex);
    gSetUpFiles->files[KeyOf(file)] = version;
}

void ForgetSetUp(const std::string& path) {
    const platform::FileIdentity file = platform::IdentifyFile(path);
    if (!file.Exists()) return;
    std::lock_guard lock(gSetUpFiles->mutex);
    gSetUpFiles->files.erase(KeyOf(file));
}

void ForgetAllSetUps() {
    std::lock_guard lock(gSetUpFiles->mutex);
    gSetUpFiles->files.clear();
}

void LockSetUpMemoForFork() { gSetUpFiles->mutex.lock(); }
void UnlockSetUpMemoAfterFork() { gSetUpFiles->mutex.unlock(); }

}  // namespace fw

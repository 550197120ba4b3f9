#include "Fernwick/FWCacheRepair.h"

#include <sqlite3.h>

#include <system_error>
#include <vector>

#include "Fernwick/DISQLite3IniFileDb.h"
#include "Fernwick/FWCachePath.h"
#include "Fernwick/FWCacheSetUpMemo.h"
#include "platform/Folders.h"
#include "platform/NamedMutex.h"

namespace fw {
namespace {

// Opens the store on `path`; `seen` is a look at the path taken just before, if any.
std::unique_ptr<TDISQLite3IniFileDb> OpenStore(const std::string& path, int busyTimeoutMs,
                                               const platform::FileIdentity* seen = nullptr) {
    // SQLite opens what stands at the journal's path in its look for a hot journal: a FIFO
    // there would hold it for ever.
    if (const std::error_code ec = platform::RemoveUnlessFile(path + "-journal"))
        throw std::system_error(ec, "cannot clear the journal's path of " + path);
    const platform::FileIdentity file = seen != nullptr ? *seen : platform::IdentifyFile(path);
    auto store = std::make_unique<TDISQLite3IniFileDb>(TDISQLite3IniFileDb::FileSystemPath{path}, busyTimeoutMs,
                                                       KnownSchemaVersion(file));
    if (store->RanSetUp()) RememberSetUp(path, *store);
    return store;
}

// A failure a fresh file cures: damage, or a link at the path (never followed, so it counts
// like any other file that is no cache).
bool NeedsFreshFile(const EDISQLite3IniFileDb& e, const std::string& path) {
    return ClassifyCacheFailure(e, path) == CacheFailure::Damage || platform::IdentifyFile(path).IsSymbolicLink();
}

// What a replacement that died half-way left is no one's cache.
void RemoveFreshFile(const std::string& fresh) {
    platform::RemoveFile(fresh);
    platform::RemoveFile(fresh + "-journal");
}

// Makes the file `fresh` holding `keys`; nothing of it stays when that fails.
void BuildFreshFile(const std::string& fresh, const std::vector<TDISQLite3IniKey>& keys, int busyTimeoutMs) {
    RemoveFreshFile(fresh);
    if (const std::error_code ec = platform::CreatePrivateFile(fresh))
        throw std::system_error(ec, "cannot create " + fresh);
    try {
        TDISQLite3IniFileDb made(TDISQLite3IniFileDb::FileSystemPath{fresh}, busyTimeoutMs);
        made.WriteKeys(kCacheSection, keys);
    } catch (...) {
        RemoveFreshFile(fresh);
        throw;
    }
}

}  // namespace

CacheFailure ClassifyCacheFailure(const std::exception& e, const std::string& path) {
    const auto* store = dynamic_cast<const EDISQLite3IniFileDb*>(&e);
    if (store == nullptr) return CacheFailure::Other;
    const int code = store->ResultCode();
    const int primary = code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return CacheFailure::Busy;
    if (code == SQLITE_READONLY_DBMOVED) return CacheFailure::Moved;
    if (store->IsDamagedFile()) return CacheFailure::Damage;
    // "Read-only" for a file this process may write: the engine opened it read-only for a
    // reason of the file's own. Asked without opening the file: closing a descriptor of ours
    // on it would drop the locks that every connection of this process holds on it.
    if (code == SQLITE_READONLY && !platform::CheckWritable(path)) return CacheFailure::Damage;
    return CacheFailure::Other;
}

bool HasSecondLink(const platform::FileIdentity& file) { return file.IsRegularFile() && file.linkCount > 1; }

bool HasSecondLink(const std::string& path) { return HasSecondLink(platform::IdentifyFile(path)); }

// The path never stands empty, so no other accessor finds "no cache file" meanwhile, and
// nothing is ever written through a link that stood there, nor read through a symbolic one.
// The file itself is never written: another name of it keeps it as it was.
void ReplaceWithFreshFile(const std::string& path, platform::NamedMutex& lock, int busyTimeoutMs) {
    // Read first: a file another connection holds stays in place, whole, until it can be read.
    const std::vector<TDISQLite3IniKey> keys =
        platform::IdentifyFile(path).IsSymbolicLink()
            ? std::vector<TDISQLite3IniKey>()
            : TDISQLite3IniFileDb::ReadableKeys(TDISQLite3IniFileDb::FileSystemPath{path}, kCacheSection, busyTimeoutMs);
    const std::string fresh = path + std::string(kFreshCacheSuffix);
    BuildFreshFile(fresh, keys, busyTimeoutMs);
    // A connection that another accessor has just made to the damaged file must not read it
    // after the rename: it would take the journal of a save into the fresh file, which has
    // the same name, for a hot journal of its own, roll it back into the damaged file and
    // delete it. Openers hold the other side of this lock until their first reads are done.
    const platform::NamedMutex::RangeGuard noOpening = lock.AcquireRange(true);
    // The damaged file's journal would be taken for the fresh file's hot journal and rolled
    // back into it.
    platform::RemoveFile(path + "-journal");
    ForgetSetUp(path);
    if (const std::error_code ec = platform::ReplaceFile(fresh, path)) {
        platform::RemoveFile(fresh);
        throw std::system_error(ec, "cannot replace " + path);
    }
}

// Under the lock the file is looked at again first: two accessors that met the same damage
// must not each replace the fresh file that the other has just put there and is caching into.
std::unique_ptr<TDISQLite3IniFileDb> OpenStoreHoldingLock(const std::string& path, platform::NamedMutex& lock,
                                                          int busyTimeoutMs, bool& mayReplace) {
    if (!HasSecondLink(path)) {
        try {
            return OpenStore(path, busyTimeoutMs);
        } catch (const EDISQLite3IniFileDb& again) {
            if (!NeedsFreshFile(again, path)) throw;
            if (!mayReplace) throw DamagedAgain(again.what());
        }
    } else if (!mayReplace) {
        throw DamagedAgain("the cache file has another name again: " + path);
    }
    ReplaceWithFreshFile(path, lock, busyTimeoutMs);
    mayReplace = false;
    return OpenStore(path, busyTimeoutMs);
}

namespace detail {

std::unique_ptr<TDISQLite3IniFileDb> OpenCacheStore(const std::string& path, platform::NamedMutex& lock,
                                                    int busyTimeoutMs, const platform::FileIdentity* seen) {
    {
        // Opening and its first reads hold off a replacement of the file (see there).
        const platform::NamedMutex::RangeGuard opening = lock.AcquireRange(false);
        // A file with another name is never opened for writing: opening sets up the schema.
        const bool secondLink = seen != nullptr ? HasSecondLink(*seen) : HasSecondLink(path);
        if (!secondLink) {
            try {
                return OpenStore(path, busyTimeoutMs, seen);
            } catch (const EDISQLite3IniFileDb& first) {
                // A file that is merely busy or unreadable for now may hold uploads that are
                // still to be delivered (another process can hold it open and locked): never
                // delete it. Busy, it has had its whole wait: the host's thread waits once.
                if (ClassifyCacheFailure(first, path) == CacheFailure::Busy) throw;
                if (!NeedsFreshFile(first, path)) return OpenStore(path, busyTimeoutMs);
            }
        }
    }
    platform::NamedMutex::Guard guard = lock.Acquire();
    bool mayReplace = true;
    return OpenStoreHoldingLock(path, lock, busyTimeoutMs, mayReplace);
}

}  // namespace detail

}  // namespace fw

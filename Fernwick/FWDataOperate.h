// The offline cache: upload addresses that could not be delivered, kept in an SQLite file
// under the section "usertrace", each under a decimal entry number, so a later upload can post
// them again.
//
// The cache file lies in "Quillon/FW" under the user's application-data folder (under the
// host executable's folder when there is none; Fernwick/FWCachePath.h). Every read, write and
// deletion of entries runs under the cache lock "fernwk", a lock file beside the cache files,
// shared by every thread of every process that uses that folder. Finding and creating the
// file run without it. Opening the file holds the lock file's range lock shared until its
// first reads are done, so that no replacement renames a fresh file over it meanwhile, and
// takes the cache lock only to replace a file it finds unfit (below).
// A damaged file (met at opening or at any later operation), a file with a second link, or a
// symbolic link at the cache path is replaced under the cache lock by a fresh cache that
// holds the entries that still read back (Fernwick/FWCacheRepair.h); the path never stands
// empty. An accessor whose file was replaced reopens the path before it reads or writes again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fernwick/FWTypes.h"

namespace platform {
class NamedMutex;
}

namespace fw {

class TDISQLite3IniFileDb;

class TFWDataOperate {
public:
    // Finds or creates the cache file, opens the store on it and, when a positive item limit
    // is set and the cache holds more entries than that, empties the whole store under the
    // cache lock. Throws on failure; nothing stays open then.
    TFWDataOperate();
    ~TFWDataOperate();
    TFWDataOperate(const TFWDataOperate&) = delete;
    TFWDataOperate& operator=(const TFWDataOperate&) = delete;

    // Stores `url` (ANSI code page) under the next free number. A damaged file met on the
    // way is replaced (once per save) and the save made into the fresh file. A failure for
    // lack of a descriptor, memory or disk space, or damage met again after the replacement,
    // is tried again with a short back-off for a bounded time (the debugger output says when
    // it gives up). False on any failure; never throws.
    bool SaveTrace(const std::string& url);
    // Appends every entry to `traces`, in the order the store returns them. A damaged file
    // is replaced, and then nothing is appended and the result is false: the replay that met
    // it ends. Throws on failure, also for a key that is not a 32-bit integer.
    bool LoadTraces(TFWUSerTraceArry& traces);
    // Deletes entry `id` only while its stored address is still `url` (the one that was read
    // and posted): a number freed and taken again by a newer upload keeps that upload. Throws
    // on failure, also after replacing a damaged file (the replay ends); the entry then
    // awaits its deletion (AwaitsDeletion) until a later call deletes it.
    bool DeleteTrace(std::int32_t id, const std::string& url);
    // True while entry `id` with address `url` was delivered by a replay of this process but
    // its deletion failed: it is not to be posted again, only deleted. By number and address
    // together, since numbers are reused. Thread-safe.
    static bool AwaitsDeletion(std::int32_t id, const std::string& url);

    // The cache file this accessor opened.
    const std::string& FilePath() const { return path_; }

    // The cache file's full path (its folders resolved, without links); makes the cache
    // folders (0700) and an empty cache file (0600) when they are missing. Throws
    // std::invalid_argument for a file name that is not a bare name, or one that ends like
    // the name of another file: "-journal", "-wal", "-shm", ".lock" or "-fresh" (the name
    // under which a damaged cache's replacement is built), or one longer than 241 bytes as
    // the file system holds it, whose companions would not fit in a file name.
    static std::string GetCacheFilePath();
    // The highest entry number among `keyNames` (0 when none). Names that are not plain
    // decimal digits are skipped. The names stay in UTF-16: only digits count, and they read
    // the same in every code page. A save tells the debugger its count of key names itself,
    // since it usually numbers without reading them.
    static std::int32_t GetUserTraceMaxID(const std::vector<std::u16string>& keyNames);

    // The class settings; each takes effect at the next creation of an accessor. Thread-safe.
    // An empty name means "usertrace.db"; a name that GetCacheFilePath refuses is kept and
    // fails every creation until another is set. A count of 0 or less means no limit.
    static void SetCacheFileName(const std::string& name);
    static void SetCacheItemMaxCount(std::int32_t count);
    // Creates the cache lock for the current cache folder when it is absent; FreeCacheLock
    // lets it go (the library's unload does, together with emptying the name), and forgets
    // which files this process has set up and which entries await their deletion.
    static void InitCacheLock();
    static void FreeCacheLock();
    // The fork handlers' hold on the class settings and on the entries awaiting their
    // deletion (Fernwick/FWFork.h).
    static void LockClassStateForFork();
    static void UnlockClassStateAfterFork();

    // How long the store waits for another process's hold on the file.
    static constexpr int kStoreBusyTimeoutMs = 5000;

private:
    // The store on the file now at the path, reopened when the file was replaced since it
    // was opened, and replaced (while `mayReplace`) when it is damaged or has another name;
    // the cache lock is held.
    TDISQLite3IniFileDb& CurrentStore(bool& mayReplace);
    // Runs `operation` on CurrentStore(), the cache lock held. A file replaced under the
    // accessor is reopened and the operation run again. Damage met replaces the file while
    // `mayReplace` allows (clearing it; damage met after that throws), and then runs the
    // operation again on the fresh file when `againAfterReplacing` is set, else returns false.
    template <typename Operation>
    bool RunHoldingLock(Operation&& operation, bool& mayReplace, bool againAfterReplacing);
    // One try at storing `url`; throws on failure.
    void SaveOnce(const std::string& url, bool& mayReplace);
    // Stores `value` under the next free number, taking the cache lock for it; `keyCount`
    // gets the count of keys read on the way. Throws on failure.
    void WriteNextEntry(const std::u16string& value, std::optional<std::int64_t>& keyCount, bool& mayReplace);
    // Deletes entry `id` while it still holds `url`, taking the cache lock for it. Throws on
    // failure, also when a damaged file was replaced instead.
    void DeleteIfStillStored(std::int32_t id, const std::string& url);
    // Empties the store, under the cache lock, when it holds more entries than a positive
    // `itemMaxCount`.
    void EmptyWhenOverLimit(std::int32_t itemMaxCount);

    // This accessor's own holder of the cache lock; lock order: Fernwick/FWLocks.h (#6, #7).
    std::unique_ptr<platform::NamedMutex> lock_;
    std::unique_ptr<TDISQLite3IniFileDb> Store;
    std::string path_;
};

namespace detail {
// The next entry number for a section holding `keyNames`: one above the highest, or the
// lowest free one when the highest is already 2147483647.
std::int32_t NextUserTraceID(const std::vector<std::u16string>& keyNames);
// The next entry number in the cache section of `store`, to be called under the cache lock:
// one above the newest entry's number when that is free, else as from all key names. Throws
// EDISQLite3IniFileDb with SQLITE_CORRUPT_INDEX (damage) when the number the names give is
// taken by the key index: the file's indexes disagree.
std::int32_t NextUserTraceID(TDISQLite3IniFileDb& store);
}  // namespace detail

}  // namespace fw

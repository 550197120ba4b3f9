#include "Fernwick/FWDataOperate.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Fernwick/DISQLite3IniFileDb.h"
#include "Fernwick/FWCachePath.h"
#include "Fernwick/FWCacheRepair.h"
#include "Fernwick/FWCacheSetUpMemo.h"
#include "Fernwick/FWRetryPolicy.h"
#include "OrrinCommon/OrrinStrUtils.h"
#include "platform/CodePage.h"
#include "platform/DebugOutput.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

// The class settings of every accessor of this copy of the library. Host threads write them
// through the exports while other threads create accessors, hence the mutex.
struct ClassSettings {
    std::mutex mutex;  // guards the members below; lock order: Fernwick/FWLocks.h (#9)
    std::string cacheFileName;
    std::int32_t cacheItemMaxCount = 0;
    std::shared_ptr<platform::NamedMutex> cacheLock;
};
// Released by the library's unload, not by the run time (which may come first).
platform::NoDestroy<ClassSettings> gCacheClassSettings;

// Replayed entries that were delivered but could not be deleted, by number and address
// together (numbers are reused): not to be posted again.
struct AwaitingDeletion {
    std::mutex mutex;  // guards entries; lock order: Fernwick/FWLocks.h (#9)
    std::set<std::pair<std::int32_t, std::string>> entries;
};
platform::NoDestroy<AwaitingDeletion> gAwaitingDeletion;

// The cache lock belongs to the folder of the files it guards, so every process writing
// them shares it whatever its environment. The class keeps one for the folder of the moment
// (made by InitCacheLock); every accessor has a holder of its own.
std::shared_ptr<platform::NamedMutex> CacheLockFor(const std::string& folder) {
    std::lock_guard lock(gCacheClassSettings->mutex);
    const std::filesystem::path lockFolder(folder);
    if (!gCacheClassSettings->cacheLock || gCacheClassSettings->cacheLock->LockFilePath().parent_path() != lockFolder)
        gCacheClassSettings->cacheLock = std::make_shared<platform::NamedMutex>(lockFolder, kCacheLockName);
    return gCacheClassSettings->cacheLock;
}

std::string CacheFileNameSetting() {
    std::lock_guard lock(gCacheClassSettings->mutex);
    return gCacheClassSettings->cacheFileName;
}

// Plain decimal digits, as the library writes every key, within the 32-bit range.
std::optional<std::int32_t> ReadPlainNumber(std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The whole text as a 32-bit signed integer: an optional sign, then decimal digits.
std::int32_t ReadInteger(std::string_view text) {
    if (const std::optional<std::int32_t> value = orrin::ReadDecimalInt32(text)) return *value;
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
}

bool NumberTaken(TDISQLite3IniFileDb& store, std::int64_t section, std::int32_t number) {
    return store.GetKeyID(section, platform::AnsiToWide(std::to_string(number))) >= 0;
}

// `number` when no key of the cache section has it. The section's keys are read through
// iKeySectionID and a number is looked up through the key index. In a sound file they
// agree; where a zeroed sector or a cut has emptied one of them without the engine noticing,
// the number found free by the names would be taken by the key index, and the save would
// overwrite an entry, or update a row the table no longer holds and store nothing. That
// disagreement is damage, reported as the engine reports an index that contradicts its table.
std::int32_t FreeOrDamage(TDISQLite3IniFileDb& store, std::int64_t section, std::int32_t number) {
    if (NumberTaken(store, section, number)) throw EDISQLite3IniFileDb(SQLITE_CORRUPT_INDEX);
    return number;
}

// The number a key name gives when it is written as the library writes numbers, without
// leading zeros: only such a name of the newest key names its row's place.
std::optional<std::int32_t> NumberAsWritten(const std::u16string& name) {
    if (name.empty() || name.front() == u'0') return std::nullopt;
    return ReadPlainNumber(name);
}

// Throws when no cache stands at the found path, or one this process may not write. A
// link counts as a file that is no cache: it gets replaced, never followed.
void CheckCacheFileUsable(const CacheLocation& where) {
    if (!where.file.IsRegularFile() && !where.file.IsSymbolicLink())
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "no cache file at " + where.path);
    if (!where.file.IsRegularFile()) return;
    // A file this process may not write (a read-only mount, another user's file) would be
    // opened read-only without a word, and every save into it would fail: a cache that
    // cannot be written is a cache that cannot be opened, which the upload can report.
    const std::error_code ec = platform::CheckWritable(where.path);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system)
        throw std::system_error(ec, "cannot write the cache file " + where.path);
}

// Every other save of every process waits while one holds the lock, and on the worker's
// fresh connection most of a save's work is compiling its statements: that is done before
// the lock is taken. A failure here changes nothing: what was not compiled is compiled under
// the lock, where a replaced or damaged file is met and handled.
void PrepareSaveBeforeLock(TDISQLite3IniFileDb* store) noexcept {
    if (store == nullptr) return;
    try {
        store->PrepareSave();
    } catch (...) {
    }
}

// The key count a save read, for the debugger.
void AnnounceKeyCount(const std::optional<std::int64_t>& keyCount) {
    if (!keyCount) return;
    platform::OutputDebugString("in TFWDataOperate.GetUserTraceMaxID=============");
    platform::OutputDebugString(std::to_string(*keyCount));
}

}  // namespace

namespace detail {

std::int32_t NextUserTraceID(const std::vector<std::u16string>& keyNames) {
    constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
    const std::int32_t highest = TFWDataOperate::GetUserTraceMaxID(keyNames);
    if (highest < kLargest) return highest + 1;
    // One above the largest number would wrap into a negative key that every later save
    // overwrites: take the lowest free number instead.
    std::vector<std::int32_t> used;
    used.reserve(keyNames.size());
    for (const std::u16string& name : keyNames)
        if (const auto number = ReadPlainNumber(name)) used.push_back(*number);
    std::sort(used.begin(), used.end());
    std::int64_t candidate = 1;
    for (const std::int32_t number : used) {
        if (number < candidate) continue;
        if (number > candidate) break;
        ++candidate;
    }
    if (candidate > kLargest) throw std::overflow_error("every entry number is taken");
    return static_cast<std::int32_t>(candidate);
}

std::int32_t NextUserTraceID(TDISQLite3IniFileDb& store) {
    // Every save takes a number above all present (until 2147483647 is reached) and gets a
    // KeyID above all present, so the newest row holds the highest number and one more is
    // the number that reading every name would give. A file written otherwise (by hand, or
    // numbered from the lowest free number) can break that; the check that the number is
    // free keeps it unique all the same, and reading every name remains for a newest name
    // that is no plain number, 2147483647 or a number taken.
    const std::int64_t section = store.GetSectionID(kCacheSection);
    const std::optional<std::u16string> newest = store.NewestKeyName(kCacheSection);
    if (!newest) return FreeOrDamage(store, section, 1);
    const std::optional<std::int32_t> number = NumberAsWritten(*newest);
    if (number && *number < std::numeric_limits<std::int32_t>::max() && !NumberTaken(store, section, *number + 1))
        return *number + 1;
    std::vector<std::u16string> keyNames;
    store.ReadSection(kCacheSection, keyNames);
    return FreeOrDamage(store, section, NextUserTraceID(keyNames));
}

}  // namespace detail

TFWDataOperate::TFWDataOperate() {
    std::string fileName;
    std::int32_t itemMaxCount;
    {
        std::lock_guard lock(gCacheClassSettings->mutex);
        fileName = gCacheClassSettings->cacheFileName;
        itemMaxCount = gCacheClassSettings->cacheItemMaxCount;
    }
    const CacheLocation where = FindCacheFile(fileName);
    // A holder of its own, whose descriptor is taken now: a shortage fails this creation,
    // which can report it, never a later save, which could not.
    lock_ = std::make_unique<platform::NamedMutex>(where.folder, kCacheLockName);
    CheckCacheFileUsable(where);
    Store = detail::OpenCacheStore(where.path, *lock_, kStoreBusyTimeoutMs, &where.file);
    path_ = where.path;
    EmptyWhenOverLimit(itemMaxCount);
}

TFWDataOperate::~TFWDataOperate() = default;

void TFWDataOperate::EmptyWhenOverLimit(std::int32_t itemMaxCount) {
    // Without a limit the count decides nothing, and every upload opens an accessor on the
    // host's thread: it is not taken, so a large cache does not slow each upload down. With a
    // limit the section holds one line per key, so counting the keys in SQL gives the same
    // number without reading a single one.
    if (itemMaxCount <= 0) return;
    platform::NamedMutex::Guard guard = lock_->Acquire();
    bool mayReplace = true;
    RunHoldingLock(
        [itemMaxCount](TDISQLite3IniFileDb& store) {
            if (store.CountKeys(kCacheSection) > itemMaxCount) store.Clear();
        },
        mayReplace, true);
    guard.Release();
}

TDISQLite3IniFileDb& TFWDataOperate::CurrentStore(bool& mayReplace) {
    // Another accessor may have replaced a damaged file since this one opened it; writing to
    // the file that was replaced would lose the entry. A second name given to the file since
    // (a backup's hard link) would have the entry written into that name's file as well.
    if (!Store || Store->HasMoved() || HasSecondLink(path_)) {
        Store.reset();  // its descriptor goes first, for the new one
        Store = OpenStoreHoldingLock(path_, *lock_, kStoreBusyTimeoutMs, mayReplace);
    }
    return *Store;
}

template <typename Operation>
bool TFWDataOperate::RunHoldingLock(Operation&& operation, bool& mayReplace, bool againAfterReplacing) {
    // A few rounds: a file that others keep replacing under this accessor is a failure too.
    for (int round = 0;; ++round) {
        try {
            operation(CurrentStore(mayReplace));
            return true;
        } catch (const std::exception& e) {
            const CacheFailure failure = ClassifyCacheFailure(e, path_);
            if ((failure != CacheFailure::Damage && failure != CacheFailure::Moved) || round >= 3) throw;
            // Damage in a file that another accessor has replaced meanwhile is gone with it.
            if (failure == CacheFailure::Damage && Store && !Store->HasMoved()) {
                if (!mayReplace) throw DamagedAgain(e.what());
                Store.reset();
                ReplaceWithFreshFile(path_, *lock_, kStoreBusyTimeoutMs);
                mayReplace = false;
                if (!againAfterReplacing) return false;
            }
            Store.reset();  // the next round opens the file now at the path
        }
    }
}

void TFWDataOperate::WriteNextEntry(const std::u16string& value, std::optional<std::int64_t>& keyCount,
                                    bool& mayReplace) {
    // Reading the numbers and writing the entry form one holding, so no other thread or
    // process can take the same number in between. Damage met replaces the file, keeping
    // what reads back, and the save is made into the fresh file, all in this one holding.
    platform::NamedMutex::Guard guard = lock_->Acquire();
    RunHoldingLock(
        [&](TDISQLite3IniFileDb& store) {
            keyCount = store.CountKeys(kCacheSection);
            const std::int32_t number = detail::NextUserTraceID(store);
            store.WriteString(kCacheSection, platform::AnsiToWide(std::to_string(number)), value);
        },
        mayReplace, true);
    guard.Release();
}

void TFWDataOperate::SaveOnce(const std::string& url, bool& mayReplace) {
    const std::u16string value = platform::AnsiToWide(url);
    PrepareSaveBeforeLock(Store.get());
    // The debugger messages go out once the lock is given back, also when the save fails
    // after the count: the system log may be slow or absent (each message then tries to
    // connect to it anew), and every other save in any process waits for this lock.
    std::optional<std::int64_t> keyCount;
    try {
        WriteNextEntry(value, keyCount, mayReplace);
    } catch (...) {
        AnnounceKeyCount(keyCount);
        throw;
    }
    AnnounceKeyCount(keyCount);
}

bool TFWDataOperate::SaveTrace(const std::string& url) {
    // The host was told the upload succeeded, and this entry is all that is left of it: a
    // descriptor, memory or disk space that is short now (SQLite opens the journal at every
    // write) is waited for while other workers end and give theirs back. One replacement of
    // a damaged file per save: damage again counts as a shortage.
    bool mayReplace = true;
    return RetryOnShortage("TFWDataOperate.SaveTrace", [&] { SaveOnce(url, mayReplace); });
}

bool TFWDataOperate::LoadTraces(TFWUSerTraceArry& traces) {
    std::vector<std::string> lines;
    {
        platform::NamedMutex::Guard guard = lock_->Acquire();
        bool mayReplace = true;
        // A damaged file is replaced, and the replay that met it ends: nothing is read.
        const bool read = RunHoldingLock(
            [&lines](TDISQLite3IniFileDb& store) {
                lines.clear();
                store.ReadSectionValues(kCacheSection, lines);
            },
            mayReplace, false);
        guard.Release();
        if (!read) return false;
    }
    for (const std::string& line : lines) {
        // The address holds "=" signs of its own: only the first one ends the number.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            throw std::invalid_argument("'" + line + "' is not a valid integer value");
        traces.push_back({ReadInteger(std::string_view(line).substr(0, equals)), line.substr(equals + 1)});
    }
    return true;
}

void TFWDataOperate::DeleteIfStillStored(std::int32_t id, const std::string& url) {
    const std::u16string key = platform::AnsiToWide(std::to_string(id));
    platform::NamedMutex::Guard guard = lock_->Acquire();
    bool mayReplace = true;
    const bool ran = RunHoldingLock(
        [&](TDISQLite3IniFileDb& store) {
            // Compared as LoadTraces handed the address out, so what was read is what matches.
            const std::optional<std::string> stored = store.ReadString(kCacheSection, key);
            if (stored && *stored == url) store.DeleteKey(kCacheSection, key);
        },
        mayReplace, false);
    guard.Release();
    // The entry went into the fresh file with the others that read back; the replay ends.
    if (!ran) throw std::runtime_error("the damaged cache file was replaced");
}

bool TFWDataOperate::DeleteTrace(std::int32_t id, const std::string& url) {
    const std::pair<std::int32_t, std::string> entry{id, url};
    try {
        DeleteIfStillStored(id, url);
    } catch (...) {
        // Delivered, so not to be posted again by this process; the next replay deletes it.
        std::lock_guard lock(gAwaitingDeletion->mutex);
        gAwaitingDeletion->entries.insert(entry);
        throw;
    }
    std::lock_guard lock(gAwaitingDeletion->mutex);
    gAwaitingDeletion->entries.erase(entry);
    return true;
}

bool TFWDataOperate::AwaitsDeletion(std::int32_t id, const std::string& url) {
    std::lock_guard lock(gAwaitingDeletion->mutex);
    return gAwaitingDeletion->entries.count({id, url}) != 0;
}

std::string TFWDataOperate::GetCacheFilePath() { return FindCacheFile(CacheFileNameSetting()).path; }

std::int32_t TFWDataOperate::GetUserTraceMaxID(const std::vector<std::u16string>& keyNames) {
    std::int32_t result = 0;
    // A key that is not plain digits comes from a file changed by hand; skipping it keeps
    // saves working (LoadTraces still refuses it).
    for (const std::u16string& name : keyNames)
        if (const auto number = ReadPlainNumber(name)) result = std::max(result, *number);
    return result;
}

void TFWDataOperate::SetCacheFileName(const std::string& name) {
    // Swapped, not assigned: an assignment keeps the longer name's memory, and the unload's
    // empty name must leave nothing allocated.
    std::string copy = name;
    std::lock_guard lock(gCacheClassSettings->mutex);
    gCacheClassSettings->cacheFileName.swap(copy);
}

void TFWDataOperate::SetCacheItemMaxCount(std::int32_t count) {
    std::lock_guard lock(gCacheClassSettings->mutex);
    gCacheClassSettings->cacheItemMaxCount = count;
}

void TFWDataOperate::InitCacheLock() { CacheLockFor(CacheFolder()); }

void TFWDataOperate::FreeCacheLock() {
    {
        std::lock_guard lock(gCacheClassSettings->mutex);
        gCacheClassSettings->cacheLock.reset();
    }
    // What this process knew of the folder and its files goes with the lock: the library's
    // unload comes here, and nothing of it may stay allocated.
    ForgetResolvedCacheFolder();
    ForgetAllSetUps();
    std::lock_guard lock(gAwaitingDeletion->mutex);
    gAwaitingDeletion->entries.clear();
}

// No thread holds both at once; the order among the fork handlers': Fernwick/FWLocks.h.
void TFWDataOperate::LockClassStateForFork() {
    gCacheClassSettings->mutex.lock();
    gAwaitingDeletion->mutex.lock();
}
void TFWDataOperate::UnlockClassStateAfterFork() {
    gAwaitingDeletion->mutex.unlock();
    gCacheClassSettings->mutex.unlock();
}

}  // namespace fw

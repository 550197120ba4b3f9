#include "Fernwick/FWDataOperate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Fernwick/DISQLite3IniFileDb.h"
#include "OrrinCommon/OrrinFileUtils.h"
#include "platform/CodePage.h"
#include "platform/DebugOutput.h"
#include "platform/Folders.h"
#include "platform/NamedMutex.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

constexpr std::u16string_view kSection = u"usertrace";
constexpr std::string_view kDefaultFileName = "usertrace.db";
constexpr std::string_view kCacheFolder = "Quillon/FW";
constexpr const char* kLockName = "fernwk";
constexpr std::string_view kLockFileName = "fernwk.lock";
// A damaged cache file's replacement is built under the cache file's name followed by this,
// then renamed over it.
constexpr std::string_view kFreshSuffix = "-fresh";
// Names of files that belong to another file: SQLite's journals, the lock files, and the
// replacement being built. A cache under such a name would be taken for another cache's hot
// journal, or be replaced or locked by it.
constexpr std::string_view kRefusedSuffixes[] = {"-journal", "-wal", "-shm", ".lock", kFreshSuffix};
// The longest cache name, in bytes as the file system holds it: its longest companion,
// "<name>-fresh-journal", must still fit in a file name of 255 bytes. A fixed limit, not
// asked of the file system, so a name works alike in every folder.
constexpr std::size_t kMaxFileNameBytes = 255 - (kFreshSuffix.size() + std::string_view("-journal").size());

// How long a save that lacks a resource (a descriptor, memory) is tried again.
std::atomic<std::int64_t> gSaveRetryMs{30000};

// A cache file this process has set up, by device and inode, with the schema version it had
// then: while both are unchanged, opening it needs only the pragmas.
using FileKey = std::pair<dev_t, ino_t>;

// The class settings of every accessor of this copy of the library. Host threads write them
// through the exports while other threads create accessors, hence the mutex.
struct ClassSettings {
    std::mutex mutex;
    std::string cacheFileName;
    std::int32_t cacheItemMaxCount = 0;
    std::shared_ptr<platform::NamedMutex> cacheLock;
    std::mutex checkedMutex;
    std::map<FileKey, std::int64_t> checkedFiles;  // under checkedMutex
    // Replayed entries that were delivered but could not be deleted, by number and address
    // together (numbers are reused): not to be posted again (under checkedMutex).
    std::set<std::pair<std::int32_t, std::string>> undeleted;
    // The cache folder as named, and the same without links (under mutex).
    std::string namedFolder;
    std::string resolvedFolder;
};
// Released by the library's unload, not by the run time (which may come first).
platform::NoDestroy<ClassSettings> gSettings;

struct CacheLocation {
    std::string folder;
    std::string path;
    struct stat file {};  // lstat of path; st_mode 0 when nothing stands there
};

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

// "Quillon/FW" under the application-data folder, else under the executable's folder; made
// (0700) when missing, whether that worked shows when the file is looked for. Throws when a
// folder on the way from the base down is not the user's own.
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

bool Lstat(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    st = {};
    return false;
}

// The cache file is opened without following a link, and SQLite refuses a link anywhere in
// the path it is given: the folders, which may be links as the user made them, are handed to
// it resolved. Resolving takes a look at every folder on the way, so it is kept for the next
// accessor; a folder link changed while the library is loaded takes effect when the file is
// not found in the folder resolved before.
std::string ResolvedFolder(const std::string& folder) {
    std::string resolved = folder;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    std::lock_guard lock(gSettings->mutex);
    gSettings->namedFolder = folder;
    gSettings->resolvedFolder = resolved;
    return resolved;
}

std::optional<std::string> KnownResolution(const std::string& folder) {
    std::lock_guard lock(gSettings->mutex);
    if (gSettings->namedFolder != folder || gSettings->resolvedFolder.empty()) return std::nullopt;
    return gSettings->resolvedFolder;
}

CacheLocation FindCacheFile(const std::string& name) {
    CheckCacheFileName(name);
    const std::string fileName = name.empty() ? std::string(kDefaultFileName) : name;
    CacheLocation where;
    // Every upload comes here on the host's thread, and the file is there nearly always: one
    // look at it settles that, without making or checking the folders on the way.
    if (const std::string data = platform::AppDataFolderName(); !data.empty()) {
        if (const auto known = KnownResolution(data + std::string(kCacheFolder))) {
            where.folder = *known;
            where.path = where.folder + "/" + fileName;
            if (Lstat(where.path, where.file)) return where;
        }
    }
    const std::string folder = CacheFolder();
    // An existing file is never opened or truncated here; whether a file stands at the path
    // is checked by the caller.
    platform::CreatePrivateFile(folder + "/" + fileName);
    where.folder = ResolvedFolder(folder);
    where.path = where.folder + "/" + fileName;
    Lstat(where.path, where.file);
    return where;
}

// The cache lock belongs to the folder of the files it guards, so every process writing
// them shares it whatever its environment. The class keeps one for the folder of the moment
// (made by InitCacheLock); every accessor has a holder of its own.
std::shared_ptr<platform::NamedMutex> CacheLockFor(const std::string& folder) {
    std::lock_guard lock(gSettings->mutex);
    const std::filesystem::path lockFolder(folder);
    if (!gSettings->cacheLock || gSettings->cacheLock->LockFilePath().parent_path() != lockFolder)
        gSettings->cacheLock = std::make_shared<platform::NamedMutex>(lockFolder, kLockName);
    return gSettings->cacheLock;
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
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    return static_cast<std::int32_t>(value);
}

// The schema version this process saw after setting up the file `st` describes; 0 when it
// has not set it up, or the file is empty (made anew, whatever inode it reuses).
std::int64_t KnownSchemaVersion(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
    std::lock_guard lock(gSettings->checkedMutex);
    const auto known = gSettings->checkedFiles.find({st.st_dev, st.st_ino});
    return known == gSettings->checkedFiles.end() ? 0 : known->second;
}

// Notes the file a store has just set up, if it is still the one at `path`.
void RememberSetUp(const std::string& path, TDISQLite3IniFileDb& store) {
    struct stat st {};
    const std::int64_t version = store.SchemaVersion();
    if (version == 0 || !Lstat(path, st) || !S_ISREG(st.st_mode) || store.HasMoved()) return;
    std::lock_guard lock(gSettings->checkedMutex);
    gSettings->checkedFiles[{st.st_dev, st.st_ino}] = version;
}

void ForgetSetUp(const std::string& path) {
    struct stat st {};
    if (!Lstat(path, st)) return;
    std::lock_guard lock(gSettings->checkedMutex);
    gSettings->checkedFiles.erase({st.st_dev, st.st_ino});
}

// Opens the store on `path`; `seen` is a look at the path taken just before, if any.
std::unique_ptr<TDISQLite3IniFileDb> OpenStore(const std::string& path, int busyTimeoutMs,
                                               const struct stat* seen = nullptr) {
    // SQLite opens what stands at the journal's path in its look for a hot journal: a FIFO
    // there would hold it for ever.
    if (const std::error_code ec = platform::RemoveUnlessFile(path + "-journal"))
        throw std::system_error(ec, "cannot clear the journal's path of " + path);
    struct stat now {};
    if (seen == nullptr) {
        Lstat(path, now);
        seen = &now;
    }
    auto store = std::make_unique<TDISQLite3IniFileDb>(TDISQLite3IniFileDb::FileSystemPath{path}, busyTimeoutMs,
                                                       KnownSchemaVersion(*seen));
    if (store->RanSetUp()) RememberSetUp(path, *store);
    return store;
}

// Whether this process may write the file at `path`, as an open for writing would find.
// Asked without opening it: closing a descriptor of ours on the cache file would drop the
// locks that every connection of this process holds on it.
bool WritableHere(const std::string& path, int* error = nullptr) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
    if (error != nullptr) *error = errno;
    return false;
}

// A file at the path that has another name as well: writing it would write that other file.
bool HasSecondLink(const std::string& path) {
    struct stat st {};
    return Lstat(path, st) && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

enum class Failure {
    Damage,  // a fresh file cures it
    Moved,   // another accessor replaced the file: reopen the path
    Busy,    // another connection held the file for the whole busy time-out
    Other,
};

// What a failure met in an operation on the cache file at `path` says of the file, by the
// engine's code and the file's header, never by the message or by where it was met.
Failure Classify(const std::exception& e, const std::string& path) {
    const auto* store = dynamic_cast<const EDISQLite3IniFileDb*>(&e);
    if (store == nullptr) return Failure::Other;
    const int code = store->ResultCode();
    const int primary = code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Failure::Busy;
    if (code == SQLITE_READONLY_DBMOVED) return Failure::Moved;
    if (store->IsDamagedFile()) return Failure::Damage;
    // "Read-only" for a file this process may write: the engine opened it read-only for a
    // reason of the file's own.
    if (code == SQLITE_READONLY && WritableHere(path)) return Failure::Damage;
    return Failure::Other;
}

// A failure a fresh file cures: damage, or a link at the path (never followed, so it counts
// like any other file that is no cache).
bool NeedsFreshFile(const EDISQLite3IniFileDb& e, const std::string& path) {
    struct stat st {};
    return Classify(e, path) == Failure::Damage || (Lstat(path, st) && S_ISLNK(st.st_mode));
}

// Damage met again in a save that has already replaced the file once: the save handles it
// as a shortage.
class DamagedAgain : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Puts a fresh cache in place of the file at `path`, holding the entries of that file that
// still read back; the caller holds the cache lock. Entries that cannot be read back are
// lost. The path never stands empty, so no other accessor finds "no cache file" meanwhile,
// and nothing is ever written through a link that stood there, nor read through a symbolic
// one. The file itself is never written: another name of it keeps it as it was.
void ReplaceWithFreshFile(const std::string& path, platform::NamedMutex& lock, int busyTimeoutMs) {
    struct stat st {};
    const bool symbolicLink = Lstat(path, st) && S_ISLNK(st.st_mode);
    // Read first: a file another connection holds stays in place, whole, until it can be read.
    const std::vector<TDISQLite3IniKey> keys =
        symbolicLink ? std::vector<TDISQLite3IniKey>()
                     : TDISQLite3IniFileDb::ReadableKeys(TDISQLite3IniFileDb::FileSystemPath{path}, kSection,
                                                        busyTimeoutMs);
    const std::string fresh = path + std::string(kFreshSuffix);
    // What a replacement that died half-way left is no one's cache.
    ::unlink(fresh.c_str());
    ::unlink((fresh + "-journal").c_str());
    if (const std::error_code ec = platform::CreatePrivateFile(fresh))
        throw std::system_error(ec, "cannot create " + fresh);
    try {
        TDISQLite3IniFileDb made(TDISQLite3IniFileDb::FileSystemPath{fresh}, busyTimeoutMs);
        made.WriteKeys(kSection, keys);
    } catch (...) {
        ::unlink(fresh.c_str());
        ::unlink((fresh + "-journal").c_str());
        throw;
    }
    // A connection that another accessor has just made to the damaged file must not read it
    // after the rename: it would take the journal of a save into the fresh file, which has
    // the same name, for a hot journal of its own, roll it back into the damaged file and
    // delete it. Openers hold the other side of this lock until their first reads are done.
    const platform::NamedMutex::RangeGuard noOpening = lock.AcquireRange(true);
    // The damaged file's journal would be taken for the fresh file's hot journal and rolled
    // back into it.
    ::unlink((path + "-journal").c_str());
    ForgetSetUp(path);
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(fresh.c_str());
        ThrowErrno(err, "cannot replace " + path);
    }
}

// Opens the store on `path` while the caller holds the cache lock, replacing a damaged file
// or one with a second link, while `mayReplace` allows (it is cleared then). Under the lock
// the file is looked at again first: two accessors that met the same damage must not each
// replace the fresh file that the other has just put there and is caching into.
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

// A failure that may pass once other workers give their descriptors or memory back.
bool LacksResource(const std::exception& e) {
    if (const auto* store = dynamic_cast<const EDISQLite3IniFileDb*>(&e)) {
        const int primary = store->ResultCode() & 0xFF;
        return primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_NOMEM ||
               primary == SQLITE_FULL;
    }
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    // The file was damaged again after this save had replaced it once.
    if (dynamic_cast<const DamagedAgain*>(&e) != nullptr) return true;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        const int err = system->code().value();
        return system->code().category() == std::generic_category() &&
               (err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == ENOSPC || err == EDQUOT);
    }
    return false;
}

}  // namespace

namespace detail {

std::unique_ptr<TDISQLite3IniFileDb> OpenCacheStore(const std::string& path, platform::NamedMutex& lock,
                                                    int busyTimeoutMs, const struct stat* seen) {
    {
        // Opening and its first reads hold off a replacement of the file (see there).
        const platform::NamedMutex::RangeGuard opening = lock.AcquireRange(false);
        // A file with another name is never opened for writing: opening sets up the schema.
        const bool secondLink = seen != nullptr ? S_ISREG(seen->st_mode) && seen->st_nlink > 1 : HasSecondLink(path);
        if (!secondLink) {
            try {
                return OpenStore(path, busyTimeoutMs, seen);
            } catch (const EDISQLite3IniFileDb& first) {
                // A file that is merely busy or unreadable for now may hold uploads that are
                // still to be delivered (another process can hold it open and locked): never
                // delete it. Busy, it has had its whole wait: the host's thread waits once.
                if (Classify(first, path) == Failure::Busy) throw;
                if (!NeedsFreshFile(first, path)) return OpenStore(path, busyTimeoutMs);
            }
        }
    }
    platform::NamedMutex::Guard guard = lock.Acquire();
    bool mayReplace = true;
    return OpenStoreHoldingLock(path, lock, busyTimeoutMs, mayReplace);
}

std::chrono::milliseconds SetSaveRetryBound(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(gSaveRetryMs.exchange(bound.count()));
}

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
    const std::int64_t section = store.GetSectionID(kSection);
    const auto taken = [&store, section](std::int32_t number) {
        return store.GetKeyID(section, platform::AnsiToWide(std::to_string(number))) >= 0;
    };
    // The section's keys are read through iKeySectionID and a number is looked up through
    // the key index. In a sound file they agree; where a zeroed sector or a cut has emptied
    // one of them without the engine noticing, the number found free by the names would be
    // taken by the key index, and the save would overwrite an entry, or update a row the
    // table no longer holds and store nothing. That disagreement is damage, reported as the
    // engine reports an index that contradicts its table.
    const auto freeOrDamage = [&taken](std::int32_t number) {
        if (taken(number))
            throw EDISQLite3IniFileDb(SQLITE_CORRUPT_INDEX, "DISQLite3IniFileDb Error " +
                                                                std::to_string(SQLITE_CORRUPT_INDEX) + ": " +
                                                                sqlite3_errstr(SQLITE_CORRUPT_INDEX));
        return number;
    };
    const std::optional<std::u16string> newest = store.NewestKeyName(kSection);
    if (!newest) return freeOrDamage(1);
    // Only a number as the library writes it, without leading zeros, names its row's place.
    const std::optional<std::int32_t> number =
        !newest->empty() && newest->front() != u'0' ? ReadPlainNumber(*newest) : std::nullopt;
    if (number && *number < std::numeric_limits<std::int32_t>::max() && !taken(*number + 1)) return *number + 1;
    std::vector<std::u16string> keyNames;
    store.ReadSection(kSection, keyNames);
    return freeOrDamage(NextUserTraceID(keyNames));
}

}  // namespace detail

TFWDataOperate::TFWDataOperate() {
    std::string fileName;
    std::int32_t itemMaxCount;
    {
        std::lock_guard lock(gSettings->mutex);
        fileName = gSettings->cacheFileName;
        itemMaxCount = gSettings->cacheItemMaxCount;
    }
    const CacheLocation where = FindCacheFile(fileName);
    // A holder of its own, whose descriptor is taken now: a shortage fails this creation,
    // which can report it, never a later save, which could not.
    lock_ = std::make_unique<platform::NamedMutex>(where.folder, kLockName);
    // A link counts as a file that is no cache: it gets replaced, never followed.
    if (!S_ISREG(where.file.st_mode) && !S_ISLNK(where.file.st_mode))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "no cache file at " + where.path);
    // A file this process may not write (a read-only mount, another user's file) would be
    // opened read-only without a word, and every save into it would fail: a cache that
    // cannot be written is a cache that cannot be opened, which the upload can report.
    if (int error = 0; S_ISREG(where.file.st_mode) && !WritableHere(where.path, &error) &&
                       (error == EACCES || error == EPERM || error == EROFS))
        throw std::system_error(error, std::generic_category(), "cannot write the cache file " + where.path);
    Store = detail::OpenCacheStore(where.path, *lock_, kStoreBusyTimeoutMs, &where.file);
    path_ = where.path;

    // Without a limit the count decides nothing, and every upload opens an accessor on the
    // host's thread: it is not taken, so a large cache does not slow each upload down. With a
    // limit the section holds one line per key, so counting the keys in SQL gives the same
    // number without reading a single one.
    if (itemMaxCount <= 0) return;
    platform::NamedMutex::Guard guard = lock_->Acquire();
    bool mayReplace = true;
    RunHoldingLock(
        [itemMaxCount](TDISQLite3IniFileDb& store) {
            if (store.CountKeys(kSection) > itemMaxCount) store.Clear();
        },
        mayReplace, true);
    guard.Release();
}

TFWDataOperate::~TFWDataOperate() = default;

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
            const Failure failure = Classify(e, path_);
            if ((failure != Failure::Damage && failure != Failure::Moved) || round >= 3) throw;
            // Damage in a file that another accessor has replaced meanwhile is gone with it.
            if (failure == Failure::Damage && Store && !Store->HasMoved()) {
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

void TFWDataOperate::SaveOnce(const std::string& url, bool& mayReplace) {
    const std::u16string value = platform::AnsiToWide(url);
    // Every other save of every process waits while this one holds the lock, and on the
    // worker's fresh connection most of a save's work is compiling its statements: that is
    // done first. A failure here changes nothing: what was not compiled is compiled under the
    // lock, where a replaced or damaged file is dealt with as before.
    if (Store) {
        try {
            Store->PrepareSave();
        } catch (...) {
        }
    }
    // The debugger messages go out once the lock is given back, also when the save fails
    // after the count: the system log may be slow or absent (each message then tries to
    // connect to it anew), and every other save in any process waits for this lock.
    std::optional<std::int64_t> keyCount;
    const auto announce = [&keyCount] {
        if (!keyCount) return;
        platform::OutputDebugString("in TFWDataOperate.GetUserTraceMaxID=============");
        platform::OutputDebugString(std::to_string(*keyCount));
    };
    try {
        // Reading the numbers and writing the entry form one holding, so no other thread or
        // process can take the same number in between.
        // Damage met replaces the file, keeping what reads back, and the save is made into the
        // fresh file, all in this one holding.
        platform::NamedMutex::Guard guard = lock_->Acquire();
        RunHoldingLock(
            [&](TDISQLite3IniFileDb& store) {
                keyCount = store.CountKeys(kSection);
                const std::int32_t number = detail::NextUserTraceID(store);
                store.WriteString(kSection, platform::AnsiToWide(std::to_string(number)), value);
            },
            mayReplace, true);
        guard.Release();
    } catch (...) {
        announce();
        throw;
    }
    announce();
}

bool TFWDataOperate::SaveTrace(const std::string& url) {
    // The host was told the upload succeeded, and this entry is all that is left of it: a
    // descriptor, memory or disk space that is short now (SQLite opens the journal at every
    // write) is waited for while other workers end and give theirs back. One replacement of
    // a damaged file per save: damage again counts as a shortage.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::chrono::milliseconds bound(gSaveRetryMs.load());
    std::chrono::milliseconds pause(5);
    bool mayReplace = true;
    for (int attempt = 1;; ++attempt) {
        try {
            SaveOnce(url, mayReplace);
            return true;
        } catch (const std::exception& e) {
            if (!LacksResource(e)) return false;
            if (Clock::now() + pause - start > bound) {
                // Built on the stack: the shortage may be of memory, and a message that needed
                // some would be lost with the entry it speaks for.
                char message[1024];
                const int length = std::snprintf(message, sizeof message,
                                                 "TFWDataOperate.SaveTrace gave up after %d attempts: %s", attempt,
                                                 e.what());
                platform::OutputDebugString(std::string_view(
                    message, std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof message - 1)));
                return false;
            }
        } catch (...) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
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
                store.ReadSectionValues(kSection, lines);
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

bool TFWDataOperate::DeleteTrace(std::int32_t id, const std::string& url) {
    const std::pair<std::int32_t, std::string> entry{id, url};
    try {
        const std::u16string key = platform::AnsiToWide(std::to_string(id));
        platform::NamedMutex::Guard guard = lock_->Acquire();
        bool mayReplace = true;
        const bool ran = RunHoldingLock(
            [&](TDISQLite3IniFileDb& store) {
                // Compared as LoadTraces handed the address out, so what was read is what matches.
                const std::optional<std::string> stored = store.ReadString(kSection, key);
                if (stored && *stored == url) store.DeleteKey(kSection, key);
            },
            mayReplace, false);
        guard.Release();
        // The entry went into the fresh file with the others that read back; the replay ends.
        if (!ran) throw std::runtime_error("the damaged cache file was replaced");
    } catch (...) {
        // Delivered, so not to be posted again by this process; the next replay deletes it.
        std::lock_guard lock(gSettings->checkedMutex);
        gSettings->undeleted.insert(entry);
        throw;
    }
    std::lock_guard lock(gSettings->checkedMutex);
    gSettings->undeleted.erase(entry);
    return true;
}

bool TFWDataOperate::AwaitsDeletion(std::int32_t id, const std::string& url) {
    std::lock_guard lock(gSettings->checkedMutex);
    return gSettings->undeleted.count({id, url}) != 0;
}

std::string TFWDataOperate::GetCacheFilePath() {
    std::string fileName;
    {
        std::lock_guard lock(gSettings->mutex);
        fileName = gSettings->cacheFileName;
    }
    return FindCacheFile(fileName).path;
}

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
    std::lock_guard lock(gSettings->mutex);
    gSettings->cacheFileName.swap(copy);
}

void TFWDataOperate::SetCacheItemMaxCount(std::int32_t count) {
    std::lock_guard lock(gSettings->mutex);
    gSettings->cacheItemMaxCount = count;
}

void TFWDataOperate::InitCacheLock() { CacheLockFor(CacheFolder()); }

void TFWDataOperate::FreeCacheLock() {
    {
        std::lock_guard lock(gSettings->mutex);
        gSettings->cacheLock.reset();
        // What this process knew of the folder goes with it: the library's unload comes
        // here, and nothing of it may stay allocated.
        std::string().swap(gSettings->namedFolder);
        std::string().swap(gSettings->resolvedFolder);
    }
    std::lock_guard lock(gSettings->checkedMutex);
    gSettings->checkedFiles.clear();
    gSettings->undeleted.clear();
}

// No thread holds both at once (nor takes the second before the first), so this order is safe.
void TFWDataOperate::LockSettingsForFork() {
    gSettings->mutex.lock();
    gSettings->checkedMutex.lock();
}
void TFWDataOperate::UnlockSettingsAfterFork() {
    gSettings->checkedMutex.unlock();
    gSettings->mutex.unlock();
}

}  // namespace fw

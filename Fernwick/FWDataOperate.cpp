#include "Fernwick/FWDataOperate.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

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

// The class settings of every accessor of this copy of the library. Host threads write them
// through the exports while other threads create accessors, hence the mutex.
struct ClassSettings {
    std::mutex mutex;
    std::string cacheFileName;
    std::int32_t cacheItemMaxCount = 0;
    std::shared_ptr<platform::NamedMutex> cacheLock;
};
// Released by the library's unload, not by the run time (which may come first).
platform::NoDestroy<ClassSettings> gSettings;

struct CacheLocation {
    std::string folder;
    std::string path;
};

// A file name from the host must name a file inside the cache folder and nothing else. The
// lock file is refused too: SQLite's own locks on a file vanish whenever any descriptor of
// that file is closed, which the lock does at every release.
void CheckCacheFileName(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
        name == ".." || name == kLockFileName)
        throw std::invalid_argument("cache file name is not a bare file name: " + name);
}

// "Quillon/FW" under the application-data folder, else under the executable's folder; made
// (0700) when missing. Whether that worked shows when the file is looked for.
std::string CacheFolder() {
    std::string base = orrin::GetAppDataPath();
    std::error_code ec;
    if (base.empty() || !std::filesystem::is_directory(base, ec)) base = orrin::GetExePath();
    // Without either there is no place to put the cache in; the working folder is no choice.
    if (base.empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                              "no folder for the offline cache");
    std::string folder = base + std::string(kCacheFolder);
    platform::MakePrivateFolders(folder);
    return folder;
}

CacheLocation FindCacheFile(const std::string& name) {
    CheckCacheFileName(name);
    CacheLocation where;
    where.folder = CacheFolder();
    where.path = where.folder + "/" + (name.empty() ? std::string(kDefaultFileName) : name);
    // An existing file is never opened or truncated here; whether a file stands at the path
    // is checked by the caller.
    platform::CreatePrivateFile(where.path);
    return where;
}

// The cache lock belongs to the folder of the files it guards, so every process writing
// them shares it whatever its environment. If this process's cache folder has changed, the
// lock of the new folder takes the old one's place; accessors still holding the old one
// keep guarding the old folder's files with it.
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

std::unique_ptr<TDISQLite3IniFileDb> OpenStore(const std::string& path, int busyTimeoutMs) {
    return std::make_unique<TDISQLite3IniFileDb>(TDISQLite3IniFileDb::FileSystemPath{path}, busyTimeoutMs);
}

}  // namespace

namespace detail {

std::unique_ptr<TDISQLite3IniFileDb> OpenCacheStore(const std::string& path, platform::NamedMutex& lock,
                                                    int busyTimeoutMs) {
    try {
        return OpenStore(path, busyTimeoutMs);
    } catch (const EDISQLite3IniFileDb& first) {
        // A file that is merely busy or unreadable for now may hold uploads that are still to
        // be delivered (another process can hold it open and locked): never delete it.
        if (!first.IsDamagedFile()) return OpenStore(path, busyTimeoutMs);
    }
    // Replace the damaged file under the cache lock, and only if it is still damaged now:
    // two processes that met the same damage must not each delete the fresh file that the
    // other has just made and is caching into.
    platform::NamedMutex::Guard guard = lock.Acquire();
    try {
        return OpenStore(path, busyTimeoutMs);
    } catch (const EDISQLite3IniFileDb& again) {
        if (!again.IsDamagedFile()) throw;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    platform::CreatePrivateFile(path);  // the engine would create a missing file 0644
    return OpenStore(path, busyTimeoutMs);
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
    lock_ = CacheLockFor(where.folder);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(where.path, ec))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "no cache file at " + where.path);
    Store = detail::OpenCacheStore(where.path, *lock_, kStoreBusyTimeoutMs);
    path_ = where.path;

    // Without a limit the count decides nothing, and every upload opens an accessor on the
    // host's thread: it is not read, so a large cache does not slow each upload down. Only
    // the number of entries matters, and the section holds one line per key name: counting
    // the names spares converting every address.
    if (itemMaxCount <= 0) return;
    platform::NamedMutex::Guard guard = lock_->Acquire();
    std::vector<std::u16string> keyNames;
    Store->ReadSection(kSection, keyNames);
    if (keyNames.size() > static_cast<std::size_t>(itemMaxCount)) Store->Clear();
    guard.Release();
}

TFWDataOperate::~TFWDataOperate() = default;

bool TFWDataOperate::SaveTrace(const std::string& url) {
    try {
        // Reading the numbers and writing the entry form one holding, so no other thread or
        // process can take the same number in between.
        platform::NamedMutex::Guard guard = lock_->Acquire();
        std::vector<std::u16string> keyNames;
        Store->ReadSection(kSection, keyNames);
        const std::int32_t number = detail::NextUserTraceID(keyNames);
        Store->WriteString(kSection, platform::AnsiToWide(std::to_string(number)), platform::AnsiToWide(url));
        guard.Release();
        return true;
    } catch (...) {
        return false;
    }
}

bool TFWDataOperate::LoadTraces(TFWUSerTraceArry& traces) {
    std::vector<std::string> lines;
    {
        platform::NamedMutex::Guard guard = lock_->Acquire();
        Store->ReadSectionValues(kSection, lines);
        guard.Release();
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
    const std::u16string key = platform::AnsiToWide(std::to_string(id));
    platform::NamedMutex::Guard guard = lock_->Acquire();
    // Compared as LoadTraces handed the address out, so what was read is what matches.
    const std::optional<std::string> stored = Store->ReadString(kSection, key);
    if (stored && *stored == url) Store->DeleteKey(kSection, key);
    guard.Release();
    return true;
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
    platform::OutputDebugString("in TFWDataOperate.GetUserTraceMaxID=============");
    platform::OutputDebugString(std::to_string(keyNames.size()));
    std::int32_t result = 0;
    // A key that is not plain digits comes from a file changed by hand; skipping it keeps
    // saves working (LoadTraces still refuses it).
    for (const std::u16string& name : keyNames)
        if (const auto number = ReadPlainNumber(name)) result = std::max(result, *number);
    return result;
}

void TFWDataOperate::SetCacheFileName(const std::string& name) {
    std::lock_guard lock(gSettings->mutex);
    gSettings->cacheFileName = name;
}

void TFWDataOperate::SetCacheItemMaxCount(std::int32_t count) {
    std::lock_guard lock(gSettings->mutex);
    gSettings->cacheItemMaxCount = count;
}

void TFWDataOperate::InitCacheLock() { CacheLockFor(CacheFolder()); }

void TFWDataOperate::FreeCacheLock() {
    std::lock_guard lock(gSettings->mutex);
    gSettings->cacheLock.reset();
}

void TFWDataOperate::LockSettingsForFork() { gSettings->mutex.lock(); }
void TFWDataOperate::UnlockSettingsAfterFork() { gSettings->mutex.unlock(); }

}  // namespace fw

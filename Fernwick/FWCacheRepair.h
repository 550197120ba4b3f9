// Opening the cache file's store, and replacing a damaged file by a fresh one.
//
// A damaged file (met at opening or at any later operation), a file with a second link, or a
// symbolic link at the cache path is replaced under the cache lock by a fresh cache built
// beside it and renamed over it, so the path never stands empty; the fresh cache holds the
// entries of the old file that still read back (none through a symbolic link, which is never
// followed), and the old file is never written.
//
// Two locks of the one cache lock file take part (platform::NamedMutex): the cache lock
// itself, held by whoever replaces, and its range lock, held shared by every opening until its
// first reads are done and exclusively by the replacement around its rename.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Files.h"

namespace platform {
class NamedMutex;
}

namespace fw {

class TDISQLite3IniFileDb;

// What a failure met in an operation on the cache file says of the file.
enum class CacheFailure {
    Damage,  // a fresh file cures it
    Moved,   // another accessor replaced the file: reopen the path
    Busy,    // another connection held the file for the whole busy time-out
    Other,
};

// Classifies a failure met on the cache file at `path` by the engine's code and the file's
// header, never by the message or by where it was met.
CacheFailure ClassifyCacheFailure(const std::exception& e, const std::string& path);

// Damage met again after this operation had replaced the file once (the save treats it as a
// shortage).
class DamagedAgain : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A regular file (at `path`, or as a look found it) that has another name as well: writing it
// would write that other file.
bool HasSecondLink(const std::string& path);
bool HasSecondLink(const platform::FileIdentity& file);

// Puts a fresh cache in place of the file at `path`, holding the entries of that file that
// still read back; the caller holds the cache `lock`. Entries that cannot be read back are
// lost. Throws when the fresh file cannot be made or put in place; the old file then stays.
void ReplaceWithFreshFile(const std::string& path, platform::NamedMutex& lock, int busyTimeoutMs);

// Opens the store on `path` while the caller holds the cache `lock`, replacing a damaged
// file or one with a second link while `mayReplace` allows (it is cleared then; such a file
// met with `mayReplace` cleared throws DamagedAgain).
std::unique_ptr<TDISQLite3IniFileDb> OpenStoreHoldingLock(const std::string& path, platform::NamedMutex& lock,
                                                          int busyTimeoutMs, bool& mayReplace);

namespace detail {
// Opens the store on the cache file at `path`, holding the range lock of `lock` shared until
// the opening's first reads are done. A damaged file, one with a second link, or a symbolic
// link is replaced by a fresh one under `lock`, keeping the entries that read back; a file
// another connection holds for longer than `busyTimeoutMs` fails after that one wait; any
// other failure is tried once more without touching the file. `seen` is a look at the path
// just taken.
std::unique_ptr<TDISQLite3IniFileDb> OpenCacheStore(const std::string& path, platform::NamedMutex& lock,
                                                    int busyTimeoutMs, const platform::FileIdentity* seen = nullptr);
}  // namespace detail

}  // namespace fw

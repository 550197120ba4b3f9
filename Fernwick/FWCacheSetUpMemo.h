// The cache files this process has set up (their tables, indexes and triggers made or
// checked), each with the schema version it had then: while a file still has that version,
// opening it needs only the pragmas. Known by file, not by path, so a file put in another's
// place is set up anew. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace fw {

class TDISQLite3IniFileDb;

// The schema version this process saw after setting up `file`; 0 when it has not set it up,
// or the file is empty (made anew, whatever inode it reuses).
std::int64_t KnownSchemaVersion(const platform::FileIdentity& file);

// Notes the file `store` has just set up, if it is still the one at `path`.
void RememberSetUp(const std::string& path, TDISQLite3IniFileDb& store);

// Forgets the file at `path` (before another is put in its place).
void ForgetSetUp(const std::string& path);

// Forgets every file (the library's unload comes here, and nothing may stay allocated).
void ForgetAllSetUps();

// The fork handlers' hold on the memo (Fernwick/FWFork.h).
void LockSetUpMemoForFork();
void UnlockSetUpMemoAfterFork();

}  // namespace fw

// An INI-style store: named sections holding named keys with text values, kept in an SQLite
// 3 database file. It is the format of the offline cache file.
//
// Texts enter as UTF-16; the section readers hand back lines in the ANSI code page. Every
// failure the engine reports becomes EDISQLite3IniFileDb. The store has no lock of its own.
// Each statement commits by itself, except when WriteKeys fills a file (a damaged cache's
// replacement) in one transaction. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace fw {

// "DISQLite3IniFileDb Error %d: %s" with the engine's result and its error text.
class EDISQLite3IniFileDb : public std::runtime_error {
public:
    EDISQLite3IniFileDb(int resultCode, const std::string& message, bool damagedHeader = false,
                        bool damagedSchema = false)
        : std::runtime_error(message),
          resultCode_(resultCode),
          damagedHeader_(damagedHeader),
          damagedSchema_(damagedSchema) {}
    // A failure the store finds itself, with the engine's own text for `resultCode`.
    explicit EDISQLite3IniFileDb(int resultCode);

    // The full result the engine gave.
    int ResultCode() const noexcept { return resultCode_; }
    // True when the engine found the file to be no database or corrupt, or when the file's
    // header, read when the failure was met, names versions this engine cannot write (write
    // or read version above 2) or a schema format outside 1-4: the failures that a fresh
    // file cures. The header is read by the store itself, never judged from the message.
    // Also true for a plain error (SQLITE_ERROR) met on a file whose schema holds every
    // table, index and trigger the store makes, by type and name, while the text of one of
    // them differs from the text the store writes: a changed byte in the stored schema.
    bool IsDamagedFile() const noexcept;

private:
    int resultCode_;
    bool damagedHeader_;
    bool damagedSchema_;
};

// One key of a section as it reads back: its name and its value.
using TDISQLite3IniKey = std::pair<std::u16string, std::u16string>;

class TDISQLite3IniFileDb {
public:
    // How long a statement waits for another connection's lock on the file before it fails
    // with "database is locked".
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // A path as the file system spells it (its bytes unconverted).
    struct FileSystemPath {
        std::string_view bytes;
    };

    // Opens the database file at `path`, creating it when missing, and sets up the schema.
    // The UTF-16 path is handed to the engine in the ANSI code page, the file system's own
    // spelling here. A symbolic link at the path is never followed: opening it fails with
    // SQLITE_CANTOPEN. Throws EDISQLite3IniFileDb; nothing stays open then.
    explicit TDISQLite3IniFileDb(std::u16string_view path, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // The same without any conversion of the path, so that every path the file system can
    // hold is reached exactly. With a `knownSchemaVersion` other than 0, a file whose schema
    // version is still that one (a file this process has set up and seen unchanged since)
    // gets only the pragmas.
    explicit TDISQLite3IniFileDb(FileSystemPath path, int busyTimeoutMs = kDefaultBusyTimeoutMs,
                                 std::int64_t knownSchemaVersion = 0);
    ~TDISQLite3IniFileDb();
    TDISQLite3IniFileDb(const TDISQLite3IniFileDb&) = delete;
    TDISQLite3IniFileDb& operator=(const TDISQLite3IniFileDb&) = delete;

    // Whether opening ran the schema's statements (false when a known file skipped them).
    bool RanSetUp() const { return ranSetUp_; }
    // The file's schema version ("PRAGMA schema_version"); it changes with every change of
    // the schema.
    std::int64_t SchemaVersion();
    // True when the file this store opened is no longer the one at its path (deleted,
    // renamed, or replaced by another), or when the engine cannot tell.
    bool HasMoved();

    // The keys of `section` in the file at `path` that still read back, in the order they
    // were written: the file is opened read-only and without following a link, its tables
    // are scanned without any index (a damaged index must not hide a row), and the reading
    // ends at the first failure with what it read so far. Nothing in the file changes. Throws
    // only when another connection holds the file for longer than `busyTimeoutMs`, since what
    // it holds may be readable later.
    static std::vector<TDISQLite3IniKey> ReadableKeys(FileSystemPath path, std::u16string_view section,
                                                      int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // Writes every key of `keys` as WriteString does, all in one transaction (the one place
    // the store opens one: a file is filled at once, not a key at a time).
    void WriteKeys(std::u16string_view section, const std::vector<TDISQLite3IniKey>& keys);

    // Deletes every section and every key.
    void Clear();
    // Deletes the key; a missing section or key is no error.
    void DeleteKey(std::u16string_view section, std::u16string_view key);
    // Appends the names of the section's keys to `list`.
    void ReadSection(std::u16string_view section, std::vector<std::string>& list);
    // The same in UTF-16, unconverted, for callers that need no text in the code page.
    void ReadSection(std::u16string_view section, std::vector<std::u16string>& list);
    // Appends one line per key of the section to `list`: its name, "=" and its value.
    void ReadSectionValues(std::u16string_view section, std::vector<std::string>& list);
    // The key's value in the ANSI code page, or nullopt when there is no such key.
    std::optional<std::string> ReadString(std::u16string_view section, std::u16string_view key);
    // Sets the key's value, creating the section and the key when they do not exist. A section
    // that its name index lacks but the table holds is damage: throws with SQLITE_CORRUPT_INDEX
    // rather than make a second section of that name.
    void WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    // The number of keys in the section (0 when there is no such section).
    std::int64_t CountKeys(std::u16string_view section);
    // The name of the section's newest key (the highest KeyID), or nullopt for an empty or
    // missing section.
    std::optional<std::u16string> NewestKeyName(std::u16string_view section);

    // Prepares the statements that CountKeys, NewestKeyName, GetKeyID and WriteString of a
    // new key use, without running any: preparing costs far more than running them on a
    // fresh connection, and a caller that holds a lock over those calls can do this before
    // taking it.
    void PrepareSave();

    // The section's SectionID, or -1 when no section has that name.
    std::int64_t GetSectionID(std::u16string_view section);
    // Inserts a section row and returns its SectionID.
    std::int64_t InsertSection(std::u16string_view section);
    // The KeyID of the key of that name in that section, or -1.
    std::int64_t GetKeyID(std::int64_t sectionID, std::u16string_view key);

private:
    struct ConnectionCloser {
        void operator()(sqlite3* db) const noexcept;
    };
    struct StatementFinalizer {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
    class Use;

    Statement Prepare(std::string_view sql);
    // The section's SectionID for a write, the section inserted when missing (`made` set
    // then). Throws with SQLITE_CORRUPT_INDEX for a section the table holds but its name
    // index lacks.
    std::int64_t SectionForWriting(std::u16string_view section, bool& made);
    void ExecSQL(std::string_view sql);
    int Check(int result);
    [[noreturn]] void RaiseError(int result);
    // The kept statement in `slot`, prepared at its first use.
    sqlite3_stmt* Kept(Statement& slot, std::string_view sql);
    // Makes an opened connection cheap to keep open: a small page cache, emptied after the
    // set-up.
    void ConfigureConnection();
    // Waits out another connection's lock on the file for up to busyTimeoutMs_.
    static int WaitWhileBusy(void* self, int count) noexcept;

    // Declared first so that it is closed last, after every statement is finalised.
    std::unique_ptr<sqlite3, ConnectionCloser> db_;
    Statement deleteKey_;
    Statement insertKey_;
    Statement insertSection_;
    Statement keyNames_;
    Statement keyLines_;
    Statement keyID_;
    Statement sectionID_;
    Statement sectionRow_;
    Statement updateKey_;
    Statement keyValue_;
    Statement keyCount_;
    Statement newestKey_;
    bool ranSetUp_ = true;
    int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
    std::chrono::steady_clock::time_point busySince_{};  // when the current wait began
};

}  // namespace fw

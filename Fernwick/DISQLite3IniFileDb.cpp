#include "Fernwick/DISQLite3IniFileDb.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <sqlite3.h>
#include <thread>
#include <tuple>

#include "platform/CodePage.h"

namespace fw {
namespace {

constexpr std::string_view kSetUp[] = {
    "PRAGMA synchronous=off;",
    "PRAGMA legacy_file_format=off;",
    // The schema; kPragmaCount statements come first.
    "CREATE TABLE IF NOT EXISTS Sections(SectionID INTEGER PRIMARY KEY,SectionName TEXT UNIQUE COLLATE NoCase);",
    "CREATE TABLE IF NOT EXISTS Keys(KeyID INTEGER PRIMARY KEY,SectionID INTEGER,KeyName TEXT COLLATE "
    "NoCase,KeyValue TEXT,UNIQUE(SectionID,KeyName));",
    "CREATE INDEX IF NOT EXISTS iKeySectionID ON Keys (SectionID);",
    "CREATE TRIGGER IF NOT EXISTS sd AFTER DELETE ON Sections BEGIN DELETE FROM Keys WHERE "
    "SectionID=old.SectionID;END;",
    "CREATE TRIGGER IF NOT EXISTS su AFTER UPDATE ON Sections BEGIN UPDATE Keys SET SectionID=new.SectionID "
    "WHERE SectionID=old.SectionID;END;",
    "CREATE TRIGGER IF NOT EXISTS k AFTER DELETE ON Keys WHEN NOT EXISTS (SELECT 0 FROM Keys WHERE "
    "SectionID=old.SectionID)BEGIN DELETE FROM Sections WHERE SectionID = OLD.SectionID;END;",
};

constexpr std::size_t kPragmaCount = 2;

constexpr std::string_view kDeleteKey =
    "DELETE FROM Keys WHERE SectionID=(SELECT SectionID FROM Sections WHERE SectionName=?)AND KeyName =?";
constexpr std::string_view kInsertKey = "INSERT INTO Keys(SectionID,KeyName,KeyValue)VALUES(?,?,?);";
constexpr std::string_view kInsertSection = "INSERT INTO Sections(SectionName)VALUES(?);";
constexpr std::string_view kKeyNames = "SELECT KeyName FROM Keys NATURAL JOIN Sections WHERE SectionName=?;";
constexpr std::string_view kKeyLines =
    "SELECT KeyName, KeyValue FROM Keys NATURAL JOIN Sections WHERE SectionName=?;";
constexpr std::string_view kKeyID = "SELECT KeyID FROM Keys WHERE SectionID=? AND KeyName=?;";
constexpr std::string_view kSectionID = "SELECT SectionID FROM Sections WHERE SectionName=?;";
constexpr std::string_view kSectionRow = "SELECT SectionID FROM Sections NOT INDEXED WHERE SectionName=?;";
constexpr std::string_view kUpdateKey = "UPDATE Keys SET KeyValue=? WHERE KeyID=?;";
constexpr std::string_view kKeyValue =
    "SELECT KeyValue FROM Keys NATURAL JOIN Sections WHERE SectionName=? AND KeyName=?;";
// The keys of one section, counted as all keys less those of every other SectionID. Counting
// a whole table reads only the page headers of its smallest index, while counting the rows of
// one SectionID steps through each of them: at 100,000 keys about 0.3 ms against 6 ms. The
// other terms are index ranges that hold no rows unless the file holds other sections.
constexpr std::string_view kKeyCount =
    "SELECT(SELECT count(*)FROM Keys)-(SELECT count(*)FROM Keys WHERE SectionID<?1)"
    "-(SELECT count(*)FROM Keys WHERE SectionID>?1)-(SELECT count(*)FROM Keys WHERE SectionID IS NULL);";
// Served by iKeySectionID, whose entries are ordered by KeyID within each SectionID: one seek.
constexpr std::string_view kNewestKey = "SELECT KeyName FROM Keys WHERE SectionID=? ORDER BY KeyID DESC LIMIT 1;";

bool Passes(int result) {
    const int primary = result & 0xFF;
    return primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE;
}

std::string Message(int result, const char* text) {
    return "DISQLite3IniFileDb Error " + std::to_string(result) + ": " + (text != nullptr ? text : "");
}

bool IsBusy(int result) {
    const int primary = result & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The name the engine is given for `path`: a relative name such as "file:..." or ":memory:"
// would be read as a URI or no file at all, so it is made explicitly relative.
std::string EngineFileName(std::string_view path) {
    std::string name(path);
    if (name.empty() || name.front() != '/') name.insert(0, "./");
    return name;
}

std::u16string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    if (text == nullptr) return {};
    return std::u16string(text, static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / 2);
}

// Every key of one section, by name, without any index: NOT INDEXED keeps the engine to the
// tables' own pages, in row order, which is the order the keys were written in.
constexpr std::string_view kScanKeys =
    "SELECT KeyName,KeyValue FROM Keys NOT INDEXED WHERE SectionID IN"
    "(SELECT SectionID FROM Sections NOT INDEXED WHERE SectionName=?)";

// The rows (name, value) `statement` yields up to its end or its first failure. Throws only
// for a file another connection holds before any row was read.
std::vector<TDISQLite3IniKey> RowsUntilFailure(sqlite3* db, sqlite3_stmt* statement) {
    std::vector<TDISQLite3IniKey> keys;
    for (;;) {
        const int stepped = sqlite3_step(statement);
        if (stepped != SQLITE_ROW) {
            if (IsBusy(stepped) && keys.empty()) throw EDISQLite3IniFileDb(stepped, Message(stepped, sqlite3_errmsg(db)));
            return keys;
        }
        keys.emplace_back(ColumnText(statement, 0), ColumnText(statement, 1));
    }
}

}  // namespace

EDISQLite3IniFileDb::EDISQLite3IniFileDb(int resultCode)
    : EDISQLite3IniFileDb(resultCode, Message(resultCode, sqlite3_errstr(resultCode))) {}

bool EDISQLite3IniFileDb::IsDamagedFile() const noexcept {
    const int primary = resultCode_ & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || damagedHeader_ || damagedSchema_;
}

namespace {

// Whether the 100-byte header of the connection's main file names what no file this engine
// wrote can hold: a write or read version above 2 (a write version of 3 makes the engine
// open the file read-only without a word, and every write then fails as if the file could
// not be written), or a schema format outside 1-4 ("unsupported file format", a plain
// error). A file too short for a header, or one without the magic text, is no database at
// all, which the engine reports by its own code. The header is read through the engine's own
// file, never through a descriptor of ours: closing one of those would drop the locks every
// connection of this process holds on the file.
bool HeaderShowsDamage(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr)
        return false;
    unsigned char header[100] = {};
    // A file cut within its header reads short, the rest of the buffer zeroed.
    const int read = file->pMethods->xRead(file, header, sizeof header, 0);
    if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ) return false;
    static constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with its zero
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
    const std::uint32_t schemaFormat = (std::uint32_t{header[44]} << 24) | (std::uint32_t{header[45]} << 16) |
                                       (std::uint32_t{header[46]} << 8) | std::uint32_t{header[47]};
    return header[18] > 2 || header[19] > 2 || schemaFormat < 1 || schemaFormat > 4;
}

// One row of a schema table: type, name and text (empty for an index the engine makes itself).
using SchemaRow = std::tuple<std::string, std::string, std::optional<std::string>>;

// The rows of `db`'s main schema, sorted; nothing when it cannot be read.
std::optional<std::vector<SchemaRow>> SchemaRows(sqlite3* db) {
    static constexpr std::string_view kRows = "SELECT type,name,sql FROM main.sqlite_master;";
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db, kRows.data(), static_cast<int>(kRows.size()), &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (prepared != SQLITE_OK || raw == nullptr) return std::nullopt;
    const auto text = [raw](int column) -> std::optional<std::string> {
        const auto* chars = sqlite3_column_text(raw, column);
        if (chars == nullptr) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(chars),
                           static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
    };
    std::vector<SchemaRow> rows;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(raw)) == SQLITE_ROW)
        rows.emplace_back(text(0).value_or(""), text(1).value_or(""), text(2));
    if (stepped != SQLITE_DONE) return std::nullopt;
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The schema rows of a file this store has set up, as the engine stores them: taken from a
// database in memory set up by the same statements, once.
const std::vector<SchemaRow>& OwnSchemaRows() {
    static const std::vector<SchemaRow> rows = [] {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
        if (opened != SQLITE_OK) return std::vector<SchemaRow>();
        for (const std::string_view sql : std::span(kSetUp).subspan(kPragmaCount))
            if (sqlite3_exec(raw, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return std::vector<SchemaRow>();
        return SchemaRows(raw).value_or(std::vector<SchemaRow>());
    }();
    return rows;
}

// Whether the connection's file holds every schema object this store makes, by type and
// name, with the text of at least one of them changed: a statement of the store's that no
// longer prepares there met damage, not a database of some other program. A file lacking
// any of them is another program's, and stays as it is.
bool SchemaShowsDamage(sqlite3* db) {
    const std::vector<SchemaRow>& own = OwnSchemaRows();
    if (db == nullptr || own.empty()) return false;
    const std::optional<std::vector<SchemaRow>> found = SchemaRows(db);
    if (!found) return false;
    bool changed = false;
    for (const SchemaRow& object : own) {
        const auto same = std::find_if(found->begin(), found->end(), [&object](const SchemaRow& row) {
            return std::get<0>(row) == std::get<0>(object) && std::get<1>(row) == std::get<1>(object);
        });
        if (same == found->end()) return false;
        if (std::get<2>(*same) != std::get<2>(object)) changed = true;
    }
    return changed;
}

}  // namespace

void TDISQLite3IniFileDb::ConnectionCloser::operator()(sqlite3* db) const noexcept {
    // Every statement is finalised before this runs, so the close cannot meet a busy
    // connection; close_v2 only guards against leaking it if that ever changed.
    if (sqlite3_close(db) != SQLITE_OK) sqlite3_close_v2(db);
}

void TDISQLite3IniFileDb::StatementFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

// One use of a kept statement: binds, steps and reads, and resets the statement when the
// use ends, whether normally or by an exception, so that the next use starts afresh.
class TDISQLite3IniFileDb::Use {
public:
    Use(TDISQLite3IniFileDb& store, sqlite3_stmt* statement) : store_(store), statement_(statement) {}
    ~Use() { sqlite3_reset(statement_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    void Bind(int index, std::u16string_view text) {
        if (text.empty()) {
            // A zero-length text, never NULL.
            store_.Check(sqlite3_bind_text(statement_, index, "", 0, SQLITE_STATIC));
            return;
        }
        if (text.size() > static_cast<std::size_t>(INT_MAX / 2))
            throw EDISQLite3IniFileDb(SQLITE_TOOBIG);
        // The length in bytes binds the whole text, NUL characters included.
        store_.Check(sqlite3_bind_text16(statement_, index, text.data(), static_cast<int>(text.size() * 2),
                                         SQLITE_TRANSIENT));
    }
    void Bind(int index, std::int64_t value) { store_.Check(sqlite3_bind_int64(statement_, index, value)); }

    // True while the statement yields a row.
    bool Step() { return store_.Check(sqlite3_step(statement_)) == SQLITE_ROW; }

    std::u16string Text(int column) const { return ColumnText(statement_, column); }
    std::int64_t Int64(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    TDISQLite3IniFileDb& store_;
    sqlite3_stmt* statement_;
};

TDISQLite3IniFileDb::TDISQLite3IniFileDb(std::u16string_view path, int busyTimeoutMs)
    : TDISQLite3IniFileDb(FileSystemPath{platform::WideToAnsi(path)}, busyTimeoutMs) {}

TDISQLite3IniFileDb::TDISQLite3IniFileDb(FileSystemPath path, int busyTimeoutMs, std::int64_t knownSchemaVersion) {
    // A NUL inside would silently name another file.
    if (path.bytes.find('\0') != std::string_view::npos) throw EDISQLite3IniFileDb(SQLITE_CANTOPEN);
    sqlite3* db = nullptr;
    // A link at the path would have the tables written into whatever file it names.
    const int opened = sqlite3_open_v2(EngineFileName(path.bytes).c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    db_.reset(db);  // held even when the opening failed, so that it is closed
    Check(opened);
    // Opening may run outside the caller's cache lock: wait for another connection that is
    // setting up or writing the file rather than fail at once.
    busyTimeoutMs_ = busyTimeoutMs;
    Check(sqlite3_busy_handler(db_.get(), busyTimeoutMs > 0 ? &WaitWhileBusy : nullptr, this));
    for (const std::string_view sql : std::span(kSetUp).first(kPragmaCount)) ExecSQL(sql);
    // The schema version changes with any change of the schema, so a file whose version is
    // still the one seen after its set-up still holds every table, index and trigger.
    if (knownSchemaVersion != 0 && SchemaVersion() == knownSchemaVersion)
        ranSetUp_ = false;
    else
        for (const std::string_view sql : std::span(kSetUp).subspan(kPragmaCount)) ExecSQL(sql);
    ConfigureConnection();
}

void TDISQLite3IniFileDb::ConfigureConnection() {
    // A cache connection writes one row or reads the section once, and an upload worker keeps
    // its connection open for as long as it waits, so thousands may be open at once. A
    // handful of pages holds the path of one insert through the table and its indexes; the
    // default of 2,000 pages let the count of a large cache fill a megabyte per connection.
    // Set here, per connection: the engine's process-wide settings belong to the host.
    ExecSQL("PRAGMA cache_size=16;");
    // The set-up has filled the cache with the schema pages and a first block of page slots
    // sized for the default cache; hand them back, so that a waiting connection holds only
    // its parsed schema. The next statement allocates page slots for the small cache.
    sqlite3_db_release_memory(db_.get());
}

int TDISQLite3IniFileDb::WaitWhileBusy(void* self, int count) noexcept {
    // The engine's own time-out sleeps a whole millisecond at the first conflict and longer
    // after, while a save into the cache holds the file for a fraction of that: during a
    // burst every upload's opening met a save and slept, and a save that met an opening
    // slept holding the cache lock that every other save waits for. Short pauses first,
    // growing to a few milliseconds, within the same bound.
    using namespace std::chrono;
    auto& store = *static_cast<TDISQLite3IniFileDb*>(self);
    const steady_clock::time_point now = steady_clock::now();
    if (count == 0) store.busySince_ = now;
    const auto left = milliseconds(store.busyTimeoutMs_) - (now - store.busySince_);
    if (left <= steady_clock::duration::zero()) return 0;
    const microseconds pause(25L << std::min(count, 7));  // 25 us .. 3.2 ms
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, left));
    return 1;
}

std::int64_t TDISQLite3IniFileDb::SchemaVersion() {
    const Statement statement = Prepare("PRAGMA schema_version;");
    return Check(sqlite3_step(statement.get())) == SQLITE_ROW ? sqlite3_column_int64(statement.get(), 0) : 0;
}

bool TDISQLite3IniFileDb::HasMoved() {
    int moved = 0;
    return sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

TDISQLite3IniFileDb::~TDISQLite3IniFileDb() = default;

int TDISQLite3IniFileDb::Check(int result) {
    if (!Passes(result)) RaiseError(result);
    return result;
}

void TDISQLite3IniFileDb::RaiseError(int result) {
    // A busy or locked file is another connection's business, whatever its header says.
    const bool damagedHeader = !IsBusy(result) && HeaderShowsDamage(db_.get());
    // Taken before the schema is read, which sets an error text of its own.
    const std::string message = Message(result, sqlite3_errmsg(db_.get()));
    const bool damagedSchema = (result & 0xFF) == SQLITE_ERROR && SchemaShowsDamage(db_.get());
    throw EDISQLite3IniFileDb(result, message, damagedHeader, damagedSchema);
}

std::vector<TDISQLite3IniKey> TDISQLite3IniFileDb::ReadableKeys(FileSystemPath path, std::u16string_view section,
                                                                int busyTimeoutMs) {
    if (path.bytes.find('\0') != std::string_view::npos) return {};
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(EngineFileName(path.bytes).c_str(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    const std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
    if (opened != SQLITE_OK) return {};
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    sqlite3_stmt* statement = nullptr;
    const int prepared =
        sqlite3_prepare_v2(raw, kScanKeys.data(), static_cast<int>(kScanKeys.size()), &statement, nullptr);
    const Statement owner(statement);
    if (IsBusy(prepared)) throw EDISQLite3IniFileDb(prepared, Message(prepared, sqlite3_errmsg(raw)));
    if (prepared != SQLITE_OK ||
        sqlite3_bind_text16(statement, 1, section.data(), static_cast<int>(section.size() * 2), SQLITE_TRANSIENT) !=
            SQLITE_OK)
        return {};
    return RowsUntilFailure(raw, statement);
}

void TDISQLite3IniFileDb::WriteKeys(std::u16string_view section, const std::vector<TDISQLite3IniKey>& keys) {
    ExecSQL("BEGIN;");
    try {
        for (const auto& [key, value] : keys) WriteString(section, key, value);
        ExecSQL("COMMIT;");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

TDISQLite3IniFileDb::Statement TDISQLite3IniFileDb::Prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    Statement owner(statement);
    Check(result);
    return owner;
}

void TDISQLite3IniFileDb::ExecSQL(std::string_view sql) {
    const Statement statement = Prepare(sql);
    Check(sqlite3_step(statement.get()));
}

sqlite3_stmt* TDISQLite3IniFileDb::Kept(Statement& slot, std::string_view sql) {
    if (!slot) slot = Prepare(sql);  // a failed preparation leaves the slot empty for the next try
    return slot.get();
}

std::int64_t TDISQLite3IniFileDb::GetSectionID(std::u16string_view section) {
    Use use(*this, Kept(sectionID_, kSectionID));
    use.Bind(1, section);
    return use.Step() ? use.Int64(0) : -1;
}

std::int64_t TDISQLite3IniFileDb::InsertSection(std::u16string_view section) {
    Use use(*this, Kept(insertSection_, kInsertSection));
    use.Bind(1, section);
    use.Step();
    return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t TDISQLite3IniFileDb::GetKeyID(std::int64_t sectionID, std::u16string_view key) {
    Use use(*this, Kept(keyID_, kKeyID));
    use.Bind(1, sectionID);
    use.Bind(2, key);
    return use.Step() ? use.Int64(0) : -1;
}

std::int64_t TDISQLite3IniFileDb::SectionForWriting(std::u16string_view section, bool& made) {
    const std::int64_t id = GetSectionID(section);
    made = id < 0;
    if (!made) return id;
    // Missing from the name index, yet a row of that name in the table: the index has lost
    // it without the engine noticing (a zeroed sector leaves that). A second section of the
    // name would take the keys written from now on, and a reading through the index would
    // find one section's keys, never both. Reported as the engine reports an index that
    // contradicts its table. The table holds a row per section: the scan costs nothing.
    bool inTable = false;
    {
        Use row(*this, Kept(sectionRow_, kSectionRow));
        row.Bind(1, section);
        inTable = row.Step();
    }
    if (inTable) throw EDISQLite3IniFileDb(SQLITE_CORRUPT_INDEX);
    return InsertSection(section);
}

void TDISQLite3IniFileDb::WriteString(std::u16string_view section, std::u16string_view key,
                                      std::u16string_view value) {
    bool newSection = false;
    const std::int64_t id = SectionForWriting(section, newSection);
    if (id < 0) return;
    const std::int64_t kid = GetKeyID(id, key);
    // A section made just now holds no keys in a sound file (deleting a section deletes its
    // keys): one found is a key of a section whose row the table has lost, whose number the
    // new row took again. Writing it would overwrite that key, or update a row that is gone.
    if (newSection && kid >= 0) throw EDISQLite3IniFileDb(SQLITE_CORRUPT_INDEX);
    if (kid < 0) {
        Use use(*this, Kept(insertKey_, kInsertKey));
        use.Bind(1, id);
        use.Bind(2, key);
        use.Bind(3, value);
        use.Step();
    } else {
        // Only the value changes; the name keeps the letter case it was first written in.
        Use use(*this, Kept(updateKey_, kUpdateKey));
        use.Bind(1, value);
        use.Bind(2, kid);
        use.Step();
    }
}

void TDISQLite3IniFileDb::DeleteKey(std::u16string_view section, std::u16string_view key) {
    Use use(*this, Kept(deleteKey_, kDeleteKey));
    use.Bind(1, section);
    use.Bind(2, key);
    use.Step();
}

void TDISQLite3IniFileDb::ReadSection(std::u16string_view section, std::vector<std::string>& list) {
    Use use(*this, Kept(keyNames_, kKeyNames));
    use.Bind(1, section);
    while (use.Step()) list.push_back(platform::WideToAnsi(use.Text(0)));
}

void TDISQLite3IniFileDb::ReadSection(std::u16string_view section, std::vector<std::u16string>& list) {
    Use use(*this, Kept(keyNames_, kKeyNames));
    use.Bind(1, section);
    while (use.Step()) list.push_back(use.Text(0));
}

void TDISQLite3IniFileDb::ReadSectionValues(std::u16string_view section, std::vector<std::string>& list) {
    Use use(*this, Kept(keyLines_, kKeyLines));
    use.Bind(1, section);
    while (use.Step()) {
        // Joined before the conversion, so the line is one text whatever the value holds.
        std::u16string line = use.Text(0);
        line += u'=';
        line += use.Text(1);
        list.push_back(platform::WideToAnsi(line));
    }
}

std::optional<std::string> TDISQLite3IniFileDb::ReadString(std::u16string_view section, std::u16string_view key) {
    Use use(*this, Kept(keyValue_, kKeyValue));
    use.Bind(1, section);
    use.Bind(2, key);
    if (!use.Step()) return std::nullopt;
    return platform::WideToAnsi(use.Text(0));
}

std::int64_t TDISQLite3IniFileDb::CountKeys(std::u16string_view section) {
    const std::int64_t id = GetSectionID(section);
    if (id < 0) return 0;
    Use use(*this, Kept(keyCount_, kKeyCount));
    use.Bind(1, id);
    return use.Step() ? use.Int64(0) : 0;
}

std::optional<std::u16string> TDISQLite3IniFileDb::NewestKeyName(std::u16string_view section) {
    const std::int64_t id = GetSectionID(section);
    if (id < 0) return std::nullopt;
    Use use(*this, Kept(newestKey_, kNewestKey));
    use.Bind(1, id);
    if (!use.Step()) return std::nullopt;
    return use.Text(0);
}

void TDISQLite3IniFileDb::PrepareSave() {
    Kept(sectionID_, kSectionID);
    Kept(keyCount_, kKeyCount);
    Kept(newestKey_, kNewestKey);
    Kept(keyID_, kKeyID);
    Kept(insertKey_, kInsertKey);
}

void TDISQLite3IniFileDb::Clear() {
    ExecSQL("DELETE FROM Sections;");
    ExecSQL("DELETE FROM Keys;");
}

}  // namespace fw

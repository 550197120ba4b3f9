/*
 * Exercises the SQLite-backed INI store only through its public calls, while RawDb opens a second,
 * plain connection to the same file to read its schema, rows and header bytes and to hold locks
 * against it. Each test gets a fresh temporary folder and a store.db path from the fixture, with
 * the ANSI code page set to UTF-8 unless a test sets GBK on top. Open builds a store on that path,
 * and Failure turns an EDISQLite3IniFileDb into its result code and message so the exact SQLite
 * code and text can be compared.
 */
#include "Fernwick/DISQLite3IniFileDb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "tests/TestSupport.h"

namespace {

using fw::EDISQLite3IniFileDb;
using fw::TDISQLite3IniFileDb;
using Lines = std::vector<std::string>;

// A second, plain connection to the same file, to look at what the store wrote and to hold
// locks against it.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        sqlite3* db = nullptr;
        // Opens read-write without SQLITE_OPEN_CREATE, so a missing file throws here instead of
        // being created by the checker.
        const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // SQLite usually hands back a handle even when the open fails, so it is owned before the
        // check and closed by Closer when the throw unwinds.
        db_.reset(db);
        if (rc != SQLITE_OK) throw std::runtime_error("raw open failed");
    }
    void Exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error);
        // The message is copied before sqlite3_free releases it; error stays null on success,
        // giving an empty message.
        const std::string message = error != nullptr ? error : "";
        sqlite3_free(error);
        if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
    }
    // Each row's columns joined by "|"; NULL shows as "<null>".
    std::vector<std::string> Rows(const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_.get()));
        // Finalizes the statement when Rows returns or throws, so a raw connection never keeps a
        // statement open.
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
        std::vector<std::string> rows;
        // Stops at the first result that is not a row, so a step error ends the list rather than
        // throwing.
        while (sqlite3_step(raw) == SQLITE_ROW) {
            std::string row;
            // Numbers come back as their text, so the Keys row written first reads
            // "1|1|ABC|first": KeyID, SectionID, KeyName, KeyValue.
            for (int i = 0; i < sqlite3_column_count(raw); ++i) {
                if (i > 0) row += '|';
                const auto* text = sqlite3_column_text(raw, i);
                row += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
            }
            rows.push_back(row);
        }
        return rows;
    }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    // sqlite3_close on a null handle does nothing, so a RawDb whose open failed can still be
    // destroyed.
    std::unique_ptr<sqlite3, Closer> db_;
};

class DISQLite3IniFileDbTest : public ::testing::Test {
protected:
    // Tests that need a lock to fail quickly pass a short timeout such as 20 ms here.
    std::unique_ptr<TDISQLite3IniFileDb> Open(int busyTimeoutMs = TDISQLite3IniFileDb::kDefaultBusyTimeoutMs) {
        return std::make_unique<TDISQLite3IniFileDb>(TDISQLite3IniFileDb::FileSystemPath{path_.native()},
                                                     busyTimeoutMs);
    }
    // The message and result code of what `call` throws.
    template <typename Call>
    static std::pair<int, std::string> Failure(Call call) {
        // Only EDISQLite3IniFileDb is caught; any other exception leaves the test and fails it.
        try {
            call();
        } catch (const EDISQLite3IniFileDb& e) {
            return {e.ResultCode(), e.what()};
        }
        // Code 0 with this text lets an EXPECT on the code also show that nothing was thrown.
        return {0, "no exception"};
    }

    fwtest::TempDir dir_;
    // Declared after dir_ so the folder exists before the path is built from it.
    std::filesystem::path path_ = dir_ / "store.db";
    fwtest::ScopedCodePage codePage_{"UTF-8"};
};

// sqlite_master in rowid order lists objects in the order the set-up created them; the automatic
// indexes have no SQL text, hence "<null>".
TEST_F(DISQLite3IniFileDbTest, NewFileGetsTheSchemaAsWritten) {
    Open();
    RawDb raw(path_);
    // SQLite keeps each statement's text without "IF NOT EXISTS" and the final ";".
    EXPECT_EQ((Lines{
                  "table|Sections|Sections|CREATE TABLE Sections(SectionID INTEGER PRIMARY KEY,SectionName TEXT "
                  "UNIQUE COLLATE NoCase)",
                  "index|sqlite_autoindex_Sections_1|Sections|<null>",
                  "table|Keys|Keys|CREATE TABLE Keys(KeyID INTEGER PRIMARY KEY,SectionID INTEGER,KeyName TEXT "
                  "COLLATE NoCase,KeyValue TEXT,UNIQUE(SectionID,KeyName))",
                  "index|sqlite_autoindex_Keys_1|Keys|<null>",
                  "index|iKeySectionID|Keys|CREATE INDEX iKeySectionID ON Keys (SectionID)",
                  "trigger|sd|Sections|CREATE TRIGGER sd AFTER DELETE ON Sections BEGIN DELETE FROM Keys WHERE "
                  "SectionID=old.SectionID;END",
                  "trigger|su|Sections|CREATE TRIGGER su AFTER UPDATE ON Sections BEGIN UPDATE Keys SET "
                  "SectionID=new.SectionID WHERE SectionID=old.SectionID;END",
                  "trigger|k|Keys|CREATE TRIGGER k AFTER DELETE ON Keys WHEN NOT EXISTS (SELECT 0 FROM Keys WHERE "
                  "SectionID=old.SectionID)BEGIN DELETE FROM Sections WHERE SectionID = OLD.SectionID;END",
              }),
              raw.Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid"));
    // The newest schema format (legacy_file_format off) and UTF-8 text, from the file header.
    const std::string header = fwtest::ReadFile(path_).substr(0, 100);
    // Bytes 44 to 47 hold the big-endian schema format number and bytes 56 to 59 the text
    // encoding, where 1 means UTF-8.
    EXPECT_EQ(std::string("\0\0\0\4", 4), header.substr(44, 4));
    EXPECT_EQ(std::string("\0\0\0\1", 4), header.substr(56, 4));
}

TEST_F(DISQLite3IniFileDbTest, ZeroLengthAndExistingFilesKeepTheirRows) {
    // SQLite treats a zero-length file as an empty database, so the set-up must still create the
    // whole schema in it.
    std::ofstream(path_).close();  // zero length, as the cache creates it
    Open()->WriteString(u"s", u"k", u"v");
    const auto again = Open();  // set-up runs again and must change nothing
    Lines lines;
    again->ReadSectionValues(u"s", lines);
    EXPECT_EQ(Lines{"k=v"}, lines);
    // 8 is the two tables, three indexes and three triggers of the first test, so the second
    // set-up added no objects.
    EXPECT_EQ(8u, RawDb(path_).Rows("SELECT name FROM sqlite_master").size());
}

TEST_F(DISQLite3IniFileDbTest, WriteStringInsertsThenReplaces) {
    const auto store = Open();
    RawDb raw(path_);
    store->WriteString(u"Sec", u"ABC", u"first");
    // The first section and the first key both get id 1 in the empty tables.
    EXPECT_EQ(Lines{"1|Sec"}, raw.Rows("SELECT * FROM Sections"));
    EXPECT_EQ(Lines{"1|1|ABC|first"}, raw.Rows("SELECT * FROM Keys"));

    // Names differing only in the case of A-Z are one section and one key; the name keeps
    // the case it was first written in.
    store->WriteString(u"SEC", u"abc", u"second");
    EXPECT_EQ(Lines{"1|Sec"}, raw.Rows("SELECT * FROM Sections"));
    // KeyID stays 1, so the second write changed the existing row rather than adding one.
    EXPECT_EQ(Lines{"1|1|ABC|second"}, raw.Rows("SELECT * FROM Keys"));

    // NoCase folds A-Z only: Ä and ä are two keys.
    store->WriteString(u"sec", u"\u00C4", u"upper");
    store->WriteString(u"sec", u"\u00E4", u"lower");
    Lines lines;
    store->ReadSectionValues(u"sec", lines);
    // Row order is not asserted, so lines are sorted; byte order puts "ABC" before the multi-byte
    // names.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((Lines{"ABC=second", "\xC3\x84=upper", "\xC3\xA4=lower"}), lines);
}

TEST_F(DISQLite3IniFileDbTest, TextsTravelWhole) {
    const auto store = Open();
    RawDb raw(path_);
    const struct {
        std::u16string key, value;
        std::string line;
    } cases[] = {
        {u"empty", u"", "empty="},
        {u"nul", std::u16string(u"a\0b", 3), std::string("nul=a\0b", 7)},
        {u"equals", u"http://h/v1/do?a=1&b=2", "equals=http://h/v1/do?a=1&b=2"},
        {u"breaks", u"one\r\ntwo\n", "breaks=one\r\ntwo\n"},
    };
    // Every case writes into section "t", and the check relies on the key just written coming last
    // from ReadSectionValues.
    for (const auto& c : cases) {
        store->WriteString(u"t", c.key, c.value);
        Lines lines;
        store->ReadSectionValues(u"t", lines);
        EXPECT_EQ(c.line, lines.back());
        // Everything after the first '=' is the value, so the "equals" case keeps its own '='
        // signs.
        EXPECT_EQ(c.line.substr(c.line.find('=') + 1), store->ReadString(u"t", c.key));
    }
    // An empty value is a zero-length text, never NULL.
    EXPECT_EQ(Lines{"text|0"}, raw.Rows("SELECT typeof(KeyValue), length(KeyValue) FROM Keys WHERE KeyName='empty'"));
    // A missing key gives nullopt, unlike the "empty" key, which reads back as an empty string.
    EXPECT_EQ(std::nullopt, store->ReadString(u"t", u"missing"));
    // A missing section also gives nullopt rather than throwing.
    EXPECT_EQ(std::nullopt, store->ReadString(u"missing", u"empty"));
}

TEST_F(DISQLite3IniFileDbTest, ReadersConvertToTheAnsiCodePage) {
    // Nested over the fixture's UTF-8 scope, so the store and its readers see GBK for the rest of
    // this test.
    fwtest::ScopedCodePage gbk("GBK");
    const auto store = Open();
    store->WriteString(u"s", u"\u673A\u5668", u"\u540D\u79F0");  // 机器 = 名称
    Lines names, lines;
    store->ReadSection(u"s", names);
    store->ReadSectionValues(u"s", lines);
    EXPECT_EQ(Lines{"\xBB\xFA\xC6\xF7"}, names);
    EXPECT_EQ(Lines{"\xBB\xFA\xC6\xF7=\xC3\xFB\xB3\xC6"}, lines);
    // The file itself holds UTF-8.
    EXPECT_EQ(Lines{"\xE6\x9C\xBA\xE5\x99\xA8"}, RawDb(path_).Rows("SELECT KeyName FROM Keys"));
}

TEST_F(DISQLite3IniFileDbTest, ReadersAppendAndMissingSectionsAddNothing) {
    const auto store = Open();
    store->WriteString(u"s", u"1", u"a");
    store->WriteString(u"s", u"2", u"b");
    store->WriteString(u"other", u"3", u"c");
    // Both lists start with "kept" to show the readers append; sorting from begin() + 1 leaves
    // that entry first.
    Lines names{"kept"}, lines{"kept"};
    // The section is looked up as "S" but written as "s", so the lookup ignores A-Z case.
    store->ReadSection(u"S", names);
    store->ReadSectionValues(u"s", lines);
    std::sort(names.begin() + 1, names.end());
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ((Lines{"kept", "1", "2"}), names);
    EXPECT_EQ((Lines{"kept", "1=a", "2=b"}), lines);
    store->ReadSection(u"none", names);
    store->ReadSectionValues(u"none", lines);
    // Still 3: "kept" plus two keys, so a missing section adds nothing and throws nothing.
    EXPECT_EQ(3u, names.size());
    EXPECT_EQ(3u, lines.size());
}

TEST_F(DISQLite3IniFileDbTest, IdsOfSectionsAndKeys) {
    const auto store = Open();
    // -1 marks a section that does not exist.
    EXPECT_EQ(-1, store->GetSectionID(u"s"));
    const std::int64_t id = store->InsertSection(u"s");
    EXPECT_EQ(id, store->GetSectionID(u"S"));
    EXPECT_EQ(-1, store->GetKeyID(id, u"k"));
    store->WriteString(u"s", u"k", u"v");
    // 1 because it is the first row of an empty Keys table; the key name is matched without A-Z
    // case.
    EXPECT_EQ(1, store->GetKeyID(id, u"K"));
    // id + 1 names no section, so even an existing key name gives -1.
    EXPECT_EQ(-1, store->GetKeyID(id + 1, u"k"));
}

TEST_F(DISQLite3IniFileDbTest, DeletingTheLastKeyDeletesTheSection) {
    const auto store = Open();
    RawDb raw(path_);
    store->WriteString(u"s", u"a", u"1");
    store->WriteString(u"s", u"b", u"2");
    store->DeleteKey(u"S", u"A");
    // Key "b" remains, so the k trigger keeps the section, still with id 1.
    EXPECT_EQ(1, store->GetSectionID(u"s"));
    store->DeleteKey(u"s", u"b");
    // Deleting the last key fired the k trigger, which removed the section row.
    EXPECT_EQ(-1, store->GetSectionID(u"s"));
    EXPECT_TRUE(raw.Rows("SELECT * FROM Sections").empty());
    // Missing keys and sections are no error and change nothing.
    store->WriteString(u"s", u"c", u"3");
    // The key is missing from an existing section, so nothing is deleted and no error is raised.
    store->DeleteKey(u"s", u"missing");
    store->DeleteKey(u"missing", u"c");
    EXPECT_EQ(Lines{"s"}, raw.Rows("SELECT SectionName FROM Sections"));
    EXPECT_EQ(Lines{"c|3"}, raw.Rows("SELECT KeyName, KeyValue FROM Keys"));
}

TEST_F(DISQLite3IniFileDbTest, ClearEmptiesBothTables) {
    const auto store = Open();
    RawDb raw(path_);
    store->WriteString(u"a", u"1", u"x");
    store->WriteString(u"b", u"2", u"y");
    // SectionID 99 names no section, so the sd trigger would never reach this row; Clear is
    // expected to empty Keys itself.
    raw.Exec("INSERT INTO Keys(SectionID,KeyName,KeyValue) VALUES(99,'orphan','z')");  // no section
    store->Clear();
    EXPECT_TRUE(raw.Rows("SELECT * FROM Sections").empty());
    EXPECT_TRUE(raw.Rows("SELECT * FROM Keys").empty());
    store->WriteString(u"a", u"1", u"x");
    // After Clear the store goes on writing and creates the section afresh.
    EXPECT_EQ(1u, raw.Rows("SELECT * FROM Sections").size());
}

TEST_F(DISQLite3IniFileDbTest, FailuresCarryTheExactMessage) {
    // Not a database: found by the first statement that reads the file.
    std::ofstream(path_) << "this is certainly not an SQLite database file, just some text";
    auto [code, message] = Failure([&] { Open(); });
    // 26 is SQLITE_NOTADB.
    EXPECT_EQ(26, code);
    EXPECT_EQ("DISQLite3IniFileDb Error 26: file is not a database", message);

    // A folder where the file should be cannot be opened.
    std::filesystem::remove(path_);
    // Opening a folder fails with SQLITE_CANTOPEN, 14.
    std::filesystem::create_directory(path_);
    std::tie(code, message) = Failure([&] { Open(); });
    EXPECT_EQ(14, code);
    EXPECT_EQ("DISQLite3IniFileDb Error 14: unable to open database file", message);

    // A failing step carries the engine's text for the connection.
    std::filesystem::remove(path_);
    // remove deleted the empty folder, so this store starts a new file.
    const auto store = Open();
    store->InsertSection(u"s");
    // InsertSection is a plain insert, so a name differing only in A-Z case breaks the UNIQUE
    // NoCase column, SQLITE_CONSTRAINT 19.
    std::tie(code, message) = Failure([&] { store->InsertSection(u"S"); });
    EXPECT_EQ(19, code);
    EXPECT_EQ("DISQLite3IniFileDb Error 19: UNIQUE constraint failed: Sections.SectionName", message);
}

TEST_F(DISQLite3IniFileDbTest, DamagedFilesAreToldApart) {
    const struct {
        int code;
        bool damaged;
    } cases[] = {{26, true}, {11, true}, {5, false}, {14, false}, {1, false}, {19, false}, {0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.damaged, EDISQLite3IniFileDb(c.code, "").IsDamagedFile()) << c.code;
}

// A header that names what this engine cannot write makes the failure it causes count as
// damage; the engine's own code says only "read-only" or "error" there.
TEST_F(DISQLite3IniFileDbTest, HeaderTheEngineCannotWriteCountsAsDamage) {
    const struct {
        const char* what;
        std::streamoff offset;
        char value;
    } cases[] = {
        {"write version 3", 18, 3}, {"read version 3", 19, 3}, {"schema format 5", 47, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        // Each case starts from a fresh, valid file holding one key.
        Open()->WriteString(u"s", u"k", u"v");
        {
            // The inner scope closes the stream, so the changed byte is on disk before the store
            // opens the file again.
            std::fstream bytes(path_, std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekp(c.offset);
            bytes.put(c.value);
        }
        try {
            // Either the open or the write may throw; the test asks only that the failure counts
            // as damage.
            Open()->WriteString(u"s", u"k2", u"v2");
            ADD_FAILURE() << "wrote into the file";
        } catch (const EDISQLite3IniFileDb& e) {
            EXPECT_TRUE(e.IsDamagedFile()) << e.what();
        }
    }
}

// What a damaged file still holds: the section's keys as its table holds them, in the order
// they were written, whatever its indexes say; the file is never changed, and a link is not
// followed.
TEST_F(DISQLite3IniFileDbTest, ReadableKeysComeFromTheTableAlone) {
    using Keys = std::vector<fw::TDISQLite3IniKey>;
    const auto readable = [](const std::filesystem::path& path) {
        // Called without a store; "Usertrace" matches the section written as "usertrace" without
        // A-Z case.
        return TDISQLite3IniFileDb::ReadableKeys(TDISQLite3IniFileDb::FileSystemPath{path.native()}, u"Usertrace");
    };
    {
        const auto store = Open();
        store->WriteString(u"usertrace", u"2", u"b");
        store->WriteString(u"other", u"1", u"x");
        store->WriteString(u"usertrace", u"1", u"a");
        store->WriteString(u"usertrace", u"10", u"c=d");
    }
    // Insertion order, not key order: "10" comes after "1" because it was written later, and "c=d"
    // stays whole.
    const Keys all = {{u"2", u"b"}, {u"1", u"a"}, {u"10", u"c=d"}};
    EXPECT_EQ(all, readable(path_));
    // With the root pages of all three indexes zeroed, only a full read of the Keys table can
    // still find these rows.
    for (const char* index : {"iKeySectionID", "sqlite_autoindex_Keys_1", "sqlite_autoindex_Sections_1"})
        fwtest::ZeroRootPage(path_, index);
    const std::string before = fwtest::ReadFile(path_);
    EXPECT_EQ(all, readable(path_));
    // EXPECT_TRUE keeps a mismatch from printing both whole files.
    EXPECT_TRUE(before == fwtest::ReadFile(path_));

    fwtest::ZeroRootPage(path_, "Keys");
    // Once the Keys table itself is unreadable the result is an empty list, not an exception.
    EXPECT_EQ(Keys{}, readable(path_));
    std::filesystem::create_symlink(path_, dir_ / "link.db");
    EXPECT_EQ(Keys{}, readable(dir_ / "link.db"));
    // A missing path also gives an empty list, and the next line checks that no file was created.
    EXPECT_EQ(Keys{}, readable(dir_ / "missing.db"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
    // The text is longer than the 100-byte header, so the file is judged by its content, not by
    // its size.
    std::ofstream(dir_ / "text.db") << "no database at all, but long enough to have a header of a hundred bytes......";
    EXPECT_EQ(Keys{}, readable(dir_ / "text.db"));
}

TEST_F(DISQLite3IniFileDbTest, FailedPreparationIsTriedAgainAtTheNextUse) {
    const auto store = Open();
    store->WriteString(u"s", u"k", u"v");
    RawDb raw(path_);
    // Renamed through the raw connection, so the store's next statement cannot be prepared.
    raw.Exec("ALTER TABLE Keys RENAME TO Saved");
    Lines lines;
    const auto [code, message] = Failure([&] { store->ReadSectionValues(u"s", lines); });
    EXPECT_EQ(1, code);
    EXPECT_EQ("DISQLite3IniFileDb Error 1: no such table: Keys", message);
    raw.Exec("ALTER TABLE Saved RENAME TO Keys");
    // Works again once the table is back, so the failed preparation was not kept.
    store->ReadSectionValues(u"s", lines);
    EXPECT_EQ(Lines{"k=v"}, lines);
}

TEST_F(DISQLite3IniFileDbTest, LockedFileFailsAfterTheBusyTimeoutAndStoreStaysUsable) {
    // 20 ms keeps the wait for the lock short.
    const auto store = Open(/*busyTimeoutMs=*/20);
    store->WriteString(u"s", u"k", u"v");
    RawDb locker(path_);
    // An exclusive transaction bars every other connection from reading and writing.
    locker.Exec("BEGIN EXCLUSIVE");
    auto [code, message] = Failure([&] { store->WriteString(u"s", u"k", u"w"); });
    EXPECT_EQ(5, code);
    EXPECT_EQ("DISQLite3IniFileDb Error 5: database is locked", message);
    // A new store fails too, since its set-up must read the locked file.
    std::tie(code, message) = Failure([&] { Open(20); });
    EXPECT_EQ(5, code);
    locker.Exec("COMMIT");
    // The statement that failed was reset, so the store goes on working.
    store->WriteString(u"s", u"k", u"w");
    EXPECT_EQ("w", store->ReadString(u"s", u"k"));
}

TEST_F(DISQLite3IniFileDbTest, Utf16PathIsOpenedInTheFileSystemsSpelling) {
    fwtest::ScopedCodePage gbk("GBK");
    // Built as UTF-8, then widened to UTF-16 for the constructor that takes a wide path.
    const std::u16string wide = platform::Utf8ToWide((dir_.Path() / "\xE7\xBC\x93\xE5\xAD\x98.db").string());  // 缓存.db
    TDISQLite3IniFileDb(wide).WriteString(u"s", u"k", u"v");
    // The file on disk is named in the GBK bytes of the wide name.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "\xBB\xBA\xB4\xE6.db"));  // its GBK bytes
}

TEST_F(DISQLite3IniFileDbTest, PathsThatAreNoPlainFileAreNotOpenedAsSomethingElse) {
    // A NUL would cut the path short and name another file.
    const std::string withNul = (dir_ / "a").string() + std::string("\0b", 2);
    // 14 is SQLITE_CANTOPEN.
    EXPECT_EQ(14, Failure([&] { TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{withNul}); }).first);
    // The part before the NUL names this file, and it must not have been created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));

    // Relative names are files in the working folder, never URIs or in-memory databases.
    const std::filesystem::path oldWorking = std::filesystem::current_path();
    // Relative names resolve against the working folder, so it is set to the test folder and
    // restored after the two writes.
    std::filesystem::current_path(dir_.Path());
    // To SQLite this name would mean an in-memory database, so a regular file of that name proves
    // it was opened as a path.
    TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{":memory:"}).WriteString(u"s", u"k", u"v");
    TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{"file:x.db?mode=ro"}).WriteString(u"s", u"k", u"v");
    std::filesystem::current_path(oldWorking);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / ":memory:"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "file:x.db?mode=ro"));
}

TEST_F(DISQLite3IniFileDbTest, DescriptorsOfTheFileAreCloseOnExec) {
    const auto store = Open();
    store->WriteString(u"s", u"k", u"v");
    Lines lines;
    store->ReadSection(u"s", lines);
    int found = 0;
    // Lists this process's open descriptors through /proc, which is Linux-only.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        // rfind(prefix, 0) == 0 is a starts-with test, so a journal file beside store.db is
        // counted too.
        if (ec || target.string().rfind(path_.string(), 0) != 0) continue;
        ++found;
        // FD_CLOEXEC is the descriptor flag that F_GETFD returns.
        EXPECT_NE(0, fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) << target;
    }
    EXPECT_GE(found, 1);
}

// ---- Counting keys and finding the newest one ----

TEST_F(DISQLite3IniFileDbTest, CountKeysCountsOnlyTheSectionsOwnKeys) {
    const auto store = Open();
    // Sections whose keys interleave, so their SectionIDs lie below, between and above.
    for (int n = 0; n < 300; ++n) {
        const std::u16string key = u"k" + std::u16string(1, static_cast<char16_t>(u'A' + n % 26)) +
                                   std::u16string(1, static_cast<char16_t>(u'a' + n / 26));
        store->WriteString(u"low", key, u"v");
        // Every third key goes to "mid", giving 100 keys, and every tenth to "high", giving 30.
        if (n % 3 == 0) store->WriteString(u"mid", key, u"v");
        if (n % 10 == 0) store->WriteString(u"high", key, u"v");
    }
    // "kAa" is the key of n = 0, leaving "mid" with 99.
    store->DeleteKey(u"mid", u"kAa");
    // "KAA" matches "kAa" under NoCase, so "low" keeps 300 keys and only a value changes.
    store->WriteString(u"low", u"KAA", u"same key, new value");
    store->WriteString(u"gone", u"k", u"v");
    // The k trigger drops "gone" with its last key, so counting it must give 0.
    store->DeleteKey(u"gone", u"k");
    // Rows only a hand or another program writes: no section, a SectionID of no section, a
    // text SectionID. None of them is a key of any section.
    RawDb(path_).Exec("INSERT INTO Keys(SectionID,KeyName,KeyValue) VALUES(NULL,'a','x'),(99,'b','x'),(-1,'c','x'),"
                      "('mid','d','x'),(2.5,'e','x')");
    const struct {
        const char16_t* section;
        std::int64_t count;
    } cases[] = {{u"low", 300}, {u"MID", 99}, {u"high", 30}, {u"gone", 0}, {u"missing", 0}, {u"", 0}};
    for (const auto& c : cases) {
        Lines names;
        store->ReadSection(c.section, names);
        EXPECT_EQ(static_cast<std::size_t>(c.count), names.size());
        // CountKeys must agree with the number of names ReadSection returns.
        EXPECT_EQ(c.count, store->CountKeys(c.section));
    }
    store->Clear();
    EXPECT_EQ(0, store->CountKeys(u"low"));
}

TEST_F(DISQLite3IniFileDbTest, NewestKeyNameIsTheSectionsLastInsertedKey) {
    const auto store = Open();
    EXPECT_EQ(std::nullopt, store->NewestKeyName(u"s"));
    store->WriteString(u"s", u"first", u"v");
    store->WriteString(u"s", u"second", u"v");
    store->WriteString(u"other", u"later", u"v");  // newer, but another section's
    // Matched without A-Z case; the newer key of "other" is not counted.
    EXPECT_EQ(u"second", store->NewestKeyName(u"S"));
    store->WriteString(u"s", u"FIRST", u"new value");  // a new value makes no new key
    // Writing a new value keeps the key's place, so "second" is still the newest.
    EXPECT_EQ(u"second", store->NewestKeyName(u"s"));
    store->DeleteKey(u"s", u"second");
    EXPECT_EQ(u"first", store->NewestKeyName(u"s"));
    store->DeleteKey(u"s", u"first");
    // The last delete removed the section through the k trigger, so there is no key to name.
    EXPECT_EQ(std::nullopt, store->NewestKeyName(u"s"));
    EXPECT_EQ(u"later", store->NewestKeyName(u"other"));
}

// ----- Opening: links, files set up before, files replaced under an open store -----------

TEST_F(DISQLite3IniFileDbTest, LinkAtThePathIsNeitherFollowedNorWrittenThrough) {
    const std::filesystem::path outside = dir_ / "outside.txt";
    std::ofstream(outside) << "not for the store";
    const struct {
        const char* what;
        std::filesystem::path target;
    } cases[] = {
        {"to a file", outside},
        {"to a missing file", dir_ / "missing.db"},
        {"to a folder", dir_.Path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        // Each case puts a symbolic link where the store file should be.
        std::filesystem::create_symlink(c.target, path_);
        // SQLITE_CANTOPEN, 14, whatever the link points to.
        EXPECT_EQ(SQLITE_CANTOPEN, Failure([&] { Open(); }).first);
        // The link itself is left in place.
        EXPECT_TRUE(std::filesystem::is_symlink(path_));
    }
    EXPECT_EQ("not for the store", fwtest::ReadFile(outside));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
    // No journal was made beside the link's target.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "outside.txt-journal"));
}

TEST_F(DISQLite3IniFileDbTest, KnownSchemaVersionSkipsTheSetUpOnlyWhileItHolds) {
    std::int64_t version = 0;
    {
        const auto store = Open();
        EXPECT_TRUE(store->RanSetUp());
        // Kept after closing this store, to open later ones with a version they claim to know.
        version = store->SchemaVersion();
        EXPECT_NE(0, version);
    }
    const auto open = [&](std::int64_t known) {
        return std::make_unique<TDISQLite3IniFileDb>(TDISQLite3IniFileDb::FileSystemPath{path_.native()},
                                                     TDISQLite3IniFileDb::kDefaultBusyTimeoutMs, known);
    };
    {
        const auto store = open(version);
        EXPECT_FALSE(store->RanSetUp());
        // Only schema changes move SQLite's schema version, so row writes leave the known one
        // valid.
        store->WriteString(u"s", u"k", u"v");  // writing rows leaves the schema version alone
    }
    EXPECT_FALSE(open(version)->RanSetUp());
    // A version that does not match makes the set-up run again.
    EXPECT_TRUE(open(version + 1)->RanSetUp());
    // A schema changed by hand changes the version: the set-up runs again and mends it.
    RawDb(path_).Exec("DROP TRIGGER k");
    const auto mended = open(version);
    EXPECT_TRUE(mended->RanSetUp());
    EXPECT_EQ(1u, RawDb(path_).Rows("SELECT name FROM sqlite_master WHERE name='k'").size());
    // A file that is no database fails even when its version is said to be known.
    std::filesystem::remove(path_);
    // 600 bytes of text, longer than any header, so the file is read and rejected.
    std::ofstream(path_) << std::string(600, 'x');
    // SQLITE_NOTADB even though the known version would skip the set-up.
    EXPECT_EQ(SQLITE_NOTADB, Failure([&] { open(version); }).first);
}

TEST_F(DISQLite3IniFileDbTest, HasMovedTellsWhenTheFileAtThePathIsAnotherOne) {
    const auto store = Open();
    EXPECT_FALSE(store->HasMoved());
    const std::filesystem::path other = dir_ / "other.db";
    TDISQLite3IniFileDb(TDISQLite3IniFileDb::FileSystemPath{other.native()}).WriteString(u"s", u"k", u"other");
    // The rename replaces the file at the path, while the open store keeps the old one.
    std::filesystem::rename(other, path_);
    EXPECT_TRUE(store->HasMoved());
    std::filesystem::remove(path_);
    // No file at the path also counts as moved.
    EXPECT_TRUE(store->HasMoved());
}

}  // namespace

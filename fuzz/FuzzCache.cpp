// Damaged cache files. A cache the library wrote (twenty entries) is damaged as the input
// says: bytes changed, the file cut short, 512-byte sectors zeroed. Then the library opens
// it and saves an entry. Checked: no crash or hang; the save either stored its entry (a
// fresh connection reads it back) or the damaged file was replaced; damage that the save did
// not meet but a reading does is met by the next replay, which replaces the file; and the
// next save stores its entry, since a damaged cache must not swallow every later upload.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWRetryPolicy.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteInPlace(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good(), "the damaged file can be written");
}

std::string Url(int n) {
    return "http://127.0.0.1:8080/v1/do?data_security_level=1&do_data=" + std::string(64, 'A') + std::to_string(n);
}

struct Cache {
    std::string path;
    std::string pristine;
};

const Cache& TheCache() {
    static const Cache cache = [] {
        const auto root = fuzz::PrivateFolder();
        std::filesystem::create_directories(root / "data");
        std::filesystem::create_directories(root / "home");
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        fw::detail::SetSaveRetryBound(std::chrono::milliseconds(100));
        fw::TFWDataOperate::InitCacheLock();
        Cache made;
        made.path = fw::TFWDataOperate::GetCacheFilePath();
        FUZZ_CHECK(made.path.rfind((root / "data").string(), 0) == 0, "the cache lies in the private folder: " + made.path);
        {
            fw::TFWDataOperate cache;
            for (int i = 0; i < 20; ++i) FUZZ_CHECK(cache.SaveTrace(Url(i)), "the first cache is written");
        }
        made.pristine = ReadFile(made.path);
        return made;
    }();
    return cache;
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

enum class ReadBack { Found, Missing, Damaged };

// Looks for `url` among the stored values through a connection of its own, by reading the
// whole table: an entry counts as stored when its row is there, whatever a damaged index
// says (that damage the engine never reports, so nothing in the library could meet it).
ReadBack Find(const std::string& path, const std::string& url, std::string& why) {
    sqlite3* opened = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, sqlite3_close);
    sqlite3_stmt* prepared = nullptr;
    if (result == SQLITE_OK)
        result = sqlite3_prepare_v2(db.get(), "SELECT KeyValue FROM Keys NOT INDEXED;", -1, &prepared, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(prepared, sqlite3_finalize);
    int rows = 0;
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(statement.get());
        if (result != SQLITE_ROW) break;
        ++rows;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        if (text != nullptr && url == text) return ReadBack::Found;
    }
    if (result == SQLITE_DONE) {
        why = "not among " + std::to_string(rows) + " entries";
        return ReadBack::Missing;
    }
    why = std::string("reading back: ") + (db ? sqlite3_errmsg(db.get()) : "no connection");
    const int primary = result & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? ReadBack::Damaged : ReadBack::Missing;
}

// Reads every entry as a replay does; a failure is the replay's own business here.
void Replay() {
    try {
        fw::TFWDataOperate cache;
        fw::TFWUSerTraceArry traces;
        cache.LoadTraces(traces);
    } catch (const std::exception&) {
    }
}

// Saves through a new accessor, as the next upload does; false with the reason when it fails.
bool Save(const std::string& url, std::string& why) {
    try {
        fw::TFWDataOperate cache;
        if (cache.SaveTrace(url)) return true;
        why = "SaveTrace returned false";
    } catch (const std::exception& e) {
        why = std::string("opening failed: ") + e.what();
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Cache& cache = TheCache();
    static int round = 0;
    ++round;

    fuzz::Input input(data, size);
    std::string bytes = cache.pristine;
    std::string damage;
    while (!input.Empty() && !bytes.empty()) {
        const std::uint8_t op = input.Byte();
        const std::size_t at = (input.Byte() << 8 | input.Byte()) % bytes.size();
        switch (op % 4) {
            case 0:
            case 1:
                bytes[at] = static_cast<char>(input.Byte());
                damage += "byte " + std::to_string(at) + "=" + std::to_string(static_cast<unsigned char>(bytes[at])) + "; ";
                break;
            case 2:
                bytes.resize(at);
                damage += "cut at " + std::to_string(at) + "; ";
                break;
            default: {
                const std::size_t sector = at / 512 * 512;
                for (std::size_t i = sector; i < sector + 512 && i < bytes.size(); ++i) bytes[i] = '\0';
                damage += "zeroed sector at " + std::to_string(sector) + "; ";
            }
        }
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((cache.path + suffix).c_str());
    WriteInPlace(cache.path, bytes);
    const ino_t damaged = Inode(cache.path);

    const std::string first = Url(1000 + 2 * round);
    std::string why;
    const bool saved = Save(first, why);
    if (!saved) {
        FUZZ_CHECK(Inode(cache.path) != damaged,
                   "a save on the damaged cache (" + damage + ") failed and the file stayed: " + why);
    } else {
        const ReadBack found = Find(cache.path, first, why);
        FUZZ_CHECK(found != ReadBack::Missing,
                   "a save on the damaged cache (" + damage + ") said stored, but the entry is missing: " + why);
        if (found == ReadBack::Damaged) {
            // The damage lies where the save did not look; the next reading of the library meets it.
            Replay();
            FUZZ_CHECK(Inode(cache.path) != damaged,
                       "a replay met the damage (" + damage + ": " + why + ") and left the file in place");
        }
    }
    const std::string next = Url(1001 + 2 * round);
    FUZZ_CHECK(Save(next, why), "after damage (" + damage + ") the next save fails: " + why);
    FUZZ_CHECK(Find(cache.path, next, why) == ReadBack::Found,
               "after damage (" + damage + ") the next save does not read back: " + why);
    return 0;
}

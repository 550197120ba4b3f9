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

// One damage the input names: a byte changed, the file cut short, or a 512-byte sector
// zeroed; what was done, for the report.
std::string DamageOnce(fuzz::Input& input, std::string& bytes) {
    const std::uint8_t op = input.Byte();
    const std::size_t at = (input.Byte() << 8 | input.Byte()) % bytes.size();
    switch (op % 4) {
        case 0:
        case 1:
            bytes[at] = static_cast<char>(input.Byte());
            return "byte " + std::to_string(at) + "=" + std::to_string(static_cast<unsigned char>(bytes[at])) + "; ";
        case 2:
            bytes.resize(at);
            return "cut at " + std::to_string(at) + "; ";
        default: {
            const std::size_t sector = at / 512 * 512;
            for (std::size_t i = sector; i < sector + 512 && i < bytes.size(); ++i) bytes[i] = '\0';
            return "zeroed sector at " + std::to_string(sector) + "; ";
        }
    }
}

// Damages `bytes` as the input says until either runs out; what was done, for the report.
std::string Damage(fuzz::Input& input, std::string& bytes) {
    std::string damage;
    while (!input.Empty() && !bytes.empty()) damage += DamageOnce(input, bytes);
    return damage;
}

// Writes the damaged bytes over the cache file, with no journal left beside it; the file's
// identity, to tell later whether it was replaced.
ino_t PlantDamaged(const std::string& path, const std::string& bytes) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
    WriteInPlace(path, bytes);
    return Inode(path);
}

// The first save on the damaged file stores its entry or replaces the file; damage the save
// stored past is met by the next replay, which replaces the file.
void CheckFirstSave(const std::string& path, const std::string& url, ino_t damaged, const std::string& damage) {
    std::string why;
    if (!Save(url, why)) {
        FUZZ_CHECK(Inode(path) != damaged,
                   "a save on the damaged cache (" + damage + ") failed and the file stayed: " + why);
        return;
    }
    const ReadBack found = Find(path, url, why);
    FUZZ_CHECK(found != ReadBack::Missing,
               "a save on the damaged cache (" + damage + ") said stored, but the entry is missing: " + why);
    if (found == ReadBack::Damaged) {
        // The damage lies where the save did not look; the next reading of the library meets it.
        Replay();
        FUZZ_CHECK(Inode(path) != damaged,
                   "a replay met the damage (" + damage + ": " + why + ") and left the file in place");
    }
}

// A damaged cache must not swallow every later upload: the next save stores its entry.
void CheckNextSave(const std::string& path, const std::string& url, const std::string& damage) {
    std::string why;
    FUZZ_CHECK(Save(url, why), "after damage (" + damage + ") the next save fails: " + why);
    FUZZ_CHECK(Find(path, url, why) == ReadBack::Found,
               "after damage (" + damage + ") the next save does not read back: " + why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Cache& cache = TheCache();
    static int round = 0;
    ++round;

    fuzz::Input input(data, size);
    std::string bytes = cache.pristine;
    const std::string damage = Damage(input, bytes);
    const ino_t damaged = PlantDamaged(cache.path, bytes);
    CheckFirstSave(cache.path, Url(1000 + 2 * round), damaged, damage);
    CheckNextSave(cache.path, Url(1001 + 2 * round), damage);
    return 0;
}

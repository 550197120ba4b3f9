// The offline cache's costs that a worker meets: saving an undelivered upload into caches of
// 0 to 100,000 entries, opening an accessor, and listing the cache for a replay. The floor of
// a save is a plain SQLite C API insert into the same schema and the same file, measured in
// the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Fernwick/FWDataOperate.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string Url(int n) {
    return "http://collector.example:8080/v1/do?data_security_level=1&do_data=" + std::string(600, 'A') +
           std::to_string(n);
}

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    return Statement(raw);
}

// A plain connection to a cache file, with the pragmas every connection to it sets.
Sqlite OpenPlain(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Sqlite db(raw);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    sqlite3_busy_timeout(db.get(), 5000);
    Exec(db.get(), "PRAGMA synchronous=off;");
    return db;
}

// A fresh temporary data folder for the scope, removed afterwards.
class BenchHome {
public:
    BenchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    ~BenchHome() {
        fw::TFWDataOperate::SetCacheFileName("");
        fw::TFWDataOperate::FreeCacheLock();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

private:
    std::filesystem::path dir_;
};

// A cache file `name` made by the library (so its schema is the library's), then filled with
// entries 1..`entries` through a plain connection in one transaction; the accessor stays open
// on it.
class FilledCache {
public:
    FilledCache(const std::string& name, int entries) : entries_(entries) {
        fw::TFWDataOperate::SetCacheFileName(name);
        accessor_ = std::make_unique<fw::TFWDataOperate>();
        path_ = accessor_->FilePath();
        plain_ = OpenPlain(path_);
        if (entries > 0) {
            Exec(plain_.get(), "BEGIN;");
            Exec(plain_.get(), "INSERT INTO Sections(SectionName)VALUES('usertrace');");
            Statement insert = Prepare(plain_.get(),
                                       "INSERT INTO Keys(SectionID,KeyName,KeyValue)VALUES((SELECT SectionID FROM "
                                       "Sections WHERE SectionName='usertrace'),?,?);");
            for (int n = 1; n <= entries; ++n) {
                const std::string key = std::to_string(n), value = Url(n);
                sqlite3_bind_text(insert.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert.get(), 2, value.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error("filling failed");
                sqlite3_reset(insert.get());
            }
            Exec(plain_.get(), "COMMIT;");
        }
    }

    // One save through the library's accessor, timed; the entry is then taken out again (not
    // timed), so the cache keeps its size.
    Clock::duration Save() {
        const std::string url = Url(entries_ + 1);
        const auto t0 = Clock::now();
        const bool saved = accessor_->SaveTrace(url);
        const auto t1 = Clock::now();
        if (!saved) throw std::runtime_error("save failed");
        // Entries 1..n are taken, so the save's number is n + 1 whichever way it is found.
        if (!accessor_->DeleteTrace(entries_ + 1, url) || Count() != entries_)
            throw std::runtime_error("the saved entry is not number n + 1");
        return t1 - t0;
    }

    // One plain insert of an entry into the same file (prepared, bound, stepped, finalised),
    // timed; taken out again afterwards. Its row belongs to a section of its own.
    Clock::duration PlainInsert() {
        const std::string url = Url(entries_ + 1);
        const auto t0 = Clock::now();
        {
            Statement insert = Prepare(plain_.get(), "INSERT INTO Keys(SectionID,KeyName,KeyValue)VALUES(?,?,?);");
            sqlite3_bind_int64(insert.get(), 1, 999999);
            sqlite3_bind_text(insert.get(), 2, "floor", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert.get(), 3, url.c_str(), static_cast<int>(url.size()), SQLITE_STATIC);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error("plain insert failed");
        }
        const auto t1 = Clock::now();
        Exec(plain_.get(), "DELETE FROM Keys WHERE SectionID=999999;");
        return t1 - t0;
    }

    int Count() {
        Statement count = Prepare(plain_.get(), "SELECT count(*) FROM Keys;");
        if (sqlite3_step(count.get()) != SQLITE_ROW) throw std::runtime_error("count failed");
        return sqlite3_column_int(count.get(), 0);
    }

private:
    int entries_;
    std::unique_ptr<fw::TFWDataOperate> accessor_;
    std::filesystem::path path_;
    Sqlite plain_;
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One save into a cache of state.range(0) entries, and the plain insert into the same file
// (measured after the saves, so the accessor's connection keeps its pages meanwhile).
void BM_SaveTrace(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    try {
        BenchHome home;
        FilledCache cache("save.db", entries);
        std::vector<double> saves;
        for (auto _ : state) {
            const Clock::duration took = cache.Save();
            saves.push_back(Micros(took));
            state.SetIterationTime(std::chrono::duration<double>(took).count());
        }
        std::vector<double> floors;
        for (std::size_t i = 0; i < std::max<std::size_t>(saves.size(), 20); ++i)
            floors.push_back(Micros(cache.PlainInsert()));
        state.counters["save_us_median"] = Median(saves);
        state.counters["floor_us_median"] = Median(floors);
        state.counters["ratio_to_floor"] = Median(saves) / Median(floors);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_SaveTrace)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The growth in one run: saves into the four caches taken in turn, so that whatever else the
// machine does meets each size alike; medians, and each against the save into an empty cache.
void BM_SaveGrowth(benchmark::State& state) {
    constexpr std::array<int, 4> kSizes = {0, 1000, 10000, 100000};
    constexpr int kRounds = 200;
    try {
        for (auto _ : state) {
            BenchHome home;
            std::vector<std::unique_ptr<FilledCache>> caches;
            for (const int size : kSizes)
                caches.push_back(std::make_unique<FilledCache>("growth-" + std::to_string(size) + ".db", size));
            std::array<std::vector<double>, kSizes.size()> saves;
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < kSizes.size(); ++i) saves[i].push_back(Micros(caches[i]->Save()));
            std::vector<double> floors;
            for (int round = 0; round < kRounds; ++round) floors.push_back(Micros(caches.back()->PlainInsert()));
            const double empty = Median(saves[0]);
            for (std::size_t i = 0; i < kSizes.size(); ++i) {
                const std::string size = std::to_string(kSizes[i]);
                state.counters["save_us_" + size] = Median(saves[i]);
                if (i > 0) state.counters["ratio_" + size + "_to_0"] = Median(saves[i]) / empty;
            }
            state.counters["floor_us_100000"] = Median(floors);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_SaveGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

// Opening an accessor on a cache of 1,000 entries, as every worker does.
void BM_CreateAccessor(benchmark::State& state) {
    BenchHome home;
    FilledCache cache("open.db", 1000);
    for (auto _ : state) {
        fw::TFWDataOperate accessor;
        benchmark::DoNotOptimize(&accessor);
    }
}
BENCHMARK(BM_CreateAccessor)->Unit(benchmark::kMicrosecond);

// Listing a cache of 1,000 entries for a replay.
void BM_LoadTraces(benchmark::State& state) {
    BenchHome home;
    FilledCache cache("load.db", 1000);
    fw::TFWDataOperate accessor;
    for (auto _ : state) {
        fw::TFWUSerTraceArry traces;
        accessor.LoadTraces(traces);
        if (traces.size() != 1000) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(traces.data());
    }
}
BENCHMARK(BM_LoadTraces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The offline cache's three costs that a worker meets: saving an undelivered upload, opening
// an accessor, and listing the cache for a replay, each with 1,000 entries in the cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Fernwick/FWDataOperate.h"

namespace {

constexpr int kEntries = 1000;

// A cache of its own in a fresh temporary data folder, filled with kEntries addresses of a
// realistic length, removed afterwards.
class BenchCache {
public:
    BenchCache() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        fw::TFWDataOperate cache;
        for (int n = 0; n < kEntries; ++n) cache.SaveTrace(Url(n));
    }
    ~BenchCache() {
        fw::TFWDataOperate::FreeCacheLock();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BenchCache(const BenchCache&) = delete;
    BenchCache& operator=(const BenchCache&) = delete;

    static std::string Url(int n) {
        return "http://collector.example:8080/v1/do?data_security_level=1&do_data=" + std::string(600, 'A') +
               std::to_string(n);
    }

private:
    std::filesystem::path dir_;
};

void BM_SaveTrace(benchmark::State& state) {
    BenchCache bench;
    fw::TFWDataOperate cache;
    const std::string url = BenchCache::Url(kEntries);
    for (auto _ : state) {
        if (!cache.SaveTrace(url)) state.SkipWithError("save failed");
        state.PauseTiming();
        cache.DeleteTrace(kEntries + 1, url);  // back to 1,000 entries
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveTrace)->Unit(benchmark::kMicrosecond);

void BM_CreateAccessor(benchmark::State& state) {
    BenchCache bench;
    for (auto _ : state) {
        fw::TFWDataOperate cache;
        benchmark::DoNotOptimize(&cache);
    }
}
BENCHMARK(BM_CreateAccessor)->Unit(benchmark::kMicrosecond);

void BM_LoadTraces(benchmark::State& state) {
    BenchCache bench;
    fw::TFWDataOperate cache;
    for (auto _ : state) {
        fw::TFWUSerTraceArry traces;
        cache.LoadTraces(traces);
        if (traces.size() != kEntries) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(traces.data());
    }
}
BENCHMARK(BM_LoadTraces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// What the tests of the upload worker and of the worker pool share: a pool with a cache of
// its own in a temporary home, uploads started as the upload export starts them, and the
// reading of what reached the collector or stayed in the cache.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWUserTrace.h"
#include "platform/LocalTime.h"
#include "tests/TestCollector.h"
#include "tests/TestSupport.h"

namespace fwtest {

// How long "at once" may take on a loaded machine.
inline constexpr auto kTimeoutBound = std::chrono::milliseconds(2000);

// The do_data value of a post's body.
inline std::string DoData(const CollectedRequest& request) {
    const std::string marker = "\"do_data\":\"";
    const std::size_t start = request.body.find(marker);
    if (start == std::string::npos) return {};
    const std::size_t from = start + marker.size();
    return request.body.substr(from, request.body.find('"', from) - from);
}

inline std::vector<std::string> DoDataOf(const std::vector<CollectedRequest>& requests) {
    std::vector<std::string> all;
    for (const CollectedRequest& request : requests) all.push_back(DoData(request));
    return all;
}

// An upload address on the service `base`.
inline std::string Address(const std::string& base, const std::string& doData) {
    return base + "/v1/do?data_security_level=1&do_data=" + doData;
}

inline std::filesystem::path ReplayLockFile(const ScopedHome& home, const std::string& cacheName = "usertrace.db") {
    return home.DataHome() / "Quillon" / "FW" / (cacheName + ".replay.lock");
}

class UploadWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::TFWDataOperate::SetCacheFileName("");
        fw::TFWDataOperate::SetCacheItemMaxCount(0);
    }

    // As the upload export does: a new worker, its address, its start.
    void Upload(const std::string& url) {
        fw::TFWUserTraceThread* worker = pool.NewThread();
        worker->UploadUrl = url;
        worker->Start();
    }

    static void Store(const std::vector<std::string>& urls) {
        fw::TFWDataOperate cache;
        for (const std::string& url : urls) ASSERT_TRUE(cache.SaveTrace(url));
    }

    static std::vector<std::string> Cached() {
        fw::TFWDataOperate cache;
        fw::TFWUSerTraceArry traces;
        cache.LoadTraces(traces);
        std::vector<std::string> urls;
        for (const fw::TFWUserTraceInfo& trace : traces) urls.push_back(trace.URL);
        return urls;
    }

    ScopedHome home;
    fw::TFWUserTraceThreadPool pool{'.', platform::LocalNow()};
};

}  // namespace fwtest

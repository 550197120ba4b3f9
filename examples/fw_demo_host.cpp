// A small host application for the demonstration. It loads libFernwick.so at run time
// with dlopen, as any host would, and records usage events through its exports; it looks
// the library up by its name ("libFernwick.so"), found through the program's run path in
// the build tree and through the system's library path once installed.
//
//   fw_demo_host send <count> <function name>   records <count> events, then waits for them
//   fw_demo_host cache                          lists what the offline cache holds
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "Fernwick/Fernwick.h"

namespace {

std::u16string Wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

struct CloseLibrary {
    void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, CloseLibrary>;

template <typename Fn>
Fn Lookup(const Library& library, const char* name) {
    Fn fn = reinterpret_cast<Fn>(dlsym(library.get(), name));
    if (fn == nullptr) std::fprintf(stderr, "[host] libFernwick.so has no %s\n", name);
    return fn;
}

int Send(int count, const std::string& function) {
    const Library library(dlopen("libFernwick.so", RTLD_NOW));
    if (!library) {
        std::fprintf(stderr, "[host] cannot load libFernwick.so: %s\n", dlerror());
        return 1;
    }
    const auto UploadUserTraceInfo = Lookup<PFN_UploadUserTraceInfo>(library, "UploadUserTraceInfo");
    const auto WaitForUpLoadUserTraceLog = Lookup<PFN_WaitForUpLoadUserTraceLog>(library, "WaitForUpLoadUserTraceLog");
    if (UploadUserTraceInfo == nullptr || WaitForUpLoadUserTraceLog == nullptr) return 1;

    int failures = 0;
    for (int i = 1; i <= count; ++i) {
        const std::u16string data = Wide("plan-" + std::to_string(i) + ".kvr4");
        const std::u16string fn = Wide(function);
        const uint32_t status = UploadUserTraceInfo(u"demo-user", u"Planner", fn.c_str(), data.c_str(),
                                                    u"demonstration", u"demo host", u"demo");
        std::printf("[host] UploadUserTraceInfo(%s, %s) -> 0x%08X\n", function.c_str(),
                    std::string(data.begin(), data.end()).c_str(), status);
        if (status != 0) ++failures;
    }
    const uint32_t status = WaitForUpLoadUserTraceLog();
    std::printf("[host] WaitForUpLoadUserTraceLog() -> 0x%08X\n", status);
    return failures == 0 && status == 0 ? 0 : 1;
}

int ShowCache() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome == nullptr) return 1;
    const std::filesystem::path file = std::filesystem::path(dataHome) / "Quillon/FW/usertrace.db";
    if (!std::filesystem::exists(file)) {
        std::printf("[host] the offline cache holds 0 uploads\n");
        return 0;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 1;
    }
    sqlite3_stmt* stmt = nullptr;
    int count = 0;
    std::string numbers;
    if (sqlite3_prepare_v2(db, "SELECT KeyName FROM Keys NATURAL JOIN Sections WHERE SectionName='usertrace';", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++count;
            numbers += numbers.empty() ? "" : ", ";
            numbers += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::printf("[host] the offline cache holds %d upload%s%s%s%s\n", count, count == 1 ? "" : "s",
                count ? " (entries " : "", numbers.c_str(), count ? ")" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines interleave with the collector's
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) return Send(std::atoi(argv[2]), argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "cache") == 0) return ShowCache();
    std::fprintf(stderr, "usage: fw_demo_host send <count> <function name> | fw_demo_host cache\n");
    return 2;
}

#include "Fernwick/FWUserTrace.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "Fernwick/FWDES.h"
#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWExportFrame.h"
#include "Fernwick/FWFork.h"
#include "Fernwick/FWMachineInfo.h"
#include "Fernwick/Fernwick.h"
#include "platform/CodePage.h"
#include "platform/Json.h"
#include "platform/NoDestroy.h"

namespace fw {

std::string TFWUserTrace::AsJson() const {
    const platform::CodePage& cp = *platform::AnsiCodePage();
    platform::JsonObject json;
    json.PutText(u"login_name", cp.ToWide(LoginName));
    json.PutText(u"target_product", cp.ToWide(TargetProduct));
    json.PutText(u"function_name", cp.ToWide(FunctionName));
    json.PutText(u"function_data", cp.ToWide(FunctionData));
    json.PutText(u"remarks", cp.ToWide(Remarks));
    json.PutText(u"pc_further_info", cp.ToWide(PcFurtherInfo));
    json.PutText(u"tags", cp.ToWide(Tags));
    json.PutText(u"mac_address", cp.ToWide(MacAddress));
    // Every character came from a text in the code page, so this loses nothing.
    return cp.FromWide(json.AsJson());
}

std::string TFWUserTrace::BuildUploadUrl(const TFWSettings& settings) const {
    // A relative address would reach a worker that can post it nowhere.
    if (!IsValidServiceUrl(settings.ServiceUrl))
        throw std::invalid_argument("the collecting service address is not http://host[:port]");
    const std::string hex = EncryptText(AsJson(), settings.PayloadKey, settings.PayloadIV);
    std::string url;
    url.reserve(settings.ServiceUrl.size() + 48 + hex.size());
    url += settings.ServiceUrl;
    url += "/v1/do?data_security_level=";
    url += std::to_string(DataSecurityLevel);
    url += "&do_data=";
    url += hex;
    return url;
}

}  // namespace fw

// ---------------------------------------------------------------------------------------
// Registry writer and the export WriteHardWardID.

namespace fw {

void WriteRegistryString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                         platform::RegistryRoot root) {
    platform::SetRegistryString(root, keyPath, valueName, value);
}

}  // namespace fw

extern "C" FERNWICK_API uint32_t WriteHardWardID(const char16_t* keyPath, const char16_t* valueName) {
    const fw::ExportCall call;  // first of all: Fernwick/FWLocks.h
    return fw::RunExport([&] {
        const std::string id = fw::GetMachineID();
        const std::string name = platform::WideToAnsi(fw::ExportText(valueName));
        const std::string path = platform::WideToAnsi(fw::ExportText(keyPath));
        fw::WriteRegistryString(path, name, id, platform::RegistryRoot::CurrentUser);
    });
}

// ---------------------------------------------------------------------------------------
// The library's one usage record and one worker pool, and the upload exports.

namespace fw {
namespace {

// Lock order: Fernwick/FWLocks.h (#8, #5).
std::mutex gSingletonMutex;  // creation of the two singletons
std::mutex gUserTraceMutex;  // one event's filling and address building at a time
platform::NoDestroy<std::unique_ptr<TFWUserTrace>> gUserTrace;
platform::NoDestroy<std::unique_ptr<TFWUserTraceThreadPool>> gPool;

// The singletons of the processes this one was forked from: never used again and never
// released, but still referred to, so a leak check does not count them.
struct Inherited {
    std::vector<std::unique_ptr<TFWUserTrace>> records;
    std::vector<std::unique_ptr<TFWUserTraceThreadPool>> pools;
};
platform::NoDestroy<Inherited> gInherited;

}  // namespace

TFWUserTrace& GetUserTrace() {
    std::lock_guard lock(gSingletonMutex);
    if (!*gUserTrace) *gUserTrace = std::make_unique<TFWUserTrace>();
    return **gUserTrace;
}

std::mutex& UserTraceLock() { return gUserTraceMutex; }

TFWUserTraceThreadPool& GetUserTraceThreadPool() {
    std::lock_guard lock(gSingletonMutex);
    if (!*gPool) *gPool = std::make_unique<TFWUserTraceThreadPool>();
    return **gPool;
}

void StartUpload(const std::string& url) {
    TFWUserTraceThread* worker = GetUserTraceThreadPool().NewThread();
    // Registered now: it must be started whatever happens, or a wait would never end.
    worker->UploadUrl = url;
    worker->Start();
}

void InitUserTraceUnit() {
    std::lock_guard lock(gSingletonMutex);
    gUserTrace->reset();
    gPool->reset();
}

void DoneUserTraceUnit() {
    std::unique_ptr<TFWUserTraceThreadPool> pool;  // released (aborted and joined) outside the lock
    std::lock_guard lock(gSingletonMutex);
    gUserTrace->reset();
    pool = std::move(*gPool);
}

void LockSingletonsForFork() { gSingletonMutex.lock(); }
void UnlockSingletonsAfterFork() { gSingletonMutex.unlock(); }

void SetAsideInheritedSingletons() {
    std::lock_guard lock(gSingletonMutex);
    if (*gUserTrace) gInherited->records.push_back(std::move(*gUserTrace));
    if (*gPool) gInherited->pools.push_back(std::move(*gPool));
}

}  // namespace fw

extern "C" FERNWICK_API uint32_t UploadUserTraceInfo(const char16_t* loginName, const char16_t* targetProduct,
                                                     const char16_t* functionName, const char16_t* functionData,
                                                     const char16_t* remarks, const char16_t* pcFurtherInfo,
                                                     const char16_t* tags) {
    const fw::ExportCall call;  // first of all: Fernwick/FWLocks.h
    // Forked while another thread was inside the library: the cipher, the cache and the code
    // page conversions may be held by a thread that does not exist here.
    if (fw::InheritedBusyState()) return FERNWICK_FAILED;
    return fw::RunExport([&] {
        using fw::ExportText;
        using platform::WideToAnsi;
        std::string url;
        {
            // The creation of the worker below opens the cache; it needs no record and runs
            // outside this lock, so host threads do not queue behind each other's file work.
            std::lock_guard lock(fw::UserTraceLock());
            fw::TFWUserTrace& record = fw::GetUserTrace();
            record.TargetProduct = WideToAnsi(ExportText(targetProduct));
            record.FunctionName = WideToAnsi(ExportText(functionName));
            record.FunctionData = WideToAnsi(ExportText(functionData));
            record.Remarks = WideToAnsi(ExportText(remarks));
            record.MacAddress = fw::GetMachineID();
            record.PcFurtherInfo = WideToAnsi(u"机器名称") + "=" + fw::GetComputerNameText() + "," +
                                   WideToAnsi(ExportText(pcFurtherInfo));
            record.LoginName = WideToAnsi(ExportText(loginName));
            record.Tags = WideToAnsi(ExportText(tags));
            url = record.BuildUploadUrl();
        }
        fw::StartUpload(url);
    });
}

// In a child forked while another thread was inside the library, every worker there is the
// parent's, whose thread the child does not have: none is awaited or aborted.
extern "C" FERNWICK_API uint32_t WaitForUpLoadUserTraceLog(void) {
    const fw::ExportCall call;  // first of all: Fernwick/FWLocks.h
    if (fw::InheritedBusyState()) return FERNWICK_OK;
    return fw::RunExport([] { fw::GetUserTraceThreadPool().WaitForAll(); });
}

extern "C" FERNWICK_API uint32_t SetCacheFileName(const char16_t* fileName) {
    const fw::ExportCall call;  // first of all: Fernwick/FWLocks.h
    return fw::RunExport(
        [&] { fw::TFWDataOperate::SetCacheFileName(platform::WideToAnsi(fw::ExportText(fileName))); });
}

extern "C" FERNWICK_API uint32_t SetCacheItemMaxCount(int32_t count) {
    const fw::ExportCall call;  // first of all: Fernwick/FWLocks.h
    return fw::RunExport([&] { fw::TFWDataOperate::SetCacheItemMaxCount(count); });
}

extern "C" FERNWICK_API uint32_t TerminateUpLoadTraceLog(void) {
    const fw::ExportCall call;  // first of all: Fernwick/FWLocks.h
    if (fw::InheritedBusyState()) return FERNWICK_OK;
    return fw::RunExport([] { fw::GetUserTraceThreadPool().TerminateAll(); });
}

// The usage record and its upload address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fernwick/FWSettings.h"
#include "Fernwick/FWUserTraceThreadPool.h"
#include "platform/Registry.h"

namespace fw {

// One usage event. Every text is in the ANSI code page. The library keeps one record and
// refills all eight texts for every event.
class TFWUserTrace {
public:
    std::uint8_t DataSecurityLevel = 1;  // never changes
    std::string LoginName;
    std::string FunctionName;
    std::string FunctionData;
    std::string MacAddress;  // the machine identifier, despite the member name
    std::string Remarks;
    std::string PcFurtherInfo;
    std::string Tags;
    std::string TargetProduct;

    // The record as compact JSON text, in the ANSI code page.
    std::string AsJson() const;

    // base + "/v1/do?data_security_level=%d&do_data=%s" with the enciphered JSON text.
    // Throws EFWException for a wrong key or vector length and std::invalid_argument for
    // a base address that is not http://host[:port].
    std::string BuildUploadUrl(const TFWSettings& settings) const;
    std::string BuildUploadUrl() const { return BuildUploadUrl(*GetSettings()); }
};

}  // namespace fw

// ---------------------------------------------------------------------------------------
// Registry writer and the export WriteHardWardID (declared in Fernwick/Fernwick.h).

namespace fw {

// Stores `value` (plus its terminating zero) as the string value `valueName` of the key
// `keyPath` under `root`, creating missing keys. Names and value in the ANSI code page.
// Throws std::system_error when the key cannot be created or opened, the value cannot be
// set, or a name is refused.
void WriteRegistryString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                         platform::RegistryRoot root);

}  // namespace fw

// ---------------------------------------------------------------------------------------
// The library's one usage record and one worker pool, behind the upload exports.

namespace fw {

// The usage record, made on first call. Callers hold UserTraceLock() while they fill it
// and build its address, so no two events interleave.
TFWUserTrace& GetUserTrace();
std::mutex& UserTraceLock();

// The worker pool, made on first call; a creation that fails is tried again next time.
TFWUserTraceThreadPool& GetUserTraceThreadPool();

// The upload address of `url` handed to a new worker, which is then started.
void StartUpload(const std::string& url);

// The unit's part of the library's load: both singletons absent.
void InitUserTraceUnit();
// The unit's part of the unload: frees the record, then the pool (which aborts and joins
// what still runs). Singletons set aside at a fork stay as they are.
void DoneUserTraceUnit();

// For the fork handlers (Fernwick/FWFork.h): the hold on the singletons' mutex across a
// fork, and, in the child, the parent's singletons set aside. They are never used or
// released there: the parent's workers have no threads in the child, and the record may
// have been half filled by a thread that the child does not have.
void LockSingletonsForFork();
void UnlockSingletonsAfterFork();
void SetAsideInheritedSingletons();

}  // namespace fw

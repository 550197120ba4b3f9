#include "Fernwick/FWFork.h"

#include <atomic>

#include "Fernwick/FWCachePath.h"
#include "Fernwick/FWCacheSetUpMemo.h"
#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWSettings.h"
#include "Fernwick/FWUserTrace.h"
#include "platform/CodePage.h"
#include "platform/Fork.h"
#include "platform/Thread.h"

namespace fw {
namespace {

std::atomic<std::size_t> gExportCalls{0};
std::atomic<std::size_t> gLibraryThreads{0};
// Once set in a process, set in all its descendants: they inherit the same copies.
std::atomic<bool> gInheritedBusy{false};
std::atomic<bool> gInstalled{false};

// The order and why it cannot deadlock against the library's own threads: Fernwick/FWLocks.h.
void Prepare() {
    LockSingletonsForFork();
    TFWDataOperate::LockClassStateForFork();
    LockResolvedCacheFolderForFork();
    LockSetUpMemoForFork();
    LockSettingsForFork();
    platform::LockCodePagesForFork();
}

// In the child too: the forking thread took them, and it is the one thread the child has.
void Release() {
    platform::UnlockCodePagesAfterFork();
    UnlockSettingsAfterFork();
    UnlockSetUpMemoAfterFork();
    UnlockResolvedCacheFolderAfterFork();
    TFWDataOperate::UnlockClassStateAfterFork();
    UnlockSingletonsAfterFork();
}

void Child() {
    Release();
    // The counts are the parent's at the instant of the fork: whatever another thread was
    // doing then is frozen half done here.
    if (gExportCalls.load() != 0 || gLibraryThreads.load() != 0) gInheritedBusy.store(true);
    SetAsideInheritedSingletons();
    // The parent's descriptor of the cache lock is closed, never unlocked; the child's own
    // accessors open one of their own.
    TFWDataOperate::FreeCacheLock();
}

}  // namespace

void InstallForkHandlers() {
    if (gInstalled.exchange(true)) return;
    // Fails only for want of memory at load. Without the handlers the library still works in
    // every process that does not fork, so the load goes on.
    (void)platform::AddForkHandlers(&Prepare, &Release, &Child);
}

bool InheritedBusyState() { return gInheritedBusy.load(); }

ExportCall::ExportCall() noexcept {
    platform::PrepareThreadStorage();
    gExportCalls.fetch_add(1);
}
ExportCall::~ExportCall() { gExportCalls.fetch_sub(1); }

LibraryThreadMark::LibraryThreadMark() noexcept { gLibraryThreads.fetch_add(1); }

LibraryThreadMark::~LibraryThreadMark() { Done(); }

void LibraryThreadMark::Done() noexcept {
    if (counted_.exchange(false)) gLibraryThreads.fetch_sub(1);
}

std::size_t LibraryThreadsAtWork() noexcept { return gLibraryThreads.load(); }

}  // namespace fw

// The library's entry: what runs when a host maps libFernwick.so into its process and when
// the host removes it again, or the process ends.
//
// One library-lifetime object does it: its construction runs the units' initialisations in
// their fixed order, its destruction the finalisations in reverse. The object is the only
// one with a static lifetime that matters: everything a worker thread touches is released
// here, explicitly, after the workers are gone, never by the run time's own clean-up.
#include <unistd.h>

#include <memory>

#include "Fernwick/FWApplication.h"
#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWSettings.h"
#include "Fernwick/FWUserTrace.h"
#include "platform/CodePage.h"

namespace {

class Library {
public:
    Library() : loadedBy_(getpid()) {
        // The run time's part: what the host's environment says, read once, now.
        fw::SetSettings(std::make_shared<const fw::TFWSettings>(fw::TFWSettings::FromEnvironment()));
        platform::AnsiCodePage();
        fw::PoolDecimalSeparator();
        // The units in order. The store, the folder routines, the cache, the common string
        // routines and the machine identifier have nothing to do at load.
        fw::InitUserTraceUnit();
        fw::InitApplication();
        fw::GetApplication();
    }

    ~Library() {
        // A copy made by fork has none of the parent's worker threads.
        const bool forked = getpid() != loadedBy_;
        fw::DoneApplication();
        fw::DoneUserTraceUnit(forked);
        fw::TFWDataOperate::FreeCacheLock();
        fw::TFWDataOperate::SetCacheFileName("");
        // No worker runs any more: what they used goes now.
        fw::SetSettings(nullptr);
        platform::SetAnsiCodePage(nullptr);
    }

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

private:
    const pid_t loadedBy_;
};

const Library gLibrary;

}  // namespace

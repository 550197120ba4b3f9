// The library's entry: what runs when a host maps libFernwick.so into its process and when
// the host removes it again, or the process ends.
//
// One library-lifetime object does it: its construction runs the units' initialisations in
// their fixed order, its destruction the finalisations in reverse. The object is the only
// one with a static lifetime that matters: everything a worker thread touches is released
// here, explicitly, after the workers are gone, never by the run time's own clean-up.
//
// The end of a process is an unload too, run by exit() on whichever thread calls it. The
// host must see to it that no export call is in progress then (the header says so).
#include <memory>

#include "Fernwick/FWApplication.h"
#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWFork.h"
#include "Fernwick/FWSettings.h"
#include "Fernwick/FWUserTrace.h"
#include "platform/CodePage.h"
#include "platform/Fork.h"
#include "platform/NameResolver.h"

namespace {

class Library {
public:
    Library() {
        // The run time's part: what the host's environment says, read once, now.
        fw::SetSettings(std::make_shared<const fw::TFWSettings>(fw::TFWSettings::FromEnvironment()));
        platform::AnsiCodePage();
        fw::PoolDecimalSeparator();
        fw::InstallForkHandlers();
        platform::SkipCipherCleanupAtExit();
        // The units in order. The store, the folder routines, the cache, the common string
        // routines and the machine identifier have nothing to do at load.
        fw::InitUserTraceUnit();
        fw::InitApplication();
        fw::GetApplication();
    }

    ~Library() {
        fw::DoneApplication();
        // Only this process's own singletons: those a fork set aside stay as they are.
        fw::DoneUserTraceUnit();
        fw::TFWDataOperate::FreeCacheLock();
        fw::TFWDataOperate::SetCacheFileName("");
        // No worker runs any more: what they used goes now. In a child forked while another
        // thread was inside the library, a thread that the child does not have may have been
        // using them (releasing the code page would wait for iconv's own lock): they stay.
        if (!fw::InheritedBusyState()) {
            fw::SetSettings(nullptr);
            platform::SetAnsiCodePage(nullptr);
            platform::TNameResolver::FreeEndedLookups();
        }
    }

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

const Library gLibrary;

}  // namespace

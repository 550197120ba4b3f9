#include "Fernwick/FWApplication.h"

#include <memory>
#include <stdexcept>

#include "platform/Com.h"
#include "platform/NoDestroy.h"

namespace fw {
namespace {

// Load and unload run on one host thread each, serialised by the dynamic loader, so these
// need no lock.
platform::NoDestroy<std::unique_ptr<TFWApplication>> gApplication;
bool gComInitialised = false;

}  // namespace

TFWApplication& GetApplication() {
    if (!*gApplication) *gApplication = std::make_unique<TFWApplication>();
    return **gApplication;
}

void InitApplication() {
    gComInitialised = platform::CoInitialize();
    if (*gApplication) throw std::logic_error("the application object exists already");
}

void DoneApplication() {
    gApplication->reset();
    if (gComInitialised) {
        platform::CoUninitialize();
        gComInitialised = false;
    }
}

}  // namespace fw

/*
 * Keeps only a count of initialisations: each CoInitialize adds one and reports success, and each
 * CoUninitialize takes one away.
 */
#include "platform/Com.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<int> gInitialisations{0};
}

bool CoInitialize() {
    gInitialisations.fetch_add(1);
    return true;
}

void CoUninitialize() { gInitialisations.fetch_sub(1); }

int ComInitialisations() { return gInitialisations.load(); }

}  // namespace platform

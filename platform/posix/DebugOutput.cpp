// POSIX implementation of debugger output: syslog plus the optional in-process sink. Works
// on any system with a syslog(3); glibc opens its log socket close-on-exec.
#include "platform/DebugOutput.h"

#include "platform/NoDestroy.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <syslog.h>

namespace platform {
namespace {

std::mutex gSinkMutex;  // a leaf: Fernwick/FWLocks.h (#12)
NoDestroy<DebugSink> gSink;  // a worker may send output while the process ends

}  // namespace

void OutputDebugString(std::string_view message) {
    try {
        // A format of its own keeps a "%" in the message from being read as one; the length
        // in it spares a copy, so a message about a memory shortage needs no memory here.
        const int length = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
        syslog(LOG_USER | LOG_DEBUG, "%.*s", length, message.data());
        std::lock_guard lock(gSinkMutex);
        if (*gSink) (*gSink)(message);
    } catch (...) {
        // Debugger output is a courtesy: it never makes the caller fail.
    }
}

void SetDebugSink(DebugSink sink) {
    std::lock_guard lock(gSinkMutex);
    *gSink = std::move(sink);
}

}  // namespace platform

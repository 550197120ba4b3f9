// POSIX implementation of debugger output: syslog plus the optional in-process sink. Works
// on any system with a syslog(3); glibc opens its log socket close-on-exec.
#include "platform/DebugOutput.h"

#include <mutex>
#include <string>
#include <syslog.h>

namespace platform {
namespace {

std::mutex gSinkMutex;
DebugSink gSink;

}  // namespace

void OutputDebugString(std::string_view message) {
    try {
        // "%s" keeps a "%" in the message from being read as a format.
        const std::string text(message);
        syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
        std::lock_guard lock(gSinkMutex);
        if (gSink) gSink(message);
    } catch (...) {
        // Debugger output is a courtesy: it never makes the caller fail.
    }
}

void SetDebugSink(DebugSink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

}  // namespace platform

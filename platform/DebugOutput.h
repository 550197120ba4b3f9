// Debugger output: the messages a developer watches while the library runs.
//
// Here they go to syslog (LOG_USER, LOG_DEBUG) and, when one is installed, to an in-process
// sink, so that tests can see each message exactly as it was sent.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// Sends one message as it stands; no line end is added. Never throws.
void OutputDebugString(std::string_view message);

using DebugSink = std::function<void(std::string_view message)>;

// Installs `sink` for every later message of every thread; an empty sink removes it. The sink
// runs under a lock, so once this returns no thread is still inside the sink it replaced.
// A sink must not send debugger output itself.
void SetDebugSink(DebugSink sink);

}  // namespace platform

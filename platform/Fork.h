// What the library needs so that a child forked from a busy process can end: its own fork
// handlers, and the platform's own libraries told not to wait there.
#pragma once

namespace platform {

// Has `prepare` run in the forking thread just before every fork of the process, `parent` in
// the parent and `child` in the child just after it (the system's fork handlers). False when
// the system could not take them (it lacks memory); the handlers then never run. They stay
// registered until the code that holds them is unloaded.
bool AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// Asks the cipher library not to tidy up when the process ends. A child forked while another
// thread of its parent was enciphering inherits the cipher library's locks as that thread
// held them; tidying up there would wait for ever in exit(). The memory it would free goes
// with the process anyway. Effective only before the cipher library's first use in the
// process: a host that used it first keeps its own choice.
void SkipCipherCleanupAtExit() noexcept;

}  // namespace platform

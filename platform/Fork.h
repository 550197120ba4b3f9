// What the platform's own libraries need so that a child forked from a busy process can end.
#pragma once

namespace platform {

// Asks the cipher library not to tidy up when the process ends. A child forked while another
// thread of its parent was enciphering inherits the cipher library's locks as that thread
// held them; tidying up there would wait for ever in exit(). The memory it would free goes
// with the process anyway. Effective only before the cipher library's first use in the
// process: a host that used it first keeps its own choice.
void SkipCipherCleanupAtExit() noexcept;

}  // namespace platform

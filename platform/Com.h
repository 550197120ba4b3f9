// COM initialisation of a thread. Nothing here needs COM; the stand-in keeps the
// bookkeeping so that an uninitialisation only ever follows a successful initialisation.
#pragma once

namespace platform {

// Returns true when the calling thread's initialisation succeeded.
bool CoInitialize();
void CoUninitialize();

// How many initialisations are outstanding in the process (for tests).
int ComInitialisations();

}  // namespace platform

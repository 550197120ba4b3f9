// Where the running program lies.
#pragma once

#include <string>

namespace platform {

// The full path of the process's executable (the host, never a library it loaded), with
// "/" as separator and no length limit; empty when the system does not tell.
std::string ExecutablePath();

}  // namespace platform

// Properties of the computer that identify it: the system volume's serial number, the
// computer name, and the process environment.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The serial number of the volume that holds the system: here the low 32 bits of the
// file-system id of "/". 0 when the volume cannot be queried (or reports 0).
std::uint32_t SystemVolumeSerial();

// The computer's name, as the system reports it; empty when it cannot be read.
std::string ComputerName();

// The value of an environment variable as it stands at this moment; unset gives the
// empty text.
std::string EnvironmentValue(const char* name);

}  // namespace platform

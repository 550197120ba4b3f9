// The machine identifier: a GUID-shaped text built from the system volume's serial number,
// a CRC-32 of the processor description and a CRC-32 of the computer name. It identifies
// the machine, not a network adapter. Nothing is cached: every call reads its sources anew.
// Every text here is in the ANSI code page.
#pragma once

#include <cstdint>
#include <string>

namespace fw {

// S: the serial number of the system volume; 0 when it cannot be queried.
std::uint32_t GetSystemVolumeSerial();

// PROCESSOR_ARCHITECTURE, PROCESSOR_IDENTIFIER, PROCESSOR_LEVEL and PROCESSOR_REVISION,
// joined by "," (an unset variable is empty, its comma stays).
std::string GetProcessorText();

// P: the CRC-32 of the processor text, or of "0" when building the text failed.
std::uint32_t GetProcessorCrc();

// The computer name; empty when it cannot be read.
std::string GetComputerNameText();

// The identifier text of S, P and N (the CRC-32 of the computer name), 38 characters:
// "{" S "-" low half of P "-" high half of P "-" N's bytes 0 and 1 "-" N's bytes 2 and 3,
// then eight zero digits and "}"; upper-case hexadecimal digits.
std::string MachineIDText(std::uint32_t volumeSerial, std::uint32_t processorCrc, std::uint32_t computerNameCrc);

// The identifier of this machine as its sources stand now.
std::string GetMachineID();

}  // namespace fw

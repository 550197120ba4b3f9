#include "Fernwick/FWMachineInfo.h"

#include <array>

#include "OrrinCommon/OrrinStrUtils.h"
#include "platform/SystemInfo.h"

namespace fw {
namespace {

// The four environment variables whose values, in this order and joined by commas, make up the
// processor text.
constexpr const char* kProcessorVariables[] = {
    "PROCESSOR_ARCHITECTURE",
    "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL",
    "PROCESSOR_REVISION",
};

void PutLittleEndian(std::array<std::uint8_t, 16>& bytes, std::size_t at, std::uint32_t value) {
    // Writes value least significant byte first, so bytes[at] gets bits 0 to 7.
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Emits exactly `digits` upper-case digits, most significant first; for example 0xAB with
    // digits 4 gives "00AB".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::uint32_t GetSystemVolumeSerial() { return platform::SystemVolumeSerial(); }

std::string GetProcessorText() {
    std::string text;
    for (const char* name : kProcessorVariables) {
        text += platform::EnvironmentValue(name);
        text += ',';
    }
    // Drops the comma after the last value; the loop always appends four, so the text is never
    // empty here.
    text.pop_back();
    return text;
}

std::uint32_t GetProcessorCrc() {
    try {
        return orrin::StrCrc32(GetProcessorText());
    } catch (...) {
        // A processor text that cannot be built still yields a fixed CRC, so it does not stop the
        // identifier.
        return orrin::StrCrc32("0");
    }
}

std::string GetComputerNameText() { return platform::ComputerName(); }

std::string MachineIDText(std::uint32_t volumeSerial, std::uint32_t processorCrc, std::uint32_t computerNameCrc) {
    // The sixteen bytes of a GUID (Data1, Data2, Data3 little-endian, then Data4), written
    // in the registry's text form of a GUID.
    std::array<std::uint8_t, 16> bytes{};
    PutLittleEndian(bytes, 0, volumeSerial);
    PutLittleEndian(bytes, 4, processorCrc);
    PutLittleEndian(bytes, 8, computerNameCrc);
    // Reads `size` bytes from `at` as a little-endian number, undoing PutLittleEndian: field(4,2)
    // is the low 16 bits of processorCrc and field(6,2) its high 16 bits.
    const auto field = [&](std::size_t at, std::size_t size) {
        std::uint32_t value = 0;
        for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[at + i];
        return value;
    };
    std::string text;
    text.reserve(38);
    text += '{';
    AppendHex(text, field(0, 4), 8);
    text += '-';
    AppendHex(text, field(4, 2), 4);
    text += '-';
    AppendHex(text, field(6, 2), 4);
    text += '-';
    // Bytes 8 to 15 print one at a time, so a computerNameCrc of 0xAABBCCDD gives
    // "DDCC-BBAA00000000", because bytes 12 to 15 stay zero.
    for (std::size_t i = 8; i < 16; ++i) {
        if (i == 10) text += '-';
        AppendHex(text, bytes[i], 2);
    }
    text += '}';
    return text;
}

std::string GetMachineID() {
    return MachineIDText(GetSystemVolumeSerial(), GetProcessorCrc(), orrin::StrCrc32(GetComputerNameText()));
}

}  // namespace fw

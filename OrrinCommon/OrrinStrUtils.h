// The maker's common string routines: CRC-32 and upper-case hexadecimal text. Texts are
// byte strings taken over their whole length; zero bytes inside count like any other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrin {

// Feeds `count` bytes into the CRC register, with no inversion on entry or exit; a count
// of 0 or less returns the register unchanged.
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::int32_t count);

// The standard CRC-32 (IEEE 802.3, as zlib computes it) of the text's bytes.
std::uint32_t StrCrc32(std::string_view text);

// Replaces `out` with two digits per byte from "0123456789ABCDEF", high nibble first; a
// count of 0 or less gives the empty text.
void BufToHex(const void* buffer, std::int32_t count, std::string& out);

// Replaces `out` with the hexadecimal form of every byte of `text`.
void StrToHex(std::string_view text, std::string& out);

}  // namespace orrin

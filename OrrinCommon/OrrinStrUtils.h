// The maker's common string routines: CRC-32, upper-case hexadecimal text and comparison
// ignoring ASCII letter case. Texts are byte strings taken over their whole length; zero
// bytes inside count like any other. Needs nothing but zlib, so the platform layer uses it
// too.
#pragma once

#include <cstdint>
#include <optional>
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

// ASCII letter case: only "A" to "Z" become "a" to "z"; every other byte (one of a code
// page's multi-byte characters included) stands as it is, whatever the locale.
char AsciiLower(char c);

// Whether the two texts are the same but for ASCII letter case.
bool SameTextIgnoringAsciiCase(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, ignoring ASCII letter case.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// Whether `part` stands anywhere in `text`, ignoring ASCII letter case (an empty part
// stands in every text).
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part);

// The whole of `text` as a signed 32-bit number: an optional "+" or "-", then one or more
// decimal digits, from -2147483648 to 2147483647; none for anything else (a blank included).
std::optional<std::int32_t> ReadDecimalInt32(std::string_view text);

}  // namespace orrin

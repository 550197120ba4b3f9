/*
 * Wraps zlib's CRC-32 and adds upper-case hex encoding, ASCII-only case folding and strict decimal
 * parsing. StrCrc32 drives the bare register update with the usual start value and final
 * inversion. The three comparisons all rest on StartsWithIgnoringAsciiCase.
 */
#include "OrrinCommon/OrrinStrUtils.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <zlib.h>

namespace orrin {

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::int32_t count) {
    if (count <= 0) return crc;
    // zlib inverts on entry and exit; undoing both leaves the bare register update.
    return ~static_cast<std::uint32_t>(
        crc32(static_cast<uLong>(~crc), static_cast<const Bytef*>(buffer), static_cast<uInt>(count)));
}

std::uint32_t StrCrc32(std::string_view text) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // Texts beyond 2 GiB are fed in pieces; the register carries over.
    while (!text.empty()) {
        // Each piece is capped at the largest int32 because UpdateCrc32 takes an int32 count.
        const auto piece = static_cast<std::int32_t>(
            std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
        crc = UpdateCrc32(crc, text.data(), piece);
        text.remove_prefix(static_cast<std::size_t>(piece));
    }
    // Pairs with the all-ones start value, since UpdateCrc32 leaves the register uninverted.
    return ~crc;
}

void BufToHex(const void* buffer, std::int32_t count, std::string& out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (count <= 0) {
        out.clear();
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    out.resize(2 * static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        out[2 * static_cast<std::size_t>(i)] = kDigits[bytes[i] >> 4];
        out[2 * static_cast<std::size_t>(i) + 1] = kDigits[bytes[i] & 0x0F];
    }
}

void StrToHex(std::string_view text, std::string& out) {
    // Capping the length at half the int32 maximum lets the byte count fit BufToHex's int32
    // parameter and keeps the doubled output length in that range.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / 2)
        throw std::length_error("StrToHex: text too long");
    BufToHex(text.data(), static_cast<std::int32_t>(text.size()), out);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameTextIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Checking the sizes first turns the prefix test into a whole-text comparison.
    return a.size() == b.size() && StartsWithIgnoringAsciiCase(a, b);
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) {
    // A part longer than the text runs no iteration and gives false; an empty part matches at 0.
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (StartsWithIgnoringAsciiCase(text.substr(i), part)) return true;
    return false;
}

std::optional<std::int32_t> ReadDecimalInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign, like an empty text, has no digits and gives none.
    if (text.empty()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        // One past the int32 maximum is allowed so "-2147483648" parses; the per-digit bound also
        // keeps the int64 from overflowing.
        if (magnitude > kMax + 1) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Rejects "+2147483648" and "2147483648", whose magnitude passed the loop's bound.
    if (value > kMax) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace orrin

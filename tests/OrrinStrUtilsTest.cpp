#include "OrrinCommon/OrrinStrUtils.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <zlib.h>

namespace {

using namespace std::string_literals;

TEST(OrrinStrUtilsTest, StrCrc32KnownValues) {
    const struct {
        std::string text;
        std::uint32_t expected;
    } cases[] = {
        {"abc", 0x352441C2u},
        {"", 0u},
        {"123456789", 0xCBF43926u},  // the standard check value
        {"\0\0\0"s, 0xFF41D912u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, orrin::StrCrc32(c.text)) << c.text;
}

// Zero and high bytes count as unsigned bytes over the whole length, as in zlib.
TEST(OrrinStrUtilsTest, StrCrc32AgreesWithZlib) {
    for (const std::string& text : {"\xFF\x80\x7F\xC0"s, "a\0b"s, "\xE6\x9C\xBA\xE5\x99\xA8"s, std::string(1000, '\xA5')}) {
        const auto zlibCrc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
        EXPECT_EQ(zlibCrc, orrin::StrCrc32(text)) << "a text of " << text.size() << " bytes";
    }
}

TEST(OrrinStrUtilsTest, UpdateCrc32InTwoPiecesEqualsWhole) {
    const std::string text = "The quick brown fox\0jumps\xE4\xB8\xAD"s;
    for (std::size_t split = 0; split <= text.size(); ++split) {
        std::uint32_t reg = orrin::UpdateCrc32(0xFFFFFFFFu, text.data(), static_cast<std::int32_t>(split));
        reg = orrin::UpdateCrc32(reg, text.data() + split, static_cast<std::int32_t>(text.size() - split));
        EXPECT_EQ(orrin::StrCrc32(text), ~reg) << "split at " << split;
    }
}

TEST(OrrinStrUtilsTest, UpdateCrc32IgnoresNonPositiveCounts) {
    EXPECT_EQ(0x12345678u, orrin::UpdateCrc32(0x12345678u, "abc", 0));
    EXPECT_EQ(0x12345678u, orrin::UpdateCrc32(0x12345678u, "abc", -5));
}

TEST(OrrinStrUtilsTest, HexEncoding) {
    struct {
        std::string in;
        std::string hex;
    } const cases[] = {
        {"abc", "616263"},
        {"", ""},
        {"\0"s, "00"},
        {"\xFF", "FF"},
        {"a\0b"s, "610062"},
        {"\x0F\xF0\x9A", "0FF09A"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        orrin::StrToHex(c.in, out);
        EXPECT_EQ(c.hex, out);
        std::string buf = "stale";
        orrin::BufToHex(c.in.data(), static_cast<std::int32_t>(c.in.size()), buf);
        EXPECT_EQ(c.hex, buf);
    }
    std::string out = "stale";
    orrin::BufToHex("abc", -1, out);
    EXPECT_EQ("", out);
}

// Only the 26 ASCII letters fold: "@" and "`", "[" and "{" differ by the same bit as a
// letter's two cases, and a code page's bytes above 0x7F (Latin-1's "\xC1" and "\xE1", a
// double-byte character's lead byte) are never letters here.
TEST(OrrinStrUtilsTest, ComparisonIgnoresOnlyAsciiLetterCase) {
    const struct {
        std::string text;
        std::string other;
        bool same;
        bool startsWith;  // text begins with other
        bool contains;    // other stands in text
    } cases[] = {
        {"Content-Length", "content-length", true, true, true},
        {"x", "X", true, true, true},
        {"HTTP/1.0 200", "http/", false, true, true},
        {"Transfer: gzip, Chunked", "chunked", false, false, true},
        {"chunke", "chunked", false, false, false},
        {"@", "`", false, false, false},
        {"[", "{", false, false, false},
        {"\xC1", "\xE1", false, false, false},
        {"\x81\x5C", "\x81\x7C", false, false, false},
        {"abc\0D"s, "ABC\0d"s, true, true, true},
        {"abc\0D"s, "ABC"s, false, true, true},
        {"abc", "", false, true, true},
        {"", "", true, true, true},
        {"", "a", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" and \"" + c.other + "\"");
        EXPECT_EQ(c.same, orrin::SameTextIgnoringAsciiCase(c.text, c.other));
        EXPECT_EQ(c.same, orrin::SameTextIgnoringAsciiCase(c.other, c.text));
        EXPECT_EQ(c.startsWith, orrin::StartsWithIgnoringAsciiCase(c.text, c.other));
        EXPECT_EQ(c.contains, orrin::ContainsIgnoringAsciiCase(c.text, c.other));
    }
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
        EXPECT_EQ(expected, orrin::AsciiLower(c)) << "byte " << byte;
    }
}

// The one decimal rule behind a cache entry's number, a status line's code and a security
// level's decimal form: the whole text, one optional sign, the 32-bit range to its last value.
TEST(OrrinStrUtilsTest, ReadDecimalInt32TakesTheWholeTextOrNothing) {
    const struct {
        std::string text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0},
        {"200", 200},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-6", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"12\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(c.value, orrin::ReadDecimalInt32(c.text));
    }
}

}  // namespace

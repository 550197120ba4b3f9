#include "OrrinCommon/OrrinStrUtils.h"

#include <gtest/gtest.h>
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

}  // namespace

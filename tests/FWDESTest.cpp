/*
 * Checks fw::EncryptText, which enciphers text under a 24-byte key and an 8-byte vector and
 * returns uppercase hex. Each case decrypts the result with fwtest::DecryptHex to get the text
 * back. The cases cover the padded length of the output and the one message thrown for any other
 * key or vector length. They also cover key bytes of any value, equal output for equal calls, and
 * the conversion of code-page text to UTF-8 before enciphering.
 */
#include "Fernwick/FWDES.h"

#include <gtest/gtest.h>

#include "tests/TestSupport.h"

namespace {

using fwtest::kTestIV;
using fwtest::kTestKey;

TEST(FWDESTest, CiphertextLengthFollowsPadding) {
    fwtest::ScopedCodePage utf8("UTF-8");
    // Padding always adds at least one byte, so 7 bytes fill one block (16 digits), while 8 bytes
    // need two blocks: 16 bytes, 32 digits.
    const struct {
        std::size_t bytes;
        std::size_t digits;
    } cases[] = {{1, 16}, {7, 16}, {8, 32}, {9, 32}, {16, 48}};
    for (const auto& c : cases) {
        const std::string text(c.bytes, 'x');
        const std::string hex = fw::EncryptText(text, kTestKey, kTestIV);
        EXPECT_EQ(c.digits, hex.size()) << c.bytes << " bytes";
        EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
        EXPECT_EQ(text, fwtest::DecryptHex(kTestKey, kTestIV, hex));
    }
}

TEST(FWDESTest, WrongKeyOrVectorLengthThrowsTheOneMessage) {
    // Each pair is one byte off 24 or 8, or both are zero; every one must throw the same message.
    const struct {
        std::size_t key, iv;
    } cases[] = {{23, 8}, {25, 8}, {24, 7}, {24, 9}, {0, 0}};
    for (const auto& c : cases) {
        try {
            fw::EncryptText("{}", std::string(c.key, 'k'), std::string(c.iv, 'v'));
            ADD_FAILURE() << "no exception for key " << c.key << ", vector " << c.iv;
        } catch (const fw::EFWException& e) {
            EXPECT_STREQ("Key, IV长度不符合要求", e.what());
        }
    }
}

TEST(FWDESTest, AnyKeyBytesOfTheRightLengthWork) {
    // Three equal key parts make Triple-DES single DES; it must still be accepted.
    const std::string equalParts = "abcdefghabcdefghabcdefgh";
    const std::string hex = fw::EncryptText("hello", equalParts, "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ("hello", fwtest::DecryptHex(equalParts, "\x01\x02\x03\x04\x05\x06\x07\x08", hex));
    const std::string binaryKey("\0\xFF\x10\x20\x30\x40\x50\x60zzzzzzzzyyyyyyyy", 24);
    EXPECT_EQ("hello", fwtest::DecryptHex(binaryKey, kTestIV, fw::EncryptText("hello", binaryKey, kTestIV)));
}

TEST(FWDESTest, SameTextGivesSamePayload) {
    // The output depends only on text, key and vector, so equal calls give equal hex.
    EXPECT_EQ(fw::EncryptText("{\"a\":\"b\"}", kTestKey, kTestIV), fw::EncryptText("{\"a\":\"b\"}", kTestKey, kTestIV));
}

TEST(FWDESTest, ChineseTextUnderGbkIsEncipheredAsUtf8) {
    fwtest::ScopedCodePage gbk("GBK");
    // 机器 in GBK is four bytes; in UTF-8 six, so one block either way but the bytes differ.
    const std::string hex = fw::EncryptText("\xBB\xFA\xC6\xF7", kTestKey, kTestIV);
    EXPECT_EQ("\xE6\x9C\xBA\xE5\x99\xA8", fwtest::DecryptHex(kTestKey, kTestIV, hex));
}

}  // namespace

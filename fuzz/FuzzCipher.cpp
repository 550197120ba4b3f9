// Cipher, hex and CRC against OpenSSL's EVP and zlib, for any plaintext, key and vector:
//  - TripleDesCbcEncrypt equals EVP_des_ede3_cbc with PKCS#5 padding, and refuses every key
//    that is not 24 bytes and every vector that is not 8;
//  - EncryptText is the upper-case hex of that ciphertext over the text's UTF-8 bytes, and
//    refuses wrong lengths with its one exception; EVP deciphers it back to those bytes;
//  - StrCrc32 equals zlib's crc32, UpdateCrc32 over two pieces agrees with it, a count of 0
//    or less leaves the register; BufToHex/StrToHex give two digits per byte, high first.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <zlib.h>

#include "Fernwick/FWDES.h"
#include "OrrinCommon/OrrinStrUtils.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/TripleDes.h"

namespace {

// Lets the unique_ptr below release the EVP context through EVP_CIPHER_CTX_free when Evp returns,
// including on its early-failure paths.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::string Evp(bool encrypt, const std::string& key, const std::string& iv, const std::string& in, bool& ok) {
    CipherContext context(EVP_CIPHER_CTX_new());
    // CBC with padding adds at most one 8-byte block, so 16 spare bytes leave room for both
    // EVP_CipherUpdate and EVP_CipherFinal_ex.
    std::string out(in.size() + 16, '\0');
    int written = 0;
    int last = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    // The chain stops at the first step that fails, so ok is true only if the context was made and
    // all three EVP calls returned 1.
    ok = context && EVP_CipherInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, k, v, encrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1;
    // On failure the result is empty; on success it is trimmed to the bytes both calls wrote.
    out.resize(ok ? static_cast<std::size_t>(written + last) : 0);
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        // Reads each byte as unsigned so that bytes above 0x7F index the table correctly; the high
        // nibble comes first, so 0xA7 gives "A7".
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

void CheckCipher(const std::string& key, const std::string& iv, const std::string& plain) {
    const bool lengthsFit = key.size() == 24 && iv.size() == 8;
    std::string mine;
    bool refused = false;
    try {
        mine = platform::TripleDesCbcEncrypt(key, iv, plain);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    // Refusal must happen exactly when the lengths don't fit; other exception types are not caught
    // and escape the fuzzer.
    FUZZ_CHECK(refused == !lengthsFit, "key of " + std::to_string(key.size()) + " and vector of " +
                                           std::to_string(iv.size()) + " bytes " + (refused ? "refused" : "taken"));
    if (!lengthsFit) return;
    bool ok = false;
    const std::string theirs = Evp(true, key, iv, plain, ok);
    FUZZ_CHECK(ok, "EVP enciphers");
    FUZZ_CHECK(mine == theirs, "ciphertext differs from EVP's for " + fuzz::Shown(plain));
    // Padding always adds 1 to 8 bytes: a 5-byte plaintext gives 8 bytes, and an 8-byte one gives
    // 16.
    FUZZ_CHECK(mine.size() == 8 * (plain.size() / 8 + 1), "ciphertext length " + std::to_string(mine.size()));
    const std::string back = Evp(false, key, iv, mine, ok);
    FUZZ_CHECK(ok && back == plain, "EVP deciphers back to the plaintext");
}

void CheckEncryptText(const std::string& key, const std::string& iv, const std::string& text) {
    const bool lengthsFit = key.size() == 24 && iv.size() == 8;
    std::string hex;
    bool refused = false;
    try {
        hex = fw::EncryptText(text, key, iv);
    } catch (const fw::EFWException& e) {
        refused = true;
        // A refusal must also carry exactly this message text.
        FUZZ_CHECK(std::string(e.what()) == "Key, IV长度不符合要求", std::string("message ") + e.what());
    }
    FUZZ_CHECK(refused == !lengthsFit, "EncryptText with key " + std::to_string(key.size()) + ", vector " +
                                           std::to_string(iv.size()));
    if (!lengthsFit) return;
    bool ok = false;
    // EncryptText is compared over the text converted from the active code page to UTF-8, not over
    // its raw bytes.
    const std::string utf8 = platform::AnsiToUtf8(text);
    FUZZ_CHECK(hex == Hex(Evp(true, key, iv, utf8, ok)) && ok, "EncryptText differs from EVP over the UTF-8 text");
}

void CheckCrcAndHex(const std::string& text, std::size_t cut) {
    const auto zlib = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    FUZZ_CHECK(orrin::StrCrc32(text) == zlib, "StrCrc32 differs from zlib for " + fuzz::Shown(text));
    // Limits the cut to 0..size, so both pieces stay inside the text; for a 10-byte text, a cut of
    // 200 becomes 200 % 11 = 2.
    cut = text.empty() ? 0 : cut % (text.size() + 1);
    std::uint32_t reg = orrin::UpdateCrc32(0xFFFFFFFFu, text.data(), static_cast<std::int32_t>(cut));
    reg = orrin::UpdateCrc32(reg, text.data() + cut, static_cast<std::int32_t>(text.size() - cut));
    FUZZ_CHECK(~reg == zlib, "CRC in two pieces cut at " + std::to_string(cut));
    // A cut of 0 gives a count of 0, and any other cut gives a negative count; the register must
    // come back unchanged either way.
    FUZZ_CHECK(orrin::UpdateCrc32(0x12345678u, text.data(), -static_cast<std::int32_t>(cut)) == 0x12345678u,
               "a count of 0 or less changed the register");

    // The output is preset so that a call that appends instead of replacing fails the check.
    std::string hex = "stale";
    orrin::StrToHex(text, hex);
    FUZZ_CHECK(hex == Hex(text), "StrToHex of " + fuzz::Shown(text));
    hex = "stale";
    orrin::BufToHex(text.data(), static_cast<std::int32_t>(cut), hex);
    FUZZ_CHECK(hex == Hex(text.substr(0, cut)), "BufToHex of " + std::to_string(cut) + " bytes");
    // The count -cut-1 is always at most -1, and hex still holds the last result, so an empty
    // result shows the output was cleared.
    orrin::BufToHex(text.data(), -static_cast<std::int32_t>(cut) - 1, hex);
    FUZZ_CHECK(hex.empty(), "BufToHex with a negative count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    // Mostly the lengths the cipher takes, sometimes others.
    const std::uint8_t shape = input.Byte();
    // One shape in 16 has a low nibble of 0 and gets a key of 0 to 39 bytes; every other shape
    // gets the 24 bytes the cipher takes.
    const std::size_t keyLength = (shape & 0x0F) == 0 ? input.Byte() % 40 : 24;
    const std::size_t ivLength = (shape & 0xF0) == 0 ? input.Byte() % 16 : 8;
    const std::string key = input.Take(keyLength);
    const std::string iv = input.Take(ivLength);
    // The cut is one input byte (0 to 255); CheckCrcAndHex brings it within the text.
    const std::size_t cut = input.Byte();
    const std::string text = input.Rest();
    CheckCipher(key, iv, text);
    CheckEncryptText(key, iv, text);
    CheckCrcAndHex(text, cut);
    return 0;
}

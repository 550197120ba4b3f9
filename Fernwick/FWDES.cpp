/*
 * Checks the key and IV lengths, enciphers the UTF-8 form of the text and returns the cipher as
 * hexadecimal.
 */
#include "Fernwick/FWDES.h"

#include "OrrinCommon/OrrinStrUtils.h"
#include "platform/CodePage.h"
#include "platform/TripleDes.h"

namespace fw {

std::string EncryptText(std::string_view text, std::string_view key, std::string_view iv) {
    // Lengths are checked before any conversion, so a bad key never reaches the cipher.
    if (key.size() != 24 || iv.size() != 8) throw EFWException("Key, IV长度不符合要求");
    const std::string cipher = platform::TripleDesCbcEncrypt(key, iv, platform::AnsiToUtf8(text));
    std::string hex;
    orrin::StrToHex(cipher, hex);
    return hex;
}

}  // namespace fw

// Triple-DES (encrypt-decrypt-encrypt, 24-byte key) in CBC mode with PKCS#5 padding.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Enciphers `plain` with the 24 bytes of `key` and the 8 bytes of `iv`; returns the raw
// ciphertext (a whole number of 8-byte blocks). Throws std::invalid_argument for other
// key or vector lengths and std::runtime_error when the cipher itself fails.
std::string TripleDesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);

}  // namespace platform

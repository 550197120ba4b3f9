// The payload cipher: the record's JSON text, enciphered with Triple-DES (CBC, PKCS#5)
// and written as upper-case hexadecimal, is what the collecting service receives.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace fw {

// The library's own exception; it carries only its message.
class EFWException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `text` in the ANSI code page; it is enciphered as its UTF-8 bytes. `key` must be 24
// bytes and `iv` 8 bytes, else EFWException("Key, IV长度不符合要求").
std::string EncryptText(std::string_view text, std::string_view key, std::string_view iv);

}  // namespace fw

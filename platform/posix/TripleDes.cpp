// Triple-DES through OpenSSL's EVP interface; its default padding is PKCS#5.
#include "platform/TripleDes.h"

#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace platform {
namespace {

// Lets CipherCtx free the context on every way out of TripleDesCbcEncrypt, each throw included.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

std::string TripleDesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
    // EDE3 takes three 8-byte DES keys, 24 bytes in all, and CBC needs one 8-byte block as its
    // vector.
    if (key.size() != 24 || iv.size() != 8) throw std::invalid_argument("Triple-DES key or vector size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, k, v) != 1)
        throw std::runtime_error("Triple-DES initialisation failed");
    // PKCS#5 padding adds 1 to 8 bytes, so the output is at most plain.size() + 8; the limit keeps
    // that sum and the cast to int within int's range.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX - 8)) throw std::length_error("Triple-DES input too long");
    std::string out(plain.size() + 8, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        throw std::runtime_error("Triple-DES encipherment failed");
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1)
        throw std::runtime_error("Triple-DES encipherment failed");
    // written + tail is the exact ciphertext length: 5 bytes in give written 0 and tail 8, and 16
    // bytes give 16 and 8, so the spare bytes of the buffer are cut off.
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

}  // namespace platform

/*
 * Shared fuzz helpers: a failure report that aborts so the input is kept as a crash, a printable
 * rendering of raw bytes for such reports, a temporary folder made once per process, and a strict
 * UTF-8 check that decodes each sequence and rejects malformed ones.
 */
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fuzz {

void Broken(const char* property, const std::string& detail) {
    std::fprintf(stderr, "\n==== BROKEN PROPERTY: %s\n==== %s\n", property, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string Shown(std::string_view bytes, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Doubling the backslash keeps a literal backslash apart from the \xNN escapes used for
        // other bytes, so byte 0x0A shows as \x0A and a backslash shows as \\.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    // Past the cut only the length is given: with limit 200, a 500-byte input ends in ...(500
    // bytes).
    if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fw-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Broken("a private folder can be made", pattern);
        // Absolute, so that no folder named by it in the environment is taken as relative.
        path = std::filesystem::absolute(pattern);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& PrivateFolder() {
    // Made on the first call only; its destructor removes the folder and its contents when statics
    // are destroyed, ignoring any error.
    static const Folder folder;
    return folder.path;
}

bool ValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) { ++i; continue; }
        if (b >= 0xC2 && b <= 0xDF) { n = 1; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { n = 2; cp = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { n = 3; cp = b & 0x07; }
        else return false;
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Overlong and surrogate forms show only after decoding: E0 80 80 gives 0, which is below
        // 0x800, and ED A0 80 gives 0xD800, so both fail.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace fuzz

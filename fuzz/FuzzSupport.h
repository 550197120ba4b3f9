// What the fuzz targets share: how a broken property ends the run, a reader that splits one
// input into the pieces a target needs, and a private folder for the files a target makes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// Reports the broken property on standard error and aborts, so that libFuzzer keeps the
// input as a crash and the run fails.
[[noreturn]] void Broken(const char* property, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                 \
    do {                                                              \
        if (!(condition)) ::fuzz::Broken(#condition, (detail));        \
    } while (0)

// A printable form of bytes for the report: C escapes for everything outside ASCII's
// printable range, cut after `limit` bytes.
std::string Shown(std::string_view bytes, std::size_t limit = 200);

// Takes an input apart front to back; once it is used up every piece is empty or zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}
    std::uint8_t Byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string Take(std::size_t n) {
        n = std::min(n, rest_.size());
        std::string piece(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return piece;
    }
    // A piece whose length is the next byte.
    std::string Piece() { return Take(Byte()); }
    std::string Rest() {
        std::string all(rest_);
        rest_ = {};
        return all;
    }
    bool Empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// A folder of the process's own under $TMPDIR (or /tmp), removed when the process ends.
const std::filesystem::path& PrivateFolder();

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view text);

}  // namespace fuzz

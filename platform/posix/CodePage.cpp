// POSIX implementation of the code-page service, on glibc's iconv. Must work on any
// glibc system; needs no installed locale, since iconv's converters are enough.
#include "platform/CodePage.h"

#include "platform/Locale.h"
#include "platform/NoDestroy.h"
#include "platform/posix/PosixError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform {
namespace {

// Never "UTF-16": glibc would then write a byte-order mark.
constexpr const char* kWide = "UTF-16LE";
constexpr const char* kUtf8 = "UTF-8";

// Guards the idle converters of every code page. Each hold is a few pointer moves, so one
// mutex for all costs nothing, and a fork has one mutex to take, whatever code pages exist.
std::mutex gConvertersMutex;  // lock order: Fernwick/FWLocks.h (#11)

// Opening a converter costs far more than most conversions, so idle converters are kept,
// per direction, for the next call; an iconv descriptor serves one thread at a time.
class ConverterPool {
public:
    ConverterPool(std::string to, std::string from) : to_(std::move(to)), from_(std::move(from)) {}
    ~ConverterPool() {
        for (iconv_t cd : idle_) iconv_close(cd);
    }
    ConverterPool(const ConverterPool&) = delete;
    ConverterPool& operator=(const ConverterPool&) = delete;

    iconv_t Take() {
        {
            std::lock_guard lock(gConvertersMutex);
            if (!idle_.empty()) {
                iconv_t cd = idle_.back();
                idle_.pop_back();
                return cd;
            }
        }
        iconv_t cd = iconv_open(to_.c_str(), from_.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1))
            posix::ThrowLastOsError("iconv_open");
        return cd;
    }

    void Give(iconv_t cd) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        std::lock_guard lock(gConvertersMutex);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(cd);
            return;
        }
        iconv_close(cd);
    }

private:
    static constexpr size_t kMaxIdle = 8;
    const std::string to_, from_;
    std::vector<iconv_t> idle_;  // guarded by gConvertersMutex
};

// One converter borrowed from a pool for one conversion.
class Iconv {
public:
    explicit Iconv(ConverterPool& pool) : pool_(pool), cd_(pool.Take()) {}
    ~Iconv() { pool_.Give(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // One step of the conversion; returns errno (0 when all input was consumed).
    int Step(const char*& in, size_t& inLeft, std::string& out) {
        char buffer[4096];
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        char* src = const_cast<char*>(in);
        const size_t rc = iconv(cd_, &src, &inLeft, &dst, &dstLeft);
        const int err = rc == static_cast<size_t>(-1) ? errno : 0;
        in = src;
        out.append(buffer, static_cast<size_t>(dst - buffer));
        return err;
    }

    void Flush(std::string& out) {
        char buffer[64];
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        out.append(buffer, static_cast<size_t>(dst - buffer));
    }

private:
    ConverterPool& pool_;
    iconv_t cd_;
};

// Converts all of `input` in one go with a converter of its own; nullopt when iconv does not
// know the sets or refuses any of it.
std::optional<std::string> ConvertWhole(const char* to, const char* from, std::string input) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(input.size() * 8 + 16, '\0');
    char* src = input.data();
    size_t srcLeft = input.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const bool whole = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) && srcLeft == 0 &&
                       iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!whole) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

// A set stands in for a Windows ANSI code page only if iconv knows it and it agrees with
// ASCII below 0x80 both ways, as every such code page does: paths, the record's JSON and the
// upload address are written in it as ASCII. EBCDIC, UTF-16 and UCS-4 do not.
bool CharsetKnown(const std::string& charset) {
    std::string ascii(0x80, '\0');
    std::string wide(0x100, '\0');
    for (size_t c = 0; c < 0x80; ++c) {
        ascii[c] = static_cast<char>(c);
        wide[2 * c] = static_cast<char>(c);  // UTF-16LE
    }
    return ConvertWhole(kWide, charset.c_str(), ascii) == wide && ConvertWhole(charset.c_str(), kWide, wide) == ascii;
}

// glibc's SJIS maps 0x5C and 0x7E to the yen sign and the overline, which would garble the
// backslashes and tildes of Japanese paths and texts; CP932 (the Windows code page the
// locale stands for) keeps them.
std::string CanonicalCharset(std::string charset) {
    std::string upper = charset;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "SJIS" || upper == "SHIFT_JIS") return "CP932";
    return charset;
}

// Converts `input` from `from` to `to`; `onBad` appends the substitute for an input
// sequence the target or the source cannot carry and returns how many input bytes it
// stands for.
template <typename OnBad>
std::string Convert(ConverterPool& pool, std::string_view input, OnBad onBad) {
    std::string out;
    out.reserve(input.size() * 2);
    if (input.empty()) return out;
    Iconv cd(pool);
    const char* in = input.data();
    size_t inLeft = input.size();
    while (inLeft > 0) {
        const int err = cd.Step(in, inLeft, out);
        if (err == 0 || err == E2BIG) continue;
        if (err != EILSEQ && err != EINVAL)
            posix::ThrowOsError(err, "iconv");
        cd.Flush(out);
        if (err == EINVAL) {  // a sequence cut short by the end of the input: one substitute
            onBad(std::string_view(in, inLeft), out);
            break;
        }
        const size_t skip = std::min(inLeft, onBad(std::string_view(in, inLeft), out));
        in += skip;
        inLeft -= skip;
    }
    cd.Flush(out);
    return out;
}

std::string_view AsBytes(std::u16string_view wide) {
    return {reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t)};
}

std::u16string FromBytes(const std::string& bytes) {
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(char16_t));
    return wide;
}

// Undecodable narrow bytes: U+FFFD for each byte that starts no valid sequence.
size_t ReplaceUndecodable(std::string_view, std::string& out) {
    out.append("\xFD\xFF", 2);  // U+FFFD, little-endian
    return 1;
}

// A UTF-16 character the target set lacks: "?", in place of a whole surrogate pair too.
size_t ReplaceUnencodable(std::string_view rest, std::string& out) {
    out.push_back('?');
    if (rest.size() >= 4) {
        const auto unit = [&](size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(rest[i])) |
                   static_cast<unsigned>(static_cast<unsigned char>(rest[i + 1])) << 8;
        };
        if (unit(0) >= 0xD800 && unit(0) <= 0xDBFF && unit(2) >= 0xDC00 && unit(2) <= 0xDFFF)
            return 4;
    }
    return 2;
}

std::mutex gAnsiMutex;  // lock order: Fernwick/FWLocks.h (#11), before gConvertersMutex
NoDestroy<std::shared_ptr<const CodePage>> gAnsi;

}  // namespace

struct CodePage::Converters {
    explicit Converters(const std::string& charset) : toWide(kWide, charset), fromWide(charset, kWide) {}
    ConverterPool toWide;
    ConverterPool fromWide;
    ConverterPool wideToUtf8{kUtf8, kWide};
    ConverterPool utf8ToWide{kWide, kUtf8};
};

CodePage::CodePage(std::string charset) : charset_(CanonicalCharset(std::move(charset))) {
    if (charset_.empty() || !CharsetKnown(charset_)) charset_ = kUtf8;
    converters_ = std::make_unique<Converters>(charset_);
}

CodePage::~CodePage() = default;

std::string CodePage::CharsetFromEnvironment() {
    const std::string locale = LocaleNameFor("LC_CTYPE");
    const size_t dot = locale.find('.');
    if (dot == std::string::npos) return kUtf8;
    const size_t at = locale.find('@', dot);
    const std::string charset =
        CanonicalCharset(locale.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1));
    if (charset.empty() || !CharsetKnown(charset)) return kUtf8;
    return charset;
}

std::u16string CodePage::ToWide(std::string_view ansi) const {
    return FromBytes(Convert(converters_->toWide, ansi, ReplaceUndecodable));
}

std::string CodePage::FromWide(std::u16string_view wide) const {
    return Convert(converters_->fromWide, AsBytes(wide), ReplaceUnencodable);
}

std::string CodePage::ToUtf8(std::string_view ansi) const {
    // Through UTF-16 also for a UTF-8 code page, so invalid bytes become U+FFFD.
    return WideToUtf8(ToWide(ansi));
}

std::string CodePage::FromUtf8(std::string_view utf8) const { return FromWide(Utf8ToWide(utf8)); }

std::string CodePage::WideToUtf8(std::u16string_view wide) const {
    // Lone surrogates cannot be carried in UTF-8: U+FFFD stands for them.
    return Convert(converters_->wideToUtf8, AsBytes(wide), [](std::string_view rest, std::string& out) {
        out.append("\xEF\xBF\xBD");
        return rest.size() >= 2 ? size_t{2} : rest.size();
    });
}

std::u16string CodePage::Utf8ToWide(std::string_view utf8) const {
    return FromBytes(Convert(converters_->utf8ToWide, utf8, ReplaceUndecodable));
}

std::string WideToUtf8(std::u16string_view wide) { return AnsiCodePage()->WideToUtf8(wide); }
std::u16string Utf8ToWide(std::string_view utf8) { return AnsiCodePage()->Utf8ToWide(utf8); }

std::shared_ptr<const CodePage> AnsiCodePage() {
    std::lock_guard lock(gAnsiMutex);
    if (!*gAnsi) *gAnsi = std::make_shared<const CodePage>(CodePage::CharsetFromEnvironment());
    return *gAnsi;
}

void SetAnsiCodePage(std::shared_ptr<const CodePage> codePage) {
    std::lock_guard lock(gAnsiMutex);
    *gAnsi = std::move(codePage);
}

void LockCodePagesForFork() {
    gAnsiMutex.lock();
    gConvertersMutex.lock();
}

void UnlockCodePagesAfterFork() {
    gConvertersMutex.unlock();
    gAnsiMutex.unlock();
}

std::u16string AnsiToWide(std::string_view ansi) { return AnsiCodePage()->ToWide(ansi); }
std::string WideToAnsi(std::u16string_view wide) { return AnsiCodePage()->FromWide(wide); }
std::string AnsiToUtf8(std::string_view ansi) { return AnsiCodePage()->ToUtf8(ansi); }
std::string Utf8ToAnsi(std::string_view utf8) { return AnsiCodePage()->FromUtf8(utf8); }

}  // namespace platform

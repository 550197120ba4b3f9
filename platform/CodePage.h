// The system's ANSI code page and the conversions between it, UTF-16 and UTF-8.
//
// Encoding policy: every narrow text inside the library is in the ANSI code page
// unless its name says UTF-8 (`Utf8`); host texts arrive as UTF-16 (`std::u16string`).
// All conversions happen through this service and nowhere else.
//
// Here the ANSI code page is the character set of the locale the environment names
// (LC_ALL, else LC_CTYPE, else LANG). A set that does not map the bytes 0x00-0x7F to the
// same characters both ways (EBCDIC, UTF-16, UCS-4) counts as not named, since every
// Windows ANSI code page agrees with ASCII there; SJIS and SHIFT_JIS are read as CP932.
// Conversions never fail: a character the set lacks becomes "?", bytes the set cannot
// decode become U+FFFD.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class CodePage {
public:
    // `charset` is an iconv name ("GBK", "CP1252", "UTF-8"); one iconv does not know, or one
    // that disagrees with ASCII, falls back to UTF-8.
    explicit CodePage(std::string charset);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // The charset named by the environment's locale variables, or "UTF-8".
    static std::string CharsetFromEnvironment();

    const std::string& Charset() const { return charset_; }

    std::u16string ToWide(std::string_view ansi) const;
    std::string FromWide(std::u16string_view wide) const;
    std::string ToUtf8(std::string_view ansi) const;
    std::string FromUtf8(std::string_view utf8) const;
    // Independent of the code page; here because the converters live with it.
    std::string WideToUtf8(std::u16string_view wide) const;
    std::u16string Utf8ToWide(std::string_view utf8) const;

private:
    struct Converters;
    std::string charset_;
    std::unique_ptr<Converters> converters_;
};

// The process-wide ANSI code page. It is chosen from the environment the first time it
// is asked for (the library asks at load); tests replace it to run several code pages in
// one process. Installing null releases it (the library's unload does, once no worker
// runs); the next request chooses again.
std::shared_ptr<const CodePage> AnsiCodePage();
void SetAnsiCodePage(std::shared_ptr<const CodePage> codePage);

// The code pages' own mutexes, held by the library's fork handlers across a fork so that
// a child never finds one held by a thread it does not have: taken before the fork, given
// back after it in the parent and in the child.
void LockCodePagesForFork();
void UnlockCodePagesAfterFork();

// Shorthands through the process-wide code page.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// UTF-16 <-> UTF-8, independent of any code page (invalid sequences become U+FFFD).
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);

}  // namespace platform

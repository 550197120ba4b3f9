/*
 * Checks CodePage: which charset the locale variables name, the UTF-8 fallback for unknown sets
 * and for sets that disagree with ASCII, conversions between ANSI bytes, UTF-16 and UTF-8 with
 * their replacement rules, and swapping the process-wide code page. Each environment row sets or
 * unsets all three locale variables through ScopedEnv, so its result comes from its own values
 * alone.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include "tests/TestSupport.h"

namespace {

using namespace std::string_literals;
using platform::CodePage;

// LC_ALL wins over LC_CTYPE, which wins over LANG: in the third row CP1252 is taken with its @euro
// modifier dropped, while in the fourth an empty LC_ALL is passed over for LC_CTYPE. C, POSIX, a
// locale with no charset or an unknown one gives UTF-8.
TEST(CodePageTest, CharsetFromEnvironment) {
    const struct {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, "zh_CN.GBK", "GBK"},
        {nullptr, nullptr, "en_US.UTF-8", "UTF-8"},
        {"de_DE.CP1252@euro", "zh_CN.GBK", "ja_JP.UTF-8", "CP1252"},
        {"", "zh_CN.GBK", "en_US.UTF-8", "GBK"},
        {nullptr, nullptr, "C", "UTF-8"},
        {nullptr, nullptr, "POSIX", "UTF-8"},
        {nullptr, nullptr, "en_US", "UTF-8"},
        {nullptr, nullptr, "xx_XX.NO-SUCH-SET", "UTF-8"},
        {nullptr, nullptr, nullptr, "UTF-8"},
    };
    for (const auto& c : cases) {
        // A null field unsets the variable instead of setting it empty, which keeps the fourth
        // row's empty LC_ALL apart from an unset one.
        auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        fwtest::ScopedEnv a("LC_ALL", opt(c.lcAll)), b("LC_CTYPE", opt(c.lcCtype)), d("LANG", opt(c.lang));
        EXPECT_EQ(c.expected, CodePage::CharsetFromEnvironment()) << (c.lang ? c.lang : "(unset)");
    }
}

// The code page stands in for a Windows ANSI code page, which always agrees with ASCII below
// 0x80: a set that does not counts as not named. glibc's SJIS maps "\\" and "~" to the yen sign
// and the overline, so it is read as CP932, which keeps them.
TEST(CodePageTest, CharsetsThatDisagreeWithAsciiAreNotNamed) {
    const struct {
        const char* locale;
        std::string expected;
    } cases[] = {
        {"en_US.IBM037", "UTF-8"},  // EBCDIC
        {"en_US.UTF-16", "UTF-8"},
        {"en_US.UCS-4", "UTF-8"},
        {"ja_JP.SJIS", "CP932"},
        {"ja_JP.Shift_JIS", "CP932"},
        {"zh_CN.GBK", "GBK"},
        {"en_US.UTF-8", "UTF-8"},
    };
    for (const auto& c : cases) {
        fwtest::ScopedEnv a("LC_ALL", std::string(c.locale));
        EXPECT_EQ(c.expected, CodePage::CharsetFromEnvironment()) << c.locale;
        // The text after the dot, so "ja_JP.SJIS" gives "SJIS"; a CodePage built from that name
        // directly must settle on the same charset as the environment lookup.
        const std::string charset = c.locale + std::string_view(c.locale).find('.') + 1;
        const CodePage page(charset);
        EXPECT_EQ(c.expected, page.Charset()) << c.locale;
        // Paths and the record's ASCII texts keep their bytes.
        EXPECT_EQ(u"usertrace.db\\~", page.ToWide("usertrace.db\\~")) << c.locale;
        EXPECT_EQ("usertrace.db\\~", page.FromWide(u"usertrace.db\\~")) << c.locale;
    }
}

// An empty name falls back just as an unknown one does.
TEST(CodePageTest, UnknownCharsetFallsBackToUtf8) {
    EXPECT_EQ("UTF-8", CodePage("NO-SUCH-SET").Charset());
    EXPECT_EQ("UTF-8", CodePage("").Charset());
}

// The "s" literals keep the embedded zero, so the GBK row converts three characters and checks
// that conversion does not stop at it; the last row checks empty in, empty out.
TEST(CodePageTest, RoundTripsInSeveralCodePages) {
    const struct {
        std::string charset;
        std::string ansi;
        std::u16string wide;
    } cases[] = {
        {"GBK", "\xBB\xFA\xC6\xF7\xC3\xFB\xB3\xC6", u"\u673A\u5668\u540D\u79F0"},  // 机器名称
        {"CP1252", "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {"UTF-8", "\xE6\x9C\xBA", u"\u673A"},
        {"GBK", "a\0b"s, u"a\0b"s},
        {"GBK", "", u""},
    };
    for (const auto& c : cases) {
        const CodePage cp(c.charset);
        EXPECT_EQ(c.wide, cp.ToWide(c.ansi)) << c.charset;
        EXPECT_EQ(c.ansi, cp.FromWide(c.wide)) << c.charset;
    }
}

TEST(CodePageTest, MissingCharactersBecomeQuestionMarks) {
    EXPECT_EQ("a?b", CodePage("CP1252").FromWide(u"a\u673Ab"));
    // A character outside the BMP is one "?", not two.
    EXPECT_EQ("x?y", CodePage("GBK").FromWide(u"x\U0001F600y"));
    // A lone surrogate cannot be encoded anywhere.
    EXPECT_EQ("?z", CodePage("UTF-8").FromWide(u"\xD800z"));
}

TEST(CodePageTest, UndecodableBytesBecomeReplacementCharacters) {
    EXPECT_EQ(u"a\uFFFDb", CodePage("UTF-8").ToWide("a\xFF" "b"));
    EXPECT_EQ(u"a\uFFFD", CodePage("UTF-8").ToWide("a\xE6\x9C"));  // cut short at the end
    // The ASCII byte after the undecodable one is still read as itself.
    EXPECT_EQ(u"\uFFFDA", CodePage("GBK").ToWide("\xFF" "A"));
}

TEST(CodePageTest, Utf8Conversions) {
    const CodePage gbk("GBK");
    EXPECT_EQ("\xE6\x9C\xBA\xE5\x99\xA8", gbk.ToUtf8("\xBB\xFA\xC6\xF7"));
    EXPECT_EQ("\xBB\xFA\xC6\xF7", gbk.FromUtf8("\xE6\x9C\xBA\xE5\x99\xA8"));
    // A lone low surrogate becomes the three UTF-8 bytes of U+FFFD, and one four-byte sequence
    // becomes a surrogate pair.
    EXPECT_EQ("\xEF\xBF\xBD", platform::WideToUtf8(u"\xDC00"));
    EXPECT_EQ(u"\U0001F600", platform::Utf8ToWide("\xF0\x9F\x98\x80"));
}

// The inner ScopedCodePage replaces the outer one only for its block; once it ends, the GBK page
// set first is current again.
TEST(CodePageTest, ProcessWideCodePageCanBeReplaced) {
    {
        fwtest::ScopedCodePage gbk("GBK");
        EXPECT_EQ("GBK", platform::AnsiCodePage()->Charset());
        EXPECT_EQ(u"\u673A", platform::AnsiToWide("\xBB\xFA"));
        {
            fwtest::ScopedCodePage cp1252("CP1252");
            EXPECT_EQ("\xE9", platform::WideToAnsi(u"\u00E9"));
        }
        EXPECT_EQ("GBK", platform::AnsiCodePage()->Charset());
    }
}

}  // namespace

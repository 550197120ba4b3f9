/*
 * Tests how the locale is taken from the environment. A variable counts only when it is set and
 * non-empty, checked in the order LC_ALL, the category's own variable, then LANG. The decimal
 * separator falls back to a point when no usable locale is named, and follows a comma locale once
 * one can be loaded, compiling that locale privately if the system lacks it.
 */
#include "platform/Locale.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <locale.h>

#include "tests/TestSupport.h"

namespace {

using Opt = std::optional<std::string>;

TEST(LocaleTest, LocaleNameForTakesTheFirstSetVariable) {
    const struct {
        Opt lcAll, lcNumeric, lang;
        std::string expected;
    } cases[] = {
        {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
        {"", "fr_FR.UTF-8", "en_US.UTF-8", "fr_FR.UTF-8"},
        {std::nullopt, std::nullopt, "en_US.UTF-8", "en_US.UTF-8"},
        {std::nullopt, "", "", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // All three variables are set or unset in every case, so nothing carries over from an
        // earlier case; std::nullopt stands for an unset variable.
        fwtest::ScopedEnv a("LC_ALL", c.lcAll), b("LC_NUMERIC", c.lcNumeric), d("LANG", c.lang);
        EXPECT_EQ(c.expected, platform::LocaleNameFor("LC_NUMERIC"));
    }
}

TEST(LocaleTest, DecimalSeparatorIsAPointWithoutAUsableLocale) {
    for (const Opt& name : {Opt("C"), Opt("POSIX"), Opt("xx_XX.NOT-INSTALLED"), Opt(std::nullopt)}) {
        fwtest::ScopedEnv a("LC_ALL", name), b("LC_NUMERIC", std::nullopt), d("LANG", std::nullopt);
        EXPECT_EQ('.', platform::DecimalSeparatorFromEnvironment()) << name.value_or("(unset)");
    }
}

// A German locale writes numbers with a decimal comma. It is compiled into a private
// folder (LOCPATH) when the system has none installed.
TEST(LocaleTest, DecimalSeparatorOfACommaLocale) {
    const char* comma = "de_DE.UTF-8";
    fwtest::TempDir locales;
    std::optional<fwtest::ScopedEnv> locpath;
    // Checks whether the system can already load the locale.
    locale_t probe = newlocale(LC_NUMERIC_MASK, comma, static_cast<locale_t>(0));
    if (probe == static_cast<locale_t>(0)) {
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (locales / comma).string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no " << comma << " locale and no localedef to make one";
        // Set only after the locale is compiled, and kept for the rest of the test so that later
        // loads in this process find it there.
        locpath.emplace("LOCPATH", locales.Path().string());
        probe = newlocale(LC_NUMERIC_MASK, comma, static_cast<locale_t>(0));
        ASSERT_NE(static_cast<locale_t>(0), probe);
    }
    // The probe only proved the locale loads; the code under test opens its own.
    freelocale(probe);
    // LANG names C, so the comma can only come from LC_NUMERIC.
    fwtest::ScopedEnv a("LC_ALL", std::nullopt), b("LC_NUMERIC", comma), d("LANG", "C");
    EXPECT_EQ(',', platform::DecimalSeparatorFromEnvironment());
}

}  // namespace

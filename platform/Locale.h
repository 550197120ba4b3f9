// Number formatting of the user's locale.
#pragma once

#include <string>

namespace platform {

// The locale the environment names for one category: LC_ALL, else `categoryVariable`
// (e.g. "LC_CTYPE"), else LANG, the first of them set and not empty; empty for none.
std::string LocaleNameFor(const char* categoryVariable);

// The first character of the decimal separator of the locale named by LC_ALL, else
// LC_NUMERIC, else LANG; "." for C/POSIX, a locale that is not installed, or none.
char DecimalSeparatorFromEnvironment();

}  // namespace platform

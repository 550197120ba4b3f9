// Number formatting of the user's locale.
#pragma once

namespace platform {

// The first character of the decimal separator of the locale named by LC_ALL, else
// LC_NUMERIC, else LANG; "." for C/POSIX, a locale that is not installed, or none.
char DecimalSeparatorFromEnvironment();

}  // namespace platform

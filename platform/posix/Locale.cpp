/*
 * Reads the decimal separator of the numeric locale named by the environment, falling back to '.'
 * when none is named or it cannot be opened.
 */
#include "platform/Locale.h"

#include <clocale>
#include <cstdlib>
#include <initializer_list>
#include <langinfo.h>
#include <locale.h>

namespace platform {

std::string LocaleNameFor(const char* categoryVariable) {
    // LC_ALL overrides the category variable, which overrides LANG; empty values count as unset.
    for (const char* variable : {"LC_ALL", categoryVariable, "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

char DecimalSeparatorFromEnvironment() {
    const std::string name = LocaleNameFor("LC_NUMERIC");
    if (name.empty()) return '.';
    // A locale object of our own: the process's global locale stays the host's business.
    locale_t locale = newlocale(LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return '.';
    const char* radix = nl_langinfo_l(RADIXCHAR, locale);
    // The character is copied out before freelocale, since radix points into the locale's data.
    const char separator = radix != nullptr && *radix != '\0' ? *radix : '.';
    freelocale(locale);
    return separator;
}

}  // namespace platform

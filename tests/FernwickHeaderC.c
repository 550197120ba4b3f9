/* Compiled as C: the public header must be plain C for hosts written in it. */
#include "Fernwick/Fernwick.h"

typedef uint32_t WriteHardWardIDType(const char16_t* keyPath, const char16_t* valueName);

_Static_assert(sizeof(char16_t) == 2, "texts are UTF-16 code units");
_Static_assert(__builtin_types_compatible_p(__typeof__(WriteHardWardID), WriteHardWardIDType),
               "WriteHardWardID has the type hosts call it through");
_Static_assert(FERNWICK_OK == 0 && FERNWICK_FAILED == 0x8000FFFFu, "status values");

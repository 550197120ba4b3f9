/* Compiled as C: each PFN_ type is the pointer type of the function it is named after,
   so a host that loads the library with dlopen calls every function as declared. */
#include "Fernwick/Fernwick.h"

#define FW_SAME_TYPE(name) \
    _Static_assert(__builtin_types_compatible_p(PFN_##name, __typeof__(&name)), "PFN_" #name)

FW_SAME_TYPE(WriteHardWardID);
FW_SAME_TYPE(UploadUserTraceInfo);
FW_SAME_TYPE(WaitForUpLoadUserTraceLog);
FW_SAME_TYPE(SetCacheFileName);
FW_SAME_TYPE(SetCacheItemMaxCount);
FW_SAME_TYPE(TerminateUpLoadTraceLog);

/* Stand-in for FastMMFix: a library without exports. It only records that it was loaded. */
#include "StubRecord.h"

__attribute__((constructor)) static void OnLoad(void) { StubRecord("FastMMFix load\n"); }

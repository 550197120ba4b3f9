/* A host application in C: records one usage event, then waits for its upload. */
#include <stdio.h>

#include <Fernwick/Fernwick.h>

int main(void) {
    uint32_t status = UploadUserTraceInfo(u"alice", u"Planner", u"OpenProject", u"/projects/plan.kvr4",
                                          u"first try", u"desk 12", u"example");
    printf("UploadUserTraceInfo -> 0x%08X\n", (unsigned)status);
    /* Before the library goes (here: before the program ends). */
    uint32_t waited = WaitForUpLoadUserTraceLog();
    printf("WaitForUpLoadUserTraceLog -> 0x%08X\n", (unsigned)waited);
    return status == FERNWICK_OK && waited == FERNWICK_OK ? 0 : 1;
}

/* The same host, loading the library at run time. */
#include <dlfcn.h>
#include <stdio.h>

#include <Fernwick/Fernwick.h>

int main(void) {
    /* RTLD_NOW resolves every symbol while loading, so an unresolved dependency fails here with a
       message from dlerror rather than at the first call. */
    void* library = dlopen("libFernwick.so", RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    /* Both pointers are filled by writing through a void** cast below, because ISO C defines no
       conversion from dlsym's object pointer to a function pointer. */
    PFN_UploadUserTraceInfo upload;
    PFN_WaitForUpLoadUserTraceLog wait;
    *(void**)&upload = dlsym(library, "UploadUserTraceInfo");
    *(void**)&wait = dlsym(library, "WaitForUpLoadUserTraceLog");
    if (upload == NULL || wait == NULL) return 1;

    uint32_t status = upload(u"alice", u"Planner", u"OpenProject", u"/projects/plan.kvr4", u"first try",
                             u"desk 12", u"example");
    printf("UploadUserTraceInfo -> 0x%08X\n", (unsigned)status);
    uint32_t waited = wait();
    printf("WaitForUpLoadUserTraceLog -> 0x%08X\n", (unsigned)waited);
    /* Unloading comes only after the wait, since the library must not go before its upload has
       been waited for. */
    dlclose(library);
    return status == FERNWICK_OK && waited == FERNWICK_OK ? 0 : 1;
}

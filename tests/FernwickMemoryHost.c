/* A host in C whose address space runs short: it loads libFernwick.so with dlopen (so the
 * C++ run time arrives with the library), then limits its address space (RLIMIT_AS) and
 * uploads from several threads of its own. As the library asks of such a host, each thread
 * makes its first call of the library before memory runs short: before the limit is set.
 *
 *   fw_memory_host <library> <headroom in MiB> <threads> <uploads per thread>
 *
 * The limit is the address space in use once every thread has made its first call, plus
 * the headroom.
 *
 * Thread t's upload k has the texts "m<t> n<k>". Once every thread has ended it waits for
 * the uploads and prints "upload <t> <k> <status>" for each, then "waited <status>". The
 * library's debugger output (syslog) is copied to standard error, which is joined to
 * standard output. Exit code 0 when it got that far, 1 when it could not set itself up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>
#include <uchar.h>
#include <unistd.h>

#include "Fernwick/Fernwick.h"

enum { kMaxThreads = 16, kMaxUploads = 64 };

static PFN_UploadUserTraceInfo upload;
static PFN_SetCacheItemMaxCount setMaxCount;
static pthread_barrier_t limited;
static int uploadsPerThread;
static uint32_t statuses[kMaxThreads][kMaxUploads];

/* "m<t> n<k>" in UTF-16, built without allocating. */
static void Text(char16_t* wide, int thread, int k) {
    char ascii[32];
    snprintf(ascii, sizeof ascii, "m%d n%d", thread, k);
    size_t i = 0;
    for (; ascii[i] != '\0'; ++i) wide[i] = (char16_t)ascii[i];
    wide[i] = 0;
}

static void* Uploader(void* argument) {
    const int thread = (int)(intptr_t)argument;
    setMaxCount(0); /* the first call of the library on this thread */
    pthread_barrier_wait(&limited); /* every thread has made its first call */
    pthread_barrier_wait(&limited); /* the limit is set */
    for (int k = 0; k < uploadsPerThread; ++k) {
        char16_t text[32];
        Text(text, thread, k);
        statuses[thread][k] = upload(text, text, text, text, text, text, text);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <library> <headroom MiB> <threads> <uploads per thread>\n", argv[0]);
        return 2;
    }
    const long headroomMiB = atol(argv[2]);
    const int threads = atoi(argv[3]);
    uploadsPerThread = atoi(argv[4]);
    if (threads < 1 || threads > kMaxThreads || uploadsPerThread < 1 || uploadsPerThread > kMaxUploads) return 2;

    /* Output needs no memory later: a buffer of its own, and debugger output on stderr. */
    static char outputBuffer[1 << 16];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return 1;
    openlog("fw_memory_host", LOG_PERROR, LOG_USER);

    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    PFN_WaitForUpLoadUserTraceLog wait;
    *(void**)&upload = dlsym(library, "UploadUserTraceInfo");
    *(void**)&wait = dlsym(library, "WaitForUpLoadUserTraceLog");
    *(void**)&setMaxCount = dlsym(library, "SetCacheItemMaxCount");
    if (upload == NULL || wait == NULL || setMaxCount == NULL) return 1;

    pthread_barrier_init(&limited, NULL, (unsigned)threads + 1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t handles[kMaxThreads];
    for (int t = 0; t < threads; ++t)
        if (pthread_create(&handles[t], &attributes, Uploader, (void*)(intptr_t)t) != 0) return 1;
    pthread_attr_destroy(&attributes);

    setMaxCount(0); /* this thread's first call: it waits for the uploads later */
    pthread_barrier_wait(&limited);
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == NULL || fscanf(statm, "%lu", &pages) != 1) return 1;
    fclose(statm);
    const struct rlimit limit = {(rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)headroomMiB << 20),
                                 RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 1;
    pthread_barrier_wait(&limited);
    for (int t = 0; t < threads; ++t) pthread_join(handles[t], NULL);

    const uint32_t waited = wait();
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < uploadsPerThread; ++k) printf("upload %d %d %u\n", t, k, (unsigned)statuses[t][k]);
    printf("waited %u\n", (unsigned)waited);
    fflush(stdout);
    return 0;
}

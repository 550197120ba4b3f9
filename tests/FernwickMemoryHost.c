/* A host in C whose address space runs short: it loads libFernwick.so with dlopen (so the
 * C++ run time arrives with the library), then limits its address space (RLIMIT_AS) and
 * uploads from several threads of its own, each made under the limit.
 *
 *   fw_memory_host <library> <limit in MiB> <threads> <uploads per thread>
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
    for (int k = 0; k < uploadsPerThread; ++k) {
        char16_t text[32];
        Text(text, thread, k);
        statuses[thread][k] = upload(text, text, text, text, text, text, text);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <library> <limit MiB> <threads> <uploads per thread>\n", argv[0]);
        return 2;
    }
    const long limitMiB = atol(argv[2]);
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
    if (upload == NULL || wait == NULL) return 1;

    const struct rlimit limit = {(rlim_t)limitMiB << 20, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 1;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t handles[kMaxThreads];
    int started = 0;
    for (; started < threads; ++started)
        if (pthread_create(&handles[started], &attributes, Uploader, (void*)(intptr_t)started) != 0) break;
    pthread_attr_destroy(&attributes);
    for (int t = 0; t < started; ++t) pthread_join(handles[t], NULL);

    const uint32_t waited = wait();
    for (int t = 0; t < started; ++t)
        for (int k = 0; k < uploadsPerThread; ++k) printf("upload %d %d %u\n", t, k, (unsigned)statuses[t][k]);
    printf("waited %u\n", (unsigned)waited);
    fflush(stdout);
    return 0;
}

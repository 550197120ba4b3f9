/* The floor for a whole run of ZorvGetFileInfo: a bare C program that does the tool's
   work in the plainest way. It finds the Service folder beside its own folder, loads
   FastMMFix and keeps it, loads the file-information library, calls GetKvrFileInfos once
   with the argument, unloads it and prints the framed answer. No classification, no
   conversions, no checks beyond what keeps it from crashing. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef void (*GetKvrFileInfosFn)(const char*, char*, char*, char*, int32_t);

int main(int argc, char** argv) {
    if (argc < 2) return -2;
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 64);
    if (n <= 0) return -1;
    path[n] = '\0';
    for (int i = 0; i < 2; ++i) {
        char* slash = strrchr(path, '/');
        if (slash != NULL) *slash = '\0';
    }
    char* end = path + strlen(path);
    strcpy(end, "/Service/FastMMFix.so");
    if (dlopen(path, RTLD_NOW) == NULL) return -1;
    strcpy(end, "/Service/ZorvMultiVerProjInfo.so");
    void* info = dlopen(path, RTLD_NOW);
    if (info == NULL) return 0;
    GetKvrFileInfosFn get;
    *(void**)&get = dlsym(info, "GetKvrFileInfos");
    if (get == NULL) return 0;
    char name[260] = {0}, r1[256] = {0}, r2[256] = {0}, r3[256] = {0};
    strncpy(name, argv[1], sizeof name - 1);
    get(name, r1, r2, r3, 255);
    dlclose(info);
    printf("*_*%s-%s-%s*_*", r1, r2, r3);
    return 0;
}

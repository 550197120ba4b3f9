/* Shared by the stand-in libraries: appends a line to the file named by the environment
   variable ZORV_STUB_RECORD, so a test can see what a library was asked and when it was
   loaded and unloaded. Nothing is recorded when the variable is not set. */
#ifndef STUB_RECORD_H
#define STUB_RECORD_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void StubRecord(const char* line) {
    const char* path = getenv("ZORV_STUB_RECORD");
    if (path == NULL || *path == '\0') return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t left = strlen(line);
    while (left > 0) {
        ssize_t n = write(fd, line, left);
        if (n <= 0) break;
        line += n;
        left -= (size_t)n;
    }
    close(fd);
}

#endif

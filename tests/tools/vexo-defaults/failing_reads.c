// Loaded with LD_PRELOAD by a test: reads of a suite's database (a file whose name ends in
// ".sqlite") fail with EIO once VEXO_TEST_READS_BEFORE_FAILING of them have been made. Without that
// variable, the number of such reads is written to the file VEXO_TEST_READ_COUNT_FILE names when
// the program ends, so that a test can make a read fail near the end of a run.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long reads;

static int isDatabase(int fd)
{
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 7 && memcmp(path + n - 7, ".sqlite", 7) == 0;
}

static ssize_t realRead(int fd, void* buffer, size_t count, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real)
        real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    const char* before = getenv("VEXO_TEST_READS_BEFORE_FAILING");
    if (isDatabase(fd) && ++reads > (before ? atol(before) : LONG_MAX)) {
        errno = EIO;
        return -1;
    }
    return realRead(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return pread64(fd, buffer, count, offset); }

__attribute__((destructor)) static void report(void)
{
    const char* name = getenv("VEXO_TEST_READ_COUNT_FILE");
    FILE* out = name ? fopen(name, "w") : NULL;
    if (out) {
        fprintf(out, "%ld\n", reads);
        fclose(out);
    }
}

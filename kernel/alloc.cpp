// Allocate-or-restart memory functions and the memory figures the station
// logs and shows.
//
// Every allocation in the station goes through mallocw()/callocw(): rather
// than give each caller a failure branch it would rarely test, exhaustion
// takes the restart path where_outta_here(1, 250), which logs and restarts
// the station. availmem() and farcoreleft() read the host's /proc files;
// they are called from the start-up and shutdown logs and the prompt, never
// from the tick.
#include "kernel/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kernel/kernel.h"

void *mallocw(size_t size)
{
    // malloc(0) may legitimately return null, which callers would take for
    // exhaustion; one byte keeps "never null" true.
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        where_outta_here(1, 250);
    return p;
}

void *callocw(size_t n, size_t size)
{
    // An overflowing product would allocate a short block that the caller
    // then overruns; treat it as the exhaustion it effectively is.
    if (size != 0 && n > SIZE_MAX / size)
        where_outta_here(1, 250);
    size_t total = n * size;
    void *p = mallocw(total);
    std::memset(p, 0, total);
    return p;
}

void k_free(void *p)
{
    std::free(p); // free(nullptr) is already a no-op
}

char *k_strdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    size_t len = std::strlen(s) + 1;
    auto *p = static_cast<char *>(mallocw(len));
    std::memcpy(p, s, len);
    return p;
}

// The value, in kB, of the line starting with `key` in a /proc file of
// "Key:   1234 kB" lines; -1 if the file or the line is missing.
static long proc_kb(const char *path, const char *key)
{
    FILE *fp = std::fopen(path, "r");
    if (fp == nullptr)
        return -1;
    char line[256];
    size_t klen = std::strlen(key);
    long kb = -1;
    while (std::fgets(line, sizeof(line), fp) != nullptr) {
        if (std::strncmp(line, key, klen) == 0) {
            char *end;
            long v = std::strtol(line + klen, &end, 10);
            if (end != line + klen && v >= 0)
                kb = v;
            break;
        }
    }
    std::fclose(fp);
    return kb;
}

long availmem(void)
{
    // Deliberate: the classic figure is the gap between the heap's end and
    // the 3 GiB line of a 32-bit address space, which means nothing on a
    // 64-bit host; the host's available memory answers the same question.
    long kb = proc_kb("/proc/meminfo", "MemAvailable:");
    if (kb >= 0)
        return kb * 1024;
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long pagesize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pagesize > 0)
        return pages * pagesize;
    return 0;
}

long farcoreleft(void)
{
    long kb = proc_kb("/proc/self/status", "VmRSS:");
    return kb >= 0 ? kb : availmem();
}

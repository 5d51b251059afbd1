// Allocate-or-restart memory functions used by every module.
//
// mallocw/callocw never return null: when the host heap is exhausted the
// station takes the restart path (exit status 250), so callers need no
// failure branch. k_free ignores null.
#ifndef KROV_KERNEL_ALLOC_H
#define KROV_KERNEL_ALLOC_H

#include <cstddef>

void *mallocw(size_t size);
void *callocw(size_t n, size_t size);
void k_free(void *p);
char *k_strdup(const char *s); // mallocw copy; null gives null
// Host memory still available to the station, in bytes.
long availmem(void);
// Resident set size in kilobytes (availmem() when it cannot be read).
long farcoreleft(void);

#endif

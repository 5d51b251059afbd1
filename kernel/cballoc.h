// Memory for protocol control blocks whose handles fit 8 hex digits.
//
// In one line: allocate every block that is listed by handle with
// cb_alloc(sizeof *cb) (zeroed, never null), release it with cb_free(cb),
// and print cb_handle(cb) with "%8.8lx".
//
// Listings and commands name a control block by its handle, the
// hexadecimal value of its address, in an 8-digit column ("%8.8lx"). On a
// 64-bit host ordinary heap addresses take 12 digits, so every block that
// is shown by handle (struct ax25_cb, struct tcb, NET/ROM circuits) comes
// from here instead: memory mapped below 4 GB.
//
// Contract: cb_alloc(size) returns zeroed memory whose address fits in 32
// bits and never returns null (exhaustion restarts, as mallocw does);
// cb_free(p) gives it back (null is ignored); cb_handle(p) is the handle to
// print, and a handle typed back is matched against the live list, never
// turned into a pointer. Process context only (not the tick).
#ifndef KROV_KERNEL_CBALLOC_H
#define KROV_KERNEL_CBALLOC_H

#include <cstddef>
#include <cstdint>

void *cb_alloc(size_t size);
void cb_free(void *p);

// The handle of a block from cb_alloc: its address, at most 8 hex digits.
inline unsigned long cb_handle(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Blocks handed out and not yet freed (for tests and memory figures).
extern long Cb_outstanding;

#endif

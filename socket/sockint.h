// Internals shared by the files of the socket module only.
#ifndef KROV_SOCKET_SOCKINT_H
#define KROV_SOCKET_SOCKINT_H

#include "kernel/kernel.h"
#include "socket/lzw.h"

// Weak: a socket only has zout/zin after lzwinit(), which lives in the same
// object as these, so a program that never compresses need not link LZW and
// the hooks are null exactly when they can't be reached. decltype keeps the
// signatures tied to lzw.h.
extern decltype(lzwencode) lzwencode __attribute__((weak));
extern decltype(lzwflush) lzwflush __attribute__((weak));
extern decltype(lzwdecode) lzwdecode __attribute__((weak));
extern decltype(lzwfree) lzwfree __attribute__((weak));

// True when pp is a process that still exists (running, ready, waiting or
// suspended). Walks the process tables with interrupts masked.
bool sock_proclive(const struct proc *pp);

#endif

// Internals shared by the files of the socket module only.
#ifndef KROV_SOCKET_SOCKINT_H
#define KROV_SOCKET_SOCKINT_H

#include "kernel/kernel.h"
#include "socket/lzw.h"

// The stream layer calls lzwencode, lzwflush, lzwdecode and lzwfree
// (socket/lzw.h) for sockets that have zout/zin.

// True when pp is a process that still exists (running, ready, waiting or
// suspended). Walks the process tables with interrupts masked.
bool sock_proclive(const struct proc *pp);

// The record s names if it is still the one with this serial, else null with
// EBADF. Every caller that may have waited looks its socket up this way: a
// closed number can name a new socket, even one at the same address.
struct usock *sock_again(int s, uint64_t serial);

// recv_mbuf() for callers that put back into ibuf what they don't use
// (keep): a marked local end is then not closed on taking its last data,
// but by sock_drained() once the caller is done with it. Waits as recv_mbuf.
int sock_recv(int s, struct mbuf **bpp, int flags, char *from, int *fromlen, bool keep);

// Close local end s if k_shutdown() marked it and nothing is left for its
// reader (queue and ibuf empty). True if it was closed (s may be gone).
// Never waits.
bool sock_drained(int s);

#endif

// Internals shared by the files of the socket module only.
#ifndef KROV_SOCKET_SOCKINT_H
#define KROV_SOCKET_SOCKINT_H

#include <cerrno>
#include <climits>

#include "kernel/kernel.h"
#include "socket/lzw.h"

// Every socket call's error return: errno = err, -1.
inline int fail(int err) {
    errno = err;
    return -1;
}

// A byte count as a socket call's int result (recv and send lengths).
inline int clamp_int(long n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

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

// --- protocol kinds ---
//
// Each network kind (TCP, UDP, AX25 I, AX25 UI, Raw IP, NETROM) lives in a
// file of its own (socket/sock<kind>.cpp) that fills one struct sockproto
// and registers it with sockproto_set() from its protocol's init. The calls
// in socket.cpp do what every kind shares (numbers, names, obuf/ibuf, the
// ready queue, waking) and hand the rest to the kind's entry; a kind with
// no entry (its protocol not linked in) fails as a connection that has
// gone: ENOTCONN, or EOPNOTSUPP where nothing could help.
//
// Every entry may be null. Those that wait do so with sock_wait() and end
// with *upp looked up again (or -1 when the socket went away).
struct sockproto {
    // k_socket(): attach whatever exists from creation (raw IP receiver).
    // -1 with errno: the socket is closed again.
    int (*create)(struct usock *up, int protocol);
    // k_bind(), after up->name was stored: open what binding opens (UDP).
    // -1 with errno: the name is dropped again.
    int (*bind)(struct usock *up);
    // k_listen(), after automatic binding.
    int (*listen)(struct usock *up, int backlog);
    // k_connect() of a connection kind, after the peer name was stored and
    // the socket bound. Waits until the connection is up. On -1 the caller
    // forgets the peer name if the socket still exists.
    int (*connect)(struct usock **upp);
    // recv_mbuf() with ibuf empty: the next unit into *bpp, its length.
    // Waits as the kind does; from/fromlen as for recv_mbuf.
    int (*recv)(struct usock **upp, struct mbuf **bpp, char *from, int *fromlen);
    // send_mbuf() after obuf was flushed and the socket bound: bp is always
    // consumed. wait 0: never block on flow control (the final flush).
    int (*send)(struct usock *up, struct mbuf *bp, const char *to, int tolen, int wait);
    // socklen() with a control block and rtx 0 or 1.
    int (*qlen)(const struct usock *up, int rtx);
    // sockkick() with a control block.
    int (*kick)(struct usock *up);
    // k_shutdown() with a control block; the caller wakes the waiters. May
    // close the socket (up is then gone).
    int (*shutdown)(struct usock *up, int how);
    // close_s(), last reference: release the control block. Never waits.
    void (*close)(struct usock *up);
    // sockstate(): the control block's state name (with a control block).
    const char *(*state)(const struct usock *up);
    // "socket <n>": the connection's status lines (with a control block).
    void (*status)(struct usock *up);
    // Status line 3: the retransmission timer as " T: left/duration ms" in
    // the kind's own form, into buf (with a control block). Never waits.
    void (*timer)(const struct usock *up, char *buf, size_t size);
    // Bytes the connection carried on the wire, each way (with a control
    // block); a kind without it counts none.
    void (*bytes)(const struct usock *up, unsigned long *sent, unsigned long *rcvd);
};
// Register (or with null remove) the entry of socket kind type (TYPE_*).
void sockproto_set(int type, const struct sockproto *ops);
// The entry of a kind, or null.
const struct sockproto *sockproto_get(int type);
// The entry of a family, or null.
const struct sockfamily *sockfamily_get(int family);

// --- address families ---
//
// Each network family (Internet, AX.25, NET/ROM) tells the core what its
// addresses look like. Families register before main() from their own
// files, so the listing and automatic binding work from the first socket.
struct sockfamily {
    // The address an unbound socket is bound to, into addr (SOCKSIZE bytes,
    // zeroed by the caller). Never waits.
    void (*any)(char *addr);
    // The printable form of addr (this family's sockaddr, SOCKSIZE bytes)
    // into text (size bytes, always terminated). Never waits.
    void (*format)(const char *addr, char *text, size_t size);
};
// Register the entry of family (AF_*_K).
void sockfamily_set(int family, const struct sockfamily *ops);
// Close reasons of a connection kind: sockerr() shows texts[up->errcodes[0]]
// (its number when beyond n) once the control block is gone. Registered by
// the kind before main().
void sockreasons_set(int type, const char *const *texts, unsigned n);

// Wait on event for a change affecting socket s, the record with this
// serial. The record again, or null with errno: the alert value, or EBADF
// when the socket was closed meanwhile.
struct usock *sock_wait(int s, uint64_t serial, void *event);
// Bind an unbound socket to its family's "any" address (Lport for Internet
// kinds). 0 or -1.
int sock_autobind(struct usock *up);

#endif

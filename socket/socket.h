// Sockets: the one interface through which processes use every transport.
//
// A socket is a small integer (from 128) naming a struct usock. Protocol
// control blocks carry the socket number in their `user` field and call the
// socket layer's receive/transmit/state upcalls, which wake processes that
// pwait() on the usock record. Local stream/datagram sockets (the pipes
// behind every session) and file sockets are implemented here; the network
// kinds plug in through their protocol modules and fail with EOPNOTSUPP or
// ENOTCONN until those are linked in.
//
// All calls return -1 with errno set on failure; EBADF for a number that
// names no socket. Calls that wait do so with pwait() on the usock record,
// so every other process may run before they return.
#ifndef KROV_SOCKET_SOCKET_H
#define KROV_SOCKET_SOCKET_H

#include <cstdint>
#include <ctime>
#include <cstdio>

#include "kernel/kernel.h"

struct mbuf;
struct lzw;
struct rdyq;
struct tcb;

// Address families and socket kinds as the callers name them.
#define AF_INET_K 0
#define AF_AX25_K 1
#define AF_NETROM_K 2
#define AF_LOCAL_K 3
#define AF_FILE_K 4
#define SOCK_STREAM_K 0
#define SOCK_DGRAM_K 1
#define SOCK_RAW_K 2
#define SOCK_SEQPACKET_K 3

// Socket kinds (usock.type), index into Socktypes.
#define NOTUSED 0
#define TYPE_TCP 1
#define TYPE_UDP 2
#define TYPE_AX25I 3
#define TYPE_AX25UI 4
#define TYPE_RAW 5
#define TYPE_NETROML3 6
#define TYPE_NETROML4 7
#define TYPE_LOCAL_STREAM 8
#define TYPE_LOCAL_DGRAM 9
#define TYPE_FILE 10
extern const char *const Socktypes[];

#define SOCKSIZE 16 // every socket address is 16 bytes

// Stream modes (usock.flag).
#define SOCK_BINARY 0
#define SOCK_ASCII 1

#define LOC_STREAM_HIWAT 2048 // bytes waiting before a local stream writer blocks
#define LOC_DGRAM_HIWAT 5     // packets

// One end of a local socket.
struct loc {
    struct usock *peer; // where this socket's writes go; null once the peer closed
    struct mbuf *q;     // data waiting to be read by this end
    int hiwat;          // bytes (stream) or packets (datagram)
    int flags;          // LOC_SHUTDOWN: close as soon as q drains
};
#define LOC_SHUTDOWN 1

struct usock {
    struct usock *next;
    int number;
    struct proc *owner;
    int refcnt;
    char noblock;
    char type;
    int rdysock;
    union {
        void *p;
        struct tcb *tcb;
        struct ax25_cb *ax25;
        struct udp_cb *udp;
        struct raw_ip *rip;
        struct nr4cb *nr4;
        struct loc *local;
        FILE *fp;
    } cb;
    char *name;
    int namelen;
    char *peername;
    int peernamelen;
    char errcodes[4];
    struct mbuf *obuf;
    struct mbuf *ibuf;
    char eol[3];
    int flag;
    int flush;
    struct lzw *zout;
    struct lzw *zin;
    struct proc *look;
    time_t created;
    // Kept beyond the classic record:
    uint64_t serial;    // unique per record, never reused (numbers are)
    char crseen;        // recvchar returned the first eol character as a line
                        // end: a following LF or NUL belongs to it and is dropped
    struct rdyq *rdyq;  // listener: connections waiting for k_accept, or null
};

struct sockaddr_in_k {    // Internet address
    int16_t sin_family;   // AF_INET_K
    uint16_t sin_port;    // host order
    uint32_t sin_addr;    // host order
    char sin_zero[8];
};
struct sockaddr_ax {
    int16_t sax_family;   // AF_AX25_K
    char ax25_addr[7];    // shifted wire form
    char iface[7];        // interface name, NUL-terminated; empty = any
};
struct nr4_addr {
    char user[7];
    char node[7];
};
struct sockaddr_nr {
    int16_t nr_family;    // AF_NETROM_K
    struct nr4_addr nr_addr;
};

// One TCP service started by start_tcp().
struct inet {
    struct inet *next;
    struct tcb *tcb;  // the listening control block
    char *name;       // name of the per-connection process
    int stack;        // its stack size, 16-bit words
    procfunc task;    // runs task(s, 0, 0) for every connection
    uint16_t port;    // the listener's local port, the service's key
};

// What the TCP module lends start_tcp(), stop_tcp() and i_upcall(); null
// until TCP is linked in (start_tcp() then fails with EOPNOTSUPP). All run
// in the caller's process and never wait.
struct tcp_server {
    // Open a server (cloning) listener on (any address, port) with no socket
    // (user -1) and state upcall i_upcall. The block, or null with errno set.
    struct tcb *(*listen)(uint16_t port);
    // Close tcb in order (close_tcp). For a listener its i_upcall (Listen ->
    // Closed) then deletes it, possibly before this returns.
    void (*close)(struct tcb *tcb);
    // Delete tcb (del_tcp).
    void (*del)(struct tcb *tcb);
    // The connection's local and remote endpoints as Internet addresses.
    void (*conn)(const struct tcb *tcb, struct sockaddr_in_k *local, struct sockaddr_in_k *remote);
    // Give tcb to socket s: user = s and the socket layer's three upcalls.
    void (*attach)(struct tcb *tcb, int s);
};
extern const struct tcp_server *Tcp_server;

// TCP state numbers i_upcall acts on: TCP_CLOSED and TCP_LISTEN of
// inet/tcp.h (kept apart so this header needs no TCP one; socktcp.cpp
// checks that they agree).
#define I_TCP_CLOSED 1
#define I_TCP_LISTEN 2

#define SOCK_BACKLOG 16 // connections one listener holds before k_accept

extern struct usock *Usock;     // socket list in creation order (= number order)
extern uint16_t Lport;          // next automatic Internet port (1024..65535)
extern int Axi_sock;            // the one socket that may listen for AX.25 connections
extern int stdoutSock;          // file socket on the host's standard output, -1 none
extern struct inet *Inet_list;  // services started with start_tcp()
extern long Sock_rdydrops;      // connections refused because a listener's queue was full

// Every call runs in the calling process. Those marked "waits" pwait() on the
// usock record (or, for local flow control, on the peer's) and so let every
// other process run first; a nonzero alert ends the wait with -1 and that
// value in errno, and a socket closed meanwhile gives EBADF.

// A new socket of family af (AF_*_K) and kind type (SOCK_*_K); protocol is
// the IP protocol number for raw IP. Numbered one above the last socket in
// the list, 128 for the first. Errors: EAFNOSUPPORT (97) for an unknown
// family (files come only from sockfopen), ESOCKTNOSUPPORT (94) for a kind
// the family lacks, EMFILE when no record can be had. Owned by Curproc.
int k_socket(int af, int type, int protocol);
// A File socket writing to filename; mode must contain w, W, a or A (else
// EINVAL) and is handed to fopen in lower case. -1 with fopen's errno.
int sockfopen(const char *filename, const char *mode);
// A File socket on the host's stdout named "stdout", kept in stdoutSock.
// Closing it flushes stdout but never closes it.
int stdoutsockfopen(void);
// Set the local address (namelen 0..16 bytes, copied). EINVAL for local
// sockets, EFAULT for a null name, EAFNOSUPPORT if already bound or the
// address doesn't fit the kind.
int k_bind(int s, const char *name, int namelen);
// Make s a listener (backlog nonzero: a new socket per connection). EINVAL
// for local sockets, EISCONN with a control block, EOPNOTSUPP otherwise and
// for kinds whose protocol is not linked in.
int k_listen(int s, int backlog);
// Active open; waits until the connection is up. EINVAL local, EFAULT null
// address, EAFNOSUPPORT wrong address, EISCONN already connected. Datagram
// kinds only remember the peer.
int k_connect(int s, const char *peername, int peernamelen);
// Waits for a connection on listener s and returns its socket, the oldest
// of those queued (see sock_ready); copies at most *peernamelen bytes of the
// peer address and stores the count. EBADF if the listener's control block
// goes away while waiting.
int k_accept(int s, char *peername, int *peernamelen);
// Receives the next unit of data into *bpp (the caller then owns it; null on
// failure and for kinds without input): what character reads left in ibuf,
// else all of a local stream's queue or one local datagram. Returns its
// length, 0 for File and AX25 UI sockets. Waits while a local socket is empty
// and its peer exists; ENOTCONN once the peer is gone and the queue drained.
// A local end marked by k_shutdown() is closed when nothing is left for it.
// After recvchar() took a carriage return as a line end (crseen), a leading
// LF or NUL of the unit is dropped. bpp may be null to discard. from/fromlen:
// *fromlen is 0 for kinds without sender.
int recv_mbuf(int s, struct mbuf **bpp, int flags, char *from, int *fromlen);
// Sends bp (always consumed, also on failure) after any pending obuf, and
// returns its length. Local kinds queue it for the peer, then wait while the
// peer holds hiwat bytes (stream) or packets (datagram) or more; with
// noblock a full peer gives EWOULDBLOCK and nothing is queued. ENOTCONN
// without a peer or control block; a short File write gives EBADF.
int send_mbuf(int s, struct mbuf *bp, int flags, const char *to, int tolen);
// Copy at most *namelen bytes of the local / remote address and store the
// count; unbound: *namelen 0. No peer: ENOTCONN. Null pointers: EFAULT.
int k_getsockname(int s, char *name, int *namelen);
int k_getpeername(int s, char *name, int *namelen);
// rtx 0: received, not yet read; 1: written, not yet sent on (bytes for
// streams, packets for datagram kinds). -1 for File and AX25 UI, and for a
// local socket whose peer is gone (rtx 1). ENOTCONN without a control block,
// EINVAL for other rtx.
int socklen(int s, int rtx);
// Force retransmission now (TCP, AX25 I, NETROM). EINVAL local, ENOTCONN
// without a control block, EOPNOTSUPP other kinds.
int sockkick(int s);
// The owner; newowner (if not null) becomes the owner. Null with EBADF.
struct proc *sockowner(int s, struct proc *newowner);
// how 0 stop receiving, 1 orderly close, 2 abort. A local socket with data
// still queued for it (or left in ibuf) is only marked and closes when
// drained; otherwise
// local, UDP, raw IP and File sockets are closed here (one reference).
// ENOTCONN without a control block. Never waits.
int k_shutdown(int s, int how);
// Drop one reference; the last one flushes obuf (without waiting for flow
// control), releases the protocol side, wakes every waiter, alerts the
// watcher with ENOTCONN and frees the socket. Never waits.
int close_s(int s);
// Add a reference (a process inheriting s as input or output).
int usesock(int s);
// Abort every socket owned by pp (a dying process); see socket.cpp.
void freesock(struct proc *pp);
// Two local sockets of kind type, each the other's peer, in sv[0], sv[1];
// returns sv[1]. EAFNOSUPPORT unless af is AF_LOCAL_K, EFAULT for null sv,
// ESOCKTNOSUPPORT for a kind other than stream or datagram.
int k_socketpair(int af, int type, int protocol, int sv[]);
// A TCP service on port: every connection gets a new socket and a process
// `name` (stack in 16-bit words) running task(s, 0, 0); the process owns
// nothing until it calls sockowner(). -1 with EOPNOTSUPP until TCP is linked
// in, EADDRINUSE if a service has the port already, the hook's errno if the
// listener cannot be opened. name is copied.
int start_tcp(uint16_t port, const char *name, procfunc task, int stack);
// Close the service on port (its listener; connections already served go
// on). -1 with ENOENT if no service has the port (EOPNOTSUPP without TCP).
int stop_tcp(uint16_t port);
// State upcall of every start_tcp() listener and its clones; runs in the
// process driving TCP and never waits. Acts only on changes from Listen: to
// Closed it deletes the block; otherwise it hands the block to a new socket
// bound to its local endpoint with its remote one as peer, and starts the
// service's process. Without a service for the port, or when no socket or
// process can be had, the connection is closed instead.
void i_upcall(struct tcb *tcb, int oldstate, int newstate);

// For the protocols' state upcalls: an incoming connection on a listener.
// Both run in the process driving the protocol and never wait; the upcall
// yields afterwards, once it is done with its block.
//
// A new socket for a connection arriving on listener `listener` (a cloning
// one): a copy of the listener's kind, owner, modes, eol and flush setting,
// with refcnt 1, no names, no control block and no buffers; the caller gives
// it the block. -1 with ECONNREFUSED when the listener already holds
// SOCK_BACKLOG connections (counted in Sock_rdydrops; the caller refuses the
// connection), EMFILE, EBADF, EINVAL for local and File sockets.
int sock_clone(int listener);
// Queue connection socket ns (a clone, or the listener itself when it does
// not clone) for k_accept on listener, oldest first, with its local and
// remote addresses (16 bytes each, copied; null keeps the present one).
// rdysock shows the oldest. Wakes one waiter on the listener. -1 with
// ECONNREFUSED when SOCK_BACKLOG connections are queued already (counted;
// the caller refuses the connection and closes ns), EBADF for a bad number.
int sock_ready(int listener, int ns, const char *name, const char *peername);
// The record of socket s, or null.
struct usock *itop(int s);
// The lowest socket number above s, or -1; iterate from getnextsocket(0).
int getnextsocket(int s);

#endif

// TCP connections to programs on the host: the byte streams behind KISS over
// TCP (to a modem, and to user programs) and the AGW host protocol.
//
// These are the host's own sockets, not the station's IP stack. Every
// descriptor is non-blocking, so the one host thread never sleeps in it:
//   input:  register_io(fd, &hc->fd) -> owner's reader process pwait(&hc->fd)
//           -> hc_read() (a bounded read)
//   output: hc_send() appends to a bounded queue and writes what the socket
//           takes at once; the rest is written by the "hostio" process,
//           which polls the connections that still hold output.
// A connection whose queue is full refuses the unit (the caller counts the
// loss); one whose socket failed is marked dead and its owner closes it.
#ifndef KROV_IFACE_HOSTCONN_H
#define KROV_IFACE_HOSTCONN_H

#include <cstddef>
#include <string>

struct hostconn {
    int fd = -1;
    bool registered = false; // fd is on the kernel's descriptor wait
    bool dead = false;       // write failed or peer gone: the owner closes it
    std::string out;         // bytes the socket has not taken yet
    size_t outcap = 65536;   // bytes out may hold
    unsigned long outdrops = 0; // units refused because out was full
    unsigned long txbytes = 0, rxbytes = 0;
};

// A non-blocking TCP socket connecting to host:port (numeric or a name the
// host resolves). The descriptor, or -1 with errno; the connection may
// still be in progress (hc_connected tells).
int hc_connect(const char *host, int port);
// 1 connected, 0 still trying, -1 failed (errno set).
int hc_connected(int fd);
// A non-blocking listening socket on addr:port (IPv4 dotted quad). The
// descriptor, or -1 with errno.
int hc_listen(const char *addr, int port);
// Takes a waiting connection: descriptor, or -1 when none. peer gets
// "a.b.c.d:port" (at least 24 bytes).
int hc_accept(int lfd, char *peer, size_t peerlen);
// Watches hc->fd: readers wait with pwait(&hc->fd).
void hc_watch(struct hostconn *hc);
// Reads at most len bytes: count, 0 nothing waiting, -1 closed or failed.
long hc_read(struct hostconn *hc, void *buf, size_t len);
// Queues len bytes (all or nothing). 0, or -1 when the queue would pass
// outcap (outdrops counted) or the connection is dead.
int hc_send(struct hostconn *hc, const void *data, size_t len);
// Stops watching, forgets pending output and closes the descriptor.
void hc_close(struct hostconn *hc);

#endif

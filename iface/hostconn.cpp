// Host TCP connections: non-blocking sockets with bounded output queues.
#include "iface/hostconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/kernel.h"

// Connections holding output the socket has not taken yet.
static std::vector<struct hostconn *> Pending;
// Created by the first hc_send() that leaves output behind, then kept for good, since hostio()
// never returns.
static struct proc *Hostio;
static int Hostio_wake; // event the writer sleeps on while nothing is pending

#define HOSTIO_POLL_MS 20 // how often a full socket is tried again

static void nodelay(int fd) {
    // Turns off Nagle's algorithm, so small frames are not held back waiting for acknowledgements.
    // A failure is ignored because the connection still works without it.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int hc_connect(const char *host, int port) {
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    char serv[16];
    snprintf(serv, sizeof serv, "%d", port);
    if (getaddrinfo(host, serv, &hints, &res) != 0 || res == nullptr) {
        // getaddrinfo() reports through its own codes and need not set errno, so one is supplied
        // for the caller.
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return -1;
    }
    nodelay(fd);
    int r = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    // EINPROGRESS is the normal answer of a non-blocking connect; hc_connected() learns the
    // outcome later. For real errors errno is saved, as close() may change it.
    if (r < 0 && errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int hc_connected(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    // A refused connection also makes the socket ready, so only SO_ERROR tells success from
    // failure. Reading it clears the error, so callers should act on the first -1.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 1;
}

int hc_listen(const char *addr, int port) {
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets a restarted program bind the port again while old connections linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) < 0 || listen(fd, 8) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int hc_accept(int lfd, char *peer, size_t peerlen) {
    struct sockaddr_in sin{};
    socklen_t len = sizeof sin;
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is
    // requested here.
    int fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&sin), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    nodelay(fd);
    char a[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sin.sin_addr, a, sizeof a);
    snprintf(peer, peerlen, "%s:%u", a, ntohs(sin.sin_port));
    return fd;
}

void hc_watch(struct hostconn *hc) {
    if (hc->fd >= 0 && !hc->registered) {
        // The address of hc->fd serves as the wait event, so the struct must not move while it is
        // watched.
        register_io(hc->fd, &hc->fd);
        hc->registered = true;
    }
}

long hc_read(struct hostconn *hc, void *buf, size_t len) {
    if (hc->fd < 0)
        return -1;
    for (;;) {
        ssize_t n = read(hc->fd, buf, len);
        if (n > 0) {
            hc->rxbytes += static_cast<unsigned long>(n);
            return n;
        }
        // End of stream is mapped to -1 because 0 already means nothing waiting. len must not be
        // 0, or an open connection would look closed.
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Writes what the socket takes now. False when the connection failed.
static bool hc_flush(struct hostconn *hc) {
    while (!hc->out.empty()) {
        // With MSG_NOSIGNAL a vanished peer yields an EPIPE error here instead of a SIGPIPE, which
        // by default ends the whole program.
        ssize_t n = send(hc->fd, hc->out.data(), hc->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            hc->txbytes += static_cast<unsigned long>(n);
            // A send may be partial: if 4 of 10 bytes are taken, the other 6 move to the front for
            // the next round.
            hc->out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        hc->dead = true;
        // Emptying the queue also makes hostio() drop the connection from Pending.
        hc->out.clear();
        return false;
    }
    return true;
}

static void hostio(int, void *, void *) {
    for (;;) {
        if (Pending.empty()) {
            pwait(&Hostio_wake);
            continue;
        }
        // Copied: a flush never waits, but stay safe against closes between
        // passes, which edit Pending.
        std::vector<struct hostconn *> now = Pending;
        for (struct hostconn *hc : now) {
            // An entry of the copy may have been closed meanwhile, so its pointer is only
            // compared, not followed, until it is found in Pending.
            if (std::find(Pending.begin(), Pending.end(), hc) == Pending.end())
                continue;
            hc_flush(hc);
            if (hc->out.empty())
                Pending.erase(std::find(Pending.begin(), Pending.end(), hc));
        }
        if (!Pending.empty())
            k_pause(HOSTIO_POLL_MS);
    }
}

int hc_send(struct hostconn *hc, const void *data, size_t len) {
    if (hc->fd < 0 || hc->dead)
        return -1;
    // A unit is taken whole or not at all, so the stream never carries part of one: with 65000
    // bytes queued and a cap of 65536, 600 more are refused.
    if (hc->out.size() + len > hc->outcap) {
        hc->outdrops++;
        return -1;
    }
    bool was_empty = hc->out.empty();
    hc->out.append(static_cast<const char *>(data), len);
    if (!was_empty)
        return 0; // already waiting on the writer, which keeps the order
    if (!hc_flush(hc))
        return -1;
    // Reached only if the queue was empty before, so a connection enters Pending once. Between
    // calls, leftover output means it is listed there.
    if (!hc->out.empty()) {
        Pending.push_back(hc);
        if (Hostio == nullptr)
            Hostio = newproc("hostio", 256, hostio, 0, nullptr, nullptr, 0);
        k_psignal(&Hostio_wake, 1);
    }
    return 0;
}

void hc_close(struct hostconn *hc) {
    // Comes first so that the writer keeps no pointer to a connection its owner may free next.
    auto it = std::find(Pending.begin(), Pending.end(), hc);
    if (it != Pending.end())
        Pending.erase(it);
    if (hc->registered) {
        // Must precede close(), after which the system may give the same number to a new
        // descriptor.
        unregister_io(hc->fd);
        hc->registered = false;
    }
    if (hc->fd >= 0)
        close(hc->fd);
    // Makes a second hc_close() harmless and lets hc_read() and hc_send() fail at once.
    hc->fd = -1;
    hc->out.clear();
}

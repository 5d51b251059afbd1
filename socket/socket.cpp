// The socket table and the Berkeley-style calls on it.
//
// k_socket()/k_socketpair()/sockfopen() -> [k_bind, k_connect, send_mbuf,
// recv_mbuf]* -> k_shutdown() and/or close_s(). Every call runs in the
// calling process. Waits are pwait() on the usock record (a local writer
// waits on its peer's record); whoever changes what a waiter tests signals
// that address, and every waiter looks its socket up again by number when it
// wakes, because the record may have been freed while it slept.
//
// The local kinds (one-socket pipes and pairs) and the File kind are complete
// here. The network kinds are created with their type and no control block;
// their protocol's socket file plugs in through a struct sockproto entry
// (sockint.h). Without one every call that needs a control block fails as it
// does for a connection that has gone: ENOTCONN, or EOPNOTSUPP where nothing
// could help.
//
// Socket records are touched only in process context (upcalls included), so
// the list needs no interrupt masking; the process tables walked by
// sock_proclive() do.
//
// Numbers are reused, records' addresses too; what identifies one socket
// over time is its serial. A listener queues arriving connections (at most
// SOCK_BACKLOG) in its rdyq: sock_clone() -> sock_ready() -> k_accept().
// start_tcp() services reach TCP only through the Tcp_server hooks.
#include "socket/socket.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <cstring>

#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "socket/sockint.h"
#include "socket/sockio.h"

static_assert(EAFNOSUPPORT == 97 && ESOCKTNOSUPPORT == 94, "host error numbers callers rely on");
static_assert(sizeof(struct sockaddr_in_k) == SOCKSIZE);
static_assert(sizeof(struct sockaddr_ax) == SOCKSIZE);
static_assert(sizeof(struct sockaddr_nr) == SOCKSIZE);

const char *const Socktypes[] = {"Not Used", "TCP",     "UDP",    "AX25 I", "AX25 UI", "Raw IP",
                                 "NETROM3",  "NETROM", "Loc St", "Loc Dg", "File"};

struct usock *Usock;
uint16_t Lport = 1024;
int Axi_sock = -1;
int stdoutSock = -1;
struct inet *Inet_list;
const struct tcp_server *Tcp_server;
long Sock_rdydrops;

#define FIRST_SOCKET 128

static uint64_t Next_serial = 1; // 64 bits: never wraps in practice

// Every socket by number, beside the list (which keeps the listings' order):
// itop() runs on every socket call, and a walk of the list made each call
// cost in proportion to the sockets open. Usock_last is the list's tail.
static std::unordered_map<int, struct usock *> &sock_index() {
    static std::unordered_map<int, struct usock *> m;
    return m;
}
static struct usock *Usock_last;

// Connections waiting for k_accept on one listener, oldest first. Entries
// carry the serial, so a connection closed meanwhile (and its number
// reused) is skipped rather than handed out.
struct rdyq {
    int head; // index of the oldest entry
    int cnt;  // entries in use
    struct {
        int s;
        uint64_t serial;
    } e[SOCK_BACKLOG];
};

static int sock_send(struct usock *up, struct mbuf *bp, const char *to, int tolen, int wait);
static int autobind(struct usock *up);

static const struct sockproto *Sockprotos[TYPE_FILE + 1];

void sockproto_set(int type, const struct sockproto *ops) {
    if (type > 0 && type <= TYPE_FILE)
        Sockprotos[type] = ops;
}

const struct sockproto *sockproto_get(int type) {
    return type > 0 && type <= TYPE_FILE ? Sockprotos[type] : nullptr;
}

static const struct sockfamily *Sockfamilies[AF_FILE_K + 1];

void sockfamily_set(int family, const struct sockfamily *ops) {
    if (family >= 0 && family <= AF_FILE_K)
        Sockfamilies[family] = ops;
}

const struct sockfamily *sockfamily_get(int family) {
    return family >= 0 && family <= AF_FILE_K ? Sockfamilies[family] : nullptr;
}

int sock_autobind(struct usock *up) {
    return autobind(up);
}

static bool is_local(const struct usock *up) {
    return up->type == TYPE_LOCAL_STREAM || up->type == TYPE_LOCAL_DGRAM;
}

// The peer's queue is at or above its high-water mark.
static bool loc_full(const struct usock *peer) {
    const struct loc *lp = peer->cb.local;
    if (peer->type == TYPE_LOCAL_STREAM)
        return len_p32(lp->q) >= lp->hiwat;
    return len_q(lp->q) >= lp->hiwat;
}

// Deliberate: a socket is recognised by number and serial, not by number
// (or record address) alone, so that a waiter never takes over a new socket
// that was given its closed socket's number.
struct usock *sock_again(int s, uint64_t serial) {
    struct usock *up = itop(s);
    if (up == nullptr || up->serial != serial) {
        errno = EBADF;
        return nullptr;
    }
    return up;
}

// Wait on event for a change affecting socket s, the record with this
// serial. Returns the record again, or null with errno set: the alert value,
// or EBADF when the socket was closed meanwhile (its number may already name
// a new socket, possibly at the same address).
struct usock *sock_wait(int s, uint64_t serial, void *event) {
    int r = pwait(event);
    if (r != 0) {
        errno = r;
        return nullptr;
    }
    return sock_again(s, serial);
}

bool sock_proclive(const struct proc *pp) {
    if (pp == nullptr)
        return false;
    if (pp == Curproc)
        return true;
    bool found = false;
    int i_state = dirps();
    for (const struct proc *p = Rdytab; p != nullptr && !found; p = p->next)
        found = p == pp;
    for (const struct proc *p = Susptab; p != nullptr && !found; p = p->next)
        found = p == pp;
    for (int i = 0; i < NPHASH && !found; i++)
        for (const struct proc *p = Waittab[i]; p != nullptr && !found; p = p->next)
            found = p == pp;
    restore(i_state);
    return found;
}

// --- creation ---

// A new record of kind type at the end of the list, with the defaults every
// kind shares. The record comes from the host allocator directly: running out
// of sockets is an error the caller can report, not a reason to restart.
static struct usock *sock_new(char type) {
    auto *up = static_cast<struct usock *>(calloc(1, sizeof(struct usock)));
    if (up == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    if (type == TYPE_LOCAL_STREAM || type == TYPE_LOCAL_DGRAM) {
        auto *lp = static_cast<struct loc *>(calloc(1, sizeof(struct loc)));
        if (lp == nullptr) {
            free(up);
            errno = EMFILE;
            return nullptr;
        }
        lp->peer = up; // alone it is a pipe: what it sends, it receives
        lp->hiwat = type == TYPE_LOCAL_STREAM ? LOC_STREAM_HIWAT : LOC_DGRAM_HIWAT;
        up->cb.local = lp;
    }
    up->type = type;
    up->refcnt = 1;
    up->owner = Curproc;
    up->rdysock = -1;
    up->flag = SOCK_BINARY;
    up->flush = '\n';
    up->created = time(nullptr);
    up->serial = Next_serial++;
    switch (type) {
    case TYPE_TCP:
        memcpy(up->eol, "\r\n", 2);
        break;
    case TYPE_AX25I:
    case TYPE_NETROML3:
    case TYPE_NETROML4:
        up->eol[0] = '\r';
        break;
    default:
        break; // empty for the other kinds
    }

    // Numbered one above the newest, appended: the list stays in number order.
    if (Usock == nullptr)
        Usock_last = nullptr;
    int number = Usock_last != nullptr ? Usock_last->number + 1 : FIRST_SOCKET;
    up->number = number;
    if (Usock_last != nullptr)
        Usock_last->next = up;
    else
        Usock = up;
    Usock_last = up;
    sock_index()[number] = up;
    return up;
}

int k_socket(int af, int type, int protocol) {
    char kind;
    switch (af) {
    case AF_INET_K:
        if (type == SOCK_STREAM_K)
            kind = TYPE_TCP;
        else if (type == SOCK_DGRAM_K)
            kind = TYPE_UDP;
        else if (type == SOCK_RAW_K)
            kind = TYPE_RAW; // the kind's create entry attaches the receiver
        else
            return fail(ESOCKTNOSUPPORT);
        break;
    case AF_AX25_K:
        if (type == SOCK_STREAM_K)
            kind = TYPE_AX25I;
        else if (type == SOCK_DGRAM_K)
            kind = TYPE_AX25UI;
        else
            return fail(ESOCKTNOSUPPORT);
        break;
    case AF_NETROM_K:
        if (type != SOCK_SEQPACKET_K)
            return fail(ESOCKTNOSUPPORT);
        kind = TYPE_NETROML4;
        break;
    case AF_LOCAL_K:
        if (type == SOCK_STREAM_K)
            kind = TYPE_LOCAL_STREAM;
        else if (type == SOCK_DGRAM_K)
            kind = TYPE_LOCAL_DGRAM;
        else
            return fail(ESOCKTNOSUPPORT);
        break;
    default: // files come only from sockfopen()
        return fail(EAFNOSUPPORT);
    }
    struct usock *up = sock_new(kind);
    if (up == nullptr)
        return -1;
    const struct sockproto *ops = sockproto_get(kind);
    if (ops != nullptr && ops->create != nullptr && ops->create(up, protocol) == -1) {
        int err = errno;
        const int s = up->number;
        close_s(s);
        return fail(err);
    }
    return up->number;
}

int k_socketpair(int af, int type, int protocol, int sv[]) {
    if (af != AF_LOCAL_K)
        return fail(EAFNOSUPPORT);
    if (sv == nullptr)
        return fail(EFAULT);
    if (type != SOCK_STREAM_K && type != SOCK_DGRAM_K)
        return fail(ESOCKTNOSUPPORT);
    int a = k_socket(af, type, protocol);
    if (a == -1)
        return -1;
    int b = k_socket(af, type, protocol);
    if (b == -1) {
        int err = errno;
        close_s(a);
        return fail(err);
    }
    struct usock *ua = itop(a), *ub = itop(b);
    ua->cb.local->peer = ub;
    ub->cb.local->peer = ua;
    sv[0] = a;
    sv[1] = b;
    return b;
}

// A File socket on fp: its name is the file name, and its peer name family 4
// followed by the name so that psocket() shows it.
static int file_socket(FILE *fp, const char *filename) {
    struct usock *up = sock_new(TYPE_FILE);
    if (up == nullptr)
        return -1;
    up->cb.fp = fp;
    size_t n = strlen(filename);
    up->name = k_strdup(filename);
    up->namelen = clamp_int(static_cast<long>(n) + 1);
    up->peernamelen = clamp_int(static_cast<long>(n) + 3);
    up->peername = static_cast<char *>(mallocw(n + 3));
    int16_t family = AF_FILE_K;
    memcpy(up->peername, &family, sizeof family);
    memcpy(up->peername + 2, filename, n + 1);
    return up->number;
}

int sockfopen(const char *filename, const char *mode) {
    if (filename == nullptr || mode == nullptr || strpbrk(mode, "wWaA") == nullptr)
        return fail(EINVAL);
    // The host only knows lower-case mode letters.
    char hmode[8];
    size_t i = 0;
    for (; mode[i] != '\0' && i < sizeof hmode - 1; i++)
        hmode[i] = static_cast<char>(tolower(static_cast<unsigned char>(mode[i])));
    hmode[i] = '\0';
    FILE *fp = fopen(filename, hmode);
    if (fp == nullptr)
        return -1;
    int s = file_socket(fp, filename);
    if (s == -1) {
        int err = errno;
        fclose(fp);
        return fail(err);
    }
    return s;
}

int stdoutsockfopen(void) {
    int s = file_socket(stdout, "stdout");
    if (s != -1)
        stdoutSock = s;
    return s;
}

// --- lookup and references ---

struct usock *itop(int s) {
    if (s < FIRST_SOCKET)
        return nullptr;
    const auto &m = sock_index();
    auto it = m.find(s);
    return it == m.end() ? nullptr : it->second;
}

int getnextsocket(int s) {
    // The list is in creation order, which is ascending number order, so
    // from a live socket the next one is its successor: a walk over every
    // socket (freesock, the listings) stays linear, not quadratic.
    if (const struct usock *cur = itop(s); cur != nullptr)
        return cur->next != nullptr ? cur->next->number : -1;
    for (struct usock *up = Usock; up != nullptr; up = up->next)
        if (up->number > s)
            return up->number;
    return -1;
}

int usesock(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    up->refcnt++;
    return 0;
}

struct proc *sockowner(int s, struct proc *newowner) {
    struct usock *up = itop(s);
    if (up == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    struct proc *old = up->owner;
    if (newowner != nullptr)
        up->owner = newowner;
    return old;
}

// --- addresses ---

static int16_t addr_family(const char *name, int namelen) {
    int16_t family = -1;
    if (namelen >= static_cast<int>(sizeof family))
        memcpy(&family, name, sizeof family);
    return family;
}

// Does the address fit the kind? Connection kinds need their own family and
// a full-size address; the others take any.
static bool checkaddr(const struct usock *up, const char *name, int namelen) {
    int want;
    switch (up->type) {
    case TYPE_TCP:
    case TYPE_UDP:
        want = AF_INET_K;
        break;
    case TYPE_AX25I:
        want = AF_AX25_K;
        break;
    case TYPE_NETROML3:
    case TYPE_NETROML4:
        want = AF_NETROM_K;
        break;
    default:
        return true;
    }
    return namelen == SOCKSIZE && addr_family(name, namelen) == want;
}

int k_bind(int s, const char *name, int namelen) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (is_local(up))
        return fail(EINVAL);
    if (name == nullptr)
        return fail(EFAULT);
    // Every socket address is at most SOCKSIZE bytes; more can't be ours.
    if (up->name != nullptr || namelen < 0 || namelen > SOCKSIZE || !checkaddr(up, name, namelen))
        return fail(EAFNOSUPPORT);
    const struct sockproto *ops = sockproto_get(up->type);
    if (up->type == TYPE_UDP && (ops == nullptr || ops->bind == nullptr))
        return fail(EOPNOTSUPP); // binding is what opens a UDP endpoint
    up->name = static_cast<char *>(mallocw(SOCKSIZE));
    memset(up->name, 0, SOCKSIZE);
    memcpy(up->name, name, static_cast<size_t>(namelen));
    up->namelen = namelen;
    if (ops != nullptr && ops->bind != nullptr && ops->bind(up) == -1) {
        int err = errno;
        k_free(up->name);
        up->name = nullptr;
        up->namelen = 0;
        return fail(err);
    }
    return 0;
}

// Bind an unbound socket to its family's "any" address.
static int autobind(struct usock *up) {
    char addr[SOCKSIZE] = {};
    int family;
    switch (up->type) {
    case TYPE_TCP:
    case TYPE_UDP:
    case TYPE_RAW:
        family = AF_INET_K;
        break;
    case TYPE_AX25I:
    case TYPE_AX25UI:
        family = AF_AX25_K;
        break;
    case TYPE_NETROML3:
    case TYPE_NETROML4:
        family = AF_NETROM_K;
        break;
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DGRAM:
    case TYPE_FILE:
        return 0;
    default:
        return fail(EINVAL);
    }
    const struct sockfamily *ops = sockfamily_get(family);
    if (ops == nullptr || ops->any == nullptr)
        return fail(EAFNOSUPPORT);
    ops->any(addr);
    return k_bind(up->number, addr, SOCKSIZE);
}

static int copy_addr(const char *addr, int addrlen, char *name, int *namelen) {
    int n = addr == nullptr ? 0 : addrlen;
    if (n > *namelen)
        n = *namelen < 0 ? 0 : *namelen;
    if (n > 0)
        memcpy(name, addr, static_cast<size_t>(n));
    *namelen = n;
    return 0;
}

int k_getsockname(int s, char *name, int *namelen) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (name == nullptr || namelen == nullptr)
        return fail(EFAULT);
    return copy_addr(up->name, up->namelen, name, namelen);
}

int k_getpeername(int s, char *name, int *namelen) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (name == nullptr || namelen == nullptr)
        return fail(EFAULT);
    if (up->peername == nullptr)
        return fail(ENOTCONN);
    return copy_addr(up->peername, up->peernamelen, name, namelen);
}

// --- connections ---

int k_listen(int s, int backlog) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (is_local(up))
        return fail(EINVAL);
    if (up->cb.p != nullptr)
        return fail(EISCONN);
    if (up->type == TYPE_AX25I && s != Axi_sock)
        return fail(EOPNOTSUPP);
    const struct sockproto *ops = sockproto_get(up->type);
    if (ops == nullptr || ops->listen == nullptr)
        return fail(EOPNOTSUPP);
    if (up->name == nullptr && autobind(up) == -1)
        return -1;
    return ops->listen(up, backlog);
}

static void forget_peer(struct usock *up) {
    k_free(up->peername);
    up->peername = nullptr;
    up->peernamelen = 0;
}

int k_connect(int s, const char *peername, int peernamelen) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (is_local(up))
        return fail(EINVAL);
    if (peername == nullptr)
        return fail(EFAULT);
    if (peernamelen < 0 || peernamelen > SOCKSIZE || !checkaddr(up, peername, peernamelen))
        return fail(EAFNOSUPPORT);
    if (up->cb.p != nullptr && up->type != TYPE_RAW && up->type != TYPE_NETROML3)
        return fail(EISCONN);

    forget_peer(up);
    up->peername = static_cast<char *>(mallocw(SOCKSIZE));
    memset(up->peername, 0, SOCKSIZE);
    memcpy(up->peername, peername, static_cast<size_t>(peernamelen));
    up->peernamelen = peernamelen;
    if (up->name == nullptr && autobind(up) == -1) {
        int err = errno;
        forget_peer(up);
        return fail(err);
    }
    switch (up->type) {
    case TYPE_UDP:
    case TYPE_RAW:
    case TYPE_AX25UI:
        return 0; // datagrams: the remembered peer is all there is
    case TYPE_TCP:
    case TYPE_AX25I:
    case TYPE_NETROML3:
    case TYPE_NETROML4:
    default: {
        const struct sockproto *ops = sockproto_get(up->type);
        if (ops == nullptr || ops->connect == nullptr) {
            forget_peer(up);
            return fail(EOPNOTSUPP);
        }
        const uint64_t serial = up->serial;
        if (ops->connect(&up) == 0)
            return 0;
        int err = errno;
        if ((up = sock_again(s, serial)) != nullptr)
            forget_peer(up);
        return fail(err);
    }
    }
}

// --- listeners ---

// Drop entries whose socket has been closed, keeping the order.
static void rdyq_prune(struct rdyq *q) {
    int kept = 0;
    for (int i = 0; i < q->cnt; i++) {
        const auto &e = q->e[(q->head + i) % SOCK_BACKLOG];
        if (sock_again(e.s, e.serial) != nullptr)
            q->e[(q->head + kept++) % SOCK_BACKLOG] = e;
    }
    q->cnt = kept;
}

static bool rdyq_full(struct usock *lp) {
    if (lp->rdyq == nullptr || lp->rdyq->cnt < SOCK_BACKLOG)
        return false;
    rdyq_prune(lp->rdyq);
    return lp->rdyq->cnt >= SOCK_BACKLOG;
}

// The oldest queued connection that still exists, taken off the queue, or
// -1. rdysock follows the head.
static int rdyq_take(struct usock *lp) {
    struct rdyq *q = lp->rdyq;
    int ns = -1;
    while (q != nullptr && q->cnt > 0 && ns == -1) {
        const auto e = q->e[q->head];
        q->head = (q->head + 1) % SOCK_BACKLOG;
        q->cnt--;
        if (sock_again(e.s, e.serial) != nullptr)
            ns = e.s;
    }
    lp->rdysock = q != nullptr && q->cnt > 0 ? q->e[q->head].s : -1;
    return ns;
}

int sock_clone(int listener) {
    struct usock *lp = itop(listener);
    if (lp == nullptr)
        return fail(EBADF);
    if (is_local(lp) || lp->type == TYPE_FILE)
        return fail(EINVAL);
    // Refused before a socket exists, so the protocol has nothing to undo.
    if (rdyq_full(lp)) {
        Sock_rdydrops++;
        return fail(ECONNREFUSED);
    }
    struct usock *np = sock_new(lp->type);
    if (np == nullptr)
        return -1;
    // Settings only: names, buffers, compression, the watcher, the queue and
    // the references belong to one socket and are never shared.
    np->owner = lp->owner;
    np->noblock = lp->noblock;
    np->flag = lp->flag;
    np->flush = lp->flush;
    memcpy(np->eol, lp->eol, sizeof np->eol);
    return np->number;
}

// A 16-byte address replacing *field.
static void set_addr(char **field, int *len, const char *addr) {
    k_free(*field);
    *field = static_cast<char *>(mallocw(SOCKSIZE));
    memcpy(*field, addr, SOCKSIZE);
    *len = SOCKSIZE;
}

int sock_ready(int listener, int ns, const char *name, const char *peername) {
    struct usock *lp = itop(listener);
    struct usock *np = itop(ns);
    if (lp == nullptr || np == nullptr)
        return fail(EBADF);
    // Deliberate: a listener keeps every connection that arrives before
    // k_accept, up to SOCK_BACKLOG, instead of only the last one; the ones
    // it replaced used to be lost with their sockets still allocated.
    if (rdyq_full(lp)) {
        Sock_rdydrops++;
        return fail(ECONNREFUSED);
    }
    if (lp->rdyq == nullptr)
        lp->rdyq = static_cast<struct rdyq *>(callocw(1, sizeof(struct rdyq)));
    if (name != nullptr)
        set_addr(&np->name, &np->namelen, name);
    if (peername != nullptr)
        set_addr(&np->peername, &np->peernamelen, peername);
    struct rdyq *q = lp->rdyq;
    auto &e = q->e[(q->head + q->cnt) % SOCK_BACKLOG];
    e.s = ns;
    e.serial = np->serial;
    q->cnt++;
    lp->rdysock = q->e[q->head].s;
    k_psignal(lp, 1);
    return 0;
}

int k_accept(int s, char *peername, int *peernamelen) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (is_local(up))
        return fail(EINVAL);
    if (up->cb.p == nullptr ||
        (up->type != TYPE_TCP && up->type != TYPE_AX25I && up->type != TYPE_NETROML4))
        return fail(EOPNOTSUPP);
    const uint64_t serial = up->serial;
    int ns;
    while ((ns = rdyq_take(up)) == -1) {
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
        if (up->cb.p == nullptr)
            return fail(EBADF);
    }
    struct usock *nup = itop(ns);
    if (peername != nullptr && peernamelen != nullptr)
        copy_addr(nup->peername, nup->peernamelen, peername, peernamelen);
    nup->created = time(nullptr);
    return ns;
}

int sockkick(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (is_local(up))
        return fail(EINVAL);
    switch (up->type) {
    case TYPE_TCP:
    case TYPE_AX25I:
    case TYPE_NETROML4:
        if (up->cb.p == nullptr)
            return fail(ENOTCONN);
        if (const struct sockproto *ops = sockproto_get(up->type); ops != nullptr && ops->kick)
            return ops->kick(up);
        return fail(EOPNOTSUPP);
    default:
        return fail(EOPNOTSUPP);
    }
}

// --- data ---

// Take what is queued for local end up into *bpp: the whole stream, or one
// datagram. Waits while nothing is queued and the peer still exists. On
// success up is still s's record. A marked end is not closed here when this
// takes its last data (the caller may keep a rest), but when a read finds it
// empty.
static int loc_recv(int s, struct usock *up, struct mbuf **bpp) {
    const uint64_t serial = up->serial;
    for (;;) {
        struct loc *lp = up->cb.local;
        if (lp->q != nullptr) {
            struct mbuf *bp;
            if (up->type == TYPE_LOCAL_STREAM) {
                bp = lp->q;
                lp->q = nullptr;
            } else {
                bp = dequeue(&lp->q);
            }
            k_psignal(up, 0); // writers wait on the reader's record
            *bpp = bp;
            return clamp_int(len_p32(bp));
        }
        if (sock_drained(s))
            return fail(ENOTCONN);
        if (lp->peer == nullptr)
            return fail(ENOTCONN);
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
    }
}

bool sock_drained(int s) {
    struct usock *up = itop(s);
    if (up == nullptr || !is_local(up))
        return false;
    struct loc *lp = up->cb.local;
    if (!(lp->flags & LOC_SHUTDOWN) || lp->q != nullptr || up->ibuf != nullptr)
        return false;
    lp->flags &= ~LOC_SHUTDOWN; // one reference is dropped, once
    close_s(s);
    return true;
}

// The first byte of chain bp, or -1 if it holds none.
static int first_byte(const struct mbuf *bp) {
    for (; bp != nullptr; bp = bp->next)
        if (bp->cnt != 0)
            return static_cast<unsigned char>(bp->data[0]);
    return -1;
}

int sock_recv(int s, struct mbuf **bpp, int flags, char *from, int *fromlen, bool keep) {
    (void)flags;
    if (bpp != nullptr)
        *bpp = nullptr;
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (fromlen != nullptr && up->type != TYPE_UDP && up->type != TYPE_RAW &&
        up->type != TYPE_AX25UI)
        *fromlen = 0;
    // At most two passes: the byte dropped for crseen clears it.
    for (;;) {
        struct mbuf *bp = nullptr;
        int r;
        if (up->ibuf != nullptr) {
            bp = up->ibuf;
            up->ibuf = nullptr;
            r = clamp_int(len_p32(bp));
        } else {
            switch (up->type) {
            case TYPE_LOCAL_STREAM:
            case TYPE_LOCAL_DGRAM:
                r = loc_recv(s, up, &bp);
                break;
            case TYPE_FILE:
                return 0;
            case TYPE_AX25UI:
                if (fromlen != nullptr)
                    *fromlen = 0;
                return 0;
            case TYPE_TCP:
            case TYPE_UDP:
            case TYPE_AX25I:
            case TYPE_RAW:
            case TYPE_NETROML3:
            case TYPE_NETROML4:
            default: {
                const struct sockproto *ops = sockproto_get(up->type);
                if (ops == nullptr || ops->recv == nullptr)
                    return fail(ENOTCONN);
                r = ops->recv(&up, &bp, from, fromlen);
                break;
            }
            }
            if (r <= 0)
                return r;
        }
        // Deliberate: the byte after a carriage return that recvchar() took
        // as a line end is dropped only if it is LF or NUL, and whenever it
        // arrives, here when it comes in a new unit. Compressed input is not
        // text here; recvchar() checks the expanded bytes instead.
        if (up->crseen && up->zin == nullptr) {
            up->crseen = 0;
            int c = first_byte(bp);
            if (c == '\n' || c == '\0') {
                pullup(&bp, nullptr, 1);
                if (--r == 0) {
                    free_p(bp);
                    continue;
                }
            }
        }
        if (!keep)
            sock_drained(s); // up may be gone from here on
        if (bpp != nullptr)
            *bpp = bp;
        else
            free_p(bp);
        return r;
    }
}

int recv_mbuf(int s, struct mbuf **bpp, int flags, char *from, int *fromlen) {
    return sock_recv(s, bpp, flags, from, fromlen, false);
}

// Queue bp for up's peer; with wait, then block while the peer is full
// (without wait it is queued whatever the peer holds and noblock says).
static int loc_send(struct usock *up, struct mbuf *bp, int wait) {
    struct usock *peer = up->cb.local->peer;
    if (peer == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    long len = len_p32(bp);
    if (bp == nullptr || (up->type == TYPE_LOCAL_STREAM && len == 0)) {
        free_p(bp); // an empty chunk would read as end of stream
        return 0;
    }
    // Deliberate: a non-blocking writer is refused before anything is
    // queued, so -1 always means "not sent" and a retry duplicates nothing.
    if (wait && up->noblock && loc_full(peer)) {
        free_p(bp);
        return fail(EWOULDBLOCK);
    }
    bp->anext = nullptr;
    if (up->type == TYPE_LOCAL_STREAM)
        append(&peer->cb.local->q, bp);
    else
        enqueue(&peer->cb.local->q, bp);
    k_psignal(peer, 0);
    if (!wait)
        return clamp_int(len);
    const int s = up->number;
    const uint64_t serial = up->serial;
    while ((peer = up->cb.local->peer) != nullptr && loc_full(peer)) {
        if (up->noblock)
            break; // queued already; the next send is refused instead
        if ((up = sock_wait(s, serial, peer)) == nullptr)
            return -1;
    }
    return clamp_int(len);
}

// The kind-specific part of send_mbuf(). wait 0: never block on flow
// control (close_s() uses it for its final flush).
static int sock_send(struct usock *up, struct mbuf *bp, const char *to, int tolen, int wait) {
    if (up->name == nullptr) {
        switch (up->type) {
        case TYPE_UDP:
        case TYPE_RAW:
        case TYPE_AX25UI:
        case TYPE_NETROML4:
            if (autobind(up) == -1) {
                free_p(bp);
                return -1;
            }
            break;
        case TYPE_LOCAL_STREAM:
        case TYPE_LOCAL_DGRAM:
        case TYPE_FILE:
            break;
        default:
            free_p(bp);
            return fail(ENOTCONN);
        }
    }
    switch (up->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DGRAM:
        return loc_send(up, bp, wait);
    case TYPE_FILE: {
        long len = len_p32(bp);
        int r = write_p(up->cb.fp, bp);
        free_p(bp);
        if (r == -1)
            return fail(EBADF);
        if (up->cb.fp == stdout)
            fflush(stdout);
        return clamp_int(len);
    }
    case TYPE_AX25UI:
    case TYPE_NETROML3:
    case TYPE_TCP:
    case TYPE_UDP:
    case TYPE_AX25I:
    case TYPE_RAW:
    case TYPE_NETROML4:
    default: {
        const struct sockproto *ops = sockproto_get(up->type);
        if (ops == nullptr || ops->send == nullptr) {
            free_p(bp);
            return fail(up->type == TYPE_AX25UI || up->type == TYPE_NETROML3 ? EOPNOTSUPP
                                                                            : ENOTCONN);
        }
        return ops->send(up, bp, to, tolen, wait);
    }
    }
}

int send_mbuf(int s, struct mbuf *bp, int flags, const char *to, int tolen) {
    (void)flags;
    struct usock *up = itop(s);
    if (up == nullptr) {
        free_p(bp);
        return fail(EBADF);
    }
    if (up->obuf != nullptr) {
        // Buffered text first, so that the stream keeps its order.
        const uint64_t serial = up->serial;
        usflush(s);
        if ((up = sock_again(s, serial)) == nullptr) {
            free_p(bp);
            return fail(EBADF);
        }
    }
    return sock_send(up, bp, to, tolen, 1);
}

int socklen(int s, int rtx) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (up->cb.p == nullptr)
        return fail(ENOTCONN);
    if (rtx < 0 || rtx > 1)
        return fail(EINVAL);
    switch (up->type) {
    case TYPE_LOCAL_STREAM: {
        const struct loc *lp = up->cb.local;
        if (rtx == 0)
            return clamp_int(static_cast<long>(len_p32(up->ibuf)) + len_p32(lp->q));
        if (lp->peer == nullptr)
            return fail(ENOTCONN);
        return clamp_int(static_cast<long>(len_p32(up->obuf)) + len_p32(lp->peer->cb.local->q));
    }
    case TYPE_LOCAL_DGRAM: {
        const struct loc *lp = up->cb.local;
        if (rtx == 0)
            return len_q(lp->q);
        if (lp->peer == nullptr)
            return fail(ENOTCONN);
        return len_q(lp->peer->cb.local->q);
    }
    case TYPE_FILE:
    case TYPE_AX25UI:
        return fail(EOPNOTSUPP);
    default: {
        const struct sockproto *ops = sockproto_get(up->type);
        if (ops == nullptr || ops->qlen == nullptr)
            return fail(ENOTCONN);
        return ops->qlen(up, rtx);
    }
    }
}

// --- ending ---

int k_shutdown(int s, int how) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (up->cb.p == nullptr)
        return fail(ENOTCONN);
    switch (up->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DGRAM:
        // Unread data for this end keeps it until the reader has it all.
        if (up->cb.local->q != nullptr || up->ibuf != nullptr)
            up->cb.local->flags |= LOC_SHUTDOWN;
        else
            close_s(s);
        break;
    case TYPE_UDP:
    case TYPE_RAW:
    case TYPE_FILE:
        close_s(s);
        break;
    case TYPE_AX25UI:
    case TYPE_NETROML3:
        return fail(EOPNOTSUPP);
    case TYPE_TCP:
    case TYPE_AX25I:
    case TYPE_NETROML4:
    default: {
        const struct sockproto *ops = sockproto_get(up->type);
        if (ops == nullptr || ops->shutdown == nullptr)
            return fail(EOPNOTSUPP);
        if (ops->shutdown(up, how) == -1)
            return -1;
        break;
    }
    }
    k_psignal(up, 0); // only the address is used: up may be freed
    return 0;
}

int close_s(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (--up->refcnt > 0)
        return 0;

    // Nothing below may wait: the record must stay ours until it is freed.
    if (up->obuf != nullptr) {
        if (up->zout != nullptr)
            lzwflush(up);
        struct mbuf *bp = up->obuf;
        up->obuf = nullptr;
        // Deliberate: the final flush does not wait for flow control. The
        // data is queued either way; waiting could block the process that
        // closes (often "killer", for a dying one) until a reader drains.
        if (bp->cnt != 0)
            sock_send(up, bp, nullptr, 0, 0);
        else
            free_p(bp);
    }
    free_p(up->ibuf);
    up->ibuf = nullptr;
    // Before the control block goes: the ratio trace reads its byte counts.
    if (up->zout != nullptr || up->zin != nullptr)
        lzwfree(up);

    switch (up->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DGRAM: {
        struct loc *lp = up->cb.local;
        if (lp->peer != nullptr && lp->peer != up) {
            lp->peer->cb.local->peer = nullptr;
            k_psignal(lp->peer, 0);
        }
        free_q(&lp->q);
        free(lp);
        break;
    }
    case TYPE_FILE:
        if (up->cb.fp == stdout)
            fflush(stdout); // the host's stdout outlives the socket
        else if (up->cb.fp != nullptr)
            fclose(up->cb.fp);
        if (s == stdoutSock)
            stdoutSock = -1;
        break;
    case TYPE_TCP:
    case TYPE_UDP:
    case TYPE_AX25I:
    case TYPE_AX25UI:
    case TYPE_RAW:
    case TYPE_NETROML3:
    case TYPE_NETROML4:
    default:
        if (const struct sockproto *ops = sockproto_get(up->type); ops != nullptr && ops->close)
            ops->close(up);
        break;
    }
    up->cb.p = nullptr;
    k_free(up->name);
    k_free(up->peername);
    if (up->rdyq != nullptr) {
        // Deliberate: connections nobody accepted are aborted with their
        // listener. No one else knows their numbers; kept, they would hold
        // their records and control blocks until the owner dies.
        struct rdyq *q = up->rdyq;
        up->rdyq = nullptr;
        up->rdysock = -1;
        for (int i = 0; i < q->cnt; i++) {
            const auto e = q->e[(q->head + i) % SOCK_BACKLOG];
            if (e.s == s || sock_again(e.s, e.serial) == nullptr)
                continue; // a listener that took the connection itself
            k_shutdown(e.s, 2);
            if (sock_again(e.s, e.serial) != nullptr)
                close_s(e.s);
        }
        k_free(q);
    }
    k_psignal(up, 0);
    // Deliberate: a watcher that has died meanwhile is not alerted.
    if (up->look != nullptr && sock_proclive(up->look))
        alert(up->look, ENOTCONN);

    struct usock *prev = nullptr;
    for (struct usock **pp = &Usock; *pp != nullptr; prev = *pp, pp = &(*pp)->next) {
        if (*pp == up) {
            *pp = up->next;
            if (Usock_last == up)
                Usock_last = prev;
            break;
        }
    }
    sock_index().erase(up->number);
    free(up);
    return 0;
}

// Runs in the process killing pp (pp no longer runs). Iterates by number
// because closing can change the list.
void freesock(struct proc *pp) {
    if (pp == nullptr)
        return;
    for (int s = getnextsocket(0); s != -1; s = getnextsocket(s)) {
        struct usock *up = itop(s);
        if (up == nullptr || up->owner != pp)
            continue;
        const char type = up->type;
        const uint64_t serial = up->serial;
        k_shutdown(s, 2); // up may be freed from here on
        switch (type) {
        case TYPE_LOCAL_STREAM:
        case TYPE_LOCAL_DGRAM:
        case TYPE_UDP:
        case TYPE_RAW:
        case TYPE_FILE:
            break; // k_shutdown closed it, or will when it drains
        default:
            // Deliberate: aborting a connection leaves its socket; nobody
            // but the dead owner would ever close it, so drop the owner's
            // reference too instead of leaking the record.
            if (sock_again(s, serial) != nullptr)
                close_s(s);
            break;
        }
    }
}

// --- TCP servers ---
//
// start_tcp() -> Tcp_server->listen() -> (a SYN: TCP clones the listener)
// -> i_upcall(clone, Listen, SYN received) -> socket + newproc(task).
// stop_tcp() -> Tcp_server->close(listener) -> i_upcall(Listen, Closed) ->
// Tcp_server->del(). Everything here runs in the caller (start_tcp,
// stop_tcp) or in the process driving TCP (i_upcall), and never waits.

static struct inet *inet_find(uint16_t port) {
    for (struct inet *ip = Inet_list; ip != nullptr; ip = ip->next)
        if (ip->port == port)
            return ip;
    return nullptr;
}

// Deliberate: a service is keyed by its port (kept in struct inet), and a
// second service on a port already served is refused with EADDRINUSE
// instead of opening a listener that could never receive a connection.
int start_tcp(uint16_t port, const char *name, procfunc task, int stack) {
    if (Tcp_server == nullptr)
        return fail(EOPNOTSUPP);
    if (name == nullptr || task == nullptr || stack < 0)
        return fail(EINVAL);
    if (inet_find(port) != nullptr)
        return fail(EADDRINUSE);
    struct tcb *tcb = Tcp_server->listen(port);
    if (tcb == nullptr)
        return -1;
    auto *ip = static_cast<struct inet *>(callocw(1, sizeof(struct inet)));
    ip->tcb = tcb;
    ip->name = k_strdup(name);
    ip->stack = stack;
    ip->task = task;
    ip->port = port;
    ip->next = Inet_list;
    Inet_list = ip;
    return 0;
}

int stop_tcp(uint16_t port) {
    struct inet **pp = &Inet_list;
    while (*pp != nullptr && (*pp)->port != port)
        pp = &(*pp)->next;
    struct inet *ip = *pp;
    if (ip == nullptr)
        return fail(Tcp_server == nullptr ? EOPNOTSUPP : ENOENT);
    *pp = ip->next; // unlinked first: closing calls i_upcall at once
    struct tcb *tcb = ip->tcb;
    k_free(ip->name);
    k_free(ip);
    Tcp_server->close(tcb);
    return 0;
}

void i_upcall(struct tcb *tcb, int oldstate, int newstate) {
    if (oldstate != I_TCP_LISTEN || Tcp_server == nullptr)
        return;
    if (newstate == I_TCP_CLOSED) {
        Tcp_server->del(tcb);
        return;
    }
    struct sockaddr_in_k local = {}, remote = {};
    Tcp_server->conn(tcb, &local, &remote);
    local.sin_family = remote.sin_family = AF_INET_K;
    const struct inet *ip = inet_find(local.sin_port);
    int s = ip == nullptr ? -1 : k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        Tcp_server->close(tcb); // no socket owns it: TCP deletes it when closed
        return;
    }
    k_bind(s, reinterpret_cast<const char *>(&local), SOCKSIZE);
    struct usock *up = itop(s);
    set_addr(&up->peername, &up->peernamelen, reinterpret_cast<const char *>(&remote));
    up->cb.tcb = tcb;
    Tcp_server->attach(tcb, s);
    if (newproc(ip->name, static_cast<unsigned>(ip->stack), ip->task, s, nullptr, nullptr, 0) ==
        nullptr) {
        const uint64_t serial = up->serial;
        k_shutdown(s, 2);
        if (sock_again(s, serial) != nullptr)
            close_s(s);
    }
}

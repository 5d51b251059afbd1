// KISS over TCP for user programs: see kissserver.h for the flow.
#include "ax25/kissserver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ax25/ax25.h"
#include "iface/hostconn.h"
#include "iface/iface.h"
#include "iface/kissstream.h"
#include "iface/slip.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

namespace {

// KSD_N must stay last: it sizes both the counters in kserver and the label table, so a new reason
// goes before it and needs a label at the same position.
enum ks_drop {
    KSD_REFUSED,  // connection refused: KS_MAXCLIENTS reached
    KSD_TOOLONG,  // client closed: frame longer than KS_MAXFRAME
    KSD_MALFORMED, // client closed: a data frame that is no AX.25 frame
    KSD_BEHIND,   // client closed: lost KS_MAXBEHIND frames in a row
    KSD_NOPORT,   // frame for a KISS port with no interface (dropped)
    KSD_COMMAND,  // KISS command from a client (ignored)
    KSD_SENDFAIL, // the interface could not send the frame
    KSD_N
};
const char *const Ksd_labels[KSD_N] = {"refused", "toolong", "malformed", "behind",
                                       "noport",  "command", "sendfail"};

// One client slot. The listener fills it, the "kiss client" process reads from it, and ks_tap()
// queues to it from the radio side. A slot counts only while used is true; its old counters stay
// behind after a close until the next connection resets them.
struct ksclient {
    bool used = false;
    struct hostconn conn;
    struct kissdec dec;
    char peer[32] = "";
    struct proc *proc = nullptr;
    int32 since = 0;            // secclock() when it connected
    unsigned long rx = 0, tx = 0; // frames from it, frames to it
    unsigned long lost = 0;     // frames it lost to a full queue
    // Reset by each frame that is queued, so scattered losses add to lost but don't close the
    // client.
    unsigned long behind = 0;   // lost in a row
};

struct kserver {
    bool on = false;
    int port = 0;
    char bind[INET_ADDRSTRLEN] = "";
    struct hostconn listen;     // the listening socket (only fd and registered used)
    // The index is the KISS port number. A null entry below nports is an interface that was
    // detached while the server ran.
    struct iface *ports[KISS_PORTS] = {};
    int nports = 0;
    struct proc *listener = nullptr;
    unsigned long accepted = 0;
    unsigned long drops[KSD_N] = {};
    struct ksclient clients[KS_MAXCLIENTS];
};
struct kserver Ks;

// Frees the slot but doesn't end the process that serves it: ks_client() returns right after this
// call, while ks_stop() must save proc beforehand and kill it.
void ks_closeclient(struct ksclient *c) {
    hc_close(&c->conn);
    c->used = false;
    c->proc = nullptr;
    c->dec = kissdec{};
}

// Radio side: every frame heard on a chosen interface, to every client.
void ks_tap(struct iface *iface, int dir, struct mbuf *bp) {
    if (!Ks.on || dir != AX_TAP_IN)
        return;
    int port = -1;
    for (int i = 0; i < Ks.nports; i++)
        if (Ks.ports[i] == iface) {
            // The first match wins, so an interface named twice is heard under its lower number,
            // though clients can send through either.
            port = i;
            break;
        }
    if (port < 0)
        return;
    uint16 len = len_p(bp);
    // Static keeps 64 KB off the stack of whichever process runs the tap. The length is 16 bits,
    // at most 65535, so it fits.
    static uint8_t flat[65536];
    struct mbuf *copy = nullptr;
    // The tap works on a duplicate because the frame still belongs to the receive path. If the
    // duplicate comes out short, no client gets the frame and no loss is counted.
    if (dup_p(&copy, bp, 0, len) != len) {
        free_p(copy);
        return;
    }
    pullup(&copy, flat, len);
    free_p(copy);
    std::string enc;
    enc.reserve(len * 2u + 4);
    // The port goes in the high four bits of the type byte, so port 2 sends 0x20. The frame is
    // encoded once and the same bytes go to every client.
    kiss_append(enc, port << 4 | KISS_DATA, flat, len);
    for (struct ksclient &c : Ks.clients) {
        if (!c.used || c.conn.dead)
            continue;
        if (hc_send(&c.conn, enc.data(), enc.size()) == 0) {
            c.tx++;
            c.behind = 0;
            continue;
        }
        c.lost++;
        if (++c.behind >= KS_MAXBEHIND) {
            // It has stopped reading: its process closes it.
            Ks.drops[KSD_BEHIND]++;
            c.conn.dead = true;
            // Wakes ks_client(), which sleeps on this address. It then sees dead and closes the
            // slot itself; since dead clients are skipped above, KSD_BEHIND goes up once per
            // client.
            k_psignal(&c.conn.fd, 0);
        }
    }
}

// One client frame. False when the client must be closed.
bool ks_input(struct ksclient *c) {
    const std::string &f = c->dec.frame;
    // The unsigned cast matters where char is signed: 0x80 would become -128, and the shift below
    // would give port -8, which passes the upper range check.
    int type = static_cast<uint8_t>(f[0]);
    if ((type & 0x0f) != KISS_DATA) {
        Ks.drops[KSD_COMMAND]++; // TXDELAY and friends: the station keeps its own
        return true;
    }
    int port = type >> 4;
    if (port >= Ks.nports || Ks.ports[port] == nullptr) {
        Ks.drops[KSD_NOPORT]++;
        return true;
    }
    // Counted before sending, so Rx includes frames that then prove malformed or fail to go out.
    c->rx++;
    int r = ax_sendraw(Ks.ports[port],
                       qdata(f.data() + 1, static_cast<uint16>(f.size() - 1)));
    // Only -2 costs the client its connection. Other negative results are the interface's failure,
    // so they are counted and the client stays.
    if (r == -2) {
        Ks.drops[KSD_MALFORMED]++;
        return false;
    }
    if (r < 0)
        Ks.drops[KSD_SENDFAIL]++;
    return true;
}

void ks_client(int slot, void *, void *) {
    struct ksclient *c = &Ks.clients[slot];
    static char buf[4096]; // never held across a wait
    for (;;) {
        long n = c->conn.dead ? -1 : hc_read(&c->conn, buf, sizeof buf);
        if (n < 0)
            break;
        if (n == 0) {
            // Nothing to read yet. The wait is on the address that ks_tap() signals, so a client
            // marked dead is noticed even if it sends nothing more.
            pwait(&c->conn.fd);
            continue;
        }
        bool ok = true;
        // A bad frame ends the loop at once; the bytes after it in buf are discarded with the
        // connection.
        for (long i = 0; i < n && ok; i++) {
            switch (c->dec.feed(static_cast<uint8_t>(buf[i]))) {
            case kissdec::FRAME:
                ok = ks_input(c);
                break;
            case kissdec::TOOLONG:
                Ks.drops[KSD_TOOLONG]++;
                ok = false;
                break;
            case kissdec::NONE:
                break;
            }
        }
        if (!ok)
            break;
        // Gives other processes a turn after each chunk, so a client that sends without pause
        // can't hold the machine. buf is used up by now, so another client may overwrite it.
        pwait(nullptr);
    }
    ks_closeclient(c);
}

void ks_listener(int, void *, void *) {
    for (;;) {
        char peer[32];
        int fd = hc_accept(Ks.listen.fd, peer, sizeof peer);
        if (fd < 0) {
            pwait(&Ks.listen.fd);
            continue;
        }
        struct ksclient *c = nullptr;
        int slot = 0;
        for (; slot < KS_MAXCLIENTS; slot++)
            if (!Ks.clients[slot].used) {
                c = &Ks.clients[slot];
                break;
            }
        if (c == nullptr) {
            Ks.drops[KSD_REFUSED]++;
            close(fd);
            continue;
        }
        // The host's own buffering stays small, so that KS_OUTCAP is what
        // decides when a client has fallen behind.
        int sndbuf = 65536;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        *c = ksclient{};
        // Claimed before the process is created; if newproc() fails, ks_closeclient() gives the
        // slot and the socket back.
        c->used = true;
        c->conn.fd = fd;
        c->conn.outcap = KS_OUTCAP;
        c->dec.max = KS_MAXFRAME;
        memcpy(c->peer, peer, sizeof c->peer);
        c->since = secclock();
        hc_watch(&c->conn);
        Ks.accepted++;
        c->proc = newproc("kiss client", 512, ks_client, slot, nullptr, nullptr, 0);
        if (c->proc == nullptr)
            ks_closeclient(c);
    }
}

// Clears the entry instead of closing the gap, so other ports keep their numbers: with ports 0, 1
// and 2, detaching 1 leaves 2 as 2.
void ks_detached(struct iface *ifp) {
    for (struct iface *&p : Ks.ports)
        if (p == ifp)
            p = nullptr;
}

void ks_stop(void) {
    if (!Ks.on)
        return;
    // Cleared first so that ks_tap() ignores frames heard during the teardown.
    Ks.on = false;
    for (struct ksclient &c : Ks.clients) {
        if (!c.used)
            continue;
        // Saved because ks_closeclient() clears c.proc. The running process is not killed, as that
        // would cut this loop short.
        struct proc *pp = c.proc;
        ks_closeclient(&c);
        if (pp != nullptr && pp != Curproc)
            killproc(pp);
    }
    if (Ks.listener != nullptr)
        killproc(Ks.listener);
    Ks.listener = nullptr;
    hc_close(&Ks.listen);
}

void ks_show(void) {
    if (!Ks.on) {
        tprintf("KISS server off\n");
        return;
    }
    tprintf("KISS server on %s:%d, %lu connections accepted\n", Ks.bind, Ks.port, Ks.accepted);
    tprintf("Ports:");
    for (int i = 0; i < Ks.nports; i++)
        tprintf(" %d %s", i, Ks.ports[i] != nullptr ? Ks.ports[i]->name : "(detached)");
    tprintf("\nDrops:");
    for (int i = 0; i < KSD_N; i++)
        tprintf(" %s %lu", Ksd_labels[i], Ks.drops[i]);
    tprintf("\n%-22s %10s %8s %8s %8s %8s\n", "Client", "Connected", "Rx", "Tx", "Queued", "Lost");
    for (int i = 0; i < KS_MAXCLIENTS; i++) {
        // Tested afresh for each row, since a client may have gone while the previous row was
        // printing.
        if (!Ks.clients[i].used)
            continue;
        struct ksclient &c = Ks.clients[i];
        char peer[32];
        memcpy(peer, c.peer, sizeof peer);
        unsigned long rx = c.rx, tx = c.tx, lost = c.lost;
        size_t q = c.conn.out.size();
        int32 age = secclock() - c.since;
        // Printing may wait; everything above is copied first.
        tprintf("%-22s %10s %8lu %8lu %8zu %8lu\n", peer, tformat(age), rx, tx, q, lost);
    }
}

bool is_dotted(const char *s) {
    struct in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

} // namespace

int dokissserver(int argc, char *argv[], void *) {
    static bool hooked;
    // The hooks are added once and stay after a stop; ks_tap() checks Ks.on for itself.
    if (!hooked) {
        ax_tap_add(ks_tap);
        if_detach_hook(ks_detached);
        hooked = true;
    }
    if (argc < 2) {
        ks_show();
        return 0;
    }
    if (strcmp(argv[1], "stop") == 0 || strcmp(argv[1], "off") == 0) {
        ks_stop();
        return 0;
    }
    if (Ks.on) {
        tprintf("KISS server already running on port %d\n", Ks.port);
        return 1;
    }
    char *end = nullptr;
    long port = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || port < 1 || port > 65535) {
        tprintf("Port must be from 1 to 65535\n");
        return 1;
    }
    const char *bind = "127.0.0.1";
    int last = argc;
    if (argc > 2 && if_lookup(argv[argc - 1]) == nullptr && is_dotted(argv[argc - 1])) {
        bind = argv[argc - 1];
        last = argc - 1;
    }
    // Collected locally so that a bad name or a failed listen leaves Ks untouched.
    struct iface *ports[KISS_PORTS] = {};
    int n = 0;
    if (last > 2) {
        for (int i = 2; i < last; i++) {
            struct iface *ifp = if_lookup(argv[i]);
            if (ifp == nullptr || ifp->type != CLASS_AX25) {
                tprintf("Interface %s is no AX.25 interface\n", argv[i]);
                return 1;
            }
            if (n == KISS_PORTS) {
                tprintf("At most %d interfaces\n", KISS_PORTS);
                return 1;
            }
            ports[n++] = ifp;
        }
    } else {
        // Stops at KISS_PORTS, so with more AX.25 interfaces than that the most recently attached
        // ones are served.
        for (struct iface *ifp = Ifaces; ifp != nullptr && n < KISS_PORTS; ifp = ifp->next)
            if (ifp->type == CLASS_AX25)
                ports[n++] = ifp;
        // Listed newest first: number them in the order they were attached.
        for (int i = 0; i < n / 2; i++) {
            struct iface *t = ports[i];
            ports[i] = ports[n - 1 - i];
            ports[n - 1 - i] = t;
        }
    }
    int fd = hc_listen(bind, static_cast<int>(port));
    if (fd < 0) {
        tprintf("Can't listen on %s:%ld: %s\n", bind, port, strerror(errno));
        return 1;
    }
    Ks.listen = hostconn{};
    Ks.listen.fd = fd;
    hc_watch(&Ks.listen);
    Ks.port = static_cast<int>(port);
    // strncpy() pads with zeros and the last byte is never written, so the string stays terminated
    // and nothing of a longer earlier address remains.
    strncpy(Ks.bind, bind, sizeof Ks.bind - 1);
    // Copies the whole array, so unused entries become null and no pointer from an earlier run
    // survives.
    memcpy(Ks.ports, ports, sizeof Ks.ports);
    Ks.nports = n;
    Ks.accepted = 0;
    memset(Ks.drops, 0, sizeof Ks.drops);
    Ks.on = true;
    Ks.listener = newproc("kissserver", 512, ks_listener, 0, nullptr, nullptr, 0);
    return 0;
}

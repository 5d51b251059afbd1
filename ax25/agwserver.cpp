// The AGW host protocol server: see agwserver.h for the frame kinds.
#include "ax25/agwserver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "iface/hostconn.h"
#include "iface/iface.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

namespace {

// Length of the fixed header in front of the data in both directions. The code here uses byte 0
// for the port, 4 for the kind, 6 for the pid, 8 and 18 for the two call fields and 28 for the
// data length; agw_send() leaves the remaining bytes zero.
#define AGW_HDR 36
// Width of a call field in the header and in a digipeater list. A call going out fills at most 9
// of the 10 bytes, so the field ends in a zero.
#define AGW_CALL 10
// Size of the arrays agw_ports() fills, so callers must pass that many entries. AX.25 interfaces
// beyond it get no port number.
#define AGW_NPORTS 16

// Indexes Agw.drops and, in the same order, Agd_labels. A new reason goes before AGD_N and needs
// its label at the same place, or agw_show() prints counts under the wrong names.
enum agw_drop {
    AGD_REFUSED,  // connection refused: AGW_MAXCLIENTS reached
    AGD_TOOLONG,  // client closed: data length past AGW_MAXDATA
    AGD_BEHIND,   // client closed: lost AGW_MAXBEHIND frames in a row
    AGD_KIND,     // a kind this server does not know (ignored)
    AGD_PORT,     // a port number with no interface (ignored)
    AGD_CALL,     // a call that does not parse, or is not the client's
    AGD_MALFORMED, // a raw or UI frame that is no AX.25 frame (ignored)
    AGD_SESSFULL, // a connect refused: AGW_MAXSESS sessions exist
    AGD_TXQ,      // session data refused: its queue is full
    AGD_N
};
const char *const Agd_labels[AGD_N] = {"refused", "toolong", "behind",   "kind",    "port",
                                       "call",    "malformed", "sessfull", "txq"};

// One slot of Agw.clients. The slot's index is what identifies the client: its process gets it as
// argument and its sessions store it, so a slot must not move while used is set.
struct agwclient {
    bool used = false;
    struct hostconn conn;
    // May hold part of a frame or several frames; agw_client() cuts whole ones off the front.
    std::string in;              // bytes of the header and data being received
    char peer[32] = "";
    struct proc *proc = nullptr;
    int32 since = 0;
    bool monitor = false, raw = false;
    std::vector<std::string> calls; // registered, wire form (ADDR_LEN bytes)
    // lost is the running total, while behind counts only the losses since the last frame that was
    // queued and decides when the client is closed.
    unsigned long rx = 0, tx = 0, lost = 0, behind = 0;
};

// Ties one AX.25 link to the client that owns it. Upcalls find it by cb; client frames find it by
// client, port and both calls. Assigning agwsess{} frees the slot.
struct agwsess {
    bool used = false;
    int client = -1;
    // The block belongs to the link machine and can vanish, so code that does not run in an upcall
    // checks it with ax25val() before looking inside.
    struct ax25_cb *cb = nullptr;
    int port = 0;
    // Marks data passed to the client, and serves for data from the client whose own header has
    // pid 0.
    int pid = PID_NO_L3;
    char local[ADDR_LEN] = {}, remote[ADDR_LEN] = {};
    // Keeps the 'C' frame to one per session even when the state upcall reports the connected
    // state again.
    bool connected = false;
    bool incoming = false;      // the far station called
};

struct agwserver {
    bool on = false;
    int port = 0;
    char bind[INET_ADDRSTRLEN] = "";
    struct hostconn listen;
    struct proc *listener = nullptr;
    unsigned long accepted = 0;
    unsigned long drops[AGD_N] = {};
    struct agwclient clients[AGW_MAXCLIENTS];
    struct agwsess sess[AGW_MAXSESS];
};
struct agwserver Agw;

// The AGW ports: every AX.25 interface, in the order attached.
int agw_ports(struct iface *out[AGW_NPORTS]) {
    int n = 0;
    for (struct iface *ifp = Ifaces; ifp != nullptr && n < AGW_NPORTS; ifp = ifp->next)
        if (ifp->type == CLASS_AX25)
            out[n++] = ifp;
    // The walk above starts at the head of Ifaces, so the array is turned round: entries C, B, A
    // become port 0 = A, 1 = B, 2 = C. With three entries just one swap is made and the middle one
    // stays.
    for (int i = 0; i < n / 2; i++) {
        struct iface *t = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = t;
    }
    return n;
}

// Builds the port list afresh on every call, so an interface that has left the list cannot be
// returned. Null for a number out of range, which callers must check.
struct iface *agw_port_iface(int port) {
    struct iface *p[AGW_NPORTS];
    int n = agw_ports(p);
    return port >= 0 && port < n ? p[port] : nullptr;
}

// The inverse of agw_port_iface(); -1 for an interface that is not AX.25 or did not fit in the
// list.
int agw_iface_port(struct iface *ifp) {
    struct iface *p[AGW_NPORTS];
    int n = agw_ports(p);
    for (int i = 0; i < n; i++)
        if (p[i] == ifp)
            return i;
    return -1;
}

// A wire call as text, no SSID when 0.
std::string calltext(const char *addr) {
    char buf[16];
    pax25(buf, addr);
    return buf;
}

// Writes the low byte first whatever the host's byte order: 2005 (0x07D5) becomes D5 07 00 00.
void put32(char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<char>(v >> (8 * i));
}

// The cast to uint8_t comes first because char may be signed: a byte D5 would otherwise widen to
// FFFFFFD5 and set the bits of the higher bytes too.
uint32_t get32(const char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return v;
}

// One frame to client c; a full queue loses it (counted), and a client
// that keeps losing is closed by its process.
void agw_send(int ci, int port, char kind, int pid, const std::string &from, const std::string &to,
              const void *data, size_t len) {
    struct agwclient &c = Agw.clients[ci];
    // Frames for a dead or empty slot vanish without being counted as lost, so callers need not
    // check the client first.
    if (!c.used || c.conn.dead)
        return;
    std::string f(AGW_HDR, '\0');
    f[0] = static_cast<char>(port);
    f[4] = kind;
    f[6] = static_cast<char>(pid);
    // Stops at 9 bytes, which keeps the tenth byte of the field zero from the fill above.
    memcpy(&f[8], from.data(), from.size() < AGW_CALL ? from.size() : AGW_CALL - 1);
    memcpy(&f[18], to.data(), to.size() < AGW_CALL ? to.size() : AGW_CALL - 1);
    put32(&f[28], static_cast<uint32_t>(len));
    f.append(static_cast<const char *>(data), len);
    if (hc_send(&c.conn, f.data(), f.size()) == 0) {
        c.tx++;
        c.behind = 0;
        return;
    }
    c.lost++;
    if (++c.behind >= AGW_MAXBEHIND) {
        Agw.drops[AGD_BEHIND]++;
        // The slot is only marked here, since the caller may still be using the client or looping
        // over all of them. The signal wakes agw_client(), which waits on this same address, sees
        // dead and does the closing.
        c.conn.dead = true;
        k_psignal(&c.conn.fd, 0);
    }
}

void agw_sendtext(int ci, int port, char kind, const std::string &from, const std::string &to,
                  const std::string &text) {
    agw_send(ci, port, kind, 0, from, to, text.data(), text.size());
}

// --- monitoring ---

// The monitor text of one frame (borrowed): " 1:Fm A To B Via C <UI pid=F0
// Len=5 >[hh:mm:ss]\r" and the information field. Kind 'U', 'I' or 'S';
// 0 when the frame does not decode.
char agw_montext(struct mbuf *bp, int port, std::string &text) {
    // Decoding eats the buffer from the front, so it works on a duplicate and leaves the caller's
    // frame whole.
    struct mbuf *copy = nullptr;
    uint16 total = len_p(bp);
    if (dup_p(&copy, bp, 0, total) != total) {
        free_p(copy);
        return 0;
    }
    struct ax25 hdr;
    // ntohax25() takes the address field off the copy, so the next byte is the control byte. A
    // frame that ends after its addresses has nothing to show and gives 0.
    if (ntohax25(&hdr, &copy) < 2 || copy == nullptr) {
        free_p(copy);
        return 0;
    }
    int ctl = pullchar(&copy);
    // Stays 'S' for supervisory frames and also for the unnumbered ones other than UI, such as
    // SABM or UA.
    char kind = 'S';
    char what[48];
    bool info = false;
    // The same bit reads as final in a response and as poll otherwise.
    const char *pf = (ctl & AX_PF) ? (hdr.cmdrsp == AX_RESPONSE ? " F" : " P") : "";
    if ((ctl & 1) == 0) {
        kind = 'I';
        int pid = pullchar(&copy);
        // The pid has already been pulled, so Len counts the information bytes alone.
        snprintf(what, sizeof what, "I R%d S%d pid=%02X Len=%d%s", (ctl >> 5) & 7, (ctl >> 1) & 7,
                 pid & 0xff, len_p(copy), pf);
        info = true;
    } else if ((ctl & 3) == 1) {
        // Indexed by bits 2 and 3 of the control byte: 0x49 gives index 2 and receive number 2,
        // shown as "REJ R2".
        static const char *const s[] = {"RR", "RNR", "REJ", "SREJ"};
        snprintf(what, sizeof what, "%s R%d%s", s[(ctl >> 2) & 3], (ctl >> 5) & 7, pf);
    } else {
        // The poll/final bit is masked out before comparing, so a SABM matches 0x2f whether it
        // polls or not.
        int u = ctl & ~AX_PF;
        const char *name = u == AX_UI ? "UI" : u == 0x2f ? "SABM" : u == 0x6f ? "SABME"
                         : u == 0x63 ? "UA" : u == 0x0f ? "DM" : u == 0x43 ? "DISC"
                         : u == 0x87 ? "FRMR" : u == 0xaf ? "XID" : u == 0xe3 ? "TEST" : "U";
        if (u == AX_UI) {
            kind = 'U';
            int pid = pullchar(&copy);
            snprintf(what, sizeof what, "UI pid=%02X Len=%d%s", pid & 0xff, len_p(copy), pf);
            info = true;
        } else {
            snprintf(what, sizeof what, "%s%s", name, pf);
        }
    }
    char head[160];
    // Ports are shown from 1 here, while the port byte of the frames counts from 0. The calls come
    // from 16-byte buffers, so the line cannot fill head and n is its true length.
    int n = snprintf(head, sizeof head, " %d:Fm %s To %s", port + 1, calltext(hdr.source).c_str(),
                     calltext(hdr.dest).c_str());
    text.assign(head, static_cast<size_t>(n));
    for (int i = 0; i < hdr.ndigis; i++) {
        text += i == 0 ? " Via " : ",";
        text += calltext(hdr.digis[i]);
        // A star marks the digipeaters already passed: with two in the path and nextdigi 1 the
        // text reads " Via A*,B".
        if (i < hdr.nextdigi)
            text += "*";
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[96];
    snprintf(stamp, sizeof stamp, " <%s >[%02d:%02d:%02d]\r", what, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text += stamp;
    // With no information bytes left, the text ends at the time stamp and no second line is added.
    if (info && copy != nullptr) {
        uint16 len = len_p(copy);
        std::string body(len, '\0');
        pullup(&copy, body.data(), len);
        text += body;
        text += "\r";
    }
    free_p(copy);
    return kind;
}

// Sees the frames of the AX.25 interfaces in both directions and passes them to the clients that
// asked. The tap stays installed after a stop, hence the test of Agw.on. The frame is borrowed:
// each step below reads its own duplicate.
void agw_tap(struct iface *iface, int dir, struct mbuf *bp) {
    if (!Agw.on)
        return;
    // Looks for a listener first, so that nothing is copied or decoded when no client has
    // monitoring or raw frames switched on.
    bool anyone = false;
    for (const struct agwclient &c : Agw.clients)
        anyone = anyone || (c.used && (c.monitor || c.raw));
    if (!anyone)
        return;
    int port = agw_iface_port(iface);
    if (port < 0)
        return;
    std::string text;
    char kind = agw_montext(bp, port, text);
    std::string raw;
    // Raw copies are made for received frames only; with dir at anything else raw stays empty and
    // no 'K' frame goes out below.
    if (dir == AX_TAP_IN) {
        uint16 len = len_p(bp);
        struct mbuf *copy = nullptr;
        if (dup_p(&copy, bp, 0, len) == len) {
            // One zero byte goes ahead of the AX.25 frame. The 'K' frames coming from a client
            // have such a leading byte too, which agw_frame() skips.
            raw.assign(1 + len, '\0');
            pullup(&copy, raw.data() + 1, len);
        }
        free_p(copy);
    }
    std::string from, to;
    {
        // Decoded apart from agw_montext(), because a frame with addresses but no control byte
        // gives kind 0 there, yet its calls still belong in the header of the 'K' frame.
        struct mbuf *copy = nullptr;
        struct ax25 hdr;
        if (dup_p(&copy, bp, 0, len_p(bp)) > 0 && ntohax25(&hdr, &copy) >= 2) {
            from = calltext(hdr.source);
            to = calltext(hdr.dest);
        }
        free_p(copy);
    }
    for (int i = 0; i < AGW_MAXCLIENTS; i++) {
        struct agwclient &c = Agw.clients[i];
        if (!c.used)
            continue;
        if (c.monitor && kind != 0)
            agw_sendtext(i, port, dir == AX_TAP_OUT ? 'T' : kind, from, to, text);
        // Independent of the monitor switch: a client with both on gets two frames for one
        // received frame.
        if (c.raw && !raw.empty())
            agw_send(i, port, 'K', 0, from, to, raw.data(), raw.size());
    }
}

// --- connected sessions ---

struct agwsess *agw_findsess(struct ax25_cb *cb) {
    for (struct agwsess &s : Agw.sess)
        if (s.used && s.cb == cb)
            return &s;
    return nullptr;
}

// Includes the client in the match, so a frame can reach only sessions of the client that sent it.
struct agwsess *agw_findsess(int ci, int port, const char *local, const char *remote) {
    for (struct agwsess &s : Agw.sess)
        if (s.used && s.client == ci && s.port == port && addreq(s.local, local) &&
            addreq(s.remote, remote))
            return &s;
    return nullptr;
}

// Drains what the link has received and passes it on as 'D' frames, with the far station as
// sender.
void agw_r_upcall(struct ax25_cb *cb, int) {
    struct agwsess *s = agw_findsess(cb);
    if (s == nullptr)
        return;
    struct mbuf *bp = recv_ax25(cb, 0);
    std::string from = calltext(s->remote), to = calltext(s->local);
    while (bp != nullptr) {
        // Each turn takes up to one buffer: 5000 waiting bytes go out as frames of 2048, 2048 and
        // 904.
        char buf[2048];
        uint16 n = pullup(&bp, buf, sizeof buf);
        if (n == 0)
            break;
        agw_send(s->client, s->port, 'D', s->pid, from, to, buf, n);
    }
    free_p(bp);
}

// Nothing is done when the link can take more data. A client paces itself with 'Y' and 'y'
// queries, and agw_frame() refuses data once the queue is at AGW_MAXTXQ.
void agw_t_upcall(struct ax25_cb *, int) {}

// Turns link states into the 'C' and 'd' frames of the client; the states in between are passed
// over. Links that agw_closeclient() has already forgotten are not found and cause no frame.
void agw_s_upcall(struct ax25_cb *cb, int, int newstate) {
    struct agwsess *s = agw_findsess(cb);
    if (s == nullptr)
        return;
    std::string remote = calltext(s->remote), local = calltext(s->local);
    if (newstate == LAPB_CONNECTED && !s->connected) {
        s->connected = true;
        agw_sendtext(s->client, s->port, 'C', remote, local,
                     (s->incoming ? "*** CONNECTED To Station " : "*** CONNECTED With Station ") +
                         remote + "\r");
    } else if (newstate == LAPB_DISCONNECTED) {
        const char *why = cb->reason == LAPB_TIMEOUT ? "*** DISCONNECTED RETRYOUT With "
                                                     : "*** DISCONNECTED From Station ";
        // Must come before the slot is cleared, because it still reads the client and port from
        // it.
        agw_sendtext(s->client, s->port, 'd', remote, local, why + remote + "\r");
        *s = agwsess{};
    }
}

bool agw_registered(const struct agwclient &c, const char *call) {
    for (const std::string &r : c.calls)
        if (addreq(r.data(), call))
            return true;
    return false;
}

// A 10-byte call field as a wire call; false when it does not parse.
bool agw_call(const char *field, char *out) {
    // The field may use all 10 bytes without a closing zero, so it is copied into a buffer one
    // byte longer before being handled as a string.
    char text[AGW_CALL + 1];
    memcpy(text, field, AGW_CALL);
    text[AGW_CALL] = 0;
    // Cuts at the first blank, so padding after the call does not reach setcall().
    for (char *p = text; *p; p++)
        if (isspace(static_cast<unsigned char>(*p))) {
            *p = 0;
            break;
        }
    return text[0] != 0 && setcall(out, text) == 0;
}

// --- one client frame ---

void agw_connect(int ci, int port, int pid, const char *from, const char *to,
                 const std::string &data, bool via) {
    struct agwclient &c = Agw.clients[ci];
    // Kept as the client wrote them, so that a refusal can name even a call that does not parse.
    std::string fromt(from, strnlen(from, AGW_CALL)), tot(to, strnlen(to, AGW_CALL));
    char local[ADDR_LEN], remote[ADDR_LEN];
    struct iface *ifp = agw_port_iface(port);
    if (ifp == nullptr) {
        Agw.drops[AGD_PORT]++;
        return;
    }
    if (!agw_call(from, local) || !agw_call(to, remote) || !agw_registered(c, local)) {
        // Deliberate: only a call the client registered may open a session.
        Agw.drops[AGD_CALL]++;
        // A refusal looks like a link that ended: a 'd' frame with the far station as sender,
        // hence the calls in swapped order.
        agw_sendtext(ci, port, 'd', tot, fromt, "*** DISCONNECTED From Station " + tot + "\r");
        return;
    }
    // Repeating a connect gets no answer of its own; the first one's 'C' or 'd' will tell the
    // outcome.
    if (agw_findsess(ci, port, local, remote) != nullptr)
        return; // already connected or connecting
    struct agwsess *s = nullptr;
    for (struct agwsess &x : Agw.sess)
        if (!x.used) {
            s = &x;
            break;
        }
    if (s == nullptr) {
        Agw.drops[AGD_SESSFULL]++;
        agw_sendtext(ci, port, 'd', tot, fromt, "*** DISCONNECTED From Station " + tot + "\r");
        return;
    }
    // The data starts with a count byte, followed by that many 10-byte calls, so two digipeaters
    // need at least 21 bytes. A 'v' without data connects without a path.
    if (via && !data.empty()) {
        int n = static_cast<uint8_t>(data[0]);
        char digis[MAXDIGIS][ADDR_LEN];
        if (n > MAXDIGIS || data.size() < 1 + static_cast<size_t>(n) * AGW_CALL) {
            Agw.drops[AGD_CALL]++;
            return;
        }
        for (int i = 0; i < n; i++)
            if (!agw_call(data.data() + 1 + i * AGW_CALL, digis[i])) {
                Agw.drops[AGD_CALL]++;
                return;
            }
        // Reached only when every call in the list has parsed. The path is entered as a route to
        // remote because neither cr_ax25() nor open_ax25() below takes one.
        ax_add(remote, AX_LOCAL, digis, n, ifp);
    }
    *s = agwsess{};
    s->used = true;
    s->client = ci;
    s->port = port;
    s->pid = pid != 0 ? pid : PID_NO_L3;
    memcpy(s->local, local, ADDR_LEN);
    memcpy(s->remote, remote, ADDR_LEN);
    // The block is claimed before the link starts: its upcalls find s.
    struct ax25_cb *cb = find_ax25(local, remote, ifp);
    // A link between the same two calls is already in use, so it is not taken over: the slot just
    // filled is given back and the client told. A disconnected block may be reused.
    if (cb != nullptr && cb->state != LAPB_DISCONNECTED) {
        *s = agwsess{};
        agw_sendtext(ci, port, 'd', tot, fromt, "*** DISCONNECTED From Station " + tot + "\r");
        return;
    }
    s->cb = cb != nullptr ? cb : cr_ax25(local, remote, ifp);
    cb = open_ax25(ifp, local, remote, AX_ACTIVE, 0, agw_r_upcall, agw_t_upcall, agw_s_upcall, -1);
    if (cb == nullptr) {
        *s = agwsess{};
        agw_sendtext(ci, port, 'd', tot, fromt, "*** DISCONNECTED From Station " + tot + "\r");
        return;
    }
    s->cb = cb;
}

// Builds and sends a UI frame; false when malformed.
bool agw_ui(struct iface *ifp, const char *from, const char *to, int pid, const char (*digis)[ADDR_LEN],
            int ndigis, const char *info, size_t len) {
    struct ax25 hdr{};
    if (!agw_call(from, hdr.source) || !agw_call(to, hdr.dest))
        return false;
    for (int i = 0; i < ndigis; i++)
        memcpy(hdr.digis[i], digis[i], ADDR_LEN);
    hdr.ndigis = ndigis;
    hdr.cmdrsp = AX_COMMAND;
    // Two bytes more than the information, for the control byte and the pid. htonax25() then puts
    // the addresses in front.
    struct mbuf *bp = ambufw(static_cast<uint16>(len + 2));
    bp->data[0] = AX_UI;
    bp->data[1] = static_cast<char>(pid != 0 ? pid : PID_NO_L3);
    memcpy(bp->data + 2, info, len);
    bp->cnt = static_cast<uint16>(len + 2);
    bp = htonax25(&hdr, bp);
    if (bp == nullptr)
        return false;
    ax_sendraw(ifp, bp);
    return true;
}

// Carries out one complete frame, answering through agw_send(). That can mark the client dead but
// leaves its slot in place, so c stays usable to the end; agw_client() checks the mark afterwards.
void agw_frame(int ci, const char *h, const std::string &data) {
    struct agwclient &c = Agw.clients[ci];
    int port = static_cast<uint8_t>(h[0]);
    char kind = h[4];
    int pid = static_cast<uint8_t>(h[6]);
    const char *from = h + 8, *to = h + 18;
    std::string fromt(from, strnlen(from, AGW_CALL)), tot(to, strnlen(to, AGW_CALL));
    c.rx++;
    switch (kind) {
    case 'R': {
        char v[8];
        put32(v, 2005);
        put32(v + 4, 127);
        agw_send(ci, 0, 'R', 0, "", "", v, sizeof v);
        return;
    }
    case 'G': {
        struct iface *p[AGW_NPORTS];
        int n = agw_ports(p);
        std::string t = std::to_string(n) + ";";
        // The text numbers ports from 1, the port byte from 0. Two interfaces named ax0 and ax1
        // give "2;Port1 ax0;Port2 ax1;".
        for (int i = 0; i < n; i++)
            t += "Port" + std::to_string(i + 1) + " " + p[i]->name + ";";
        agw_sendtext(ci, 0, 'G', "", "", t);
        return;
    }
    case 'g': {
        struct iface *ifp = agw_port_iface(port);
        // An unknown port is answered with twelve zero bytes instead of being counted as a drop.
        char v[12] = {};
        if (ifp != nullptr) {
            int links = 0;
            for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; cb = cb->next)
                links += cb->iface == ifp && cb->state >= LAPB_SETUP;
            v[6] = static_cast<char>(ifp->ax25 != nullptr ? ifp->ax25->maxframe : 7);
            // The count of links has a single byte, so it is held at 255 rather than wrapping to 0
            // at 256.
            v[7] = static_cast<char>(links > 255 ? 255 : links);
        }
        agw_send(ci, port, 'g', 0, "", "", v, sizeof v);
        return;
    }
    case 'X': {
        char call[ADDR_LEN];
        bool ok = agw_call(from, call) && c.calls.size() < AGW_MAXCALLS;
        // A call held by another client is refused, since agw_owner() must find a single owner for
        // an incoming link. A client that repeats its own call, with room in its list, gets 1 and
        // no second entry.
        for (int i = 0; ok && i < AGW_MAXCLIENTS; i++)
            if (Agw.clients[i].used && agw_registered(Agw.clients[i], call))
                ok = i == ci; // one client per call
        if (ok && !agw_registered(c, call))
            c.calls.emplace_back(call, ADDR_LEN);
        if (!ok)
            Agw.drops[AGD_CALL]++;
        char r = ok ? 1 : 0;
        agw_send(ci, 0, 'X', 0, fromt, "", &r, 1);
        return;
    }
    // Sends no answer, and sessions already open under the call go on; only new connects and
    // incoming calls are affected.
    case 'x': {
        char call[ADDR_LEN];
        if (agw_call(from, call))
            for (size_t i = 0; i < c.calls.size(); i++)
                if (addreq(c.calls[i].data(), call)) {
                    c.calls.erase(c.calls.begin() + static_cast<long>(i));
                    break;
                }
        return;
    }
    case 'm':
        // A toggle, not a switch to on: a second 'm' turns monitoring off again. The same goes for
        // 'k' below.
        c.monitor = !c.monitor;
        return;
    case 'k':
        c.raw = !c.raw;
        return;
    case 'K': {
        struct iface *ifp = agw_port_iface(port);
        if (ifp == nullptr) {
            Agw.drops[AGD_PORT]++;
            return;
        }
        // Byte 0 is skipped and the rest sent as the AX.25 frame, so at least 2 bytes are needed.
        // The size test comes first, which keeps an empty frame from giving a length of -1.
        if (data.size() < 2 ||
            ax_sendraw(ifp, qdata(data.data() + 1, static_cast<uint16>(data.size() - 1))) == -2)
            Agw.drops[AGD_MALFORMED]++;
        return;
    }
    case 'M':
    case 'V': {
        struct iface *ifp = agw_port_iface(port);
        if (ifp == nullptr) {
            Agw.drops[AGD_PORT]++;
            return;
        }
        char digis[MAXDIGIS][ADDR_LEN];
        int n = 0;
        size_t off = 0;
        if (kind == 'V') {
            // Empty data has no count byte; -1 makes it fail the check below instead of passing as
            // an empty path.
            n = data.empty() ? -1 : static_cast<uint8_t>(data[0]);
            // The information starts after the count byte and the calls: with two digipeaters at
            // offset 21. For 'M' the offset stays 0.
            off = 1 + static_cast<size_t>(n < 0 ? 0 : n) * AGW_CALL;
            // The size is checked before the calls are read, since the loop below goes through
            // data up to off.
            bool ok = n >= 0 && n <= MAXDIGIS && data.size() >= off;
            for (int i = 0; ok && i < n; i++)
                ok = agw_call(data.data() + 1 + i * AGW_CALL, digis[i]);
            if (!ok) {
                Agw.drops[AGD_MALFORMED]++;
                return;
            }
        }
        if (!agw_ui(ifp, from, to, pid, digis, n, data.data() + off, data.size() - off))
            Agw.drops[AGD_MALFORMED]++;
        return;
    }
    case 'C':
    case 'c':
    case 'v':
        // Only 'c' uses the pid of its header, and only 'v' reads a path from its data.
        agw_connect(ci, port, kind == 'c' ? pid : PID_NO_L3, from, to, data, kind == 'v');
        return;
    case 'D':
    case 'd':
    case 'Y': {
        char local[ADDR_LEN], remote[ADDR_LEN];
        // A call that does not parse leaves s null, the same as a session that does not exist.
        struct agwsess *s = agw_call(from, local) && agw_call(to, remote)
                                ? agw_findsess(ci, port, local, remote)
                                : nullptr;
        if (kind == 'Y') {
            char v[4];
            // Counts the entries waiting on the link, not bytes. Without a live session the answer
            // is 0 rather than a drop.
            put32(v, s != nullptr && ax25val(s->cb) ? len_q(s->cb->txq) : 0);
            agw_send(ci, port, 'Y', 0, fromt, tot, v, 4);
            return;
        }
        if (s == nullptr || !ax25val(s->cb)) {
            Agw.drops[AGD_CALL]++;
            return;
        }
        if (kind == 'd') {
            struct ax25_cb *cb = s->cb;
            // On a normal hang-up the 'd' frame comes from agw_s_upcall(). The second look at the
            // session guards against a disconnect upcall that ran inside disc_ax25(): it has sent
            // the frame and cleared the slot, and the client must not be told twice.
            if (disc_ax25(cb) != 0 && agw_findsess(cb) == s) {
                // Nothing to hang up: tell the client it is over.
                agw_sendtext(ci, port, 'd', tot, fromt,
                             "*** DISCONNECTED From Station " + tot + "\r");
                *s = agwsess{};
            }
            return;
        }
        if (data.empty())
            return;
        // The limit is on queue entries, and each 'D' frame adds one whatever its size. The client
        // is not told of the refusal; it shows in the "txq" drops.
        if (len_q(s->cb->txq) >= AGW_MAXTXQ) {
            Agw.drops[AGD_TXQ]++;
            return;
        }
        send_ax25(s->cb, qdata(data.data(), static_cast<uint16>(data.size())),
                  pid != 0 ? pid : s->pid);
        return;
    }
    case 'y': {
        uint32_t n = 0;
        // Adds up the sessions of all clients on the port, whereas 'Y' looks at a single one.
        for (const struct agwsess &s : Agw.sess)
            if (s.used && s.port == port && ax25val(s.cb))
                n += len_q(s.cb->txq);
        char v[4];
        put32(v, n);
        agw_send(ci, port, 'y', 0, "", "", v, 4);
        return;
    }
    case 'H': {
        struct iface *ifp = agw_port_iface(port);
        if (ifp == nullptr) {
            Agw.drops[AGD_PORT]++;
            return;
        }
        int count = 0;
        for (struct lq *lp = Lq; lp != nullptr && count < 20; lp = lp->next) {
            if (lp->iface != ifp)
                continue;
            // Counted after the interface test, so stations heard on other ports do not use up the
            // 20.
            count++;
            std::string call = calltext(lp->addr);
            std::string t = call + " " + tformat(secclock() - lp->time) + " " +
                            std::to_string(lp->currxcnt);
            agw_sendtext(ci, port, 'H', call, "", t);
        }
        return;
    }
    default:
        Agw.drops[AGD_KIND]++;
        return;
    }
}

// Frees the slot and hangs up its links. Used by the client's own process when it ends, by
// agw_stop(), and by the listener when no process could be made. used is cleared before the
// hang-ups, so nothing more is sent to the client.
void agw_closeclient(int ci) {
    struct agwclient &c = Agw.clients[ci];
    hc_close(&c.conn);
    c.used = false;
    c.proc = nullptr;
    c.in.clear();
    c.calls.clear();
    for (struct agwsess &s : Agw.sess) {
        if (!s.used || s.client != ci)
            continue;
        struct ax25_cb *cb = s.cb;
        s = agwsess{}; // forgotten first: the upcalls of the hang-up find nothing
        if (ax25val(cb))
            disc_ax25(cb);
    }
}

// The process of one client: it reads bytes, cuts them into frames and runs them until the
// connection fails, and is then responsible for closing the slot.
void agw_client(int ci, void *, void *) {
    struct agwclient *c = &Agw.clients[ci];
    static char buf[4096]; // never held across a wait
    for (;;) {
        long n = c->conn.dead ? -1 : hc_read(&c->conn, buf, sizeof buf);
        if (n < 0)
            break;
        if (n == 0) {
            // Sleeps on the address that agw_send() also signals, so a client given up as too slow
            // wakes here even if it sends nothing.
            pwait(&c->conn.fd);
            continue;
        }
        c->in.append(buf, static_cast<size_t>(n));
        bool ok = true;
        // A read may end anywhere in a frame or bring several. With 50 bytes in hand and a data
        // length of 20 the frame needs 56, so the loop stops and the bytes wait for the next read.
        while (ok && c->in.size() >= AGW_HDR) {
            uint32_t len = get32(c->in.data() + 28);
            // Tested on the header alone, before waiting for the data, so a huge length cannot
            // make the buffer grow to match it.
            if (len > AGW_MAXDATA) {
                Agw.drops[AGD_TOOLONG]++;
                ok = false;
                break;
            }
            if (c->in.size() < AGW_HDR + len)
                break;
            // Header and data are copied out before the erase, because agw_frame() gets a pointer
            // into the header.
            std::string h = c->in.substr(0, AGW_HDR);
            std::string data = c->in.substr(AGW_HDR, len);
            c->in.erase(0, AGW_HDR + len);
            agw_frame(ci, h.data(), data);
            if (!c->used || c->conn.dead)
                ok = false;
        }
        if (!ok)
            break;
        // Gives other processes a turn after each read, so a client that sends without pause does
        // not hold them up.
        pwait(nullptr);
    }
    agw_closeclient(ci);
}

void agw_listener(int, void *, void *) {
    for (;;) {
        char peer[32];
        int fd = hc_accept(Agw.listen.fd, peer, sizeof peer);
        if (fd < 0) {
            pwait(&Agw.listen.fd);
            continue;
        }
        int ci = 0;
        while (ci < AGW_MAXCLIENTS && Agw.clients[ci].used)
            ci++;
        if (ci == AGW_MAXCLIENTS) {
            Agw.drops[AGD_REFUSED]++;
            close(fd);
            // The refused connection is closed without a frame; only the counter tells of it.
            continue;
        }
        int sndbuf = 65536;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        struct agwclient &c = Agw.clients[ci];
        // Wipes what the slot's last client left, such as its counters and monitor switches,
        // before anything is filled in.
        c = agwclient{};
        c.used = true;
        c.conn.fd = fd;
        c.conn.outcap = AGW_OUTCAP;
        memcpy(c.peer, peer, sizeof c.peer);
        c.since = secclock();
        hc_watch(&c.conn);
        Agw.accepted++;
        c.proc = newproc("agw client", 512, agw_client, ci, nullptr, nullptr, 0);
        if (c.proc == nullptr)
            agw_closeclient(ci);
    }
}

void agw_stop(void) {
    if (!Agw.on)
        return;
    // Cleared first, so that agw_tap() and agw_owner() take on nothing new while the clients are
    // being closed.
    Agw.on = false;
    for (int i = 0; i < AGW_MAXCLIENTS; i++) {
        if (!Agw.clients[i].used)
            continue;
        // Fetched before agw_closeclient(), which sets the slot's proc to null.
        struct proc *pp = Agw.clients[i].proc;
        agw_closeclient(i);
        // The process running this command is spared, as killing it would leave the rest of the
        // shutdown undone.
        if (pp != nullptr && pp != Curproc)
            killproc(pp);
    }
    if (Agw.listener != nullptr)
        killproc(Agw.listener);
    Agw.listener = nullptr;
    hc_close(&Agw.listen);
}

void agw_show(void) {
    if (!Agw.on) {
        tprintf("AGW server off\n");
        return;
    }
    tprintf("AGW server on %s:%d, %lu connections accepted\n", Agw.bind, Agw.port, Agw.accepted);
    tprintf("Drops:");
    for (int i = 0; i < AGD_N; i++)
        tprintf(" %s %lu", Agd_labels[i], Agw.drops[i]);
    tprintf("\n%-22s %10s %8s %8s %8s %8s %s\n", "Client", "Connected", "Rx", "Tx", "Queued",
            "Lost", "Calls");
    for (int i = 0; i < AGW_MAXCLIENTS; i++) {
        if (!Agw.clients[i].used)
            continue;
        struct agwclient &c = Agw.clients[i];
        std::string calls;
        for (const std::string &r : c.calls)
            calls += (calls.empty() ? "" : " ") + calltext(r.data());
        if (c.monitor)
            calls += calls.empty() ? "(monitor)" : " (monitor)";
        // The row's values are gathered before printing, so it shows a single moment even if
        // tprintf() lets other processes run.
        char peer[32];
        memcpy(peer, c.peer, sizeof peer);
        unsigned long rx = c.rx, tx = c.tx, lost = c.lost;
        size_t q = c.conn.out.size();
        int32 age = secclock() - c.since;
        tprintf("%-22s %10s %8lu %8lu %8zu %8lu %s\n", peer, tformat(age), rx, tx, q, lost,
                calls.c_str());
    }
    bool head = false;
    for (const struct agwsess &s : Agw.sess) {
        if (!s.used)
            continue;
        if (!head) {
            tprintf("%-10s %-10s %-4s %-14s %s\n", "Local", "Remote", "Port", "State", "Client");
            head = true;
        }
        struct agwsess x = s;
        // The state is read only from a block that still exists; a session whose block has
        // vanished is listed as "Gone".
        const char *state = ax25val(x.cb) ? Ax25states[x.cb->state] : "Gone";
        tprintf("%-10s %-10s %-4d %-14s %s\n", calltext(x.local).c_str(),
                calltext(x.remote).c_str(), x.port + 1, state, Agw.clients[x.client].peer);
    }
}

// The client that registered call, or -1.
int agw_owner(const char *call) {
    // While the server is off no call has an owner, which also turns off the two link hooks that
    // ask here.
    if (!Agw.on)
        return -1;
    for (int i = 0; i < AGW_MAXCLIENTS; i++)
        if (Agw.clients[i].used && agw_registered(Agw.clients[i], call))
            return i;
    return -1;
}

// Tells the link machine whether a called address is a client's: the call must be registered and
// the interface must have an AGW port.
int agw_user_call(const char *call, struct iface *iface) {
    return agw_owner(call) >= 0 && agw_iface_port(iface) >= 0;
}

// A far station calls a registered call: the link becomes that client's
// session. With no room the link keeps its default upcalls and, having no
// listener, is refused as any unclaimed caller is.
void agw_user_link(struct ax25_cb *cb) {
    int ci = agw_owner(cb->local);
    int port = agw_iface_port(cb->iface);
    if (ci < 0 || port < 0)
        return;
    for (struct agwsess &s : Agw.sess) {
        if (s.used)
            continue;
        s = agwsess{};
        s.used = true;
        s.client = ci;
        s.cb = cb;
        s.port = port;
        // Makes agw_s_upcall() word its report "CONNECTED To" instead of "CONNECTED With".
        // connected is still false, so the 'C' frame goes out once the link is up.
        s.incoming = true;
        memcpy(s.local, cb->local, ADDR_LEN);
        memcpy(s.remote, cb->remote, ADDR_LEN);
        // From here on the link's data and state changes go to the client that owns the call.
        cb->r_upcall = agw_r_upcall;
        cb->t_upcall = agw_t_upcall;
        cb->s_upcall = agw_s_upcall;
        cb->user = -1;
        return;
    }
    Agw.drops[AGD_SESSFULL]++;
}

void agw_detached(struct iface *ifp) {
    (void)ifp; // sessions on it are reset by the link machine; ports are looked up each time
}

} // namespace

int doagwserver(int argc, char *argv[], void *) {
    // The hooks are put in by the first use of the command, even one that only shows the status,
    // and stay for good. A second round would add the tap twice and send monitoring clients each
    // frame double.
    static bool hooked;
    if (!hooked) {
        ax_tap_add(agw_tap);
        if_detach_hook(agw_detached);
        Ax25_hooks.user_call = agw_user_call;
        Ax25_hooks.user_link = agw_user_link;
        hooked = true;
    }
    if (argc < 2) {
        agw_show();
        return 0;
    }
    if (strcmp(argv[1], "stop") == 0 || strcmp(argv[1], "off") == 0) {
        agw_stop();
        return 0;
    }
    if (Agw.on) {
        tprintf("AGW server already running on port %d\n", Agw.port);
        return 1;
    }
    char *end = nullptr;
    long port = strtol(argv[1], &end, 10);
    // Rejects text without digits, digits with something after them such as "80x", and numbers out
    // of range.
    if (end == argv[1] || *end != '\0' || port < 1 || port > 65535) {
        tprintf("Port must be from 1 to 65535\n");
        return 1;
    }
    // Without an address the server listens on loopback, so only programs on this machine can
    // connect.
    const char *bind = argc > 2 ? argv[2] : "127.0.0.1";
    // Opened before Agw is touched, so a failure here leaves the server off with its state
    // unchanged.
    int fd = hc_listen(bind, static_cast<int>(port));
    if (fd < 0) {
        tprintf("Can't listen on %s:%ld: %s\n", bind, port, strerror(errno));
        return 1;
    }
    Agw.listen = hostconn{};
    Agw.listen.fd = fd;
    hc_watch(&Agw.listen);
    Agw.port = static_cast<int>(port);
    memset(Agw.bind, 0, sizeof Agw.bind);
    // Copies one byte less than the size, so the zero set by the memset above always ends the
    // string.
    strncpy(Agw.bind, bind, sizeof Agw.bind - 1);
    Agw.accepted = 0;
    memset(Agw.drops, 0, sizeof Agw.drops);
    Agw.on = true;
    Agw.listener = newproc("agwserver", 512, agw_listener, 0, nullptr, nullptr, 0);
    return 0;
}

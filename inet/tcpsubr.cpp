// TCP shared routines: the globals, the block list (hashed lookup, create,
// the one state-change function), initial sequence numbers, the round-trip
// cache, resets, the header codec and start-up.
//
// create_tcb() -> k_setstate()* -> close_self() -> (owner) del_tcp().
// Everything here runs in the caller's process and never waits; the upcalls
// k_setstate() makes may yield (see tcpint.h).
#include "inet/tcpint.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "socket/cmdarg.h"
#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/iproute.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/mbuf.h"
#include "kernel/rtt.h"
#include "socket/sockio.h"

// Keeps the set of connection blocks and supplies what input, output, timer and user calls build
// on. create_tcb() enters a block in the list, the hash and Tcb_live together, k_setstate() moves
// it between states and tells its owner, and tcb_unlink() takes it out before del_tcp() frees it.
// An upcall may delete its block, so code copies the serial first and asks tcp_alive() afterwards.
// The codec turns struct tcp into wire bytes and back; reset() uses it to answer a segment without
// needing a block.
const char *const Tcpstates[] = {"",           "Closed",     "Listen",     "SYN sent",
                                 "SYN received", "Established", "FIN wait 1", "FIN wait 2",
                                 "Close wait", "Last ACK",   "Closing",    "Time wait"};
const char *const Tcpreasons[] = {"Normal", "Reset/Refused", "Timeout", "ICMP"};

struct tcb *Tcbs;
int Tcb_count;
int Tcp_maxtcb = TCP_MAXTCB;
// While its tcb field names a block, k_setstate() records that block's transitions here in order
// and makes no upcalls, so input can finish with the block before an owner may delete it.
struct tcp_pending Tcp_pending;
struct tcp_rtt Tcp_rtt[RTTCACHE];
int Net_error;
void (*Tcp_initcall)(void);

// Blocks without interface parameters point here, listeners among them. init_iftcp() copies the
// Tcp_ globals into interfaces but not into this struct, which is why the same starting values
// stand in both places.
struct iftcp def_iftcp = {5000, 0, 2048, 512, 31, 10, 0, 0};

int32 Tcp_irtt = 5000;
int32 Tcp_maxwait = 0;
uint16 Tcp_window = 2048;
uint16 Tcp_mss = 512;
int Tcp_blimit = 31;
int Tcp_retries = 10;
int tcptimertype = 0;
int Tcp_syndata = 0;
int Tcp_trace = 0;

struct mib_entry Tcp_mib[NUMTCPMIB + 1] = {
    {"", {0}},
    {"tcpRtoAlgorithm", {4}},
    {"tcpRtoMin", {0}},
    {"tcpRtoMax", {-1}},
    {"tcpMaxConn", {-1}},
    {"tcpActiveOpens", {0}},
    {"tcpPassiveOpens", {0}},
    {"tcpAttemptFails", {0}},
    {"tcpEstabResets", {0}},
    {"tcpCurrEstab", {0}},
    {"tcpInSegs", {0}},
    {"tcpOutSegs", {0}},
    {"tcpRetransSegs", {0}},
    {"", {0}},
    {"tcpInErrs", {0}},
    {"tcpOutRsts", {0}},
};

uint32 Tcp_drops[TCPD_N];
// Keep in the order of enum tcp_drop.
const char *const Tcp_droplabels[TCPD_N] = {
    "broadcast", "bad header", "no connection", "too many blocks", "half-open full",
    "reseq full", "reseq duplicate", "challenge ack", "bad ack", "wrong state", "bad cookie",
};

static uint64_t Next_serial = 1;

// --- the block list ---
//
// Three views of one set: Tcbs (doubly linked, most recently used first),
// a hash of connections chained through hnext, and Tcb_live (block ->
// serial) for the validity checks. tcb_link() and tcb_unlink() keep them
// together; nothing else adds or removes a block.

#define TCBHASH 4096 // chains; a power of two
static struct tcb *Tcb_hash[TCBHASH];
static uint64_t Hash_key[2]; // so that nobody can aim connections at one chain
static std::unordered_map<const struct tcb *, uint64_t> Tcb_live;
static std::unordered_map<uint16, int> Halfopen; // listening port -> SYN received clones

// Mixes both endpoints and the key into a chain number from 0 to 4095. The result depends on
// tcb->conn, so a linked block's endpoints must be changed through tcb_rekey(), or later lookups
// search the wrong chain.
static unsigned conn_hash(const struct connection *c) {
    uint64_t x = (static_cast<uint64_t>(static_cast<uint32>(c->local.address)) << 32 |
                  static_cast<uint32>(c->remote.address)) ^ Hash_key[0];
    x ^= (static_cast<uint64_t>(c->local.port) << 16 | c->remote.port) * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL ^ Hash_key[1];
    x ^= x >> 32;
    return static_cast<unsigned>(x) & (TCBHASH - 1);
}

static bool conn_eq(const struct connection *a, const struct connection *b) {
    return a->local.address == b->local.address && a->local.port == b->local.port &&
           a->remote.address == b->remote.address && a->remote.port == b->remote.port;
}

static void hash_add(struct tcb *tcb) {
    struct tcb **head = &Tcb_hash[conn_hash(&tcb->conn)];
    tcb->hnext = *head;
    *head = tcb;
}

// Walks the links rather than the blocks, so removing a chain's head needs no special case. The
// block's conn must still be the one it was added under, since that picks the chain.
static void hash_del(struct tcb *tcb) {
    for (struct tcb **pp = &Tcb_hash[conn_hash(&tcb->conn)]; *pp != nullptr; pp = &(*pp)->hnext)
        if (*pp == tcb) {
            *pp = tcb->hnext;
            break;
        }
    tcb->hnext = nullptr;
}

static void list_del(struct tcb *tcb) {
    if (tcb->prev != nullptr)
        tcb->prev->next = tcb->next;
    else
        Tcbs = tcb->next;
    if (tcb->next != nullptr)
        tcb->next->prev = tcb->prev;
    tcb->next = tcb->prev = nullptr;
}

static void list_push(struct tcb *tcb) {
    tcb->prev = nullptr;
    tcb->next = Tcbs;
    if (Tcbs != nullptr)
        Tcbs->prev = tcb;
    Tcbs = tcb;
}

// Also gives back the block's half-open count, but frees nothing. Call it once per block: a second
// call would spoil Tcb_count and could overwrite the list head.
void tcb_unlink(struct tcb *tcb) {
    list_del(tcb);
    hash_del(tcb);
    Tcb_live.erase(tcb);
    if (tcb->halfopen) {
        tcb->halfopen = 0;
        if (--Halfopen[tcb->conn.local.port] <= 0)
            Halfopen.erase(tcb->conn.local.port);
    }
    Tcb_count--;
}

// hash_del() finds the old chain from the old endpoints, so conn may change only after it. A
// half-open block must keep its local port, because its count is filed under it.
void tcb_rekey(struct tcb *tcb, const struct connection *conn) {
    hash_del(tcb);
    tcb->conn = *conn;
    hash_add(tcb);
}

int tcp_halfopen(uint16 port) {
    auto it = Halfopen.find(port);
    return it == Halfopen.end() ? 0 : it->second;
}

// Uses the pointer as a key and does not follow it, so the block may already be freed. The serial
// tells a deleted block from a newer one at the same address, which tcpval() cannot do.
bool tcp_alive(const struct tcb *tcb, uint64_t serial) {
    auto it = Tcb_live.find(tcb);
    return it != Tcb_live.end() && it->second == serial;
}

int tcpval(const struct tcb *tcb) {
    return tcb != nullptr && Tcb_live.count(tcb) != 0;
}

struct tcb *tcb_find(const struct connection *conn) {
    for (struct tcb *tcb = Tcb_hash[conn_hash(conn)]; tcb != nullptr; tcb = tcb->hnext)
        if (conn_eq(&tcb->conn, conn))
            return tcb;
    return nullptr;
}

// A hit changes the order of Tcbs, so a loop that follows next pointers must not call this midway;
// tcb_find() leaves the order alone.
struct tcb *lookup_tcb(struct connection *conn) {
    struct tcb *tcb = tcb_find(conn);
    if (tcb != nullptr && tcb != Tcbs) { // to the front: the next segment is likely for it too
        list_del(tcb);
        list_push(tcb);
    }
    return tcb;
}

// Reads parms, so the caller must have chosen the interface's parameters first, as open_tcp()
// does. A cached estimate for the remote address wins over the configured irtt.
void set_irtt(struct tcb *tcb) {
    struct tcp_rtt *tp = rtt_get(tcb->conn.remote.address);
    if (tp != nullptr) {
        tcb->srtt = tp->srtt;
        tcb->mdev = tp->mdev;
    } else {
        tcb->srtt = tcb->parms->irtt;
        tcb->mdev = 0;
    }
    set_timer(&tcb->timer, static_cast<uint32>(tcb->srtt));
}

// Returns the existing block when these endpoints already have one, so a caller that needs a fresh
// block must look first. Null means the cap was reached.
struct tcb *create_tcb(struct connection *conn) {
    struct tcb *tcb = lookup_tcb(conn);
    if (tcb != nullptr)
        return tcb;
    // Deliberate: a cap on blocks, so that a flood of opens or SYNs cannot
    // take all memory (each block is kept until its owner deletes it).
    if (Tcb_count >= Tcp_maxtcb) {
        Net_error = NO_MEM;
        return nullptr;
    }
    // Queues, counters, flags and upcalls are not assigned below, so this code needs cb_alloc() to
    // hand out zeroed memory.
    tcb = static_cast<struct tcb *>(cb_alloc(sizeof(struct tcb)));
    tcb->conn = *conn;
    tcb->state = TCP_CLOSED;
    tcb->ssthresh = 65535;
    tcb->mss = Tcp_mss;
    tcb->cwind = Tcp_mss;
    tcb->user = -1;
    tcb->parms = &def_iftcp;
    tcb->serial = Next_serial++;
    tcb->created = secclock();
    struct tcp_rtt *tp = rtt_get(conn->remote.address);
    if (tp != nullptr) {
        tcb->srtt = tp->srtt;
        tcb->mdev = tp->mdev;
    } else {
        tcb->srtt = Tcp_irtt;
    }
    set_timer(&tcb->timer, static_cast<uint32>(tcb->srtt));
    tcb->timer.func = tcp_timeout;
    tcb->timer.arg = tcb;
    list_push(tcb);
    hash_add(tcb);
    Tcb_live.emplace(tcb, tcb->serial);
    Tcb_count++;
    return tcb;
}

// Ends the connection locally without sending anything. The reassembly queue goes, but rcvq stays,
// so recv_tcp() can still hand out data already received. The reason is stored before k_setstate()
// so that the upcall can read it, and that call comes last because the block may be deleted inside
// it.
void close_self(struct tcb *tcb, int reason) {
    stop_timer(&tcb->timer);
    tcb->reason = static_cast<char>(reason);
    for (struct reseq *rp = tcb->reseq, *next; rp != nullptr; rp = next) {
        next = rp->next;
        free_p(rp->bp);
        k_free(rp);
    }
    tcb->reseq = nullptr;
    tcb->nreseq = 0;
    k_setstate(tcb, TCP_CLOSED);
}

// Stores the new state, adjusts the half-open count and the MIB, and tells the owner last. State
// changes must go through here or those totals drift. On return the block may be gone, unless
// Tcp_pending held the upcalls back.
void k_setstate(struct tcb *tcb, enum tcp_state newstate) {
    const enum tcp_state oldstate = tcb->state;
    tcb->state = newstate;
    if (Tcp_trace && console_output() != -1)
        usprintf(console_output(), "TCB %lx %s -> %s\n", (unsigned long)(uintptr_t)tcb,
                 Tcpstates[oldstate], Tcpstates[newstate]);
    // A listener's clone waiting for the handshake's ACK counts against
    // its port until it leaves SYN received.
    if (newstate == TCP_SYN_RECEIVED && oldstate == TCP_LISTEN && tcb->flags.clone &&
        !tcb->flags.active && !tcb->halfopen) {
        tcb->halfopen = 1;
        Halfopen[tcb->conn.local.port]++;
    } else if (newstate != TCP_SYN_RECEIVED && tcb->halfopen) {
        tcb->halfopen = 0;
        if (--Halfopen[tcb->conn.local.port] <= 0)
            Halfopen.erase(tcb->conn.local.port);
    }
    switch (oldstate) {
    case TCP_CLOSED:
        if (newstate == TCP_SYN_SENT)
            Tcp_mib[tcpActiveOpens].value.integer++;
        break;
    case TCP_LISTEN:
        if (newstate == TCP_SYN_RECEIVED)
            Tcp_mib[tcpPassiveOpens].value.integer++;
        break;
    case TCP_SYN_SENT:
        if (newstate == TCP_CLOSED)
            Tcp_mib[tcpAttemptFails].value.integer++;
        break;
    case TCP_SYN_RECEIVED:
        if (newstate == TCP_CLOSED || newstate == TCP_LISTEN)
            Tcp_mib[tcpAttemptFails].value.integer++;
        break;
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
        // tcpCurrEstab covers Established and Close wait together, so moving between them changes
        // nothing. Established to Close wait to Last ACK lowers it once, at the second step.
        if (newstate != TCP_ESTABLISHED && newstate != TCP_CLOSE_WAIT) {
            Tcp_mib[tcpCurrEstab].value.integer--;
            if (newstate == TCP_CLOSED || newstate == TCP_LISTEN)
                Tcp_mib[tcpEstabResets].value.integer++;
        }
        break;
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
        break;
    }
    if ((newstate == TCP_ESTABLISHED || newstate == TCP_CLOSE_WAIT) &&
        oldstate != TCP_ESTABLISHED && oldstate != TCP_CLOSE_WAIT)
        Tcp_mib[tcpCurrEstab].value.integer++;

    if (Tcp_pending.tcb == tcb) {
        // Input is working on this block: its upcalls wait for tcp_deliver().
        const int n = Tcp_pending.nstates;
        if (n >= TCP_MAXPENDING)
            abort(); // one segment changes state a few times at most
        Tcp_pending.states[n].oldstate = oldstate;
        Tcp_pending.states[n].newstate = newstate;
        Tcp_pending.nstates = n + 1;
        return;
    }
    tcp_state_upcalls(tcb, oldstate, newstate);
}

// Returns false when the block is gone, and the caller must not touch it then. A block without an
// s_upcall is deleted here on reaching Closed; one with an s_upcall stays until its owner deletes
// it.
bool tcp_state_upcalls(struct tcb *tcb, enum tcp_state oldstate, enum tcp_state newstate) {
    const uint64_t serial = tcb->serial;
    if (tcb->s_upcall != nullptr) {
        tcb->s_upcall(tcb, oldstate, newstate);
    } else if (newstate == TCP_CLOSED) {
        del_tcp(tcb); // nobody owns it: the protocol frees it itself
        return false;
    }
    if (!tcp_alive(tcb, serial))
        return false; // deleted by its owner: dead from here on
    // The state is compared again because the first upcall may have moved the block on, for
    // instance by closing it; the owner is then not invited to send.
    if ((newstate == TCP_SYN_RECEIVED || newstate == TCP_ESTABLISHED) &&
        tcb->state == newstate && tcb->t_upcall != nullptr) {
        // Room left for sending: with window 2048 and the SYN alone counted in sndcnt, the owner
        // is told 2047. Enough queued data can make it negative.
        tcb->t_upcall(tcb, tcb->window - tcb->sndcnt);
        return tcp_alive(tcb, serial);
    }
    return true;
}

// --- initial sequence numbers ---

// SipHash-2-4 of the connection's endpoints under a key drawn at start-up.
static uint64_t Isn_key[2];

static inline uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// Takes whole 8-byte words in little-endian order, then a last word with the leftover bytes and
// the length in its top byte. The 12 bytes from send_syn() give one full word and one holding four
// bytes and the length.
uint64_t tcp_siphash(const unsigned char *in, size_t len, const uint64_t key[2]) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t m = 0;
        for (int j = 0; j < 8; j++)
            m |= static_cast<uint64_t>(in[i + j]) << (8 * j);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t j = 0; i + j < len; j++)
        b |= static_cast<uint64_t>(in[i + j]) << (8 * j);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 4; r++)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

void tcp_randkey(uint64_t key[2]) {
    if (getrandom(key, 2 * sizeof key[0], 0) != static_cast<ssize_t>(2 * sizeof key[0])) {
        // No kernel entropy: still different per run and per process.
        key[0] = static_cast<uint64_t>(time(nullptr)) * 0x9e3779b97f4a7c15ULL;
        key[1] = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(key);
    }
}

// Only prepares the SYN: it points the send variables at a new initial sequence number and counts
// the SYN as one in sndcnt. The caller then changes state and calls tcp_output().
void send_syn(struct tcb *tcb) {
    // Deliberate: the clock plus a keyed hash of the endpoints (RFC 6528),
    // not the bare clock, so that nobody off the path can guess our
    // sequence numbers and inject data or resets.
    unsigned char in[12];
    put32(reinterpret_cast<char *>(in), tcb->conn.local.address);
    put16(reinterpret_cast<char *>(in + 4), tcb->conn.local.port);
    put32(reinterpret_cast<char *>(in + 6), tcb->conn.remote.address);
    put16(reinterpret_cast<char *>(in + 10), tcb->conn.remote.port);
    // 4096 steps per millisecond, wrapping after 2^20 ms, about 17.5 minutes. The hash stays the
    // same for given endpoints until the key is redrawn, so a reopened connection starts further
    // along, apart from the wrap.
    const uint32 clock = static_cast<uint32>(msclock()) << 12;
    tcb->iss = clock + static_cast<uint32>(tcp_siphash(in, sizeof in, Isn_key));
    tcb->snd.una = tcb->snd.nxt = tcb->snd.ptr = tcb->iss;
    tcb->snd.wl2 = tcb->iss;
    tcb->rttseq = tcb->iss;
    tcb->sndcnt++;
    tcb->flags.force = 1;
}

// --- round-trip cache ---

struct tcp_rtt *rtt_get(int32 addr) {
    if (addr == 0)
        return nullptr;
    struct tcp_rtt *tp = &Tcp_rtt[addr & (RTTCACHE - 1)];
    return tp->addr == addr ? tp : nullptr;
}

// Hosts that share a slot evict each other. The first sample for an address becomes srtt as it is;
// later ones are smoothed in.
void rtt_add(int32 addr, int32 rtt) {
    if (addr == 0)
        return;
    struct tcp_rtt *tp = &Tcp_rtt[addr & (RTTCACHE - 1)];
    if (tp->addr != addr) {
        tp->addr = addr;
        tp->srtt = rtt;
        tp->mdev = 0;
        return;
    }
    rtt_smooth(&tp->srtt, &tp->mdev, rtt);
}

// --- resets ---

void reset(struct ip *ip, struct tcp *seg) {
    if (seg->flags.rst)
        return; // never answer a reset: two stations would trade them forever
    struct tcp fake = {};
    fake.source = seg->dest;
    fake.dest = seg->source;
    // The peer's acknowledgment number becomes our sequence number, so the reset lands where the
    // peer expects data: a segment with ack 5000 is answered with seq 5000.
    if (seg->flags.ack) {
        fake.seq = seg->ack;
    } else {
        fake.flags.ack = 1;
        fake.ack = seg->seq + (seg->flags.syn ? 1 : 0);
    }
    fake.flags.rst = 1;
    struct pseudo_header ph = {};
    ph.source = ip->dest;
    ph.dest = ip->source;
    ph.protocol = TCP_PTCL;
    ph.length = TCPLEN;
    struct mbuf *bp = htontcp(&fake, nullptr, &ph);
    if (bp == nullptr)
        return;
    Tcp_mib[tcpOutRsts].value.integer++;
    ip_send(ip->dest, ip->source, TCP_PTCL, static_cast<char>(ip->tos), 0, bp, 0, 0, 0);
}

// --- header codec ---

struct mbuf *htontcp(struct tcp *tcph, struct mbuf *data, struct pseudo_header *ph) {
    uint16 hdrlen;
    // Options are rounded up to whole 32-bit words: 5 bytes of options take 8, giving a 28-byte
    // header.
    if (tcph->optlen > 0 && tcph->optlen <= TCP_MAXOPT)
        hdrlen = static_cast<uint16>(TCPLEN + ((tcph->optlen + 3) & ~3));
    else if (tcph->mss != 0)
        hdrlen = TCPLEN + MSS_LENGTH;
    else
        hdrlen = TCPLEN;
    struct mbuf *bp = pushdown(data, hdrlen);
    if (bp == nullptr) {
        free_p(data);
        return nullptr;
    }
    char *cp = bp->data;
    cp = put16(cp, tcph->source);
    cp = put16(cp, tcph->dest);
    cp = put32(cp, static_cast<int32>(tcph->seq));
    cp = put32(cp, static_cast<int32>(tcph->ack));
    *cp++ = static_cast<char>(hdrlen << 2);
    unsigned char f = 0;
    if (tcph->flags.congest)
        f |= 0x40;
    if (tcph->flags.urg)
        f |= 0x20;
    if (tcph->flags.ack)
        f |= 0x10;
    if (tcph->flags.psh)
        f |= 0x08;
    if (tcph->flags.rst)
        f |= 0x04;
    if (tcph->flags.syn)
        f |= 0x02;
    if (tcph->flags.fin)
        f |= 0x01;
    *cp++ = static_cast<char>(f);
    cp = put16(cp, tcph->wnd);
    char *csp = cp;
    cp = put16(cp, 0);
    cp = put16(cp, tcph->up);
    if (tcph->optlen > 0 && tcph->optlen <= TCP_MAXOPT) {
        memcpy(cp, tcph->options, tcph->optlen);
        // Padded with end-of-options bytes to a word boundary.
        memset(cp + tcph->optlen, 0, static_cast<size_t>(hdrlen - TCPLEN - tcph->optlen));
    } else if (tcph->mss != 0) {
        *cp++ = 2;
        *cp++ = MSS_LENGTH;
        put16(cp, tcph->mss);
    }
    uint16 csum;
    if (ph != nullptr) {
        // The segment may be longer than 64 KB only by a caller's mistake.
        csum = cksum(ph, bp, ph->length);
        if (csum == 0)
            csum = 0xffff;
    } else {
        csum = tcph->checksum;
    }
    put16(csp, csum);
    return bp;
}

// Strips the header off *bpp, leaving the payload, and returns the header length or -1. A failure
// may come after the fixed header is consumed, and what remains is still the caller's. The
// checksum is copied out, not verified here.
int ntohtcp(struct tcp *tcph, struct mbuf **bpp) {
    unsigned char hdr[TCPLEN];
    if (*bpp == nullptr || len_p(*bpp) < TCPLEN)
        return -1;
    pullup(bpp, hdr, TCPLEN);
    const char *cp = reinterpret_cast<const char *>(hdr);
    tcph->source = get16(cp);
    tcph->dest = get16(cp + 2);
    tcph->seq = static_cast<uint32>(get32(cp + 4));
    tcph->ack = static_cast<uint32>(get32(cp + 8));
    // The top four bits count 32-bit words: 0x60 shifted right by 2 is 0x18, a 24-byte header. The
    // maximum is 60, so opts must hold up to 40 bytes.
    int hdrlen = (hdr[12] >> 2) & 0x3c;
    unsigned char f = hdr[13];
    tcph->flags.congest = (f & 0x40) != 0;
    tcph->flags.urg = (f & 0x20) != 0;
    tcph->flags.ack = (f & 0x10) != 0;
    tcph->flags.psh = (f & 0x08) != 0;
    tcph->flags.rst = (f & 0x04) != 0;
    tcph->flags.syn = (f & 0x02) != 0;
    tcph->flags.fin = (f & 0x01) != 0;
    tcph->wnd = get16(cp + 14);
    tcph->checksum = get16(cp + 16);
    tcph->up = get16(cp + 18);
    tcph->mss = 0;
    tcph->optlen = 0;
    if (hdrlen < TCPLEN)
        return -1;
    const int optlen = hdrlen - TCPLEN;
    if (optlen == 0)
        return hdrlen;
    if (len_p(*bpp) < optlen)
        return -1;
    unsigned char opts[TCP_MAXOPT];
    pullup(bpp, opts, static_cast<uint16>(optlen));
    tcph->optlen = static_cast<unsigned char>(optlen);
    memcpy(tcph->options, opts, static_cast<size_t>(optlen));
    // Walks kind, length, value. In the bytes 2 4 2 0, kind 2 with length 4 is an MSS option and
    // the last two bytes give 512. Kind 1 is a single byte without a length.
    for (int i = 0; i < optlen;) {
        const int kind = opts[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= optlen)
            break;
        // A length below 2 must stop the walk too: with 0, i would not advance and the loop would
        // not end.
        const int len = opts[i + 1];
        if (len < 2 || i + len > optlen)
            break; // a length that points outside the options ends the walk
        if (kind == 2 && len == MSS_LENGTH)
            tcph->mss = get16(reinterpret_cast<const char *>(opts + i + 2));
        i += len;
    }
    return hdrlen;
}

// --- start-up ---

static void tcp_ifinit(struct iface *ifp) {
    init_iftcp(ifp);
}

// Allocates when the interface has no parameters yet and otherwise overwrites in place, so parms
// pointers held by open blocks stay valid and see the new values.
void init_iftcp(struct iface *ifp) {
    if (ifp->tcp == nullptr)
        ifp->tcp = static_cast<struct iftcp *>(mallocw(sizeof(struct iftcp)));
    struct iftcp *t = ifp->tcp;
    t->irtt = Tcp_irtt;
    t->maxwait = Tcp_maxwait;
    t->window = Tcp_window;
    t->mss = Tcp_mss;
    t->blimit = Tcp_blimit;
    t->retries = Tcp_retries;
    t->timertype = tcptimertype;
    t->syndata = Tcp_syndata;
}

// Installs the hooks that carry segments, ICMP errors and interface set-up into TCP. The keys are
// drawn before input is hooked up, and Tcp_initcall runs last, when the rest is in place.
void tcp_init(void) {
    tcp_randkey(Isn_key);
    if (Tcbs == nullptr)
        tcp_randkey(Hash_key); // never under listed blocks: they would hash elsewhere
    Ip_hooks.tcp_input = tcp_input;
    icmp_link_set(TCP_PTCL, tcp_icmp);
    If_hooks.tcpinit = tcp_ifinit;
    If_hooks.tcpcmds = Iftcpcmds;
    socktcp_init();
    if (Tcp_initcall != nullptr)
        Tcp_initcall();
}

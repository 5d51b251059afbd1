// NET/ROM network layer: the node table, NODES broadcasts and datagram
// routing.
//
// Tables (nrroute.cpp): nodes (Nrroute_tab), their bindings (one route to a
// node through one neighbour), neighbours (Nrnbr_tab) and the node filter
// (Nrnf_tab), each hashed on the callsign into NRNUMCHAINS chains. They are
// fed from the air, so nodes and neighbours are capped and the least useful
// non-permanent entry goes first.
//
// Input: AX.25 input hands NODES UI frames to nr_nodercv() and datagrams
// (I frames with PID 0xCF on links to the NET/ROM call) to nr_route(), both
// through Ax25_hooks. nr_route() forwards over AX.25 links to the best
// neighbour, or delivers to the transport (nr4input) or IP.
// Output: nr3output() (transport), nr_send() (IP output of Nr_iface),
// nr_bcnodes()/nr_bcpoll() (broadcasts, Nodetimer), doobsotick() (ageing,
// Obsotimer).
//
// Input runs in the network process, timers in the "timer" process and
// commands in the caller; none of it waits except where noted, and the tick
// touches none of these tables.
#ifndef KROV_NETROM_NETROM_H
#define KROV_NETROM_NETROM_H

#include <cstdint>

#include "ax25/ax25addr.h"
#include "kernel/kernel.h"
#include "socket/cmdarg.h"

struct iface;
struct mbuf;
struct ax25_cb;

#define NRNUMCHAINS 17
#define NR3HLEN 15      // network header: origin 7, destination 7, ttl 1
#define NR3NODESIG 0xff // routing broadcast signature
#define NR3POLLSIG 0xfe // poll signature
#define NRDESTPERPACK 11 // entries per NODES frame
#define NRRTDESTLEN 21   // bytes of one entry
#define NR_MTU 236       // bytes of transport payload in one datagram
#define NRPROTO_IP 0x0c  // family and protocol of IP over NET/ROM

// Binding flags.
#define NRB_PERMANENT 0x01
#define NRB_RECORDED 0x02
// Node flags.
#define NRR_HOPS 0x01 // hops known
#define NRR_IRTT 0x02 // irtt known

// Caps of the tables fed from the air.
#define NR_MAXNODES 4096
#define NR_MAXNBRS 256

struct nrnbr_tab;

struct nr_bind {
    struct nr_bind *next, *prev;
    unsigned quality;  // 0..255
    unsigned usage;    // datagrams routed through it
    unsigned obsocnt;  // obsolescence count
    unsigned flags;    // NRB_PERMANENT, NRB_RECORDED
    struct nrnbr_tab *via;
};

struct nrroute_tab {
    struct nrroute_tab *next, *prev;
    char alias[ALEN + 1];   // 6 characters, blank padded, NUL
    char call[ADDR_LEN];
    unsigned num_routes;
    struct nr_bind *routes; // newest first
    int flags;              // NRR_HOPS, NRR_IRTT
    unsigned hops;
    unsigned irtt;          // s
};

struct nrnbr_tab {
    struct nrnbr_tab *next, *prev;
    char call[ADDR_LEN];
    struct iface *iface;
    unsigned refcnt;  // bindings through it
    int32 lastsent;   // secclock() of the last datagram sent to it, s
    unsigned tries;   // datagrams sent
    unsigned retries; // AX.25 T1 expiries on the link to it
    // Kept beyond the classic record:
    unsigned permcnt; // permanent bindings through it
};

struct nrnf_tab {
    struct nrnf_tab *next, *prev;
    char neighbor[ADDR_LEN];
    struct iface *iface;
    unsigned quality;
};

extern struct nrroute_tab *Nrroute_tab[NRNUMCHAINS];
extern struct nrnbr_tab *Nrnbr_tab[NRNUMCHAINS];
extern struct nrnf_tab *Nrnf_tab[NRNUMCHAINS];
extern unsigned Nr_nodes, Nr_nbrs; // entries in the two capped tables

// Settings.
extern unsigned short Nr_ttl;   // 10
extern unsigned Obso_init;      // 6
extern unsigned Obso_minbc;     // 5
extern unsigned Nr_maxroutes;   // 5
extern unsigned Nr_autofloor;   // 10
extern int Nr_derate;           // 1
extern int Nr_promisc;          // 0
extern int Nr_nfmode;           // NRNF_NOFILTER
extern int Nr_hidden;           // 1
extern int Quorl;               // 0
#define NRNF_NOFILTER 0
#define NRNF_ACCEPT 1
#define NRNF_REJECT 2
extern struct timer Nodetimer;  // 30 min
extern struct timer Obsotimer;  // 35 min

// The NET/ROM pseudo-interface, null until "attach netrom".
extern struct iface *Nr_iface;

// Drop reasons of the network layer, one counter each.
enum nr_drop {
    NRD_SHORT,    // datagram shorter than the network header
    NRD_NOTNR,    // arrived on an interface without NET/ROM
    NRD_NOROUTE,  // no binding to the destination
    NRD_NOLINK,   // no AX.25 link could be opened
    NRD_TTL,      // time to live over
    NRD_SELF,     // generated here for this node
    NRD_TPHDR,    // transport header malformed
    NRD_PROTO,    // opcode 0 of a family nobody handles
    NRD_BADNODES, // NODES frame refused (signature, alias, filter)
    NRD_PARTIAL,  // trailing part of a NODES entry
    NRD_BADENTRY, // NODES entry skipped (alias, our own call)
    NRD_FULL,     // table at its cap, nothing worse to evict
    NRD_N
};
extern uint32 Nr_drops[NRD_N];
extern const char *const Nr_droplabels[NRD_N];

// --- start-up and the pseudo-interface ---

// Registers the AX.25 and LAPB hooks, the NETROM encapsulation's IP output,
// the detach hook, the socket kind and the timers. Called once at start-up.
void netrom_init(void);
// attach netrom [ip_addr]: creates Nr_iface. -1 (message printed) when it
// exists already.
int nr_attach(int argc, char *argv[], void *p);
// Nr_iface's stop routine.
int nr_stop(struct iface *ifp);
// Drops the NET/ROM state of ifp (filter entries, bindings through
// neighbours on it) and clears IF_NETROM.
void if_nrdrop(struct iface *ifp);
// The NET/ROM callsign, or null without Nr_iface.
const char *nr_mycall(void);

// --- routing ---

// Routes one datagram (consumed). link is the AX.25 connection it came on,
// null when it was generated here.
void nr_route(struct mbuf *bp, struct ax25_cb *link);
// Prefixes a network header to dest with Nr_ttl and routes it (consumed).
void nr3output(const char *dest, struct mbuf *data);
// Opcode 0 transport header with family/proto, then nr3output (consumed).
void nr_sendraw(const char *dest, unsigned family, unsigned proto, struct mbuf *data);
// IP output of Nr_iface (bp consumed): 0, -1 when the gateway has no
// NET/ROM ARP entry.
int nr_send(struct mbuf *bp, struct iface *iface, int32 gateway, int prec, int del, int tput,
            int rel);

// --- NODES ---

// A NODES UI frame from source on iface (data consumed).
void nr_nodercv(struct iface *iface, const char *source, struct mbuf *data);
// Sends our routing broadcast / a poll on iface. -1 when iface cannot.
int nr_bcnodes(struct iface *iface);
int nr_bcpoll(struct iface *iface);
// Schedules one broadcast on iface within about 30 s; a second request
// while one is pending is merged with it.
void nr_poll_respond(struct iface *iface);

// --- tables ---

unsigned nrhash(const char *call);
int nr_routeadd(const char *alias, const char *dest, struct iface *iface, unsigned quality,
                const char *neighbor, int permanent, int record);
int nr_routedrop(const char *dest, const char *neighbor, struct iface *iface);
struct nrroute_tab *find_nrroute(const char *call);
struct nrroute_tab *find_nralias(const char *alias);
struct nrroute_tab *find_nrboth(const char *alias, const char *call);
struct nrnbr_tab *find_nrnbr(const char *call, struct iface *iface);
struct nrnf_tab *find_nrnf(const char *call, struct iface *iface);
struct nr_bind *find_best(struct nr_bind *list, unsigned obso);
int nr_nfadd(const char *call, struct iface *iface, unsigned quality);
int nr_nfdrop(const char *call, struct iface *iface);
// One ageing pass (Obsotimer).
void doobsotick(void);
// LAPB hooks: a link failed / T1 expired.
void nr_derate(struct ax25_cb *link);
void nr_retry(struct ax25_cb *link);
// 0 when all six characters are printable.
int nr_aliasck(const char *alias);
// text into a 6-character upper-case blank-padded alias (out: 7 bytes).
int putalias(char *out, const char *text, int complain);
// The node as listings show it: "ALIAS:CALL" (alias cut at its first blank;
// just CALL with a blank alias) or, with callfirst, "CALL:ALIAS". buf holds
// at least 20 bytes; returns buf.
char *nr_nodetext(char *buf, const struct nrroute_tab *rp, int callfirst);

// --- the saved table ---

// 0; -1 when the file cannot be written (save) or its head is not valid
// (load; an unreadable file is 0).
int nr_save(const char *path);
int nr_load(const char *path);

// --- commands ---
int donetrom(int argc, char *argv[], void *p);
// The node listings of "netrom nodes" for other command tables (the
// mailbox's N and NR): null lists the nodes, "*" every route, else the
// routes to that node ("no such node" when unknown); the neighbour list.
int nr_shownodes(const char *arg);
int nr_showneighbours(void);
int nr4start(int argc, char *argv[], void *p);
int nr40(int argc, char *argv[], void *p);

// "netrom connect"/"split" handler, registered by the applications layer.
extern cmdfunc Nr_connect_cmd;

#endif

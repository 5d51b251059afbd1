// The IPv4 routing table, the one-entry lookup cache, the choice of source
// address and path MTU, routes whose gateway is a host name, and the list of
// IP hosts heard.
//
// Routes live in `Routes[bits - 1][hash_ip(target)]` (bits 1..32) plus the
// separate default route `R_default`. rt_lookup() probes from /32 down to
// /1, then the default; `Rt_cache` serves repeated lookups of one target and
// is emptied by every change. Everything here runs in the caller's process
// (network process, commands, the "timer" process for route expiry) and
// never waits, except the dynamic gateway re-resolution, which runs in a
// process of its own ("rtdyngw") so that name lookups never stall the timer.
#ifndef KROV_INET_IPROUTE_H
#define KROV_INET_IPROUTE_H

#include <cstdint>

#include "kernel/kernel.h"

struct iface;

#define NROUTE 7 // hash chains per prefix length

#define RTPRIVATE 1 // route flag: private ("P" in the listing)

struct route {
    struct route *prev; // links in its hash chain
    struct route *next;
    int32 target;       // already masked to bits
    unsigned bits;      // prefix length 0..32
    int32 gateway;      // next hop; 0 when directly reached
    int32 metric;
    int protocol;       // through Encap only: 0 IP-in-IP, 17 IP-in-UDP, else that protocol
    struct iface *iface;
    int flags;          // RTPRIVATE
    struct timer timer; // lifetime; not running: permanent
    int32 uses;         // datagrams forwarded through it
};
extern struct route *Routes[32][NROUTE];
extern struct route R_default; // bits 0; present while its iface is set

struct rt_cache {
    int32 target;
    struct route *route; // null: empty
};
extern struct rt_cache Rt_cache;

extern unsigned char Hashtab[256]; // i mod NROUTE, filled by ipinit()
extern int Route_Sort;             // sort the listing (on)

// --- table ---

// Adds or updates the route target/bits (bits above 32 become 32; 0 is the
// default route). ttl: lifetime in seconds, 0 permanent. priv: private.
// Null when iface is null, for a /32 to one of our own addresses, for a
// route through Encap whose gateway is 0 or ours, and for an encapsulated
// route whose gateway is reachable only through itself. A new entry gets
// protocol 0; the caller sets it for Encap. Empties the cache. Never waits.
struct route *rt_add(int32 target, unsigned bits, int32 gateway, struct iface *iface,
                     int32 metric, int32 ttl, char priv);
// Drops target/bits (0: the default route). 0, or -1 when there is no such
// route. The route's dynamic gateway entry, if any, is unregistered. Empties
// the cache. The dropped record is freed: callers keep no pointer to it.
int rt_drop(int32 target, unsigned bits);
// Drops the default route if it goes through ifp and every route through
// ifp (interface detach).
void rt_ifdrop(struct iface *ifp);
// The best route to target, or null (none, or one through Loopback).
struct route *rt_lookup(int32 target);
// The route with exactly that prefix, or null; bits 0: the default route
// if present.
struct route *rt_blookup(int32 target, unsigned bits);
// Bytes: MTU of the interface (its forw if set) of the route to addr; 0
// without a route.
uint16 ip_mtu(int32 addr);
// The local address to send from toward addr (0 when there is none).
int32 locaddr(int32 addr);
// Chain index of addr: Hashtab of the xor of its four octets.
int hash_ip(int32 addr);
// Fills Hashtab. Once at start-up (ip_init calls it).
void ipinit(void);

// --- dynamic gateways ---

typedef struct gwnydtr {
    char *gwhost;            // owned copy of the gateway's host name; null: free slot
    struct route *routerec;  // the route whose gateway it names
} RTDYNGW;
extern RTDYNGW *rtdyngw;    // the table, maxdyngw entries
extern int maxdyngw;        // entries of rtdyngw (24)
extern int numdyngw;        // entries in use
#define RTDYNGW_INTERVAL 1800000L // ms between re-resolutions

// Allocates the table (ends the program when it cannot). Once at start-up.
void rtdyngw_init(int howmany);
// Registers hostname as the gateway name of route; -1 when the table is full
// (a line goes to the caller's output). The first registration starts the
// re-resolve timer. Runs in the caller's process; never waits.
int rtdyngw_add(const char *hostname, struct route *route);
// Forgets every entry naming route (rt_drop calls it).
void rtdyngw_forget(struct route *route);
// One re-resolution pass over the table: resolves each name (may wait) and
// stores a changed address in its route. Runs in the "rtdyngw" process.
void rtdyngw_pass(void);

// --- IP heard ---

struct iph {
    struct iph *next;
    int32 addr;
    struct iface *iface;
    long count; // datagrams heard
    long time;  // secclock() of the last one, s
};
extern struct iph *Iph;  // most recently heard first
extern int Maxipheard;   // entries kept (16); 0: unlimited
extern int numdb;        // entries on Iph
#define IPHEARD_CAP 4096 // entries kept at most even when Maxipheard is 0

// Records that addr was heard on ifp. Never waits (network process).
void log_ipheard(int32 addr, struct iface *ifp);
// Empties the list.
void ipheard_flush(void);
// Forgets the entries heard on ifp (interface detach).
void ipheard_ifdrop(struct iface *ifp);

// --- commands ---

int doroute(int argc, char *argv[], void *p);    // route [sub-command]
int doipheard(int argc, char *argv[], void *p);  // ip heard
int doipflush(int argc, char *argv[], void *p);  // ip flush
int doiphsize(int argc, char *argv[], void *p);  // ip hsize [n]

#endif

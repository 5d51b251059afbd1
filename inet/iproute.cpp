// The routing table: rt_add(), rt_drop(), rt_lookup() with its one-entry
// cache, locaddr(), ip_mtu(), and the dynamic gateways (routes whose
// gateway was given as a host name).
//
// Lookups run in the network process and commands; changes come from
// commands and from route expiry in the "timer" process. None of them
// waits. The re-resolution of dynamic gateways is started by its timer but
// runs in a process of its own ("rtdyngw"), because the resolver may wait
// for a name server and the timer process must not.
#include "inet/iproute.h"

#include <cstring>

#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "socket/log.h"
#include "socket/sockio.h"

struct route *Routes[32][NROUTE];
struct route R_default = {nullptr, nullptr, 0, 0, 0, 16, 0, nullptr, 0, {}, 0};
struct rt_cache Rt_cache;
unsigned char Hashtab[256];
int Route_Sort = 1;

static void rt_timeout(void *arg);

void ipinit(void) {
    for (int i = 0; i < 256; i++)
        Hashtab[i] = static_cast<unsigned char>(i % NROUTE);
}

int hash_ip(int32 addr) {
    uint32 a = static_cast<uint32>(addr);
    return Hashtab[((a >> 24) ^ (a >> 16) ^ (a >> 8) ^ a) & 0xff];
}

static int32 mask_bits(int32 target, unsigned bits) {
    if (bits == 0)
        return 0;
    if (bits >= 32)
        return target;
    return static_cast<int32>(static_cast<uint32>(target) & ~(0xffffffffu >> bits));
}

struct route *rt_blookup(int32 target, unsigned bits) {
    if (bits == 0)
        return R_default.iface != nullptr ? &R_default : nullptr;
    if (bits > 32)
        bits = 32;
    target = mask_bits(target, bits);
    for (struct route *rp = Routes[bits - 1][hash_ip(target)]; rp != nullptr; rp = rp->next)
        if (rp->target == target)
            return rp;
    return nullptr;
}

struct route *rt_lookup(int32 target) {
    if (Rt_cache.route != nullptr && Rt_cache.target == target)
        return Rt_cache.route;
    for (unsigned bits = 32; bits >= 1; bits--) {
        int32 t = mask_bits(target, bits);
        for (struct route *rp = Routes[bits - 1][hash_ip(t)]; rp != nullptr; rp = rp->next) {
            if (rp->target != t)
                continue;
            if (rp->iface == &Loopback)
                return nullptr; // a black hole for the prefix
            Rt_cache.target = target;
            Rt_cache.route = rp;
            return rp;
        }
    }
    if (R_default.iface != nullptr && R_default.iface != &Loopback) {
        Rt_cache.target = target;
        Rt_cache.route = &R_default;
        return &R_default;
    }
    return nullptr;
}

// Steps an encapsulated route's gateway chain may take; a longer chain is
// treated as a loop.
static constexpr int RT_LOOPMAX = 64;

struct route *rt_add(int32 target, unsigned bits, int32 gateway, struct iface *iface,
                     int32 metric, int32 ttl, char priv) {
    if (iface == nullptr)
        return nullptr;
    if (bits > 32)
        bits = 32;
    if (bits == 32 && ismyaddr(target) != nullptr)
        return nullptr;
    if (iface == &Encap && (gateway == 0 || ismyaddr(gateway) != nullptr))
        return nullptr;
    Rt_cache.route = nullptr;
    target = mask_bits(target, bits);
    struct route *rp;
    if (bits == 0) {
        rp = &R_default;
    } else if ((rp = rt_blookup(target, bits)) == nullptr) {
        rp = static_cast<struct route *>(callocw(1, sizeof(struct route)));
        struct route **head = &Routes[bits - 1][hash_ip(target)];
        rp->next = *head;
        if (rp->next != nullptr)
            rp->next->prev = rp;
        *head = rp;
    }
    rp->target = target;
    rp->bits = bits;
    rp->gateway = gateway;
    rp->metric = metric;
    rp->iface = iface;
    rp->flags = priv ? RTPRIVATE : 0;
    rp->protocol = 0;
    rp->timer.func = rt_timeout;
    rp->timer.arg = rp;
    stop_timer(&rp->timer);
    set_timer(&rp->timer, static_cast<uint32>(ttl) * 1000u);
    start_timer(&rp->timer);

    if (iface == &Encap) {
        int32 gw = rp->gateway;
        // Deliberate: the walk is bounded, so a loop among older routes
        // that does not pass through this one cannot hang the caller.
        for (int steps = 0; gw != 0; steps++) {
            struct route *r = rt_lookup(gw);
            if (r == nullptr || r->iface != &Encap)
                break;
            if (r == rp || steps >= RT_LOOPMAX) {
                rt_drop(rp->target, rp->bits);
                return nullptr;
            }
            gw = r->gateway;
        }
    }
    return rp;
}

int rt_drop(int32 target, unsigned bits) {
    Rt_cache.route = nullptr;
    if (bits == 0) {
        stop_timer(&R_default.timer);
        rtdyngw_forget(&R_default);
        R_default.iface = nullptr;
        return 0;
    }
    if (bits > 32)
        bits = 32;
    struct route *rp = rt_blookup(target, bits);
    if (rp == nullptr)
        return -1;
    stop_timer(&rp->timer);
    if (rp->prev != nullptr)
        rp->prev->next = rp->next;
    else
        Routes[bits - 1][hash_ip(rp->target)] = rp->next;
    if (rp->next != nullptr)
        rp->next->prev = rp->prev;
    // Deliberate: a dynamic gateway naming this route is forgotten with it,
    // so the next re-resolution cannot write into the freed record.
    rtdyngw_forget(rp);
    k_free(rp);
    return 0;
}

void rt_ifdrop(struct iface *ifp) {
    if (R_default.iface == ifp)
        rt_drop(0, 0);
    for (unsigned bits = 1; bits <= 32; bits++) {
        for (int h = 0; h < NROUTE; h++) {
            struct route *rp = Routes[bits - 1][h];
            while (rp != nullptr) {
                struct route *next = rp->next;
                if (rp->iface == ifp)
                    rt_drop(rp->target, rp->bits);
                rp = next;
            }
        }
    }
}

bool rt_isencapgw(int32 addr) {
    if (R_default.iface == &Encap && R_default.gateway == addr)
        return true;
    for (auto &row : Routes)
        for (struct route *chain : row)
            for (struct route *rp = chain; rp != nullptr; rp = rp->next)
                if (rp->iface == &Encap && rp->gateway == addr)
                    return true;
    return false;
}

static void rt_timeout(void *arg) {
    auto *rp = static_cast<struct route *>(arg);
    rt_drop(rp->target, rp->bits);
}

uint16 ip_mtu(int32 addr) {
    struct route *rp = rt_lookup(addr);
    if (rp == nullptr || rp->iface == nullptr)
        return 0;
    return rp->iface->forw != nullptr ? rp->iface->forw->mtu : rp->iface->mtu;
}

int32 locaddr(int32 addr) {
    if (ismyaddr(addr) != nullptr)
        return addr;
    struct iface *ifp = nullptr;
    if (struct route *rp = rt_lookup(addr); rp != nullptr) {
        ifp = rp->iface;
    } else {
        for (ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
            if (ifp != &Loopback && ifp != &Encap)
                break;
    }
    if (ifp == nullptr || ifp == &Loopback)
        return 0;
    if (ifp == &Encap)
        return Encap.addr != 0 ? Encap.addr : Ip_addr;
    return ifp->forw != nullptr ? ifp->forw->addr : ifp->addr;
}

// --- dynamic gateways ---

RTDYNGW *rtdyngw;
int maxdyngw = 24;
int numdyngw;
static uint32 *Dyngw_serial; // per slot, bumped whenever the slot changes
static struct timer Dyngw_timer;
static bool Dyngw_timer_started;
static struct proc *Dyngw_proc; // the re-resolution process while it runs

void rtdyngw_init(int howmany) {
    // The allocation itself is logged by start-up, which knows the option.
    if (howmany <= 0)
        howmany = 24;
    maxdyngw = howmany;
    rtdyngw = static_cast<RTDYNGW *>(callocw(static_cast<unsigned>(howmany), sizeof(RTDYNGW)));
    Dyngw_serial = static_cast<uint32 *>(callocw(static_cast<unsigned>(howmany), sizeof(uint32)));
}

static void rtdyngw_proc(int, void *, void *) {
    rtdyngw_pass();
    Dyngw_proc = nullptr;
    start_timer(&Dyngw_timer);
}

static void rtdyngw_expiry(void *) {
    // Deliberate: the names are resolved in a process of their own; the
    // resolver may wait for a name server, and the timer process must not.
    if (Dyngw_proc == nullptr)
        Dyngw_proc = newproc("rtdyngw", 1024, rtdyngw_proc, 0, nullptr, nullptr, 0);
    if (Dyngw_proc == nullptr)
        start_timer(&Dyngw_timer);
}

int rtdyngw_add(const char *hostname, struct route *route) {
    if (rtdyngw == nullptr || hostname == nullptr || route == nullptr)
        return -1;
    int slot = -1;
    for (int i = 0; i < maxdyngw; i++) {
        if (rtdyngw[i].gwhost != nullptr && rtdyngw[i].routerec == route) {
            slot = i; // the same route again: its name is replaced
            break;
        }
        if (slot == -1 && rtdyngw[i].gwhost == nullptr)
            slot = i;
    }
    if (slot == -1) {
        tprintf("exceeded maximum number of routes with dynamic gateways !\n");
        return -1;
    }
    if (rtdyngw[slot].gwhost != nullptr)
        k_free(rtdyngw[slot].gwhost);
    else
        numdyngw++;
    rtdyngw[slot].gwhost = k_strdup(hostname);
    rtdyngw[slot].routerec = route;
    Dyngw_serial[slot]++;
    log(-1, "rtdyngw: [%s] started at [%s]", hostname, inet_ntoa(route->gateway));
    if (!Dyngw_timer_started) {
        Dyngw_timer_started = true;
        Dyngw_timer.func = rtdyngw_expiry;
        Dyngw_timer.arg = nullptr;
        set_timer(&Dyngw_timer, RTDYNGW_INTERVAL);
        start_timer(&Dyngw_timer);
        log(-1, "rtdyngw: start timer to check routes with dynamic gateways");
    }
    return 0;
}

void rtdyngw_forget(struct route *route) {
    for (int i = 0; rtdyngw != nullptr && i < maxdyngw; i++) {
        if (rtdyngw[i].gwhost != nullptr && rtdyngw[i].routerec == route) {
            k_free(rtdyngw[i].gwhost);
            rtdyngw[i].gwhost = nullptr;
            rtdyngw[i].routerec = nullptr;
            Dyngw_serial[i]++;
            numdyngw--;
        }
    }
}

void rtdyngw_pass(void) {
    log(-1, "rtdyngw: wakeup - re-resolving dynamic gateways");
    for (int i = 0; rtdyngw != nullptr && i < maxdyngw; i++) {
        if (rtdyngw[i].gwhost == nullptr)
            continue;
        const uint32 serial = Dyngw_serial[i];
        char *name = k_strdup(rtdyngw[i].gwhost);
        int32 addr = inet_resolve(name); // may wait
        // The slot may have been dropped or reused meanwhile.
        if (Dyngw_serial[i] == serial && rtdyngw[i].gwhost != nullptr) {
            struct route *rp = rtdyngw[i].routerec;
            if (addr == 0) {
                log(-1, "rtdyngw: [%s] not resolved", name);
            } else if (addr != rp->gateway) {
                log(-1, "rtdyngw: [%s] changed to [%s]", name, inet_ntoa(addr));
                rp->gateway = addr;
                Rt_cache.route = nullptr;
            }
        }
        k_free(name);
    }
}

// The interface list, the input queue Hopper, the network process and detach.
//
// Receive path: a driver's receive process -> net_route() / net_enqueue()
// (phdr pushed, frame appended to Hopper, &Hopper signalled) -> network():
// dequeue -> phdr off -> rawrecvcnt/lastrecv -> If_hooks.dump -> the class's
// entry of Net_inputs (ip_route, ax_recv, kiss_recv once registered).
// Detach: if_detach() -> detach hooks -> stop -> killproc -> Hopper purge ->
// forw cleared -> record freed.
//
// Ifaces, Net_inputs and the hook tables are only touched in process
// context and need no masking; Hopper and Hopper_len are changed only here,
// under dirps()/restore(), because any process may append at any time.
#include "iface/iface.h"

#include <strings.h>

#include <cstring>

#include "iface/ifint.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"

static char Loopname[] = "loopback";
static char Encapname[] = "encap";

struct iftype Iftypes[] = {
    {"None", nullptr, nullptr, nullptr, nullptr, CLASS_NONE, 0},
    {"AX25", nullptr, nullptr, nullptr, nullptr, CLASS_AX25, 7},
    {"SLIP", nullptr, nullptr, nullptr, nullptr, CLASS_NONE, 0},
    {"NETROM", nullptr, nullptr, nullptr, nullptr, CLASS_NETROM, 7},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// Static, so the list always ends with them and the listing has them even
// before any driver is attached.
static struct iface if_static(struct iface *next, char *name, int32 addr) {
    struct iface ifp{};
    ifp.next = next;
    ifp.name = name;
    ifp.addr = addr;
    ifp.broadcast = ifp.netmask = static_cast<int32>(0xffffffff);
    ifp.mtu = 65535;
    ifp.trsock = -1;
    ifp.iftype = &Iftypes[0];
    ifp.type = CLASS_NONE;
    return ifp;
}
struct iface Encap = if_static(nullptr, Encapname, 0);
struct iface Loopback = if_static(&Encap, Loopname, 0x7f000001);
struct iface *Ifaces = &Loopback;

struct mbuf *Hopper;
int Hopper_len;
uint32 Net_drops[NET_NDROP];
// Labels for the counters, same order as enum net_drop.
const char *const Net_droplabels[NET_NDROP] = {
    "queue full", "no header", "bad class", "no input", "empty", "detached",
};
const char Badinterface[] = "Interface \"%s\" unknown\n";

bool (*Console_sock_hook)(int s);
struct if_hooks If_hooks;

// The classes the network process dispatches, and their inputs.
static constexpr bool Dispatched[NCLASS] = {
    true,  false, false, false, false, false, true,  false, false,
    true,  true,  false, false, false, false, true,  false,
};
static net_inputfn Net_inputs[NCLASS];

#define NDETACH_HOOKS 16
static if_detachfn Detach_hooks[NDETACH_HOOKS];

// Deliberate: interfaces inside if_detach() are remembered, so a second
// detach of the same one while the first waits is refused (no double free)
// and if_lookup() stops finding it (no new route, forward or trace can bind
// to a record about to be freed). Nodes live on the detaching process's stack.
struct if_detaching {
    struct iface *ifp;
    struct if_detaching *next;
};
static struct if_detaching *Detaching;

static bool if_isdetaching(const struct iface *ifp) {
    for (struct if_detaching *dp = Detaching; dp != nullptr; dp = dp->next)
        if (dp->ifp == ifp)
            return true;
    return false;
}

bool if_listed(const struct iface *ifp) {
    for (struct iface *p = Ifaces; p != nullptr; p = p->next)
        if (p == ifp)
            return true;
    return false;
}

// ---- lookup and helpers ----

struct iface *if_lookup(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (strcasecmp(ifp->name, name) == 0 && !if_isdetaching(ifp))
            return ifp;
    return nullptr;
}

struct iface *ismyaddr(int32 addr) {
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->addr == addr)
            return ifp;
    return nullptr;
}

char *if_name(struct iface *ifp, const char *suffix) {
    if (suffix == nullptr)
        suffix = "";
    size_t n = strlen(ifp->name), m = strlen(suffix);
    char *s = static_cast<char *>(mallocw(n + m + 1));
    memcpy(s, ifp->name, n);
    memcpy(s + n, suffix, m + 1);
    return s;
}

int mask2width(int32 mask) {
    uint32 m = static_cast<uint32>(mask);
    int width = 0;
    while (width < 32 && (m & (0x80000000u >> width)) != 0)
        width++;
    return width;
}

struct iftype *if_findtype(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (struct iftype *ift = Iftypes; ift->name != nullptr; ift++)
        if (strcasecmp(ift->name, name) == 0)
            return ift;
    return nullptr;
}

int setencap(struct iface *ifp, const char *mode) {
    if (ifp == nullptr || mode == nullptr)
        return -1;
    size_t n = strlen(mode);
    struct iftype *ift = Iftypes;
    for (; ift->name != nullptr; ift++)
        if (strncasecmp(ift->name, mode, n) == 0)
            break;
    if (ift->name == nullptr)
        return -1;
    ifp->iftype = ift;
    ifp->k_send = ift->k_send;
    ifp->output = ift->output;
    ifp->type = ift->type;
    if (If_hooks.tcpinit != nullptr)
        If_hooks.tcpinit(ifp);
    if (ift->type == CLASS_AX25) {
        if (If_hooks.ax25init != nullptr)
            If_hooks.ax25init(ifp);
        ifp->flags |= IF_AX25DEFS;
    }
    return 0;
}

int bitbucket(struct iface *, struct mbuf *bp) {
    free_p(bp);
    return 0;
}

// ---- the input queue ----

int net_enqueue(struct iface *ifp, int type, struct mbuf *bp) {
    if (bp == nullptr)
        return 0;
    int s = dirps();
    // Deliberate: the queue is capped; a receive process outrunning the
    // network process loses frames (counted) instead of memory.
    if (Hopper_len >= HOPPER_MAX) {
        Net_drops[NET_DROP_FULL]++;
        restore(s);
        free_p(bp);
        return -1;
    }
    Hopper_len++;
    restore(s);
    struct phdr ph{ifp, static_cast<uint16>(type)};
    bp = pushdown(bp, sizeof ph);
    memcpy(bp->data, &ph, sizeof ph);
    enqueue(&Hopper, bp);
    return 0;
}

int net_route(struct iface *ifp, int type, struct mbuf *bp) {
    net_enqueue(ifp, type, bp);
    // A fast receive process must not starve the network process.
    pwait(nullptr);
    return 0;
}

int net_input_set(int type, net_inputfn fn) {
    if (type < 0 || type >= NCLASS || !Dispatched[type])
        return -1;
    Net_inputs[type] = fn;
    return 0;
}

net_inputfn net_input_get(int type) {
    if (type < 0 || type >= NCLASS || !Dispatched[type])
        return nullptr;
    return Net_inputs[type];
}

static struct mbuf *hopper_take(void) {
    int s = dirps();
    while (Hopper == nullptr)
        pwait(&Hopper);
    struct mbuf *bp = dequeue(&Hopper);
    if (Hopper_len > 0)
        Hopper_len--;
    restore(s);
    return bp;
}

void network(int, void *, void *) {
    for (;;) {
        struct mbuf *bp = hopper_take();
        struct phdr ph;
        if (pullup(&bp, &ph, sizeof ph) != sizeof ph) {
            Net_drops[NET_DROP_NOHDR]++;
            free_p(bp);
            pwait(nullptr);
            continue;
        }
        if (ph.iface != nullptr) {
            ph.iface->rawrecvcnt++;
            ph.iface->lastrecv = secclock();
        }
        if (If_hooks.dump != nullptr)
            If_hooks.dump(ph.iface, 0x10, ph.type, bp);
        enum net_drop why = NET_NDROP;
        if (ph.type >= NCLASS || !Dispatched[ph.type])
            why = NET_DROP_CLASS;
        else if (Net_inputs[ph.type] == nullptr)
            why = NET_DROP_NOINPUT;
        else if (len_p(bp) == 0)
            why = NET_DROP_EMPTY; // Deliberate: no input is handed an empty frame
        if (why != NET_NDROP) {
            Net_drops[why]++;
            free_p(bp);
        } else {
            Net_inputs[ph.type](ph.iface, bp);
        }
        bp = nullptr;
        pwait(nullptr);
    }
}

// Frees every frame on Hopper that came from ifp, keeping the rest in order.
static void hopper_purge(struct iface *ifp) {
    int s = dirps();
    struct mbuf **bpp = &Hopper;
    while (*bpp != nullptr) {
        struct mbuf *bp = *bpp;
        struct phdr ph;
        // net_enqueue() put the whole header in the first mbuf.
        if (bp->cnt >= sizeof ph) {
            memcpy(&ph, bp->data, sizeof ph);
            if (ph.iface == ifp) {
                *bpp = bp->anext;
                bp->anext = nullptr;
                free_p(bp);
                Net_drops[NET_DROP_DETACHED]++;
                if (Hopper_len > 0)
                    Hopper_len--;
                continue;
            }
        }
        bpp = &bp->anext;
    }
    restore(s);
}

// ---- detaching ----

int if_detach_hook(if_detachfn fn) {
    if (fn == nullptr)
        return -1;
    for (int i = 0; i < NDETACH_HOOKS; i++) {
        if (Detach_hooks[i] == fn)
            return -1;
        if (Detach_hooks[i] == nullptr) {
            Detach_hooks[i] = fn;
            return 0;
        }
    }
    return -1;
}

// The trace socket is closed unless the console itself is showing it; the
// trace session's output counts as the console's too.
static bool if_consolesock(int s) {
    return Console_sock_hook != nullptr && Console_sock_hook(s);
}

int if_detach(struct iface *ifp) {
    if (ifp == nullptr || ifp == &Loopback || !if_listed(ifp) || if_isdetaching(ifp))
        return -1;
    struct if_detaching me{ifp, Detaching};
    Detaching = &me;

    // The hooks may wait; ifp stays listed (if_lookup skips it) until the end.
    for (int i = 0; i < NDETACH_HOOKS && Detach_hooks[i] != nullptr; i++)
        Detach_hooks[i](ifp);

    bool self = false;
    if (ifp != &Encap) {
        if (ifp->stop != nullptr)
            ifp->stop(ifp);
        struct proc *procs[3] = {ifp->rxproc, ifp->txproc, ifp->supv};
        ifp->rxproc = ifp->txproc = ifp->supv = nullptr;
        for (struct proc *pp : procs) {
            if (pp == Curproc)
                self = true; // Deliberate: ends after the record is gone, not half way
            else
                killproc(pp); // may wait
        }
        hopper_purge(ifp);
        // Deliberate: after every wait above, so a forward set meanwhile is
        // cleared too.
        for (struct iface *p = Ifaces; p != nullptr; p = p->next)
            if (p->forw == ifp)
                p->forw = nullptr;
        k_free(ifp->name);
        k_free(ifp->hwaddr);
        k_free(ifp->tcp);
        if (ifp->ax25 != nullptr && If_hooks.ax25free != nullptr)
            If_hooks.ax25free(ifp);
        k_free(ifp->ax25);
        k_free(ifp->descr);
        if (ifp->trsock >= 0 && !if_consolesock(ifp->trsock))
            close_s(ifp->trsock);
        k_free(ifp->trfile);
        for (struct iface **pp = &Ifaces; *pp != nullptr; pp = &(*pp)->next) {
            if (*pp == ifp) {
                *pp = ifp->next;
                break;
            }
        }
    }
    for (struct if_detaching **dpp = &Detaching; *dpp != nullptr; dpp = &(*dpp)->next) {
        if (*dpp == &me) {
            *dpp = me.next;
            break;
        }
    }
    if (ifp != &Encap)
        k_free(ifp);
    // ifp is dead below this line.
    if (self)
        killself();
    return 0;
}

int32 if_defaddr(void) {
    return If_hooks.ipaddr != nullptr ? If_hooks.ipaddr() : 0;
}

void if_setcall(struct iface *ifp) {
    ifp->hwaddr = static_cast<char *>(mallocw(IF_CALLLEN));
    if (If_hooks.mycall != nullptr)
        memcpy(ifp->hwaddr, If_hooks.mycall(), IF_CALLLEN);
    else
        memset(ifp->hwaddr, 0, IF_CALLLEN);
}

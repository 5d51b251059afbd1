// AX.25 route table: the digipeater path to use for a destination on an
// interface. Routes are kept most recently used first (the listing order)
// with a hash index for the per-frame lookups. Learned ("Auto") routes come
// from outside frames, so their number is capped: the least recently used
// Auto route makes room for a new one. Local and Perm routes come only from
// the operator and are never evicted.
#include <cstring>

#include "ax25/ax25.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Maps a target call and an interface to a digipeater path and a mode. A route sits on the list
// from Ax_routes to Rtail and on one Rbucket chain, while Nauto counts the Auto ones; ax_add(),
// set_type() and r_free() keep these in step. ax_lookup() moves its hit to the front, so
// evict_auto(), walking back from Rtail, meets the longest unused routes first. doaxroute() checks
// the operator's words and turns them into an add, a drop or a mode change.
struct ax_route *Ax_routes;

namespace {

// rkey() masks with RBUCKETS - 1, which reaches every bucket only for a power of two.
constexpr unsigned RBUCKETS = 4096; // power of two
struct ax_route *Rbucket[RBUCKETS];
struct ax_route *Rtail;
int Nauto; // Auto routes on the list

unsigned rkey(const char *target, const struct iface *ifp) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < ALEN; i++)
        h = (h ^ static_cast<uint8_t>(target[i])) * 16777619u;
    // Other bits of the SSID byte are masked out, so a target taken from a frame finds the route
    // stored by ax_add(), which keeps just the SSID bits.
    h = (h ^ (static_cast<uint8_t>(target[ALEN]) & AX_SSID)) * 16777619u;
    h = (h ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifp) >> 4)) * 16777619u;
    return h & (RBUCKETS - 1);
}

// Leaves the order as it is, so ax_drop() can test a route without marking it as used; ax_lookup()
// adds the move to the front.
struct ax_route *rfind(const char *target, const struct iface *ifp) {
    for (struct ax_route *r = Rbucket[rkey(target, ifp)]; r != nullptr; r = r->hnext)
        if (r->iface == ifp && addreq(r->target, target))
            return r;
    return nullptr;
}

// Takes the route off the list only; its hash chain and Nauto are untouched, which lets
// ax_lookup() use this with r_front() to move a route. The route must be on the list, since null
// links are read as head or tail.
void r_unlink(struct ax_route *r) {
    if (r->prev != nullptr)
        r->prev->next = r->next;
    else
        Ax_routes = r->next;
    if (r->next != nullptr)
        r->next->prev = r->prev;
    else
        Rtail = r->prev;
    r->next = r->prev = nullptr;
}

void r_front(struct ax_route *r) {
    r->prev = nullptr;
    r->next = Ax_routes;
    if (Ax_routes != nullptr)
        Ax_routes->prev = r;
    else
        Rtail = r;
    Ax_routes = r;
}

void r_free(struct ax_route *r) {
    r_unlink(r);
    // The chain is found from the target and interface, so neither may change while the route is
    // in the table, or a freed route would stay reachable through its old bucket.
    for (struct ax_route **pp = &Rbucket[rkey(r->target, r->iface)]; *pp != nullptr; pp = &(*pp)->hnext)
        if (*pp == r) {
            *pp = r->hnext;
            break;
        }
    if (r->type == AX_AUTO)
        Nauto--;
    k_free(r);
}

// Changes of type go through here to keep Nauto right: Auto to Local lowers it by one, and Auto to
// Auto takes one off and adds it back.
void set_type(struct ax_route *r, int type) {
    if (r->type == AX_AUTO)
        Nauto--;
    r->type = static_cast<char>(type);
    if (r->type == AX_AUTO)
        Nauto++;
}

// Makes room for one more Auto route.
void evict_auto(void) {
    struct ax_route *r = Rtail;
    while (r != nullptr && Nauto >= AXROUTE_AUTOMAX) {
        // Saved before r_free() can release r. Local and Perm routes are stepped over, and the
        // walk ends as soon as Nauto is below AXROUTE_AUTOMAX.
        struct ax_route *p = r->prev;
        if (r->type == AX_AUTO)
            r_free(r);
        r = p;
    }
}

const char *typename_of(int t) {
    switch (t) {
    case AX_LOCAL:
        return "Local";
    case AX_AUTO:
        return "Auto";
    case AX_PERM:
        return "Perm";
    default:
        return "";
    }
}

int usage(void) {
    tprintf("Usage: ax25 route add <target> <iface> [digis...]\n");
    tprintf("       ax25 route drop <target> <iface>\n");
    tprintf("       ax25 route mode <target> <iface> [mode]\n");
    tprintf("       ax25 route perm <target> <iface> [digis...]\n");
    return 1;
}

// Each name is four characters with a blank at both ends: listroutes() prints it whole as a
// column, while doaxroute() skips the first blank and prints two letters, so " VC " comes out as
// "VC".
const char *modename(int m) {
    switch (m) {
    case AX_DEFMODE:
        return " IF ";
    case AX_VC_MODE:
        return " VC ";
    case AX_DG_MODE:
        return " DG ";
    default:
        return " ?? ";
    }
}

void listroutes(void) {
    char buf[AXBUF];
    tprintf("Target    Iface  Type  Mode Digipeaters\n");
    for (struct ax_route *r = Ax_routes; r != nullptr; r = r->next) {
        tprintf("%-10s%-7s%-6s", pax25(buf, r->target), r->iface != nullptr ? r->iface->name : "",
                typename_of(r->type));
        tprintf("%s", modename(r->mode));
        for (int i = 0; i < r->ndigis; i++)
            tprintf(" %s", pax25(buf, r->digis[i]));
        tprintf("\n");
    }
}

} // namespace

struct ax_route *ax_lookup(const char *target, struct iface *iface) {
    if (target == nullptr)
        return nullptr;
    struct ax_route *r = rfind(target, iface);
    if (r != nullptr && r != Ax_routes) {
        r_unlink(r);
        r_front(r);
    }
    return r;
}

struct ax_route *ax_add(const char *target, int type, char digis[][ADDR_LEN], int ndigis,
                        struct iface *iface) {
    // A route to the interface's own call is refused along with bad arguments. The digipeater
    // count is limited here because the copy below trusts it to fit r->digis.
    if (target == nullptr || iface == nullptr || ndigis < 0 || ndigis > MAXDIGIS ||
        (ndigis > 0 && digis == nullptr) || addreq(target, iface->hwaddr))
        return nullptr;
    struct ax_route *r = ax_lookup(target, iface);
    if (r == nullptr) {
        // Room is made only when a new Auto route is to be created; refreshing a known one adds no
        // entry.
        if (type == AX_AUTO && Nauto >= AXROUTE_AUTOMAX)
            evict_auto();
        r = static_cast<struct ax_route *>(callocw(1, sizeof(struct ax_route)));
        memcpy(r->target, target, ADDR_LEN);
        // Done before rkey() and the hash insertion, so the stored call is in its final form when
        // it is indexed.
        r->target[ALEN] &= AX_SSID;
        r->iface = iface;
        unsigned k = rkey(r->target, iface);
        r->hnext = Rbucket[k];
        Rbucket[k] = r;
        r_front(r);
    } else if (r->type == AX_PERM) {
        // An existing Perm route comes back unchanged whatever type and path were asked for, so a
        // learned path cannot replace it; giving it another path takes a drop first.
        return r;
    }
    set_type(r, type);
    // Rewriting a route also returns its mode to the interface default, so a mode set earlier by
    // the operator must be given again.
    r->mode = AX_DEFMODE;
    r->ndigis = ndigis;
    for (int i = 0; i < ndigis; i++)
        memcpy(r->digis[i], digis[i], ADDR_LEN);
    return r;
}

int ax_drop(const char *target, struct iface *iface, int force) {
    if (target == nullptr)
        return -1;
    struct ax_route *r = rfind(target, iface);
    if (r == nullptr)
        return -1;
    // Without force a Perm route stays and the result is still 0; -1 means only that there was no
    // target or no such route.
    if (r->type == AX_PERM && !force)
        return 0;
    r_free(r);
    return 0;
}

// Detach: every route of the interface goes, Perm ones too.
void axroute_forget(struct iface *ifp) {
    struct ax_route *r = Ax_routes;
    while (r != nullptr) {
        struct ax_route *n = r->next;
        if (r->iface == ifp)
            r_free(r);
        r = n;
    }
}

int doaxroute(int argc, char *argv[], void *) {
    if (argc < 2) {
        listroutes();
        return 0;
    }
    if (argc < 4)
        return usage();
    char target[ADDR_LEN];
    // Only the first letter counts, and setting bit 0x20 folds it to lower case: 'A' (0x41)
    // becomes 'a' (0x61), so "add", "Add" and "a" are the same.
    int sub = argv[1][0] | 0x20;
    if (sub != 'a' && sub != 'p' && sub != 'd' && sub != 'm') {
        tprintf("Unknown command %s\n", argv[1]);
        return 1;
    }
    if (setcall(target, argv[2]) == -1) {
        tprintf("Bad target %s\n", argv[2]);
        return 1;
    }
    struct iface *ifp = if_lookup(argv[3]);
    if (ifp == nullptr || ifp->type != CLASS_AX25) {
        tprintf(Badinterface, argv[3]);
        return 1;
    }
    switch (sub) {
    case 'a':
    case 'p': {
        // Words after the interface are digipeaters: "route add <target> <iface> D1 D2" has argc 6
        // and gives 2. None at all is valid and stores a direct route.
        int n = argc - 4;
        if (n > MAXDIGIS) {
            tprintf("Too many digipeaters\n");
            return 1;
        }
        char digis[MAXDIGIS][ADDR_LEN];
        for (int i = 0; i < n; i++)
            if (setcall(digis[i], argv[4 + i]) == -1) {
                tprintf("Bad digipeater %s\n", argv[4 + i]);
                return 1;
            }
        if (ax_add(target, sub == 'a' ? AX_LOCAL : AX_PERM, digis, n, ifp) == nullptr) {
            tprintf("Failed\n");
            return 1;
        }
        return 0;
    }
    case 'd':
        // The operator's drop is forced, so it removes Perm routes too.
        if (ax_drop(target, ifp, 1) == -1) {
            tprintf("Not in table\n");
            return 1;
        }
        return 0;
    default: { // 'm'
        // Going through ax_lookup() moves the route to the front of the list, even when its mode
        // is only shown.
        struct ax_route *r = ax_lookup(target, ifp);
        if (r == nullptr) {
            tprintf("Not in table\n");
            return 1;
        }
        if (argc < 5) {
            // Without a mode word: show the present one.
            const char *m = modename(r->mode);
            tprintf("%.2s\n", m + 1);
            return 0;
        }
        switch (argv[4][0] | 0x20) {
        case 'd':
            r->mode = AX_DG_MODE;
            break;
        case 'i':
            r->mode = AX_DEFMODE;
            break;
        case 'v':
            r->mode = AX_VC_MODE;
            break;
        default:
            tprintf("Unknown mode %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    }
}

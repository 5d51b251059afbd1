// The node, binding, neighbour and node-filter tables, and ageing.
//
// nr_routeadd() is the one way bindings come in (broadcasts, traffic,
// commands, the saved file); nr_routedrop(), doobsotick() and the caps take
// them out. Node and neighbour records exist only while a binding refers to
// them. Everything runs in the network process, the timer process or a
// command, never waits, and the tick touches none of it.
#include <cctype>
#include <cstring>

#include "iface/iface.h"
#include "ax25/lapb.h"
#include "kernel/kernel.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "socket/sockio.h"

// Keeps the routing tables: hashed chains of nodes, neighbours and filter entries, where each node
// holds a list of bindings pointing to the neighbours they go through. nr_routeadd() finds or
// creates both records and links one binding between them; bind_free() undoes that and frees
// whatever is left unreferenced. The counters Nr_nodes, Nr_nbrs, num_routes, refcnt and permcnt
// must move together with the lists, since the caps and the freeing depend on them. Because one
// bind_free() can free node and neighbour, loops fetch their next pointers before calling it.
struct nrroute_tab *Nrroute_tab[NRNUMCHAINS];
struct nrnbr_tab *Nrnbr_tab[NRNUMCHAINS];
struct nrnf_tab *Nrnf_tab[NRNUMCHAINS];
unsigned Nr_nodes, Nr_nbrs;

unsigned short Nr_ttl = 10;
// With 6 and 5, a binding not refreshed is still advertised at count 5 after one tick, is left out
// of broadcasts at 4 after the second, and is deleted by the sixth.
unsigned Obso_init = 6;
unsigned Obso_minbc = 5;
unsigned Nr_maxroutes = 5;
unsigned Nr_autofloor = 10;
int Nr_derate = 1;
int Nr_promisc = 0;
int Nr_nfmode = NRNF_NOFILTER;
int Nr_hidden = 1;
int Quorl = 0;

uint32 Nr_drops[NRD_N];
const char *const Nr_droplabels[NRD_N] = {
    "short datagram", "not a NET/ROM port", "no route",        "no link",
    "ttl expired",    "for ourselves",      "bad transport",   "unknown protocol",
    "bad NODES",      "partial entry",      "entry skipped",   "table full",
};

// A node holding this alias takes the one given by the next nr_routeadd(), permanent or not.
static const char Tempalias[] = "##temp";

namespace {

// Compares the six characters and the SSID bits only, so the other bits of the last address byte
// cannot make equal calls differ.
bool call_eq6(const char *a, const char *b) {
    return memcmp(a, b, ALEN) == 0 && (a[ALEN] & AX_SSID) == (b[ALEN] & AX_SSID);
}

template <class T> void unlink_chain(T **head, T *e) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        *head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
}

// New elements go in front, so lists run from newest to oldest, which decides ties in find_best()
// and in the trimming of nr_routeadd().
template <class T> void link_head(T **head, T *e) {
    e->prev = nullptr;
    e->next = *head;
    if (*head != nullptr)
        (*head)->prev = e;
    *head = e;
}

void nbr_free(struct nrnbr_tab *np) {
    unlink_chain(&Nrnbr_tab[nrhash(np->call)], np);
    Nr_nbrs--;
    k_free(np);
}

void node_free(struct nrroute_tab *rp) {
    unlink_chain(&Nrroute_tab[nrhash(rp->call)], rp);
    Nr_nodes--;
    // nr4_resetnode() gets a copy of the call, because it runs after the record has been unlinked
    // and freed.
    char call[ADDR_LEN];
    memcpy(call, rp->call, ADDR_LEN);
    k_free(rp);
    nr4_resetnode(call);
}

// Removes one binding of rp; the neighbour goes with its last binding and
// the node with its last one (rp is then dead).
void bind_free(struct nrroute_tab *rp, struct nr_bind *bp) {
    unlink_chain(&rp->routes, bp);
    rp->num_routes--;
    struct nrnbr_tab *np = bp->via;
    if (np != nullptr && (bp->flags & NRB_PERMANENT))
        np->permcnt--;
    k_free(bp);
    if (np != nullptr && --np->refcnt == 0)
        nbr_free(np);
    if (rp->num_routes == 0)
        node_free(rp);
}

bool node_permanent(const struct nrroute_tab *rp) {
    for (const struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
        if (b->flags & NRB_PERMANENT)
            return true;
    return false;
}

unsigned node_best(const struct nrroute_tab *rp) {
    unsigned q = 0;
    for (const struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
        if (b->quality > q)
            q = b->quality;
    return q;
}

// Deliberate: the node table is capped. When it is full, the node without
// a permanent binding whose best route is worst goes, unless the newcomer's
// quality is no better, in which case the newcomer is refused.
bool node_make_room(unsigned quality) {
    struct nrroute_tab *worst = nullptr;
    unsigned wq = 0;
    for (auto &chain : Nrroute_tab)
        for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next) {
            if (node_permanent(rp))
                continue;
            unsigned q = node_best(rp);
            if (worst == nullptr || q < wq) {
                worst = rp;
                wq = q;
            }
        }
    // The newcomer must be strictly better: against a worst node of 100, a quality of 100 is
    // refused and 101 gets in. If all nodes are permanent, there is no candidate.
    if (worst == nullptr || wq >= quality)
        return false;
    // The last binding is freed outside the loop because that call also frees worst, so the loop
    // condition must not read it again.
    while (worst->routes != nullptr && worst->num_routes > 1)
        bind_free(worst, worst->routes);
    bind_free(worst, worst->routes);
    return true;
}

// Every binding through np goes; np with the last of them.
void nbr_purge(struct nrnbr_tab *np) {
    for (auto &chain : Nrroute_tab) {
        struct nrroute_tab *rp = chain;
        while (rp != nullptr) {
            struct nrroute_tab *rnext = rp->next;
            struct nr_bind *b = rp->routes;
            while (b != nullptr) {
                struct nr_bind *bnext = b->next;
                if (b->via == np) {
                    // Both tests must come before bind_free(), which may free rp, np or both.
                    bool last = rp->num_routes == 1;
                    bool nlast = np->refcnt == 1;
                    bind_free(rp, b);
                    if (nlast)
                        return;
                    if (last)
                        break;
                }
                b = bnext;
            }
            rp = rnext;
        }
    }
}

bool nbr_permanent(const struct nrnbr_tab *np) {
    return np->permcnt > 0;
}

// Deliberate: the neighbour table is capped; when it is full the
// neighbour carrying the fewest bindings, none permanent, goes with them.
bool nbr_make_room(void) {
    struct nrnbr_tab *worst = nullptr;
    for (auto *chain : Nrnbr_tab)
        for (struct nrnbr_tab *np = chain; np != nullptr; np = np->next)
            if ((worst == nullptr || np->refcnt < worst->refcnt) && !nbr_permanent(np))
                worst = np;
    if (worst == nullptr)
        return false;
    nbr_purge(worst);
    return true;
}

} // namespace

// Masks the bits that do not belong to the call itself, so two forms of one address that differ
// only there land in the same chain.
unsigned nrhash(const char *call) {
    unsigned x = 0;
    for (int i = 0; i < ALEN; i++)
        x ^= static_cast<unsigned char>(call[i]) & 0xfe;
    x ^= static_cast<unsigned char>(call[ALEN]) & AX_SSID;
    return x % NRNUMCHAINS;
}

// Returns 0 for a good alias and 1 for a bad one. All six bytes must be printable, blanks
// included, so a NUL-padded short alias fails.
int nr_aliasck(const char *alias) {
    for (int i = 0; i < ALEN; i++) {
        unsigned char c = static_cast<unsigned char>(alias[i]);
        if (c < 0x20 || c > 0x7e)
            return 1;
    }
    return 0;
}

// out needs ALEN + 1 bytes. "ab" becomes "AB" and four blanks, the padded form that find_nralias()
// compares; a text over six characters leaves out untouched.
int putalias(char *out, const char *text, int complain) {
    size_t n = strlen(text);
    if (n > ALEN) {
        if (complain)
            k_tputs("alias too long - six characters max\n");
        return -1;
    }
    for (size_t i = 0; i < ALEN; i++)
        out[i] = i < n ? static_cast<char>(toupper(static_cast<unsigned char>(text[i]))) : ' ';
    out[ALEN] = '\0';
    return 0;
}

char *nr_nodetext(char *buf, const struct nrroute_tab *rp, int callfirst) {
    char call[AXBUF];
    pax25(call, rp->call);
    char alias[ALEN + 1];
    size_t n = 0;
    while (n < ALEN && rp->alias[n] != ' ' && rp->alias[n] != '\0') {
        alias[n] = rp->alias[n];
        n++;
    }
    alias[n] = '\0';
    if (callfirst)
        snprintf(buf, NR_NODETEXT, "%s:%s", call, alias);
    else if (n == 0)
        snprintf(buf, NR_NODETEXT, "%s", call);
    else
        snprintf(buf, NR_NODETEXT, "%s:%s", alias, call);
    return buf;
}

struct nrroute_tab *find_nrroute(const char *call) {
    for (struct nrroute_tab *rp = Nrroute_tab[nrhash(call)]; rp != nullptr; rp = rp->next)
        if (addreq(rp->call, call))
            return rp;
    return nullptr;
}

// Compares up to six bytes, so alias should come padded as putalias() leaves it; a bare "AB" does
// not match a stored "AB" with blanks.
struct nrroute_tab *find_nralias(const char *alias) {
    for (auto *chain : Nrroute_tab)
        for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next)
            if (strncmp(rp->alias, alias, ALEN) == 0)
                return rp;
    return nullptr;
}

struct nrroute_tab *find_nrboth(const char *alias, const char *call) {
    for (auto *chain : Nrroute_tab)
        for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next) {
            char text[AXBUF];
            if (strncmp(rp->alias, alias, ALEN) == 0 || strcasecmp(pax25(text, rp->call), call) == 0)
                return rp;
        }
    return nullptr;
}

struct nrnbr_tab *find_nrnbr(const char *call, struct iface *iface) {
    for (struct nrnbr_tab *np = Nrnbr_tab[nrhash(call)]; np != nullptr; np = np->next)
        if (np->iface == iface && addreq(np->call, call))
            return np;
    return nullptr;
}

struct nrnf_tab *find_nrnf(const char *call, struct iface *iface) {
    for (struct nrnf_tab *fp = Nrnf_tab[nrhash(call)]; fp != nullptr; fp = fp->next)
        if (fp->iface == iface && addreq(fp->neighbor, call))
            return fp;
    return nullptr;
}

struct nr_bind *find_best(struct nr_bind *list, unsigned obso) {
    struct nr_bind *best = nullptr;
    for (struct nr_bind *b = list; b != nullptr; b = b->next) {
        // obso 0 asks for fresh bindings only; any other value considers all of them. The result
        // is null if none qualifies.
        if (obso == 0 && b->obsocnt < Obso_minbc)
            continue;
        if (best == nullptr || b->quality > best->quality)
            best = b;
    }
    return best;
}

// Adds or refreshes the binding dest via neighbor and returns -1 only when a full table yields no
// room. permanent pins the binding; record marks one that ranks below the others, as it does not
// overwrite a binding learned without it.
int nr_routeadd(const char *alias, const char *dest, struct iface *iface, unsigned quality,
                const char *neighbor, int permanent, int record) {
    struct nrroute_tab *rp = find_nrroute(dest);
    struct nrnbr_tab *np = find_nrnbr(neighbor, iface);
    if (rp == nullptr && Nr_nodes >= NR_MAXNODES && !node_make_room(permanent ? ~0u : quality)) {
        Nr_drops[NRD_FULL]++;
        return -1;
    }
    if (np == nullptr && Nr_nbrs >= NR_MAXNBRS && !nbr_make_room()) {
        Nr_drops[NRD_FULL]++;
        return -1;
    }
    // Making room may have removed either record.
    rp = find_nrroute(dest);
    np = find_nrnbr(neighbor, iface);
    if (rp == nullptr) {
        rp = static_cast<struct nrroute_tab *>(callocw(1, sizeof *rp));
        memcpy(rp->alias, alias, ALEN);
        rp->alias[ALEN] = '\0';
        memcpy(rp->call, dest, ADDR_LEN);
        link_head(&Nrroute_tab[nrhash(dest)], rp);
        Nr_nodes++;
    } else if (permanent || strncmp(rp->alias, Tempalias, ALEN) == 0) {
        // A known node keeps its alias against broadcasts; only a permanent add or the temporary
        // alias lets it change.
        memcpy(rp->alias, alias, ALEN);
    }
    if (np == nullptr) {
        np = static_cast<struct nrnbr_tab *>(callocw(1, sizeof *np));
        memcpy(np->call, neighbor, ADDR_LEN);
        np->iface = iface;
        link_head(&Nrnbr_tab[nrhash(neighbor)], np);
        Nr_nbrs++;
    } else if (permanent) {
        memcpy(np->call, neighbor, ADDR_LEN);
    }
    struct nr_bind *bp = rp->routes;
    while (bp != nullptr && bp->via != np)
        bp = bp->next;
    if (bp != nullptr) {
        if (permanent) {
            // Counted only on the change to permanent; repeating the add must not raise permcnt
            // twice, as bind_free() lowers it once.
            if (!(bp->flags & NRB_PERMANENT))
                np->permcnt++;
            bp->quality = quality;
            bp->obsocnt = Obso_init;
            bp->flags = NRB_PERMANENT;
        } else if (!(bp->flags & NRB_PERMANENT)) {
            // A plain add takes over a recorded binding and clears the mark, while a recorded one
            // refreshes only bindings that still carry it. Permanent bindings are left alone by
            // both.
            if (!record) {
                bp->quality = quality;
                bp->obsocnt = Obso_init;
                bp->flags &= ~NRB_RECORDED;
            } else if (bp->flags & NRB_RECORDED) {
                bp->quality = quality;
                bp->obsocnt = Obso_init;
            }
        }
    } else {
        bp = static_cast<struct nr_bind *>(callocw(1, sizeof *bp));
        bp->quality = quality;
        bp->obsocnt = Obso_init;
        bp->flags = permanent ? NRB_PERMANENT : record ? NRB_RECORDED : 0;
        bp->via = np;
        if (permanent)
            np->permcnt++;
        link_head(&rp->routes, bp);
        rp->num_routes++;
        np->refcnt++;
    }
    if (rp->num_routes > Nr_maxroutes) {
        struct nr_bind *worst = nullptr;
        for (struct nr_bind *b = rp->routes; b != nullptr; b = b->next) {
            // Permanent bindings and those of 1000 or more are not trimmed here, so a node may
            // keep more than Nr_maxroutes.
            if ((b->flags & NRB_PERMANENT) || b->quality >= 1000)
                continue;
            // With a cap of 5, a sixth binding removes the lowest. The new one is at the head and
            // is compared too, so it can be the one that goes, also on a tie.
            if (worst == nullptr || b->quality < worst->quality)
                worst = b;
        }
        if (worst != nullptr)
            bind_free(rp, worst); // never the last one, so rp stays
    }
    return 0;
}

int nr_routedrop(const char *dest, const char *neighbor, struct iface *iface) {
    struct nrroute_tab *rp = find_nrroute(dest);
    struct nrnbr_tab *np = find_nrnbr(neighbor, iface);
    if (rp == nullptr || np == nullptr)
        return -1;
    struct nr_bind *bp = rp->routes;
    while (bp != nullptr && bp->via != np)
        bp = bp->next;
    if (bp == nullptr)
        return -1;
    // Works on permanent bindings too, and may free the node and the neighbour with it.
    bind_free(rp, bp);
    return 0;
}

// A call already listed for the interface keeps its old quality and still returns 0.
int nr_nfadd(const char *call, struct iface *iface, unsigned quality) {
    if (find_nrnf(call, iface) != nullptr)
        return 0;
    auto *fp = static_cast<struct nrnf_tab *>(callocw(1, sizeof(struct nrnf_tab)));
    memcpy(fp->neighbor, call, ADDR_LEN);
    fp->iface = iface;
    fp->quality = quality;
    link_head(&Nrnf_tab[nrhash(call)], fp);
    return 0;
}

int nr_nfdrop(const char *call, struct iface *iface) {
    struct nrnf_tab *fp = find_nrnf(call, iface);
    if (fp == nullptr)
        return -1;
    unlink_chain(&Nrnf_tab[nrhash(call)], fp);
    k_free(fp);
    return 0;
}

void doobsotick(void) {
    for (auto &chain : Nrroute_tab) {
        struct nrroute_tab *rp = chain;
        while (rp != nullptr) {
            struct nrroute_tab *rnext = rp->next;
            struct nr_bind *b = rp->routes;
            while (b != nullptr) {
                struct nr_bind *bnext = b->next;
                // The test for a count above 0 keeps the unsigned value from wrapping. Permanent
                // bindings do not age.
                if (!(b->flags & NRB_PERMANENT) && b->obsocnt > 0 && --b->obsocnt == 0) {
                    bool last = rp->num_routes == 1;
                    bind_free(rp, b);
                    if (last)
                        break; // rp is gone
                }
                b = bnext;
            }
            rp = rnext;
        }
    }
}

void nr_iface_forget(struct iface *ifp) {
    for (auto &chain : Nrnf_tab) {
        struct nrnf_tab *fp = chain;
        while (fp != nullptr) {
            struct nrnf_tab *next = fp->next;
            if (fp->iface == ifp) {
                unlink_chain(&chain, fp);
                k_free(fp);
            }
            fp = next;
        }
    }
    for (;;) {
        // Each round restarts from the table heads, because nbr_purge() may free records anywhere
        // in the chains. The loop ends since a neighbour exists only while it has a binding, so
        // each purge frees its victim.
        struct nrnbr_tab *victim = nullptr;
        for (auto *chain : Nrnbr_tab)
            for (struct nrnbr_tab *np = chain; np != nullptr && victim == nullptr; np = np->next)
                if (np->iface == ifp)
                    victim = np;
        if (victim == nullptr)
            break;
        nbr_purge(victim);
    }
}

// A frame of the link's queue carries NET/ROM (also as the first segment).
static bool nr_txq_has_netrom(const struct ax25_cb *link) {
    for (const struct mbuf *bp = link->txq; bp != nullptr; bp = bp->anext) {
        uint8_t b[3];
        struct mbuf *dup = nullptr;
        // Looks at a duplicate of the first three bytes, so pullup() does not eat into the frame
        // waiting in the queue.
        uint16 n = dup_p(&dup, const_cast<struct mbuf *>(bp), 0, 3);
        pullup(&dup, b, n);
        free_p(dup);
        // A first segment has the segment PID in byte 0, a counter in byte 1 and the real PID in
        // byte 2.
        if ((n >= 1 && b[0] == PID_NETROM) || (n >= 3 && b[0] == PID_SEGMENT && b[2] == PID_NETROM))
            return true;
    }
    return false;
}

void nr_derate(struct ax25_cb *link) {
    if (!Nr_derate || link == nullptr || link->iface == nullptr || !(link->iface->flags & IF_NETROM) ||
        !nr_txq_has_netrom(link))
        return;
    // Lowers each learned binding through the link's neighbour by a third: 192 becomes 128, then
    // 85. The next broadcast that names the binding sets its quality anew.
    for (auto *chain : Nrroute_tab)
        for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next)
            for (struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
                if (!(b->flags & NRB_PERMANENT) && b->quality != 0 && b->via != nullptr &&
                    b->via->iface == link->iface && call_eq6(b->via->call, link->remote))
                    b->quality = b->quality * 2 / 3;
}

void nr_retry(struct ax25_cb *link) {
    if (link == nullptr)
        return;
    // No record is made here: a link to a station that is not a neighbour is not counted.
    struct nrnbr_tab *np = find_nrnbr(link->remote, link->iface);
    if (np != nullptr)
        np->retries++;
}

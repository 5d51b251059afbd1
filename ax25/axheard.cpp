// Heard lists: who was heard as a source (Lq) and who was sent to (Ld).
//
// Both lists are kept most recently heard first, as they are displayed, with
// a hash index beside them so that a busy channel does not walk thousands of
// entries for every frame. The lists never grow past AXHEARD_CAP (or the
// operator's smaller hsize): the least recently heard entry is reused, so a
// stream of made-up source calls only churns the table.
#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Records, for each interface, when and how often a call was heard or sent to, and prints the
// records for the operator. logsrc() and logdest() screen a call and pass it to the shared
// template logit(), which finds, creates or recycles its entry; al_lookup() and ad_lookup() read
// the same index without changing the order. An entry sits on a doubly linked list and on a hash
// chain at once, so it must leave both before it is freed or its key is overwritten. Srcs and Dsts
// hold references to the global heads and counts, so walking Lq or Ld sees the same lists.
struct lq *Lq;
struct ld *Ld;
int numal, numad;
int Maxax25heard;
int axheard_filter_flag;

namespace {

// hkey() masks with HBUCKETS - 1 (8191, thirteen one bits); with a size that is not a power of two
// some buckets could never be reached.
constexpr unsigned HBUCKETS = 8192; // power of two

// One list with its index; T is struct lq or struct ld (same layout).
template <typename T> struct heardlist {
    T *&head;
    int &count;
    // The least recently logged entry, which logit() takes when it needs room; null exactly when
    // head is null.
    T *tail;
    T *bucket[HBUCKETS];
};

heardlist<struct lq> Srcs{Lq, numal, nullptr, {}};
heardlist<struct ld> Dsts{Ld, numad, nullptr, {}};

unsigned hkey(const struct iface *ifp, const char *addr) {
    // FNV-1a over the call, the SSID bits and the interface.
    uint32_t h = 2166136261u;
    for (int i = 0; i < ALEN; i++)
        h = (h ^ static_cast<uint8_t>(addr[i])) * 16777619u;
    // Only the SSID bits of the last byte count, so an address straight from a frame lands in the
    // same bucket as the stored copy, whose other bits logit() has rewritten.
    h = (h ^ (static_cast<uint8_t>(addr[ALEN]) & AX_SSID)) * 16777619u;
    uintptr_t ip = reinterpret_cast<uintptr_t>(ifp);
    h = (h ^ static_cast<uint32_t>(ip >> 4)) * 16777619u;
    return h & (HBUCKETS - 1);
}

template <typename T> T *find(heardlist<T> &l, const struct iface *ifp, const char *addr) {
    // The same call on two interfaces has two entries, and unlike keys can share a bucket, so both
    // interface and call are compared. The order of the list is left alone.
    for (T *e = l.bucket[hkey(ifp, addr)]; e != nullptr; e = e->hnext)
        if (e->iface == ifp && addreq(e->addr, addr))
            return e;
    return nullptr;
}

// e must be on this list: a null prev is taken to mean that e is the head and a null next that it
// is the tail, so an entry already off the list would empty both ends. The count and the hash
// chain are the caller's to update.
template <typename T> void unlink_list(heardlist<T> &l, T *e) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        l.head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        l.tail = e->prev;
    e->next = e->prev = nullptr;
}

template <typename T> void push_front(heardlist<T> &l, T *e) {
    e->prev = nullptr;
    e->next = l.head;
    if (l.head != nullptr)
        l.head->prev = e;
    else
        l.tail = e;
    l.head = e;
}

// The bucket is worked out again from the entry's own interface and call, so this must run before
// either is overwritten; otherwise the wrong chain is searched and the old one keeps a stale
// pointer.
template <typename T> void unhash(heardlist<T> &l, T *e) {
    for (T **pp = &l.bucket[hkey(e->iface, e->addr)]; *pp != nullptr; pp = &(*pp)->hnext)
        if (*pp == e) {
            *pp = e->hnext;
            break;
        }
    e->hnext = nullptr;
}

template <typename T> void rehash(heardlist<T> &l, T *e) {
    unsigned k = hkey(e->iface, e->addr);
    e->hnext = l.bucket[k];
    l.bucket[k] = e;
}

// Zero, a negative size or one at or above AXHEARD_CAP all give the cap; an hsize of 50, if below
// the cap, gives 50.
int heard_limit(void) {
    return (Maxax25heard > 0 && Maxax25heard < AXHEARD_CAP) ? Maxax25heard : AXHEARD_CAP;
}

// Callsign characters only: letters, digits and blanks, as shifted on the air.
bool loggable(const char *addr) {
    for (int i = 0; i < ALEN; i++) {
        uint8_t b = static_cast<uint8_t>(addr[i]);
        // Characters are sent shifted left by one, so the low bit must be clear: 'A' (0x41)
        // arrives as 0x82, while 0x83 is refused. The SSID byte is not examined.
        if (b & 1)
            return false;
        char c = static_cast<char>(b >> 1);
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '))
            return false;
    }
    return true;
}

// Example with a limit of 3: at a count of 3 the trimming loop does nothing and the tail is
// recycled, so the count stays 3. At a count of 5 the loop frees two entries, then the next tail
// is recycled.
template <typename T> void logit(heardlist<T> &l, struct iface *ifp, const char *addr) {
    T *e = find(l, ifp, addr);
    if (e != nullptr) {
        if (e != l.head) {
            unlink_list(l, e);
            push_front(l, e);
        }
    } else {
        // Reuse the least recently heard entry once the list is full; the
        // loop also trims after hsize was lowered below the present count.
        while (l.count > heard_limit() && l.tail != nullptr) {
            T *old = l.tail;
            unlink_list(l, old);
            unhash(l, old);
            k_free(old);
            l.count--;
        }
        if (l.count >= heard_limit() && l.tail != nullptr) {
            e = l.tail;
            unlink_list(l, e);
            // Must come before the new call and interface are copied in, as the old ones still
            // name the chain to leave.
            unhash(l, e);
        } else {
            e = static_cast<T *>(callocw(1, sizeof(T)));
            l.count++;
        }
        memcpy(e->addr, addr, ADDR_LEN);
        // Keeps the SSID and sets the reserved bits; whatever other flags the frame carried in
        // this byte are dropped.
        e->addr[ALEN] = static_cast<char>((addr[ALEN] & AX_SSID) | AX_RSVD);
        e->iface = ifp;
        // A recycled entry still holds the former station's count; cleared here, the new station
        // starts at 1 after the increment below.
        e->currxcnt = 0;
        rehash(l, e);
        push_front(l, e);
    }
    e->currxcnt++;
    e->time = secclock();
}

template <typename T> void flush(heardlist<T> &l, const struct iface *only) {
    T *e = l.head;
    while (e != nullptr) {
        // Fetched first, because unlink_list() clears e->next and k_free() then releases the
        // entry.
        T *n = e->next;
        if (only == nullptr || e->iface == only) {
            unlink_list(l, e);
            unhash(l, e);
            k_free(e);
            l.count--;
        }
        e = n;
    }
}

const char *ifcall(struct iface *ifp) {
    return (ifp->hwaddr != nullptr && ifp->hwaddr[0] != 0) ? ifp->hwaddr : nullptr;
}

void showheard(struct iface *ifp) {
    if (ifcall(ifp) == nullptr)
        return;
    char buf[AXBUF];
    int32 now = secclock();
    tprintf("Interface  Station   Time since send  Pkts sent\n");
    tprintf("%-9s  %-9s   %12s    %7lu\n", ifp->name, pax25(buf, ifp->hwaddr),
            tformat(now - ifp->lastsent), static_cast<unsigned long>(static_cast<uint32>(ifp->rawsndcnt)));
    tprintf("Station   Time since heard Pkts rcvd : ");
    tprintf("Station   Time since heard Pkts rcvd\n");
    // Stations are printed two to a row: 0 means the next one goes on the left, 1 that a left half
    // is waiting for its partner.
    int col = 0;
    for (struct lq *e = Lq; e != nullptr; e = e->next) {
        if (e->iface != ifp)
            continue;
        if (col)
            tprintf("  : ");
        // Going through uint32 first keeps a count past the signed 32-bit range from being
        // sign-extended where long has 64 bits.
        tprintf("%-9s   %12s    %7lu", pax25(buf, e->addr), tformat(now - e->time),
                static_cast<unsigned long>(static_cast<uint32>(e->currxcnt)));
        if (col) {
            tprintf("\n");
            col = 0;
        } else {
            col = 1;
        }
    }
    // An odd number of stations leaves the last row open; with three, the second row is ended
    // here.
    if (col)
        tprintf("\n");
}

void showdest(struct iface *ifp) {
    char buf[AXBUF];
    int32 now = secclock();
    tprintf("%s:\n", ifp->name);
    tprintf("Station   Last ref         Last heard           Pkts\n");
    for (struct ld *e = Ld; e != nullptr; e = e->next) {
        if (e->iface != ifp)
            continue;
        tprintf("%-10s%-17s", pax25(buf, e->addr), tformat(now - e->time));
        const char *heard = "";
        // For the interface's own call the time of its last transmission is shown; other calls are
        // looked up among the heard sources, and the column stays blank if there is no entry.
        if (addreq(e->addr, ifp->hwaddr)) {
            heard = tformat(now - ifp->lastsent);
        } else {
            struct lq *q = al_lookup(ifp, e->addr);
            if (q != nullptr)
                heard = tformat(now - q->time);
        }
        tprintf("%-17s", heard);
        tprintf("%8lu\n", static_cast<unsigned long>(static_cast<uint32>(e->currxcnt)));
    }
}

} // namespace

void logsrc(struct iface *iface, const char *addr) {
    // Bit 0x01 of the filter stops source logging and bit 0x02 in logdest() stops destination
    // logging, so a filter of 3 stops both.
    if (iface == nullptr || addr == nullptr || (axheard_filter_flag & 0x01) || !(iface->flags & IF_AXHEARD))
        return;
    if (!loggable(addr))
        return;
    logit(Srcs, iface, addr);
}

void logdest(struct iface *iface, const char *addr) {
    if (iface == nullptr || addr == nullptr || (axheard_filter_flag & 0x02) || !(iface->flags & IF_AXHEARD))
        return;
    if (!loggable(addr))
        return;
    logit(Dsts, iface, addr);
}

// The result points at the live entry, not a copy: a later logsrc() may recycle it for another
// station and a flush frees it, so it must not be kept.
struct lq *al_lookup(struct iface *iface, const char *addr) {
    return addr == nullptr ? nullptr : find(Srcs, iface, addr);
}

struct ld *ad_lookup(struct iface *iface, const char *addr) {
    return addr == nullptr ? nullptr : find(Dsts, iface, addr);
}

void axheard_flush(void) {
    flush(Srcs, nullptr);
    flush(Dsts, nullptr);
}

// Detach: the interface's entries go with it.
void axheard_forget(struct iface *ifp) {
    flush(Srcs, ifp);
    flush(Dsts, ifp);
}

int doaxheard(int argc, char *argv[], void *) {
    if (argc > 1) {
        struct iface *ifp = if_lookup(argv[1]);
        if (ifp == nullptr) {
            tprintf(Badinterface, argv[1]);
            return 1;
        }
        if (ifp->type != CLASS_AX25) {
            tprintf("Interface %s not AX.25\n", argv[1]);
            return 1;
        }
        if (!(ifp->flags & IF_AXHEARD)) {
            tprintf("not active\n");
            return 1;
        }
        showheard(ifp);
        return 0;
    }
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->type == CLASS_AX25 && (ifp->flags & IF_AXHEARD))
            showheard(ifp);
    return 0;
}

int doaxdest(int argc, char *argv[], void *) {
    if (argc > 1) {
        struct iface *ifp = if_lookup(argv[1]);
        if (ifp == nullptr) {
            tprintf(Badinterface, argv[1]);
            return 1;
        }
        // Here an interface qualifies by its output routine, not by its type as in doaxheard(),
        // and IF_AXHEARD is not asked for.
        if (ifp->output != ax_output) {
            tprintf("Interface %s not AX.25\n", argv[1]);
            return 1;
        }
        showdest(ifp);
        return 0;
    }
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->output == ax_output)
            showdest(ifp);
    return 0;
}

int doaxfilter(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("Usage: ax25 filter <0|1|2|3>\n");
        return 1;
    }
    setint(&axheard_filter_flag, "ax25 heard filter", argc, argv);
    // The status is read back from the flag after setint(), so it shows the setting in force.
    tprintf("Callsign logging by source ");
    tprintf((axheard_filter_flag & 0x01) ? "disabled, " : "enabled, ");
    tprintf("by destination ");
    tprintf((axheard_filter_flag & 0x02) ? "disabled\n" : "enabled\n");
    return 0;
}

int doaxflush(int, char *[], void *) {
    axheard_flush();
    return 0;
}

int doaxhsize(int argc, char *argv[], void *) {
    // Both lists are emptied before the new size is read, so they fill again from nothing under
    // it.
    if (argc > 1)
        axheard_flush();
    return setint(&Maxax25heard, "Max ax-heard", argc, argv);
}

int doaxhport(int argc, char *argv[], void *) {
    return setflag(argc, argc > 1 ? argv[1] : nullptr, IF_AXHEARD, argc > 2 ? argv[2] : nullptr);
}

// Reassembly of IP fragments: (ip_recv() ->) fraghandle() -> lookup_reasm()
// / creat_reasm() -> trimming of overlaps -> joining into `fraglist` ->
// the whole datagram's data once one run covers it from 0 to its length.
//
// `Reasmq` is most recently used first, so its tail is the oldest entry and
// the one evicted when the caps are reached. Each reassembly's timer runs in
// the "timer" process and frees only that entry; the rest runs in the
// network process. Nothing waits, so the list needs no masking.
#include <cstring>

#include "inet/ip.h"
#include "inet/ipint.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"

struct reasm *Reasmq;
long Reasm_bytes;

static void free_reasm(struct reasm *rp);
static void reasm_expiry(void *arg);

static uint16 fraglen(const struct frag *fp) {
    return static_cast<uint16>(fp->last - fp->offset);
}

// The entry for ip's datagram, moved to the front, or null.
static struct reasm *lookup_reasm(const struct ip *ip) {
    struct reasm *prev = nullptr;
    for (struct reasm *rp = Reasmq; rp != nullptr; prev = rp, rp = rp->next) {
        if (rp->id == ip->id && rp->source == ip->source && rp->dest == ip->dest &&
            rp->protocol == ip->protocol) {
            if (prev != nullptr) {
                prev->next = rp->next;
                rp->next = Reasmq;
                Reasmq = rp;
            }
            return rp;
        }
    }
    return nullptr;
}

int reasm_count(void) {
    int n = 0;
    for (struct reasm *rp = Reasmq; rp != nullptr; rp = rp->next)
        n++;
    return n;
}

// Evicts the oldest entry other than keep; false when there is none.
static bool evict_oldest(struct reasm *keep) {
    struct reasm *victim = nullptr;
    for (struct reasm *rp = Reasmq; rp != nullptr; rp = rp->next)
        if (rp != keep)
            victim = rp;
    if (victim == nullptr)
        return false;
    free_reasm(victim);
    Ip_mib[ipReasmFails].value.integer++;
    return true;
}

static struct reasm *creat_reasm(const struct ip *ip) {
    // Deliberate: the number of datagrams under reassembly is capped; a
    // stream of first fragments that never complete would otherwise hold
    // memory for the whole timeout each.
    while (reasm_count() >= REASM_MAXDGRAMS && evict_oldest(nullptr))
        ;
    auto *rp = static_cast<struct reasm *>(callocw(1, sizeof(struct reasm)));
    rp->source = ip->source;
    rp->dest = ip->dest;
    rp->id = ip->id;
    rp->protocol = ip->protocol;
    rp->timer.func = reasm_expiry;
    rp->timer.arg = rp;
    set_timer(&rp->timer, static_cast<uint32>(Ip_mib[ipReasmTimeout].value.integer) * 1000u);
    rp->next = Reasmq;
    Reasmq = rp;
    return rp;
}

static void free_frag(struct frag *fp) {
    Reasm_bytes -= fraglen(fp);
    free_p(fp->buf);
    k_free(fp);
}

// Unlinks rp from Reasmq and frees it with every fragment.
static void free_reasm(struct reasm *rp) {
    for (struct reasm **rpp = &Reasmq; *rpp != nullptr; rpp = &(*rpp)->next) {
        if (*rpp == rp) {
            *rpp = rp->next;
            break;
        }
    }
    stop_timer(&rp->timer);
    while (struct frag *fp = rp->fraglist) {
        rp->fraglist = fp->next;
        free_frag(fp);
    }
    k_free(rp);
}

void reasm_flush(void) {
    while (Reasmq != nullptr)
        free_reasm(Reasmq);
}

static void reasm_expiry(void *arg) {
    auto *rp = static_cast<struct reasm *>(arg);
    free_reasm(rp);
    Ip_mib[ipReasmFails].value.integer++;
}

static struct frag *newfrag(uint16 offset, uint16 last, struct mbuf *bp) {
    auto *fp = static_cast<struct frag *>(callocw(1, sizeof(struct frag)));
    fp->buf = bp;
    fp->offset = offset;
    fp->last = last;
    return fp;
}

struct mbuf *fraghandle(struct ip *ip, struct mbuf *bp) {
    uint16 datalen = len_p(bp);
    struct reasm *rp = lookup_reasm(ip);
    if (ip->offset == 0 && !ip->flags.mf) {
        // A whole datagram supersedes pieces under its name.
        if (rp != nullptr) {
            free_reasm(rp);
            Ip_mib[ipReasmOKs].value.integer++;
        }
        return bp;
    }
    Ip_mib[ipReasmReqds].value.integer++;
    // Deliberate: a piece reaching past what a 16-bit total length can
    // describe cannot belong to a real datagram; dropped before it is
    // stored, where 16-bit offsets would wrap.
    if (static_cast<uint32>(ip->offset) + datalen + IPLEN + ip->optlen > 0xffff) {
        Ip_mib[ipReasmFails].value.integer++;
        free_p(bp);
        return nullptr;
    }
    const uint16 last = static_cast<uint16>(ip->offset + datalen);
    if (rp == nullptr)
        rp = creat_reasm(ip);
    start_timer(&rp->timer);
    if (!ip->flags.mf)
        rp->length = last;
    uint16 offset = ip->offset;
    if (datalen == 0) {
        free_p(bp);
        return nullptr;
    }

    struct frag *lastfrag = nullptr, *nextfrag = nullptr;
    for (struct frag *fp = rp->fraglist; fp != nullptr; fp = fp->next) {
        if (fp->offset > offset) {
            nextfrag = fp;
            break;
        }
        lastfrag = fp;
    }
    if (lastfrag != nullptr && lastfrag->last > offset) {
        uint16 cut = static_cast<uint16>(lastfrag->last - offset);
        if (cut >= last - offset) {
            free_p(bp); // nothing new: a duplicate
            return nullptr;
        }
        pullup(&bp, nullptr, cut);
        offset = static_cast<uint16>(offset + cut);
    }
    while (nextfrag != nullptr && nextfrag->offset < last) {
        uint16 overlap = static_cast<uint16>(last - nextfrag->offset);
        if (overlap >= fraglen(nextfrag)) {
            struct frag *gone = nextfrag;
            nextfrag = gone->next;
            if (gone->prev != nullptr)
                gone->prev->next = gone->next;
            else
                rp->fraglist = gone->next;
            if (gone->next != nullptr)
                gone->next->prev = gone->prev;
            free_frag(gone);
        } else {
            pullup(&nextfrag->buf, nullptr, overlap);
            nextfrag->offset = static_cast<uint16>(nextfrag->offset + overlap);
            Reasm_bytes -= overlap;
        }
    }
    Reasm_bytes += last - offset;

    bool tolast = lastfrag != nullptr && lastfrag->last == offset;
    bool tonext = nextfrag != nullptr && nextfrag->offset == last;
    if (tolast && tonext) {
        append(&lastfrag->buf, bp);
        append(&lastfrag->buf, nextfrag->buf);
        lastfrag->last = nextfrag->last;
        lastfrag->next = nextfrag->next;
        if (nextfrag->next != nullptr)
            nextfrag->next->prev = lastfrag;
        k_free(nextfrag);
    } else if (tolast) {
        append(&lastfrag->buf, bp);
        lastfrag->last = last;
    } else if (tonext) {
        append(&bp, nextfrag->buf);
        nextfrag->buf = bp;
        nextfrag->offset = offset;
    } else {
        struct frag *fp = newfrag(offset, last, bp);
        fp->prev = lastfrag;
        fp->next = nextfrag;
        if (lastfrag != nullptr)
            lastfrag->next = fp;
        else
            rp->fraglist = fp;
        if (nextfrag != nullptr)
            nextfrag->prev = fp;
    }

    struct frag *fp = rp->fraglist;
    if (fp != nullptr && fp->next == nullptr && fp->offset == 0 && rp->length != 0 &&
        fp->last == rp->length) {
        struct mbuf *whole = fp->buf;
        fp->buf = nullptr;
        ip->length = static_cast<uint16>(rp->length + IPLEN + ip->optlen);
        ip->offset = 0;
        ip->flags.mf = 0;
        free_reasm(rp);
        Ip_mib[ipReasmOKs].value.integer++;
        return whole;
    }
    // Deliberate: fragment memory in all is capped; past it the oldest
    // other reassemblies go first.
    while (Reasm_bytes > REASM_MAXBYTES && evict_oldest(rp))
        ;
    return nullptr;
}

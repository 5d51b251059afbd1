// The resolver: memory cache, query path cache -> file -> servers, and the
// name functions the rest of the station calls.
//
// resolve()/resolve_a()/resolve_mx() -> resolve_rr() -> resolver() ->
// dns_query_ex() -> dcache_search() -> dfile_search() -> ask_server()
// (UDP, random id and source port) -> answer_merge() (bailiwick filter,
// negative caching) -> dcache_update() -> dfile_kick().
//
// Runs in the caller's process. Only ask_server() and the file lock wait,
// and only where dns_may_wait() says so; the network and timer processes,
// and everything before the main loop runs, get the cache and file only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <sys/random.h>
#include <vector>

#include "dns/domain.h"
#include "dns/domint.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "inet/tcp.h"
#include "inet/udp.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

// Answers name and address questions from a list of cached records, the domain file and a list of
// name servers, and hands callers records of their own. Dcache and Dservers are doubly linked and
// shared by all callers; new records and the server that answered last go to the front. A search
// takes its matches out of the cache, so it has to be followed by finish() or dcache_add(), or the
// records are lost to later callers. Server answers never reach the caller directly:
// answer_merge() filters them into the cache, which is then searched again. While ask_server()
// waits other processes run, so list pointers held across it must be checked again.
char *Dsuffix;
int Dsuffixl;
int DTranslate, DVerbose, Dsubnet_translate = 1;
int Dserver_retries = 2;
int Dserver_maxwait = 60;
int Dcache_size = 20;
int Dfile_wait_relative = 300;
int Dfile_upd = 1, Dfile_clean, Dtrace;
int Dns_ttl;
int dns_maxcli = 6;
struct dserver *Dservers;
struct rr *Dcache;
time_t Dcache_time;
struct dns_env Dns_env;
uint32 Dns_drops[DNSD_N];
const char *const Dns_droplabels[DNSD_N] = {"alien",   "mismatch", "badmsg", "bailiwick",
                                            "badname", "busy",     "self"};

static int No_wait; // >0: the current call must not wait (resolve_cached_a)

void dns_random(void *buf, int len) {
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, static_cast<size_t>(len), 0);
        // getrandom may deliver fewer bytes than asked for, so the loop goes on with the rest; a
        // call interrupted by a signal is simply repeated.
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            // Without a random source fall back on the clock; still better
            // than a constant.
            int64_t t = msclock64() ^ static_cast<int64_t>(time(nullptr)) << 20;
            memcpy(p, &t, static_cast<size_t>(len) < sizeof t ? static_cast<size_t>(len) : sizeof t);
            return;
        }
        p += n;
        len -= static_cast<int>(n);
    }
}

static bool proc_is(const char *name) {
    return Curproc != nullptr && Curproc->name != nullptr && strcmp(Curproc->name, name) == 0;
}

int dns_may_wait(void) {
    // No_wait is set by resolve_cached_a around its lookup. Without a current process there is
    // nothing that could be put to sleep.
    if (No_wait > 0 || Curproc == nullptr)
        return 0;
    if (Dns_env.running == nullptr || !*Dns_env.running)
        return 0;
    // Deliberate: the processes every protocol and timer depends on never
    // wait for a name server or the file lock.
    return !proc_is("network") && !proc_is("timer");
}

static bool is_address(const char *name) {
    return name != nullptr && *name != '\0' && strspn(name, "0123456789.[]") == strlen(name);
}

static std::string dotted(int32 a) {
    char buf[20];
    uint32 u = static_cast<uint32>(a);
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", u >> 24, (u >> 16) & 0xff, (u >> 8) & 0xff, u & 0xff);
    return buf;
}

// Returns a new string the caller frees, or null for null. An address comes back in plain dotted
// form without a final dot; everything else ends in one, and the cache and server lookups compare
// names in that form.
char *domainsuffix(const char *dname) {
    if (dname == nullptr)
        return nullptr;
    if (is_address(dname))
        return k_strdup(dotted(aton(dname)).c_str());
    std::string n = dname;
    if (Dsuffix != nullptr && !n.empty() && n.back() != '.') {
        size_t dot = n.rfind('.');
        bool add = dot == std::string::npos;
        if (!add) {
            std::string last = n.substr(dot + 1);
            // A last part of more than 4 characters, or with a digit in it, is not taken for a
            // top-level domain. With suffix "ampr.org.", "bbs.db0abc" becomes
            // "bbs.db0abc.ampr.org.", while "host.info" only gets its final dot.
            add = last.size() > 4 || last.find_first_of("0123456789") != std::string::npos;
        }
        if (add) {
            n += '.';
            n += Dsuffix;
        }
    }
    // Also covers a suffix set without a final dot, and turns an empty name into the root ".".
    if (n.empty() || n.back() != '.')
        n += '.';
    return k_strdup(n.c_str());
}

// ---- cache ----

void dcache_age(void) {
    time_t now = time(nullptr);
    // Dcache_time is the moment for which the stored TTLs are right. After 40 seconds a TTL of 300
    // becomes 260; one of 30 stops at 0, which has_expired() reads as stale. If the clock went
    // backwards nothing is subtracted and only the reference time moves.
    long elapsed = static_cast<long>(now - Dcache_time);
    if (Dcache_time != 0 && elapsed > 0)
        for (struct rr *rrp = Dcache; rrp != nullptr; rrp = rrp->next)
            if (rrp->ttl > 0)
                rrp->ttl = rrp->ttl > elapsed ? static_cast<int32>(rrp->ttl - elapsed) : 0;
    Dcache_time = now;
}

// rrp must be in Dcache: without a predecessor it is taken for the head, and Dcache is
// overwritten. The record is not freed.
static void dcache_unlink(struct rr *rrp) {
    if (rrp->last != nullptr)
        rrp->last->next = rrp->next;
    else
        Dcache = rrp->next;
    if (rrp->next != nullptr)
        rrp->next->last = rrp->last;
    rrp->last = rrp->next = nullptr;
}

// Moves every match out of the cache into the returned list, which then belongs to the caller.
// Stale records and records without data are returned too; judging them is left to the caller.
struct rr *dcache_search(struct rr *rrlp) {
    dcache_age();
    struct rr *result = nullptr;
    // Only records that stay are counted. With Dcache_size 20 the 21st non-matching record is
    // freed, and as new ones are added at the front, it is the longest unused that go.
    int kept = 0;
    struct rr *rrp = Dcache;
    while (rrp != nullptr) {
        struct rr *next = rrp->next;
        if (compare_rr_list(rrlp, rrp) == 0) {
            dcache_unlink(rrp);
            rr_append(&result, rrp);
        } else if (++kept > Dcache_size) {
            dcache_unlink(rrp);
            free_rr(rrp);
        }
        rrp = next;
    }
    return result;
}

void dcache_trim(void) {
    int n = 0;
    struct rr *rrp = Dcache;
    while (rrp != nullptr) {
        struct rr *next = rrp->next;
        if (++n > Dcache_size) {
            dcache_unlink(rrp);
            free_rr(rrp);
        }
        rrp = next;
    }
}

// Takes ownership of the whole list, which goes in front of the cache in its own order. The last
// links are rebuilt here, so only next has to be right. A null list is ignored, which lets callers
// pass an empty search result.
void dcache_add(struct rr *rrlp) {
    if (rrlp == nullptr)
        return;
    struct rr *last = rrlp;
    rrlp->last = nullptr;
    while (last->next != nullptr) {
        last->next->last = last;
        last = last->next;
    }
    last->next = Dcache;
    if (Dcache != nullptr)
        Dcache->last = last;
    Dcache = rrlp;
    // Deliberate: searches trim the cache to Dcache_size, but additions in
    // between are bounded too, so a stream of answers cannot grow it.
    int n = 0;
    // With the default size of 20 the limit is 532 records; anything behind that is freed from the
    // old end.
    const int hard = Dcache_size + 512;
    for (struct rr *rrp = Dcache; rrp != nullptr;) {
        struct rr *next = rrp->next;
        if (++n > hard) {
            dcache_unlink(rrp);
            free_rr(rrp);
        }
        rrp = next;
    }
}

// Removes what the new records match, then adds them and owns them. For records that are not
// queries compare_rr also compares the data, so a second address of the same name stays beside the
// first, while a repeated one replaces its old copy and brings a fresh TTL.
void dcache_update(struct rr *rrlp) {
    if (rrlp == nullptr)
        return;
    for (struct rr *rrp = Dcache; rrp != nullptr;) {
        struct rr *next = rrp->next;
        if (compare_rr_list(rrlp, rrp) == 0) {
            dcache_unlink(rrp);
            free_rr(rrp);
        }
        rrp = next;
    }
    dcache_add(rrlp);
}

void dcache_drop(void) {
    free_rrlist(Dcache);
    Dcache = nullptr;
}

// ---- servers ----

int add_nameserver(int32 address, int32 timeout) {
    // A new server goes to the front, so the one added last is asked first. An address is not
    // checked for duplicates.
    auto *dp = static_cast<struct dserver *>(callocw(1, sizeof(struct dserver)));
    dp->address = address;
    dp->port = 53;
    dp->timeout = timeout;
    // The given timeout, in milliseconds, serves as the first estimate of the round trip until
    // real answers correct it.
    dp->srtt = timeout;
    dp->next = Dservers;
    if (Dservers != nullptr)
        Dservers->prev = dp;
    Dservers = dp;
    return 0;
}

static void dserver_unlink(struct dserver *dp) {
    if (dp->prev != nullptr)
        dp->prev->next = dp->next;
    else
        Dservers = dp->next;
    if (dp->next != nullptr)
        dp->next->prev = dp->prev;
    dp->prev = dp->next = nullptr;
}

// Removes the first server with this address and returns 0, or -1 if there is none. It may run
// while a query to that server is waiting, which is why dns_query_ex calls server_live afterwards.
int drop_nameserver(int32 address) {
    for (struct dserver *dp = Dservers; dp != nullptr; dp = dp->next)
        if (dp->address == address) {
            dserver_unlink(dp);
            k_free(dp);
            return 0;
        }
    return -1;
}

// Only compares the pointer and never reads through it, as dp may already have been freed.
static bool server_live(const struct dserver *dp) {
    for (const struct dserver *p = Dservers; p != nullptr; p = p->next)
        if (p == dp)
            return true;
    return false;
}

// Called when a datagram arrives; wakes the process that sleeps on this endpoint in ask_server.
static void r_dnsup(struct iface *, struct udp_cb *up, int) {
    k_psignal(up, 1);
}

// An endpoint on a random unprivileged port.
static struct udp_cb *open_random_port(void) {
    for (int tries = 0; tries < 16; tries++) {
        uint16 port;
        dns_random(&port, sizeof port);
        // Folds the random number into 1024 to 65535: 65000 gives 1024 + 488 = 1512. A port that
        // cannot be opened costs one of the 16 tries.
        port = static_cast<uint16>(1024 + port % (65536 - 1024));
        struct socket ls {0, port};
        if (struct udp_cb *up = open_udp(&ls, r_dnsup); up != nullptr)
            return up;
    }
    return nullptr;
}

// Type, class and name must agree; names are compared without regard to case.
static bool same_question(const struct rr *q, const struct rr *a) {
    return q != nullptr && a != nullptr && q->type == a->type && q->rclass == a->rclass &&
           q->name != nullptr && a->name != nullptr && strcasecmp(q->name, a->name) == 0;
}

enum ask_result { ASK_ANSWER, ASK_TIMEOUT, ASK_ABORT };

// Asks dp for the first question of rrlp and waits for its answer at most
// dp->timeout ms. ASK_ANSWER fills *dhdr; *rtt in ms.
static ask_result ask_server(struct dserver *dp, struct rr *rrlp, struct dhdr *dhdr, int32 *rtt) {
    const struct rr *q = rrlp;
    // Inverse entries only serve the cache and file search. A list with nothing else has no
    // question for a server.
    while (q != nullptr && q->source == RR_INQUERY)
        q = q->next;
    if (q == nullptr)
        return ASK_ABORT;
    struct udp_cb *up = open_random_port();
    // Reported like a timeout, so that the caller goes on to the next server.
    if (up == nullptr)
        return ASK_TIMEOUT;
    // Deliberate: the id is random, not the clock, so that an off-path host
    // cannot guess it; the round trip is timed from the send instead.
    uint16 id;
    dns_random(&id, sizeof id);
    uint8_t buf[DNS_UDPMAX];
    int len = dns_makequery(0, rrlp, buf, sizeof buf, id);
    // A question that cannot be encoded ends the whole query, since the next server would be sent
    // the same one.
    if (len < 0) {
        del_udp(up);
        return ASK_ABORT;
    }
    if (Dtrace)
        tprintf("dns_query: querying server %s for %s\n", dotted(dp->address).c_str(), q->name);
    struct socket ls = up->k_socket;
    struct socket fs {dp->address, dp->port};
    const int64_t sent = msclock64();
    send_udp(&ls, &fs, 0, 0, qdata(buf, static_cast<uint16>(len)), 0, 0, 0);
    // A very small estimate still leaves the server 100 ms.
    int32 wait = dp->timeout < 100 ? 100 : dp->timeout;
    // The alarm is set once, before the loop. Datagrams that are thrown away do not restart it, so
    // a flood of wrong answers cannot stretch the wait.
    k_alarm(wait);
    ask_result res = ASK_TIMEOUT;
    int mlen = 0;
    for (;;) {
        if (up->rcvcnt == 0) {
            // Only the alarm counts as a timeout; any other non-zero result means the process was
            // interrupted and gives up. After a normal wake-up the loop looks at the receive count
            // again.
            int r = pwait(up);
            if (r == EALARM)
                break;
            if (r != 0) {
                res = ASK_ABORT;
                break;
            }
            continue;
        }
        struct socket from {};
        struct mbuf *bp = nullptr;
        mlen = recv_udp(up, &from, &bp);
        // Deliberate: only the queried server's port 53 may answer.
        if (from.address != dp->address || from.port != dp->port) {
            Dns_drops[DNSD_ALIEN]++;
            free_p(bp);
            continue;
        }
        struct dhdr d {};
        if (ntohdomain(&d, &bp) == -1 && d.qdcount == 0) {
            Dns_drops[DNSD_BADMSG]++;
            free_dhdr(&d);
            continue;
        }
        // Deliberate: the id and the question must be ours.
        if (!d.qr || d.id != id || d.qdcount != 1 || !same_question(q, d.questions)) {
            Dns_drops[DNSD_MISMATCH]++;
            free_dhdr(&d);
            continue;
        }
        *dhdr = d;
        // The assignment above hands the record lists of d to the caller, who has to call
        // free_dhdr. d itself must not be freed on this path.
        res = ASK_ANSWER;
        break;
    }
    // The alarm must be cancelled on every way out, or it would go off in some later wait of this
    // process.
    k_alarm(0);
    del_udp(up);
    if (Dtrace)
        tprintf("dns_query: received message length %d, errno %d\n", res == ASK_ANSWER ? mlen : -1,
                res == ASK_ANSWER ? 0 : EALARM);
    *rtt = static_cast<int32>(msclock64() - sent);
    return res;
}

// True when name is qname or lies below it (qname's zone or a parent).
static bool name_under(const char *zone, const char *name) {
    if (zone == nullptr || name == nullptr)
        return false;
    size_t zl = strlen(zone), nl = strlen(name);
    if (strcmp(zone, ".") == 0)
        return true;
    if (zl > nl)
        return false;
    // The dot test below makes the match end at a label: "gw.ampr.org." lies under "ampr.org.",
    // but "xampr.org." does not, although its tail is the same.
    if (strcasecmp(name + nl - zl, zone) != 0)
        return false;
    return zl == nl || name[nl - zl - 1] == '.';
}

// Deliberate: a record whose names or texts the domain file could not hold
// (blanks, comment or continuation characters, control bytes) is refused
// before it is cached, so that it can neither break the file when it is
// written out nor be read back as something else.
static bool rr_storable(const struct rr *rrp) {
    if (!dname_storable(rrp->name))
        return false;
    // Without data there is nothing but the name that would be written to the file.
    if (rrp->rdlength == 0)
        return true;
    switch (rrp->type) {
    case TYPE_SOA:
        return dname_storable(rrp->rdata.soa.mname) && dname_storable(rrp->rdata.soa.rname);
    case TYPE_MX:
        return dname_storable(rrp->rdata.mx.exch);
    case TYPE_HINFO:
        return dname_storable(rrp->rdata.hinfo.cpu) && dname_storable(rrp->rdata.hinfo.os);
    case TYPE_TXT:
        return dname_storable(rrp->rdata.data);
    case TYPE_NS:
    case TYPE_CNAME:
    case TYPE_MB:
    case TYPE_MG:
    case TYPE_MR:
    case TYPE_PTR:
    case TYPE_MD:
    case TYPE_MF:
        return dname_storable(rrp->rdata.name);
    default:
        return true;
    }
}

// Moves the records of *from that pass keep() onto *to; the others are
// freed and counted.
template <typename F> static void filter(struct rr **from, struct rr **to, F keep) {
    // The source list is emptied first, so the later free_dhdr does not free records that have
    // moved on or are already gone.
    struct rr *rrp = *from;
    *from = nullptr;
    while (rrp != nullptr) {
        struct rr *next = rrp->next;
        rrp->next = rrp->last = nullptr;
        // This test comes before keep(), so the conditions passed in can rely on a record name
        // that is not null.
        if (!rr_storable(rrp)) {
            Dns_drops[DNSD_BADNAME]++;
            free_rr(rrp);
        } else if (keep(rrp)) {
            rr_append(to, rrp);
        } else {
            Dns_drops[DNSD_BAILIWICK]++;
            free_rr(rrp);
        }
        rrp = next;
    }
}

// Merges an answer to question q into the cache.
static void answer_merge(struct dhdr *d, const struct rr *q) {
    // Deliberate: only records about the question's name and its CNAME
    // chain are cached, authority records of zones above it, and additional
    // addresses only of the name servers and mail exchangers kept; a server
    // cannot plant records for names nobody asked about.
    std::vector<std::string> chain{q->name};
    // The CNAMEs may come in any order, so the list is scanned until a pass finds nothing new.
    // With b->c listed before www->b, the first pass adds b and the second adds c. Names already
    // known are not added, which ends loops, and no new pass begins once the chain has 16 names.
    bool grew = true;
    while (grew && chain.size() < 16) {
        grew = false;
        for (struct rr *a = d->answers; a != nullptr; a = a->next) {
            if (a->type != TYPE_CNAME || a->rdlength == 0)
                continue;
            bool from_chain = false, known = false;
            for (const auto &n : chain) {
                from_chain |= strcasecmp(n.c_str(), a->name) == 0;
                known |= strcasecmp(n.c_str(), a->rdata.name) == 0;
            }
            if (from_chain && !known) {
                chain.emplace_back(a->rdata.name);
                grew = true;
            }
        }
    }
    auto in_chain = [&chain](const char *n) {
        for (const auto &c : chain)
            if (n != nullptr && strcasecmp(c.c_str(), n) == 0)
                return true;
        return false;
    };
    struct rr *answers = nullptr, *authority = nullptr, *additional = nullptr;
    filter(&d->answers, &answers, [&](const struct rr *r) { return in_chain(r->name); });
    filter(&d->authority, &authority, [&](const struct rr *r) {
        return (r->type == TYPE_NS || r->type == TYPE_SOA) && name_under(r->name, q->name);
    });
    // Filled from the lists that passed the filter, so a refused NS or MX record cannot bring its
    // address in.
    std::vector<std::string> targets;
    for (struct rr *l : {answers, authority})
        for (struct rr *r = l; r != nullptr; r = r->next) {
            if (r->rdlength == 0)
                continue;
            if (r->type == TYPE_NS)
                targets.emplace_back(r->rdata.name);
            else if (r->type == TYPE_MX)
                targets.emplace_back(r->rdata.mx.exch);
        }
    filter(&d->additional, &additional, [&](const struct rr *r) {
        if (r->type != TYPE_A)
            return false;
        for (const auto &t : targets)
            if (strcasecmp(t.c_str(), r->name) == 0)
                return true;
        return false;
    });

    // Negative caching: an authoritative "no such name" or empty answer is
    // kept as a record without data for the SOA's TTL.
    struct rr *negative = nullptr;
    if (d->aa && (d->rcode == 3 || (d->rcode == 0 && d->ancount == 0))) {
        // Used when the kept authority records contain no SOA.
        int32 ttl = 600;
        for (struct rr *a = authority; a != nullptr; a = a->next)
            if (a->type == TYPE_SOA) {
                ttl = a->ttl;
                break;
            }
        for (struct rr *qq = d->questions; qq != nullptr;) {
            struct rr *next = qq->next;
            // The question record itself becomes the negative entry: it already has the name, type
            // and class, and only needs a TTL and a length of 0. A later search finds it and does
            // not ask the servers again until it expires.
            qq->next = qq->last = nullptr;
            if (qq->type != TYPE_ANY && dname_storable(qq->name)) {
                qq->ttl = ttl;
                qq->rdlength = 0;
                rr_append(&negative, qq);
            } else {
                free_rr(qq);
            }
            qq = next;
        }
        // The questions were moved or freed above; free_dhdr must not see them again.
        d->questions = nullptr;
    }
    // Each record replaces what the cache held for it.
    for (struct rr *l : {additional, authority, answers, negative}) {
        // Records go in one at a time, so each is also compared with those just added and repeats
        // within one answer collapse. As each goes to the front, the additional records end up
        // behind the answers and are trimmed earlier.
        while (l != nullptr) {
            struct rr *next = l->next;
            l->next = l->last = nullptr;
            dcache_update(l);
            l = next;
        }
    }
    dfile_kick();
}

// One expired record makes the whole set stale, since the others may be out of date too.
static bool has_expired(const struct rr *list) {
    for (; list != nullptr; list = list->next)
        if (list->ttl == 0)
            return true;
    return false;
}

// Frees the records without data, returns the rest.
static struct rr *drop_nodata(struct rr *list) {
    struct rr *out = nullptr;
    while (list != nullptr) {
        struct rr *next = list->next;
        list->next = list->last = nullptr;
        if (list->rdlength != 0)
            rr_append(&out, list);
        else
            free_rr(list);
        list = next;
    }
    return out;
}

static struct rr *copy_list(const struct rr *list) {
    struct rr *out = nullptr;
    for (; list != nullptr; list = list->next)
        rr_append(&out, rr_copy(list));
    return out;
}

// Puts a copy of result into the cache and returns its records with data.
static struct rr *finish(struct rr *result) {
    // The cache gets copies and the caller keeps the originals, so either side can free its
    // records freely. Copying comes first: records without data must stay in the cache as negative
    // entries, although the caller does not see them.
    dcache_add(copy_list(result));
    return drop_nodata(result);
}

// Asks no server and does not check for expiry, so old data may be returned.
struct rr *dns_local(struct rr *rrlp) {
    struct rr *result = dcache_search(rrlp);
    if (result == nullptr)
        result = dfile_search(rrlp);
    return finish(result);
}

// Returns records the caller frees, or null when there are none. *timedout becomes 1 only when
// servers were asked and none answered, which tells a dead network from a name that does not
// exist. rrlp stays with the caller.
struct rr *dns_query_ex(struct rr *rrlp, int *timedout) {
    if (timedout != nullptr)
        *timedout = 0;
    struct rr *result = dcache_search(rrlp);
    if (result == nullptr)
        result = dfile_search(rrlp);
    // A negative entry also counts as a result here: it ends the query without asking a server,
    // and finish() turns it into null.
    if (result != nullptr && !has_expired(result))
        return finish(result);
    // Stale records go back into the cache, where the searches below can still find them if no
    // server answers. The list now belongs to the cache, hence the reset of result.
    dcache_add(result);
    result = nullptr;
    // Where no server can be asked, old data is returned rather than nothing.
    if (Dservers == nullptr || !dns_may_wait())
        return finish(dcache_search(rrlp));

    const struct rr *q = rrlp;
    while (q != nullptr && q->source == RR_INQUERY)
        q = q->next;
    struct dhdr d {};
    struct dserver *answered = nullptr;
    int32 rtt = 0;
    bool aborted = false;
    for (int round = 0; answered == nullptr && !aborted; round++) {
        // With 2 retries rounds 0, 1 and 2 run, so each server is asked up to three times. A value
        // of 0 or less sets no limit.
        if (Dserver_retries > 0 && round > Dserver_retries)
            break;
        for (struct dserver *dp = Dservers; dp != nullptr;) {
            dp->queries++;
            ask_result r = ask_server(dp, rrlp, &d, &rtt);
            // Has to come before any further use of dp, as drop_nameserver may have freed it
            // during the wait.
            if (!server_live(dp)) {
                if (r == ASK_ANSWER)
                    free_dhdr(&d);
                dp = Dservers; // dropped while we waited: start over
                if (r == ASK_ABORT)
                    aborted = true;
                if (aborted)
                    break;
                continue;
            }
            if (r == ASK_ANSWER) {
                answered = dp;
                break;
            }
            if (r == ASK_ABORT) {
                aborted = true;
                break;
            }
            dp->timeouts++;
            // Dserver_maxwait is in seconds, the timeouts in milliseconds. With the default of 60,
            // a timeout of 20000 goes to 40000 and then stops at 60000. The next answer from this
            // server sets it anew.
            int32 maxw = static_cast<int32>(Dserver_maxwait) * 1000;
            dp->timeout = dp->timeout * 2 > maxw ? maxw : dp->timeout * 2;
            if (dp->timeout < 100)
                dp->timeout = 100;
            dp = dp->next;
        }
    }
    if (answered == nullptr) {
        if (timedout != nullptr && !aborted)
            *timedout = 1;
        // Falls back on what the cache still holds, including the stale records put back above.
        return finish(dcache_search(rrlp));
    }
    struct dserver *dp = answered;
    dp->responses++;
    // The estimate from before the update is kept, because the deviation is measured against it.
    // With srtt 1000, mdev 0 and a round trip of 200 ms, srtt becomes 7204 / 8 = 900, mdev 802 / 4
    // = 200 and the timeout 900 + 4 * 200 = 1700.
    int32 old = dp->srtt;
    dp->srtt = (7 * dp->srtt + rtt + 4) / 8;
    int32 dev = rtt > old ? rtt - old : old - rtt;
    dp->mdev = (3 * dp->mdev + dev + 2) / 4;
    dp->timeout = dp->srtt + 4 * dp->mdev;
    // The server that answered moves to the front and is asked first next time, so a dead one
    // costs its timeout only once.
    if (dp != Dservers) {
        dserver_unlink(dp);
        dp->next = Dservers;
        if (Dservers != nullptr)
            Dservers->prev = dp;
        Dservers = dp;
    }
    if (Dtrace)
        dumpdomain(&d, rtt);
    if (q != nullptr)
        answer_merge(&d, q);
    free_dhdr(&d);
    // Searching the cache again, instead of returning the message's records, ensures that the
    // caller gets only what passed the filters.
    return finish(dcache_search(rrlp));
}

struct rr *dns_query(struct rr *rrlp) {
    return dns_query_ex(rrlp, nullptr);
}

struct rr *resolver(struct rr *rrlp) {
    return dns_query(rrlp);
}

// The record matches by name and type alone because its source is RR_QUERY. The caller frees it.
static struct rr *make_query(const char *name, int dtype) {
    struct rr *q = rr_new();
    q->source = RR_QUERY;
    q->name = k_strdup(name);
    q->type = static_cast<int16>(dtype);
    q->rclass = CLASS_IN;
    q->ttl = 0;
    return q;
}

// The name a record of another type than asked points to, or null.
static const char *alias_target(const struct rr *rrp) {
    // The returned pointer belongs to rrp and must be copied before the record is freed.
    if (rrp->rdlength == 0)
        return nullptr;
    if (rrp->type == TYPE_CNAME || rrp->type == TYPE_PTR)
        return rrp->rdata.name;
    return nullptr;
}

// With recurse set only the records at the end of an alias chain are returned; without it the
// aliases met on the way are returned as well. The name goes through domainsuffix first. The
// caller frees the list.
struct rr *resolve_rr_ex(const char *dname, int dtype, int recurse, int *timedout) {
    if (timedout != nullptr)
        *timedout = 0;
    char *name = domainsuffix(dname);
    if (name == nullptr)
        return nullptr;
    struct rr *q = make_query(name, dtype);
    k_free(name);
    struct rr *result = nullptr;
    if (recurse) {
        // At most 10 names are asked for, which also ends an alias loop; the result is then null.
        // Only the first record of each result decides whether an alias is followed.
        for (int i = 0; i < 10; i++) {
            result = dns_query_ex(q, timedout);
            const char *target = result != nullptr && result->type != dtype && dtype != TYPE_ANY
                                     ? alias_target(result)
                                     : nullptr;
            if (target == nullptr) {
                free_rr(q);
                return result;
            }
            k_free(q->name);
            // target points into result, so it has to be copied before that list is freed.
            q->name = k_strdup(target);
            free_rrlist(result);
            result = nullptr;
        }
        free_rr(q);
        return nullptr;
    }
    result = dns_query_ex(q, timedout);
    // Names asked so far. An alias leading back to one of them ends the search, while what was
    // collected is still returned.
    std::vector<std::string> asked{q->name};
    for (int i = 0; i < 10 && dtype != TYPE_ANY; i++) {
        const char *target = nullptr;
        // The last alias in the list is taken. New records are appended, so this is the one the
        // previous step brought in.
        for (struct rr *r = result; r != nullptr; r = r->next)
            if (r->type != dtype && alias_target(r) != nullptr)
                target = alias_target(r);
        if (target == nullptr)
            break;
        bool seen = false;
        for (const auto &a : asked)
            seen |= strcasecmp(a.c_str(), target) == 0;
        if (seen)
            break;
        asked.emplace_back(target);
        k_free(q->name);
        q->name = k_strdup(target);
        struct rr *more = dns_query_ex(q, nullptr);
        // Only what is not there already.
        while (more != nullptr) {
            struct rr *next = more->next;
            more->next = more->last = nullptr;
            bool dup = false;
            // The names are compared here as well, since compare_rr alone would also accept a name
            // that matches only through the default suffix.
            for (struct rr *r = result; r != nullptr && !dup; r = r->next)
                dup = r->type == more->type && strcasecmp(r->name, more->name) == 0 &&
                      compare_rr(more, r) == 0;
            if (dup)
                free_rr(more);
            else
                rr_append(&result, more);
            more = next;
        }
    }
    free_rr(q);
    return result;
}

struct rr *resolve_rr(const char *dname, int dtype, int recurse) {
    return resolve_rr_ex(dname, dtype, recurse, nullptr);
}

// Returns 0 when the name has no address. The first address serves as fallback; among several the
// one whose route has the lowest metric is chosen.
int32 resolve(const char *name) {
    if (name == nullptr || *name == '\0')
        return 0;
    if (is_address(name))
        return aton(name);
    struct rr *result = resolve_rr(name, TYPE_A, 1);
    int32 best = 0;
    int32 best_metric = 0;
    bool have_route = false;
    for (struct rr *r = result; r != nullptr; r = r->next) {
        if (r->type != TYPE_A || r->rdlength == 0)
            continue;
        if (best == 0)
            best = r->rdata.addr;
        // A single address needs no route lookup.
        if (result->next == nullptr)
            break;
        struct route *rp = rt_lookup(r->rdata.addr);
        if (rp == nullptr)
            continue;
        // An equal metric replaces the earlier choice: with metrics 3, 1 and 1 the third address
        // is returned. have_route lets the first route found win whatever its metric.
        if (!have_route || rp->metric <= best_metric) {
            best = r->rdata.addr;
            best_metric = rp->metric;
            have_route = true;
        }
    }
    free_rrlist(result);
    return best;
}

struct rr *inverse_a(int32 ip_address) {
    uint32 u = static_cast<uint32>(ip_address);
    char name[40];
    snprintf(name, sizeof name, "%u.%u.%u.%u.IN-ADDR.ARPA.", u & 0xff, (u >> 8) & 0xff,
             (u >> 16) & 0xff, u >> 24);
    struct rr *list = make_query(name, TYPE_PTR);
    struct rr *inv = rr_new();
    // The second entry finds A records by address in the cache and the file, where no PTR may
    // exist. ask_server skips it and sends only the PTR question.
    inv->source = RR_INQUERY;
    inv->type = TYPE_A;
    inv->rclass = CLASS_IN;
    inv->rdata.addr = ip_address;
    inv->rdlength = 4;
    rr_append(&list, inv);
    struct rr *result = dns_query(list);
    free_rrlist(list);
    return result;
}

char *resolve_a(int32 ip_address, int shorten) {
    // Addresses ending in 0 or 255 are often networks or broadcasts; they are looked up only while
    // Dsubnet_translate is set.
    uint32 low = static_cast<uint32>(ip_address) & 0xff;
    if ((low == 0 || low == 255) && !Dsubnet_translate)
        return nullptr;
    struct rr *result = inverse_a(ip_address);
    std::string name;
    for (struct rr *r = result; r != nullptr; r = r->next) {
        // An A record was found through its data, so its own name is the answer; a PTR carries the
        // name in its data. The first usable record wins.
        if (r->type == TYPE_A && r->rdlength != 0 && r->rdata.addr == ip_address) {
            name = r->name;
            break;
        }
        if (r->type == TYPE_PTR && r->rdlength != 0) {
            name = r->rdata.name;
            break;
        }
    }
    free_rrlist(result);
    if (name.empty())
        return nullptr;
    if (shorten) {
        size_t cut = std::string::npos;
        if (Dsuffix != nullptr) {
            // With suffix "ampr.org.", "gw.ampr.org." gives position 12 - 9 = 3; character 2 is
            // the dot, so the name is cut to "gw". A name outside the suffix stays whole. Without
            // a suffix everything from the first dot on is removed.
            size_t pos = name.size() >= strlen(Dsuffix) ? name.size() - strlen(Dsuffix) : 0;
            if (pos > 1 && strcasecmp(name.c_str() + pos, Dsuffix) == 0 && name[pos - 1] == '.')
                cut = pos - 1;
        } else {
            cut = name.find('.');
        }
        if (cut != std::string::npos && cut > 0)
            name.erase(cut);
    }
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return k_strdup(name.c_str());
}

int resolve_cached_a(int32 addr, int shorten, char *buf, int size) {
    // A counter rather than a flag, so nested calls work. It must be lowered again before any
    // return, or no later query could ask a server.
    No_wait++;
    char *name = resolve_a(addr, shorten);
    No_wait--;
    if (name == nullptr)
        return -1;
    snprintf(buf, static_cast<size_t>(size), "%s", name);
    k_free(name);
    return 0;
}

// The exchanges of name's MX records, by increasing preference (the last
// of equal ones first, as the best one is taken from the end).
static std::vector<std::pair<int, std::string>> mx_list(const char *name) {
    std::vector<std::pair<int, std::string>> out;
    struct rr *result = resolve_rr(name, TYPE_MX, 1);
    for (struct rr *r = result; r != nullptr; r = r->next)
        if (r->type == TYPE_MX && r->rdlength != 0)
            out.emplace_back(static_cast<uint16>(r->rdata.mx.pref), r->rdata.mx.exch);
    free_rrlist(result);
    // Stable by preference, later records of equal preference first.
    std::vector<std::pair<int, std::string>> sorted;
    // Reversing first and then sorting stably puts later records of equal preference in front:
    // (10,a), (5,b), (10,c) become b, c, a.
    for (auto it = out.rbegin(); it != out.rend(); ++it)
        sorted.push_back(*it);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return sorted;
}

// Calls try_name for name, then "*." and each parent of it, until it
// returns true or no parent is left.
template <typename F> static void mx_walk(const char *name, F try_name) {
    std::string rest = name;
    std::string cur = rest;
    for (int i = 0; i < 64; i++) {
        if (try_name(cur.c_str()))
            return;
        // "gw.ampr.org." is followed by "*.ampr.org." and "*.org."; a rest with nothing behind its
        // dot ends the walk. The star is looked up literally, as a record name of its own.
        size_t dot = rest.find('.');
        if (dot == std::string::npos || dot + 1 >= rest.size())
            return;
        rest = rest.substr(dot + 1);
        cur = "*." + rest;
    }
}

// Returns the address of the best exchanger that resolves, or 0. An address is first turned into a
// name, as MX records hang on names.
int32 resolve_mx(const char *name) {
    char *n = nullptr;
    if (is_address(name)) {
        n = resolve_a(aton(name), 0);
        if (n == nullptr)
            return 0;
    } else {
        n = domainsuffix(name);
    }
    int32 addr = 0;
    mx_walk(n, [&addr](const char *cur) {
        // The list is in order of preference, so the first exchanger with an address ends the
        // whole walk. If none resolves, addr is left at 0 and the next parent is tried.
        for (const auto &mx : mx_list(cur))
            if ((addr = resolve(mx.second.c_str())) != 0)
                return true;
        return false;
    });
    k_free(n);
    return addr;
}

// Collects different exchanger addresses other than not_this_one and returns their number. Altmx
// must have room for 5 entries.
int resolve_amx(const char *name, int32 not_this_one, int32 Altmx[]) {
    char *n = is_address(name) ? resolve_a(aton(name), 0) : domainsuffix(name);
    if (n == nullptr)
        return 0;
    int count = 0;
    mx_walk(n, [&](const char *cur) {
        for (const auto &mx : mx_list(cur)) {
            int32 a = resolve(mx.second.c_str());
            if (a == 0 || a == not_this_one)
                continue;
            bool dup = false;
            for (int i = 0; i < count; i++)
                dup |= Altmx[i] == a;
            if (!dup && count < 5)
                Altmx[count++] = a;
        }
        // Parents are tried only while nothing was found, so addresses from different levels are
        // never mixed.
        return count > 0;
    });
    k_free(n);
    return count;
}

struct rr *resolve_mailb(const char *name) {
    char *n = domainsuffix(name);
    if (n == nullptr)
        return nullptr;
    struct rr *list = nullptr;
    // Three queries in one list, so a single search of the cache or file returns all three kinds.
    // No server is asked.
    for (int t : {TYPE_MB, TYPE_MG, TYPE_MR})
        rr_append(&list, make_query(n, t));
    k_free(n);
    struct rr *result = dcache_search(list);
    if (result == nullptr)
        result = dfile_search(list);
    free_rrlist(list);
    for (struct rr *r = result; r != nullptr; r = r->next) {
        if (Dsuffix == nullptr || r->rdlength == 0 || r->rdata.name == nullptr)
            continue;
        size_t l = strlen(r->rdata.name);
        // Names read from the domain file are kept as written and may lack the domain. The records
        // are outside the cache at this point and can be changed; finish() then caches the
        // completed form. rdlength has to follow the new length.
        if (l > 0 && r->rdata.name[l - 1] != '.') {
            std::string full = std::string(r->rdata.name) + "." + Dsuffix;
            k_free(r->rdata.name);
            r->rdata.name = k_strdup(full.c_str());
            r->rdlength = static_cast<int16>(full.size());
        }
    }
    return finish(result);
}

// Hooks the resolver into the network code. The two switches are passed by address, so later
// changes to them are seen there.
void dns_resolver_init(void) {
    Inet_resolver.resolve = resolve;
    Inet_resolver.resolve_a = resolve_a;
    Inet_resolver.cached_a = resolve_cached_a;
    Inet_resolver.translate = &DTranslate;
    Inet_resolver.verbose = &DVerbose;
}

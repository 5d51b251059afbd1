// The name server: a caching forwarder on UDP port 53.
//
// udp_input() -> r_dnsserv() wakes "Domain listener" (drx) -> parse ->
// checks (busy, response, from ourselves, opcode 14) -> "Domain server"
// (proc_query) per question -> resolve_rr_ex() (may wait for upstream) ->
// htondomain() -> send_udp() from the address the question was sent to.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns/domain.h"
#include "dns/domint.h"
#include "iface/iface.h"
#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

int Dsocket = -1;
int dns_process_count;

static struct udp_cb *Dns_ucb;   // the listener's endpoint, null when off
static struct proc *Dns_listener;
static int Dns_gen; // bumped per start, so an old listener knows to end

// One question handed to a "Domain server" process.
struct dns_job {
    struct dhdr d;
    struct socket from;  // the asker
    struct socket local; // where the question was sent
};

static void send_reply(struct dhdr *d, const struct socket *local, struct socket *to) {
    std::vector<uint8_t> buf(DNS_REPLYMAX);
    int len = htondomain(d, buf.data(), static_cast<int>(buf.size()));
    if (len < 0) {
        // Too big: the question alone, marked truncated.
        free_rrlist(d->answers);
        d->answers = nullptr;
        d->ancount = 0;
        d->tc = 1;
        len = htondomain(d, buf.data(), static_cast<int>(buf.size()));
        if (len < 0)
            return;
    }
    // Deliberate: the reply leaves from the address the question was sent
    // to; a multi-homed station answering from another address would be
    // ignored by the asker.
    struct socket ls {local->address, 53};
    send_udp(&ls, to, 0, 0, qdata(buf.data(), static_cast<uint16>(len)), 0, 0, 0);
}

static bool server_type(int type) {
    switch (type) {
    case TYPE_A:
    case TYPE_NS:
    case TYPE_CNAME:
    case TYPE_SOA:
    case TYPE_PTR:
    case TYPE_HINFO:
    case TYPE_MX:
    case TYPE_ANY:
        return true;
    default:
        return false;
    }
}

// Process "Domain server": answers the first question of the job.
static void proc_query(int, void *p, void *) {
    auto *job = static_cast<struct dns_job *>(p);
    struct dhdr *d = &job->d;
    struct rr *q = d->questions;
    // Only the first question is answered and echoed.
    if (q != nullptr) {
        free_rrlist(q->next);
        q->next = nullptr;
        d->qdcount = 1;
    }
    free_rrlist(d->answers);
    free_rrlist(d->authority);
    free_rrlist(d->additional);
    d->answers = d->authority = d->additional = nullptr;
    d->ancount = d->nscount = d->arcount = 0;
    d->qr = 1;
    d->aa = d->ra = 0;
    d->tc = 0;
    if (q == nullptr) {
        // Deliberate: a message without a question is a format error.
        d->rcode = 1;
    } else if (q->type == TYPE_MB || q->type == TYPE_MG || q->type == TYPE_MR) {
        struct rr *qq = rr_new();
        qq->source = RR_QUERY;
        qq->name = k_strdup(q->name);
        qq->type = q->type;
        qq->rclass = q->rclass;
        struct rr *result = dns_local(qq);
        free_rr(qq);
        d->answers = result;
        d->rcode = result != nullptr ? 0 : 3;
    } else if (server_type(q->type)) {
        // Deliberate: an ANY question from outside does not empty the
        // cache; anyone on the network could otherwise flush it at will.
        int timedout = 0;
        struct rr *result = resolve_rr_ex(q->name, q->type, 0, &timedout);
        d->answers = result;
        // Deliberate: upstream servers that never answered give SERVFAIL,
        // not "no such name", so the asker does not take the name as gone.
        d->rcode = result != nullptr ? 0 : (timedout ? 2 : 3);
    } else {
        d->rcode = 4;
    }
    for (struct rr *a = d->answers; a != nullptr; a = a->next) {
        if (a->ttl == TTL_MISSING || a->ttl < 0)
            a->ttl = Dns_ttl > 0 ? Dns_ttl : 0;
        d->ancount++;
    }
    if (Dtrace) {
        tprintf("DNS: replying\n");
        dumpdomain(d, 0);
    }
    send_reply(d, &job->local, &job->from);
    free_dhdr(d);
    k_free(job);
    dns_process_count--;
}

static void r_dnsserv(struct iface *, struct udp_cb *up, int) {
    k_psignal(up, 1);
}

// Process "Domain listener".
static void drx(int gen, void *, void *) {
    for (;;) {
        struct udp_cb *up = Dns_ucb;
        if (up == nullptr || gen != Dns_gen)
            return;
        if (up->rcvcnt == 0) {
            pwait(up);
            continue;
        }
        struct socket from {}, local {};
        struct mbuf *bp = nullptr;
        int len = recv_udp_at(up, &from, &local, &bp);
        if (len < 0)
            continue;
        auto *job = static_cast<struct dns_job *>(callocw(1, sizeof(struct dns_job)));
        job->from = from;
        job->local = local;
        int r = ntohdomain(&job->d, &bp);
        if (Dtrace) {
            tprintf("DNS: %u bytes from %s\n", static_cast<unsigned>(len), pinet(&from));
            dumpdomain(&job->d, 0);
        }
        bool drop = false;
        if (len < 12) {
            Dns_drops[DNSD_BADMSG]++; // not even a header to answer
            drop = true;
        } else if (dns_process_count >= dns_maxcli) {
            if (Dtrace)
                tprintf("DNS: ignored - too many processes\n");
            Dns_drops[DNSD_BUSY]++;
            drop = true;
        } else if (job->d.qr) {
            drop = true;
        } else if (ismyaddr(from.address) != nullptr) {
            if (Dtrace)
                tprintf("DNS: question from myself ignored\n");
            Dns_drops[DNSD_SELF]++;
            drop = true;
        } else if (job->d.opcode == 14) {
            drop = true;
        }
        if (r == -1 && !drop)
            Dns_drops[DNSD_BADMSG]++; // answered as far as it was read
        if (drop) {
            free_dhdr(&job->d);
            k_free(job);
            continue;
        }
        dns_process_count++;
        if (newproc("Domain server", 1024, proc_query, 0, job, nullptr, 0) == nullptr) {
            dns_process_count--;
            free_dhdr(&job->d);
            k_free(job);
        }
    }
}

int dns_server_start(void) {
    if (Dns_ucb != nullptr)
        return 0;
    struct socket ls {0, 53};
    Dns_ucb = open_udp(&ls, r_dnsserv);
    if (Dns_ucb == nullptr) {
        tprintf("DNS: can't bind\n");
        return -1;
    }
    Dsocket = 1;
    Dns_listener = newproc("Domain listener", 1024, drx, ++Dns_gen, nullptr, nullptr, 0);
    if (Dns_listener == nullptr) {
        del_udp(Dns_ucb);
        Dns_ucb = nullptr;
        Dsocket = -1;
        return -1;
    }
    return 0;
}

void dns_server_stop(void) {
    if (Dns_ucb == nullptr)
        return;
    del_udp(Dns_ucb);
    Dns_ucb = nullptr;
    Dsocket = -1;
    Dns_gen++;
    // The listener waits on the endpoint just freed; wake it to end.
    if (Dns_listener != nullptr)
        alert(Dns_listener, 1);
    Dns_listener = nullptr;
}

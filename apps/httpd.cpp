// The web status server and its pages.
//
// start_tcp() runs httpd() in a process "HTTP Server" for each caller; it
// reads one bounded request (http.cpp), answers it and closes. Pages are
// built into a string from the station's tables directly (no command is
// run), in one go without waiting, so what a page shows is one consistent
// moment of the station.
#include "apps/httpd.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

#include "apps/finger.h"
#include "apps/http.h"
#include "apps/telnet.h"
#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "console/main.h"
#include "console/session.h"
#include "iface/iface.h"
#include "inet/arp.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "inet/tcp.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "netrom/netrom.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define HTTP_STACK 4096   // 16-bit words of each connection's process
#define HTTP_MAXROWS 500  // rows of one table on a page (heard lists, nodes)
#define HTTP_NSESS 8      // admin logins held at once; the oldest goes
#define HTTP_SESSLIFE 1800 // s an admin login lives without use

// Limit on Http_clients, tested by httpd() before it reads anything. A caller above it gets 503
// and is counted in Http_busy.
int Http_maxclients = 32;
// Seconds, used twice for a connection: once for reading the request and afresh for answering it.
int Http_timeout = 20;
// Seconds between reloads of a status page in the browser; 0 leaves the refresh tag out.
int Http_refresh = 30;
// Off by default. While it is 0, http_admin() answers 403 for its paths and page_head() shows no
// Admin link.
int Http_admin = 0;
// Local address on which callers are served, 0 for any. httpd() compares it with the local end of
// each connection.
int32_t Http_bind = 0;
// Http_requests counts requests read completely, also those then answered with an error such as
// 404. Http_bad counts those http_read() refused, Http_busy those turned away at the client limit.
unsigned long Http_requests, Http_busy, Http_bad;
static int Http_clients; // connections being served now

// --- the page table ---

static void pg_station(web_doc &d);
static void pg_interfaces(web_doc &d);
static void pg_heard(web_doc &d);
static void pg_ax25(web_doc &d);
static void pg_netrom(web_doc &d);
static void pg_routes(web_doc &d);
static void pg_arp(web_doc &d);
static void pg_tcp(web_doc &d);
static void pg_sessions(web_doc &d);

static const struct http_page Builtin[] = {
    {"station", "Station", pg_station},    {"interfaces", "Interfaces", pg_interfaces},
    {"heard", "Heard", pg_heard},          {"ax25", "AX.25 links", pg_ax25},
    {"netrom", "NET/ROM", pg_netrom},      {"routes", "IP routes", pg_routes},
    {"arp", "ARP", pg_arp},                {"tcp", "TCP", pg_tcp},
    {"sessions", "Sessions", pg_sessions},
};
// Holds pointers, not copies, so a page passed to http_addpage() must stay in existence. The order
// here is the order of the links on the pages and of the list under /api.
static const struct http_page *Pages[HTTP_MAXPAGES];
static int Npages;

// The first call puts the built-in pages in, so added ones come after them. Calling it with
// nullptr does only that and returns -1, which http_findpage() and httpstart() ignore. Besides a
// null page it refuses a full table, a page without a name and a name already present, so a lookup
// has one possible result.
int http_addpage(const struct http_page *page) {
    if (Npages == 0)
        for (const auto &b : Builtin)
            Pages[Npages++] = &b;
    if (Npages >= HTTP_MAXPAGES || page == nullptr || page->name == nullptr)
        return -1;
    for (int i = 0; i < Npages; i++)
        if (strcmp(Pages[i]->name, page->name) == 0)
            return -1;
    Pages[Npages++] = page;
    return 0;
}

// The comparison is exact, including case. The table is filled first if nobody has done so yet.
static const struct http_page *http_findpage(const std::string &name) {
    if (Npages == 0)
        http_addpage(nullptr);
    for (int i = 0; i < Npages; i++)
        if (name == Pages[i]->name)
            return Pages[i];
    return nullptr;
}

// --- small formatting ---

static std::string fmt_call(const char *addr) {
    char buf[AXBUF];
    return pax25(buf, addr);
}
// Copied into a string at once, so a row can hold several addresses without depending on how long
// the text behind inet_ntoa() lasts.
static std::string fmt_ip(int32 a) { return inet_ntoa(a); }
// A null interface gives an empty text, so the page builders can pass an entry's pointer on
// without testing it.
static const char *ifname(const struct iface *ifp) { return ifp != nullptr ? ifp->name : ""; }
// ms left of a running timer, -1 stopped.
static int64_t timer_left(struct timer *t) {
    // -1 keeps a stopped timer apart from a running one that has 0 ms left.
    return t->state == TIMER_RUN ? static_cast<int64_t>(read_timer(t)) : -1;
}

// --- pages ---

static void ps_row(web_table &t, struct proc *pp, const char *state) {
    // Shared by the four process states. A stksize equal to MAINPROC_STACK is shown as 0 instead
    // of that value.
    t.rows.push_back({wc(pp->name != nullptr ? pp->name : ""), wc(state),
                      wn(pp->stksize == MAINPROC_STACK ? 0 : pp->stksize), wn(pp->input),
                      wn(pp->output)});
}

static void pg_station(web_doc &d) {
    int32 up = secclock();
    d.fields.push_back({"call", wc(fmt_call(Mycall))});
    d.fields.push_back({"hostname", wc(Hostname != nullptr ? Hostname : "")});
    d.fields.push_back({"version", wc(Version)});
    d.fields.push_back({"uptime_s", wn(up)});
    d.fields.push_back({"uptime", wc(tformat(up))});
    d.fields.push_back({"started", wn(static_cast<int64_t>(StartTime))});
    d.fields.push_back({"memory_avail", wn(availmem())});
    d.fields.push_back({"http_requests", wn(static_cast<int64_t>(Http_requests))});
    d.fields.push_back({"http_busy", wn(static_cast<int64_t>(Http_busy))});
    d.fields.push_back({"http_bad", wn(static_cast<int64_t>(Http_bad))});
    web_table t{"processes", "Processes",
                {{"name", "Name"}, {"state", "State"}, {"stack", "Stack"},
                 {"input", "In"}, {"output", "Out"}}};
    // The processes are gathered from four places: the running one, which is the process building
    // this page, then the ready list, the waiting table and the suspended list.
    ps_row(t, Curproc, "running");
    for (struct proc *pp = Rdytab; pp != nullptr; pp = pp->next)
        ps_row(t, pp, "ready");
    // The waiting processes are spread over NPHASH chains, so each chain has to be walked.
    for (int i = 0; i < NPHASH; i++)
        for (struct proc *pp = Waittab[i]; pp != nullptr; pp = pp->next)
            ps_row(t, pp, "waiting");
    for (struct proc *pp = Susptab; pp != nullptr; pp = pp->next)
        ps_row(t, pp, "suspended");
    d.tables.push_back(std::move(t));
}

static void pg_interfaces(web_doc &d) {
    int32 now = secclock();
    web_table t{"interfaces", "Interfaces",
                {{"name", "Name"}, {"type", "Type"}, {"addr", "Address"}, {"mtu", "MTU"},
                 {"ip_sent", "IP sent"}, {"sent", "Frames sent"}, {"ip_recv", "IP recv"},
                 {"recv", "Frames recv"}, {"idle_sent_s", "Idle sent s"},
                 {"idle_recv_s", "Idle recv s"}, {"descr", "Description"}}};
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
        // Works on a copy, since trailing newlines are cut off for the table and the interface's
        // own text must stay as it is.
        std::string descr = ifp->descr != nullptr ? ifp->descr : "";
        while (!descr.empty() && descr.back() == '\n')
            descr.pop_back();
        t.rows.push_back({wc(ifp->name), wc(ifp->iftype != nullptr ? ifp->iftype->name : "None"),
                          wc(fmt_ip(ifp->addr)), wn(ifp->mtu),
                          wn(static_cast<uint32_t>(ifp->ipsndcnt)),
                          wn(static_cast<uint32_t>(ifp->rawsndcnt)),
                          wn(static_cast<uint32_t>(ifp->iprecvcnt)),
                          wn(static_cast<uint32_t>(ifp->rawrecvcnt)), wn(now - ifp->lastsent),
                          wn(now - ifp->lastrecv), wc(descr)});
    }
    d.tables.push_back(std::move(t));
}

// A template because it serves both Lq and Ld; a list entry needs only next, addr, iface, time and
// currxcnt.
template <class L> static web_table heard_table(const char *key, const char *title, L *list) {
    int32 now = secclock();
    web_table t{key, title,
                {{"call", "Call"}, {"iface", "Interface"}, {"since_s", "Since s"},
                 {"frames", "Frames"}}};
    for (L *p = list; p != nullptr; p = p->next) {
        // Tested when a further entry is at hand, so truncated means that something was left out:
        // a list of exactly 500 is shown whole and not marked.
        if (t.rows.size() >= HTTP_MAXROWS) {
            t.truncated = true;
            break;
        }
        t.rows.push_back({wc(fmt_call(p->addr)), wc(ifname(p->iface)), wn(now - p->time),
                          wn(static_cast<uint32_t>(p->currxcnt))});
    }
    return t;
}

static void pg_heard(web_doc &d) {
    d.fields.push_back({"sources", wn(numal)});
    d.fields.push_back({"destinations", wn(numad)});
    d.tables.push_back(heard_table("heard", "Stations heard", Lq));
    d.tables.push_back(heard_table("destinations", "Destinations heard", Ld));
}

static void pg_ax25(web_doc &d) {
    web_table t{"links", "AX.25 links",
                {{"handle", "&AXB"}, {"local", "Local"}, {"remote", "Remote"},
                 {"iface", "Iface"}, {"state", "State"}, {"snd_q", "Snd-Q"},
                 {"rcv_q", "Rcv-Q"}, {"vs", "V(S)"}, {"vr", "V(R)"}, {"unack", "Unack"},
                 {"maxframe", "Maxframe"}, {"retries", "Retry"}, {"n2", "N2"},
                 {"srtt_ms", "SRTT ms"}, {"mdev_ms", "Mdev ms"}, {"t1_ms", "T1 left"},
                 {"t1_dur_ms", "T1 ms"}, {"t3_ms", "T3 left"}, {"t4_ms", "T4 left"}}};
    for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; cb = cb->next) {
        char h[20];
        // The handle is at least eight hex digits, padded with zeros. Even a 64-bit value has 16
        // digits and fits h with its NUL. It is the text the admin page's link forms ask for,
        // which admin_do() hands to ax25_handle().
        snprintf(h, sizeof h, "%8.8lx", cb_handle(cb));
        t.rows.push_back({wc(h), wc(fmt_call(cb->local)), wc(fmt_call(cb->remote)),
                          wc(ifname(cb->iface)), wc(ax25_statename(cb->state)),
                          wn(len_q(cb->txq)), wn(len_p(cb->rxq)), wn(cb->vs), wn(cb->vr),
                          wn(cb->unack), wn(cb->maxframe), wn(cb->retries), wn(cb->n2),
                          wn(cb->srt), wn(cb->mdev), wn(timer_left(&cb->t1)),
                          wn(dur_timer(&cb->t1)), wn(timer_left(&cb->t3)),
                          wn(timer_left(&cb->t4))});
    }
    d.tables.push_back(std::move(t));
}

static void pg_netrom(web_doc &d) {
    d.fields.push_back({"alias", wc(Nralias)});
    d.fields.push_back({"nodes", wn(Nr_nodes)});
    d.fields.push_back({"neighbours", wn(Nr_nbrs)});
    web_table n{"nodes", "Nodes",
                {{"alias", "Alias"}, {"call", "Call"}, {"routes", "Routes"},
                 {"quality", "Best quality"}, {"obsolescence", "Obs"}, {"via", "Via"},
                 {"via_iface", "Iface"}}};
    for (auto *chain : Nrroute_tab) {
        for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next) {
            // The break leaves only the current chain. The outer loop goes on, but each further
            // chain that is not empty stops here at its first entry, so the limit holds for the
            // whole table.
            if (n.rows.size() >= HTTP_MAXROWS) {
                n.truncated = true;
                break;
            }
            // The trailing blanks are cut from a copy; the routing table's own alias is not
            // touched.
            std::string alias = rp->alias;
            while (!alias.empty() && alias.back() == ' ')
                alias.pop_back();
            // There may be no best route. The node is then still listed, with quality and count 0
            // and no neighbour, so b and its via pointer are tested before each use.
            struct nr_bind *b = find_best(rp->routes, 1);
            n.rows.push_back({wc(alias), wc(fmt_call(rp->call)), wn(rp->num_routes),
                              wn(b != nullptr ? b->quality : 0),
                              wn(b != nullptr ? b->obsocnt : 0),
                              wc(b != nullptr && b->via != nullptr ? fmt_call(b->via->call) : ""),
                              wc(b != nullptr && b->via != nullptr ? ifname(b->via->iface) : "")});
        }
    }
    d.tables.push_back(std::move(n));
    web_table g{"neighbours", "Neighbours",
                {{"call", "Call"}, {"iface", "Iface"}, {"refcnt", "Routes"},
                 {"tries", "Tries"}, {"retries", "Retries"}}};
    for (auto *chain : Nrnbr_tab)
        for (struct nrnbr_tab *np = chain; np != nullptr; np = np->next)
            g.rows.push_back({wc(fmt_call(np->call)), wc(ifname(np->iface)), wn(np->refcnt),
                              wn(np->tries), wn(np->retries)});
    d.tables.push_back(std::move(g));
}

static void route_row(web_table &t, struct route *rp) {
    t.rows.push_back({wc(rp->bits == 0 ? std::string("default")
                                       : fmt_ip(rp->target) + "/" + std::to_string(rp->bits)),
                      wc(rp->gateway != 0 ? fmt_ip(rp->gateway) : ""), wc(ifname(rp->iface)),
                      wn(rp->metric), wn(static_cast<uint32_t>(rp->uses)),
                      wn(timer_left(&rp->timer)), wc((rp->flags & RTPRIVATE) ? "P" : "")});
}

static void pg_routes(web_doc &d) {
    web_table t{"routes", "IP routes",
                {{"dest", "Dest"}, {"gateway", "Gateway"}, {"iface", "Interface"},
                 {"metric", "Metric"}, {"uses", "Uses"}, {"timer_ms", "Timer ms"},
                 {"flags", "Flags"}}};
    // Goes from the longest prefix to the shortest, so more specific routes come first on the
    // page. Routes is indexed by length minus one: 32 is in Routes[31], and the loop must end at 1
    // for the index to stay in range.
    for (unsigned bits = 32; bits >= 1; bits--)
        for (int h = 0; h < NROUTE; h++)
            for (struct route *rp = Routes[bits - 1][h]; rp != nullptr; rp = rp->next)
                route_row(t, rp);
    // The default route is kept outside the table and counts as set only when it has an interface.
    if (R_default.iface != nullptr)
        route_row(t, &R_default);
    d.tables.push_back(std::move(t));
}

static void pg_arp(web_doc &d) {
    web_table t{"arp", "ARP table",
                {{"ip", "IP addr"}, {"type", "Type"}, {"hwaddr", "Addr"},
                 {"iface", "Iface"}, {"state", "State"}, {"published", "Pub"},
                 {"timer_s", "Timer s"}, {"queued", "Queued"}}};
    for (auto *chain : Arp_tab) {
        for (struct arp_tab *ap = chain; ap != nullptr; ap = ap->next) {
            char buf[64] = {};
            // Only a valid entry has its hardware address printed; for a pending one buf stays
            // empty. The hardware number is checked against NHWTYPES before it selects a
            // formatter, and the formatter itself may be null.
            if (ap->state == ARP_VALID && ap->hardware >= 0 && ap->hardware < NHWTYPES &&
                Arp_type[ap->hardware].format != nullptr)
                Arp_type[ap->hardware].format(buf, ap->hw_addr);
            // Checked again apart from the address, because a pending entry still shows its type.
            // A number outside the table gives an empty text.
            const char *type =
                ap->hardware >= 0 && ap->hardware < NHWTYPES ? Arptypes[ap->hardware] : "";
            t.rows.push_back({wc(fmt_ip(ap->ip_addr)), wc(type), wc(buf), wc(ifname(ap->iface)),
                              wc(ap->state == ARP_VALID ? "valid" : "pending"),
                              wn(ap->pub ? 1 : 0), wn(read_timer(&ap->timer) / 1000),
                              wn(len_q(ap->pending))});
        }
    }
    d.tables.push_back(std::move(t));
}

static void pg_tcp(web_doc &d) {
    web_table t{"connections", "TCP connections",
                {{"handle", "&TCB"}, {"local", "Local socket"}, {"remote", "Remote socket"},
                 {"state", "State"}, {"rcv_q", "Rcv-Q"}, {"snd_q", "Snd-Q"},
                 {"srtt_ms", "SRTT ms"}, {"mdev_ms", "Mdev ms"}, {"resent", "Resent"},
                 {"rerecv", "Rerecv"}}};
    for (struct tcb *tcb = Tcbs; tcb != nullptr; tcb = tcb->next) {
        if (t.rows.size() >= HTTP_MAXROWS) {
            t.truncated = true;
            break;
        }
        char h[20];
        snprintf(h, sizeof h, "%8.8lx", cb_handle(tcb));
        // Both ends are copied out of the control block, and each pinet() result becomes a string
        // before the next call, so the second text cannot overwrite the first.
        struct socket l = tcb->conn.local, r = tcb->conn.remote;
        std::string ls = pinet(&l);
        std::string rs = pinet(&r);
        t.rows.push_back({wc(h), wc(ls), wc(rs), wc(Tcpstates[static_cast<int>(tcb->state)]),
                          wn(tcb->rcvcnt), wn(tcb->sndcnt), wn(tcb->srtt), wn(tcb->mdev),
                          wn(tcb->resent), wn(tcb->rerecv)});
    }
    d.tables.push_back(std::move(t));
}

static void pg_sessions(web_doc &d) {
    web_table t{"sessions", "Sessions",
                {{"num", "#"}, {"socket", "S#"}, {"type", "Type"}, {"state", "State"},
                 {"name", "Name"}, {"remote", "Remote socket"}}};
    for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
        const struct session *sp = &Sessions[i];
        // The session types left out here are the ones admin_do() refuses to reset, so a number
        // shown on this page is one that "sreset" accepts while the session lasts.
        if (sp->type == FREE || sp->type == COMMAND || sp->type == TRACESESSION)
            continue;
        // A session without a socket has s at -1. It must not be looked up then; the row shows
        // "Limbo!" and no remote end.
        const char *st = sp->s != -1 ? sockstate(sp->s) : nullptr;
        struct usock *up = sp->s != -1 ? itop(sp->s) : nullptr;
        std::string peer = up != nullptr && up->peername != nullptr ? psocket(up->peername) : "";
        t.rows.push_back({wn(sp->num), wn(sp->s), wc(Sestypes[sp->type]),
                          wc(st != nullptr ? st : "Limbo!"), wc(sp->name), wc(peer)});
    }
    d.tables.push_back(std::move(t));
}

// --- admin logins ---

struct http_sess {
    char sid[33];   // cookie value, hex; "" free
    char token[33]; // form token against cross-site posts
    char user[32];
    int32 used;     // secclock() of the last use
};
// One table for all connections, kept in memory only: a restart of the program ends every login. A
// slot is free when its sid is empty, so clearing a slot with memset is all it takes to log a user
// out.
static struct http_sess Hsess[HTTP_NSESS];

// out needs 33 bytes: the last round writes two digits at offset 30 and the NUL at 32. If the
// random bytes cannot be had in full it returns false and leaves out alone.
static bool http_random(char *out) { // 32 hex digits + NUL
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
        return false;
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", b[i]);
    return true;
}

// Time-safe comparison of two secrets.
static bool http_secreteq(const char *a, const std::string &b) {
    size_t la = strlen(a);
    // A difference in length is already a mismatch, and the loop then runs over the shorter of the
    // two. Differences are gathered with OR instead of leaving at the first one, so the time taken
    // does not show where it lies.
    unsigned diff = la != b.size();
    for (size_t i = 0; i < la && i < b.size(); i++)
        diff |= static_cast<unsigned>(a[i] ^ b[i]);
    // The length test keeps an empty stored secret from matching an empty value sent by a caller.
    return diff == 0 && la > 0;
}

// Finds the login that belongs to the request's cookie, or nullptr. A hit renews used, so
// HTTP_SESSLIFE runs from the last request and not from the login. The pointer is into Hsess and
// is not to be freed.
static struct http_sess *http_session(const struct http_req &req) {
    std::string sid;
    if (!http_cookie(req.cookie, "krovsid", sid))
        return nullptr;
    int32 now = secclock();
    for (auto &hs : Hsess) {
        if (hs.sid[0] == '\0')
            continue;
        // Expiry has no timer of its own; old entries are cleared when a scan meets them. A login
        // unused for exactly 1800 s still counts, one of 1801 s does not.
        if (now - hs.used > HTTP_SESSLIFE) {
            memset(&hs, 0, sizeof hs);
            continue;
        }
        if (http_secreteq(hs.sid, sid)) {
            hs.used = now;
            return &hs;
        }
    }
    return nullptr;
}

// Takes the first free slot. If there is none, the loop has gone through all of them and slot is
// the login unused for longest, which is overwritten and thereby logged out.
static struct http_sess *http_newsession(const char *user) {
    struct http_sess *slot = &Hsess[0];
    for (auto &hs : Hsess) {
        if (hs.sid[0] == '\0') {
            slot = &hs;
            break;
        }
        if (hs.used < slot->used)
            slot = &hs;
    }
    memset(slot, 0, sizeof *slot);
    // Both secrets are needed. If either fails, the slot is cleared again, so no login remains
    // with an identifier but without a token.
    if (!http_random(slot->sid) || !http_random(slot->token)) {
        memset(slot, 0, sizeof *slot);
        return nullptr;
    }
    snprintf(slot->user, sizeof slot->user, "%s", user);
    slot->used = secclock();
    return slot;
}

// --- rendering ---

static const char Css[] =
    "body{font:14px sans-serif;margin:0 .5em}nav a{margin-right:.6em}"
    "table{border-collapse:collapse;margin:.3em 0}td,th{border:1px solid #bbb;padding:1px 4px}"
    "th{background:#eee}td.n{text-align:right}dl{display:grid;grid-template-columns:max-content auto;"
    "gap:0 1em}dt{font-weight:bold}dd{margin:0}.none{color:#777}.err{color:#a00}";

// Writes everything up to and including the heading; the caller adds the content and page_tail().
// The links come from Pages, so the table must have been filled before, which httpstart() sees to.
static void page_head(std::string &out, const char *title, bool refresh) {
    out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width\">";
    // Callers pass refresh only for the status pages. On the admin page a reload would wipe out
    // what the user is typing.
    if (refresh && Http_refresh > 0)
        out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(Http_refresh) + "\">";
    out += "<title>";
    html_esc(out, fmt_call(Mycall).c_str());
    out += " ";
    html_esc(out, title);
    out += "</title><style>";
    out += Css;
    out += "</style></head><body><nav>";
    for (int i = 0; i < Npages; i++) {
        out += "<a href=\"/";
        html_esc(out, Pages[i]->name);
        out += "\">";
        html_esc(out, Pages[i]->title);
        out += "</a>";
    }
    if (Http_admin)
        out += "<a href=\"/admin\">Admin</a>";
    out += "</nav>\n<h1>";
    html_esc(out, fmt_call(Mycall).c_str());
    out += " &mdash; ";
    html_esc(out, title);
    out += "</h1>\n";
}

static void page_tail(std::string &out) { out += "</body></html>\n"; }

// Without a login only the login form is shown, with one the action forms. msg, if any, goes above
// either; it can contain text sent by the caller and is therefore escaped.
static void admin_page(std::string &out, struct http_sess *hs, const char *msg) {
    page_head(out, "Admin", false);
    if (msg != nullptr) {
        out += "<p class=\"err\">";
        html_esc(out, msg);
        out += "</p>\n";
    }
    if (hs == nullptr) {
        out += "<form method=\"post\" action=\"/admin/login\"><label>User "
               "<input name=\"user\" autocomplete=\"username\"></label> <label>Password "
               "<input name=\"pass\" type=\"password\" autocomplete=\"current-password\">"
               "</label> <button>Log in</button></form>\n";
        page_tail(out);
        return;
    }
    out += "<p>Logged in as ";
    html_esc(out, hs->user);
    out += ".</p>\n";
    // Each form carries the login's token, which http_admin() demands back. action, label and
    // argname are inserted as they are, so they must be literals already written as HTML, like
    // "&amp;AXB". action has to be a word that admin_do() knows.
    auto form = [&](const char *action, const char *label, const char *argname) {
        out += "<form method=\"post\" action=\"/admin/action\"><input type=\"hidden\" "
               "name=\"token\" value=\"";
        html_esc(out, hs->token);
        out += "\"><input type=\"hidden\" name=\"do\" value=\"";
        out += action;
        out += "\">";
        out += label;
        out += " <input name=\"arg\" placeholder=\"";
        out += argname;
        out += "\"> <button>Go</button></form>\n";
    };
    form("kick", "Kick AX.25 link", "&amp;AXB handle");
    form("reset", "Reset AX.25 link", "&amp;AXB handle");
    form("sreset", "Reset session", "session number");
    form("start", "Start service", "finger|ttylink");
    form("stop", "Stop service", "finger|ttylink");
    page_tail(out);
}

// The admin actions; a message for the page.
static std::string admin_do(const std::string &what, const std::string &arg) {
    if (what == "kick" || what == "reset") {
        // The handle is text typed by the user. ax25_handle() gives nullptr for one that names no
        // link, and that has to be caught before the link is touched.
        struct ax25_cb *cb = ax25_handle(arg.c_str());
        if (cb == nullptr)
            return "Not a valid control block";
        if (what == "kick")
            kick_ax25(cb);
        else
            reset_ax25(cb);
        return what + " " + arg + ": done";
    }
    if (what == "sreset") {
        char *end;
        // The whole argument must be a number: "3x" leaves end at the 'x' and is refused, and so
        // is an empty one.
        long n = strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end != '\0')
            return "Invalid session";
        for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
            struct session *sp = &Sessions[i];
            // Compares with the session's own number as shown on the page, not with its place in
            // the array.
            if (sp->type != FREE && sp->num == n && sp->type != COMMAND &&
                sp->type != TRACESESSION) {
                // doreset() is a command handler that takes words as char *, so the word is put in
                // a writable array and the list closed with nullptr, as a command line would be.
                char a0[] = "reset";
                char *argv[] = {a0, nullptr};
                doreset(1, argv, sp);
                return "session " + arg + " reset";
            }
        }
        return "Invalid session";
    }
    if (what == "start" || what == "stop") {
        char a0[16];
        // a0 may hold a shortened copy, but the services are compared on arg itself, so a cut word
        // cannot pass for a known one.
        snprintf(a0, sizeof a0, "%s", arg.c_str());
        char *argv[] = {a0, nullptr};
        int r;
        if (arg == "finger")
            r = what == "start" ? finstart(1, argv, nullptr) : fin0(1, argv, nullptr);
        else if (arg == "ttylink")
            r = what == "start" ? ttylstart(1, argv, nullptr) : ttyl0(1, argv, nullptr);
        else
            return "Unknown service";
        return what + " " + arg + (r == 0 ? ": done" : ": failed");
    }
    return "Unknown action";
}

// Serves /admin and what lies below it, each path with exactly one reply. The order matters: the
// switch is tested first, then /admin itself, and only then is POST required, as the paths that
// follow change something.
static void http_admin(int s, const struct http_req &req, bool head) {
    std::string body;
    if (!Http_admin) {
        http_reply(s, 403, "text/plain; charset=utf-8", "Admin actions are disabled\n", {}, head);
        return;
    }
    bool post = strcmp(req.method, "POST") == 0;
    // Looked up once for all paths, which also renews the login. nullptr is no error here: it
    // makes admin_page() show the login form.
    struct http_sess *hs = http_session(req);
    if (req.path == "/admin") {
        admin_page(body, hs, nullptr);
        http_reply(s, 200, "text/html; charset=utf-8", body, {}, head);
        return;
    }
    if (!post) {
        http_reply(s, 405, "text/plain; charset=utf-8", "POST only\n", "Allow: POST\r\n", head);
        return;
    }
    if (req.path == "/admin/login") {
        std::string user, pass;
        http_form(req.body, "user", user);
        http_form(req.body, "pass", pass);
        char path[256];
        int pwdignore = 0;
        // An empty name or password is refused without asking userlogin() at all.
        long perm = user.empty() || pass.empty()
                        ? -1
                        : userlogin(user.c_str(), pass.c_str(), path, sizeof path, &pwdignore,
                                    nullptr);
        // Only a sysop account (0x40, not refused by 0x80) may act.
        if (perm == -1 || (perm & 0x40) == 0 || (perm & 0x80) != 0) {
            log(s, "HTTP admin login refused: %.20s", user.c_str());
            // Slows password guessing; the caller holds one client slot meanwhile.
            k_pause(1000);
            k_alarm(static_cast<int32_t>(Http_timeout) * 1000); // k_pause took the alarm
            admin_page(body, nullptr, "Login refused");
            http_reply(s, 403, "text/html; charset=utf-8", body);
            return;
        }
        // A fresh identifier is made for each login, also when the browser already sent a valid
        // cookie.
        hs = http_newsession(user.c_str());
        if (hs == nullptr) {
            http_reply(s, 500, "text/plain; charset=utf-8", "No session\n");
            return;
        }
        log(s, "HTTP admin login: %.20s", user.c_str());
        // Two headers in one string, each closed with CR LF as http_reply() expects of extra. Path
        // limits the cookie to the admin pages. The 303 makes the browser fetch /admin with GET,
        // so reloading that page does not send the password again.
        std::string cookie = "Set-Cookie: krovsid=";
        cookie += hs->sid;
        cookie += "; Path=/admin; HttpOnly; SameSite=Strict\r\nLocation: /admin\r\n";
        http_reply(s, 303, "text/plain; charset=utf-8", "Logged in\n", cookie);
        return;
    }
    if (req.path == "/admin/action") {
        std::string token, what, arg;
        http_form(req.body, "token", token);
        // Both the login cookie and the form's token: a cross-site form can
        // send the cookie but cannot know the token.
        if (hs == nullptr || !http_secreteq(hs->token, token)) {
            // With a valid login but a wrong token hs is set, and the page offers the action forms
            // with the right token; without a login it shows the login form.
            admin_page(body, hs, "Refused: not logged in or bad token");
            http_reply(s, 403, "text/html; charset=utf-8", body);
            return;
        }
        http_form(req.body, "do", what);
        http_form(req.body, "arg", arg);
        // Cut before use, so the action, the message and the log line all deal with the same text.
        if (arg.size() > 32)
            arg.resize(32);
        // The action is done before the log line and the page are written, since the page reports
        // its result.
        std::string msg = admin_do(what, arg);
        log(s, "HTTP admin %.16s: %.32s %.32s", hs->user, what.c_str(), arg.c_str());
        admin_page(body, hs, msg.c_str());
        http_reply(s, 200, "text/html; charset=utf-8", body);
        return;
    }
    http_reply(s, 404, "text/plain; charset=utf-8", "Not found\n");
}

static void http_answer(int s, const struct http_req &req) {
    bool head = strcmp(req.method, "HEAD") == 0;
    // Comes before the POST test below, as the admin pages are the only ones that take a POST. The
    // slash in the comparison keeps a name such as "/administer" out; it is looked up as an
    // ordinary page.
    if (req.path == "/admin" || req.path.compare(0, 7, "/admin/") == 0) {
        http_admin(s, req, head);
        return;
    }
    if (strcmp(req.method, "POST") == 0) {
        http_reply(s, 405, "text/plain; charset=utf-8", "Method not allowed\n",
                   "Allow: GET, HEAD\r\n");
        return;
    }
    std::string body;
    if (req.path == "/api" || req.path == "/api/") {
        body = "{\"endpoints\":[";
        for (int i = 0; i < Npages; i++) {
            if (i > 0)
                body += ',';
            body += "\"/api/";
            json_esc(body, Pages[i]->name);
            body += '"';
        }
        body += "]}\n";
        http_reply(s, 200, "application/json", body, {}, head);
        return;
    }
    // http_parse_start() accepts only targets that begin with '/', so dropping the first character
    // is valid. "/api/heard" and "/heard" both give "heard", and "/" gives an empty name, which
    // stands for the station page.
    bool api = req.path.compare(0, 5, "/api/") == 0;
    std::string name = api ? req.path.substr(5) : req.path.substr(1);
    if (name.empty())
        name = "station";
    const struct http_page *pg = http_findpage(name);
    if (pg == nullptr) {
        if (api) {
            http_reply(s, 404, "application/json", "{\"error\":\"not found\"}\n", {}, head);
        } else {
            page_head(body, "Not found", false);
            body += "<p>No such page.</p>";
            page_tail(body);
            http_reply(s, 404, "text/html; charset=utf-8", body, {}, head);
        }
        return;
    }
    web_doc doc;
    // The page function fills in doc once, without knowing the output form; the same data is then
    // written as JSON or as HTML. A HEAD request builds it too, because Content-Length depends on
    // the finished text.
    pg->build(doc);
    if (api) {
        web_json(body, doc);
        http_reply(s, 200, "application/json", body, {}, head);
    } else {
        page_head(body, pg->title, true);
        web_html(body, doc);
        page_tail(body);
        http_reply(s, 200, "text/html; charset=utf-8", body, {}, head);
    }
}

// Process "HTTP Server": one connection, one request.
static void httpd(int s, void *, void *) {
    // http_line() looks for CR and LF itself and Content-Length counts raw bytes, so the socket
    // must not translate line ends.
    sockmode(s, SOCK_BINARY);
    sockowner(s, Curproc);
    // The listener was started with a port only, so the address is checked here for each
    // connection. On a mismatch, or when the local address cannot be had, the connection is closed
    // without a reply and without being counted.
    if (Http_bind != 0) {
        struct sockaddr_in_k local{};
        int len = sizeof local;
        if (k_getsockname(s, reinterpret_cast<char *>(&local), &len) == -1 ||
            static_cast<int32_t>(local.sin_addr) != Http_bind) {
            close_s(s);
            return;
        }
    }
    // This process has not been counted yet, so this way out must not lower Http_clients.
    if (Http_clients >= Http_maxclients) {
        Http_busy++;
        http_reply(s, 503, "text/plain; charset=utf-8", "Busy, try again\n",
                   "Retry-After: 5\r\n");
        close_s(s);
        return;
    }
    // Has to be matched by the decrement at the end. No return may be added in between, or the
    // slot would stay taken until the server refuses everybody.
    Http_clients++;
    struct http_req req;
    // Above 0 is an error status to send back, 0 a complete request. With -1 the caller went away
    // without sending anything, so there is no reply and neither counter moves.
    int r = http_read(s, req, static_cast<int32_t>(Http_timeout) * 1000);
    if (r > 0) {
        Http_bad++;
        http_reply(s, r, "text/plain; charset=utf-8", std::to_string(r) + " " + http_reason(r) + "\n");
    } else if (r == 0) {
        Http_requests++;
        // A caller that stops reading cannot hold the process for longer
        // than it may take to send a request.
        k_alarm(static_cast<int32_t>(Http_timeout) * 1000);
        http_answer(s, req);
        k_alarm(0);
    }
    Http_clients--;
    close_s(s);
}

// The words after "start http [port]": setting value pairs. -1 (message
// printed) on a bad one, else 1 when any was given.
static int http_settings(int argc, char *argv[]) {
    // Pairs take effect one by one as they are read, so those ahead of a bad pair remain set. 0 is
    // returned only when there were no words at all, which httpstart() uses to tell a plain start
    // from a change of settings.
    int any = 0;
    for (int i = 0; i < argc; i += 2) {
        if (i + 1 >= argc) {
            tprintf("http: %s needs a value\n", argv[i]);
            return -1;
        }
        const char *k = argv[i], *v = argv[i + 1];
        // Worked out for each pair, though only the numeric settings use it. A number below the
        // limit fails its condition and drops through to "bad setting": "timeout 0" ends there.
        int n = atoi(v);
        if (strcasecmp(k, "admin") == 0) {
            int b;
            if (bool_lookup(v, &b) != 1) {
                tprintf("http: admin on|off\n");
                return -1;
            }
            Http_admin = b;
        } else if (strcasecmp(k, "maxclients") == 0 && n >= 1) {
            Http_maxclients = n;
        } else if (strcasecmp(k, "timeout") == 0 && n >= 1) {
            Http_timeout = n;
        } else if (strcasecmp(k, "refresh") == 0 && n >= 0) {
            Http_refresh = n;
        } else if (strcasecmp(k, "bind") == 0) {
            // aton() giving 0 is taken as a bad address, yet 0 is also the stored value for "any".
            // The word is therefore tested separately.
            int32 a = strcasecmp(v, "any") == 0 ? 0 : aton(v);
            if (a == 0 && strcasecmp(v, "any") != 0) {
                tprintf("http: bad address %s\n", v);
                return -1;
            }
            Http_bind = a;
        } else {
            tprintf("http: bad setting %s %s\n", k, v);
            return -1;
        }
        any = 1;
    }
    return any;
}

// Digits only and at least one, so that in "start http admin on" the word "admin" is taken as a
// setting and not as a port.
static bool http_isport(const char *w) { return w[0] != '\0' && strspn(w, "0123456789") == strlen(w); }

// start http [port] [admin on|off] [maxclients n] [timeout s] [refresh s]
// [bind addr|any]. Given again for a port already served, only the
// settings change.
int httpstart(int argc, char *argv[], void *) {
    // Filled before the first connection can arrive, because page_head() and the /api list read
    // Pages directly.
    if (Npages == 0)
        http_addpage(nullptr);
    // first is the index of the first setting word. For "http 8080 admin on" argc is 4 and first
    // becomes 2, which leaves the two words "admin on".
    int port = HTTP_PORT, first = 1;
    if (argc > 1 && http_isport(argv[1])) {
        port = atoip(argv[1]);
        first = 2;
    }
    int set = http_settings(argc - first, argv + first);
    if (set == -1)
        return 1;
    if (start_tcp(static_cast<uint16_t>(port), "HTTP Server", httpd, HTTP_STACK) == -1) {
        // The port in use is no failure when settings were given, as they have already been stored
        // and apply to the next connection. Without settings the call had nothing else to do, so
        // the error is reported.
        if (errno == EADDRINUSE && set == 1)
            return 0;
        tprintf("http: can't start: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// Takes the port given or HTTP_PORT. The settings are not reset, so a later start without words
// runs with the same ones.
int http0(int argc, char *argv[], void *) {
    int port = argc > 1 ? atoip(argv[1]) : HTTP_PORT;
    if (stop_tcp(static_cast<uint16_t>(port)) == -1) {
        tprintf("http: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

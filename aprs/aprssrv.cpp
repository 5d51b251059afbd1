// The APRS server's TCP services: the switch of `start aprs` / `stop aprs`,
// the downstream client feed (44825) and the status page (14501).
#include "aprs/aprssrv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "apps/http.h"
#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "socket/socket.h"
#include "socket/sockio.h"

const char *const Sdescstr[APRS_NSRV] = {"14501", "44825", "45845"};
void (*const Sfnct[APRS_NSRV])(int, void *, void *) = {serv14501, serv44825, serv45845};
int Ssrv[APRS_NSRV] = {-1, -1, -1};
static const int Sport[APRS_NSRV] = {14501, 44825, 45845};
int Aprs_web_max = 16;
int Aprs_web_timeout = 20;
unsigned long Aprs_cli_lines, Aprs_cli_rxonly, Aprs_cli_toolong, Aprs_cli_refused, Aprs_cli_dropped,
    Aprs_web_busy;

// Per client slot: the keepalive and inactivity timers (the tables in
// aprs.h keep the statistics).
static struct timer Cli_keep[APRS_NCLIENTS], Cli_inact[APRS_NCLIENTS];
static int Cli_verified[APRS_NCLIENTS];

int srv_offset(int port) {
    int off = -1;
    for (int i = 0; i < APRS_NSRV; i++)
        if (Sport[i] == port)
            off = i;
    tprintf("returning offset %d\n", off);
    return off;
}

int aprsstart(int argc, char *argv[], void *) {
    if (argc < 2)
        return 1;
    int port = atoi(argv[1]);
    tprintf("starting %d (aprs) server\n", port);
    int i = srv_offset(port);
    if (i < 0) {
        tprintf("no such service, nothing done\n");
        return 1;
    }
    Ssrv[i] = 1;
    int r = start_tcp(static_cast<uint16_t>(port), Sdescstr[i], Sfnct[i], APRS_SRV_STACK);
    tprintf("start_tcp returned %d\n", r);
    return r == -1 ? 1 : 0;
}

int aprsstop(int argc, char *argv[], void *) {
    if (argc < 2)
        return 1;
    int port = atoi(argv[1]);
    tprintf("stopping %d (aprs) server\n", port);
    int i = srv_offset(port);
    if (i < 0) {
        tprintf("no such service, nothing done\n");
        return 1;
    }
    Ssrv[i] = -1;
    return stop_tcp(static_cast<uint16_t>(port)) == -1 ? 1 : 0;
}

// --- shared helpers ---

std::string aprs_html(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        }
    }
    return out;
}

int aprs_cli_send(int i, const char *line, int len) {
    if (i < 0 || i >= APRS_NCLIENTS || line == nullptr || len <= 0)
        return -1;
    APRSCLIENT &c = aprsclients[i];
    if (!c.srv.flags || c.s == -1)
        return -1;
    // A client that does not read loses lines instead of holding the
    // process that writes (the gateway, the timer).
    int q = socklen(c.s, 1);
    if (q < 0 || q > APRS_CLI_BACKLOG) {
        Aprs_cli_dropped++;
        return -1;
    }
    std::string out(line, static_cast<size_t>(len));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    out += "\r\n";
    if (send_mbuf(c.s, qdata(out.data(), static_cast<uint16_t>(out.size())), 0, nullptr, 0) == -1) {
        Aprs_cli_dropped++;
        return -1;
    }
    c.srv.out_packets++;
    c.srv.out_bytes += static_cast<long>(out.size());
    return 0;
}

// The peer's dotted address, or "" when it has none.
static std::string peer_ip(int s) {
    struct sockaddr_in_k sin {};
    int len = sizeof sin;
    if (k_getpeername(s, reinterpret_cast<char *>(&sin), &len) == -1 || sin.sin_family != AF_INET_K)
        return {};
    return inet_ntoa(static_cast<int32>(sin.sin_addr));
}

// --- the client feed ---

static void send44825(void *arg) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    APRSCLIENT &c = aprsclients[i];
    if (!c.srv.flags)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s>%s:>keepalive\n", getlogoncall(), getaprsdestcall());
    if (aprs_cli_send(i, line, n) == -1)
        aprslog(c.s, "unable to send keepalive");
    start_timer(&Cli_keep[i]);
}

static void inactive_44825(void *arg) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    ANETSRV &e = aprsclients[i].srv;
    if (aprs_debug) {
        aprslog(-1, "checking for inactivity");
        aprslog(-1, "last in %ld, in %ld", e.last_packets_in, e.in_packets);
    }
    if (!e.flags)
        return;
    if (e.last_packets_in != -1 && e.last_packets_in != e.in_packets) {
        e.last_packets_in = e.in_packets;
        start_timer(&Cli_inact[i]);
        return;
    }
    aprslog(aprsclients[i].s, "disconnect, inactive client");
    // The reader sees the connection end and closes the session.
    if (aprsclients[i].s != -1)
        k_shutdown(aprsclients[i].s, 2);
    e.last_packets_in = -1;
}

// A copy fit for the log: at most max characters, others than printable
// ASCII as "?" (a client's text must not fake or split log lines).
static std::string printable(const std::string &t, size_t max) {
    std::string out = t.substr(0, max);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return out;
}

// The word after key in line (up to a blank), "" when none.
static std::string word_after(const char *line, const char *key) {
    const size_t kl = strlen(key);
    for (const char *p = line; *p != '\0'; p++) {
        if ((p == line || p[-1] == ' ') && strncasecmp(p, key, kl) == 0 && p[kl] == ' ') {
            const char *w = p + kl;
            while (*w == ' ')
                w++;
            size_t n = strcspn(w, " \r\n");
            return std::string(w, n);
        }
    }
    return {};
}

static bool good_user(const std::string &u) {
    if (u.empty() || u.size() > 9)
        return false;
    for (char ch : u)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-')
            return false;
    return true;
}

// The login line: 0 logged in, -1 refused (logged; the caller disconnects).
static int cli_login(int s, int i, const char *line) {
    APRSCLIENT &c = aprsclients[i];
    if (strncmp(line, "user", 4) != 0 && strncmp(line, "USER", 4) != 0) {
        aprslog(s, "No user authentication");
        return -1;
    }
    const char *p = line + 4;
    while (*p == ' ')
        p++;
    std::string user(p, strcspn(p, " \r\n"));
    const char *rest = p + user.size();
    aprslog(s, "User [%s] logging in", printable(user, 20).c_str());
    // Deliberate: the name is a callsign, and not one the gateway answers
    // for itself (its own call, the e-mail gateway): it decides which
    // messages this connection receives.
    if (!good_user(user) || strcasecmp(user.c_str(), "EMAIL") == 0 ||
        (logon_callsign != nullptr && strcasecmp(user.c_str(), logon_callsign) == 0)) {
        aprslog(s, "disconnect, user name refused");
        Aprs_cli_refused++;
        return -1;
    }
    const char *v = nullptr;
    for (const char *q = rest; *q != '\0'; q++)
        if (strncmp(q, "vers", 4) == 0 || strncmp(q, "VERS", 4) == 0) {
            v = q + 4;
            break;
        }
    while (v != nullptr && *v == ' ')
        v++;
    if (v == nullptr || *v == '\0' || *v == '\r' || *v == '\n') {
        aprslog(s, "software not specified");
        return -1;
    }
    if (c.user != nullptr) {
        aprslog(s, "freeing user [%s] memory", c.user);
        k_free(c.user);
    }
    c.user = k_strdup(user.c_str());
    // The software's name and version, up to a filter clause.
    std::string soft(v, strcspn(v, "\r\n"));
    size_t f = soft.find(" filter ");
    if (f != std::string::npos)
        soft.resize(f);
    if (soft.size() > 40)
        soft.resize(40);
    aprslog(s, "Software [%s]", printable(soft, 40).c_str());
    // Deliberate: the passcode that belongs to the name is required before
    // anything the client sends is gated; without it the client only
    // receives, as on the APRS-IS servers.
    std::string pass = word_after(rest, "pass");
    char *end = nullptr;
    long code = pass.empty() ? -1 : strtol(pass.c_str(), &end, 10);
    Cli_verified[i] = !pass.empty() && *end == '\0' && code == aprs_passcode(user.c_str());
    if (!Cli_verified[i])
        aprslog(s, "User [%s] not verified, receive only", user.c_str());
    return 0;
}

void serv44825(int s, void *, void *) {
    sockowner(s, Curproc);
    sockmode(s, SOCK_ASCII);
    // Deliberate: lines end in CR LF both ways, as on APRS-IS (a bare CR or
    // LF from the client ends a line too).
    seteol(s, "\r\n");
    aprslog(s, "connected");
    std::string ip = peer_ip(s);
    if (ip.empty()) {
        aprslog(s, "disconnect, unable to get client information");
        close_s(s);
        return;
    }
    int i = -1;
    for (int k = 0; k < APRS_NCLIENTS; k++)
        if (aprsclients[k].srv.port != 0 && aprsclients[k].srv.server != nullptr &&
            ip == aprsclients[k].srv.server)
            i = k;
    if (i < 0) {
        aprslog(s, "disconnect, not a configured client");
        close_s(s);
        return;
    }
    APRSCLIENT &c = aprsclients[i];
    if (c.srv.flags) {
        aprslog(s, "disconnect, old session being terminated");
        // The old session's reader sees its connection end and cleans up.
        if (c.s != -1)
            k_shutdown(c.s, 2);
        close_s(s);
        return;
    }
    const time_t now = time(nullptr);
    c.srv.last = c.srv.since = now;
    c.srv.in_bytes = c.srv.in_packets = c.srv.out_bytes = c.srv.out_packets = 0;
    c.srv.last_packets_in = -1;
    c.srv.flags = 1;
    c.s = s;
    Cli_verified[i] = 0;
    // Writers other than this process never wait on the client.
    sockblock(s, 1);
    Cli_inact[i].func = inactive_44825;
    Cli_inact[i].arg = reinterpret_cast<void *>(static_cast<intptr_t>(i));
    set_timer(&Cli_inact[i], APRS_CLI_INACTIVE);
    start_timer(&Cli_inact[i]);
    Cli_keep[i].func = send44825;
    Cli_keep[i].arg = reinterpret_cast<void *>(static_cast<intptr_t>(i));

    bool logged_in = false;
    char buf[APRS_CLI_LINE + 2];
    for (;;) {
        int n = recvline(s, buf, sizeof buf);
        if (n <= 0)
            break;
        if (buf[n - 1] != '\n') {
            // Deliberate: a line too long for the gateway is dropped whole,
            // never split into two.
            Aprs_cli_toolong++;
            int ch;
            while ((ch = recvchar(s)) != -1 && ch != '\n')
                ;
            if (ch == -1)
                break;
            continue;
        }
        buf[--n] = '\0';
        if (aprs_debug && n >= 2)
            aprslog(s, "MON B1 (%d) B2 (%d) L1 (%d) L2 (%d)", static_cast<unsigned char>(buf[0]),
                    static_cast<unsigned char>(buf[1]), static_cast<unsigned char>(buf[n - 2]),
                    static_cast<unsigned char>(buf[n - 1]));
        // Deliberate: the login line carries the passcode, which is never
        // logged.
        if (aprs_debug)
            aprslog(s, "len %d [%s]", n, logged_in ? printable(buf, APRS_CLI_LINE).c_str() : "login");
        if (n < 2)
            continue;
        c.srv.since = time(nullptr);
        c.srv.in_bytes += n;
        c.srv.in_packets++;
        if (c.srv.last_packets_in == -1)
            c.srv.last_packets_in = c.srv.in_packets;
        char *line = buf;
        while (*line == '\r' || *line == '\n' || *line == '\0')
            line++;
        if (*line == '\0')
            continue;
        if (!logged_in) {
            if (cli_login(s, i, line) != 0)
                break;
            logged_in = true;
            if (c.srv.talive > 0) {
                aprslog(s, "keepalive set for %d seconds", c.srv.talive);
                pwait(nullptr);
                set_timer(&Cli_keep[i], static_cast<uint32>(c.srv.talive) * 1000U);
                send44825(Cli_keep[i].arg);
            } else {
                aprslog(s, "client does NOT want keepalive msgs");
            }
            continue;
        }
        if (!Cli_verified[i]) {
            Aprs_cli_rxonly++;
            continue;
        }
        std::string out = line;
        out += '\n';
        Aprs_cli_lines++;
        aprs_send(out.data(), static_cast<int>(out.size()));
    }
    stop_timer(&Cli_keep[i]);
    stop_timer(&Cli_inact[i]);
    c.srv.last = time(nullptr) - c.srv.last;
    c.srv.flags = 0;
    c.s = -1;
    Cli_verified[i] = 0;
    aprslog(s, "disconnected");
    close_s(s);
}

// --- the status page ---

// The web ports' connection count; false (503 sent) when the cap is reached.
static int Web_clients;
static bool web_enter(int s) {
    if (Web_clients >= Aprs_web_max) {
        Aprs_web_busy++;
        http_reply(s, 503, "text/plain", "Busy, try again\n", "Retry-After: 5\r\n");
        return false;
    }
    Web_clients++;
    return true;
}

static std::string since_text(time_t t0, time_t now) {
    return t0 == 0 ? std::string("-") : std::string(tformat(static_cast<int32>(now - t0)));
}

static void section14501(std::string &b, bool client) {
    const int n = client ? APRS_NCLIENTS : APRS_NSERVERS;
    auto entry = [client](int i) -> ANETSRV & { return client ? aprsclients[i].srv : anetsrv[i]; };
    bool any = false;
    for (int i = 0; i < n; i++)
        any = any || entry(i).port != 0;
    if (!any)
        return;
    // dsp14501hdr
    b += "<h4>";
    b += client ? "Client Connections" : "Server Connection";
    b += "</h4><table border=1 cellpadding=3 bgcolor=\"#00ffdd\"><tr>";
    if (client)
        b += "<td>User</td>";
    b += "<td>Server</td><td>Port</td><td>Connected</td><td>Pkts In</td><td>Bytes</td><td>Pkts Out</td><td>Bytes</td><td>Since</td></tr>";
    const time_t now = time(nullptr);
    char tmp[256];
    for (int i = 0; i < n; i++) {
        const ANETSRV &e = entry(i);
        if (e.port == 0)
            continue;
        b += e.flags ? "<tr bgcolor=\"#ffff00\">" : "<tr>";
        if (client) {
            const char *u = aprsclients[i].user;
            b += u != nullptr ? "<td>" + aprs_html(u) + "</td>" : std::string("<td>-</td>");
        }
        const std::string name = aprs_html(e.server != nullptr ? e.server : "");
        if (e.info_port > 0) {
            snprintf(tmp, sizeof tmp, "<td><a href=\"http://%s:%d\">%s</a></td>", name.c_str(),
                     e.info_port, name.c_str());
            b += tmp;
        } else {
            b += "<td>" + name + "</td>";
        }
        std::string conn = e.flags ? since_text(e.last, now)
                                   : (e.last == 0 ? std::string("-")
                                                  : std::string(tformat(static_cast<int32>(e.last))));
        snprintf(tmp, sizeof tmp, "<td>%d</td><td>%s</td><td>%ld</td><td>%ld</td><td>%ld</td><td>%ld</td>",
                 e.port, conn.c_str(), e.in_packets, e.in_bytes, e.out_packets, e.out_bytes);
        b += tmp;
        b += "<td>" + since_text(e.since, now) + "</td></tr>";
    }
    b += "</table><br>";
}

// The whole page body.
static std::string build_14501(int s) {
    std::string b;
    const time_t now = time(nullptr);
    std::string up = tformat(static_cast<int32>(now - StartTime));
    b += "<html><center><br><b>APRS Server & Internet Gateway - BRELIK-" APRS_SOFTWARE
         "</b><br><font size=2>powered by ORBE LUM - ";
    b += aprs_html(Version);
    b += "</font><br><br><table border=1 cellpadding=3 bgcolor=\"#00ffee\"><tr><td>Uptime</td><td>Callsign</td><td>Interface</td><td>Contact Information</td></tr><tr><td>";
    b += up;
    b += "</td><td>";
    aprslog(s, "General %d", static_cast<int>(b.size()));
    const std::string call = aprs_html(lwrlogoncall != nullptr ? lwrlogoncall : notdef);
    if (locator != nullptr)
        b += "<a href=\"" + aprs_html(locator) + call + "\">" + call + "</a>";
    else
        b += call;
    b += "</td><td>" + aprs_html(aprs_port != nullptr ? aprs_port : notdef) + "</td><td>";
    if (aprs_contact != nullptr) {
        const std::string ct = aprs_html(aprs_contact);
        switch (tolower(static_cast<unsigned char>(aprs_contact_type))) {
        case 'h': b += "<a href=\"" + ct + "\">" + ct + "</a>"; break;
        case 'm': b += "<a href=\"mailto:" + ct + "\">" + ct + "</a>"; break;
        default: b += ct; break;
        }
    } else {
        b += "<i>not available</i>";
    }
    b += "</td></tr></table>";
    size_t mark = b.size();
    section14501(b, false);
    aprslog(s, "Server %d %d", static_cast<int>(b.size() - mark), static_cast<int>(b.size()));
    mark = b.size();
    section14501(b, true);
    aprslog(s, "Client %d %d", static_cast<int>(b.size() - mark), static_cast<int>(b.size()));
    mark = b.size();
    build_14501_aprshrd(b);
    aprslog(s, "Heard %d %d", static_cast<int>(b.size() - mark), static_cast<int>(b.size()));
    b += "</center></html>\r\n";
    return b;
}

// Writes data in pieces of 251 bytes, letting the others run in between.
// 0, or -1 when the connection failed.
static int send_pieces(int s, const std::string &data) {
    for (size_t off = 0; off < data.size(); off += 251) {
        size_t n = std::min<size_t>(251, data.size() - off);
        if (send_mbuf(s, qdata(data.data() + off, static_cast<uint16_t>(n)), 0, nullptr, 0) == -1)
            return -1;
        pwait(nullptr);
    }
    return 0;
}

void serv14501(int s, void *, void *) {
    sockowner(s, Curproc);
    sockmode(s, SOCK_BINARY);
    aprslog(s, "connected");
    if (!web_enter(s)) {
        close_s(s);
        return;
    }
    // Deliberate: the whole request is read (to its blank line, bounded and
    // within a time limit) before the answer, so a request sent in pieces
    // is not answered into and reset.
    struct http_req req;
    int r = http_read(s, req, static_cast<int32_t>(Aprs_web_timeout) * 1000);
    if (r == -1) {
        aprslog(s, "disconnected");
    } else if (r == 408 || r == 413 || r == 431) {
        http_reply(s, r, "text/plain", std::to_string(r) + " " + http_reason(r) + "\n");
    } else {
        aprslog(s, "14501 page");
        std::string body = build_14501(s);
        aprslog(s, "%d bytes required for body", static_cast<int>(body.size()));
        aprslog(s, "Body length %d", static_cast<int>(body.size()));
        std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Type: text/html\r\nServer: " APRS_SOFTWARE "\r\n\r\n";
        k_alarm(static_cast<int32_t>(Aprs_web_timeout) * 1000);
        if (send_pieces(s, head) == 0 && strcmp(req.method, "HEAD") != 0)
            send_pieces(s, body);
        k_alarm(0);
        aprslog(s, "disconnected");
    }
    Web_clients--;
    close_s(s);
}

// Entry and exit of the web message center (aprsmsg.cpp) share the cap.
bool aprs_web_enter(int s) { return web_enter(s); }
void aprs_web_leave(void) { Web_clients--; }

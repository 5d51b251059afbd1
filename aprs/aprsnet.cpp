// The uplink: the "APRS Server" process keeps one connection to an APRS-IS
// server (rotating through the configured ones, reconnecting every 30 s),
// reads its lines and sends the accepted ones to the radio; "aprs_net"
// reads the lines heard on the radio (and from downstream clients) on UDP
// port 93 and sends the accepted ones upstream. message_handler() runs the
// decision of aprsgate.cpp against the live tables and performs its side
// actions.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <strings.h>
#include <unordered_map>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "ax25/ax25.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mailbox/mailbox.h"
#include "mailbox/session.h"
#include "socket/socket.h"
#include "socket/sockio.h"

static struct mbx *mbx_sessions(void) { return Mbox; }

// Lines refused, indexed by AGD_ reason. The slots are raised at several points here: the gate's
// decision, the reader, the line assembler and the transmitter.
uint32_t Aprs_gdrops[AGD_N];
// The two outgoing counters rise only after the send call succeeds. Aprs_from_is also counts the
// server's "#" lines, but not lines holding a NUL.
uint32_t Aprs_to_is, Aprs_to_rf, Aprs_from_is;
void (*Aprs_msgdb_hook)(const char *from, const char *to, const char *text) = nullptr;
// A nonzero return means the hook has taken the message. With zero, or no hook, run_actions()
// prints it on the console.
int (*Aprs_msgcenter_hook)(const char *from, const char *text) = nullptr;

// Set by aprs_listen() and cleared by aprsx() itself on each way out, so a non-null value is a
// process that alert() may wake.
static struct proc *Aprsx_proc; // the "APRS Server" process while it runs
// Goes true before the process exists, because Asocket is only set once aprsx() has bound its
// port. Without it a second start in that gap would create a second process.
static bool Aprs_running;

// --- counting ---

void update_outstats(long len) {
    if (nxtsrv != nullptr && nxtsrv->flags) {
        nxtsrv->out_bytes += len;
        nxtsrv->out_packets++;
    }
}

// Hsocket alone does not mean the link is usable: connect_aprs_net() sets it before the connect
// and the logon. The flags field becomes 1 only after both, so testing it keeps data from going
// out ahead of the logon line.
int aprs_is_send(const std::string &line) {
    if (Hsocket == -1 || nxtsrv == nullptr || !nxtsrv->flags)
        return -1;
    // Deliberate: the whole line goes out as built, however long; one send
    // call, so lines from different processes never interleave.
    if (k_send(Hsocket, line.data(), static_cast<int>(line.size()), 0) == -1)
        return -1;
    update_outstats(static_cast<long>(line.size()));
    Aprs_to_is++;
    return 0;
}

// --- the message log ---

void log_aprs_msg(const char *peer, const char *dir, const char *text) {
    char name[FNAME_MAX + 1];
    getaprsdir(name, "aprs.txt");
    FILE *fp = fopen(name, "a");
    // Logging is best effort: if the file can't be opened the entry is lost, but the callers go on
    // and send the message.
    if (fp == nullptr)
        return;
    time_t now = time(nullptr);
    char tbuf[32];
    ctime_r(&now, tbuf);
    // ctime_r() ends its text with a newline, so each entry takes two lines: the time, then peer,
    // direction and text.
    fprintf(fp, "%s%s %s %s\n", tbuf, peer, dir, text);
    fclose(fp);
}

// --- sending messages ---

static std::string upper(const char *s) {
    std::string r(s != nullptr ? s : "");
    for (char &c : r)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}

// A null call counts as the station itself, so callers can pass nullptr for "from us".
static bool is_us(const char *call) {
    return call == nullptr || (logon_callsign != nullptr && strcasecmp(call, logon_callsign) == 0);
}

// Builds an APRS message for the radio. The addressee is padded or cut to nine characters, so
// "n1call" with "hi" gives ":N1CALL   :hi". If the sender is somebody else, a third-party header
// goes in front, and the "}" that opens it makes aprsd_torf() apply the rate limit. A return of 0
// means the line was handed to UDP, not that it was transmitted.
int dolocmsg(const char *from, const char *to, const char *text) {
    const std::string dest = upper(to);
    char body[APRS_IS_LINE + 32];
    snprintf(body, sizeof body, ":%-9.9s:%s", dest.c_str(), text);
    std::string line;
    if (!is_us(from))
        line = "}" + upper(from) + ">" + getaprsdestcall() + ":";
    line += body;
    log_aprs_msg(dest.c_str(), "sent", text);
    if (aprs_debug)
        aprslog(-1, "sending msg [%s]", line.c_str());
    if (sendrf(line.data(), static_cast<int>(line.size())) == -1) {
        aprslog(-1, "sendrf - can't send local message");
        return -1;
    }
    return 0;
}

// The Internet form carries the sender in the header: N0CALL to N1CALL gives "N0CALL>", the
// destination call, "::N1CALL   :", the text and a newline. The first colon ends the header and
// the second opens the message. A null sender becomes the logon call.
int dointmsg(const char *from, const char *to, const char *text) {
    const std::string dest = upper(to);
    char head[64];
    snprintf(head, sizeof head, "::%-9.9s:", dest.c_str());
    const std::string line = (from != nullptr ? upper(from) : std::string(getlogoncall())) + ">" +
                             getaprsdestcall() + head + text + "\n";
    log_aprs_msg(dest.c_str(), "sent", text);
    if (aprs_debug)
        aprslog(-1, "sending msg [%s]", line.c_str());
    if (aprs_is_send(line) == -1) {
        aprslog(-1, "unable to send message");
        return -1;
    }
    return 0;
}

// Does not transmit by itself: it sends the line as a UDP datagram to the station's own address on
// port UDP_APRS_RF, from where aprsd_torf() builds the frame.
int sendrf(const char *data, int len) {
    // The internal address is borrowed from Ip_addr on first need. While neither is set, each send
    // is refused, since there is no address to send to.
    if (internal_hostid == 0 && Ip_addr != 0)
        internal_hostid = static_cast<uint32_t>(Ip_addr);
    if (internal_hostid == 0 || data == nullptr || len <= 0)
        return -1;
    struct socket lsock = {0, APRS_SRCPORT};
    struct socket fsock = {static_cast<int32>(internal_hostid), UDP_APRS_RF};
    // send_udp() reports failure as 0, the reverse of the -1 used here.
    if (send_udp(&lsock, &fsock, 0, 0, qdata(data, static_cast<uint16_t>(len)), 0, 0, 0) == 0)
        return -1;
    return 0;
}

// --- the live environment of the decision ---

static std::unordered_map<std::string, std::deque<time_t>> Email_sent;
// Messages allowed per source call in any 3600 seconds. Zero or less refuses all of them.
int Aprs_email_per_hour = 10;

static bool email_addr_valid(const std::string &a) {
    // The checks an SMTP RCPT address gets: one "@", a local part of
    // atom characters and dots, a domain of labels of letters, digits and
    // hyphens; nothing that could start an option or leave the address.
    const size_t at = a.find('@');
    // These tests come first because the ones below read the first and last characters of both
    // halves, which needs a non-empty local part and domain.
    if (a.empty() || a.size() > APRS_EMAIL_ADDR || at == std::string::npos || at == 0 ||
        a.find('@', at + 1) != std::string::npos || at + 1 >= a.size())
        return false;
    const std::string local = a.substr(0, at), dom = a.substr(at + 1);
    if (local[0] == '-' || local[0] == '.' || local.back() == '.' || local.find("..") != std::string::npos)
        return false;
    for (char c : local)
        if (!isalnum(static_cast<unsigned char>(c)) && strchr("!#$%&'*+/=?^_`{|}~.-", c) == nullptr)
            return false;
    if (dom[0] == '-' || dom[0] == '.' || dom.back() == '.' || dom.find("..") != std::string::npos)
        return false;
    for (char c : dom)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

namespace {
// Answers the questions of aprs_gate() from the live tables. The object holds no data, so one
// static instance serves all calls, but email_rate_ok() does change Email_sent although it is
// const.
struct live_env final : aprs_gate_env {
    // Returns the slot in aprsclients, the table that run_actions() indexes with a.n, or -1. A
    // slot counts only when it has a port, is flagged active, has a socket and has a user name.
    int client_for(const std::string &user) const override {
        for (int i = 0; i < APRS_NCLIENTS; i++) {
            const APRSCLIENT &c = aprsclients[i];
            if (c.srv.port != 0 && c.srv.flags && c.s != -1 && c.user != nullptr &&
                strcasecmp(c.user, user.c_str()) == 0)
                return i;
        }
        return -1;
    }
    bool mbx_user(const std::string &user) const override {
        for (struct mbx *m = mbx_sessions(); m != nullptr; m = m->next)
            if (strcasecmp(m->name, user.c_str()) == 0)
                return true;
        return false;
    }
    bool email_dup(const std::string &from, const std::string &text) const override {
        return aprs_dup(from.c_str(), text.c_str(), APRS_EMAIL_DUP) != 0;
    }
    bool heard_on_rf(const std::string &call) const override {
        char addr[ADDR_LEN];
        // A call that setcall() can't encode counts as not heard.
        return setcall(addr, call.c_str()) == 0 && iface_hrd_on(addr) != nullptr;
    }
    // A sliding window per source call. A true answer also books the message, so ask once per
    // message. With the limit at 10, an eleventh request within the hour is refused until the
    // oldest entry is 3600 seconds old. Refusals are not booked and so don't lengthen the wait.
    bool email_rate_ok(const std::string &call) const override {
        const time_t now = time(nullptr);
        if (Email_sent.size() > 1000) // bounded: forget sources quiet for an hour
            std::erase_if(Email_sent, [now](const auto &e) { return e.second.empty() || now - e.second.back() >= 3600; });
        auto &q = Email_sent[call];
        // Times are appended in order, so the oldest is at the front and the loop can stop at the
        // first one still inside the hour.
        while (!q.empty() && now - q.front() >= 3600)
            q.pop_front();
        if (static_cast<int>(q.size()) >= Aprs_email_per_hour)
            return false;
        q.push_back(now);
        return true;
    }
    bool email_addr_ok(const std::string &addr) const override {
        // The syntax test runs first, so aprs_rcpt_ok() only sees well-formed addresses.
        return email_addr_valid(addr) && aprs_rcpt_ok(addr.c_str()) != 0;
    }
};
} // namespace

// Each session under that name gets the text, so a user logged in twice sees it twice. Sessions
// without an output socket are passed over.
static void deliver_mbx(const std::string &user, const std::string &from, const std::string &text) {
    for (struct mbx *m = mbx_sessions(); m != nullptr; m = m->next)
        if (strcasecmp(m->name, user.c_str()) == 0 && m->user != -1) {
            usprintf(m->user, "%s: %s\n", from.c_str(), text.c_str());
            usflush(m->user);
        }
}

// Performs the actions in list order. A failed one is at most logged and does not stop those after
// it, nor does it change what message_handler() returns.
static void run_actions(const aprs_gate_result &r, const char *line) {
    for (const aprs_action &a : r.acts) {
        switch (a.kind) {
        case AACT_CLIENT: {
            APRSCLIENT &c = aprsclients[a.n];
            if (c.s == -1 || k_send(c.s, a.text.data(), static_cast<int>(a.text.size()), 0) == -1) {
                aprslog(-1, "unable to send forward to client");
            } else {
                c.srv.out_bytes += static_cast<long>(a.text.size());
                c.srv.out_packets++;
            }
            break;
        }
        case AACT_MBXUSER:
            deliver_mbx(a.to, a.from, a.text);
            break;
        case AACT_LOCAL:
            if (Aprs_msgcenter_hook == nullptr || !Aprs_msgcenter_hook(a.from.c_str(), a.text.c_str())) {
                tprintf("%s: %s\n", a.from.c_str(), a.text.c_str());
                tflush();
            }
            break;
        case AACT_MSGDB:
            if (Aprs_msgdb_hook != nullptr)
                Aprs_msgdb_hook(a.from.c_str(), a.to.c_str(), a.text.c_str());
            break;
        case AACT_MSG_RF:
            dolocmsg(a.from.c_str(), a.to.c_str(), a.text.c_str());
            break;
        case AACT_MSG_IS:
            dointmsg(a.from.c_str(), a.to.c_str(), a.text.c_str());
            break;
        case AACT_EMAIL:
            // The acknowledgement goes out only if aprsmail() returned 0 and there is an ack text,
            // so a sender is not told of success after a failure. "EMAIL" as sender normally
            // differs from the logon call, so dolocmsg() wraps the ack as third-party traffic.
            if (aprsmail(a.from.c_str(), a.text.c_str(), line, a.n) == 0 && !a.ack.empty())
                dolocmsg("EMAIL", a.to.c_str(), a.ack.c_str());
            break;
        case AACT_MSGLOG:
            log_aprs_msg(a.from.c_str(), a.to.c_str(), a.text.c_str());
            break;
        case AACT_LOG:
            aprslog(-1, "%s", a.text.c_str());
            break;
        }
    }
}

// The result reads differently per direction. For a line from the radio, 0 means send it upstream
// and 1 means don't; for one from the Internet, 1 means transmit it and 0 means don't. Callers
// must test for the value of their own direction.
int message_handler(const char *data, int rf) {
    static const live_env env;
    const aprs_gate_result r = aprs_gate(data, rf, env);
    // Matched by text: the reason string must stay identical to the one aprs_gate() returns, or
    // opt-outs would be counted under AGD_BAD.
    if (r.reason != nullptr && strcmp(r.reason, "opted out") == 0)
        Aprs_gdrops[AGD_NOGATE]++;
    else if (r.reason != nullptr)
        Aprs_gdrops[AGD_BAD]++;
    // Actions run whether or not the line is gated, as a message for a local user may need
    // delivery without being passed on.
    run_actions(r, data);
    if (rf)
        return r.gated ? 0 : 1;
    return r.gated ? 1 : 0;
}

// --- the port-93 reader ---

static void aprs_net(int, void *, void *) {
    // A private copy of the socket number. On an error, comparing it with Asocket tells a real
    // failure from a stop by aprs_listen(), which sets Asocket to -1 before closing.
    const int s = Asocket;
    for (;;) {
        struct mbuf *bp = nullptr;
        struct sockaddr_in_k from {};
        int fromlen = sizeof from;
        const int n = recv_mbuf(s, &bp, 0, reinterpret_cast<char *>(&from), &fromlen);
        if (n == -1) {
            if (Asocket == s) {
                aprslog(-1, "recv (Asocket) - sockerr [%s]", strerror(errno));
                close_s(s);
                // This also ends the main loop of aprsx(), which runs only while Asocket is not
                // -1.
                Asocket = -1;
            }
            break;
        }
        if (n == 0) {
            free_p(bp);
            if (aprs_debug)
                aprslog(-1, "recv_mbuf - zero length message");
            continue;
        }
        char line[APRS_IS_LINE + 2];
        // Takes at most APRS_IS_LINE bytes and leaves room for the terminator. The rest of a
        // longer datagram is released by free_p(), so the line is cut rather than refused.
        const int len = pullup(&bp, line, sizeof line - 2);
        free_p(bp);
        // The UDP input takes port 93 only from the station itself; a
        // sender that is not one of our addresses is ignored all the same.
        if (from.sin_addr != internal_hostid && static_cast<int32>(from.sin_addr) != Ip_addr)
            continue;
        line[len] = '\0';
        if (static_cast<size_t>(len) != strlen(line)) {
            Aprs_gdrops[AGD_BAD]++; // a NUL inside: not one text line
            continue;
        }
        if (aprs_debug)
            aprslog(-1, "Got RF, [%d] %s", len, line);
        if (message_handler(line, 1) != 0)
            continue;
        std::string out(line);
        // The server protocol is line based, so a line without its newline would run into the next
        // one sent.
        if (out.empty() || out.back() != '\n')
            out += '\n';
        if (Hsocket == -1 || nxtsrv == nullptr || !nxtsrv->flags) {
            if (aprs_debug)
                aprslog(-1, "internet offline");
            continue;
        }
        if (aprs_debug)
            aprslog(-1, "sending to internet");
        if (aprs_is_send(out) == -1)
            aprslog(-1, "send internet failed");
    }
}

// --- the Internet connection ---

static ANETSRV *next_server(void) {
    // current_server is the slot to try next. With servers in slots 0 and 2, successive calls give
    // 0, 2, nullptr, then 0 again. The nullptr at the end of a round makes aprsx() pause, so a
    // lone server is not called again at once after a disconnect.
    for (int i = current_server; i < APRS_NSERVERS; i++)
        if (anetsrv[i].port != 0) {
            current_server = i + 1;
            return &anetsrv[i];
        }
    current_server = 0;
    return nullptr;
}

static struct timer Inactive_t;
static long Packets_at_check;

static void inactive_APRSsrv(void *) {
    if (aprs_debug)
        aprslog(-1, "checking for inactivity");
    if (nxtsrv == nullptr || !nxtsrv->flags)
        return;
    // Deliberate: any line since the previous check counts, the first one
    // included (the count is compared with the one at the last check, which
    // starts at 0 on connecting).
    if (nxtsrv->in_packets != Packets_at_check) {
        Packets_at_check = nxtsrv->in_packets;
        nxtsrv->last_packets_in = nxtsrv->in_packets;
        // The timer runs once per start, so it has to be armed again for each further check.
        start_timer(&Inactive_t);
        return;
    }
    aprslog(-1, "disconnect, inactive server");
    // Only shuts the connection down. That makes recvchar() in aprsx() return -1, and aprsx() then
    // closes the socket and resets the state in one place.
    if (Hsocket != -1)
        k_shutdown(Hsocket, 2);
    nxtsrv->last_packets_in = -1;
}

void aprs_logresp(const std::string &line) {
    // "# logresp CALL verified, server NAME" (or "unverified"). The
    // passcode is never in it, so the line is logged whole.
    // Deliberate: an unverified login is warned about: the server then
    // drops every packet the gateway sends, silently.
    aprslog(Hsocket, "%s", line.c_str());
    if (line.find(" unverified") != std::string::npos)
        aprslog(Hsocket, "warning - login not verified, the server takes no packets from us");
}

// On success Hsocket is the connected socket and the logon has been sent. On failure Hsocket is -1
// and the socket is closed, so the caller has nothing to clean up.
static int connect_aprs_net(ANETSRV *srv) {
    aprslog(-1, "Connecting Hostname [%s]", srv->server);
    const int32 addr = inet_resolve(srv->server);
    if (addr == 0) {
        aprslog(-1, "Not resolvable");
        return -1;
    }
    const int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (s == -1)
        return -1;
    sockmode(s, SOCK_BINARY);
    // Published before the connect so that aprs_kick() and a stop can shut down an attempt still
    // in progress.
    Hsocket = s;
    struct sockaddr_in_k sin {};
    sin.sin_family = AF_INET_K;
    sin.sin_addr = static_cast<uint32_t>(addr);
    sin.sin_port = static_cast<uint16_t>(srv->port);
    // Bounds how long the connect may block. It is cancelled straight after, on success and
    // failure alike, so it can't interrupt a later call.
    k_alarm(APRS_RETRY_MS);
    const int r = k_connect(s, reinterpret_cast<const char *>(&sin), SOCKSIZE);
    k_alarm(0);
    if (r == -1) {
        aprslog(-1, "Connect failed");
        Hsocket = -1;
        close_s(s);
        return -1;
    }
    const std::string logon = aprs_logon_line();
    if (aprs_debug) {
        // Deliberate: the passcode is a credential; the log shows the line
        // without it.
        aprslog(-1, "Logon [user %s pass ***** vers %s]", getlogoncall(), APRS_SOFTWARE);
    }
    // Sent directly because aprs_is_send() refuses until flags is set. The logon is therefore not
    // part of the output statistics.
    if (k_send(s, logon.data(), static_cast<int>(logon.size()), 0) == -1) {
        aprslog(-1, "unable to send logon string");
        Hsocket = -1;
        close_s(s);
        return -1;
    }
    aprslog(s, "we are now connected and logged in");
    return 0;
}

// One line from the server.
static void inet_line(ANETSRV *srv, std::string &line) {
    srv->since = time(nullptr);
    // Deliberate: a NUL would cut the line for the decision but not for
    // the transmitter; such a line is no APRS text and is dropped.
    if (line.find('\0') != std::string::npos) {
        Aprs_gdrops[AGD_BAD]++;
        return;
    }
    srv->in_bytes += static_cast<long>(line.size());
    // Counted before the "#" test below, so server keepalives also satisfy the inactivity check
    // and a quiet but living link stays up.
    srv->in_packets++;
    // -1 marks a connection without input so far. The first line replaces it with 1, as in_packets
    // starts at 0.
    if (srv->last_packets_in == -1)
        srv->last_packets_in = srv->in_packets;
    Aprs_from_is++;
    if (monitor_aprsnet)
        aprslog(-1, "APRSN: [%.*s]", static_cast<int>(line.size()), line.c_str());
    if (line[0] == '#') {
        if (line.compare(0, 10, "# logresp ") == 0)
            aprs_logresp(line);
        return; // server comments and keepalives
    }
    // Zero keeps the line off the radio, but its actions, such as delivery to a mailbox user, have
    // already been done.
    if (message_handler(line.c_str(), 0) == 0)
        return;
    if (convert_3rd_party(line) != 0)
        return;
    if (sendrf(line.data(), static_cast<int>(line.size())) == -1)
        aprslog(-1, "sendrf failed");
}

static void aprsx(int, void *, void *) {
    aprslog(-1, "%s startup", APRS_SOFTWARE);
    // Each early exit has to clear Aprs_running and Aprsx_proc, otherwise aprs_listen() would take
    // the process for running and never start it again.
    if (logon_callsign == nullptr) {
        aprslog(-1, "abort - logon callsign %s !", notdef);
        Aprs_running = false;
        Aprsx_proc = nullptr;
        return;
    }
    if (aprs_port == nullptr) {
        aprslog(-1, "abort - interface %s !", notdef);
        Aprs_running = false;
        Aprsx_proc = nullptr;
        return;
    }
    int s = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    struct sockaddr_in_k sin {};
    sin.sin_family = AF_INET_K;
    sin.sin_port = UDP_APRS_IS;
    if (s == -1 || k_bind(s, reinterpret_cast<const char *>(&sin), SOCKSIZE) == -1) {
        aprslog(-1, "APRSD: Can't bind");
        if (s != -1)
            close_s(s);
        Aprs_running = false;
        Aprsx_proc = nullptr;
        return;
    }
    // Must be set before the reader is created, since aprs_net() copies it when it starts.
    Asocket = s;
    newproc("aprs_net", 2048, aprs_net, 0, nullptr, nullptr, 0);
    pwait(nullptr); // let the reader start
    // Called once per run and undone by stoprfbc() at the end, while the startinet calls in the
    // loop are paired with each server connection.
    startrfbc();
    Inactive_t.func = inactive_APRSsrv;
    Inactive_t.arg = nullptr;
    while (Asocket != -1) {
        ANETSRV *srv = next_server();
        if (srv == nullptr || connect_aprs_net(srv) == -1) {
            // Reached after a failed connect and at the end of each round through the servers. The
            // alert() in aprs_listen() cuts the pause short on a stop.
            k_pause(APRS_RETRY_MS);
            continue;
        }
        const int h = Hsocket;
        // Connecting can block, and a stop or a reader failure may have cleared Asocket meanwhile.
        // The new connection is then given up before it is marked active.
        if (Asocket == -1) {
            Hsocket = -1;
            close_s(h);
            break;
        }
        nxtsrv = srv;
        // While connected, last holds the start time; on disconnect it becomes the duration. A
        // link from 1000 to 1600 ends with last at 600.
        srv->last = srv->since = time(nullptr);
        srv->flags = 1;
        srv->in_bytes = srv->in_packets = srv->out_bytes = srv->out_packets = 0;
        srv->last_packets_in = -1;
        Packets_at_check = 0;
        startinetbc();
        startinetwx();
        // A check runs once per interval, so with 600 seconds a server is dropped after 600 to
        // 1200 seconds of silence, depending on where its last line fell between two checks.
        set_timer(&Inactive_t, static_cast<uint32>(aprs_is_timeout > 0 ? aprs_is_timeout : 600) * 1000u);
        start_timer(&Inactive_t);
        aprs_linebuf lb;
        int c;
        // Ends when the server closes, on an error, or after a shutdown by the inactivity timer,
        // aprs_kick() or aprs_listen().
        while ((c = recvchar(h)) != -1) {
            if (!lb.feed(c))
                continue;
            inet_line(srv, lb.line);
            lb.line.clear();
        }
        // Added once per connection, so AGD_LONG shows the overlong server lines only after the
        // link has ended.
        Aprs_gdrops[AGD_LONG] += lb.dropped;
        if (errno != 0 && errno != ENOTCONN)
            aprslog(-1, "recv (Hsocket) - sockerr [%s]", strerror(errno));
        else
            aprslog(-1, "recv (Hsocket) closed normally");
        stop_timer(&Inactive_t);
        srv->last = time(nullptr) - srv->last;
        // Cleared together with Hsocket before the close, so aprs_is_send() refuses instead of
        // using a closed socket number.
        srv->flags = 0;
        Hsocket = -1;
        close_s(h);
        stopinetbc();
        stopinetwx();
    }
    aprslog(-1, "UDP listener is dead, kick out");
    stoprfbc();
    Aprs_running = false;
    Aprsx_proc = nullptr;
}

// Starting returns 0 as soon as the process is created or if it is already up; a missing setting
// or failed bind shows only in the log. A return of 1 means no process could be created.
int aprs_listen(int on) {
    if (on) {
        if (Asocket != -1 || Aprs_running)
            return 0;
        Aprs_running = true;
        Aprsx_proc = newproc("APRS Server", 1024, aprsx, 0, nullptr, nullptr, 0);
        if (Aprsx_proc == nullptr) {
            Aprs_running = false;
            return 1;
        }
        return 0;
    }
    if (Asocket != -1) {
        const int s = Asocket;
        // Cleared before the close so that aprs_net() sees a wanted stop and neither logs an error
        // nor closes the socket again.
        Asocket = -1;
        close_s(s);
    }
    if (Hsocket != -1)
        k_shutdown(Hsocket, 2);
    // Wakes the process if it is waiting between connection attempts, where there is no connection
    // whose shutdown would do so.
    if (Aprsx_proc != nullptr)
        alert(Aprsx_proc, EINTR);
    return 0;
}

// Drops the current connection only. Asocket stays open, so aprsx() carries on with the next
// configured server.
void aprs_kick(void) {
    if (Hsocket != -1)
        k_shutdown(Hsocket, 2);
}

// --- RF transmission ---

int Aprs_rf_total_rate = 30, Aprs_rf_dest_rate = 6;

namespace {
// A token bucket: one token pays for one frame. Negative tokens mean never used, and "at" is the
// time of the last refill in milliseconds.
struct bucket {
    double tokens;
    int64_t at;
};
std::unordered_map<std::string, bucket> Rf_dest;
bucket Rf_total{-1, 0};

// Refills b for the time since its last use; true when a frame may go.
bool refill(bucket &b, int per_min, int64_t now) {
    // A rate of zero or less switches this limit off and leaves the bucket untouched.
    if (per_min <= 0)
        return true;
    if (b.tokens < 0) {
        b.tokens = per_min;
        b.at = now;
    }
    // At 6 per minute a token takes 10000 ms, so 5 seconds add 0.5. The cap below limits a burst
    // after a long silence to 6 frames.
    b.tokens += static_cast<double>(now - b.at) * per_min / 60000.0;
    if (b.tokens > per_min)
        b.tokens = per_min;
    b.at = now;
    return b.tokens >= 1.0;
}
} // namespace

void aprs_rf_rate_reset(void) {
    Rf_dest.clear();
    Rf_total = bucket{-1, 0};
}

int aprs_rf_rate_ok(const char *dest, int64_t now) {
    // Deliberate: the Internet can never flood the channel: a bucket per
    // recipient and one for everything, refilled per minute. A bucket idle
    // for a minute is full, the same as none, so forgetting those keeps the
    // table bounded.
    if (Rf_dest.size() >= 1024)
        std::erase_if(Rf_dest, [now](const auto &e) { return now - e.second.at >= 60000; });
    // Still full means that the entries were all used within the last minute. Dropping them gives
    // each recipient a fresh bucket, but Rf_total is kept and still bounds the channel.
    if (Rf_dest.size() >= 1024)
        Rf_dest.clear();
    bucket &d = Rf_dest.try_emplace(dest, bucket{-1, 0}).first->second;
    const bool dok = refill(d, Aprs_rf_dest_rate, now);
    const bool tok = refill(Rf_total, Aprs_rf_total_rate, now);
    // Tokens are taken only when both buckets agree, so a frame refused by the total does not use
    // up its recipient's share.
    if (!dok || !tok)
        return 0;
    if (Aprs_rf_dest_rate > 0)
        d.tokens -= 1.0;
    if (Aprs_rf_total_rate > 0)
        Rf_total.tokens -= 1.0;
    return 1;
}

int aprsd_frame(uint16_t port) { return port == UDP_APRS_RF; }

// The encoded destination call, filled by the first frame that needs it and reused after that. A
// zero first byte means not filled yet.
static char Dod116[ADDR_LEN];

// Returns the message addressee, the common destination call for anything that is not a message,
// or "" for a line that must not be sent. In "}N0CALL>APRS::N1CALL-7 :hi" the first colon ends the
// header, the nine characters after the second are "N1CALL-7 ", and trimming gives "N1CALL-7".
std::string aprs_rf_recipient(const std::string &line) {
    const std::string dod = getaprsdestcall();
    std::string inner = line;
    if (!line.empty() && line[0] == '}') {
        const size_t c = line.find(':');
        if (c == std::string::npos)
            return "";
        inner = line.substr(c + 1);
        const int dti = inner.empty() ? 0 : static_cast<uint8_t>(inner[0]);
        if (dti != ':' && !dti_pos_or_stat(dti) && dti != '_')
            return "";
    }
    if (inner.empty() || inner[0] != ':')
        return dod;
    std::string to = inner.substr(1, 9);
    while (!to.empty() && (to.back() == ' ' || to.back() == ':'))
        to.pop_back();
    // Handles an addressee not padded to nine characters: ":AB:hello" yields "AB:hello" above,
    // which is cut here to "AB".
    const size_t sp = to.find_first_of(" :");
    if (sp != std::string::npos)
        to.resize(sp);
    return to.empty() ? "" : to;
}

void aprsd_torf(struct iface *, struct mbuf *bp, struct ip *) {
    char buf[APRS_IS_LINE + 64];
    const int len = pullup(&bp, buf, sizeof buf - 1);
    if (bp != nullptr) {
        free_p(bp); // longer than any line we build
        Aprs_gdrops[AGD_LONG]++;
        return;
    }
    std::string line(buf, static_cast<size_t>(len));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos || Aprscall[0] == 0)
        return;
    const std::string to = aprs_rf_recipient(line);
    if (to.empty()) {
        aprslog(-1, "no delimiter, descarding");
        Aprs_gdrops[AGD_BAD]++;
        return;
    }
    const char *dod = getaprsdestcall();
    char rcpt[ADDR_LEN];
    // setcall() reports a call it can't encode with a negative value, and the frame is then
    // dropped.
    if (Dod116[0] == 0 && setcall(Dod116, dod) < 0) {
        aprslog(-1, "setcall failed [%s]", dod);
        return;
    }
    if (setcall(rcpt, to.c_str()) < 0) {
        aprslog(-1, "setcall failed [%s]", to.c_str());
        return;
    }
    // The configured port is the default. A message goes instead to the interface where its
    // addressee was last heard, and with bconlyifhrd set it is dropped if the addressee was not
    // heard at all.
    const char *ifname = aprs_port;
    if (strcasecmp(to.c_str(), dod) != 0) {
        const char *heard = iface_hrd_on(rcpt);
        if (heard != nullptr) {
            if (aprs_debug)
                aprslog(-1, "recipient [%s] last heard on iface [%s]", to.c_str(), heard);
            ifname = heard;
        } else if (bconlyifhrd) {
            if (aprs_debug)
                aprslog(-1, "recipient [%s] not heard - msg dropped", to.c_str());
            Aprs_gdrops[AGD_NOTHEARD]++;
            return;
        }
    }
    struct iface *ifp = ifname != nullptr ? if_lookup(ifname) : nullptr;
    if (ifp == nullptr) {
        aprslog(-1, "No APRS interface available !!!");
        Aprs_gdrops[AGD_NOIFACE]++;
        return;
    }
    // Lines on behalf of others (third party: from the Internet, mailbox
    // users, the e-mail gateway) are limited; the station's own beacons,
    // acks and answers are not. The limit is keyed by the message
    // recipient, or by the source of a position, status or weather report.
    std::string key = to;
    // For "}N0CALL>APRS:..." the search stops at index 7, so six characters from index 1 give
    // "N0CALL". A delimiter is certain here, because aprs_rf_recipient() returns "" for a "}" line
    // without a colon.
    if (strcasecmp(to.c_str(), dod) == 0 && line[0] == '}')
        key = line.substr(1, line.find_first_of(">:") - 1);
    // Comes after the heard and interface checks, so a frame dropped by those costs no tokens.
    if (line[0] == '}' && !aprs_rf_rate_ok(key.c_str(), msclock64())) {
        if (aprs_debug)
            aprslog(-1, "rate limit - [%s] not sent", key.c_str());
        Aprs_gdrops[AGD_RATE]++;
        return;
    }
    struct ax25 hdr {};
    // The frame is addressed to the common destination call even for a message; the addressee
    // appears only in the text. rcpt serves just to choose the interface and the digipeater path.
    memcpy(hdr.dest, Dod116, ADDR_LEN);
    memcpy(hdr.source, Aprscall, ADDR_LEN);
    hdr.cmdrsp = AX_COMMAND;
    // The addressee's own route is preferred, then the one for the destination call. With neither,
    // the frame goes out without digipeaters.
    struct ax_route *rp = ax_lookup(rcpt, ifp);
    if (rp == nullptr)
        rp = ax_lookup(Dod116, ifp);
    if (rp != nullptr) {
        hdr.ndigis = rp->ndigis;
        memcpy(hdr.digis, rp->digis, sizeof hdr.digis);
    }
    // 0x03 is the AX.25 control byte of a UI frame and 0xf0 the protocol id for no layer 3, the
    // form APRS uses.
    std::string info = std::string("\x03\xf0", 2) + line;
    struct mbuf *data = qdata(info.data(), static_cast<uint16_t>(info.size()));
    struct mbuf *frame = htonax25(&hdr, data);
    if (frame == nullptr) {
        aprslog(-1, "could not put in the ax25 header");
        return;
    }
    if (aprs_debug)
        aprslog(-1, "sending recipient [%s] port [%s] %d digis", to.c_str(), ifp->name, hdr.ndigis);
    if (ax_sendraw(ifp, frame) == 0)
        Aprs_to_rf++;
}

void aprs_gate_init(void) {
    Aprs_listen_hook = aprs_listen;
    Aprs_kick_hook = aprs_kick;
    Udp_hooks.aprsd_torf = aprsd_torf;
}
// The initializer runs aprs_gate_init() during static initialization, so the hooks are set without
// an explicit call. The variable has no other use.
static const bool Aprs_gate_registered = (aprs_gate_init(), true);

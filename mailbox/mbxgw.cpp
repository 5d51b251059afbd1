// Mailbox gateway connections: C (NET/ROM or AX.25), T (telnet), O (chat
// with the operator), F (finger) and E (the escape character).
//
// gw_connect(): "gw supervisor" watches the user for the escape character
// while the connection is being made; once it is up the session's process
// copies user -> far end and "gw in" copies far end -> user (answering the
// far end's telnet options). Whichever side ends first ends both: the
// copier alerts the session, the session closes the gateway socket and
// stops the copier. Everything runs in the session's processes and waits on
// the two sockets.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/axconnect.h"
#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "dns/domain.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxgw.h"
#include "mailbox/session.h"
#include "netrom/netrom.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define GW_SUPV_STACK 256
#define GW_IN_STACK 1024
#define GW_EABORT 103 // alert: the far end has gone / the attempt is given up

#define IAC 255
#define WILL 251
#define WONT 252
#define DO 253
#define DONT 254
#define TN_ECHO 1

#define TELNET_PORT 23
#define CHAT_PORT 87
#define FINGER_PORT 79

static bool gw_escoff(const struct mbx *m) {
    return (m->privs & MBX_PRIV_NOESCAPE) != 0;
}

static bool gw_isescape(const struct mbx *m, int c) {
    return !gw_escoff(m) && !(m->sid & SID_MAILBOX) && c == static_cast<unsigned char>(m->escape);
}

// Drops what the user has typed ahead (after an escape).
static void gw_discard(int s) {
    int n;
    while ((n = socklen(s, 0)) > 0) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(s, &bp, 0, nullptr, nullptr) <= 0) {
            free_p(bp);
            break;
        }
        free_p(bp);
    }
}

// "gw supervisor": while the connection is being made, the escape character
// gives the attempt up.
struct gwsup {
    struct mbx *m;
    struct proc *session;
    struct proc *self; // cleared when the supervisor ends by itself
};

static void gw_supervisor(int, void *p1, void *) {
    auto *sup = static_cast<struct gwsup *>(p1);
    struct mbx *m = sup->m;
    int c;
    while ((c = recvchar(m->user)) != -1) {
        if (gw_isescape(m, c)) {
            gw_discard(m->user);
            alert(sup->session, GW_EABORT);
            break;
        }
    }
    sup->self = nullptr;
}

// Stops the supervisor unless it has ended already.
static void gw_stopsup(struct gwsup *sup) {
    struct proc *pp = sup->self;
    sup->self = nullptr;
    if (pp != nullptr)
        killproc(pp);
}

// The first letter of the socket's reason for ending: 'R' refused or busy
// (TCP reset, NET/ROM refusal, an AX.25 DM), 'T' time-out, anything else.
static char gw_reason(int s) {
    const char *why = sockerr(s);
    if (why == nullptr || *why == '\0')
        return 'F';
    // Deliberate: AX.25 calls its refusal "DM received"; it is a busy or
    // refusing station as much as a TCP reset is.
    if (*why == 'D')
        return 'R';
    return *why;
}

// Bytes as they are, after what is buffered (local sockets have no peer
// name, so k_send does not serve).
static int gw_write(int s, const std::string &bytes) {
    if (bytes.empty())
        return 0;
    if (usflush(s) == -1)
        return -1;
    for (size_t i = 0; i < bytes.size(); i += 2048) {
        size_t n = bytes.size() - i < 2048 ? bytes.size() - i : 2048;
        if (send_mbuf(s, qdata(bytes.data() + i, static_cast<uint16_t>(n)), 0, nullptr, 0) == -1)
            return -1;
    }
    return 0;
}

struct gwin {
    struct mbx *m;
    int s;
    struct proc *session;
    struct proc *self;
};

// "gw in": far end -> user.
static void gw_input(int, void *p1, void *) {
    auto *g = static_cast<struct gwin *>(p1);
    struct mbx *m = g->m;
    char sa[SOCKSIZE];
    int len = sizeof sa;
    bool raw = k_getpeername(g->s, sa, &len) == 0 &&
               (reinterpret_cast<struct sockaddr_in_k *>(sa)->sin_family == AF_AX25_K ||
                reinterpret_cast<struct sockaddr_in_k *>(sa)->sin_family == AF_NETROM_K);
    int state = 0, cmd = 0;
    for (;;) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(g->s, &bp, 0, nullptr, nullptr) <= 0) {
            free_p(bp); // 0: the far end closed its side
            break;
        }
        std::string out, reply;
        int c;
        while ((c = pullchar(&bp)) != -1) {
            if (raw) {
                out.push_back(static_cast<char>(c));
                continue;
            }
            switch (state) {
            case 0:
                if (c == IAC)
                    state = 1;
                else
                    out.push_back(static_cast<char>(c));
                break;
            case 1:
                if (c == IAC) {
                    out.push_back(static_cast<char>(IAC));
                    state = 0;
                } else if (c >= WILL && c <= DONT) {
                    cmd = c;
                    state = 2;
                } else {
                    state = 0;
                }
                break;
            default:
                state = 0;
                if (cmd == WILL || cmd == DO) {
                    char ans[3] = {static_cast<char>(IAC), static_cast<char>(cmd == WILL ? DONT : WONT),
                                   static_cast<char>(c)};
                    reply.append(ans, 3);
                }
                break;
            }
        }
        if (!reply.empty())
            gw_write(g->s, reply);
        if (gw_write(m->user, out) == -1)
            break;
        // Deliberate: output is pushed as soon as there is nothing more to
        // copy, instead of by a timer in the timer process, which would
        // have to wait on the sockets' flow control and hold up every other
        // timer meanwhile.
        if (socklen(g->s, 0) <= 0)
            usflush(m->user);
    }
    if (g->self == nullptr)
        return; // the session is ending the gateway itself
    usflush(m->user);
    std::string id = mbx_nrid();
    id = id.substr(0, id.size() - 1);
    const bool nr = m->family == MBX_FAM_NETROM;
    if (!nr) {
        char r = gw_reason(g->s);
        if (r == 'R')
            k_tputs("*** DM received");
        else if (r == 'T') {
            std::string up = id;
            for (auto &ch : up)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            tprintf("\n*** %s: Link failure", up.c_str());
        }
    }
    tprintf("\n%s%seconnected to %s\n\n", nr ? mbx_nrid() : "", nr ? "R" : "*** r", id.c_str());
    tflush();
    g->self = nullptr;
    alert(g->session, GW_EABORT);
}

int gw_connect(struct mbx *m, int s, const char *fsocket, int len) {
    sockmode(s, SOCK_ASCII);
    struct gwsup sup = {m, Curproc, nullptr};
    sup.self = newproc("gw supervisor", GW_SUPV_STACK, gw_supervisor, 0, &sup, nullptr, 0);
    k_tputs("Trying...");
    if (gw_escoff(m)) {
        k_tputs("\n");
    } else {
        k_tputs("  The escape character is: ");
        unsigned char e = static_cast<unsigned char>(m->escape);
        if (isprint(e))
            tprintf("'%c'\n", e);
        else
            tprintf("CTRL-%c\n", e + 64);
    }
    tflush();

    // The far end as the messages name it.
    std::string far;
    const auto *sa = reinterpret_cast<const struct sockaddr_nr *>(fsocket);
    if (sa->nr_family == AF_NETROM_K) {
        char call[16];
        pax25(call, sa->nr_addr.node);
        struct nrroute_tab *rp = find_nrroute(sa->nr_addr.node);
        std::string alias = rp != nullptr ? rp->alias : "";
        alias = alias.substr(0, alias.find(' '));
        far = alias + ":" + call;
    } else {
        far = psocket(fsocket);
        far = far.substr(0, far.find(' '));
    }
    const bool nr = m->family == MBX_FAM_NETROM;
    const std::string id = nr ? mbx_nrid() : "";

    if (k_connect(s, fsocket, len) == -1) {
        const char *what;
        switch (gw_reason(s)) {
        case 'R':
            what = nr ? "Busy from" : "*** busy from";
            break;
        case 'T':
            what = nr ? "Failure with" : "*** timeout with";
            break;
        default:
            what = nr ? "Failure with" : "*** failure with";
            break;
        }
        tprintf("%s%s %s\n\n", id.c_str(), what, far.c_str());
        k_shutdown(s, 2);
        close_s(s);
        gw_stopsup(&sup);
        k_free(m->startmsg);
        m->startmsg = nullptr;
        return 0;
    }
    gw_stopsup(&sup);
    tprintf("%s%sonnected to %s\n", id.c_str(), nr ? "C" : "*** c", far.c_str());
    tflush();
    if (m->startmsg != nullptr) {
        usputs(s, m->startmsg);
        usflush(s);
        k_free(m->startmsg);
        m->startmsg = nullptr;
    }

    // Both sides of a radio-to-radio gateway go as they are.
    const bool radio = (m->family == MBX_FAM_AX25 || m->family == MBX_FAM_NETROM) &&
                       (sa->nr_family == AF_AX25_K || sa->nr_family == AF_NETROM_K);
    if (radio) {
        sockmode(m->user, SOCK_BINARY);
        sockmode(s, SOCK_BINARY);
    }
    struct gwin g = {m, s, Curproc, nullptr};
    g.self = newproc("gw in", GW_IN_STACK, gw_input, 0, &g, nullptr, 0);

    int result = 0;
    for (;;) {
        k_alarm(static_cast<int32>(Mbtdiscinit) * 1000);
        int c = recvchar(m->user);
        int err = errno;
        k_alarm(0);
        if (c == -1) {
            if (err == EALARM)
                result = -1;
            break;
        }
        if (gw_isescape(m, c)) {
            gw_discard(m->user);
            break;
        }
        if (usputc(s, c) == -1)
            break;
        if (socklen(m->user, 0) <= 0 && usflush(s) == -1)
            break;
    }
    // Deliberate: whichever side ended, both go: the copier is stopped and
    // the gateway socket closed here, so neither connection is left open
    // with nobody copying it.
    struct proc *in = g.self;
    g.self = nullptr;
    if (in != nullptr)
        killproc(in);
    close_s(s);
    if (radio)
        sockmode(m->user, SOCK_ASCII);
    if (m->family == MBX_FAM_TCP) {
        gw_write(m->user, std::string{static_cast<char>(IAC), static_cast<char>(WONT), TN_ECHO});
        k_tputs("\n");
        m->tel_opts[0] &= ~(1u << TN_ECHO);
        m->opt_defined[0] |= 1u << TN_ECHO;
    }
    tflush();
    return result;
}

// ---- the commands ----

static void denied(void) {
    k_tputs("Permission denied.\n");
}

static const char Csyntax[] = "Syntax:\n'C <node>'        for NET/ROM connects\n'C <port> <call>' for AX.25 connects\n\n";

static bool port_visible(const struct mbx *m, const struct iface *ifp) {
    return ifp->type == CLASS_AX25 && (!(ifp->flags & IF_MBOXHIDE) || (m->privs & MBX_PRIV_SYSOP));
}

int dombconnect(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (argc < 2) {
        k_tputs(Csyntax);
        return 0;
    }
    if (Mbsecure && (m->family == MBX_FAM_TCP || m->family == MBX_FAM_LOCAL)) {
        denied();
        return 0;
    }
    if (argc == 2) {
        if (!(m->privs & MBX_PRIV_NETROM)) {
            denied();
            return 0;
        }
        if (Nr_iface == nullptr) {
            k_tputs("NET/ROM not activated.\n\n");
            return 0;
        }
        std::string up = argv[1];
        for (auto &ch : up)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        char alias[ALEN + 1], call[ADDR_LEN];
        struct nrroute_tab *rp = nullptr;
        if (putalias(alias, up.c_str(), 0) == 0)
            rp = find_nralias(alias);
        if (rp == nullptr && setcall(call, up.c_str()) == 0)
            rp = find_nrroute(call);
        if (rp == nullptr) {
            k_tputs("no such node\n\n");
            k_tputs(Csyntax);
            return dombports(1, argv, p);
        }
        int s = k_socket(AF_NETROM_K, SOCK_SEQPACKET_K, 0);
        if (s == -1) {
            k_tputs("Can't create socket\n");
            return 0;
        }
        struct sockaddr_nr lsocket = {};
        lsocket.nr_family = AF_NETROM_K;
        memcpy(lsocket.nr_addr.user, m->call, ADDR_LEN);
        memcpy(lsocket.nr_addr.node, Nr_iface->hwaddr, ADDR_LEN);
        k_bind(s, reinterpret_cast<const char *>(&lsocket), SOCKSIZE);
        struct sockaddr_nr fsocket = {};
        fsocket.nr_family = AF_NETROM_K;
        memcpy(fsocket.nr_addr.user, rp->call, ADDR_LEN);
        memcpy(fsocket.nr_addr.node, rp->call, ADDR_LEN);
        char ctext[16];
        log(m->user, "MBOX NETROM: %s to %s", m->name, pax25(ctext, rp->call));
        m->state = 7;
        return gw_connect(m, s, reinterpret_cast<const char *>(&fsocket), SOCKSIZE);
    }
    if (!(m->privs & MBX_PRIV_AX25GW)) {
        denied();
        return 0;
    }
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr || !port_visible(m, ifp)) {
        tprintf("Unknown port %s\n", argv[1]);
        return dombports(1, argv, p);
    }
    char target[ADDR_LEN];
    if (strlen(argv[2]) > 9 || setcall(target, argv[2]) == -1) {
        tprintf("Bad call %s\n", argv[2]);
        return 0;
    }
    if (argc > 3) {
        char digis[MAXDIGIS][ADDR_LEN];
        int ndigis = ax_digis(argc - 3, argv + 3, digis);
        if (ndigis == -1)
            return 0;
        if (ax_add(target, AX_AUTO, digis, ndigis, ifp) == nullptr) {
            k_tputs("AX25 route add failed\n");
            return 0;
        }
    }
    int s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        return 0;
    }
    // Our side: the user's call with SSID n turned into 15 - n, so the
    // gateway link is not taken for the user's own link to us.
    struct sockaddr_ax lsocket = {};
    lsocket.sax_family = AF_AX25_K;
    memcpy(lsocket.ax25_addr, m->call, ADDR_LEN);
    int ssid = (lsocket.ax25_addr[6] & AX_SSID) >> 1;
    lsocket.ax25_addr[6] = static_cast<char>((lsocket.ax25_addr[6] & ~AX_SSID) | ((15 - ssid) << 1));
    snprintf(lsocket.iface, sizeof lsocket.iface, "%s", ifp->name);
    k_bind(s, reinterpret_cast<const char *>(&lsocket), SOCKSIZE);
    struct sockaddr_ax fsocket = {};
    fsocket.sax_family = AF_AX25_K;
    memcpy(fsocket.ax25_addr, target, ADDR_LEN);
    snprintf(fsocket.iface, sizeof fsocket.iface, "%s", ifp->name);
    char ctext[16];
    log(m->user, "MBOX AX25: %s to %s on %s", m->name, pax25(ctext, target), ifp->name);
    m->state = 7;
    return gw_connect(m, s, reinterpret_cast<const char *>(&fsocket), SOCKSIZE);
}

// A TCP gateway to host:port; startmsg is sent once connected. 0, or -1 after
// the idle time-out.
static int gw_tcp(struct mbx *m, const char *host, int port, bool needpriv) {
    int32 addr = resolve(host);
    if (addr == 0) {
        tprintf("Unknown host %s\n", host);
        k_free(m->startmsg);
        m->startmsg = nullptr;
        return 0;
    }
    const bool local = ismyaddr(addr) != nullptr;
    // Deliberate: only this host's chat port is open to every user; the
    // exception is decided on the resolved address, not on the name.
    if (needpriv && !(m->privs & MBX_PRIV_TELNET) && !(local && port == CHAT_PORT)) {
        denied();
        k_free(m->startmsg);
        m->startmsg = nullptr;
        return 0;
    }
    if (!local && rt_lookup(addr) == nullptr) {
        tprintf("No route to %s!\n", host);
        k_free(m->startmsg);
        m->startmsg = nullptr;
        return 0;
    }
    int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        k_free(m->startmsg);
        m->startmsg = nullptr;
        return 0;
    }
    struct sockaddr_in_k fsocket = {};
    fsocket.sin_family = AF_INET_K;
    fsocket.sin_addr = static_cast<uint32_t>(addr);
    fsocket.sin_port = static_cast<uint16_t>(port);
    log(m->user, "MBOX TELNET: %s to %s:%d", m->name, host, port);
    if (port == CHAT_PORT && m->startmsg == nullptr) {
        char peer[SOCKSIZE];
        int plen = sizeof peer;
        std::string from = k_getpeername(m->user, peer, &plen) == 0 && plen > 0
                               ? std::string(psocket(peer))
                               : std::string(Hostname != nullptr ? Hostname : "");
        from = from.substr(0, from.find(' '));
        std::string msg = std::string("*** Incoming call from ") + m->name + "@" + from + " ***\n";
        m->startmsg = k_strdup(msg.c_str());
    }
    if (m->state != 12)
        m->state = 7;
    return gw_connect(m, s, reinterpret_cast<const char *>(&fsocket), SOCKSIZE);
}

int dombtelnet(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (argc < 2) {
        k_tputs("Usage: T <host> [<port>]\n");
        return 0;
    }
    int port = argc > 2 ? atoi(argv[2]) : TELNET_PORT;
    if (port <= 0 || port > 65535) {
        tprintf("Bad port %s\n", argv[2]);
        return 0;
    }
    return gw_tcp(m, argv[1], port, true);
}

int dochat(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (!Mbattend) {
        k_tputs("The sysop is unavailable just now. Try again later.\n");
        return 0;
    }
    m->state = 12;
    k_free(m->startmsg);
    std::string msg = std::string("*** MBOX Chat with ") + m->name + "\n";
    m->startmsg = k_strdup(msg.c_str());
    // This host by its address: its name need not resolve here.
    char self[16];
    snprintf(self, sizeof self, "%s", inet_ntoa(Ip_addr));
    return gw_tcp(m, self, CHAT_PORT, false);
}

int dombfinger(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (argc > 2) {
        k_tputs("Usage: F user@host  or  F @host  or  F user.\n");
        return 0;
    }
    if (!(m->privs & MBX_PRIV_TELNET)) {
        denied();
        return 0;
    }
    std::string arg = argc > 1 ? argv[1] : "";
    std::string user = arg, host;
    size_t at = arg.find('@');
    if (at != std::string::npos) {
        user = arg.substr(0, at);
        host = arg.substr(at + 1);
    }
    if (host.empty())
        host = inet_ntoa(Ip_addr); // this host

    k_free(m->startmsg);
    m->startmsg = k_strdup((user + "\n").c_str());
    return gw_tcp(m, host.c_str(), FINGER_PORT, false);
}

int dombescape(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (argc < 2) {
        tprintf("Escape is %s, Escape char: ", gw_escoff(m) ? "OFF" : "ON");
        unsigned char e = static_cast<unsigned char>(m->escape);
        if (isprint(e))
            tprintf("'%c'\n", e);
        else
            tprintf("CTRL-%c\n", e + 64);
        return 0;
    }
    const char *a = argv[1];
    if (strncasecmp(a, "off", 3) == 0 || strncasecmp(a, "dis", 3) == 0) {
        m->privs |= MBX_PRIV_NOESCAPE;
        return 0;
    }
    if (strlen(a) == 1) {
        m->escape = a[0];
    } else if (isdigit(static_cast<unsigned char>(a[0]))) {
        int v = atoi(a);
        // Deliberate: only a character code (1..255) is taken; 0 would make
        // every NUL an escape and a larger number has no character.
        if (v > 0 && v < 256)
            m->escape = static_cast<char>(v);
    }
    m->privs &= ~MBX_PRIV_NOESCAPE;
    return 0;
}

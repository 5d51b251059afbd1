// Telnet, ttylink and tip sessions.
//
// dotelnet() -> newsession() -> k_socket() -> tel_connect() -> k_connect()
// -> tnrecv(): the command's own process reads the network socket and shows
// it on the session, answering option requests (willopt/wontopt/doopt/
// dontopt) at once; the process "tel_out" (tel_output) copies the session's
// typed input to the socket. The AX.25 and NET/ROM connect commands enter
// at tel_connect() with their own sockets, and the ttylink server
// (ttylhandle, reached from start_tcp() and the AX.25 listener) enters at
// tnrecv() with an accepted one. dotip() is separate: it takes a serial
// port away from its framing and shows its raw bytes.
//
// Everything runs in the session's processes and may wait in socket calls;
// nothing here is touched by the tick.
#include "apps/telnet.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/cmdparse.h"
#include "console/main.h"
#include "console/session.h"
#include "console/syscmd.h"
#include "iface/asy.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

int Refuse_echo = 0;
int Tn_cr_mode = 0;

#define TELNET_PORT 23
#define TTYLINK_PORT 87
#define LZWLINK_PORT 3601
#define LOCALHOST 0x7f000001L

#define TEL_OUT_STACK 1024
#define TTYL_STACK 2048
#define TIP_OUT_STACK 256
#define TTYL_DRAIN_TRIES 20 // checks of pending output before the close
#define TTYL_DRAIN_MS 500   // ms between them

#define PARAM_UP 130 // device parameter that raises the line

static void tel_output(int, void *p1, void *);

// sp, if the calling process still runs it: a session freed meanwhile may
// already be another client's.
static bool tel_ours(const struct session *sp) {
    return sp != nullptr && sp->type != FREE && sp->proc == Curproc;
}

static void tel_free(struct session *sp) {
    if (tel_ours(sp))
        freesession(sp);
}

// --- option negotiation ---

// IAC cmd opt, sent at once. Binary mode so that an option byte equal to a
// line feed is not turned into the socket's eol; through usputc so that a
// compressed link compresses it with the rest of the stream.
static void tel_answer(struct telnet *tn, int cmd, int opt) {
    int s = tn->session->s;
    int old = sockmode(s, SOCK_BINARY);
    if (old == -1)
        return;
    usputc(s, IAC);
    usputc(s, cmd);
    usputc(s, opt);
    usflush(s);
    sockmode(s, old);
}

// Local echo and line editing off (the peer echoes), or back on.
static void tel_echomode(struct telnet *tn, bool remote_echoes) {
    struct session *sp = tn->session;
    sp->ttystate.echo = sp->ttystate.edit = remote_echoes ? 0 : 1;
    int mode = remote_echoes ? SOCK_BINARY : SOCK_ASCII;
    sockmode(sp->s, mode);
    sockmode(sp->input, mode);
    sockmode(sp->output, mode);
}

void willopt(struct telnet *tn, int opt) {
    if (opt >= 0 && opt <= NOPTIONS && tn->remote[opt])
        return; // already on: answering again could loop
    int ack;
    switch (opt) {
    case TN_ECHO:
        if (Refuse_echo && !tn->localpeer) {
            ack = DONT;
        } else {
            tn->remote[opt] = 1;
            tel_echomode(tn, true);
            ack = DO;
        }
        break;
    case TN_TRANSMIT_BINARY:
    case TN_SUPPRESS_GA:
        tn->remote[opt] = 1;
        ack = DO;
        break;
    default:
        ack = DONT;
        break;
    }
    tel_answer(tn, ack, opt);
}

void wontopt(struct telnet *tn, int opt) {
    if (opt >= 0 && opt <= NOPTIONS) {
        if (!tn->remote[opt])
            return; // already off
        tn->remote[opt] = 0;
        if (opt == TN_ECHO)
            tel_echomode(tn, false);
    }
    tel_answer(tn, DONT, opt);
}

void doopt(struct telnet *tn, int opt) {
    if (opt == TN_SUPPRESS_GA) {
        if (tn->local[opt])
            return;
        tn->local[opt] = 1;
        tel_answer(tn, WILL, opt);
        return;
    }
    tel_answer(tn, WONT, opt);
}

void dontopt(struct telnet *tn, int opt) {
    if (opt >= 0 && opt <= NOPTIONS) {
        if (!tn->local[opt])
            return;
        tn->local[opt] = 0;
    }
    tel_answer(tn, WONT, opt);
}

// --- the session loop ---

static bool tel_localpeer(int s) {
    struct sockaddr_in_k sin = {};
    int len = sizeof sin;
    if (k_getpeername(s, reinterpret_cast<char *>(&sin), &len) == -1 ||
        len < static_cast<int>(sizeof sin))
        return false;
    return sin.sin_family == AF_INET_K && sin.sin_addr == LOCALHOST;
}

void tnrecv(struct telnet *tn) {
    struct session *sp = tn->session;
    const int s = sp->s;
    tn->localpeer = tel_localpeer(s) ? 1 : 0;
    sp->proc1 = newproc("tel_out", TEL_OUT_STACK, tel_output, 0, tn, nullptr, 0);
    // Deliberate: on a link whose line end is a bare carriage return (AX.25,
    // NET/ROM) that return is shown as a line feed. Drawn as it is, it would
    // send the cursor back to the start of the line, and every line the peer
    // sends would overwrite the one before it.
    const struct usock *nup = itop(s);
    const bool cr_eol = nup != nullptr && nup->eol[0] == '\r' && nup->eol[1] == '\0';

    int c;
    while ((c = recvchar(s)) != -1) {
        if (c == IAC) {
            // Command and option bytes are raw: no line-end translation.
            if ((c = rrecvchar(s)) == -1)
                break;
            if (c >= WILL && c <= DONT) {
                int opt = rrecvchar(s);
                if (opt == -1)
                    break;
                switch (c) {
                case WILL:
                    willopt(tn, opt);
                    break;
                case WONT:
                    wontopt(tn, opt);
                    break;
                case DO:
                    doopt(tn, opt);
                    break;
                default:
                    dontopt(tn, opt);
                    break;
                }
                continue;
            }
            if (c != IAC)
                continue; // another command: dropped
        }
        tputc(c == '\r' && cr_eol ? '\n' : c);
        if (socklen(s, 0) <= 0)
            tflush(); // show it now unless more is already here
    }

    if (tel_ours(sp))
        sockmode(sp->output, SOCK_ASCII);
    const char *why = sockerr(s);
    tprintf("%s session %u", Sestypes[sp->type], static_cast<unsigned>(sp->num));
    tprintf(" closed: %s\n", why != nullptr ? why : "EOF");
    tflush();
    if (tel_ours(sp)) {
        struct proc *out = sp->proc1;
        sp->proc1 = nullptr;
        killproc(out);
        sp->s = -1;
        sp->cb = nullptr;
    }
    close_s(s);
    keywait(nullptr, 0);
    tel_free(sp);
}

// Process "tel_out": typed characters to the network socket.
static void tel_output(int, void *p1, void *) {
    auto *tn = static_cast<struct telnet *>(p1);
    struct session *sp = tn->session;
    int c;
    while ((c = recvchar(Curproc->input)) != -1) {
        const int s = sp->s;
        if (s == -1)
            break;
        if (!tn->remote[TN_ECHO] && sp->record != nullptr)
            putc(c, sp->record);
        struct usock *up = itop(s);
        const bool ascii = up != nullptr && up->flag == SOCK_ASCII;
        if (c == '\n' && ascii && !tn->eolmode) {
            usputc(s, c); // the socket's own line end
        } else if (c == '\r' || c == '\n') {
            // A line end the socket does not translate: while the peer
            // echoes, Enter arrives as a single raw key. Telnet wants CR
            // followed by LF, or by NUL in "null" mode.
            usputc(s, '\r');
            usputc(s, tn->eolmode ? '\0' : '\n');
            usflush(s);
        } else {
            usputc(s, c);
        }
        if (tn->remote[TN_ECHO])
            usflush(s);
    }
}

int tel_connect(struct session *sp, const char *address, int length) {
    struct telnet tn = {};
    tn.session = sp;
    tn.eolmode = static_cast<char>(Tn_cr_mode);
    sp->cb = &tn;
    sockmode(sp->s, SOCK_ASCII);
    tprintf("Trying %s...\n", psocket(address));
    tflush();
    if (k_connect(sp->s, address, length) == -1) {
        int err = errno;
        const char *why = sockerr(sp->s);
        tprintf("%s session %u failed: %s errno %d\n", Sestypes[sp->type],
                static_cast<unsigned>(sp->num), why != nullptr ? why : strerror(err), err);
        sp->cb = nullptr;
        keywait(nullptr, 0);
        tel_free(sp);
        return 1;
    }
    tprintf("%s session %u connected to %s\n", Sestypes[sp->type], static_cast<unsigned>(sp->num),
            sp->name != nullptr ? sp->name : "");
    tflush();
    tnrecv(&tn);
    return 0;
}

// --- clients ---

int dotelnet(int argc, char *argv[], void *) {
    if (!from_console())
        return 1;
    const char *word = argv[0];
    char c0 = static_cast<char>(tolower(static_cast<unsigned char>(word[0])));
    char c1 = static_cast<char>(tolower(static_cast<unsigned char>(word[1])));
    enum { TEL, TTYL, LZWL, BBS } kind = TEL;
    if (c0 == 'b')
        kind = BBS;
    else if (c0 == 'l')
        kind = LZWL;
    else if (c0 == 't' && c1 == 't')
        kind = TTYL;
    if (kind != BBS && argc < 2)
        return 1;

    int port = kind == TTYL ? TTYLINK_PORT : kind == LZWL ? LZWLINK_PORT : TELNET_PORT;
    const char *name = kind == BBS ? "Local BBS" : argv[1];
    int flags = kind == TTYL || kind == LZWL ? SPLIT : 0;
    struct session *sp = newsession(name, TELNET, flags);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    struct sockaddr_in_k fsocket = {};
    fsocket.sin_family = AF_INET_K;
    if (kind == BBS) {
        fsocket.sin_addr = LOCALHOST;
    } else {
        if (argc > 2)
            port = atoip(argv[2]);
        tprintf("Resolving %s... ", argv[1]);
        tflush();
        int32 addr = If_hooks.resolve != nullptr ? If_hooks.resolve(argv[1]) : 0;
        if (addr == 0) {
            tprintf("Unknown host %s\n", argv[1]);
            keywait(nullptr, 0);
            tel_free(sp);
            return 1;
        }
        fsocket.sin_addr = static_cast<uint32_t>(addr);
    }
    fsocket.sin_port = static_cast<uint16_t>(port);
    int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        keywait(nullptr, 0);
        tel_free(sp);
        return 1;
    }
    sp->s = s;
    if (kind == LZWL)
        lzwinit(s, Lzwbits, Lzwmode);
    return tel_connect(sp, reinterpret_cast<const char *>(&fsocket), SOCKSIZE);
}

int doecho(int argc, char *argv[], void *) {
    if (argc < 2) {
        k_tputs(Refuse_echo ? "Refuse\n" : "Accept\n");
        return 0;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'a':
        Refuse_echo = 0;
        return 0;
    case 'r':
        Refuse_echo = 1;
        return 0;
    default:
        return -1;
    }
}

int doeol(int argc, char *argv[], void *) {
    if (argc < 2) {
        k_tputs(Tn_cr_mode ? "null\n" : "standard\n");
        return 0;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 's':
        Tn_cr_mode = 0;
        return 0;
    case 'n':
        Tn_cr_mode = 1;
        return 0;
    default:
        tprintf("Usage: %s [standard|null]\n", argv[0]);
        return -1;
    }
}

// --- ttylink server ---

// Waits (bounded) until what was written to s has gone, then closes it.
static void ttyl_drain_close(int s) {
    usflush(s);
    for (int i = 0; i < TTYL_DRAIN_TRIES && socklen(s, 1) > 0; i++)
        k_pause(TTYL_DRAIN_MS);
    close_s(s);
}

void ttylhandle(int s, void *t, void *) {
    int type = t != nullptr ? static_cast<int>(reinterpret_cast<intptr_t>(t)) : TELNET;
    if (type <= FREE || type > NNTP)
        type = TELNET;
    sockmode(s, SOCK_ASCII);
    sockowner(s, Curproc);
    log(s, "open %s", Sestypes[type]);

    char addr[SOCKSIZE] = {};
    int len = sizeof addr;
    const char *peer = "";
    char peertext[32];
    if (k_getpeername(s, addr, &len) == 0 && len > 0) {
        snprintf(peertext, sizeof peertext, "%s", psocket(addr));
        peer = peertext;
    }
    time_t now = time(nullptr);
    const char *when = ctime(&now);
    if (when == nullptr)
        when = "\n";

    if (!Attended) {
        usputs(s, "The sysop is unavailable just now. Try again later.\n");
        if (Command != nullptr)
            usprintf(Command->output, "\nWhile you were busy %s called on %s", peer, when);
        log(s, "TTYLINK while unattended");
        ttyl_drain_close(s);
        return;
    }
    struct session *sp = newsession(peer, type, SPLIT);
    if (sp == nullptr) {
        usputs(s, "Too many sessions\n");
        ttyl_drain_close(s);
        return;
    }
    struct telnet tn = {};
    tn.session = sp;
    sp->cb = &tn;
    sp->s = s;
    tprintf("\aIncoming %s session %u from %s on %s", Sestypes[type],
            static_cast<unsigned>(sp->num), peer, when);
    tflush();
    usprintf(s, "Welcome to TTY-Link at %s\n", Hostname != nullptr ? Hostname : "");
    if (Motd != nullptr)
        usputs(s, Motd);
    usflush(s);
    tnrecv(&tn); // closes s and frees the session
}

// start_tcp() hands each connection to task(s, 0, 0).
static void ttyl_tcp(int s, void *, void *) {
    ttylhandle(s, nullptr, nullptr);
}

static int ttyl_port(int argc, char *argv[]) {
    return argc > 1 ? atoip(argv[1]) : TTYLINK_PORT;
}

int ttylstart(int argc, char *argv[], void *) {
    if (start_tcp(static_cast<uint16_t>(ttyl_port(argc, argv)), "TTYLINK Server", ttyl_tcp,
                  TTYL_STACK) == -1) {
        tprintf("ttylink: can't start: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int ttyl0(int argc, char *argv[], void *) {
    if (stop_tcp(static_cast<uint16_t>(ttyl_port(argc, argv))) == -1) {
        tprintf("ttylink: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// --- tip ---

struct tip_args {
    struct iface *ifp;
    int dev;
    struct proc *reader; // the "tip in" process, alerted when typing ends
};

// Process "<iface> tip out": typed characters to the port, one byte each.
static void tip_out(int, void *p1, void *) {
    auto *ta = static_cast<struct tip_args *>(p1);
    int c;
    while ((c = recvchar(Curproc->input)) != -1) {
        if (Asy[ta->dev].iface != ta->ifp)
            break; // the port was detached
        char ch = static_cast<char>(c == '\n' ? '\r' : c & 0x7f);
        asy_send(ta->dev, qdata(&ch, 1));
        ta->ifp->lastsent = secclock();
    }
    if (ta->reader != nullptr)
        alert(ta->reader, ENOTCONN);
    ta->reader = nullptr;
}

static bool tip_iflive(const struct iface *ifp) {
    for (const struct iface *i = Ifaces; i != nullptr; i = i->next)
        if (i == ifp)
            return true;
    return false;
}

int dotip(int, char *argv[], void *) {
    if (!from_console())
        return 1;
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    int dev = asy_slot(ifp);
    if (dev == -1) {
        tprintf("Interface %s not asy port\n", argv[1]);
        return 1;
    }
    if (ifp->raw == bitbucket) {
        tprintf("tip or dialer session already active on %s\n", argv[1]);
        return 1;
    }
    struct session *sp = newsession(ifp->name, TIP, 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    if_rawfn rawsave = ifp->raw;
    ifp->raw = bitbucket;
    struct proc *rxproc = ifp->rxproc;
    if (rxproc != nullptr)
        suspend(rxproc);
    sp->ttystate.echo = sp->ttystate.edit = 0;
    sockmode(sp->input, SOCK_BINARY);

    struct tip_args ta = {ifp, dev, Curproc};
    char name[64];
    snprintf(name, sizeof name, "%s tip out", ifp->name);
    struct proc *out = newproc(name, TIP_OUT_STACK, tip_out, 0, &ta, nullptr, 0);
    sp->proc1 = out;
    snprintf(name, sizeof name, "%s tip in", ifp->name);
    chname(Curproc, name);
    if (ifp->ioctl != nullptr)
        ifp->ioctl(ifp, PARAM_UP, 1, 0);

    int c;
    while ((c = get_asy(dev)) != -1) {
        tputc(c & 0x7f);
        tflush();
    }
    ta.reader = nullptr; // the sender must not alert us any more
    if (tel_ours(sp) && sp->proc1 == out) {
        sp->proc1 = nullptr;
        killproc(out);
    }
    if (tip_iflive(ifp) && Asy[dev].iface == ifp) {
        ifp->raw = rawsave;
        if (rxproc != nullptr && ifp->rxproc == rxproc)
            resume(rxproc);
    }
    keywait(nullptr, 0);
    tel_free(sp);
    return 0;
}

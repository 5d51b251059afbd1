// The telephone mailbox on a serial port (see tip.h for the flow).
//
// Processes per tip line: "Mbox tip" (this file's tip_proc: callers, and
// mailbox -> line), "Mbox tip in" (line -> mailbox) while a caller is on,
// and the caller's mailbox session "MBOX Tip Server". The idle timer runs in
// the timer process and only counts, writes its two warnings and alerts the
// tip process. Everything else here runs in the tip's processes.
#include "mailbox/tip.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "iface/asy.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "mailbox/mailbox.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

struct tipcb *Tiplist = nullptr;

#define TIP_STACK_IN 256
#define TIP_MBX_STACK 2048
#define TIP_PARAM_UP 130   // device parameters of the port: raise / drop the line
#define TIP_PARAM_DOWN 129
#define TIP_REST_MS 2000   // after a session before the socket closes
#define TIP_HANGUP_MS 5000 // modem line dropped between callers
#define TIP_CDPOLL_MS 3000
#define TIP_TICK_MS 1000
#define TIP_EABORT 103     // alert value: end the caller's session

#define IAC 255
#define WILL 251
#define WONT 252
#define DO 253
#define DONT 254
#define TN_ECHO 1

// ---- pure rules ----

void tip_editbyte(struct tip_edit *ed, int c, bool lineecho, std::string *echo, std::string *out) {
    c &= 0xff;
    // Deliberate: a terminal that ends lines with CR LF gives one line end,
    // not a second, empty line (which the mailbox would take as "read the
    // next message").
    if (c == '\n' && ed->lastcr) {
        ed->lastcr = 0;
        return;
    }
    ed->lastcr = c == '\r';
    if (!lineecho) {
        // The mailbox echoes (or wants nothing echoed): byte by byte.
        out->push_back(c == '\r' ? '\n' : static_cast<char>(c));
        return;
    }
    switch (c) {
    case '\b':
    case 0x7f:
        if (ed->len > 0) {
            ed->len--;
            *echo += "\b \b";
        }
        return;
    case '\r':
    case '\n':
        *echo += "\r\n";
        out->append(ed->buf, static_cast<size_t>(ed->len));
        out->push_back('\n');
        ed->len = 0;
        return;
    case 0x12: // control-R: show the line again
        *echo += "^R\r\n";
        echo->append(ed->buf, static_cast<size_t>(ed->len));
        return;
    case 0x15: // control-U: cancel it
        *echo += "^U\r\n";
        ed->len = 0;
        return;
    default:
        echo->push_back(static_cast<char>(c & 0x7f));
        ed->buf[ed->len++] = static_cast<char>(c);
        if (ed->len >= TIP_LINE) {
            out->append(ed->buf, static_cast<size_t>(ed->len));
            ed->len = 0;
        }
        return;
    }
}

// Filter states.
enum { TN_DATA, TN_IAC, TN_OPT };

void tip_tnbyte(int *state, int *cmd, int c, int *echo, std::string *line, std::string *reply) {
    c &= 0xff;
    switch (*state) {
    case TN_DATA:
        if (c == IAC)
            *state = TN_IAC;
        else if (c == '\n')
            *line += "\r\n";
        else
            line->push_back(static_cast<char>(c));
        return;
    case TN_IAC:
        if (c == IAC) {
            line->push_back(static_cast<char>(IAC));
            *state = TN_DATA;
        } else if (c >= WILL && c <= DONT) {
            *cmd = c;
            *state = TN_OPT;
        } else {
            *state = TN_DATA; // other commands mean nothing on a serial line
        }
        return;
    default: { // TN_OPT: c is the option
        *state = TN_DATA;
        char ans[3] = {static_cast<char>(IAC), 0, static_cast<char>(c)};
        if (*cmd == WILL && c == TN_ECHO) {
            *echo = TIP_ECHO_MBX;
            ans[1] = static_cast<char>(DO);
        } else if (*cmd == WONT && c == TN_ECHO) {
            *echo = TIP_ECHO_LINE;
            ans[1] = static_cast<char>(DONT);
        } else if (*cmd == WILL) {
            ans[1] = static_cast<char>(DONT);
        } else if (*cmd == DO || *cmd == DONT) {
            ans[1] = static_cast<char>(WONT);
        } else {
            return; // WONT of anything else: nothing to say
        }
        reply->append(ans, 3);
        return;
    }
    }
}

enum tip_idle tip_idletick(struct tipcb *tip) {
    if (tip->default_timeout <= 0)
        return TIP_IDLE_NONE;
    if (--tip->timeout > 0)
        return TIP_IDLE_NONE;
    if (tip->firstwarn) {
        tip->firstwarn = 0;
        tip->timeout = TIP_WARNSECS;
        return TIP_IDLE_WARN;
    }
    return TIP_IDLE_HANGUP;
}

void tip_idlereset(struct tipcb *tip) {
    tip->timeout = tip->default_timeout;
    tip->firstwarn = 1;
}

// ---- the line ----

struct tipcb *tip_find(const struct iface *ifp) {
    for (struct tipcb *t = Tiplist; t != nullptr; t = t->next)
        if (t->iface == ifp)
            return t;
    return nullptr;
}

static bool tip_live(const struct tipcb *tip) {
    return Asy[tip->asy_dev].iface == tip->iface;
}

// Carrier as the tip sees it: the port's carrier detect, and a line the
// host has not hung up (a modem that dropped the call on a port that
// honours carrier, or a pseudo-terminal whose other side has gone).
// Deliberate: a hung-up line counts as lost carrier too; carrier detect
// alone reads "present" wherever the modem lines cannot be read, and the
// session would then outlive the call.
static bool tip_carrier(const struct tipcb *tip) {
    if (!tip_live(tip))
        return false;
    if (!carrier_detect(tip->asy_dev))
        return false;
    struct pollfd pfd = {Asy[tip->asy_dev].fd, 0, 0};
    if (pfd.fd < 0)
        return false;
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return false;
    return true;
}

static void tip_write(struct tipcb *tip, const std::string &bytes) {
    if (bytes.empty() || !tip_live(tip))
        return;
    asy_send(tip->asy_dev, qdata(bytes.data(), static_cast<uint16_t>(bytes.size())));
}

// Ends the caller's session from any process: the tip process is woken.
static void tip_hangup(struct tipcb *tip) {
    tip->hangup = 1;
    if (tip->proc != nullptr)
        alert(tip->proc, TIP_EABORT);
}

// Timer process, once a second while a caller is on.
static void tip_tick(void *arg) {
    auto *tip = static_cast<struct tipcb *>(arg);
    if (tip->hangup)
        return;
    if (tip->chk_modem_cd && !tip_carrier(tip)) {
        tip_hangup(tip);
        return;
    }
    switch (tip_idletick(tip)) {
    case TIP_IDLE_WARN:
        tip_write(tip, "Line idle - One minute until disconnect...\a\r\n");
        break;
    case TIP_IDLE_HANGUP:
        tip_write(tip, "Disconnecting...\a\r\n");
        tip_hangup(tip);
        return;
    case TIP_IDLE_NONE:
        break;
    }
    start_timer(&tip->timer);
}

// "Mbox tip in": line -> mailbox.
static void tip_in(int, void *p1, void *) {
    auto *tip = static_cast<struct tipcb *>(p1);
    int c;
    while ((c = get_asy(tip->asy_dev)) != -1) {
        tip_idlereset(tip);
        tip->iface->lastrecv = secclock();
        std::string echo, out;
        if (tip->raw)
            out.push_back(static_cast<char>(c));
        else
            tip_editbyte(&tip->ed, c, tip->echo == TIP_ECHO_LINE, &echo, &out);
        tip_write(tip, echo);
        if (!out.empty() && tip->s != -1 &&
            send_mbuf(tip->s, qdata(out.data(), static_cast<uint16_t>(out.size())), 0, nullptr, 0) == -1)
            break;
    }
    tip->in = nullptr;
    if (!tip->hangup)
        tip_hangup(tip);
}

// "MBOX Tip Server": the caller's mailbox session on the far end of the pair.
static void tip_mbx(int s, void *p1, void *) {
    auto *tip = static_cast<struct tipcb *>(p1);
    mbx_incom_tip(s, tip);
    if (tip->mbxproc == Curproc)
        tip->mbxproc = nullptr;
    k_psignal(&tip->mbxproc, 1);
}

// One caller, from the raised line to the rest after the session. 0 to wait
// for the next one, -1 when the tip must end.
static int tip_caller(struct tipcb *tip) {
    struct iface *ifp = tip->iface;
    asy_ioctl(ifp, TIP_PARAM_UP, 1, 0);
    if (tip->chk_modem_cd) {
        if (k_pause(1000) != 0 && tip->stopping)
            return -1;
        while (!tip_carrier(tip)) {
            if (!tip_live(tip) || tip->stopping)
                return -1;
            k_pause(TIP_CDPOLL_MS);
        }
        if (k_pause(1000) != 0 && tip->stopping)
            return -1;
    }
    if (tip->stopping || !tip_live(tip))
        return -1;
    int sv[2];
    if (k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv) == -1) {
        tprintf("Could not create socket pair, errno %d\n", errno);
        return -1;
    }
    seteol(sv[0], "\n");
    seteol(sv[1], "\n");
    tip->s = sv[0];
    tip->hangup = 0;
    tip->echo = TIP_ECHO_LINE;
    tip->ed = {};
    tip->tnstate = TN_DATA;
    tip_idlereset(tip);
    if (tip->chk_modem_cd)
        log(-1, "Telephone MBOX Login");
    tip->mbxproc = newproc("MBOX Tip Server", TIP_MBX_STACK, tip_mbx, sv[1], tip, nullptr, 0);
    if (tip->mbxproc == nullptr) {
        close_s(sv[1]);
    } else {
        // The session takes its end over; ours goes when it is closed here.
        sockowner(sv[1], tip->mbxproc);
    }
    set_timer(&tip->timer, TIP_TICK_MS);
    tip->timer.func = tip_tick;
    tip->timer.arg = tip;
    start_timer(&tip->timer);
    tip->in = newproc("Mbox tip in", TIP_STACK_IN, tip_in, 0, tip, nullptr, 0);

    // Mailbox -> line.
    while (!tip->hangup && !tip->stopping) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(tip->s, &bp, 0, nullptr, nullptr) <= 0) {
            free_p(bp);
            break;
        }
        tip_idlereset(tip);
        std::string line, reply;
        int c;
        while ((c = pullchar(&bp)) != -1)
            tip_tnbyte(&tip->tnstate, &tip->tncmd, c, &tip->echo, &line, &reply);
        if (!reply.empty())
            send_mbuf(tip->s, qdata(reply.data(), static_cast<uint16_t>(reply.size())), 0, nullptr, 0);
        if (tip->chk_modem_cd && !tip_carrier(tip))
            continue; // nobody to hear it
        // Keep at most one buffer ahead of the line.
        while (tip_live(tip) && len_q(Asy[tip->asy_dev].sndq) > 1 && !tip->hangup)
            k_pause(100);
        for (size_t i = 0; i < line.size(); i += 1024)
            tip_write(tip, line.substr(i, 1024));
    }
    stop_timer(&tip->timer);
    k_pause(TIP_REST_MS);
    close_s(tip->s);
    tip->s = -1;
    if (tip->in != nullptr) {
        struct proc *in = tip->in;
        tip->in = nullptr;
        killproc(in);
    }
    // The session sees the end of its connection; let it finish.
    for (int i = 0; i < 40 && tip->mbxproc != nullptr; i++) {
        k_alarm(500);
        pwait(&tip->mbxproc);
        k_alarm(0);
    }
    if (tip->chk_modem_cd && tip_live(tip)) {
        asy_ioctl(ifp, TIP_PARAM_DOWN, 1, 0);
        k_pause(TIP_HANGUP_MS);
    }
    return tip->stopping || !tip_live(tip) ? -1 : 0;
}

static void tip_unlink(struct tipcb *tip) {
    for (struct tipcb **tp = &Tiplist; *tp != nullptr; tp = &(*tp)->next)
        if (*tp == tip) {
            *tp = tip->next;
            return;
        }
}

int tipstart(int argc, char *argv[], void *) {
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
    // Deliberate: a port that a console tip or the HF terminal holds counts
    // as taken too, not only one with a tip line.
    if (tip_find(ifp) != nullptr || ifp->raw == bitbucket) {
        tprintf("Tip session already active on %s\n", argv[1]);
        return 1;
    }
    auto *tip = static_cast<struct tipcb *>(callocw(1, sizeof(struct tipcb)));
    tip->proc = Curproc;
    tip->iface = ifp;
    tip->asy_dev = dev;
    tip->s = -1;
    tip->echo = TIP_ECHO_LINE;
    tip->chk_modem_cd = argc > 2 && tolower(static_cast<unsigned char>(argv[2][0])) == 'm';
    tip->default_timeout = argc > 3 ? atoi(argv[3]) : TIP_DEFTIMEOUT;
    if (tip->default_timeout < 0)
        tip->default_timeout = 0;
    tip->next = Tiplist;
    Tiplist = tip;
    tprintf("Tip started on %s - ", ifp->name);
    tprintf("%s", tip->chk_modem_cd ? " with" : " without");
    tprintf(" CD check - ");
    if (tip->default_timeout != 0)
        tprintf("%d Second", tip->default_timeout);
    else
        tprintf("No");
    tprintf(" Timeout\n");
    tflush();
    chname(Curproc, "Mbox tip");

    tip->rawsave = ifp->raw;
    ifp->raw = bitbucket;
    tip->rxsave = ifp->rxproc;
    if (tip->rxsave != nullptr)
        suspend(tip->rxsave);

    while (tip_caller(tip) == 0)
        ;

    if (tip_live(tip) && if_lookup(ifp->name) == ifp) {
        ifp->raw = tip->rawsave;
        if (tip->rxsave != nullptr && ifp->rxproc == tip->rxsave)
            resume(tip->rxsave);
    }
    tip_unlink(tip);
    mbx_tipgone(tip);
    k_free(tip);
    return 0;
}

int tip0(int, char *argv[], void *) {
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    struct tipcb *tip = tip_find(ifp);
    if (tip == nullptr) {
        tprintf("No tip session active on %s\n", argv[1]);
        return 1;
    }
    tip->stopping = 1;
    tip_hangup(tip);
    return 0;
}

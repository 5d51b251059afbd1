// The HF data terminal: mailbox command TIP drives an HF data controller
// on a serial port (protocol: 0x80 escapes a command byte, see tip.h).
//
// The session's process becomes "<iface> hfdd in" and shows what the
// controller sends; "<iface> hfdd out" runs the states (initialise,
// connect, wait, data, done) and copies the user's typing. Either side
// ending alerts the other; the port goes back to its framing at the end.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ax25/ax25addr.h"
#include "iface/asy.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "mailbox/mailbox.h"
#include "mailbox/session.h"
#include "mailbox/tip.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

const std::string Hf_init[4] = {
    std::string("\x80\xEC\x80\x08\x80\x66\x80\x09\x80\x2E", 10),
    std::string("\x80\x80", 2),
    std::string("\x80\x60\x80\x0A", 4),
    std::string("\x80\x62\x80\x14", 4),
};

std::string hf_callcmd(int code, const char *call) {
    std::string s;
    s.push_back(static_cast<char>(HF_ESC));
    s.push_back(static_cast<char>(code));
    for (const char *cp = call; *cp != '\0'; cp++) {
        s.push_back(static_cast<char>(HF_ESC));
        s.push_back(*cp);
    }
    s.push_back(static_cast<char>(HF_ESC));
    s.push_back('\0');
    return s;
}

#define HF_PLUSMAX 64 // a longer run of "+" is passed on rather than counted further

int hf_typed(int *plus, int c, std::string *modem) {
    // Deliberate: only an unbroken run of "+" counts towards the escape, and
    // a run that turns out to be text is passed on, so "+" typed in a
    // message reaches the far end and a stray "+" earlier in the session
    // does not arm (or spoil) a later escape.
    if (c == '+') {
        if (++*plus >= HF_PLUSMAX) {
            modem->append(static_cast<size_t>(*plus), '+');
            *plus = 0;
        }
        return 0;
    }
    if ((c == '\r' || c == '\n') && *plus == 3) {
        *plus = 0;
        return 1;
    }
    modem->append(static_cast<size_t>(*plus), '+');
    *plus = 0;
    modem->push_back(static_cast<char>(c == '\n' ? '\r' : c));
    return 0;
}

enum { HF_INIT = 1, HF_CONNECTING, HF_WAITING, HF_DATA, HF_DONE };

struct hfdd {
    struct iface *ifp;
    int dev;
    int user;                // the user's socket
    char call[16];           // the station to connect to
    int state;
    struct proc *in, *out;
};

static bool hf_live(const struct hfdd *hf) {
    return Asy[hf->dev].iface == hf->ifp;
}

static void hf_send(struct hfdd *hf, const std::string &bytes) {
    if (hf_live(hf) && !bytes.empty())
        asy_send(hf->dev, qdata(bytes.data(), static_cast<uint16_t>(bytes.size())));
}

#define HF_EABORT 103

// The station's call as the controller is told it.
static const char *hf_mycall(void) {
    static char buf[16];
    return pax25(buf, Mycall);
}

// A callsign the controller can be given: letters, digits and one "-".
static bool hf_callok(const char *call) {
    char bin[ADDR_LEN];
    return call[0] != '\0' && strspn(call, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") ==
                                   strlen(call) &&
           setcall(bin, call) == 0;
}

// "<iface> hfdd out".
static void hf_out(int, void *p1, void *) {
    auto *hf = static_cast<struct hfdd *>(p1);
    log(hf->user, "hfdd_init - starting");
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) {
        if (i > 0 && k_pause(1000) != 0)
            ok = false;
        else
            hf_send(hf, Hf_init[i]);
    }
    if (ok) {
        hf_send(hf, hf_callcmd(HF_MYCALL, hf_mycall()));
        log(hf->user, "hfdd_init - finished");
        if (hf->state == HF_INIT)
            hf->state = HF_CONNECTING;
        log(hf->user, "hfdd_connect - call %s", hf->call);
        hf_send(hf, hf_callcmd(HF_CONNECT, hf->call));
        if (hf->state == HF_CONNECTING)
            hf->state = HF_WAITING;
    }
    int plus = 0;
    while (ok && hf->state != HF_DONE) {
        int c = recvchar(hf->user);
        if (c == -1) {
            // The user has gone: do not leave the radio link up.
            if (hf->state == HF_DATA)
                hf_send(hf, std::string("\x80\x07", 2));
            break;
        }
        if (hf->state != HF_DATA)
            continue; // typing before the link is up goes nowhere
        std::string modem;
        if (hf_typed(&plus, c, &modem)) {
            log(hf->user, "breaking out !!!");
            hf_send(hf, std::string("\x80\x07", 2));
            break;
        }
        for (unsigned char ch : modem)
            log(hf->user, "[%02x] > MODEM", ch);
        hf_send(hf, modem);
        hf->ifp->lastsent = secclock();
    }
    hf->state = HF_DONE;
    hf->out = nullptr;
    if (hf->in != nullptr)
        alert(hf->in, HF_EABORT);
    k_psignal(&hf->out, 1);
}

int dombtip(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    // Deliberate: the HF terminal puts the user on the air under the
    // station's call, so it needs the AX.25 gateway privilege.
    if (m == nullptr || !(m->privs & MBX_PRIV_AX25GW)) {
        k_tputs("Permission denied.\n");
        return 0;
    }
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 0;
    }
    int dev = asy_slot(ifp);
    if (dev == -1) {
        tprintf("Interface %s not asy port\n", argv[1]);
        return 0;
    }
    if (ifp->raw == bitbucket || tip_find(ifp) != nullptr) {
        tprintf("tip or dialer session already active on %s\n", argv[1]);
        return 0;
    }
    // Deliberate: the station to call is the second word; without it there
    // is nobody to connect to.
    if (argc < 3 || strlen(argv[2]) > 9 || !hf_callok(argv[2])) {
        k_tputs("Usage: TIP <interface> <callsign>\n");
        return 0;
    }
    struct hfdd hf = {};
    hf.ifp = ifp;
    hf.dev = dev;
    hf.user = m->user;
    for (size_t i = 0; argv[2][i] != '\0'; i++)
        hf.call[i] = static_cast<char>(toupper(static_cast<unsigned char>(argv[2][i])));
    hf.state = HF_INIT;
    hf.in = Curproc;

    if_rawfn rawsave = ifp->raw;
    ifp->raw = bitbucket;
    struct proc *rxproc = ifp->rxproc;
    if (rxproc != nullptr)
        suspend(rxproc);
    sockmode(m->user, SOCK_BINARY);
    asy_ioctl(ifp, 130, 1, 0);
    int prevstate = m->state;
    m->state = 7;

    char name[64], oldname[64];
    snprintf(oldname, sizeof oldname, "%s", Curproc->name);
    snprintf(name, sizeof name, "%s hfdd out", ifp->name);
    hf.out = newproc(name, 256, hf_out, 0, &hf, nullptr, 0);
    snprintf(name, sizeof name, "%s hfdd in", ifp->name);
    chname(Curproc, name);

    bool esc = false;
    int c;
    while (hf.state != HF_DONE && (c = get_asy(dev)) != -1) {
        if (!esc && c == HF_ESC) {
            esc = true;
            continue;
        }
        if (!esc) {
            usputc(m->user, c);
            usflush(m->user);
            continue;
        }
        esc = false;
        if (hf.state == HF_INIT || hf.state == HF_CONNECTING || hf.state == HF_WAITING) {
            if (c == HF_ST_TRYING) {
                k_tputs("Trying... Escape sequence is: +++<CR>\n");
            } else if (c == HF_ST_CONNECTED) {
                tprintf("*** connected to %s\n", hf.call);
                hf.state = HF_DATA;
            } else if (c == HF_ST_FAILED) {
                tprintf("*** failure with %s\n", hf.call);
                hf.state = HF_DONE;
            }
        } else if (hf.state == HF_DATA && c == HF_ST_LINKLOST) {
            tprintf("*** failure with %s\n", hf.call);
            hf.state = HF_DONE;
        }
        tflush();
    }
    hf.state = HF_DONE;
    hf.in = nullptr;
    if (hf.out != nullptr) {
        alert(hf.out, HF_EABORT);
        while (hf.out != nullptr)
            pwait(&hf.out);
    }
    if (if_lookup(ifp->name) == ifp && Asy[dev].iface == ifp) {
        ifp->raw = rawsave;
        if (rxproc != nullptr && ifp->rxproc == rxproc)
            resume(rxproc);
    }
    chname(Curproc, oldname);
    sockmode(m->user, SOCK_ASCII);
    m->state = prevstate;
    return 0;
}

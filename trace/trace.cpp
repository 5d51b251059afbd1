// Packet tracing: the trace header, the data dumps, the dispatch tables of
// protocol dumpers, and the trace/strace commands.
//
// (driver or network process) dump() -> header -> trace_class() -> the
// class's dumper (kiss_dump -> ax25_dump -> trace_pid() -> netrom_dump, IP,
// ARP ...) -> the data dump -> usflush(). raw_dump() is the serial framing's
// hex dump of encoded frames.
//
// dump() runs in whichever process sends or receives and may wait in the
// output stream's flow control, so everything it needs from the interface
// record is copied before the first byte is written; after that the record
// may be gone. The dispatch tables are filled at start-up and only read
// afterwards. Nothing here is touched by the tick.
#include "trace/trace.h"
#include "trace/pcap.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "ax25/ax25addr.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "socket/cmdarg.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"

int Trace_compact;
// Palette of the frame being traced: 0 none, 1..3 (see dump()).
static int Trace_palette;

static trace_fn Class_dumpers[NCLASS];
static trace_fn Pid_dumpers[256];

// True when the frame (borrowed) is addressed to this station on ifp.
typedef bool (*trace_addrtest)(struct iface *ifp, struct mbuf *bp);
static bool ax_forme(struct iface *ifp, struct mbuf *bp);
static bool ki_forme(struct iface *ifp, struct mbuf *bp);
static trace_addrtest Addrtests[NCLASS];

struct tracecmd {
    const char *name;
    uint16 val;  // bits to set
    uint16 mask; // bits the word affects
};
// First prefix match wins, so the order decides abbreviations.
static const struct tracecmd Tracecmd[] = {
    {"input", IF_TRACE_IN, IF_TRACE_IN},
    {"-input", 0, IF_TRACE_IN},
    {"output", IF_TRACE_OUT, IF_TRACE_OUT},
    {"-output", 0, IF_TRACE_OUT},
    {"broadcast", 0, IF_TRACE_NOBC},
    {"-broadcast", IF_TRACE_NOBC, IF_TRACE_NOBC},
    {"raw", IF_TRACE_RAW, IF_TRACE_RAW},
    {"-raw", 0, IF_TRACE_RAW},
    {"ascii", IF_TRACE_ASCII, IF_TRACE_MONITOR},
    {"-ascii", 0, IF_TRACE_MONITOR},
    {"hex", IF_TRACE_HEX, IF_TRACE_MONITOR},
    {"-hex", IF_TRACE_ASCII, IF_TRACE_MONITOR},
    {nullptr, 0, 0},
};

void trace_init(void) {
    If_hooks.dump = dump;
    If_hooks.rawdump = raw_dump;
    Class_dumpers[CLASS_AX25] = ax25_dump;
    Class_dumpers[CLASS_KISS] = kiss_dump;
    Addrtests[CLASS_AX25] = ax_forme;
    Addrtests[CLASS_KISS] = ki_forme;
    Pid_dumpers[PID_NETROM] = netrom_dump;
}

int trace_set_class(int type, trace_fn fn) {
    if (type < 0 || type >= NCLASS)
        return -1;
    Class_dumpers[type] = fn;
    return 0;
}

int trace_set_pid(int pid, trace_fn fn) {
    if (pid < 0 || pid > 255)
        return -1;
    Pid_dumpers[pid] = fn;
    return 0;
}

void trace_class(int type, int s, struct mbuf **bpp, int check) {
    if (type >= 0 && type < NCLASS && Class_dumpers[type] != nullptr)
        Class_dumpers[type](s, bpp, check);
}

void trace_pid(int pid, int s, struct mbuf **bpp, int check) {
    if (pid >= 0 && pid <= 255 && Pid_dumpers[pid] != nullptr)
        Pid_dumpers[pid](s, bpp, check);
}

char *trace_call(char *buf, const char *addr) {
    pax25(buf, addr);
    for (char *cp = buf; *cp != '\0'; cp++) {
        if (*cp < 0x20 || *cp > 0x7e)
            *cp = '.';
    }
    return buf;
}

// ---- who is the frame for ----

// The interface's own call, its cross-port digipeater call or its BBS call.
static bool ax_forme(struct iface *ifp, struct mbuf *bp) {
    char dest[ADDR_LEN];
    if (bp == nullptr || len_p(bp) < ADDR_LEN)
        return false;
    struct mbuf *cp = copy_p(bp, ADDR_LEN);
    pullup(&cp, dest, ADDR_LEN);
    free_p(cp);
    if (ifp->hwaddr != nullptr && ifp->iftype != nullptr && ifp->iftype->hwalen == ADDR_LEN &&
        addreq(dest, ifp->hwaddr))
        return true;
    if (If_hooks.axview == nullptr)
        return false;
    struct if_axview v = {};
    If_hooks.axview(ifp, &v);
    v.bbs[sizeof v.bbs - 1] = '\0';
    v.cdigi[sizeof v.cdigi - 1] = '\0';
    char call[ADDR_LEN];
    if (v.cdigi[0] != '\0' && setcall(call, v.cdigi) == 0 && addreq(dest, call))
        return true;
    return v.bbs[0] != '\0' && setcall(call, v.bbs) == 0 && addreq(dest, call);
}

static bool ki_forme(struct iface *ifp, struct mbuf *bp) {
    if (bp == nullptr || len_p(bp) < 1)
        return false;
    struct mbuf *cp = nullptr;
    dup_p(&cp, bp, 0, len_p(bp));
    int type = pullchar(&cp);
    bool me = (type & 0x0f) == 0 && ax_forme(ifp, cp);
    free_p(cp);
    return me;
}

// The interface of KISS port `port` on the framing slot of ifp, or null
// when ifp owns no slot or the port has no interface.
static struct iface *trace_kissport(struct iface *ifp, int port) {
    if (ifp->xdev < 0 || ifp->xdev >= SLIP_MAX || port < 0 || port >= KISS_PORTS)
        return nullptr;
    const struct slip *sp = &Slip[ifp->xdev];
    if (sp->iface != ifp)
        return nullptr;
    return sp->kiss[port];
}

// ---- where the trace goes ----

int (*Trace_session_hook)(void);
int (*Trace_paused_hook)(void);

static bool trace_consolesock(int s) {
    return Console_sock_hook != nullptr && Console_sock_hook(s);
}

// The trace session's output; -2 when there is none.
static int trace_session_out(void) {
    return Trace_session_hook != nullptr ? Trace_session_hook() : -2;
}

// The console's trace output: the trace session while traces go there.
static int trace_consoleout(void) {
    int t = trace_session_out();
    if (Tracesession && t != -2)
        return t;
    return console_output();
}

// ---- data dumps ----

// Each line of the hex and ASCII dumps: up to width bytes of a private copy
// of *bpp at offset off, which line() writes to s.
template <size_t width, typename Line>
static void dump_lines(struct mbuf **bpp, Line line) {
    if (bpp == nullptr || *bpp == nullptr)
        return;
    struct mbuf *bp = nullptr;
    dup_p(&bp, *bpp, 0, len_p(*bpp));
    uint8_t buf[width];
    for (unsigned off = 0;; off += width) {
        uint16 n = pullup(&bp, buf, sizeof buf);
        if (n == 0)
            break;
        line(off, buf, n);
    }
    free_p(bp);
}

void hex_dump(int s, struct mbuf **bpp) {
    dump_lines<16>(bpp, [s](unsigned off, const uint8_t *buf, uint16 n) {
        char line[HEXLINE];
        hexline(line, off, buf, n);
        usputs(s, line);
    });
}

void ascii_dump(int s, struct mbuf **bpp) {
    dump_lines<64>(bpp, [s](unsigned off, const uint8_t *buf, uint16 n) {
        char line[96];
        int pos = snprintf(line, sizeof line, "%04x  %s", off & 0xffff,
                           Trace_palette != 0 ? "\033[36m" : "");
        for (int i = 0; i < n; i++)
            line[pos++] = (buf[i] >= 0x20 && buf[i] < 0x7f) ? static_cast<char>(buf[i]) : '.';
        line[pos] = '\0';
        usputs(s, line);
        usputs(s, Trace_palette != 0 ? "\033[37m\n" : "\n");
    });
}

// Bytes a TNC monitor would show as text: BS..CR, SUB, ESC, printable
// ASCII and the line-drawing range of the old PC character set.
static bool text_byte(uint8_t c) {
    return (c >= 8 && c <= 13) || c == 26 || c == 27 || (c >= 32 && c <= 126) ||
           (c >= 174 && c <= 223);
}

void text_dump(int s, struct mbuf **bpp) {
    if (bpp == nullptr || *bpp == nullptr)
        return;
    uint16 len = len_p(*bpp);
    std::string text(len, '\0');
    {
        struct mbuf *bp = nullptr;
        dup_p(&bp, *bpp, 0, len);
        pullup(&bp, text.data(), len);
        free_p(bp);
    }
    for (char c : text) {
        if (!text_byte(static_cast<uint8_t>(c))) {
            ascii_dump(s, bpp);
            return;
        }
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c == 27 && i + 1 < text.size() && text[i + 1] == '[') {
            // Colour and cursor sequences are the sender's screen layout,
            // not ours: drop them whole.
            size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';'))
                j++;
            if (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') ||
                                    (text[j] >= 'a' && text[j] <= 'z')))
                j++;
            i = j - 1;
        } else if (c == '\r') {
            out += '\n';
        } else if (c == '\n') {
            // CR already ended the line.
        } else if (c == '\t' || (c >= 32 && c <= 126)) {
            out += static_cast<char>(c);
        } else {
            // Deliberate: backspace, VT, FF, SUB, a lone ESC and the
            // 174..223 range would act on (or garble) our terminal; they
            // are shown as '.' instead of passed through.
            out += '.';
        }
    }
    if (out.empty() || out.back() != '\n')
        out += '\n';
    usputs(s, out.c_str());
}

// ---- the trace of one frame ----

void dump(struct iface *ifp, int direction, int type, struct mbuf *bp) {
    if (ifp != nullptr && type == CLASS_KISS && bp != nullptr && len_p(bp) > 0) {
        uint8_t kisstype;
        struct mbuf *cp = copy_p(bp, 1);
        pullup(&cp, &kisstype, 1);
        free_p(cp);
        struct iface *port = trace_kissport(ifp, kisstype >> 4);
        if (port != nullptr)
            ifp = port;
    }
    pcap_frame(ifp, direction, type, bp);
    if (ifp == nullptr || (ifp->trace & direction) == 0)
        return;
    if (Trace_paused_hook != nullptr && Trace_paused_hook())
        return; // the operator is reading a page; this frame is not shown
    uint16 flags = ifp->trace;
    if ((direction & IF_TRACE_OUT) == 0 && (flags & IF_TRACE_NOBC) != 0 && type >= 0 &&
        type < NCLASS && Addrtests[type] != nullptr && !Addrtests[type](ifp, bp))
        return;

    // Everything from the record is copied now: output may wait.
    bool console = ifp->trsock < 0 || trace_consolesock(ifp->trsock);
    int s = console ? trace_consoleout() : ifp->trsock;
    if (s < 0)
        return;
    std::string name = ifp->name != nullptr ? ifp->name : "";
    int palette = (console || TraceColor > 2) ? (TraceColor & 3) : 0;
    bool mon = (flags & IF_TRACE_MONITOR) == IF_TRACE_MONITOR;
    uint16 len = bp != nullptr ? len_p(bp) : 0;
    struct mbuf *copy = len != 0 ? copy_p(bp, len) : nullptr;
    struct mbuf *whole = nullptr;
    if (len != 0 && (flags & IF_TRACE_MONITOR) == IF_TRACE_HEX)
        whole = copy_p(bp, len);

    time_t now = time(nullptr);
    char when[32];
    snprintf(when, sizeof when, "%.24s", ctime(&now));
    if (direction & IF_TRACE_OUT) {
        usputs(s, palette == 1 ? "\033[1;37m" : palette == 2 ? "\033[31m" : "");
        if (mon)
            usprintf(s, "(%s) ", name.c_str());
        else
            usprintf(s, "\n%.24s - %s sent:\n", when, name.c_str());
        if (palette != 0)
            usputs(s, "\033[0;37m");
    } else {
        usputs(s, palette == 1 ? "\033[37m" : palette == 2 ? "\033[32m" : "");
        if (mon)
            usprintf(s, "(%s) ", name.c_str());
        else
            usprintf(s, "\n%.24s - %s recv:\n", when, name.c_str());
        if (palette != 0)
            usputs(s, "\033[37m");
    }

    if (len == 0) {
        usputs(s, "empty packet!!\n");
    } else if (copy == nullptr) {
        usputs(s, "No space!!\n");
    } else {
        // Saved and restored: while this trace waits for output, another
        // process may trace a frame of its own.
        int savecompact = Trace_compact, savepalette = Trace_palette;
        Trace_compact = mon;
        Trace_palette = palette;
        trace_class(type, s, &copy, 1);
        if (mon)
            text_dump(s, &copy);
        else if ((flags & IF_TRACE_MONITOR) == IF_TRACE_ASCII)
            ascii_dump(s, &copy);
        else if ((flags & IF_TRACE_MONITOR) == IF_TRACE_HEX)
            hex_dump(s, &whole);
        Trace_compact = savecompact;
        Trace_palette = savepalette;
    }
    free_p(copy);
    free_p(whole);
    usflush(s);
}

void raw_dump(struct iface *ifp, int direction, struct mbuf *bp) {
    if (ifp == nullptr || (ifp->trace & IF_TRACE_RAW) == 0)
        return;
    bool console = ifp->trsock < 0 || trace_consolesock(ifp->trsock);
    int s = console ? trace_consoleout() : ifp->trsock;
    if (s < 0)
        return;
    std::string name = ifp->name != nullptr ? ifp->name : "";
    uint16 len = bp != nullptr ? len_p(bp) : 0;
    struct mbuf *copy = len != 0 ? copy_p(bp, len) : nullptr;
    usprintf(s, "\n******* raw packet dump (%s %s)\n", (direction & IF_TRACE_OUT) ? "send" : "recv",
             name.c_str());
    if (copy == nullptr && len != 0)
        usputs(s, "No space!!\n");
    else
        hex_dump(s, &copy);
    usputs(s, "*******\n");
    free_p(copy);
    usflush(s);
}

// ---- stopping ----

void removetrace(void) {
    if (Curproc == nullptr)
        return;
    int out = Curproc->output;
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
        if (out >= 0 && ifp->trsock == out) {
            ifp->trace = 0;
            close_s(ifp->trsock);
            ifp->trsock = -1;
        }
    }
}

void shuttrace(void) {
    pcap_shut();
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
        if (ifp->trsock >= 0 && !trace_consolesock(ifp->trsock))
            close_s(ifp->trsock);
        k_free(ifp->trfile);
        ifp->trfile = nullptr;
        ifp->trsock = -1;
    }
}

// ---- commands ----

static std::string trace_status(const struct iface *ifp) {
    std::string out = ifp->name != nullptr ? ifp->name : "";
    out += ":";
    uint16 f = ifp->trace;
    if ((f & (IF_TRACE_OUT | IF_TRACE_IN | IF_TRACE_RAW)) == 0)
        return out + " tracing off\n";
    if (f & IF_TRACE_IN)
        out += " input";
    if (f & IF_TRACE_OUT)
        out += " output";
    if (f & IF_TRACE_NOBC)
        out += " - no broadcasts";
    if ((f & IF_TRACE_MONITOR) == IF_TRACE_MONITOR)
        out += " (Monitoring)";
    else if (f & IF_TRACE_HEX)
        out += " (Hex/ASCII dump)";
    else if (f & IF_TRACE_ASCII)
        out += " (ASCII dump)";
    else
        out += " (headers only)";
    if (f & IF_TRACE_RAW)
        out += " Raw output";
    if (ifp->trfile != nullptr) {
        out += " trace file: ";
        out += ifp->trfile;
    }
    return out + "\n";
}

int dotrace(int argc, char *argv[], void *) {
    if (argc < 2) {
        // Gathered first: printing may wait and the list may change meanwhile.
        std::string all;
        for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
            all += trace_status(ifp) + pcap_status(ifp);
        k_tputs(all.c_str());
        return 0;
    }
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    // The capture file is a word of its own: it leaves the trace flags,
    // the trace socket and the status line alone.
    if (argc >= 3 && strcasecmp(argv[2], "pcap") == 0)
        return dotracepcap(ifp, argc - 1, argv + 1);
    if (argc >= 3) {
        const struct tracecmd *tp;
        size_t n = strlen(argv[2]);
        for (tp = Tracecmd; tp->name != nullptr; tp++) {
            if (strncasecmp(tp->name, argv[2], n) == 0)
                break;
        }
        if (tp->name != nullptr)
            ifp->trace = static_cast<uint16>((ifp->trace & ~tp->mask) | tp->val);
        else
            ifp->trace = static_cast<uint16>(htoi(argv[2]));

        if (ifp->trsock >= 0 && !trace_consolesock(ifp->trsock))
            close_s(ifp->trsock);
        k_free(ifp->trfile);
        ifp->trfile = nullptr;
        int command_out = Console_output_hook != nullptr ? Console_output_hook() : -2;
        if (Curproc == Cmdpp && command_out != -2) {
            ifp->trsock = command_out;
        } else {
            // From a remote session the trace follows the operator there.
            ifp->trsock = Curproc != nullptr ? Curproc->output : -1;
            if (ifp->trsock >= 0)
                usesock(ifp->trsock);
        }
        if (argc >= 4) {
            int s = sockfopen(argv[3], "a");
            if (s == -1) {
                tprintf("Can't open socket for %s\n", argv[3]);
            } else {
                // Deliberate: the file outlives the process that asked for
                // it (a remote sysop session), whose end would otherwise
                // abort the socket and leave trsock naming a freed number.
                if (Cmdpp != nullptr)
                    sockowner(s, Cmdpp);
                if (ifp->trsock >= 0 && !trace_consolesock(ifp->trsock))
                    close_s(ifp->trsock);
                ifp->trsock = s;
                ifp->trfile = k_strdup(argv[3]);
            }
        }
    }
    k_tputs((trace_status(ifp) + pcap_status(ifp)).c_str());
    return 0;
}

int dostrace(int argc, char *argv[], void *) {
    if (trace_session_out() == -2)
        argc = 1; // nowhere to send them: only show
    return setbool(&Tracesession, "Trace to session", argc, argv);
}

// Buffered text on sockets: formatted output, character and line input,
// end-of-line translation, flushing, and the socket listing commands.
//
// Output: usprintf() -> usputs() / usputc() -> obuf (8192 bytes) ->
// usflush() -> send_mbuf(). Input: recvline() -> recvchar() -> rrecvchar()
// -> ibuf <- recv_mbuf(). All of it runs in the calling process and waits
// only inside send_mbuf (flow control) and recv_mbuf (no data); after every
// such call the socket is looked up again, because another process may have
// closed it meanwhile. A watching process (`look`) gets a copy of what is
// written and read.
#include "socket/sockio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockint.h"

int (*Stdout_hook)(void);
void (*Status_text_hook)(const char *text);

// eol holds up to three characters and need not be NUL-terminated.
static size_t eol_len(const struct usock *up) {
    return strnlen(up->eol, sizeof up->eol);
}

// The watcher's output socket, or -1. A socket never copies to itself.
static int look_output(const struct usock *up, int s) {
    if (up->look == nullptr || up->look->output == s)
        return -1;
    return up->look->output;
}

static struct mbuf *obuf_get(struct usock *up) {
    if (up->obuf == nullptr)
        up->obuf = ambufw(OBUFSIZE);
    return up->obuf;
}

// One byte into obuf, or through the compressor. Returns the socket again
// (the compressor may yield), or null if it has gone.
static struct usock *obuf_put(int s, struct usock *up, char c) {
    if (up->zout != nullptr) {
        obuf_get(up);
        lzwencode(s, c);
        return itop(s);
    }
    struct mbuf *bp = obuf_get(up);
    bp->data[bp->cnt++] = c;
    return up;
}

// Format into a buffer that grows with the text. The result is heap memory
// when it did not fit `small`; *len receives its length (-1 on a bad format).
static char *format_text(char *small, size_t smallsize, int *len, const char *fmt, va_list args) {
    va_list ap;
    va_copy(ap, args);
    int n = vsnprintf(small, smallsize, fmt, ap);
    va_end(ap);
    *len = n;
    if (n < 0 || static_cast<size_t>(n) < smallsize)
        return small;
    char *big = static_cast<char *>(mallocw(static_cast<size_t>(n) + 1));
    va_copy(ap, args);
    vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    return big;
}

// --- output ---

int usputc(int s, int c) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    const uint64_t serial = up->serial;
    c &= 0xff;
    if (up->flag == SOCK_ASCII && c == '\n') {
        char eol[sizeof up->eol];
        size_t n = eol_len(up);
        memcpy(eol, up->eol, n);
        for (size_t i = 0; i < n && up != nullptr && up->serial == serial; i++)
            up = obuf_put(s, up, eol[i]);
    } else {
        up = obuf_put(s, up, static_cast<char>(c));
    }
    if (up == nullptr || up->serial != serial) // the compressor may yield
        return fail(EBADF);
    if ((up->flush >= 0 && c == (up->flush & 0xff)) ||
        (up->obuf != nullptr && up->obuf->cnt >= OBUFSIZE - 9)) {
        if (usflush(s) == -1)
            return -1;
        if ((up = sock_again(s, serial)) == nullptr)
            return c;
    }
    int w = look_output(up, s);
    if (w != -1)
        usputc(w, c);
    return c;
}

// Text for the standard-output socket is shown in the trace session, or in
// the command session when there is no trace session.
static int stdout_target(int s) {
    if (s == -1 || s != stdoutSock || Stdout_hook == nullptr)
        return s;
    int to = Stdout_hook();
    return to != -1 ? to : s;
}

int usputs(int s, const char *buf) {
    s = stdout_target(s);
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (buf == nullptr)
        return 0;
    const uint64_t serial = up->serial;
    if (up->zout != nullptr) {
        // Every byte goes through the compressor; usputc copies to the watcher.
        for (const char *p = buf; *p != '\0'; p++)
            if (usputc(s, static_cast<unsigned char>(*p)) == -1)
                return -1;
        return 0;
    }

    const size_t total = strlen(buf);
    const char *p = buf;
    const char *const end = buf + total;
    while (p < end) {
        struct mbuf *bp = obuf_get(up);
        const bool ascii = up->flag == SOCK_ASCII;
        const size_t elen = ascii ? eol_len(up) : 0;
        size_t room = OBUFSIZE - bp->cnt;
        if (ascii && *p == '\n') {
            if (room >= elen) {
                memcpy(bp->data + bp->cnt, up->eol, elen);
                bp->cnt = static_cast<uint16_t>(bp->cnt + elen);
                p++;
                room -= elen;
            } else {
                room = 0; // the whole sequence goes into the next buffer
            }
        } else if (room > 0) {
            size_t run = static_cast<size_t>(end - p);
            if (ascii) {
                const void *lf = memchr(p, '\n', run);
                if (lf != nullptr)
                    run = static_cast<size_t>(static_cast<const char *>(lf) - p);
            }
            if (run > room)
                run = room;
            memcpy(bp->data + bp->cnt, p, run);
            bp->cnt = static_cast<uint16_t>(bp->cnt + run);
            p += run;
            room -= run;
        }
        if (room == 0 || (ascii && room < elen)) {
            if (usflush(s) == -1)
                return -1;
            if ((up = sock_again(s, serial)) == nullptr)
                return -1;
        }
    }
    if (up->flush >= 0 && memchr(buf, up->flush & 0xff, total) != nullptr) {
        if (usflush(s) == -1)
            return -1;
        if ((up = sock_again(s, serial)) == nullptr)
            return 0;
    }
    int w = look_output(up, s);
    if (w != -1)
        usputs(w, buf);
    return 0;
}

int usvprintf(int s, const char *fmt, va_list args) {
    if (strchr(fmt, '%') == nullptr)
        return usputs(s, fmt) == -1 ? -1 : static_cast<int>(strlen(fmt));
    // Deliberate: no length limit and no restart for long results. Many of
    // these lines carry text a remote peer chose; the buffer grows instead.
    char small[256];
    int n;
    char *text = format_text(small, sizeof small, &n, fmt, args);
    if (n < 0)
        return fail(EINVAL);
    int r = usputs(s, text);
    if (text != small)
        k_free(text);
    return r == -1 ? -1 : n;
}

int usprintf(int s, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = usvprintf(s, fmt, args);
    va_end(args);
    return r;
}

int tprintf(const char *fmt, ...) {
    if (Curproc == nullptr)
        return fail(EBADF);
    va_list args;
    va_start(args, fmt);
    int r = usvprintf(Curproc->output, fmt, args);
    va_end(args);
    return r;
}

int tputc(int c) {
    return Curproc == nullptr ? fail(EBADF) : usputc(Curproc->output, c);
}

int k_tputs(const char *buf) {
    return Curproc == nullptr ? fail(EBADF) : usputs(Curproc->output, buf);
}

int tflush(void) {
    return Curproc == nullptr ? fail(EBADF) : usflush(Curproc->output);
}

int tfprintf(FILE *fp, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r;
    if (fp == stdout)
        r = Curproc == nullptr ? fail(EBADF) : usvprintf(Curproc->output, fmt, args);
    else
        r = vfprintf(fp, fmt, args);
    va_end(args);
    return r;
}

int tcmdprintf(const char *fmt, ...) {
    // Deliberate: no length limit and no restart, as for usvprintf.
    char small[256];
    int n;
    va_list args;
    va_start(args, fmt);
    char *text = format_text(small, sizeof small, &n, fmt, args);
    va_end(args);
    if (n < 0)
        return fail(EINVAL);
    if (Status_text_hook != nullptr)
        Status_text_hook(text);
    if (text != small)
        k_free(text);
    return n;
}

int usflush(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (up->obuf == nullptr) {
        int w = look_output(up, s);
        if (w != -1)
            usflush(w);
        return 0;
    }
    if (up->zout != nullptr)
        lzwflush(up);
    struct mbuf *bp = up->obuf;
    up->obuf = nullptr;
    if (bp->cnt == 0) {
        free_p(bp);
        return 0;
    }
    return send_mbuf(s, bp, 0, nullptr, 0);
}

// --- input ---

int rrecvchar(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    const uint64_t serial = up->serial;
    for (;;) {
        if (up->zin != nullptr) {
            int c = lzwdecode(up);
            if (c >= 0)
                return c;
            if (c == -2)
                return -1; // the peer broke the compressed stream (EPROTO)
        } else if (up->ibuf != nullptr) {
            const int c = pullchar(&up->ibuf);
            // The LF or NUL completing a line end recvchar() already
            // returned (see recvchar) is not data.
            const bool eaten = c != -1 && up->crseen && (c == '\n' || c == '\0');
            if (c != -1)
                up->crseen = 0;
            if (up->ibuf == nullptr && sock_drained(s))
                return eaten ? -1 : c; // the last byte of a marked end
            if (c != -1 && !eaten)
                return c;
            continue; // dropped, or ibuf held only empty mbufs
        }
        // More input is needed. Whatever the expander left unconsumed stays
        // in front of the new data.
        struct mbuf *held = up->ibuf;
        up->ibuf = nullptr;
        struct mbuf *bp = nullptr;
        int r = sock_recv(s, &bp, 0, nullptr, nullptr, true);
        if ((up = sock_again(s, serial)) == nullptr) {
            free_p(held);
            free_p(bp);
            return -1;
        }
        if (r <= 0) {
            free_p(bp);
            up->ibuf = held;
            return -1;
        }
        if (held != nullptr) {
            struct mbuf *tail = held;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = bp;
            bp = held;
        }
        up->ibuf = bp;
    }
}

int recvchar(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    const uint64_t serial = up->serial;
    // At most two passes: a dropped byte clears crseen, which only a return
    // sets again.
    for (;;) {
        // Taken before the read: the read that drains a marked end closes it.
        bool ascii = up->flag == SOCK_ASCII;
        bool pair = eol_len(up) > 1;
        int eol0 = static_cast<unsigned char>(up->eol[0]);
        int c = rrecvchar(s);
        if (c == -1)
            return -1;
        if ((up = sock_again(s, serial)) != nullptr) {
            ascii = up->flag == SOCK_ASCII;
            pair = eol_len(up) > 1;
            eol0 = static_cast<unsigned char>(up->eol[0]);
            // Only expanded (LZW) input gets here with crseen still set;
            // plain bytes were checked as they left ibuf or a new unit.
            if (up->crseen) {
                up->crseen = 0;
                if (c == '\n' || c == '\0')
                    continue;
            }
        }
        if (ascii && pair && c == eol0) {
            // Deliberate: the byte after the carriage return is not waited
            // for nor swallowed blindly. Only a following LF or NUL (the
            // rest of a CR LF or of telnet's bare CR NUL) is dropped,
            // whenever it arrives; any other byte is data.
            if (up != nullptr) {
                up->crseen = 1;
                int w = look_output(up, s);
                if (w != -1) {
                    usputc(w, '\n');
                    usflush(w);
                }
            }
            return '\n';
        }
        int w = up == nullptr ? -1 : look_output(up, s);
        if (w != -1)
            usputc(w, c);
        return c;
    }
}

int recvline(int s, char *buf, unsigned len) {
    // Deliberate: len 0 leaves no room even for the terminator; store nothing.
    if (len == 0)
        return 0;
    unsigned cnt = 0;
    for (;;) {
        if (cnt >= len - 1) {
            if (buf != nullptr)
                buf[cnt] = '\0';
            return static_cast<int>(cnt > INT_MAX ? INT_MAX : cnt);
        }
        int c = recvchar(s);
        if (c == -1) {
            if (buf != nullptr)
                buf[cnt] = '\0';
            return -1;
        }
        if (buf != nullptr)
            buf[cnt] = static_cast<char>(c);
        cnt++;
        if (c == '\n') {
            if (buf != nullptr)
                buf[cnt] = '\0';
            return static_cast<int>(cnt);
        }
    }
}

// Kinds whose units are pieces of one byte stream, not messages.
static bool is_stream(const struct usock *up) {
    switch (up->type) {
    case TYPE_TCP:
    case TYPE_AX25I:
    case TYPE_NETROML4:
    case TYPE_LOCAL_STREAM:
        return true;
    default:
        return false;
    }
}

int k_recvfrom(int s, char *buf, int len, int flags, char *from, int *fromlen) {
    if (len == 0)
        return 0;
    if (len < 0)
        return fail(EINVAL);
    if (buf == nullptr)
        return fail(EFAULT);
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    const uint64_t serial = up->serial;
    const bool stream = is_stream(up);
    struct mbuf *bp = nullptr;
    int r = sock_recv(s, &bp, flags, from, fromlen, stream);
    if (r <= 0) {
        free_p(bp);
        return r;
    }
    int n = 0;
    while (n < len && bp != nullptr) {
        int want = len - n > 65535 ? 65535 : len - n;
        uint16_t got = pullup(&bp, buf + n, static_cast<uint16_t>(want));
        if (got == 0)
            break;
        n += got;
    }
    if (stream) {
        // Deliberate: what did not fit stays in ibuf for the next read. A
        // stream has no units a reader could know to size its buffer for,
        // so cutting one would lose data in the middle of the stream.
        if (bp != nullptr && (up = sock_again(s, serial)) != nullptr) {
            struct mbuf *tail = bp;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = up->ibuf;
            up->ibuf = bp;
            return n;
        }
        if (bp == nullptr)
            sock_drained(s); // all taken: a marked end closes now
    }
    free_p(bp); // a datagram's rest is discarded
    return n;
}

int k_recv(int s, char *buf, int len, int flags) {
    return k_recvfrom(s, buf, len, flags, nullptr, nullptr);
}

int k_sendto(int s, const char *buf, int len, int flags, const char *to, int tolen) {
    if (len < 0)
        return fail(EINVAL);
    if (len > 65535)
        return fail(EMSGSIZE); // one packet, and packet lengths are 16-bit
    if (buf == nullptr && len != 0)
        return fail(EFAULT);
    struct mbuf *bp = qdata(buf != nullptr ? buf : "", static_cast<uint16_t>(len));
    return send_mbuf(s, bp, flags, to, tolen);
}

int k_send(int s, const char *buf, int len, int flags) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    if (up->peername == nullptr)
        return fail(ENOTCONN);
    // A copy: the peer name may be replaced while the send waits.
    char to[SOCKSIZE] = {};
    int tolen = up->peernamelen < SOCKSIZE ? up->peernamelen : SOCKSIZE;
    memcpy(to, up->peername, static_cast<size_t>(tolen));
    return k_sendto(s, buf, len, flags, to, tolen);
}

int keywait(const char *prompt, int flush) {
    if (Curproc == nullptr)
        return fail(EBADF);
    const int in = Curproc->input;
    const int out = Curproc->output;
    if (flush && socklen(in, 0) > 0)
        recv_mbuf(in, nullptr, 0, nullptr, nullptr); // typed ahead: discard
    if (prompt == nullptr)
        prompt = "Hit enter to continue";
    usputs(out, prompt);
    usflush(out);
    int c = recvchar(in);
    const size_t n = strlen(prompt);
    std::string erase(n, '\b');
    erase.append(n, ' ');
    erase.append(n, '\b');
    usputs(out, erase.c_str());
    usflush(out);
    return c;
}

// --- settings ---

int seteol(int s, const char *seq) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    memset(up->eol, 0, sizeof up->eol);
    if (seq != nullptr)
        memcpy(up->eol, seq, strnlen(seq, sizeof up->eol));
    return 0;
}

int sockmode(int s, int mode) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    const uint64_t serial = up->serial;
    usflush(s); // what was written so far keeps the old translation
    if ((up = sock_again(s, serial)) == nullptr)
        return -1;
    int prev = up->flag;
    if (mode == SOCK_BINARY || mode == SOCK_ASCII)
        up->flag = mode;
    return prev;
}

int k_setflush(int s, int c) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    int prev = up->flush;
    up->flush = c;
    return prev;
}

int sockblock(int s, int value) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return fail(EBADF);
    int prev = up->noblock;
    up->noblock = static_cast<char>(value);
    return prev;
}

// --- printable forms ---


char *psocket(const void *addr) {
    // Formatted in full, then cut to what the buffer holds.
    static char buf[30];
    char text[64] = "";
    if (addr != nullptr) {
        const char *a = static_cast<const char *>(addr);
        int16_t family;
        memcpy(&family, a, sizeof family);
        const struct sockfamily *ops;
        if (family == AF_FILE_K)
            snprintf(text, sizeof text, "%.29s", a + 2);
        else if ((ops = sockfamily_get(family)) != nullptr && ops->format != nullptr)
            ops->format(a, text, sizeof text);
        // local sockets have no address to show
    }
    size_t n = strnlen(text, sizeof buf - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

static struct {
    const char *const *texts;
    unsigned n;
} Sockreasons[TYPE_FILE + 1];

void sockreasons_set(int type, const char *const *texts, unsigned n) {
    if (type > 0 && type <= TYPE_FILE) {
        Sockreasons[type].texts = texts;
        Sockreasons[type].n = n;
    }
}

const char *sockerr(int s) {
    struct usock *up = itop(s);
    if (up == nullptr) {
        errno = EBADF;
        return "Bad socket";
    }
    unsigned reason = static_cast<unsigned char>(up->errcodes[0]);
    const int type = up->type;
    if (type > 0 && type <= TYPE_FILE && Sockreasons[type].texts != nullptr)
        return up->cb.p != nullptr ? nullptr : smsg(Sockreasons[type].texts, Sockreasons[type].n, reason);
    errno = EOPNOTSUPP;
    return nullptr;
}

const char *sockstate(int s) {
    struct usock *up = itop(s);
    if (up == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    switch (up->type) {
    case TYPE_TCP:
    case TYPE_AX25I:
    case TYPE_NETROML4:
        if (up->cb.p == nullptr) {
            errno = ENOTCONN;
            return nullptr;
        }
        if (const struct sockproto *ops = sockproto_get(up->type); ops != nullptr && ops->state)
            return ops->state(up);
        errno = EOPNOTSUPP;
        return nullptr;
    default:
        errno = EOPNOTSUPP;
        return nullptr;
    }
}

// --- commands ---

static unsigned long handle(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

static int sock_detail(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return tprintf("Socket not in use\n") == -1 ? -1 : 0;
    if (tprintf("%s %8.8lx %s", Socktypes[static_cast<int>(up->type)], handle(up->cb.p),
                up->flag == SOCK_ASCII ? "ascii" : "binary") == -1)
        return -1;
    size_t n = eol_len(up);
    if (n != 0) {
        tprintf(" eol seq:");
        for (size_t i = 0; i < n; i++)
            tprintf(" %02x", static_cast<unsigned char>(up->eol[i]));
    }
    const uint64_t serial = up->serial;
    const char *since = ctime(&up->created);
    tprintf("  Refcnt: %d  Since: %s", up->refcnt, since != nullptr ? since : "\n");
    if ((up = sock_again(s, serial)) == nullptr) // the prints may have waited
        return 0;
    if (up->cb.p != nullptr) {
        switch (up->type) {
        case TYPE_RAW:
        case TYPE_LOCAL_DGRAM:
            tprintf("Inqlen: %d packets\n", socklen(s, 0));
            tprintf("Outqlen: %d packets\n", socklen(s, 1));
            break;
        case TYPE_LOCAL_STREAM:
            tprintf("Inqlen: %d bytes\n", socklen(s, 0));
            tprintf("Outqlen: %d bytes\n", socklen(s, 1));
            break;
        case TYPE_FILE:
            tprintf("File: %s\n", up->name != nullptr ? up->name : "");
            break;
        default:
            if (const struct sockproto *ops = sockproto_get(up->type); ops && ops->status)
                ops->status(up);
            break;
        }
    }
    if ((up = sock_again(s, serial)) == nullptr)
        return 0;
    if (up->zout != nullptr)
        tprintf("Compressed %ld bytes.\n", static_cast<long>(up->zout->cnt));
    if (up->zin != nullptr)
        tprintf("Decompressed %ld bytes.\n", static_cast<long>(up->zin->cnt));
    return 0;
}

int dosock(int argc, char *argv[], void *) {
    if (argc > 1)
        return sock_detail(atoi(argv[1]));
    if (tprintf("S#  Type    PCB      Remote socket         Owner\n") == -1)
        return 0;
    // By number: printing may wait, and the list may change meanwhile.
    for (int s = getnextsocket(0); s != -1; s = getnextsocket(s)) {
        struct usock *up = itop(s);
        // A dead owner's record may have been freed: show only its identity.
        const char *owner = "?";
        if (sock_proclive(up->owner) && up->owner->name != nullptr)
            owner = up->owner->name;
        if (tprintf("%3d %-8s%8.8lx %-22s%8.8lx %-10s\n", s, Socktypes[static_cast<int>(up->type)],
                    handle(up->cb.p), up->peername != nullptr ? psocket(up->peername) : "",
                    handle(up->owner), owner) == -1)
            break; // the listener went away
    }
    return 0;
}

int dokicksocket(int argc, char *argv[], void *) {
    if (argc < 2)
        return 1;
    int s = atoi(argv[1]);
    struct usock *up = itop(s);
    if (up == nullptr) {
        tprintf("Socket not in use\n");
        return 0;
    }
    switch (up->type) {
    case TYPE_TCP:
    case TYPE_AX25I:
    case TYPE_NETROML4:
        if (sockkick(s) == -1)
            tprintf("Kick not successfull\n");
        break;
    default:
        break; // nothing to retransmit
    }
    return 0;
}

// Line 3 of the status display: the retransmission timer of the current
// session's connection, as its kind shows it.
void sock_status_timer(int s, char *buf, size_t size) {
    if (size == 0)
        return;
    buf[0] = '\0';
    const struct usock *up = itop(s);
    if (up == nullptr || up->cb.p == nullptr)
        return;
    if (const struct sockproto *ops = sockproto_get(up->type); ops != nullptr && ops->timer)
        ops->timer(up, buf, size);
}

// ---- the kernel's stream hooks ----

static int kernel_vprintf(const char *fmt, va_list args) {
    if (Curproc == nullptr)
        return fail(EBADF);
    return usvprintf(Curproc->output, fmt, args);
}

// A dying process gives up the sockets it owns and its references to its
// input and output.
static void sock_procdied(struct proc *pp) {
    freesock(pp);
    if (pp->input != -1)
        close_s(pp->input);
    if (pp->output != -1)
        close_s(pp->output);
    pp->input = pp->output = -1;
}

// Set before main() so the kernel prints and frees through the stream layer
// in every program that links it.
static const bool Kernel_hooks_set = [] {
    Kernel_vprintf = kernel_vprintf;
    Sock_use_hook = [](int s) { usesock(s); };
    Sock_died_hook = sock_procdied;
    return true;
}();

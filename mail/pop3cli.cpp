// The POP3 client: `popmail` entries, their timers and time windows, and
// the poll that moves a server's messages into a local mail area.
//
// popmail addserver -> entry -> its timer -> mailtick() (timer process)
//   window open -> process "POP3 Client" -> pop3_job():
//     connect -> banner -> USER -> PASS -> STAT -> [XLZW]
//     per message: RETR -> store in the local area (mbx_deliver) -> DELE
//     QUIT (the server removes exactly the stored messages) -> close
//   -> the entry's timer again.
#include "mail/pop3.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "console/main.h"
#include "dns/domain.h"
#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mailbox/mailbox.h"
#include "mailbox/store.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define POP3CLI_STACK 2048
#define POP3CLI_WAIT_MS 120000 // for the connection and for each reply
#define POP3CLI_MSGMAX (16L * 1024 * 1024) // bytes of one fetched message
#define POP3CLI_PASSLEN 19

struct popserv_ent *Popservers;

int pop_window_open(int now, int low, int high) {
    if (low < 0 || high < 0)
        return 1;
    if (low < high)
        return now >= low && now < high;
    return now >= low || now < high;
}

static void pop_restart(struct popserv_ent *e) {
    if (e->timer.duration > 0)
        start_timer(&e->timer);
}

static void pop_free(struct popserv_ent *e) {
    stop_timer(&e->timer);
    k_free(e->name);
    k_free(e->username);
    if (e->password != nullptr) {
        // Deliberate: the password never outlives its entry in memory; it is
        // never listed, logged or written to a file.
        memset(e->password, 0, strlen(e->password));
        k_free(e->password);
    }
    k_free(e->mailbox);
    k_free(e);
}

// --- the poll ---

// One reply line of at most POP3_REPLYLEN characters, under the wait; the
// rest of a longer line is dropped. -1 when the connection ended.
static int pop_getreply(int s, char *buf, const struct popserv_ent *e, const char *what) {
    k_alarm(POP3CLI_WAIT_MS);
    int n = recvline(s, buf, POP3_REPLYLEN + 1);
    if (n > 0 && buf[n - 1] != '\n') {
        int c;
        while ((c = recvchar(s)) != -1 && c != '\n')
            ;
        if (c == -1)
            n = -1;
    }
    k_alarm(0);
    if (n == -1) {
        if (Poptrace >= 2)
            log(s, "receive error for %s response", what);
        return -1;
    }
    buf[strcspn(buf, "\r\n")] = '\0';
    if (Poptrace >= 3)
        log(s, "%s <== %s", e->name, buf);
    return 0;
}

static int pop_command(int s, char *buf, const struct popserv_ent *e, const char *what,
                       const char *fmt, ...) __attribute__((format(printf, 5, 6)));
static int pop_command(int s, char *buf, const struct popserv_ent *e, const char *what,
                       const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    usvprintf(s, fmt, ap);
    va_end(ap);
    usflush(s);
    if (pop_getreply(s, buf, e, what) == -1 || buf[0] == '-')
        return -1;
    return 0;
}

static std::string rfcdate(time_t t) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const mons[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %.2d %s %04d %02d:%02d:%02d %.3s\n", days[tm.tm_wday],
             tm.tm_mday, mons[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
    return buf;
}

// The message after a "+" answer to RETR, as the store keeps it: envelope,
// trace header, the lines with dots undone and "From " escaped, one extra
// empty line. 0, or -1 when the connection failed or the message is too big
// to hold (the rest is then not read: the poll ends).
static int pop_fetch(int s, const struct popserv_ent *e, std::string &text) {
    time_t now = time(nullptr);
    char ct[32];
    ctime_r(&now, ct);
    ct[strcspn(ct, "\n")] = '\0';
    char head[512];
    snprintf(head, sizeof head, "From POP3@%s %s\nReceived: by %s (%s) with POP3\n\tid AA%ld ; ",
             e->name, ct, Hostname != nullptr ? Hostname : "", "KROV2.0", get_msgid());
    text = head;
    text += rfcdate(now);
    char buf[1024];
    bool linestart = true;
    int lines = 0;
    for (;;) {
        k_alarm(POP3CLI_WAIT_MS);
        int n = recvline(s, buf, sizeof buf);
        k_alarm(0);
        if (n == -1) {
            log(s, "POP receive error %d after %d lines", errno, lines);
            return -1;
        }
        const char *p = buf;
        bool ends = n > 0 && buf[n - 1] == '\n';
        if (linestart) {
            if (strcmp(buf, ".\n") == 0 || strcmp(buf, ".\r\n") == 0 || strcmp(buf, ".") == 0)
                break;
            if (buf[0] == '.')
                p++;
            if (strncmp(p, "From ", 5) == 0)
                text += '>';
            lines++;
            if (Poptrace >= 4)
                log(s, "<==%s", p);
        }
        text += p;
        // Deliberate: a message too big to hold ends the poll (it stays on
        // the server) instead of growing without bound.
        if (static_cast<long>(text.size()) > POP3CLI_MSGMAX) {
            log(s, "POP write error %d after %d lines", EFBIG, lines);
            return -1;
        }
        linestart = ends;
    }
    if (!linestart)
        text += '\n';
    text += '\n';
    if (Poptrace >= 3)
        log(s, "received %d lines", lines);
    return 0;
}

static void pop3_job(int, void *p1, void *) {
    auto *e = static_cast<struct popserv_ent *>(p1);
    char *buf = static_cast<char *>(mallocw(POP3_REPLYLEN + 2));
    int s = -1, stored = 0;
    int32 addr = resolve(e->name);
    if (addr == 0) {
        log(-1, "POP3 can't resolve host '%s'", e->name);
        goto done;
    }
    {
        s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
        struct sockaddr_in_k sin = {};
        sin.sin_family = AF_INET_K;
        sin.sin_addr = static_cast<uint32_t>(addr);
        sin.sin_port = POP3_PORT;
        k_alarm(POP3CLI_WAIT_MS);
        int r = s == -1 ? -1 : k_connect(s, reinterpret_cast<char *>(&sin), SOCKSIZE);
        k_alarm(0);
        if (r == -1) {
            if (Poptrace >= 2)
                log(s, "POP3 Connect failed: %s", s != -1 ? sockerr(s) : strerror(errno));
            goto done;
        }
    }
    log(s, "POP3 Connected to mailhost %s", e->name);
    sockmode(s, SOCK_ASCII);
    if (pop_getreply(s, buf, e, "banner") == -1 || buf[0] == '-')
        goto quit;
    if (pop_command(s, buf, e, "USER", "USER %s\n", e->username) == -1 ||
        pop_command(s, buf, e, "PASS", "PASS %s\n", e->password) == -1 ||
        pop_command(s, buf, e, "STAT", "STAT\n") == -1)
        goto quit;
    {
        int count = 0, size = 0;
        sscanf(buf, "+OK %d %d", &count, &size);
        if (Poptrace >= 1)
            log(s, "POP3 status %s", buf);
        if (count > 0 && Popuselzw) {
            usprintf(s, "XLZW %d %d\n", Lzwbits, Lzwmode);
            usflush(s);
            if (pop_getreply(s, buf, e, "XLZW") == -1)
                goto done;
            int bits, mode;
            if (sscanf(buf, "+OK lzw %d %d", &bits, &mode) == 2) {
                if (bits != Lzwbits || mode != Lzwmode) {
                    bits = 9;
                    mode = 0;
                }
                lzwinit(s, bits, mode);
            }
        }
        for (int i = 1; i <= count; i++) {
            usprintf(s, "RETR %d\n", i);
            usflush(s);
            if (pop_getreply(s, buf, e, "RETR") == -1)
                goto done;
            if (buf[0] != '+')
                continue;
            std::string text;
            if (pop_fetch(s, e, text) == -1)
                goto done;
            // Deliberate: each message is stored locally before its DELE is
            // sent, and a message that cannot be stored ends the fetching:
            // QUIT then removes on the server exactly the messages stored.
            if (mbx_deliver(e->mailbox, text.data(), text.size()) == -1) {
                log(s, "POP3 can't store into %s: %s", e->mailbox, strerror(errno));
                break;
            }
            stored++;
            if (pop_command(s, buf, e, "DELE", "DELE %d\n", i) == -1)
                goto done; // without QUIT the server keeps every message
        }
    }
quit:
    usputs(s, "QUIT\n");
    usflush(s);
    pop_getreply(s, buf, e, "QUIT");
    if (stored > 0 && Poptrace >= 1) {
        int out = console_output();
        if (out >= 0) {
            usprintf(out, "New mail arrived for %s from mailhost %s%c\n", e->mailbox, e->name,
                     Popquiet ? ' ' : '\007');
            usflush(out);
        }
    }
done:
    log(s, "POP3 daemon exiting");
    if (s != -1)
        close_s(s);
    k_free(buf);
    e->job = nullptr;
    if (e->proto == nullptr) // dropped while polling
        pop_free(e);
    else
        pop_restart(e);
}

void mailtick(void *arg) {
    auto *e = static_cast<struct popserv_ent *>(arg);
    if (e->job != nullptr)
        return;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (!pop_window_open(tm.tm_hour * 100 + tm.tm_min, e->lowtime, e->hightime)) {
        if (Poptrace >= 2)
            log(-1, "%s window to '%s' not open", e->proto, e->name);
        pop_restart(e);
        return;
    }
    e->job = newproc("POP3 Client", POP3CLI_STACK, pop3_job, 0, e, nullptr, 0);
    if (e->job == nullptr)
        pop_restart(e);
}

// --- popmail ---

static struct popserv_ent *pop_find(const char *name, const char *user) {
    for (struct popserv_ent *e = Popservers; e != nullptr; e = e->next)
        if (strcasecmp(e->name, name) == 0 && (user == nullptr || strcmp(e->username, user) == 0))
            return e;
    return nullptr;
}

// "hh:mm-hh:mm" into two hhmm values; false when it is not one.
static bool pop_window(const char *s, int *low, int *high) {
    int h1, m1, h2, m2;
    char tail;
    if (sscanf(s, "%d:%d-%d:%d%c", &h1, &m1, &h2, &m2, &tail) != 4)
        return false;
    if (h1 < 0 || h1 > 24 || h2 < 0 || h2 > 24 || m1 < 0 || m1 > 59 || m2 < 0 || m2 > 59)
        return false;
    *low = h1 * 100 + m1;
    *high = h2 * 100 + m2;
    return true;
}

static int doadds(int argc, char *argv[], void *) {
    const char *host = argv[1];
    int32 addr = resolve(host);
    if (addr == 0) {
        tprintf("Unknown host %s\n", host);
        return 1;
    }
    int i = 2;
    long secs = 0;
    int low = -1, high = -1;
    if (i < argc && isdigit(static_cast<unsigned char>(argv[i][0])) && strchr(argv[i], ':') == nullptr)
        secs = atol(argv[i++]);
    if (i < argc && isdigit(static_cast<unsigned char>(argv[i][0])) && pop_window(argv[i], &low, &high))
        i++;
    if (i >= argc) {
        tprintf("%s protocol\n", "popmail: Missing");
        return 1;
    }
    if (strcasecmp(argv[i], "pop3") != 0) {
        tprintf("unrecognized protocol '%s'\n", argv[i]);
        return 1;
    }
    i++;
    if (i >= argc) {
        tprintf("%s mailbox\n", "popmail: Missing");
        return 1;
    }
    const char *mailbox = argv[i++];
    if (i >= argc) {
        tprintf("%s username\n", "popmail: Missing");
        return 1;
    }
    const char *user = argv[i++];
    char pass[POP3CLI_PASSLEN + 2] = "";
    if (i < argc) {
        snprintf(pass, sizeof pass, "%s", argv[i]);
    } else {
        if (!from_console()) {
            tprintf("%s password\n", "popmail: Missing");
            return 1;
        }
        tprintf("Enter POP password: ");
        tflush();
        if (recvline(Curproc->input, pass, sizeof pass) <= 0)
            return 1;
        pass[strcspn(pass, "\r\n")] = '\0';
    }
    // Deliberate: the local area is a plain area name, so a poll can never
    // write outside the spool.
    if (!pop_areaname_ok(mailbox)) {
        tprintf("popmail: bad mailbox name '%s'\n", mailbox);
        return 1;
    }
    auto *e = static_cast<struct popserv_ent *>(callocw(1, sizeof(struct popserv_ent)));
    e->name = k_strdup(host);
    e->proto = "pop3";
    e->lowtime = low;
    e->hightime = high;
    e->username = k_strdup(user);
    e->password = k_strdup(pass);
    memset(pass, 0, sizeof pass);
    e->mailbox = k_strdup(mailbox);
    e->timer.func = mailtick;
    e->timer.arg = e;
    set_timer(&e->timer, static_cast<uint32>(secs) * 1000);
    e->next = Popservers;
    Popservers = e;
    pop_restart(e);
    return 0;
}

static int dodrops(int argc, char *argv[], void *) {
    struct popserv_ent *e = pop_find(argv[1], argc > 2 ? argv[2] : nullptr);
    if (e == nullptr) {
        tprintf("No such server enabled.\n");
        return 1;
    }
    for (struct popserv_ent **pp = &Popservers; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            break;
        }
    }
    stop_timer(&e->timer);
    if (e->job != nullptr)
        e->proto = nullptr; // the running poll frees it when it ends
    else
        pop_free(e);
    return 0;
}

static int dokicks(int argc, char *argv[], void *) {
    struct popserv_ent *e = pop_find(argv[1], argc > 2 ? argv[2] : nullptr);
    if (e == nullptr) {
        tprintf("No such server enabled.\n");
        return 1;
    }
    if (e->job == nullptr) {
        stop_timer(&e->timer);
        mailtick(e);
    }
    return 0;
}

static int dolists(int, char *[], void *) {
    for (struct popserv_ent *e = Popservers; e != nullptr; e = e->next) {
        char win[32] = "";
        if (e->lowtime >= 0)
            snprintf(win, sizeof win, " %02d:%02d-%02d:%02d", e->lowtime / 100, e->lowtime % 100,
                     e->hightime / 100, e->hightime % 100);
        if (tprintf("%-32s (%lu/%lu%s) %s %s\n", e->name,
                    static_cast<unsigned long>(read_timer(&e->timer) / 1000),
                    static_cast<unsigned long>(dur_timer(&e->timer) / 1000), win, e->proto,
                    e->username) == -1)
            break;
    }
    return 0;
}

static int domlzw(int argc, char *argv[], void *) {
    return setbool(&Popuselzw, "pop lzw", argc, argv);
}
static int domquiet(int argc, char *argv[], void *) {
    return setbool(&Popquiet, "mail quiet", argc, argv);
}
static int domtrace(int argc, char *argv[], void *) {
    return setint(&Poptrace, "mail tracing", argc, argv);
}

static const struct cmds Mailcmds[] = {
    {"addserver", doadds, 0, 2,
     "popmail addserver <mailserver> [<seconds>] [hh:mm-hh:mm] pop3 <mailbox> <username> <password>"},
    {"dropserver", dodrops, 0, 2, "popmail dropserver <mailserver> [<username>]"},
    {"kick", dokicks, 0, 2, "popmail kick <mailserver> [<username>]"},
    {"list", dolists, 0, 0, nullptr},
    {"lzw", domlzw, 0, 0, nullptr},
    {"quiet", domquiet, 0, 0, nullptr},
    {"trace", domtrace, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dopopmail(int argc, char *argv[], void *p) {
    return subcmd(Mailcmds, argc, argv, p);
}

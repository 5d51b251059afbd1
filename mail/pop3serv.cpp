// The POP3 server: one process "POP3 Server" per connection.
//
// popserv(): greeting -> command loop (recvline under the idle alarm)
//   state 1 authorisation: USER, PASS (popusers file), QUIT
//     PASS ok -> pop_openfolder(): area lock (held to the end), initnotes()
//   state 2 transaction: STAT LIST RETR TOP DELE NOOP LAST RSET QUIT
//     QUIT -> closenotes() rewrites the area without the DELEted messages
//   state 5 done
// XLZW in any state. The lock is released on every way out.
#include "mail/pop3.h"

#include <crypt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/main.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mailbox/mailbox.h"
#include "mailbox/store.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define POP3_STACK 1536
#define POP_AUTH 1
#define POP_TRANS 2
#define POP_DONE 5
#define POP_LOCKTRIES 16
#define POP_LOCKWAIT_MS 2000
// Deliberate: lines of up to 255 characters (not 79), so that a crypt(3)
// hash (106 characters for SHA-512) fits.
#define POP_USERLINE 255

int Popuselzw = 1;
int Popquiet = 0;
int Poptrace = 1;
// Deliberate: every failed PASS costs the caller this wait, and the third
// failure ends the session, so passwords cannot be guessed at line speed.
int32 Pop_faildelay_ms = 2000;
int Popservcnt;

// One server session.
struct pop_scb {
    int socket;
    int state;
    int locked;       // the area lock is ours
    int deleted;      // some message carries BM_DELETE
    char username[AREALEN + 1];
    int fails;        // failed PASS so far
    int highest;      // highest message retrieved (LAST)
    struct mbx m;     // the area: its per-message table and lock count
};

// --- users file ---

// Equality without an early return, so the time taken tells nothing.
static bool secreteq(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b), n = la > lb ? la : lb;
    unsigned diff = la != lb;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned>((i < la ? static_cast<unsigned char>(a[i]) : 0) ^
                                      (i < lb ? static_cast<unsigned char>(b[i]) : 0));
    return diff == 0;
}

int pop_checkuser(const char *file, const char *user, const char *pass) {
    FILE *fp = fopen(file, "re");
    if (fp == nullptr)
        return -1;
    char line[POP_USERLINE + 2];
    int ok = 0;
    bool skipping = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        // Deliberate: the tail of a line too long for the buffer is skipped,
        // never read as a line (and so as a user) of its own.
        if (skipping) {
            skipping = !whole;
            continue;
        }
        if (!whole && !feof(fp)) {
            skipping = true;
            continue;
        }
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '#')
            continue;
        char *c1 = strchr(line, ':');
        if (c1 == nullptr)
            continue;
        *c1 = '\0';
        if (strcmp(line, user) != 0)
            continue;
        char *pw = c1 + 1;
        char *c2 = strchr(pw, ':');
        if (c2 != nullptr)
            *c2 = '\0';
        if (pw[0] == '$') {
            // Deliberate: a field beginning with "$" is a crypt(3) hash, so
            // the file need not hold passwords in the clear.
            auto *cd = static_cast<struct crypt_data *>(callocw(1, sizeof(struct crypt_data)));
            const char *h = crypt_r(pass, pw, cd);
            ok = h != nullptr && h[0] != '*' && secreteq(h, pw);
            k_free(cd);
        } else {
            ok = secreteq(pw, pass);
        }
        break;
    }
    fclose(fp);
    return ok;
}

int pop_areaname_ok(const char *name) {
    size_t n = strlen(name);
    if (n == 0 || n > AREALEN || name[0] == '.' || strstr(name, "..") != nullptr)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.')
            return 0;
    }
    return 1;
}

// --- the session ---

static void pop_fatal(struct pop_scb *scb, const char *msg) {
    usprintf(scb->socket, "-ERR %s\n", msg);
    log(scb->socket, "POP error with %s: %s (errno=%d)", scb->username, msg, errno);
    scb->state = POP_DONE;
}

static void pop_unlock(struct pop_scb *scb) {
    if (scb->locked) {
        while (scb->m.lockcnt > 0)
            unlockit(&scb->m);
        scb->locked = 0;
    }
}

// Lock the user's area and read its index into the session's table.
static void pop_openfolder(struct pop_scb *scb) {
    struct mbx *m = &scb->m;
    snprintf(m->area, sizeof m->area, "%s", scb->username);
    snprintf(m->name, sizeof m->name, "%.*s", MBXNAME, scb->username);
    m->areatype = isarea(m->area) ? AREA_PUBLIC : AREA_OWN;
    m->user = -1; // nothing of the store's user messages on the POP stream
    m->state = 4; // give up rather than ask when a nested lock is refused
    if (mbx_lockwait(m->area, POP_LOCKTRIES, POP_LOCKWAIT_MS) == -1) {
        pop_fatal(scb, "Can't lock the mail folder");
        return;
    }
    m->lockcnt = 1;
    scb->locked = 1;
    if (initnotes(m) != 0) {
        pop_fatal(scb, "Unable to open folder");
        return;
    }
    usprintf(scb->socket, "+OK you have %d messages\n", m->nmsgs);
    scb->state = POP_TRANS;
}

// The message number of arg; 0 after answering the error.
static int pop_msgno(struct pop_scb *scb, const char *arg) {
    if (arg == nullptr || *arg == '\0') {
        usprintf(scb->socket, "-ERR %s\n", "No message specified");
        return 0;
    }
    char *end;
    long n = strtol(arg, &end, 10);
    if (end == arg || n < 1 || n > scb->m.nmsgs || (scb->m.mbox[n].status & BM_DELETE)) {
        usprintf(scb->socket, "-ERR %s\n", "non-existent or deleted message");
        return 0;
    }
    return static_cast<int>(n);
}

static void pop_totals(struct pop_scb *scb, int *count, long *octets) {
    *count = 0;
    *octets = 0;
    for (int i = 1; i <= scb->m.nmsgs; i++) {
        if (!(scb->m.mbox[i].status & BM_DELETE)) {
            ++*count;
            *octets += scb->m.mbox[i].size;
        }
    }
}

// Send message n: its header lines (and with body < 0 the whole body, else
// at most body lines of it) without the envelope line, dots doubled, then
// the terminating ".". -1 when the message could not be read.
static int pop_sendmsg(struct pop_scb *scb, int n, long body) {
    FILE *fp = mbx_msgopen(&scb->m, n);
    if (fp == nullptr)
        return -1;
    int s = scb->socket;
    long left = scb->m.mbox[n].size;
    char buf[512];
    bool linestart = true, first = true, inheader = true;
    long bodylines = 0;
    while (left > 0) {
        size_t want = sizeof buf;
        if (static_cast<long>(want) > left + 1)
            want = static_cast<size_t>(left) + 1;
        if (fgets(buf, static_cast<int>(want), fp) == nullptr)
            break;
        size_t len = strlen(buf);
        left -= static_cast<long>(len);
        bool ends = len > 0 && buf[len - 1] == '\n';
        if (first && linestart && strncmp(buf, "From ", 5) == 0) {
            // The envelope line is the store's, not part of the message.
            first = false;
            linestart = ends;
            while (!linestart && left > 0 && fgets(buf, sizeof buf, fp) != nullptr) {
                len = strlen(buf);
                left -= static_cast<long>(len);
                linestart = len > 0 && buf[len - 1] == '\n';
            }
            continue;
        }
        first = false;
        if (linestart) {
            if (!inheader && body >= 0 && bodylines++ >= body)
                break;
            if (inheader && buf[0] == '\n')
                inheader = false;
            if (buf[0] == '.')
                usputc(s, '.');
        }
        if (usputs(s, buf) == -1) {
            fclose(fp);
            return -1;
        }
        linestart = ends;
    }
    fclose(fp);
    if (!linestart)
        usputc(s, '\n');
    usputs(s, ".\n");
    return 0;
}

static void pop_xlzw(struct pop_scb *scb, char *arg) {
    int bits = -1, mode = -1;
    if (arg != nullptr)
        sscanf(arg, "%d %d", &bits, &mode);
    if (!Popuselzw) {
        usprintf(scb->socket, "-ERR %s\n", "(AUTH) LZW compression disabled");
        return;
    }
    if ((mode != 0 && mode != 1) || bits < Lzw_minbits || bits > Lzw_maxbits) {
        usprintf(scb->socket, "-ERR %s\n", "LZW bits or mode invalid");
        return;
    }
    usprintf(scb->socket, "+OK lzw %d %d\n", bits, mode);
    usflush(scb->socket); // the answer itself travels uncompressed
    lzwinit(scb->socket, bits, mode);
}

static void pop_auth(struct pop_scb *scb, const char *cmd, char *arg) {
    int s = scb->socket;
    if (strcmp(cmd, "USER") == 0) {
        snprintf(scb->username, sizeof scb->username, "%s", arg != nullptr ? arg : "");
        usputs(s, "+OK user\n");
    } else if (strcmp(cmd, "PASS") == 0) {
        int r = -1;
        if (scb->username[0] != '\0' && arg != nullptr) {
            r = pop_checkuser(Popusers, scb->username, arg);
            if (r == -1)
                tprintf("POP users file %s not found\n", Popusers);
        }
        // Deliberate: only a name that stays a plain area name in the spool
        // opens a folder, whatever the users file holds.
        if (r == 1 && !pop_areaname_ok(scb->username))
            r = 0;
        if (r != 1) {
            log(s, "POP3 access DENIED to %s", scb->username[0] != '\0' ? scb->username : "?");
            usprintf(s, "-ERR %s\n", "Access DENIED!!");
            usflush(s);
            if (++scb->fails >= POP3_MAXFAIL) {
                scb->state = POP_DONE;
                return;
            }
            if (Pop_faildelay_ms > 0)
                k_pause(Pop_faildelay_ms);
            return;
        }
        log(s, "POP3 access granted to %s", scb->username);
        pop_openfolder(scb);
    } else if (strcmp(cmd, "QUIT") == 0) {
        usputs(s, "+OK Bye, bye-bye, bye now, goodbye\n");
        scb->state = POP_DONE;
    } else {
        usprintf(s, "-ERR %s\n", "(AUTH) expected USER, PASS or QUIT");
    }
}

static void pop_quit(struct pop_scb *scb) {
    struct mbx *m = &scb->m;
    int count;
    long octets;
    pop_totals(scb, &count, &octets);
    // Nothing deleted (or everything undeleted by RSET): the area is left
    // exactly as it was, not rewritten.
    if (count == m->nmsgs)
        m->change = 0;
    if (closenotes(m) != 0) {
        pop_fatal(scb, "Opening new folder");
        return;
    }
    usputs(scb->socket, "+OK Bye, bye-bye, bye now, goodbye\n");
    scb->state = POP_DONE;
}

static void pop_trans(struct pop_scb *scb, const char *cmd, char *arg) {
    int s = scb->socket;
    struct mbx *m = &scb->m;
    int n, count;
    long octets;
    if (strcmp(cmd, "STAT") == 0) {
        pop_totals(scb, &count, &octets);
        usprintf(s, "+OK %d %ld\n", count, octets);
    } else if (strcmp(cmd, "LIST") == 0) {
        if (arg != nullptr && *arg != '\0') {
            if ((n = pop_msgno(scb, arg)) != 0)
                usprintf(s, "+OK %d %ld\n", n, m->mbox[n].size);
            return;
        }
        pop_totals(scb, &count, &octets);
        usprintf(s, "+OK %d messages (%ld octets)\n", count, octets);
        for (int i = 1; i <= m->nmsgs; i++)
            if (!(m->mbox[i].status & BM_DELETE))
                usprintf(s, "%d %ld\n", i, m->mbox[i].size);
        usputs(s, ".\n");
    } else if (strcmp(cmd, "RETR") == 0) {
        if ((n = pop_msgno(scb, arg)) == 0)
            return;
        usprintf(s, "+OK %ld octets\n", m->mbox[n].size);
        if (pop_sendmsg(scb, n, -1) == -1) {
            pop_fatal(scb, "Unable to open folder");
            return;
        }
        if (n > scb->highest)
            scb->highest = n;
    } else if (strcmp(cmd, "TOP") == 0) {
        char *lines = arg;
        if ((n = pop_msgno(scb, arg)) == 0)
            return;
        while (*lines != '\0' && !isspace(static_cast<unsigned char>(*lines)))
            lines++;
        char *end;
        long k = strtol(lines, &end, 10);
        if (end == lines || k < 0) {
            usprintf(s, "-ERR %s\n", "No message specified");
            return;
        }
        usputs(s, "+OK\n");
        if (pop_sendmsg(scb, n, k) == -1)
            pop_fatal(scb, "Unable to open folder");
    } else if (strcmp(cmd, "DELE") == 0) {
        if ((n = pop_msgno(scb, arg)) == 0)
            return;
        mbx_mark(m, n, BM_DELETE);
        scb->deleted = 1;
        usprintf(s, "+OK message %d deleted\n", n);
    } else if (strcmp(cmd, "NOOP") == 0) {
        usputs(s, "+OK\n");
    } else if (strcmp(cmd, "LAST") == 0) {
        usprintf(s, "+OK %d\n", scb->highest);
    } else if (strcmp(cmd, "RSET") == 0) {
        for (int i = 1; i <= m->nmsgs; i++)
            m->mbox[i].status &= static_cast<char>(~BM_DELETE);
        scb->deleted = 0;
        scb->highest = 0;
        pop_totals(scb, &count, &octets);
        usprintf(s, "+OK %d messages (%ld octets)\n", count, octets);
    } else if (strcmp(cmd, "QUIT") == 0) {
        pop_quit(scb);
    } else {
        usprintf(s, "-ERR %s\n", "(TRANS) unsupported/unrecognized command");
    }
}

void popserv(int s, void *, void *) {
    sockowner(s, Curproc);
    log(s, "open POP3");
    Popservcnt++;
    sockmode(s, SOCK_ASCII);
    auto *scb = static_cast<struct pop_scb *>(callocw(1, sizeof(struct pop_scb)));
    scb->socket = s;
    scb->state = POP_AUTH;
    scb->m.user = -1;
    usprintf(s, "+OK %s POP3 V11.95 ready\n", Hostname != nullptr ? Hostname : "");
    char *line = static_cast<char *>(mallocw(POP3_CMDLEN + 2));
    while (scb->state != POP_DONE) {
        usflush(s);
        k_alarm(POP3_IDLE_MS);
        int n = recvline(s, line, POP3_CMDLEN + 1);
        k_alarm(0);
        if (n == -1)
            break;
        if (n > 0 && line[n - 1] != '\n') {
            // Deliberate: an overlong line is read to its end and refused as
            // a whole, so its tail never runs as a command of its own.
            int c;
            while ((c = recvchar(s)) != -1 && c != '\n')
                ;
            if (c == -1)
                break;
            usprintf(s, "-ERR %s\n", "line too long");
            continue;
        }
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        char *arg = strchr(line, ' ');
        if (arg != nullptr) {
            *arg++ = '\0';
            while (*arg == ' ')
                arg++;
        }
        for (char *p = line; *p != '\0'; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (strcmp(line, "XLZW") == 0)
            pop_xlzw(scb, arg);
        else if (scb->state == POP_AUTH)
            pop_auth(scb, line, arg);
        else
            pop_trans(scb, line, arg);
    }
    usflush(s);
    // Without QUIT the area stays as it was: the marks are dropped here.
    if (scb->m.mbox != nullptr) {
        k_free(scb->m.mbox);
        scb->m.mbox = nullptr;
    }
    pop_unlock(scb);
    log(s, "close POP3");
    Popservcnt--;
    k_free(line);
    k_free(scb);
    close_s(s);
}

static int pop_portarg(int argc, char *argv[]) {
    return argc > 1 ? atoip(argv[1]) : POP3_PORT;
}

int pop3start(int argc, char *argv[], void *) {
    if (start_tcp(static_cast<uint16_t>(pop_portarg(argc, argv)), "POP3 Server", popserv,
                  POP3_STACK) == -1) {
        tprintf("pop3: can't start: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int pop30(int argc, char *argv[], void *) {
    if (stop_tcp(static_cast<uint16_t>(pop_portarg(argc, argv))) == -1) {
        tprintf("pop3: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// The SMTP server: one process "SMTP server" per connection.
//
// start_tcp() -> smtpserv(): greeting; loop: recvline() under the idle
// alarm -> command word (prefix, in table order) -> handler.
// DATA -> temporary file (Received line first) -> lines until "." alone
//   -> queuejob() for this host (synced) -> storebid() -> "250 Sent"
// The queue run (smtptick at the end of the session) delivers.
// Runs in the connection's process; waits in socket and disk calls.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mail/mailint.h"
#include "mail/smtpserv.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxsend.h"
#include "mailbox/store.h"
#include "socket/log.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

int Smtpslzw = 1;
int SmtpServTdisc = 0;
int Smtpmaxserv = 0;
int Smtpservcnt = 0;
long Smtpmaxsize = 10L * 1024 * 1024;
int Smtpmaxrcpt = 100;
int Smtpexpn = 1;

#define SMTP_LINE 256     // a command or data line is read in pieces of this
#define SMTP_CMDMAX 512   // longest command line accepted
#define SMTPSERV_STACK 2048

// The relay list: networks allowed to send to remote recipients.
struct relaynet {
    uint32_t addr, mask;
};
#define RELAY_MAX 32
static relaynet Relay[RELAY_MAX];
static int Nrelay;

int smtp_relay_ok(uint32_t addr) {
    if (Nrelay == 0)
        return 1;
    for (int i = 0; i < Nrelay; i++)
        if ((addr & Relay[i].mask) == Relay[i].addr)
            return 1;
    return 0;
}

int smtp_relay_set(int argc, char *argv[]) {
    if (argc < 2) {
        if (Nrelay == 0)
            tprintf("Relay: any\n");
        for (int i = 0; i < Nrelay; i++) {
            int bits = __builtin_popcount(Relay[i].mask);
            uint32_t a = Relay[i].addr;
            tprintf("Relay: %u.%u.%u.%u/%d\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                    bits);
        }
        return 0;
    }
    if (strcmp(argv[1], "any") == 0) {
        Nrelay = 0;
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        if (Nrelay >= RELAY_MAX) {
            tprintf("Relay list full\n");
            return 1;
        }
        unsigned a, b, c, d;
        int bits = 32;
        char slash;
        int n = sscanf(argv[i], "%u.%u.%u.%u%c%d", &a, &b, &c, &d, &slash, &bits);
        if (n < 4 || a > 255 || b > 255 || c > 255 || d > 255 || (n == 6 && (slash != '/' || bits < 0 || bits > 32))) {
            tprintf("Bad network %s\n", argv[i]);
            return 1;
        }
        uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        Relay[Nrelay].addr = ((a << 24) | (b << 16) | (c << 8) | d) & mask;
        Relay[Nrelay].mask = mask;
        Nrelay++;
    }
    return 0;
}

struct smtpsv {
    int s;
    char *system;        // HELO name
    char *from;          // MAIL FROM
    struct list *to;     // recipients as given (lower case)
    int nrcpt;
    uint32_t peer;       // the client's address
    char bid[BIDMAX + 1];
    int dupbid;
    int queued; // the last DATA became a job
    FILE *data;
};

static void reset_tx(struct smtpsv *mp) {
    del_list(mp->to);
    mp->to = nullptr;
    mp->nrcpt = 0;
}

// The text inside "<" ">" (blanks after "<" skipped), or null when there is
// no such pair.
static bool bracket(const char *arg, std::string &out) {
    const char *lt = strchr(arg, '<');
    if (lt == nullptr)
        return false;
    lt++;
    while (*lt == ' ')
        lt++;
    const char *gt = strchr(lt, '>');
    if (gt == nullptr)
        return false;
    out.assign(lt, static_cast<size_t>(gt - lt));
    return true;
}

static void date_line(FILE *fp) {
    time_t now = time(nullptr);
    fprintf(fp, "Date: %s", ptime(&now));
}

// Read the message; 0 done ("." seen), -1 the connection ended. *toobig and
// *werr report what went wrong on the way.
static int getmsgtxt(struct smtpsv *mp, bool *toobig, bool *werr) {
    char buf[SMTP_LINE + 1];
    bool firstpiece = true, inhdr = true, sawdate = false, sawmid = false, checkmid = true;
    long total = 0;
    FILE *fp = mp->data;
    for (;;) {
        if (SmtpServTdisc > 0)
            k_alarm(static_cast<int32>(SmtpServTdisc) * 1000);
        int n = recvline(mp->s, buf, sizeof buf);
        k_alarm(0);
        if (n == -1)
            return -1;
        bool whole = n > 0 && buf[n - 1] == '\n';
        bool first = firstpiece;
        firstpiece = whole;
        char *cp = buf;
        if (first) {
            if (strcmp(buf, ".\n") == 0 || strcmp(buf, ".\r\n") == 0)
                break;
            if (buf[0] == '.' && buf[1] == '.')
                cp++;
            if (inhdr) {
                if (*cp == '\n' || strcmp(cp, "\r\n") == 0) {
                    inhdr = false;
                    if (!sawdate)
                        date_line(fp);
                    if (!sawmid)
                        fprintf(fp, "Message-Id: <%ld@%s>\n", get_msgid(), Hostname);
                } else if (strncasecmp(cp, "Date:", 5) == 0) {
                    sawdate = true;
                } else if (strncasecmp(cp, "Message-Id:", 11) == 0) {
                    sawmid = true;
                    std::string id;
                    if (checkmid && bracket(cp, id)) {
                        checkmid = false;
                        size_t at = id.find('@');
                        if (at != std::string::npos && id.size() >= 4 &&
                            strcasecmp(id.c_str() + id.size() - 4, ".bbs") == 0) {
                            std::string b = id.substr(0, at < BIDMAX ? at : BIDMAX);
                            if (msgidcheck(b.c_str()))
                                mp->dupbid = 1;
                            else
                                snprintf(mp->bid, sizeof mp->bid, "%s", b.c_str());
                        }
                    }
                }
            }
            if (strncmp(cp, "From ", 5) == 0) {
                if (!*toobig && fputc('>', fp) == EOF)
                    *werr = true;
            }
        }
        size_t len = strlen(cp);
        // Line ends are stored as "\n".
        if (len >= 2 && cp[len - 2] == '\r' && cp[len - 1] == '\n') {
            cp[len - 2] = '\n';
            cp[--len] = '\0';
        }
        total += static_cast<long>(len);
        if (Smtpmaxsize > 0 && total > Smtpmaxsize)
            *toobig = true;
        if (!*toobig && fputs(cp, fp) == EOF)
            *werr = true;
    }
    if (inhdr) {
        // The message ended inside its header.
        if (!sawdate)
            date_line(fp);
        if (!sawmid)
            fprintf(fp, "Message-Id: <%ld@%s>\n", get_msgid(), Hostname);
    }
    return 0;
}

// DATA. -1 when the connection ended, 1 when the message was not taken.
static int smtp_data(struct smtpsv *mp) {
    if (mp->to == nullptr) {
        usputs(mp->s, "503 Need RCPT (recipient)\n");
        return 0;
    }
    mp->data = tmpfile();
    if (mp->data == nullptr) {
        usputs(mp->s, "452 Temp file write error\n");
        return 1;
    }
    mp->bid[0] = '\0';
    mp->dupbid = 0;
    mp->queued = 0;
    std::string rcvd = mail_received(mp->system, get_msgid());
    bool werr = fputs(rcvd.c_str(), mp->data) == EOF, toobig = false;
    usputs(mp->s, "354 Enter mail, end with .\n");
    usflush(mp->s);
    if (getmsgtxt(mp, &toobig, &werr) == -1) {
        log(mp->s, "Early disconnect or timeout");
        fclose(mp->data);
        mp->data = nullptr;
        return -1;
    }
    int result = 0;
    if (fflush(mp->data) == EOF || ferror(mp->data))
        werr = true;
    if (toobig) {
        // Deliberate: a message above the size setting is refused whole.
        usputs(mp->s, "552 Message too big\n");
        result = 1;
    } else if (werr) {
        usputs(mp->s, "452 Temp file write error\n");
        result = 1;
    } else if (mp->dupbid) {
        usputs(mp->s, "250 Sent\n");
    } else {
        rewind(mp->data);
        // Deliberate: "250" is sent only once the message is a job on disk
        // (text and control file synced); delivery follows from the queue.
        if (queuejob(mp->data, Hostname, mp->to, mp->from) != 0) {
            log(mp->s, "smtpserv: msg from %s to %s+ lost; queueing error", mp->from,
                mp->to->val);
            usputs(mp->s, "452 Temp file write error\n");
            result = 1;
        } else {
            if (mp->bid[0] != '\0')
                storebid(mp->bid);
            mp->queued = 1;
            usputs(mp->s, "250 Sent\n");
        }
    }
    fclose(mp->data);
    mp->data = nullptr;
    reset_tx(mp);
    return result;
}

// Deliberate: the line before XLZW may have ended in CR LF, its CR read as
// the line end: the LF still waiting in the input is plain text, not the
// first byte of the compressed stream, and must go before the expander
// sees it.
static void lzw_after_line(int s) {
    struct usock *up = itop(s);
    if (up == nullptr || !up->crseen)
        return;
    while (up->ibuf != nullptr && up->ibuf->cnt == 0 && up->ibuf->next != nullptr)
        up->ibuf = free_mbuf(up->ibuf);
    if (up->ibuf != nullptr && up->ibuf->cnt > 0) {
        if (up->ibuf->data[0] == '\n' || up->ibuf->data[0] == '\0')
            pullup(&up->ibuf, nullptr, 1);
        up->crseen = 0;
    }
    // Not arrived yet: the receive path drops it while crseen is set.
}

static const char *const Smtpcmds[] = {"helo", "noop", "mail from:", "quit", "rcpt to:", "help",
                                       "data", "rset", "expn", "vrfy", "xlzw", nullptr};
enum { HELO_C, NOOP_C, MAIL_C, QUIT_C, RCPT_C, HELP_C, DATA_C, RSET_C, EXPN_C, VRFY_C, XLZW_C };

static void do_rcpt(struct smtpsv *mp, const char *arg) {
    std::string addr;
    if (!bracket(arg, addr) || addr.empty()) {
        usputs(mp->s, "501 Syntax error\n");
        return;
    }
    if (mp->nrcpt >= Smtpmaxrcpt) {
        usputs(mp->s, "452 Too many recipients\n");
        return;
    }
    struct list *dest = nullptr;
    bool remote = false;
    int r = addr.size() > MAIL_ADDRMAX ? PIPE_INVALID : mail_pipeline(addr.c_str(), &dest, &remote);
    del_list(dest);
    if (r != PIPE_OK) {
        usprintf(mp->s, "550 <%s> address unknown\n", addr.c_str());
        return;
    }
    // Deliberate: mail for other hosts is taken only from sources on the
    // relay list (everyone while the list is empty).
    if (remote && !smtp_relay_ok(mp->peer)) {
        usputs(mp->s, "550 Relaying denied\n");
        return;
    }
    addlist(&mp->to, addr.c_str(), NOMAIL, nullptr);
    mp->nrcpt++;
    usputs(mp->s, "250 Ok\n");
}

static void do_expn(struct smtpsv *mp, const char *arg) {
    if (*arg == '\0') {
        usputs(mp->s, "501 Syntax error\n");
        return;
    }
    // Deliberate: EXPN and VRFY can be switched off ("smtp expn off").
    if (!Smtpexpn) {
        usputs(mp->s, "502 Command not implemented\n");
        return;
    }
    std::string addr;
    if (!bracket(arg, addr))
        addr = arg;
    struct list *dest = nullptr;
    if (addr.empty() || mail_pipeline(addr.c_str(), &dest, nullptr) != PIPE_OK || dest == nullptr) {
        usprintf(mp->s, "550 <%s> address unknown\n", addr.c_str());
        del_list(dest);
        return;
    }
    for (struct list *lp = dest; lp != nullptr; lp = lp->next)
        usprintf(mp->s, lp->next != nullptr ? "250-%s\n" : "250 %s\n", lp->val);
    del_list(dest);
}

void smtpserv(int s, void *, void *) {
    sockowner(s, Curproc);
    sockmode(s, SOCK_ASCII);
    log(s, "open SMTP");
    if (Smtpmaxserv != 0 && Smtpservcnt >= Smtpmaxserv) {
        log(s, "close SMTP - no space or toomany");
        close_s(s);
        return;
    }
    Smtpservcnt++;
    struct smtpsv sv = {};
    sv.s = s;
    struct sockaddr_in_k peer = {};
    int plen = sizeof peer;
    if (k_getpeername(s, reinterpret_cast<char *>(&peer), &plen) == 0)
        sv.peer = peer.sin_addr;
    usprintf(s, "220 %s SMTP ready\n", Hostname);
    bool queued = false;
    char *line = static_cast<char *>(mallocw(SMTP_CMDMAX + 2));
    for (;;) {
        usflush(s);
        if (SmtpServTdisc > 0)
            k_alarm(static_cast<int32>(SmtpServTdisc) * 1000);
        int n = recvline(s, line, SMTP_CMDMAX + 1);
        k_alarm(0);
        if (n == -1)
            break;
        if (n > 0 && line[n - 1] != '\n') {
            // Deliberate: an over-long command is read to its end and
            // refused, never taken as two commands.
            int c;
            while ((c = recvchar(s)) != -1 && c != '\n')
                ;
            if (c == -1)
                break;
            usputs(s, "500 Line too long\n");
            continue;
        }
        line[strcspn(line, "\r\n")] = '\0';
        for (char *p = line; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        int cmd = -1;
        for (int i = 0; Smtpcmds[i] != nullptr; i++)
            if (strncmp(line, Smtpcmds[i], strlen(Smtpcmds[i])) == 0) {
                cmd = i;
                break;
            }
        const char *arg = cmd >= 0 ? line + strlen(Smtpcmds[cmd]) : line;
        while (*arg == ' ' || *arg == '\t')
            arg++;
        bool quit = false;
        switch (cmd) {
        case HELO_C:
            k_free(sv.system);
            sv.system = k_strdup(arg);
            usprintf(s, "250 %s, Share and Enjoy!\n", Hostname);
            break;
        case NOOP_C:
            usputs(s, "250 Ok\n");
            break;
        case MAIL_C: {
            std::string from;
            if (!bracket(arg, from) || from.size() > MAIL_ADDRMAX) {
                usputs(s, "501 Syntax error\n");
                break;
            }
            k_free(sv.from);
            sv.from = k_strdup(from.c_str());
            usputs(s, "250 Ok\n");
            break;
        }
        case QUIT_C:
            usputs(s, "221 Closing\n");
            quit = true;
            break;
        case RCPT_C:
            do_rcpt(&sv, arg);
            break;
        case HELP_C:
            usputs(s, "214-Commands:\n214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN VRFY XLZW\n"
                      "214 End\n");
            break;
        case DATA_C: {
            int r = smtp_data(&sv);
            if (r == -1)
                quit = true;
            if (r == 0 && sv.queued)
                queued = true;
            break;
        }
        case RSET_C:
            reset_tx(&sv);
            usputs(s, "250 Reset state\n");
            break;
        case EXPN_C:
        case VRFY_C:
            do_expn(&sv, arg);
            break;
        case XLZW_C: {
            char *end;
            long bits = strtol(arg, &end, 10);
            long mode = strtol(end, &end, 10);
            if (Smtpslzw && (mode == 0 || mode == 1) && bits >= Lzw_minbits && bits <= Lzw_maxbits) {
                usprintf(s, "250 %ld %ld LZW Ok\n", bits, mode);
                usflush(s);
                lzw_after_line(s);
                lzwinit(s, static_cast<int>(bits), static_cast<int>(mode));
            } else {
                usputs(s, "500 Command unrecognized\n");
            }
            break;
        }
        default:
            usputs(s, "500 Command unrecognized\n");
            break;
        }
        if (quit)
            break;
    }
    usflush(s);
    k_free(line);
    log(s, "close SMTP");
    close_s(s);
    reset_tx(&sv);
    k_free(sv.system);
    k_free(sv.from);
    Smtpservcnt--;
    // Deliberate: the queue runs whenever this session queued a message,
    // even when another transfer of it failed: what was accepted is
    // delivered now, not at some later kick.
    if (queued)
        smtptick(nullptr);
}

static int smtp_portarg(int argc, char *argv[]) {
    return argc > 1 ? atoi(argv[1]) : SMTP_PORT;
}

int smtp1(int argc, char *argv[], void *) {
    if (start_tcp(static_cast<uint16_t>(smtp_portarg(argc, argv)), "SMTP server", smtpserv,
                  SMTPSERV_STACK) == -1) {
        tprintf("smtp: can't start: %s\n", strerror(errno));
        return 1;
    }
    // Jobs left from before (a crash, a busy area) are delivered now.
    smtptick(nullptr);
    return 0;
}

int smtp0(int argc, char *argv[], void *) {
    if (stop_tcp(static_cast<uint16_t>(smtp_portarg(argc, argv))) == -1) {
        tprintf("smtp: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

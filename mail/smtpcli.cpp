// The SMTP client: grouping of the queue's remote jobs per destination, the
// "smtp_send" sessions, bounces with transcripts, and the client's "smtp"
// sub-commands (the queue listing and kill among them).
//
// smtp_remote() (in "smtp_fwd") -> sessions -> newproc("smtp_send")
// smtp_send() -> smtp_connect() -> getresp() -> smtp_xlzw() -> smtp_hello()
//   -> smtp_job() per job -> QUIT -> sessions freed
// All waits are bounded: the connect and every reply line by "t4" (or
// SMTP_DEFAULT_WAIT when it is 0), reply lines by SMTP_REPLYLEN characters.
#include "mail/smtpcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dns/domain.h"
#include "inet/ip.h"
#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mail/mail.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"


#define SMTP_SEND_STACK 1536
#define SMTP_MAXJOBS 16384 // jobs looked at per run; the rest next time

int Smtpbatch = 1;
int Smtp_dtimeout = 0;
int Smtpmaxcli = SMTP_MAXCLI;
int Smtpsendlzw = 1;
int Smtp_t4 = 0;
int Smtpusemx = 0;
int32 Gateway = 0;
char *Gatewayname = nullptr;
int Smtpclicnt = 0;

// One job of a session.
struct smtp_job {
    struct smtp_job *next;
    struct mailjob job; // id, host, sender, recipients (its lock is held)
    long len;           // bytes of the text
};

// One session: a connection to one destination and its jobs.
struct smtpcli {
    struct smtpcli *next;
    int s;                    // socket, -1 before the connect
    int32 ipdest;             // destination address
    char *destname;           // destination host name (from the first job)
    char buf[SMTP_BUFLEN];    // the last command sent
    struct smtp_job *jobq;    // jobs for this destination
    struct list *errlog;      // transcript of the current job's failures
    int collect;              // replies of 500 and more go to errlog
    int pipeline;             // send without waiting for each reply
    int sawpipe;              // the EHLO reply advertised PIPELINING
    int helo_pending;         // HELO went out pipelined; its reply is unread
    int lock;                 // the sending process runs
};

static struct smtpcli *Smtpcli;

// Deliberate: with "t4" at 0 a wait is still bounded (SMTP_DEFAULT_WAIT), so
// a silent peer can never hold a sender and its job locks for ever.
static int32 wait_ms(void) {
    return static_cast<int32>(Smtp_t4 > 0 ? Smtp_t4 : SMTP_DEFAULT_WAIT) * 1000;
}

static bool is_thishost(int32 addr, const char *name) {
    return addr == Ip_addr || addr == 0x7f000001 || (name != nullptr && mail_islocalhost(name));
}

// Trace text on the console, from the given level on.
static void ctrace(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void ctrace(int level, const char *fmt, ...) {
    if (Smtptrace < level)
        return;
    int out = console_output();
    if (out < 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    usvprintf(out, fmt, ap);
    va_end(ap);
    usflush(out);
}

// --- routes ---

int32 smtp_route(const char *host) {
    int32 a = 0;
    if (Smtpusemx)
        a = resolve_mx(host);
    if (a == 0)
        a = resolve(host);
    if (a == 0)
        a = Gateway;
    return a;
}

// --- sessions ---

static void release_job(struct smtp_job *j) {
    mailjob_unlock(j->job.id);
    mailjob_free(&j->job);
    k_free(j);
}

static void free_session(struct smtpcli *cb) {
    for (struct smtpcli **pp = &Smtpcli; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == cb) {
            *pp = cb->next;
            break;
        }
    }
    while (cb->jobq != nullptr) {
        struct smtp_job *j = cb->jobq;
        cb->jobq = j->next;
        release_job(j);
    }
    del_list(cb->errlog);
    k_free(cb->destname);
    k_free(cb);
    Smtpclicnt--;
}

// --- the conversation ---

static int smtp_send_cmd(struct smtpcli *cb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int smtp_send_cmd(struct smtpcli *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cb->buf, sizeof cb->buf, fmt, ap);
    va_end(ap);
    ctrace(2, "smtp sent: %s", cb->buf);
    int r = usputs(cb->s, cb->buf);
    if (!cb->pipeline)
        usflush(cb->s);
    return r;
}

static void errlog_add(struct smtpcli *cb, const char *line) {
    addlist(&cb->errlog, line, NOMAIL, nullptr);
}

// One reply of at least mincode (lower ones, such as 1xx, are skipped);
// continuation lines ("250-...") are read through. The code, or -1 when
// the connection failed or the wait ran out. cmd names the command the
// reply belongs to (for the transcript; null: the last one sent).
static int getresp(struct smtpcli *cb, int mincode, const char *cmd = nullptr) {
    char line[SMTP_REPLYLEN + 2];
    for (int lines = 0; lines < SMTP_REPLYLINES; lines++) {
        k_alarm(wait_ms());
        int n = recvline(cb->s, line, SMTP_REPLYLEN + 1);
        if (n > 0 && line[n - 1] != '\n') {
            // Deliberate: the rest of an overlong line is read and dropped.
            int c;
            while ((c = recvchar(cb->s)) != -1 && c != '\n')
                ;
            if (c == -1)
                n = -1;
        }
        k_alarm(0);
        if (n == -1)
            return -1;
        line[strcspn(line, "\r\n")] = '\0';
        ctrace(2, "smtpcli recv: %s\n", line);
        if (strlen(line) >= 4 && strncasecmp(line + 4, "PIPELINING", 10) == 0)
            cb->sawpipe = 1;
        if (!isdigit(static_cast<unsigned char>(line[0])))
            continue;
        int code = atoi(line);
        if (line[3] == '-' || code < mincode)
            continue;
        // Deliberate: 421 is the server closing the channel; it ends the
        // session like a lost connection (the jobs stay), instead of being
        // taken as one job's temporary failure after another.
        if (code == 421)
            return -1;
        if (code >= 500 && cb->collect) {
            if (cb->errlog == nullptr) {
                char w[300];
                snprintf(w, sizeof w, "While talking to %s:", cb->destname);
                errlog_add(cb, w);
            }
            std::string c = std::string(">>> ") + (cmd != nullptr ? cmd : cb->buf);
            while (!c.empty() && (c.back() == '\n' || c.back() == '\r'))
                c.pop_back();
            errlog_add(cb, c.c_str());
            errlog_add(cb, (std::string("<<< ") + line).c_str());
        }
        return code;
    }
    return -1; // Deliberate: an endless reply is a broken peer
}

static int try_connect(struct smtpcli *cb, int32 addr) {
    if (cb->s != -1)
        close_s(cb->s);
    cb->s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (cb->s == -1)
        return -1;
    struct sockaddr_in_k sin = {};
    sin.sin_family = AF_INET_K;
    sin.sin_addr = static_cast<uint32_t>(addr);
    sin.sin_port = SMTP_PORT;
    k_alarm(wait_ms());
    int r = k_connect(cb->s, reinterpret_cast<char *>(&sin), SOCKSIZE);
    k_alarm(0);
    return r;
}

// The destination, then its mail exchangers, then the gateway.
static int smtp_connect(struct smtpcli *cb) {
    ctrace(2, "SMTP client Trying...\n");
    if (try_connect(cb, cb->ipdest) == 0)
        return 0;
    bool local = is_thishost(cb->ipdest, cb->destname);
    if (Smtpusemx && cb->ipdest != Gateway && !local) {
        int32 mx[5];
        int n = resolve_amx(cb->destname, Ip_addr, mx);
        for (int i = 0; i < n; i++) {
            if (is_thishost(mx[i], nullptr))
                break;
            if (mx[i] == cb->ipdest)
                continue; // refused a moment ago
            ctrace(2, "SMTP client trying MX...\n");
            if (try_connect(cb, mx[i]) == 0)
                return 0;
        }
    }
    if (Smtp_t4 != 0 && Gateway != 0 && Gateway != cb->ipdest && !is_thishost(Gateway, nullptr)) {
        ctrace(2, "SMTP client Trying gateway...\n");
        if (try_connect(cb, Gateway) == 0)
            return 0;
        struct in_addr_text {
            char t[20];
        } a;
        snprintf(a.t, sizeof a.t, "%u.%u.%u.%u", (Gateway >> 24) & 255, (Gateway >> 16) & 255,
                 (Gateway >> 8) & 255, Gateway & 255);
        log(cb->s, "SMTP %s Connect failed: %s", a.t, sockerr(cb->s));
        ctrace(2, "Connect failed: %s\n", sockerr(cb->s));
    }
    return -1;
}

// XLZW when the destination is another host and "sendlzw" is on; then the
// hello. 0 to go on, -1 to give up the session.
static int smtp_hello(struct smtpcli *cb) {
    bool compressed = false;
    if (Smtpsendlzw && !is_thishost(cb->ipdest, cb->destname)) {
        smtp_send_cmd(cb, "XLZW %d %d\n", Lzwbits, Lzwmode);
        char line[SMTP_REPLYLEN + 2];
        k_alarm(wait_ms());
        int n = recvline(cb->s, line, sizeof line);
        k_alarm(0);
        if (n == -1)
            return -1;
        line[strcspn(line, "\r\n")] = '\0';
        ctrace(2, "smtpcli recv: %s\n", line);
        int code = 0, bits = 0, mode = 0;
        if (sscanf(line, "%d %d %d", &code, &bits, &mode) == 3 && code >= 200 && code < 300) {
            if (bits != Lzwbits || mode != Lzwmode) {
                bits = 9;
                mode = 0;
            }
            lzwinit(cb->s, bits, mode);
            compressed = true;
        } else if (n > 0 && line[3] == '-') {
            // A multi-line refusal: read the rest of it.
            if (getresp(cb, 200) == -1)
                return -1;
        }
    }
    if (compressed) {
        cb->pipeline = 1;
        // Its reply is read with the first job's (pipelined).
        smtp_send_cmd(cb, "HELO %s\n", Hostname != nullptr ? Hostname : "");
        cb->helo_pending = 1;
        return 0;
    }
    cb->pipeline = 0;
    if (Smtpbatch) {
        // Deliberate: pipelining only to a peer that advertises it after
        // EHLO; strict servers refuse unannounced pipelining.
        smtp_send_cmd(cb, "EHLO %s\n", Hostname != nullptr ? Hostname : "");
        int code = getresp(cb, 200);
        if (code == -1)
            return -1;
        if (code < 400) {
            cb->pipeline = cb->sawpipe;
            return 0;
        }
    }
    smtp_send_cmd(cb, "HELO %s\n", Hostname != nullptr ? Hostname : "");
    int code = getresp(cb, 200);
    return code >= 200 && code < 400 ? 0 : -1;
}

// Send the job's text with dots doubled and the end marker; -1 when a
// write failed.
static int send_text(struct smtpcli *cb, FILE *fp) {
    char buf[512];
    bool linestart = true, last_nl = true;
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        size_t n = strlen(buf);
        if (linestart && buf[0] == '.' && usputc(cb->s, '.') == -1)
            return -1;
        if (usputs(cb->s, buf) == -1)
            return -1;
        linestart = last_nl = n > 0 && buf[n - 1] == '\n';
    }
    snprintf(cb->buf, sizeof cb->buf, "%s", last_nl ? ".\n" : "\n.\n");
    ctrace(2, "smtp sent: %s", cb->buf);
    if (usputs(cb->s, cb->buf) == -1)
        return -1;
    return usflush(cb->s) == -1 ? -1 : 0;
}

static std::string txtpath(const char *id) {
    return std::string(Mailqdir) + "/" + id + ".txt";
}

// The delivery time-out: an old job gets the line that returns it.
static bool check_qtime(struct smtpcli *cb, struct smtp_job *j) {
    if (Smtp_dtimeout <= 0 || cb->errlog != nullptr)
        return false;
    struct stat st;
    if (stat(txtpath(j->job.id).c_str(), &st) == -1)
        return false;
    if (time(nullptr) - st.st_mtime <= static_cast<time_t>(Smtp_dtimeout) * 3600)
        return false;
    char line[100];
    snprintf(line, sizeof line, " >>> Your message could not be delivered for %d hour(s); giving up!",
             Smtp_dtimeout);
    errlog_add(cb, line);
    return true;
}

// Return the job to its sender with the transcript.
static void retmail(struct smtpcli *cb, struct smtp_job *j) {
    FILE *fp = fopen(txtpath(j->job.id).c_str(), "re");
    if (fp != nullptr) {
        mdaemon(fp, j->job.from, cb->errlog, 1);
        fclose(fp);
    }
    ctrace(6, "smtp job %s returned to sender\n", j->job.id);
    smtplog("smtp job %s returned to sender %s", j->job.id, j->job.from);
}

static std::string rcpt_text(const struct list *to) {
    std::string s;
    for (const struct list *l = to; l != nullptr; l = l->next) {
        if (!s.empty())
            s += " ";
        s += l->val;
    }
    return s;
}

// After the outcome of a job: the recipients refused for now (deferred)
// stay in it; with none left the job goes.
// Deliberate: a recipient answered 4xx is neither bounced with the others'
// 5xx nor sent the message again with the accepted ones: the job is
// rewritten to hold just the deferred recipients.
static void finish_job(struct smtpcli *cb, struct smtp_job *j, struct list *deferred, bool bounce) {
    if (bounce)
        retmail(cb, j);
    if (deferred != nullptr) {
        mailjob_rewrite(&j->job, deferred);
    } else {
        mailjob_remove(j->job.id);
    }
}

// One job over the open connection. 0 to go on with the next job, -1 when
// the connection is no longer usable.
static int smtp_job(struct smtpcli *cb, struct smtp_job *j) {
    del_list(cb->errlog);
    cb->errlog = nullptr;
    FILE *fp = fopen(txtpath(j->job.id).c_str(), "re");
    if (fp == nullptr) {
        log(cb->s, "smtp: job %s has no text; removed", j->job.id);
        mailjob_remove(j->job.id);
        return 0;
    }
    std::vector<std::string> cmds;
    std::vector<int> codes;
    int nrcpt = 0, accepted = 0;
    for (struct list *l = j->job.to; l != nullptr; l = l->next)
        nrcpt++;
    codes.assign(static_cast<size_t>(nrcpt), 0);
    cb->collect = 1;
    int code = 0;
    smtp_send_cmd(cb, "MAIL FROM:<%s>\n", j->job.from != nullptr ? j->job.from : "");
    cmds.push_back(cb->buf);
    if (!cb->pipeline) {
        code = getresp(cb, 200);
        if (code == -1 || code >= 400)
            goto broken_or_refused;
    }
    {
        int i = 0;
        for (struct list *l = j->job.to; l != nullptr; l = l->next, i++) {
            smtp_send_cmd(cb, "RCPT TO:<%s>\n", l->val);
            cmds.push_back(cb->buf);
            if (!cb->pipeline) {
                codes[i] = getresp(cb, 200);
                if (codes[i] == -1)
                    goto broken;
                if (codes[i] < 400)
                    accepted++;
            }
        }
    }
    if (cb->pipeline) {
        smtp_send_cmd(cb, "DATA\n");
        usflush(cb->s);
        cb->collect = 0;
        if (cb->helo_pending) {
            cb->helo_pending = 0;
            int h = getresp(cb, 200, "HELO");
            if (h == -1 || h >= 400) {
                fclose(fp);
                return -1;
            }
        }
        cb->collect = 1;
        code = getresp(cb, 200, cmds[0].c_str());
        if (code == -1)
            goto broken;
        for (int i = 0; i < nrcpt; i++) {
            codes[i] = getresp(cb, 200, cmds[static_cast<size_t>(i) + 1].c_str());
            if (codes[i] == -1)
                goto broken;
            if (codes[i] < 400 && code < 400)
                accepted++;
        }
        // Deliberate: a DATA refused because nothing was accepted is no
        // error of its own (it would turn deferred recipients into a bounce).
        cb->collect = accepted > 0;
        int dcode = getresp(cb, 200, "DATA");
        cb->collect = 1;
        if (dcode == -1)
            goto broken;
        if (dcode == 354 && accepted == 0) {
            smtp_send_cmd(cb, ".\n");
            usflush(cb->s);
            if (getresp(cb, 200) == -1)
                goto broken;
        }
        if (code >= 400)
            goto broken_or_refused;
        if (dcode != 354) {
            code = accepted > 0 ? dcode : 0;
            goto decided;
        }
    } else if (accepted > 0) {
        smtp_send_cmd(cb, "DATA\n");
        code = getresp(cb, 200);
        if (code == -1)
            goto broken;
        if (code != 354)
            goto decided;
    }
    if (accepted == 0) {
        code = 0;
        goto decided;
    }
    // A peer that stops reading does not hold the sender for ever.
    k_alarm(wait_ms());
    if (send_text(cb, fp) == -1) {
        k_alarm(0);
        goto broken;
    }
    k_alarm(0);
    code = getresp(cb, 200);
    if (code == -1)
        goto broken;
decided : {
    // code: the final reply (0: no DATA because nothing was accepted).
    struct list *deferred = nullptr;
    int i = 0;
    bool anyrefused = false;
    for (struct list *l = j->job.to; l != nullptr; l = l->next, i++) {
        if (codes[i] >= 400 && codes[i] < 500)
            addlist(&deferred, l->val, NOMAIL, nullptr);
        else if (codes[i] >= 500)
            anyrefused = true;
    }
    fclose(fp);
    // Deliberate: only the final 2xx removes a job; a connection lost at any
    // point before it (even in the middle of DATA) leaves the job as it was.
    if (code >= 200 && code < 300) {
        if (cb->errlog == nullptr && deferred == nullptr)
            log(cb->s, "SMTP sent job %s To: %s From: %s", j->job.id, rcpt_text(j->job.to).c_str(),
                j->job.from);
        finish_job(cb, j, deferred, cb->errlog != nullptr);
    } else if (code >= 500) {
        // The message itself was refused: every recipient gets the report.
        del_list(deferred);
        finish_job(cb, j, nullptr, true);
    } else if (code == 0 && anyrefused) {
        finish_job(cb, j, deferred, true);
    } else {
        // 4xx (or nothing accepted for now): the job stays as it is.
        if (check_qtime(cb, j)) {
            del_list(deferred);
            finish_job(cb, j, nullptr, true);
        } else {
            del_list(deferred);
        }
    }
    return 0;
}
broken_or_refused:
    if (code >= 500) {
        fclose(fp);
        finish_job(cb, j, nullptr, true);
        return 0;
    }
    if (code >= 400) {
        fclose(fp);
        if (check_qtime(cb, j))
            finish_job(cb, j, nullptr, true);
        return 0;
    }
broken:
    // The connection failed in the middle: the job stays for the next run.
    fclose(fp);
    return -1;
}

static void smtp_send(int, void *p1, void *) {
    auto *cb = static_cast<struct smtpcli *>(p1);
    // No console input or output for a sender.
    if (Curproc->input != -1) {
        close_s(Curproc->input);
        Curproc->input = -1;
    }
    if (Curproc->output != -1) {
        close_s(Curproc->output);
        Curproc->output = -1;
    }
    if (smtp_connect(cb) == 0) {
        ctrace(2, "Connected\n");
        sockmode(cb->s, SOCK_ASCII);
        int code = getresp(cb, 200);
        if (code != -1 && code < 400 && smtp_hello(cb) == 0) {
            int r = 0;
            while (cb->jobq != nullptr && r == 0) {
                struct smtp_job *j = cb->jobq;
                r = smtp_job(cb, j);
                cb->jobq = j->next;
                release_job(j);
                pwait(nullptr);
            }
            if (r == 0) {
                cb->pipeline = 0;
                cb->collect = 0;
                smtp_send_cmd(cb, "QUIT\n");
                getresp(cb, 200);
            }
        }
    }
    if (cb->s != -1)
        close_s(cb->s);
    free_session(cb);
}

// --- the remote branch of the queue run ---

static struct smtpcli *lookup_session(int32 addr) {
    for (struct smtpcli *cb = Smtpcli; cb != nullptr; cb = cb->next)
        if (cb->ipdest == addr)
            return cb;
    return nullptr;
}

void smtp_remote(const char *target) {
    if (Gatewayname != nullptr) {
        int32 g = resolve(Gatewayname);
        if (g != 0)
            Gateway = g;
    }
    int32 taddr = target != nullptr ? mailroute(target) : 0;
    int limit = Smtpmaxcli < SMTP_MAXCLI ? Smtpmaxcli : SMTP_MAXCLI;
    std::vector<char *> ids(SMTP_MAXJOBS);
    int n = mailq_list(ids.data(), SMTP_MAXJOBS);
    std::vector<struct smtpcli *> fresh;
    int i = 0;
    for (; i < n; i++) {
        const char *id = ids[i];
        if (mailjob_lock(id) != 0)
            continue;
        auto *j = static_cast<struct smtp_job *>(callocw(1, sizeof(struct smtp_job)));
        if (mailjob_read(id, &j->job) != 0 || mail_islocalhost(j->job.host)) {
            release_job(j);
            continue;
        }
        int32 addr = mailroute(j->job.host);
        if (addr == 0) {
            ctrace(0, "** smtp: Unknown address %s\n", j->job.host);
            release_job(j);
            continue;
        }
        if (target != nullptr && addr != taddr) {
            release_job(j);
            continue;
        }
        struct smtpcli *cb = lookup_session(addr);
        if (cb == nullptr) {
            if (Smtpclicnt >= limit) {
                ctrace(2, "smtp daemon: too many processes\n");
                release_job(j);
                break;
            }
            cb = static_cast<struct smtpcli *>(callocw(1, sizeof(struct smtpcli)));
            cb->s = -1;
            cb->ipdest = addr;
            cb->destname = k_strdup(j->job.host);
            cb->next = Smtpcli;
            Smtpcli = cb;
            Smtpclicnt++;
            fresh.push_back(cb);
        }
        if (cb->lock) {
            release_job(j); // its sender is at work; the job waits for the next run
            continue;
        }
        struct stat st;
        j->len = stat(txtpath(id).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        struct smtp_job **tail = &cb->jobq;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = j;
        if (Smtptrace >= 3) {
            ctrace(3, "queue job %s From: %s To:", id, j->job.from);
            for (struct list *l = j->job.to; l != nullptr; l = l->next)
                ctrace(3, " %s", l->val);
            ctrace(3, "\n");
        }
        pwait(nullptr);
    }
    for (int k = 0; k < n; k++)
        k_free(ids[k]);
    for (struct smtpcli *cb : fresh) {
        cb->lock = 1;
        ctrace(2, "Trying Connection to %s\n", cb->destname);
        if (newproc("smtp_send", SMTP_SEND_STACK, smtp_send, 0, cb, nullptr, 0) == nullptr)
            free_session(cb);
    }
}

static struct smtpcli_reg {
    smtpcli_reg() {
        Smtp_fwd_remote = smtp_remote;
        Smtp_route_remote = smtp_route;
    }
} Smtpcli_reg;

// --- commands ---

int dosmtpbatch(int argc, char *argv[], void *) {
    return setbool(&Smtpbatch, "SMTP batching", argc, argv);
}

int dosmtpdtimeout(int argc, char *argv[], void *) {
    return setint(&Smtp_dtimeout, "Delivery timeout (hours)", argc, argv);
}

int dosmtpgateway(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("%s\n", Gatewayname != nullptr ? Gatewayname : "none");
        return 0;
    }
    if (strcasecmp(argv[1], "none") == 0) {
        k_free(Gatewayname);
        Gatewayname = nullptr;
        Gateway = 0;
        return 0;
    }
    int32 a = resolve(argv[1]);
    if (a == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 1;
    }
    k_free(Gatewayname);
    Gatewayname = k_strdup(argv[1]);
    Gateway = a;
    return 0;
}

static bool job_id_ok(const char *id) {
    size_t n = strlen(id);
    if (n == 0 || n > 10)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!isdigit(static_cast<unsigned char>(id[i])))
            return false;
    return true;
}

int dosmtpkill(int, char *argv[], void *) {
    const char *id = argv[1];
    // Deliberate: a job id is a number, so the command can only ever remove
    // job files in the queue directory.
    if (!job_id_ok(id)) {
        tprintf("Job id %s not found\n", id);
        return 1;
    }
    std::string base = std::string(Mailqdir) + "/" + id;
    if (access((base + ".lck").c_str(), F_OK) == 0) {
        tprintf("Warning, job is locked by SMTP. Remove (y/n)? ");
        tflush();
        char ans[20];
        if (recvline(Curproc->input, ans, sizeof ans) <= 0 || ans[0] != 'y')
            return 0;
        mailjob_unlock(id);
        unlink((base + ".lck").c_str());
    }
    if (unlink((base + ".wrk").c_str()) == -1) {
        tprintf("Job id %s not found\n", id);
        return 1;
    }
    unlink((base + ".txt").c_str());
    return 0;
}

int dosmtplist(int, char *[], void *) {
    std::vector<char *> ids(SMTP_MAXJOBS);
    int n = mailq_list(ids.data(), SMTP_MAXJOBS);
    tprintf("S   Job   Size Date  Time  Host                 From\n");
    bool stop = false;
    for (int i = 0; i < n; i++) {
        const char *id = ids[i];
        if (!stop) {
            std::string base = std::string(Mailqdir) + "/" + id;
            struct mailjob job;
            if (mailjob_read(id, &job) != 0) {
                if (tprintf("Can't open %s: %s\n", (base + ".wrk").c_str(), strerror(errno)) == -1)
                    stop = true;
            } else {
                struct stat st = {};
                stat((base + ".txt").c_str(), &st);
                struct tm tm;
                localtime_r(&st.st_mtime, &tm);
                char locked = access((base + ".lck").c_str(), F_OK) == 0 ? 'L' : ' ';
                std::string line;
                char head[600];
                snprintf(head, sizeof head, "%c %5s %6ld %02d/%02d %02d:%02d %-20s %s\n  To:", locked,
                         id, static_cast<long>(st.st_size), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, job.host != nullptr ? job.host : "",
                         job.from != nullptr ? job.from : "");
                line = head;
                for (struct list *l = job.to; l != nullptr; l = l->next)
                    line += std::string(" ") + l->val;
                line += "\n";
                if (k_tputs(line.c_str()) == -1)
                    stop = true;
                mailjob_free(&job);
            }
        }
        k_free(ids[i]);
    }
    return 0;
}

int dosmtpmaxcli(int argc, char *argv[], void *) {
    return setint(&Smtpmaxcli, "Max clients", argc, argv);
}

int dosmtpsendlzw(int argc, char *argv[], void *) {
    return setbool(&Smtpsendlzw, "SMTP send lzw", argc, argv);
}

int dosmtpt4(int argc, char *argv[], void *) {
    return setint(&Smtp_t4, "SMTP T4", argc, argv);
}

int dosmtpusemx(int argc, char *argv[], void *) {
    return setbool(&Smtpusemx, "MX records used", argc, argv);
}

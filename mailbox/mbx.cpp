// Mailbox session core: the session list, identification and login, the
// system identifier exchange, the greeting, the line reader with its telnet
// option handling, the command parser and table, bye, user bookkeeping and
// teardown.
//
// mbx_incom() runs in the session's own process; everything here runs in
// that process. Waits: socket reads (recvchar, under the idle alarm), output
// flow control, the drain before close, and the delay after a failed login.
#include "mailbox/session.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "ax25/lapbparm.h"
#include "console/cmdparse.h"
#include "console/main.h"
#include "console/syscmd.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxint.h"
#include "mailbox/store.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Head of a singly linked list with the oldest session first. newmbx() appends at the tail,
// exitbbs() unlinks, and a record stays listed from before its login until its teardown, so a
// walker also meets sessions that have no name yet.
struct mbx *Mbox;
// Counts the records newmbx() has made and exitbbs() has not yet freed. Callers still at the login
// prompt are included, so they use up the session limits too.
int BbsUsers;
// Raised in mbx_incom() only after mbx_getname() succeeded, so refused and abandoned logins do not
// count.
int Totallogins;

// Telnet bytes.
#define IAC 255
#define SB 250
#define SE 240
#define WILL 251
#define WONT 252
#define DO 253
#define DONT 254
#define TELOPT_ECHO 1
#define TELOPT_LINEMODE 34
#define LM_MODE 1
#define LM_EDIT 1

// Together with DRAIN_MS this bounds the wait for unsent output: 20 tries of 500 ms, so a peer
// that stops reading holds up a closing session for 10 s at most.
#define DRAIN_TRIES 20
#define DRAIN_MS 500
#define LOGIN_TRIES 3

// --- session records ---

struct mbx *newmbx(void) {
    // Zero means no configured limit, and then only the fixed bound below applies. With MbMaxUsers
    // 3 the third caller gets in while BbsUsers is 2, and the fourth is turned away.
    if (MbMaxUsers != 0 && BbsUsers >= MbMaxUsers)
        return nullptr;
    // Deliberate: without a limit set the sessions are still bounded, so a
    // flood of connections cannot take every process stack there is.
    if (BbsUsers >= MBX_MAXSESSIONS)
        return nullptr;
    // The allocation is the larger mbx_ext, of which callers see only the embedded m. Nothing here
    // sets m->next, so the end of the list relies on the memory coming back zeroed.
    auto *x = static_cast<struct mbx_ext *>(callocw(1, sizeof(struct mbx_ext)));
    struct mbx *m = &x->m;
    // pp points at the link to fill rather than at a record, so an empty list and a list with a
    // tail are the same case.
    struct mbx **pp = &Mbox;
    while (*pp != nullptr)
        pp = &(*pp)->next;
    *pp = m;
    BbsUsers++;
    return m;
}

// Works only for records made by newmbx(), and only while m is the first member of struct mbx_ext:
// the cast takes the address of one for the address of the other. A struct mbx allocated on its
// own must not be passed here.
struct mbx_ext *mbx_ext(struct mbx *m) {
    return reinterpret_cast<struct mbx_ext *>(m);
}

// Null when the process runs no session. A record can be found only once mbx_incom() has set its
// proc field, shortly after newmbx().
struct mbx *mbx_of(struct proc *pp) {
    for (struct mbx *m = Mbox; m != nullptr; m = m->next)
        if (m->proc == pp)
            return m;
    return nullptr;
}

// The mark is set in getname_tcp(). Callers identified by their link address never get it and read
// as 0 here.
int mbx_guest(const struct mbx *m) {
    return reinterpret_cast<const struct mbx_ext *>(m)->guest;
}

// True for telnet and tip callers who have not turned line mode on. loguser() stores the opposite
// as the P flag of a new user.
int charmode_ok(struct mbx *m) {
    return (m->type == MBX_TYPE_TELNET || m->type == MBX_TYPE_TIP) &&
           !(m->sid & MBX_SID_LINEMODE);
}

// Pushes out the buffer, then polls the output side until it is empty or the tries run out. A
// socket that has gone away ends the loop as well, as soon as its length is no longer positive.
static void drain(int s) {
    usflush(s);
    for (int i = 0; i < DRAIN_TRIES && socklen(s, 1) > 0; i++)
        k_pause(DRAIN_MS);
}

// Whatever the caller typed ahead is thrown away (after the password, on the
// escape character).
static void discard_input(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return;
    while (socklen(s, 0) > 0) {
        if (recv_mbuf(s, nullptr, 0, nullptr, nullptr) <= 0)
            break;
        // The socket may disappear while the queue is being emptied, so it is looked up again
        // before its length is asked for.
        if (itop(s) == nullptr)
            break;
    }
}

static void freestr(char **p) {
    k_free(*p);
    *p = nullptr;
}

// Takes down the whole session, and m is invalid on return. It must run in the session's own
// process, because it is that process's input and output that are compared with the socket and
// closed.
void exitbbs(struct mbx *m) {
    int s = m->user;
    if (s != -1) {
        drain(s);
        // Input and output each count as one use of the socket, so there are two closes. Each
        // field is set to -1 before its close, so the process does not keep a descriptor it has
        // given up.
        if (Curproc->input == s) {
            Curproc->input = -1;
            close_s(s);
        }
        if (Curproc->output == s) {
            Curproc->output = -1;
            close_s(s);
        }
        m->user = -1;
    }
    // Has to come before the frees below: the store still gets the complete record here, with its
    // area name, path and message table.
    if (m->area[0] != '\0')
        closenotes(m);
    freestr(&m->username);
    freestr(&m->homebbs);
    freestr(&m->IPemail);
    freestr(&m->to);
    freestr(&m->origto);
    freestr(&m->tofrom);
    freestr(&m->origbbs);
    freestr(&m->tomsgid);
    freestr(&m->subject);
    freestr(&m->date);
    freestr(&m->path);
    freestr(&m->startmsg);
    freestr(&m->stdinbuf);
    freestr(&m->stdoutbuf);
    if (m->mfile != nullptr)
        fclose(m->mfile);
    if (m->tfile != nullptr)
        fclose(m->tfile);
    if (m->tfp != nullptr)
        fclose(m->tfp);
    m->mfile = m->tfile = m->tfp = nullptr;
    for (struct mbx **pp = &Mbox; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == m) {
            *pp = m->next;
            break;
        }
    }
    // Read now because the record is gone two lines further on, while the queue is kicked only
    // after the session's memory has been released.
    const bool fbbcmp = (m->sid & MBX_SID_FBBCMP) != 0;
    k_free(m->mbox);
    // Frees the block newmbx() allocated, and m with it, since m lies inside. Nothing may touch m
    // after this.
    k_free(mbx_ext(m));
    // Mail an FBB compressed peer just sent waits in the queue.
    if (fbbcmp)
        smtptick(nullptr);
    BbsUsers--;
}

// --- telnet options ---

static inline bool opt_on(const uint32_t *w, int opt) {
    // One bit per option in two 32-bit words. Option 34 is word 1 (34 >> 5), bit 2 (34 & 31).
    // Options from 64 up would index past the array, which is why telnet_option() turns them away
    // first.
    return (w[opt >> 5] >> (opt & 31)) & 1;
}
static inline void opt_set(uint32_t *w, int opt, bool on) {
    if (on)
        w[opt >> 5] |= 1u << (opt & 31);
    else
        w[opt >> 5] &= ~(1u << (opt & 31));
}

// Option bytes go out as they are: in text mode an option 10 would
// otherwise be written as the end-of-line sequence.
static void telnet_raw(int s, const unsigned char *b, int n) {
    // Text already buffered goes out first, so that the option command keeps its place in the
    // stream: the echo offer, for instance, must follow the "Password: " prompt.
    usflush(s);
    send_mbuf(s, qdata(b, static_cast<uint16>(n)), 0, nullptr, 0);
}

// Only sends. The caller has to record the new state in tel_opts and opt_defined itself; otherwise
// the peer's reply looks like a fresh request and is answered again.
void mbx_telopt(struct mbx *m, int cmd, int opt) {
    const unsigned char b[3] = {IAC, static_cast<unsigned char>(cmd), static_cast<unsigned char>(opt)};
    telnet_raw(m->user, b, 3);
}

// One option command from the peer.
static void telnet_option(struct mbx *m, int cmd, int opt) {
    if (opt >= 64)
        return;
    // defined means the option has been settled once, enabled means it was settled as on. Replying
    // only when a command does not match the settled state keeps the two ends from acknowledging
    // each other for ever.
    const bool defined = opt_on(m->opt_defined, opt);
    const bool enabled = opt_on(m->tel_opts, opt);
    // The one option accepted from the peer. The agreement is sent once, but the mode request,
    // which asks the client to edit lines locally, goes out on every WILL.
    if (cmd == WILL && opt == TELOPT_LINEMODE) {
        if (!(defined && enabled)) {
            mbx_telopt(m, DO, TELOPT_LINEMODE);
            opt_set(m->opt_defined, opt, true);
            opt_set(m->tel_opts, opt, true);
        }
        static const unsigned char sb[] = {IAC, SB, TELOPT_LINEMODE, LM_MODE, LM_EDIT, IAC, SE};
        telnet_raw(m->user, sb, sizeof sb);
        return;
    }
    int answer;
    // What is left is either already settled or refused. Example: getname_tcp() offers WILL ECHO
    // and records it as on, so the client's DO ECHO returns without an answer. A DO for an option
    // never offered gets WONT.
    switch (cmd) {
    case WILL:
        if (defined && enabled)
            return;
        answer = DONT;
        break;
    case WONT:
        if (defined && !enabled)
            return;
        answer = DONT;
        break;
    case DO:
        if (defined && enabled)
            return;
        answer = WONT;
        break;
    default: // DONT
        if (defined && !enabled)
            return;
        answer = WONT;
        break;
    }
    mbx_telopt(m, answer, opt);
    // Every path to this point has sent a refusal, so the option is recorded as settled and off. A
    // later WONT or DONT for it is then silent, while a repeated WILL or DO is refused again.
    opt_set(m->opt_defined, opt, true);
    opt_set(m->tel_opts, opt, false);
}

// TN_DATA must stay the first value: mbxrecvline() starts with a zeroed mbx_telnet and relies on
// that meaning plain data.
enum { TN_DATA, TN_IAC, TN_OPT, TN_SB, TN_SBIAC };

// Takes one received byte and returns it if it is data, or -1 if it belonged to a command. For 255
// 253 1 all three calls return -1, and the third hands DO ECHO to telnet_option(). A -1 here is
// not the end of input.
int mbx_telnet_byte(struct mbx *m, struct mbx_telnet *t, int c) {
    switch (t->state) {
    case TN_DATA:
        if (c == IAC) {
            t->state = TN_IAC;
            return -1;
        }
        return c;
    case TN_IAC:
        if (c == IAC) { // IAC IAC: a data byte 255
            t->state = TN_DATA;
            return IAC;
        }
        // Relies on WILL, WONT, DO and DONT being the consecutive values 251 to 254. The command
        // is kept in t->cmd until the option byte arrives with the next call.
        if (c >= WILL && c <= DONT) {
            t->cmd = c;
            t->state = TN_OPT;
        } else if (c == SB) {
            t->state = TN_SB;
        } else {
            t->state = TN_DATA; // other commands are dropped
        }
        return -1;
    case TN_OPT:
        t->state = TN_DATA;
        telnet_option(m, t->cmd, c);
        return -1;
    case TN_SB:
        if (c == IAC)
            t->state = TN_SBIAC;
        return -1;
    default: // TN_SBIAC
        // Only IAC SE ends a subnegotiation. After any other pair, a doubled IAC included,
        // skipping goes on. The contents are dropped, so the peer's answer to the line mode
        // request never reaches the line.
        t->state = c == SE ? TN_DATA : TN_SB;
        return -1;
    }
}

// --- the line reader ---

int mbxrecvline(struct mbx *m) {
    // Result: the length of the line in m->line without its line end, 0 for an empty line, -1 when
    // input ended before any character, -2 for the escape character. If input ends in mid-line,
    // the part received is returned first and the next call reports -1.
    struct mbx_ext *x = mbx_ext(m);
    const bool telnet = m->type == MBX_TYPE_TELNET || m->type == MBX_TYPE_TIP;
    // A decoder state local to the call is enough: a line ends only on a data byte, and whenever
    // mbx_telnet_byte() returns one it is back in TN_DATA.
    struct mbx_telnet tn = {};
    int n = 0;
    // Prompts may still sit in the buffer, and the caller must see them before this waits for an
    // answer.
    usflush(m->user);
    // Armed once for the line and not again for each character, so Mbtdiscinit seconds is the time
    // allowed for the whole line. It is switched off before returning, so commands do not run
    // under it.
    if (Mbtdiscinit > 0)
        k_alarm(static_cast<int32>(Mbtdiscinit * 1000L));
    int result = 0;
    for (;;) {
        int c = recvchar(m->user);
        if (c == -1) {
            result = n == 0 ? -1 : n;
            break;
        }
        if (telnet) {
            c = mbx_telnet_byte(m, &tn, c);
            if (c == -1)
                continue;
        }
        // Deliberate: a line feed right after the carriage return that ended the last
        // line is the rest of that line end, not an empty line.
        if (x->crlast) {
            // The mark lives in the session record because the line feed usually arrives after the
            // call that returned the line. It is good for one data byte only, so a second line
            // feed is an empty line again.
            x->crlast = 0;
            if (c == '\n')
                continue;
        }
        if (c == '\r' || c == '\n') {
            x->crlast = c == '\r';
            result = n;
            break;
        }
        // An escape value of 0 turns this off, and a peer BBS never triggers it, since its mail
        // may hold the byte. What was typed on the line so far is lost, and the caller of this
        // function sees only -2.
        if (c == static_cast<unsigned char>(m->escape) && m->escape != 0 &&
            !(m->sid & MBX_SID)) {
            discard_input(m->user);
            result = -2;
            break;
        }
        if ((c == 8 || c == 127) && n > 0) {
            n--;
            continue;
        }
        // Telnet clients send a bare carriage return as CR NUL. Storing the NUL would cut the next
        // line short for everything that reads it as a C string.
        if (c == 0)
            continue;
        m->line[n++] = static_cast<char>(c);
        // A longer line is returned in pieces: the first 127 characters now, the rest with the
        // next call. The terminator goes to line[127], which the array has room for.
        if (n >= MBXLINE) {
            result = n;
            break;
        }
    }
    m->line[n] = '\0';
    if (Mbtdiscinit > 0)
        k_alarm(0);
    return result;
}

// Passes on the result of mbxrecvline(). The field is replaced only when something was typed, so
// an empty line, the escape character or the end of input leaves the old value standing.
int mbxpromptingread(const char *prompt, struct mbx *m, char **field) {
    k_tputs(prompt);
    usflush(m->user);
    int r = mbxrecvline(m);
    if (r > 0) {
        char *nl = strchr(m->line, '\n');
        if (nl != nullptr)
            *nl = '\0';
        k_free(*field);
        *field = k_strdup(m->line);
    }
    return r;
}

// --- user defaults ---

int mbx_parse_udef(const char *line, struct mbx_udef *u) {
    *u = mbx_udef{};
    // Preset for lines that lack these fields. A full line reads: name, last login in seconds, M
    // and the row count, the flag letters, then -n, -h and -e with their values, and last C with a
    // letter. Without name, time or M the result is -1.
    u->morerows = MBX_MOREROWS;
    u->conn = 'T';
    const char *sp = strchr(line, ' ');
    if (sp == nullptr || sp == line)
        return -1;
    size_t nlen = static_cast<size_t>(sp - line);
    if (nlen > MBXNAME)
        nlen = MBXNAME;
    memcpy(u->name, line, nlen);
    u->name[nlen] = '\0';
    const char *cp = sp + 1;
    char *end;
    u->last = strtoul(cp, &end, 10);
    if (end == cp)
        return -1;
    cp = end;
    if (strncmp(cp, " M", 2) != 0)
        return -1;
    u->morerows = static_cast<int>(strtol(cp + 2, &end, 10));
    if (u->morerows < 0)
        u->morerows = 0;
    cp = end;
    // Five one-letter flag fields: " X" each, the letter or a blank.
    static const struct {
        char letter;
        int bit;
    } flags[] = {{'R', MBX_SID_REPLYTO},
                 {'A', MBX_SID_AREA},
                 {'X', MBX_SID_EXPERT},
                 {'N', MBX_SID_NRID},
                 {'P', MBX_SID_LINEMODE}};
    // Tolerant: the letters may come in any order, and the line written at
    // the first login has only four fields.
    for (;;) {
        while (*cp == ' ')
            cp++;
        // The flags end at the line end, at the dash of the first tagged field, or at the C of the
        // connection field. C can therefore not become a flag letter.
        if (*cp == '\0' || *cp == '\n' || *cp == '-' || *cp == 'C')
            break;
        bool known = false;
        // A letter counts only when it stands alone. In "NR" the N is followed by neither a blank
        // nor the line end, so the word is no flag and ends the loop.
        for (const auto &f : flags)
            if (*cp == f.letter && (cp[1] == ' ' || cp[1] == '\n' || cp[1] == '\0')) {
                u->sidbits |= f.bit;
                known = true;
            }
        if (!known)
            break;
        cp++;
    }
    // Copies the text after the first tag found, up to a blank or the line end, so a value cannot
    // contain blanks. A missing tag leaves out as it was, which is empty here, and a value that is
    // too long is cut to fit.
    auto field = [](const char *from, const char *tag, char *out, size_t cap) {
        const char *f = strstr(from, tag);
        if (f == nullptr)
            return;
        f += strlen(tag);
        size_t len = strcspn(f, " \n");
        if (len >= cap)
            len = cap - 1;
        memcpy(out, f, len);
        out[len] = '\0';
    };
    field(cp, " -n", u->username, sizeof u->username);
    field(cp, "-n", u->username, sizeof u->username);
    field(cp, "-h", u->homebbs, sizeof u->homebbs);
    field(cp, "-e", u->email, sizeof u->email);
    // The connection field is the last one: " C" and its letter.
    for (const char *c = strstr(line, " C"); c != nullptr; c = strstr(c + 1, " C"))
        if ((c[2] == 'A' || c[2] == 'N' || c[2] == 'T') &&
            (c[3] == '\0' || c[3] == '\n' || c[3] == '\r' || c[3] == ' '))
            u->conn = c[2];
    return 0;
}

// An empty file passes, because last starts out as a line end. A file that cannot be opened does
// not.
static bool file_sound(const char *path) {
    // A user defaults file is text lines: a NUL byte or a missing final line
    // end is the mark of a write cut short.
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return false;
    int c, last = '\n';
    bool ok = true;
    while ((c = getc(fp)) != EOF) {
        if (c == '\0') {
            ok = false;
            break;
        }
        last = c;
    }
    fclose(fp);
    return ok && last == '\n';
}

// Returns 0 once the copy is in place and -1 otherwise. On failure the target keeps its old
// contents, since all writing goes to a temporary that is then removed.
static int copy_file(const char *from, const char *to) {
    std::string tmp = std::string(to) + ".tmp";
    FILE *in = fopen(from, "r");
    if (in == nullptr)
        return -1;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
        fclose(in);
        return -1;
    }
    char buf[4096];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (write(fd, buf, n) != static_cast<ssize_t>(n)) {
            ok = false;
            break;
        }
    fclose(in);
    // The data must be on disk before the rename. Otherwise a crash could leave the new name
    // pointing at a file whose contents never got there.
    if (fsync(fd) == -1)
        ok = false;
    close(fd);
    if (!ok || rename(tmp.c_str(), to) == -1) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Deliberate: the defaults file is put back from its backup when it is gone
// or cut short and the backup is whole, so a crash in a rewrite loses no
// user's settings.
void mbx_udef_check(void) {
    if (UDefaults == nullptr || UDefbak == nullptr)
        return;
    struct stat st;
    bool have = stat(UDefaults, &st) == 0;
    if (have && file_sound(UDefaults))
        return;
    // If the backup is missing or damaged as well, the defaults file is left exactly as it is. On
    // a first run neither file exists, nothing happens here, and loguser() creates the file.
    if (stat(UDefbak, &st) == 0 && file_sound(UDefbak)) {
        if (copy_file(UDefbak, UDefaults) == 0)
            log(-1, "users file %s restored from %s", UDefaults, UDefbak);
    }
}

// An empty value is stored as null, so code that uses these fields has only null to test for. v
// must not point into the old string, which is freed before v is copied.
static void set_str(char **field, const char *v) {
    k_free(*field);
    *field = (v != nullptr && *v != '\0') ? k_strdup(v) : nullptr;
}

// Everything that is not AX.25 or NET/ROM is written as T, local sessions included.
static char conn_letter(const struct mbx *m) {
    return m->family == MBX_FAM_AX25 ? 'A' : m->family == MBX_FAM_NETROM ? 'N' : 'T';
}

// Keeps the list in order of last visit: a returning user moves to the front, so the tail is the
// one not seen for longest. Names are compared without regard to case.
static void pu_seen(const char *name) {
    struct pu *prev = nullptr, *p = Pu;
    int count = 0;
    struct pu *beforelast = nullptr;
    for (; p != nullptr; prev = p, p = p->next) {
        if (strcasecmp(p->name, name) == 0)
            break;
        count++;
    }
    if (p != nullptr) {
        if (prev != nullptr) {
            prev->next = p->next;
            p->next = Pu;
            Pu = p;
        }
    } else {
        // Deliberate: the list is capped; the user not seen for longest goes.
        if (count >= MBX_PU_MAX) {
            // Stops with beforelast on the last record but one, whose link has to be cleared when
            // the tail is freed. With a single record there is none, and nothing is removed.
            struct pu *q = Pu;
            while (q != nullptr && q->next != nullptr) {
                beforelast = q;
                q = q->next;
            }
            if (beforelast != nullptr) {
                k_free(beforelast->next);
                beforelast->next = nullptr;
            }
        }
        p = static_cast<struct pu *>(callocw(1, sizeof(struct pu)));
        snprintf(p->name, sizeof p->name, "%s", name);
        p->next = Pu;
        Pu = p;
        // Counts additions to the list, so a user who was dropped by the cap and calls again is
        // counted once more.
        DiffUsers++;
    }
    p->time = secclock();
    p->number++;
}

// The line for a user never seen before: last login 0, A always set, no R field and none of the
// tagged fields. mbx_parse_udef() accepts this shorter form.
static void write_newline(FILE *fp, struct mbx *m, bool x, bool n, bool p) {
    fprintf(fp, "%s 0 M%d A %c %c %c C%c\n", m->name, m->morerows, x ? 'X' : ' ', n ? 'N' : ' ',
            p ? 'P' : ' ', conn_letter(m));
}

// Fills the session from the user's stored line, or adds a line for a new user. A peer BBS is
// entered in the list of recent users but has no stored settings.
void loguser(struct mbx *m) {
    pu_seen(m->name);
    set_str(&m->username, nullptr);
    set_str(&m->homebbs, nullptr);
    set_str(&m->IPemail, nullptr);
    if (m->sid & MBX_SID)
        return;
    if (UDefaults == nullptr)
        return;
    // Must come before the open: a file that is gone but has a good backup is put back here, and
    // would otherwise be taken for a first run and started anew.
    mbx_udef_check();
    FILE *fp = fopen(UDefaults, "r+");
    if (fp == nullptr) {
        if (errno != ENOENT)
            return; // unreadable: the defaults stay as they are
        fp = fopen(UDefaults, "w");
        if (fp == nullptr)
            return;
        m->last = 0;
        write_newline(fp, m, m->sid & MBX_SID_EXPERT, m->sid & MBX_SID_NRID,
                      m->sid & MBX_SID_LINEMODE);
        fflush(fp);
        fsync(fileno(fp));
        fclose(fp);
        m->sid |= MBX_SID_AREA;
        if (Mbnrid)
            m->sid |= MBX_SID_NRID;
        return;
    }
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        // Comparing the length of the first word as well as its letters keeps "joe" from matching
        // the line of "joe1". A matching line that does not parse is passed over and the search
        // goes on.
        size_t nl = strcspn(line, " ");
        if (nl == strlen(m->name) && strncasecmp(line, m->name, nl) == 0) {
            struct mbx_udef u;
            if (mbx_parse_udef(line, &u) == 0) {
                found = true;
                m->last = static_cast<long>(u.last);
                m->morerows = u.morerows;
                // Cleared first so that the stored choices replace what the session started with.
                // The expert bit mbx_incom() derived from the privileges is dropped here unless
                // the line has an X.
                m->sid &= ~(MBX_SID_AREA | MBX_SID_NRID | MBX_SID_LINEMODE | MBX_SID_REPLYTO |
                            MBX_SID_EXPERT);
                m->sid |= u.sidbits;
                set_str(&m->username, u.username);
                set_str(&m->homebbs, u.homebbs);
                set_str(&m->IPemail, u.email);
                break;
            }
        }
        // A line longer than the buffer: skip its tail.
        if (strchr(line, '\n') == nullptr) {
            int c;
            while ((c = getc(fp)) != EOF && c != '\n')
                ;
        }
    }
    if (!found) {
        // A stream open for update needs a positioning call between reading and writing. This one
        // also puts the new line at the end of the file.
        fseek(fp, 0, SEEK_END);
        write_newline(fp, m, m->sid & MBX_SID_EXPERT, Mbnrid, !charmode_ok(m));
        if (Mbnrid)
            m->sid |= MBX_SID_NRID;
        fflush(fp);
        fsync(fileno(fp));
        m->sid |= MBX_SID_AREA;
        m->last = 0;
    }
    fclose(fp);
}

// Writes the session's settings back to the user's line. If the file has no line for that name it
// is rewritten unchanged and none is added, since adding one is the work of loguser().
void updatedefaults(struct mbx *m) {
    if (UDefaults == nullptr || UDefbak == nullptr || (m->sid & MBX_SID))
        return;
    mbx_udef_check();
    // Deliberate: the backup is a copy and the new file is written beside the
    // old one, synced and renamed over it, so the defaults file is never
    // missing or half written.
    if (copy_file(UDefaults, UDefbak) == -1)
        return;
    FILE *in = fopen(UDefbak, "r");
    if (in == nullptr)
        return;
    std::string tmp = std::string(UDefaults) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *out = fd == -1 ? nullptr : fdopen(fd, "w");
    if (out == nullptr) {
        if (fd != -1)
            close(fd);
        fclose(in);
        return;
    }
    char line[257];
    // fgets() returns a long line in pieces. When such a line has been replaced, the rest of the
    // old one must go too: of 300 bytes the first 256 are replaced by the new line, and the other
    // 44 are skipped through this flag.
    bool skiptail = false;
    bool written = false;
    while (fgets(line, sizeof line, in) != nullptr) {
        bool whole = strchr(line, '\n') != nullptr;
        if (skiptail) {
            skiptail = !whole;
            continue;
        }
        size_t nl = strcspn(line, " ");
        if (!written && nl == strlen(m->name) && strncasecmp(line, m->name, nl) == 0) {
            // The time written is the moment of this rewrite, and the next login reads it as the
            // previous one. A flag that is off becomes a blank, which mbx_parse_udef() skips.
            fprintf(out, "%s %lu M%d %c %c %c %c %c -n%s -h%s -e%s C%c\n", m->name,
                    static_cast<unsigned long>(time(nullptr)), m->morerows,
                    (m->sid & MBX_SID_REPLYTO) ? 'R' : ' ', (m->sid & MBX_SID_AREA) ? 'A' : ' ',
                    (m->sid & MBX_SID_EXPERT) ? 'X' : ' ', (m->sid & MBX_SID_NRID) ? 'N' : ' ',
                    (m->sid & MBX_SID_LINEMODE) ? 'P' : ' ',
                    m->username != nullptr ? m->username : "",
                    m->homebbs != nullptr ? m->homebbs : "",
                    m->IPemail != nullptr ? m->IPemail : "", conn_letter(m));
            written = true;
            skiptail = !whole;
            continue;
        }
        fputs(line, out);
        // The tail is copied right here, so that it does not come back from fgets() as if it were
        // a new line and get compared with the user's name.
        if (!whole) { // keep a long line whole
            int c;
            while ((c = getc(in)) != EOF) {
                putc(c, out);
                if (c == '\n')
                    break;
            }
        }
    }
    fclose(in);
    bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    // fclose() stands first so that it runs even when ok is already false. It can also be the
    // first to report a failed write, and after any failure the old file must stay.
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), UDefaults) == -1)
        unlink(tmp.c_str());
}

// --- identification ---

// Per-peer record of failed TCP logins.
struct loginfail {
    uint32_t addr;
    int fails;
    int32 last; // secclock()
};
#define LOGINFAIL_MAX 64
#define LOGINFAIL_FORGET 600 // s without failures before a peer is forgiven
// Shared by all sessions and kept in memory only, so a restart forgets it. A slot with fails 0 is
// free.
static struct loginfail Loginfails[LOGINFAIL_MAX];

// With make false this returns only peers that have failures on record. With make true it may
// return a fresh slot with fails 0, which the caller must raise at once, because 0 marks a slot as
// free.
static struct loginfail *loginfail_find(uint32_t addr, bool make) {
    struct loginfail *oldest = &Loginfails[0];
    int32 now = secclock();
    for (auto &f : Loginfails) {
        // Expiry happens during the search, so no timer is needed. A record is still good 600 s
        // after its last failure and is cleared from the 601st second on.
        if (f.fails > 0 && now - f.last > LOGINFAIL_FORGET)
            f.fails = 0;
        if (f.fails > 0 && f.addr == addr)
            return &f;
        if (f.fails == 0 || f.last < oldest->last)
            oldest = &f;
    }
    if (!make)
        return nullptr;
    // Deliberate: a full table evicts the peer seen longest ago.
    *oldest = loginfail{addr, 0, now};
    return oldest;
}

int Mbloginpause = 1; // s after each failed login

// Returns 0 for a peer without an IPv4 address. getname_tcp() takes that as nothing to count by,
// so such callers get the fixed pause only.
static uint32_t peer_addr(int s) {
    struct sockaddr_in_k sin = {};
    int len = sizeof sin;
    if (k_getpeername(s, reinterpret_cast<char *>(&sin), &len) == -1 || sin.sin_family != AF_INET_K)
        return 0;
    return sin.sin_addr;
}

static bool has_digit(const char *s) {
    for (; *s != '\0'; s++)
        if (isdigit(static_cast<unsigned char>(*s)))
            return true;
    return false;
}

// 1 when name has a line of its own in the user file.
static bool user_listed(const char *name) {
    if (Userfile == nullptr)
        return false;
    FILE *fp = fopen(Userfile, "r");
    if (fp == nullptr)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, fp) != nullptr) {
        // Only the first word of the line matters, after any leading blanks, and it must match the
        // name in full, without regard to case.
        char *u = line + strspn(line, " \t");
        size_t n = strcspn(u, " \t\r\n");
        if (n == strlen(name) && strncasecmp(u, name, n) == 0)
            found = true;
    }
    fclose(fp);
    return found;
}

// Turns the login name into a callsign where it is one. A name without a digit, such as "guest",
// or one setcall() rejects, loses the AX.25 gateway and NET/ROM privileges whatever the user file
// granted.
static void callcheck(struct mbx *m) {
    char call[ADDR_LEN];
    if (setcall(call, m->name) == 0) {
        memcpy(m->call, call, ADDR_LEN);
        m->call[ALEN] &= ~AX_EBIT;
    }
    if (!has_digit(m->name) || setcall(call, m->name) == -1)
        m->privs &= ~(MBX_PRIV_AX25GW | MBX_PRIV_NETROM);
}

// Returns 0 with name, privileges and path filled in. It returns -1 when the input ends, on
// control-D, for an excluded user, or when the tries are used up. An empty name or one with a
// slash uses up a try as well.
static int getname_tcp(struct mbx *m) {
    const int s = m->user;
    struct mbx_ext *x = mbx_ext(m);
    const uint32_t addr = peer_addr(s);
    usprintf(s, "\nKROV (%s)\n\n", Hostname != nullptr ? Hostname : "");
    if (Mtmsg != nullptr)
        usputs(s, Mtmsg);
    for (int tries = 0; tries < LOGIN_TRIES; tries++) {
        // Deliberate: a peer that keeps failing waits longer before each
        // further attempt (guessing passwords gets slow).
        struct loginfail *lf = addr != 0 ? loginfail_find(addr, false) : nullptr;
        if (lf != nullptr && lf->fails > LOGIN_TRIES) {
            // The count runs across connections from the same address. The fourth failure on
            // record costs 2 s before the next prompt, the eighth 32 s, and from the ninth on it
            // is 60 s.
            int extra = lf->fails - LOGIN_TRIES;
            int32 wait = extra >= 6 ? 60 : (1 << extra);
            usflush(s);
            k_pause(wait * 1000);
        }
        sockmode(s, SOCK_ASCII);
        usputs(s, "login: ");
        usflush(s);
        int r = mbxrecvline(m);
        if (r == -1)
            return -1;
        if (m->line[0] == 4) // control-D
            return -1;
        if (r <= 0 || m->line[0] == '\0')
            continue;
        m->line[MBXNAME] = '\0';
        // The name also serves as the name of the user's own area, where a slash separates levels.
        if (strchr(m->line, '/') != nullptr)
            continue;
        for (char *cp = m->line; *cp != '\0'; cp++)
            *cp = static_cast<char>(tolower(static_cast<unsigned char>(*cp)));
        mbx_strlcpy(m->name, m->line, sizeof m->name);

        usputs(s, "Password: ");
        // Offering to echo makes the client stop echoing by itself. Nothing here then echoes, so
        // the password stays off the screen. Recording the offer as settled keeps the client's DO
        // ECHO from being refused.
        mbx_telopt(m, WILL, TELOPT_ECHO);
        opt_set(m->tel_opts, TELOPT_ECHO, true);
        opt_set(m->opt_defined, TELOPT_ECHO, true);
        sockmode(s, SOCK_BINARY);
        r = mbxrecvline(m);
        mbx_telopt(m, WONT, TELOPT_ECHO);
        opt_set(m->tel_opts, TELOPT_ECHO, false);
        sockmode(s, SOCK_ASCII);
        // The client did not show the line end typed after the password, so the cursor is moved on
        // from here.
        usputs(s, "\n");
        usflush(s);
        discard_input(s);
        x->crlast = 0; // whatever ended the password line is gone with it
        // The password now lives only in line; it is wiped below.
        char pass[MBXLINE + 1];
        // An empty line or the escape character counts as an empty password. The copy is needed
        // because line is wiped before the result is looked at, so that no way out leaves the
        // password in the record.
        mbx_strlcpy(pass, r > 0 ? m->line : "", sizeof pass);
        memset(m->line, 0, sizeof m->line);
        if (r == -1) {
            memset(pass, 0, sizeof pass);
            return -1;
        }
        int anypass = 0;
        long perm = userlogin(m->name, pass, m->path, MBX_PATHLEN, &anypass,
                              m->type == MBX_TYPE_TIP ? "tipperm" : "tcpperm");
        memset(pass, 0, sizeof pass);
        if (perm != -1) {
            m->privs = perm;
            // A guest is someone let in with anypass set who has no line of their own in the user
            // file. mbx_owns() is asked later, before a mailbox of the same name is shown.
            x->guest = anypass && !user_listed(m->name);
            log(s, "MBOX login: %s", m->name);
            if (lf != nullptr)
                lf->fails = 0;
            // The password was right, so this is not recorded as a failure, but the session ends
            // all the same.
            if (m->privs & MBX_PRIV_EXCLUDED)
                return -1;
            callcheck(m);
            return 0;
        }
        usputs(s, "Login incorrect\n");
        usflush(s);
        log(s, "MBOX Login failed: %s", m->name);
        m->name[0] = '\0';
        if (addr != 0) {
            struct loginfail *f = loginfail_find(addr, true);
            f->fails++;
            f->last = secclock();
        }
        // Deliberate: a pause after every failure.
        if (Mbloginpause > 0)
            k_pause(Mbloginpause * 1000);
    }
    return -1;
}

// Identifies the caller by the address of the link, without any prompt. Returns -1 if the address
// cannot be had, the user is excluded, or the interface does not admit this kind of caller.
static int getname_radio(struct mbx *m, int family) {
    char peer[SOCKSIZE] = {};
    int len = sizeof peer;
    if (k_getpeername(m->user, peer, &len) == -1)
        return -1;
    const char *callp;
    struct iface *ifp = nullptr;
    if (family == MBX_FAM_AX25) {
        auto *sax = reinterpret_cast<struct sockaddr_ax *>(peer);
        callp = sax->ax25_addr;
        // One byte longer than the field and zeroed, so the name is terminated even if the address
        // fills its field completely.
        char ifname[sizeof sax->iface + 1] = {};
        memcpy(ifname, sax->iface, sizeof sax->iface);
        ifp = if_lookup(ifname);
    } else {
        auto *snr = reinterpret_cast<struct sockaddr_nr *>(peer);
        callp = snr->nr_addr.user;
    }
    memcpy(m->call, callp, ADDR_LEN);
    m->call[ALEN] &= ~AX_EBIT;
    char text[AXBUF];
    char base[ADDR_LEN];
    memcpy(base, m->call, ADDR_LEN);
    // Every SSID of a station shares one mailbox: n0call-7 and n0call-1 both log in as n0call.
    // m->call keeps the SSID.
    base[ALEN] = 0; // without SSID
    pax25(text, base);
    char *dash = strchr(text, '-');
    if (dash != nullptr)
        *dash = '\0';
    for (char *cp = text; *cp != '\0'; cp++)
        *cp = static_cast<char>(tolower(static_cast<unsigned char>(*cp)));
    snprintf(m->name, sizeof m->name, "%s", text);
    int skip = 1;
    long perm = userlogin(m->name, "", m->path, MBX_PATHLEN, &skip,
                          family == MBX_FAM_AX25 ? "ax25perm" : "nrperm");
    // An unknown station is not turned away. It goes on with no privileges and an empty path.
    if (perm == -1) {
        perm = 0;
        m->path[0] = '\0';
    }
    m->privs = perm;
    if (m->privs & MBX_PRIV_EXCLUDED)
        return -1;
    // The flags add up: an interface marked both users only and BBS only admits nobody. They are
    // tested after the exclusion and need the privileges already set.
    if (family == MBX_FAM_AX25 && ifp != nullptr) {
        if (ifp->flags & IF_MBOXNOAX25)
            return -1;
        if ((ifp->flags & IF_MBOXUSERSONLY) && (m->privs & MBX_PRIV_BBS))
            return -1;
        if ((ifp->flags & IF_MBOXBBSONLY) && !(m->privs & MBX_PRIV_BBS))
            return -1;
        if ((ifp->flags & IF_MBOXSYSOPONLY) && !(m->privs & MBX_PRIV_SYSOP))
            return -1;
    }
    return 0;
}

int mbx_getname(struct mbx *m) {
    switch (m->family) {
    case MBX_FAM_TCP:
    case MBX_FAM_LOCAL:
        return getname_tcp(m);
    case MBX_FAM_AX25:
    case MBX_FAM_NETROM:
        return getname_radio(m, m->family);
    default:
        return 0;
    }
}

static int family_of(int s) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return -1;
    switch (up->type) {
    case TYPE_TCP:
        return MBX_FAM_TCP;
    case TYPE_AX25I:
        return MBX_FAM_AX25;
    case TYPE_NETROML4:
        return MBX_FAM_NETROM;
    // Both kinds of local socket count as local, and mbx_getname() gives them the same name and
    // password dialogue as TCP.
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DGRAM:
        return MBX_FAM_LOCAL;
    default:
        return 4;
    }
}

// --- prompt, parser, identifier ---

const char *mbx_bbscall(void) {
    // The text stays valid only until the next call, whichever session makes it, so it must be
    // used or copied before the process waits. It is the BBS call, else the station's own call,
    // else empty.
    static char buf[AXBUF];
    if (Bbscall[0] != 0)
        return pax25(buf, Bbscall);
    if (Mycall[0] != 0)
        return pax25(buf, Mycall);
    buf[0] = '\0';
    return buf;
}

void putprompt(struct mbx *m) {
    // Tested before the plain BBS case because dosid() sets both bits on such a peer, and this one
    // expects no prompt at all.
    if (m->sid & MBX_SID_FBBFWD) {
        usflush(m->user);
        return;
    }
    if (m->sid & MBX_SID) {
        k_tputs(">\n");
        usflush(m->user);
        return;
    }
    if (m->sid & MBX_SID_NRID)
        k_tputs(mbx_nrid());
    if (m->sid & MBX_SID_AREA) {
        // A copy, because the name is shown with dots for slashes while m->area must keep its form
        // for the store.
        char area[AREALEN + 1];
        snprintf(area, sizeof area, "%s", m->area);
        for (char *cp = area; *cp != '\0'; cp++)
            if (*cp == '/')
                *cp = '.';
        tprintf("Area: %s ", area);
    }
    if (m->sid & MBX_SID_EXPERT) {
        tprintf("(#%d) >\n", m->current);
    } else {
        tprintf("Current msg# %d.\n", m->current);
        if (Mbshowalias)
            for (struct alias *a = AliasList; a != nullptr; a = a->next) {
                k_tputs(a->name);
                k_tputs(",");
            }
        k_tputs("?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\n");
    }
    usflush(m->user);
}

// Lowers the whole line in place, arguments included, and splits off a type letter. "sp joe" gives
// stype P and leaves s as the command, while "send joe" is untouched because its third character
// is no blank. A bracket needs no blank: "[rli-" becomes "[ li-" with stype R.
char *mbx_typeletter(struct mbx *m) {
    for (char *cp = m->line; *cp != '\0'; cp++)
        *cp = static_cast<char>(tolower(static_cast<unsigned char>(*cp)));
    m->stype = ' ';
    char *cp = m->line;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    if (*cp != '\0' && strchr("aklrsvdu[mx", *cp) != nullptr && cp[1] != '\0' &&
        (cp[2] == ' ' || cp[2] == '\0' || *cp == '[')) {
        m->stype = static_cast<char>(toupper(static_cast<unsigned char>(cp[1])));
        cp[1] = ' ';
    }
    return cp;
}

int mbx_parse(struct mbx *m) {
    char *rest = mbx_typeletter(m);
    while (*rest == ' ' || *rest == '\t')
        rest++;
    // A line of digits alone reads that message: "12" runs doreadmsg() as if "read 12" had been
    // typed.
    if (*rest != '\0' && strspn(rest, "0123456789") == strlen(rest)) {
        char w0[] = "read";
        char *argv[] = {w0, rest, nullptr};
        return doreadmsg(2, argv, m);
    }
    if (*rest == '\0') {
        char w0[] = "";
        char *argv[] = {w0, nullptr};
        // Depends on the first table entry being the empty command, which reads the next message.
        return cmd_dispatch(&Mbcmds[0], 1, argv, m);
    }
    return cmdparse(Mbcmds, rest, m);
}

// Takes the system identifier of a calling BBS, already lowered and split by mbx_typeletter().
// Without a closing bracket it returns 1 and the session stays a user session.
int dosid(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr || argc < 2)
        return 1;
    // The identifier may hold blanks; take it whole.
    std::string arg;
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            arg += ' ';
        arg += argv[i];
    }
    if (arg.empty() || arg.back() != ']')
        return 1;
    // From here on the caller is treated as a BBS: short prompt, no escape character, no stored
    // settings, no farewell.
    m->sid |= MBX_SID;
    if (m->stype == 'R' && arg.compare(0, 2, "li") == 0)
        m->sid |= MBX_SID_RLI;
    else if (m->stype == 'F')
        m->sid |= MBX_SID_FBB;
    // The features are the letters after the last dash. "[fbb-5.15-bfhim$]" gives the tail
    // "bfhim$]": h with $ and m count in any case, f only if Mfbb is not 0, and b only if Mfbb is
    // 2 and compression is not barred for this user.
    size_t dash = arg.rfind('-');
    if (dash == std::string::npos)
        return 0;
    std::string tail = arg.substr(dash + 1);
    auto has = [&](char c) { return tail.find(c) != std::string::npos; };
    if (has('h') && has('$'))
        m->sid |= MBX_SID_HIER;
    if (has('m'))
        m->sid |= MBX_SID_MID;
    if (Mfbb != 0 && has('f'))
        m->sid |= MBX_SID_FBBFWD;
    if (Mfbb == 2 && !(m->sid & MBX_SID_NOCMP) && has('b'))
        m->sid |= MBX_SID_FBBCMP;
    return 0;
}

// Returns -2 throughout, which makes mbx_incom() leave its loop and tear the session down. The
// last-read mark has to be set here, while the area is still open.
int dobye(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -2;
    updatedefaults(m);
    if (m->area[0] != '\0')
        setlastread(m);
    if (m->sid & MBX_SID)
        return -2;
    if (!(m->privs & MBX_PRIV_EXPERT)) {
        tprintf("\nThank you %s, for calling %s KROV.\n",
                m->username != nullptr ? m->username : m->name,
                Hostname != nullptr ? Hostname : "");
        if (m->type == MBX_TYPE_TIP)
            k_tputs("Please hang up now.\n");
    }
    return -2;
}

// The table order decides the one-letter abbreviations.
const struct cmds Mbcmds[] = {
    {"", doreadnext, 0, 0, nullptr},
    {"?", dombhelp, 0, 0, nullptr},
    {"area", doarea, 0, 0, nullptr},
    {"alias", dombalias, 0, 0, nullptr},
    {"aprsc", dombaprs, 0, 0, nullptr},
    {"bye", dobye, 0, 0, nullptr},
    {"connect", dombconnect, 0, 0, nullptr},
    {"download", dodownload, 0, 0, nullptr},
    {"escape", dombescape, 0, 0, nullptr},
    {"finger", dombfinger, 0, 0, nullptr},
    {"help", dombhelp, 0, 0, nullptr},
    {"info", dombhelp, 0, 0, nullptr},
    {"iheard", dombipheard, 0, 0, nullptr},
    {"iproute", dombiproute, 0, 0, nullptr},
    {"jheard", dombjheard, 0, 0, nullptr},
    {"kill", dodelmsg, 0, 0, nullptr},
    {"list", dolistnotes, 0, 0, nullptr},
    {"mboxuser", dombusers, 0, 0, nullptr},
    {"nodes", dombnrnodes, 0, 0, nullptr},
    {"nroutes", dombnrneighbour, 0, 0, nullptr},
    {"operator", dochat, 0, 0, nullptr},
    {"ports", dombports, 0, 0, nullptr},
    {"ping", dombping, 0, 2, "PI <host> [<len>] [<timeout>]"},
    {"read", doreadmsg, 0, 0, nullptr},
    {"send", dosend, 0, 0, nullptr},
    {"register", doregister, 0, 0, nullptr},
    {"telnet", dombtelnet, 0, 2, "T hostname"},
    {"tip", dotip, 0, 2, "TIP <interface>"},
    {"upload", dombupload, 0, 2, "U <filename>"},
    {"verbose", doreadmsg, 0, 0, nullptr},
    {"what", dowhat, 0, 0, nullptr},
    {"xpert", dombexpert, 0, 0, nullptr},
    {"zap", dozap, 0, 2, "Z filename"},
    {"[", dosid, 0, 0, nullptr},
    {"f>", dorevfwd, 0, 0, nullptr},
    {"fa", dofbbfwd, 0, 0, nullptr},
    {"fb", dofbbfwd, 0, 0, nullptr},
    {"ff", dofbbfwd, 0, 0, nullptr},
    {"fq", dobye, 0, 0, nullptr},
    {"@", dosysop, 0, 0, nullptr},
    {"***", dostars, 0, 0, nullptr},
    {";", dombsemicolon, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Huh?"},
};

// --- the session ---

static const struct alias *alias_match(const char *line) {
    // The whole line must equal the alias, without regard to case, so an alias followed by
    // arguments is not recognised. The first match in the list wins.
    for (const struct alias *a = AliasList; a != nullptr; a = a->next)
        if (strcasecmp(a->name, line) == 0)
            return a;
    return nullptr;
}

// The body of a session process, from taking over the socket to freeing the record. t carries the
// connection type, with 0 taken as telnet, and p the tip control block. Every way out after
// newmbx() succeeds must go through exitbbs().
void mbx_incom(int s, void *t, void *p) {
    int type = static_cast<int>(reinterpret_cast<intptr_t>(t));
    sockmode(s, SOCK_ASCII);
    sockowner(s, Curproc);
    // The connection becomes the process's standard input and output.
    if (Curproc->input != -1)
        close_s(Curproc->input);
    if (Curproc->output != -1)
        close_s(Curproc->output);
    Curproc->input = s;
    Curproc->output = s;
    usesock(s);

    struct mbx *m = newmbx();
    if (m == nullptr) {
        usputs(s, "Too many mailbox sessions\n");
        drain(s);
        // exitbbs() cannot be used because there is no record. The socket was both input and
        // output of the process, hence the two closes.
        Curproc->input = Curproc->output = -1;
        close_s(s);
        close_s(s);
        return;
    }
    k_setflush(s, -1);
    m->proc = Curproc;
    m->user = s;
    m->escape = MBX_ESCAPE;
    m->type = type != 0 ? type : MBX_TYPE_TELNET;
    m->morerows = MBX_MOREROWS;
    // userlogin() writes the user's path into this buffer, so it must exist before mbx_getname()
    // runs. The family must be known by then too, as it decides which login is used.
    m->path = static_cast<char *>(callocw(1, MBX_PATHLEN));
    m->tip = static_cast<struct tipcb *>(p);
    m->family = family_of(s);
    m->state = MBX_LOGIN;

    if (mbx_getname(m) == -1) {
        exitbbs(m);
        return;
    }
    Totallogins++;
    log(s, "MBOX open");
    // Must precede loguser(), which leaves a BBS alone and lets a user's stored expert setting
    // replace the one made here.
    if (m->privs & MBX_PRIV_BBS)
        m->sid |= MBX_SID;
    else if (m->privs & MBX_PRIV_EXPERT)
        m->sid |= MBX_SID_EXPERT;
    if (m->privs & MBX_PRIV_NOCMP)
        m->sid |= MBX_SID_NOCMP;
    loguser(m);
    m->state = MBX_CMD;

    // The same condition as in dosid(): compression is announced only where the peer's b would
    // also be accepted.
    if (Mfbb == 2 && !(m->sid & MBX_SID_NOCMP))
        k_tputs(MboxIdFC);
    else if (Mfbb != 0)
        k_tputs(MboxIdF);
    else
        k_tputs(MboxId);

    if (!(m->sid & (MBX_SID | MBX_SID_EXPERT))) {
        tprintf("\nWelcome %s,\n", m->username != nullptr ? m->username : m->name);
        const bool radio =
            m->family == MBX_FAM_AX25 || m->family == MBX_FAM_NETROM || m->family == MBX_FAM_LOCAL;
        tprintf("to the %s TCP/IP Mailbox (KROV %s).\n",
                radio ? mbx_bbscall() : (Hostname != nullptr ? Hostname : ""), Version);
        tprintf("Currently %d user%s.\n", BbsUsers, BbsUsers == 1 ? "" : "s");
        if (!ThirdParty)
            k_tputs("Third Party mail is not permitted.\n");
        k_tputs("\n");
        if (Motdfile != nullptr) {
            FILE *fp = fopen(Motdfile, "r");
            if (fp != nullptr) {
                mbx_pagestart(m);
                mbx_sendfile(m, fp);
                fclose(fp);
            }
        }
    }
    if (!(m->sid & MBX_SID)) {
        // Deliberate: a guest whose name is that of an existing mailbox is
        // not shown (nor given) that mailbox.
        if (mbx_owns(m, m->name)) {
            // Opens the user's own area through the command itself, as if "area" and the name had
            // been typed without a type letter.
            char *argv[] = {const_cast<char *>("area"), m->name, nullptr};
            m->stype = ' ';
            doarea(2, argv, m);
        }
        if (Mbnewmail)
            listnewmail(m);
        if (MbRegister && m->username == nullptr)
            k_tputs("\n\aPlease type 'REGISTER' at the > prompt.\n");
    }
    putprompt(m);

    int r;
    while ((r = mbxrecvline(m)) != -1) {
        // Deliberate: the escape character at the prompt (there is no
        // gateway to leave) only gives a new prompt, instead of running
        // whatever was typed before it.
        if (r == -2) {
            putprompt(m);
            continue;
        }
        bool newpriv = false;
        if (!(m->sid & MBX_SID)) {
            // A guest's empty mailbox that mail has reached meanwhile is
            // somebody's: it is let go before it is rescanned.
            if (m->areatype == AREA_OWN && !mbx_owns(m, m->area)) {
                closenotes(m);
                m->area[0] = '\0';
                m->areatype = AREA_OTHER;
            }
            // Looked up before the command runs but reported after it, so the notice stands just
            // above the next prompt instead of scrolling away with the command's output.
            newpriv = mbx_owns(m, m->name) && isnewprivmail(m) > 0;
            if (m->area[0] != '\0')
                scanmail(m);
        }
        bool skip = false;
        if (const struct alias *a = alias_match(m->line)) {
            if (a->cmd[0] == '@') {
                // Deliberate: an "@" alias runs a console command, so only a
                // sysop may use it.
                if (m->privs & MBX_PRIV_SYSOP) {
                    std::string cmd = a->cmd + 1;
                    cmdparse(Topcmds, cmd.data(), nullptr);
                } else {
                    k_tputs("Permission denied.\n");
                }
                skip = true;
            } else {
                // The alias text takes the place of the line and is parsed as if typed. It is not
                // looked up again, so an alias cannot lead to another alias.
                snprintf(m->line, sizeof m->line, "%s", a->cmd);
            }
        }
        if (!skip) {
            int res = mbx_parse(m);
            if (res == -2)
                break;
            if (res == 1)
                k_tputs("Bad syntax.\n");
        }
        if (newpriv) {
            k_tputs("You have new mail. ");
            if (m->areatype != AREA_OWN)
                tprintf("Change area with 'A %s'. ", m->name);
            k_tputs("Please Kill when read!\n");
        }
        putprompt(m);
        m->state = MBX_CMD;
    }
    // Must come before exitbbs(), which closes the socket and frees the name printed here.
    log(s, "MBOX exit: %s", m->name);
    exitbbs(m);
}

// The forward server, the forwarding processes and the plain exchange (see
// forward.h). Call order of one outgoing link:
//   fwdstart() (timer / kick) -> fwdproc() -> newproc(startfwd)
//   startfwd(): fwd_connect() -> fwd_script() -> identifiers ->
//     dofbbfwd() | fwd_sendall() -> "F>" and mbx_parse() of the remote's lines
//   fwd_sendall() -> changearea() -> sendmsgtobbs() -> makecl() / sendmsg()
// Everything runs in the forwarding (or mailbox) process of the link and
// waits on the link's socket; the server only decides whom to call.
#include "mail/forward.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "console/main.h"
#include "iface/iface.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxsend.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// With argc 0, as startfwd() calls it, it skips the permission check and opens with our own
// proposals. With arguments, argv holds what the remote typed: "ff", or the seven words of its
// first proposal.
int dofbbfwd(int argc, char *argv[], void *p);

// Links startfwd() is running now; raised once it has its mbx and lowered just before exitbbs().
int FwdUsers;
// Seconds between forwarding rounds. At 0 the timer stays off and the server wakes on a kick.
int Fwdinterval;

// Timer and wait event in one: the server sleeps on this address, and both the expiry and a kick
// signal it.
static struct timer Fwdtimer;
// The process that may act as server. Its loop compares this with Curproc, so clearing the pointer
// is the order to quit.
static struct proc *Fwdserver;
static char Fwdkick[32];   // kick target, "" for all
static int Fwdkicked;      // a kick waits for the server

#define FWD_WAITDEF 90   // seconds of a script wait without a number
#define FWD_IDLEDEF 300  // seconds a link may stay silent when tdisc is 0

// Where "fwd: " traces go: the output of whoever started the server (the
// console), held by reference.
static int Fwdtrace = -1;

static void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints nothing unless Mbtrace is on and dostartfwd() has recorded an output. Text beyond 511
// characters is cut by the fixed buffer.
static void trace(const char *fmt, ...) {
    if (!Mbtrace || Fwdtrace == -1)
        return;
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    usputs(Fwdtrace, buf);
    usflush(Fwdtrace);
}

static int local_hour(void) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_hour;
}

// Reads the file afresh on each call, so an edited forward file counts from the next call on. A
// missing file gives an empty list. fwd_find() returns a pointer into this list, so the caller
// must keep the vector alive while using it.
std::vector<fwdblock> fwd_readfile(void) {
    std::string text;
    FILE *fp = Forwardfile != nullptr ? fopen(Forwardfile, "r") : nullptr;
    if (fp == nullptr)
        return {};
    char buf[4096];
    size_t n;
    // A forward file is small; a runaway one is read only so far.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    fclose(fp);
    return fwd_parse(text);
}

// Loads the block for f->m->name at the present hour into f. It needs the name set beforehand, and
// returns -1 when there is no block or an expiry run holds FBB back. dofbbsend() treats that -1 as
// having nothing to propose, so the remote may still send.
int fwdinit(struct fwd *f) {
    auto blocks = fwd_readfile();
    const fwdblock *b = fwd_find(blocks, f->m->name, local_hour());
    if (b == nullptr)
        return -1;
    if ((f->m->sid & MBX_SID_FBBFWD) && Eproc) {
        log(f->m->user, "FBB outgoing fwding suspended during Expiry");
        return -1;
    }
    // Copied, because b points into the local list that goes away on return.
    f->blk = *b;
    // "noiac" after a tcp connect line: the peer takes binary blocks raw.
    f->noiac = strcasestr(b->connect.c_str(), " noiac") != nullptr;
    // A '!' line anywhere in the script turns compression off for the session, so it must be known
    // before the identifiers are exchanged.
    for (const fwdscript &s : b->script)
        if (s.op == '!')
            f->m->sid |= MBX_SID_NOCMP;
    return 0;
}

// Reads one line into m->line and returns its length; callers take -1 as a lost link. Pending
// output is flushed first, or both sides could sit waiting for each other.
int fwd_getline(struct mbx *m) {
    usflush(m->user);
    long secs = Mbtdiscinit > 0 ? Mbtdiscinit : FWD_IDLEDEF;
    // Deliberate: with no idle time-out set, a silent peer would hold the
    // BBS's slot for ever (no second process may serve it); a forwarding
    // read gives up after five minutes.
    if (Mbtdiscinit <= 0)
        k_alarm(static_cast<int32>(secs * 1000));
    int n = mbxrecvline(m);
    if (Mbtdiscinit <= 0)
        k_alarm(0);
    return n;
}

// Links other than TCP, sessions with the BBS privilege and links we placed ourselves (state
// MBX_FORWARD) pass at once; the rest must be named in the forward file.
bool fwd_allowed(struct mbx *m) {
    if (m->family != MBX_FAM_TCP || (m->privs & MBX_PRIV_BBS) || m->state == MBX_FORWARD)
        return true;
    // Deliberate: on TCP anyone may type a name; forwarding commands need
    // the BBS privilege or a user-file line of the BBS's own (not a guest
    // name) with a block in the forward file.
    if (!mbx_guest(m)) {
        // The name is compared directly, without the hour, so a block meant for another time of
        // day still gives the right to forward.
        auto blocks = fwd_readfile();
        for (const fwdblock &b : blocks)
            if (strcasecmp(b.name.c_str(), m->name) == 0)
                return true;
    }
    k_tputs("Permission denied.\n");
    return false;
}

// Tests the status flag in memory first and reads the stored record only if that is clear, looking
// for this BBS in its list. An unreadable record gives false; makecl() then fails on the same
// record, so the message is not offered.
bool fwd_already(struct mbx *m, int n) {
    if (m->mbox[n].status & BM_FORWARDED)
        return true;
    struct mailindex ind = {};
    if (mbx_getrecord(m, n, &ind) != 0)
        return false;
    bool found = false;
    for (struct fwdbbs *b = ind.bbslist; b != nullptr; b = b->next)
        if (strcasecmp(b->call, m->name) == 0)
            found = true;
    free_index(&ind);
    return found;
}

// Ends the message's business with this BBS, after delivery and after a refusal alike. In a public
// area it stays, flagged as forwarded, since others still need it; elsewhere it is marked for
// deletion.
void fwd_markdone(struct mbx *m, int n) {
    mbx_mark(m, n, m->areatype == AREA_PUBLIC ? BM_FORWARDED : BM_DELETE);
    m->change = 1;
    MbForwarded++;
}

// Builds the offer for message n; 0 means line and subject are filled, anything else that there is
// nothing to offer. The line ends in a newline, which callers cut off for their logs. It also sets
// f->bid, with its leading '$', which fwd_msgtext() later prints, so the offer has to come before
// the text.
int makecl(struct fwd *f, int n, const char *dest, std::string &line, std::string &subject, int *bulletin) {
    struct mbx *m = f->m;
    struct mailindex ind = {};
    if (n < 1 || n > m->nmsgs || mbx_getrecord(m, n, &ind) != 0)
        return -1;
    fwdctx c{m->name, m->area, m->areatype == AREA_PUBLIC, m->sid, dest, Hostname, Mbhaddress};
    // The flags in memory and in the stored record are joined, so a flag set in either one counts.
    fwdmsg msg{ind.to, ind.from, ind.messageid, ind.type,
               static_cast<char>(m->mbox[n].status | ind.status), m->mbox[n].size};
    fwdoffer o;
    int rc = fwd_makeoffer(c, msg, o);
    if (rc == 0) {
        line = o.line;
        subject = ind.subject != nullptr ? ind.subject : "";
        if (bulletin != nullptr)
            *bulletin = m->areatype == AREA_PUBLIC;
        snprintf(f->bid, sizeof(f->bid), "%s", o.bid.c_str());
        // A BID made up here is stored as seen, so that fbb_decide() rejects our own message if it
        // comes back by another route. The check before it keeps a repeated offer from storing the
        // BID twice; the + 1 steps over the '$'.
        if (o.madebid && !msgidcheck(o.bid.c_str() + 1))
            storebid(o.bid.c_str() + 1);
    }
    free_index(&ind);
    return rc;
}

// The stored message n as it is forwarded: our R: line, the stored R:
// lines, the header lines passed on (smtptoo), the body.
int fwd_msgtext(struct fwd *f, int n, std::string &text, bool crlf) {
    struct mbx *m = f->m;
    // Compressed messages are built with CR LF; plain text uses a bare newline and leaves line
    // ends to the socket's ASCII mode.
    const std::string eol = crlf ? "\r\n" : "\n";
    text.clear();
    struct mailindex ind = {};
    if (mbx_getrecord(m, n, &ind) != 0)
        return -1;
    long msgid = ind.msgid;
    time_t mydate = ind.mydate;
    free_index(&ind);
    FILE *fp = mbx_msgopen(m, n);
    if (fp == nullptr)
        return -1;
    // Reading is bounded by the stored size, not by the end of the file. got counts raw bytes with
    // their newlines, so got < want at the end means that the body is incomplete.
    long want = m->mbox[n].size, got = 0;
    std::vector<std::string> lines;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while (got < want && (len = getline(&buf, &cap, fp)) > 0) {
        got += len;
        // Built from the length getline() returned, so a NUL inside the line does not shorten it.
        std::string l(buf, static_cast<size_t>(len));
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    free(buf);
    fclose(fp);
    // The store ends every message with one empty line of its own; it is
    // not part of the text (else each hop would add one).
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    // Becomes true when at least one R: line goes out, ours or a stored one; the separating empty
    // line below depends on it.
    bool anyr = false;
    if (Mbheader) {
        // A message without a stored date gets the present time.
        text += "R:" + mbxtime(mydate != 0 ? mydate : time(nullptr));
        if (Mbhaddress != nullptr && *Mbhaddress)
            text += std::string(" @:") + Mbhaddress;
        if (Mbqth != nullptr && *Mbqth)
            text += std::string(" [") + Mbqth + "]";
        if (Mbfwdinfo != nullptr && *Mbfwdinfo)
            text += std::string(" ") + Mbfwdinfo;
        // Only the last five digits of the number are shown: message 1234567 appears as #:34567.
        text += " #:" + std::to_string(msgid % 100000);
        // f->bid holds '$' and the BID; the + 1 drops the '$'. In a batch each makecl() call
        // overwrites it, which is why fbbdofs() sets it again before each message.
        if (f->bid[0] != '\0')
            text += std::string(" $:") + (f->bid + 1);
        if (Mbzip != nullptr && *Mbzip)
            text += std::string(" Z:") + Mbzip;
        text += eol;
        anyr = true;
    }
    size_t i = 0;
    std::string envelope;
    // The mailbox envelope line is taken off first, so that it is not mistaken for a header. It
    // goes out again only with MbSmtptoo, behind a ">".
    if (i < lines.size() && lines[i].compare(0, 5, "From ") == 0)
        envelope = lines[i++];
    std::vector<std::string> hdrs;
    for (; i < lines.size() && !lines[i].empty(); i++)
        hdrs.push_back(lines[i]);
    if (i < lines.size())
        i++; // the empty line after the header
    // From here lines[body] up to lines[i - 1] are the stored R: lines, and i ends on the first
    // line of the real text. With no R: lines, body equals i.
    size_t body = i;
    while (i < lines.size() && lines[i].compare(0, 2, "R:") == 0)
        i++;
    std::string rpart;
    for (size_t k = body; k < i; k++)
        rpart += lines[k] + eol;
    anyr = anyr || i > body;
    if (MbSmtptoo) {
        text += rpart;
        if (anyr)
            text += eol;
        // htype() gets the type of the line before, which it needs for folded headers.
        int prev = -1;
        bool skip = false;
        for (const std::string &h : hdrs) {
            int t = htype(h.c_str(), &prev);
            // A line starting with a blank or tab continues the header above it and keeps that
            // header's skip state. A dropped header folded over three lines thus loses all three,
            // not just the first.
            if (!(h[0] == ' ' || h[0] == '\t'))
                skip = t == 2 || t == 3 || t == 5 || t == 9 || t == 10 || t == 11 || t == 12 || t == 14;
            prev = t;
            if (skip)
                continue;
            text += (t == 1 && h[0] != ' ' && h[0] != '\t' ? ">" : "") + h + eol;
        }
        if (!envelope.empty())
            text += ">" + envelope + eol;
    } else {
        text += rpart;
        // Deliberate: the empty line that separates R: lines from the text
        // is added only when R: lines were sent, so a text without them is
        // not pushed down by one line at every hop.
        if (anyr && i < lines.size() && !lines[i].empty())
            text += eol;
    }
    // Both branches leave i at the first text line, so the text is sent once whichever was taken.
    for (; i < lines.size(); i++)
        text += lines[i] + eol;
    // On -1 text still holds what could be read; sendmsg() and fbbdofs() send that part with a
    // notice after it.
    return got < want ? -1 : 0;
}

// Doubles each 0xFF for a telnet session: the bytes 'a' 0xFF 'b' leave as 'a' 0xFF 0xFF 'b'. Other
// sessions, and text without 0xFF, get the text back unchanged.
std::string fwd_telnet_text(struct mbx *m, const std::string &text) {
    if (m->type != MBX_TYPE_TELNET || text.find('\xff') == std::string::npos)
        return text;
    // Deliberate: on a telnet connection a data byte 0xFF is sent twice;
    // sent once it starts a telnet command on the far side, which eats the
    // byte after it (a line end, so "/EX" could vanish into a text line).
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\xff')
            out.push_back(c);
    }
    return out;
}

// Sends the message text without its terminator: "/EX" or ^Z is up to the caller, because the
// plain and the FBB exchange end a message differently.
int sendmsg(struct fwd *f, int n) {
    std::string text;
    int rc = fwd_msgtext(f, n, text, false);
    // Sent before rc is looked at, so the remote gets the readable part ahead of the notice.
    k_tputs(fwd_telnet_text(f->m, text).c_str());
    if (rc != 0) {
        k_tputs("\n*** Cannot find complete message body!\n");
        usflush(f->m->user);
        return -1;
    }
    return 0;
}

// Wait for the remote's prompt (a line ending in ">"). 0, or -1.
static int wait_prompt(struct mbx *m) {
    for (;;) {
        int n = fwd_getline(m);
        if (n == -1)
            return -1;
        // An empty line has n == 0, and the test keeps the index from going below zero. Lines that
        // are no prompt are passed over.
        if (n > 0 && m->line[n - 1] == '>')
            return 0;
    }
}

// Offers one message and sends it if wanted. The result 0 covers sent, refused, already forwarded
// and not for this BBS, so that fwd_sendall() goes on to the next; -1 means the exchange cannot
// continue.
int sendmsgtobbs(struct fwd *f, int n, const char *dest) {
    struct mbx *m = f->m;
    if (fwd_already(m, n))
        return 0;
    std::string line, subject;
    int bulletin = 0;
    if (makecl(f, n, dest, line, subject, &bulletin) != 0)
        return 0;
    k_tputs(line.c_str());
    if (fwd_getline(m) == -1)
        return -1;
    std::string offer = line.substr(0, line.size() - 1);
    // With MBX_SID the first letter of the reply decides: O sends the message, N marks it done,
    // and anything else leaves it unmarked for a later session. Without MBX_SID the reply is not
    // examined and the message is sent straight away.
    if ((m->sid & MBX_SID) && m->line[0] != 'O' && m->line[0] != 'o') {
        if (m->line[0] == 'N' || m->line[0] == 'n') {
            log(m->user, "MBOX bbs mail refused: %s\t%s", offer.c_str(), m->line);
            fwd_markdone(m, n);
        }
        // The prompt after a refusal must be read here, or the next offer would take it for its
        // answer.
        return wait_prompt(m);
    }
    tprintf("%s\n", fwd_telnet_text(m, subject).c_str());
    if (sendmsg(f, n) != 0)
        return -1;
    k_tputs("/EX\n");
    // Deliberate: the message counts as delivered only once the remote's
    // prompt after "/EX" arrived; a link lost before leaves it unmarked and
    // it is offered again (the remote's BID check stops a second copy).
    if (wait_prompt(m) != 0)
        return -1;
    log(m->user, "MBOX bbs mail sent: %s ", offer.c_str());
    fwd_markdone(m, n);
    return 0;
}

// Goes through the block's areas in order and tries each message from number 1; those already
// forwarded drop out in sendmsgtobbs(). The first failure ends all areas, since they share the
// link.
int fwd_sendall(struct fwd *f) {
    struct mbx *m = f->m;
    // A copy, because changearea() below replaces the session's current area; it is restored even
    // after an error.
    std::string keep = m->area;
    int rc = 0;
    for (const fwdarea &a : f->blk.areas) {
        changearea(m, a.name.c_str());
        for (int n = 1; n <= m->nmsgs; n++) {
            long id = m->mbox[n].msgid;
            if (sendmsgtobbs(f, n, a.opt_dest.empty() ? nullptr : a.opt_dest.c_str()) != 0) {
                rc = -1;
                break;
            }
            // The mark only moves up, and a message that failed has left the loop before reaching
            // this point.
            if (id > m->newlastread)
                m->newlastread = id;
            // The loop compares with m->nmsgs afresh on each pass, so a count changed by this call
            // takes effect at once.
            scanmail(m);
        }
        if (rc != 0)
            break;
    }
    if (!keep.empty())
        changearea(m, keep.c_str());
    return rc;
}

// Sends our mail when the remote asks for it. On a link we placed, the state stays MBX_FORWARD and
// no "*** Done" is sent; otherwise that line tells the caller that our turn is over.
int dorevfwd(int, char *[], void *p) {
    struct mbx *m = static_cast<struct mbx *>(p);
    if (!fwd_allowed(m))
        return 0;
    log(m->user, "MBOX forwarding mail to: %s ", m->name);
    bool outgoing = m->state == MBX_FORWARD;
    if (!outgoing)
        m->state = MBX_REVFWD;
    fwd f;
    f.m = m;
    int rc = 0;
    // Without a matching block rc stays 0: the remote is simply told that nothing more comes.
    if (fwdinit(&f) == 0)
        rc = fwd_sendall(&f);
    if (!outgoing)
        k_tputs("*** Done\n");
    return rc == 0 ? 0 : -2;
}

// --- outgoing links ---

// Run the connect line; the connected socket, or -1 (reported).
static int fwd_connect(struct mbx *m, const std::string &cmdline) {
    // Runs of blanks count as one separator, so "tcp  host 6300" gives three words. The list has
    // to live to the end of the function, because dest points into it.
    std::vector<std::string> w;
    {
        size_t i = 0;
        while (i < cmdline.size()) {
            while (i < cmdline.size() && isspace(static_cast<unsigned char>(cmdline[i])))
                i++;
            size_t st = i;
            while (i < cmdline.size() && !isspace(static_cast<unsigned char>(cmdline[i])))
                i++;
            if (st < i)
                w.push_back(cmdline.substr(st, i - st));
        }
    }
    if (w.empty()) {
        trace("fwd: connect command error\n");
        return -1;
    }
    std::string cmd = w[0];
    for (char &c : cmd)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    int s = -1;
    const char *dest = w.size() > 1 ? w[1].c_str() : "";
    if (cmd == "tcp" || cmd == "telnet") {
        if (w.size() < 2) {
            trace("fwd: connect syntax error - %s %s ?\n", w[0].c_str(), dest);
            return -1;
        }
        int32 addr = inet_resolve(w[1].c_str());
        if (addr == 0) {
            trace("fwd: telnet - unknown host %s\n", w[1].c_str());
            return -1;
        }
        struct sockaddr_in_k sin {};
        sin.sin_family = AF_INET_K;
        // Port 23 holds unless the third word starts with a digit: "tcp host 6300 noiac" uses
        // 6300, while "tcp host noiac" keeps 23.
        sin.sin_port = 23;
        if (w.size() > 2 && isdigit(static_cast<unsigned char>(w[2][0])))
            sin.sin_port = static_cast<uint16_t>(atoi(w[2].c_str()));
        sin.sin_addr = static_cast<uint32_t>(addr);
        if ((s = k_socket(AF_INET_K, SOCK_STREAM_K, 0)) == -1) {
            trace("fwd: unable to open telnet socket\n");
            return -1;
        }
        // Family and type steer later steps: MBX_FAM_TCP makes dofbbfwd() double 0xFF in binary
        // blocks, and MBX_TYPE_TELNET does so for text and has script_wait() filter telnet
        // commands.
        m->family = MBX_FAM_TCP;
        m->type = MBX_TYPE_TELNET;
        sockmode(s, SOCK_ASCII);
        if (k_connect(s, reinterpret_cast<const char *>(&sin), SOCKSIZE) == -1)
            goto failed;
    } else if (cmd == "ax25" || cmd == "connect") {
        if (w.size() < 3) {
            trace("fwd: connect syntax error - %s %s ?\n", w[0].c_str(), dest);
            return -1;
        }
        struct iface *ifp = if_lookup(w[1].c_str());
        char target[ADDR_LEN];
        if (ifp == nullptr || setcall(target, w[2].c_str()) == -1) {
            trace("fwd: connect syntax error - %s %s ?\n", w[0].c_str(), dest);
            return -1;
        }
        // For AX.25 the second word is the interface, so the failure messages below should show
        // the third, the callsign.
        dest = w[2].c_str();
        if (w.size() > 3) {
            // Further words are digipeaters, at most MAXDIGIS. nd grows only for a valid callsign,
            // so a bad word's slot is used again by the next one. The path is entered before
            // connecting because the socket address names just the target and the interface.
            char digis[MAXDIGIS][ADDR_LEN];
            int nd = 0;
            for (size_t k = 3; k < w.size() && nd < MAXDIGIS; k++)
                if (setcall(digis[nd], w[k].c_str()) == 0)
                    nd++;
            ax_add(target, AX_AUTO, digis, nd, ifp);
        }
        if ((s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0)) == -1) {
            trace("fwd: Unable to open ax25 socket\n");
            return -1;
        }
        m->family = MBX_FAM_AX25;
        m->type = 0;
        struct sockaddr_ax fs {};
        fs.sax_family = AF_AX25_K;
        memcpy(fs.ax25_addr, target, ADDR_LEN);
        snprintf(fs.iface, sizeof fs.iface, "%s", ifp->name);
        sockmode(s, SOCK_ASCII);
        if (k_connect(s, reinterpret_cast<const char *>(&fs), SOCKSIZE) == -1)
            goto failed;
    } else if (cmd == "netrom") {
        if (w.size() < 2 || Nr_iface == nullptr) {
            trace("fwd: connect syntax error - %s %s ?\n", w[0].c_str(), dest);
            return -1;
        }
        // The word may be a node's alias or its callsign. If it cannot be an alias the field is
        // zeroed, and the lookup still has the word itself to go by.
        char alias[ALEN + 1];
        if (putalias(alias, w[1].c_str(), 0) == -1)
            memset(alias, 0, sizeof alias);
        struct nrroute_tab *rp = find_nrboth(alias, w[1].c_str());
        if (rp == nullptr) {
            trace("fwd: Netrom route unavailable - %s\n", w[1].c_str());
            return -1;
        }
        if ((s = k_socket(AF_NETROM_K, SOCK_SEQPACKET_K, 0)) == -1) {
            trace("fwd: unable to open netrom socket - %s\n", w[1].c_str());
            return -1;
        }
        m->family = MBX_FAM_NETROM;
        m->type = MBX_TYPE_NETROM;
        // The local end is bound before connecting, with our NET/ROM user call and the address of
        // the NET/ROM interface as node.
        struct sockaddr_nr ls {};
        ls.nr_family = AF_NETROM_K;
        memcpy(ls.nr_addr.user, Nr4user, ADDR_LEN);
        memcpy(ls.nr_addr.node, Nr_iface->hwaddr, ADDR_LEN);
        k_bind(s, reinterpret_cast<const char *>(&ls), SOCKSIZE);
        struct sockaddr_nr fs {};
        fs.nr_family = AF_NETROM_K;
        memcpy(fs.nr_addr.user, rp->call, ADDR_LEN);
        memcpy(fs.nr_addr.node, rp->call, ADDR_LEN);
        sockmode(s, SOCK_ASCII);
        if (k_connect(s, reinterpret_cast<const char *>(&fs), SOCKSIZE) == -1)
            goto failed;
    } else {
        trace("fwd: connect command error\n");
        return -1;
    }
    return s;
failed : {
    // errno is saved first, since the calls that follow may change it. Every jump to this label
    // comes after the socket was opened, so s is valid and is closed here.
    int err = errno;
    const char *why = sockerr(s);
    log(-1, "MBOX fwd failed: %s - %s errno %d", dest, why != nullptr ? why : strerror(err), err);
    trace("fwd: Connection failed to %s\n", dest);
    close_s(s);
    return -1;
}
}

// One script wait: lines until one holds text ('*'), or the next line only
// ('@'; any line when text is empty). Deliberate: a prompt that has no line
// end yet ("login: ", "Password: ") also counts once it holds the text, or
// the script would wait for a line that never comes.
static bool script_wait(struct mbx *m, const std::string &text, bool nextonly, int secs) {
    const bool telnet = m->type == MBX_TYPE_TELNET;
    // Keeps its state between bytes, because a telnet command may arrive split over several reads.
    struct mbx_telnet tn = {};
    std::string line;
    // One deadline covers the whole wait: 90 seconds set it 90000 ms ahead, and each byte is given
    // only what remains. A remote that keeps sending therefore cannot stretch the wait.
    int32 until = msclock() + secs * 1000;
    for (;;) {
        int32 left = until - msclock();
        if (left <= 0)
            return false;
        k_alarm(left);
        int c = recvchar(m->user);
        k_alarm(0);
        if (c == -1)
            return false;
        // Here -1 means that the byte belonged to a telnet command, unlike the -1 from recvchar()
        // above, which ends the wait.
        if (telnet && (c = mbx_telnet_byte(m, &tn, c)) == -1)
            continue;
        if (c == '\r' || c == '\n') {
            // Skipping empty lines makes CR LF count as one line end; otherwise the LF could use
            // up an '@' wait.
            if (line.empty())
                continue;
            trace("fwd: %s, rx %d, %s\n", m->name, static_cast<int>(line.size()), line.c_str());
            if (text.empty() || line.find(text) != std::string::npos)
                return true;
            if (nextonly)
                return false;
            line.clear();
            continue;
        }
        // Characters beyond MBXLINE are dropped until the line ends, so the text has to appear
        // within that length.
        if (line.size() < MBXLINE)
            line.push_back(static_cast<char>(c));
        // The test for empty text matters: an empty string is found in any line, so an '@' without
        // text would end at the first character instead of at a full line.
        if (!text.empty() && line.find(text) != std::string::npos) {
            trace("fwd: %s, rx %d, %s\n", m->name, static_cast<int>(line.size()), line.c_str());
            return true;
        }
    }
}

// The script lines. 0 done, -1 aborted.
static int fwd_script(struct mbx *m, const fwdblock &b) {
    // wait holds the text of the latest '+' until the next '*', '@' or '.' uses it up. lastwait
    // remembers what was waited for, so that fwd_masked() can judge how the answer may appear in
    // the trace.
    std::string wait, lastwait;
    for (const fwdscript &sc : b.script) {
        switch (sc.op) {
        // Nothing to do at this point: fwdinit() has already acted on '!'.
        case '#':
        case '!':
            break;
        case '&':
            k_pause(static_cast<int32>(atoi(sc.text.c_str())) * 1000);
            break;
        case '+':
            wait = sc.text;
            break;
        case '*':
        case '@': {
            // A '*30' waits up to 30 seconds; a bare '*' gives 0 here and gets FWD_WAITDEF.
            int secs = atoi(sc.text.c_str());
            if (secs <= 0)
                secs = FWD_WAITDEF;
            // Without a text any line would satisfy '*', so it is skipped. For '@' that is allowed
            // and means the next line, whatever it says.
            if (sc.op == '*' && wait.empty()) {
                trace("fwd: %s: script err, * without + (ignored)\n", m->name);
                break;
            }
            usflush(m->user);
            trace("fwd: %s, wait %ld < %s\n", m->name, static_cast<long>(secs), wait.c_str());
            bool ok = script_wait(m, wait, sc.op == '@', secs);
            lastwait = wait;
            wait.clear();
            if (!ok) {
                trace("fwd: %s, aborted!\n", m->name);
                return -1;
            }
            break;
        }
        case '.':
            // The trace shows the masked form, while the link gets the real text.
            trace("fwd: %s > %s\n", m->name, fwd_masked(sc.text, lastwait).c_str());
            tprintf("%s\n", sc.text.c_str());
            usflush(m->user);
            // No '+' since the last wait leaves this empty, so a second '.' in a row is not judged
            // by the earlier prompt.
            lastwait = wait;
            wait.clear();
            break;
        default:
            break;
        }
    }
    trace("fwd: %s, script done\n", m->name);
    return 0;
}

// Body of one outgoing link process; name is the BBS to call. It connects, runs the script,
// exchanges identifiers and then runs either the FBB or the plain exchange. All failures fall
// through to the common end, so FwdUsers and the mbx are cleaned up in one place.
void startfwd(int, void *name, void *) {
    struct mbx *m = newmbx();
    if (m == nullptr)
        return;
    FwdUsers++;
    snprintf(m->name, sizeof m->name, "%s", static_cast<const char *>(name));
    for (char *c = m->name; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    // Marks the name as taken while the connection is still being set up, so that bbs_busy() keeps
    // a second process from calling the same BBS.
    m->state = MBX_TRYING;
    m->proc = Curproc;
    m->user = -1;
    m->escape = 0;
    m->morerows = 0;
    m->sid |= MBX_SID;
    m->path = static_cast<char *>(callocw(1, MBX_PATHLEN));
    fwd f;
    f.m = m;
    bool connected = false;
    // The block is looked up again in this process, as fwdproc() hands over only the name.
    auto blocks = fwd_readfile();
    const fwdblock *b = fwd_find(blocks, m->name, local_hour());
    int s = -1;
    if (b != nullptr && !fwd_skip(*b))
        s = fwd_connect(m, b->connect);
    if (s != -1) {
        connected = true;
        m->state = MBX_FORWARD;
        // The socket becomes this process's input and output in place of the inherited ones. Those
        // are closed first, and usesock() adds a reference because one socket now fills two
        // places.
        sockowner(s, Curproc);
        if (Curproc->input != -1)
            close_s(Curproc->input);
        if (Curproc->output != -1)
            close_s(Curproc->output);
        Curproc->input = Curproc->output = s;
        usesock(s);
        k_setflush(s, -1);
        m->user = s;
        if (fwdinit(&f) != 0) {
            trace("fwd: forward.bbs error!");
        } else if (fwd_script(m, f.blk) == 0) {
            // Identifiers, then the first prompt.
            bool sawsid = false, go = false;
            // fwdinit() may have set MBX_SID_NOCMP. It is kept aside here and put back after the
            // loop, so that the remote's identifier cannot undo the script's '!'.
            int oldsid = m->sid;
            m->sid &= ~MBX_SID; // the remote's identifier decides
            for (;;) {
                int n = fwd_getline(m);
                if (n == -1)
                    break;
                if (m->line[0] == '[') {
                    mbx_parse(m);
                    sawsid = true;
                    continue;
                }
                // Deliberate: a bare ">" is a prompt too (a BBS prompt is
                // often just that), not a line too short to matter.
                if (n < 1 || m->line[n - 1] != '>')
                    continue;
                go = true;
                break;
            }
            m->sid |= oldsid & MBX_SID_NOCMP;
            // A remote that showed just a prompt is treated as one that answers offers with O or N
            // and can be asked for its mail with "F>".
            if (!sawsid)
                m->sid |= MBX_SID;
            if (go) {
                // Compression refused on this link or account: not agreed.
                if (m->sid & MBX_SID_NOCMP)
                    m->sid &= ~MBX_SID_FBBCMP;
                // We identify ourselves only to a remote that did so first. The B for compression
                // is announced only together with FBB forwarding, and the bit was cleared above if
                // compression is refused on this link.
                if (sawsid) {
                    if ((m->sid & MBX_SID_FBBCMP) && (m->sid & MBX_SID_FBBFWD))
                        k_tputs("[KROV-2.0-BFHIM$]\n");
                    else if (m->sid & MBX_SID_FBBFWD)
                        k_tputs("[KROV-2.0-FHIM$]\n");
                    else
                        k_tputs("[KROV-2.0-IHM$]\n");
                    usflush(s);
                }
                if (m->sid & MBX_SID_FBBFWD) {
                    dofbbfwd(0, nullptr, m);
                } else {
                    // Our identifier makes the remote prompt once more, and that prompt must be
                    // read before the first offer. If none was sent, the prompt already seen still
                    // stands.
                    if (sawsid && wait_prompt(m) != 0)
                        go = false;
                    // After our mail the roles change: "F>" asks for the remote's, and its lines
                    // are run as mailbox commands until it ends its turn, sends an empty line or
                    // drops the link.
                    if (go && fwd_sendall(&f) == 0 && (m->sid & MBX_SID)) {
                        for (;;) {
                            k_tputs("F>\n");
                            int n = fwd_getline(m);
                            if (n <= 0)
                                break;
                            // Deliberate: "*** Done" (or a "*** " error) ends the
                            // remote's turn; it is not the linked-to command,
                            // which would take the line as a new identity.
                            if (strncmp(m->line, "***", 3) == 0)
                                break;
                            if (mbx_parse(m) < 0)
                                break;
                        }
                    }
                }
            }
        }
    }
    // exitbbs() has to come last, since the name and socket of m are still needed for the log.
    FwdUsers--;
    if (connected)
        log(m->user, "MBOX fwd exit: %s", m->name);
    exitbbs(m);
}

// --- server ---

static bool bbs_busy(const char *name, struct mbx *self) {
    // self is passed over because fwdproc() writes the candidate's name into its own mbx before
    // asking. A session still at MBX_LOGIN does not hold the slot.
    for (struct mbx *m = Mbox; m != nullptr; m = m->next) {
        if (m == self)
            continue;
        if (strcasecmp(m->name, name) == 0 && (m->state != MBX_LOGIN || m->state == MBX_TRYING))
            return true;
    }
    return false;
}

// Something in the block's areas waits for this BBS.
static bool has_mail(const fwdblock &b, std::string &area, int &num) {
    for (const fwdarea &a : b.areas) {
        // A scratch session on the stack, not linked into Mbox, with just the fields set that
        // opening an area and judging its messages need. area and num are written only when
        // something was found.
        struct mbx tm;
        memset(&tm, 0, sizeof(tm));
        tm.user = -1;
        snprintf(tm.name, sizeof tm.name, "%s", b.name.c_str());
        snprintf(tm.area, sizeof tm.area, "%s", a.name.c_str());
        dotformat(tm.area);
        tm.areatype = isarea(tm.area) ? AREA_PUBLIC : AREA_OTHER;
        tm.sid = MBX_SID;
        if (initnotes(&tm) != 0)
            continue;
        bool found = false;
        for (int n = 1; n <= tm.nmsgs && !found; n++) {
            struct mailindex ind = {};
            if (mbx_getrecord(&tm, n, &ind) != 0)
                continue;
            bool listed = false;
            for (struct fwdbbs *fb = ind.bbslist; fb != nullptr; fb = fb->next)
                if (strcasecmp(fb->call, b.name.c_str()) == 0)
                    listed = true;
            // The remote's identifier is unknown before the call, so a usual set of abilities is
            // assumed and the area's optional destination is left out. The real offer is made by
            // makecl() once the link is up.
            fwdctx c{b.name.c_str(), tm.area, tm.areatype == AREA_PUBLIC, MBX_SID | MBX_SID_HIER, nullptr, Hostname,
                     Mbhaddress};
            fwdmsg msg{ind.to, ind.from, ind.messageid, ind.type, ind.status, ind.size};
            fwdoffer o;
            if (!listed && fwd_makeoffer(c, msg, o) == 0) {
                found = true;
                area = tm.area;
                num = n;
            }
            free_index(&ind);
        }
        // This was only a look, so the area is closed as unchanged.
        tm.change = 0;
        closenotes(&tm);
        // No exitbbs() runs for the scratch session, so its message table is freed here for each
        // area.
        if (tm.mbox != nullptr) {
            k_free(tm.mbox);
            tm.mbox = nullptr;
        }
        if (found)
            return true;
    }
    return false;
}

// One round of the server: starts a process for each BBS that should be called now and does not
// wait for them. A null or empty target means all blocks; a name limits the round to that BBS.
void fwdproc(const char *target) {
    struct mbx *m = newmbx();
    if (m == nullptr) {
        trace("fwd: no new mbox\n");
        return;
    }
    m->state = MBX_TRYING;
    m->user = -1;
    trace("mbox: fwd started\n");
    auto blocks = fwd_readfile();
    int hour = local_hour();
    std::vector<std::string> started;
    for (const fwdblock &b : blocks) {
        if (!fwd_applies(b, hour) || fwd_skip(b))
            continue;
        bool poll = b.poll;
        if (target != nullptr && target[0] != '\0') {
            if (strcasecmp(target, b.name.c_str()) != 0)
                continue;
            // A capital in the first or second place of the kicked name asks for a call even
            // without waiting mail: "Bbs1" polls, "bbs1" calls only if there is mail. The second
            // place serves names that begin with a digit.
            if (isupper(static_cast<unsigned char>(target[0])) ||
                (target[1] != '\0' && isupper(static_cast<unsigned char>(target[1]))))
                poll = true;
        }
        // Several blocks may carry the same name. Only names already started count, so a block
        // without mail does not stop a later one from being tried.
        bool dup = false;
        for (const std::string &s : started)
            if (strcasecmp(s.c_str(), b.name.c_str()) == 0)
                dup = true;
        if (dup)
            continue;
        snprintf(m->name, sizeof m->name, "%s", b.name.c_str());
        if (bbs_busy(b.name.c_str(), m)) {
            trace("fwd: %s is connected or already trying\n", b.name.c_str());
            continue;
        }
        if (poll) {
            trace("fwd: polling %s\n", b.name.c_str());
        } else {
            trace("fwd: %s - checking for messages\n", b.name.c_str());
            std::string area;
            int num = 0;
            if (!has_mail(b, area, num))
                continue;
            if (Mbtrace) {
                trace("fwd: starting %s (%s,#%d)", b.name.c_str(), area.c_str(), num);
                log(-1, "fwd: starting %s (%s,#%d)", b.name.c_str(), area.c_str(), num);
            }
        }
        started.push_back(b.name);
        // The new process gets its own copy, because blocks is gone once this function returns.
        char *arg = k_strdup(b.name.c_str());
        if (newproc("Mbox forwarding", FWD_STACK, startfwd, 0, arg, nullptr, 0) == nullptr)
            k_free(arg);
    }
    m->name[0] = '\0';
    exitbbs(m);
}

// Only wakes the server; the work itself needs a process that can wait.
static void fwd_expiry(void *) {
    k_psignal(&Fwdtimer, 0);
}

// The server loop: sleep until the timer or a kick, run one round, set the timer again.
void fwdstart(int, void *, void *) {
    // Set here as well as in dostartfwd(), so the test in the loop holds whichever of the two runs
    // first.
    Fwdserver = Curproc;
    Fwdtimer.func = fwd_expiry;
    Fwdtimer.arg = nullptr;
    if (Fwdinterval > 0) {
        set_timer(&Fwdtimer, static_cast<uint32>(Fwdinterval) * 1000u);
        start_timer(&Fwdtimer);
    }
    for (;;) {
        // An alert alone does not end the server; it leaves only when Fwdserver no longer names
        // it. Otherwise the interruption counts as a wake-up and a round is run.
        if (pwait(&Fwdtimer) != 0 && Fwdserver != Curproc)
            break;
        if (Fwdserver != Curproc)
            break;
        // The target is copied and cleared before the round, so another kick can leave its name
        // while this one is being worked on.
        std::string target = Fwdkick;
        Fwdkick[0] = '\0';
        Fwdkicked = 0;
        fwdproc(target.empty() ? nullptr : target.c_str());
        // Started after the round, so the interval runs from its end, and a changed Fwdinterval is
        // picked up here.
        if (Fwdinterval > 0) {
            set_timer(&Fwdtimer, static_cast<uint32>(Fwdinterval) * 1000u);
            start_timer(&Fwdtimer);
        }
    }
}

int dostartfwd(int, char *[], void *) {
    if (Fwdserver != nullptr)
        return 0;
    // Taken from the first start and kept from then on. The extra reference keeps the output
    // usable after the command's own process has closed it.
    if (Fwdtrace == -1 && Curproc->output != -1) {
        Fwdtrace = Curproc->output;
        usesock(Fwdtrace);
    }
    struct proc *pp = newproc("FWD server", FWD_STACK, fwdstart, 0, nullptr, nullptr, 0);
    if (pp != nullptr)
        Fwdserver = pp;
    return 0;
}

// Stops the server but not the links it has started, which run on as processes of their own. The
// optional number says how many alerts to send; anything below 1 counts as 1.
int dostopfwd(int argc, char *argv[], void *) {
    int n = argc > 1 ? atoi(argv[1]) : 1;
    stop_timer(&Fwdtimer);
    struct proc *pp = Fwdserver;
    if (pp != nullptr) {
        // Cleared before the alert, because the server checks it on waking and would otherwise
        // carry on.
        Fwdserver = nullptr;
        for (int i = 0; i < (n < 1 ? 1 : n); i++)
            alert(pp, EINTR);
    }
    return 0;
}

// Without an argument shows remaining and full interval in seconds; the timer itself counts
// milliseconds. With one it sets the interval, where 0, a negative number or a word turns the
// timer off.
int dombtimer(int argc, char *argv[], void *) {
    if (argc < 2) {
        long left = read_timer(&Fwdtimer) / 1000;
        tprintf("Forwarding timer: %lu/%lu server %s.\n", static_cast<unsigned long>(left > 0 ? left : 0),
                static_cast<unsigned long>(Fwdinterval), Fwdserver != nullptr ? "started" : "stopped");
        return 0;
    }
    Fwdinterval = atoi(argv[1]);
    if (Fwdinterval < 0)
        Fwdinterval = 0;
    stop_timer(&Fwdtimer);
    // The new interval is kept even so, and fwdstart() uses it when the server is started.
    if (Fwdserver == nullptr) {
        k_tputs("Warning: forward server not started.\n");
        return 0;
    }
    if (Fwdinterval > 0) {
        Fwdtimer.func = fwd_expiry;
        set_timer(&Fwdtimer, static_cast<uint32>(Fwdinterval) * 1000u);
        start_timer(&Fwdtimer);
    }
    return 0;
}

// Wakes the server ahead of its timer, for one BBS or for all.
int dombkick(int argc, char *argv[], void *) {
    if (Fwdserver == nullptr) {
        k_tputs("Forward server not started\n");
        return 1;
    }
    if (argc > 1) {
        // There is room for one waiting name, so a second named kick is turned away until the
        // server has taken the first. A kick without a name leaves a waiting one in place.
        if (Fwdkicked && Fwdkick[0] != '\0') {
            k_tputs("mbox kick busy - try later\n");
            return 1;
        }
        snprintf(Fwdkick, sizeof Fwdkick, "%s", argv[1]);
    }
    Fwdkicked = 1;
    k_psignal(&Fwdtimer, 0);
    return 0;
}

// The FBB exchange on one link (see forward.h for the processes). Call order:
//   dofbbfwd() loop:  state 6: dofbbsend() -> makecl() ... "F>" -> fbbdofs()
//                                  -> send_yapp() | plain text + ^Z
//                     state 4: dofbbrecv() -> "FS " -> recv_yapp() | text
//                                  -> dofbbacceptnote()
// Runs in the link's process (forwarding or mailbox); every read waits on
// the link with the idle time-out. Compressed messages are coded in memory
// (a message is capped well below what fits), so there are no temporary
// files to leave behind.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "mail/fbbblock.h"
#include "mail/forward.h"
#include "mail/lzhuf.h"
#include "mail/mail.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxsend.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {

struct fwdarealist {
    std::string name, opt_dest;
    long mindeferred = 0, maxdeferred = 0;
};

// One link's FBB state.
struct fbblink {
    struct mbx *m;
    bool compressed = false;
    bool iac = false;            // double 0xFF in binary blocks (TCP)
    std::string pending;         // a received line kept for the next reader
    std::string pending_alt;     // the same line as the parser lowered it
    bool remote_ff = false;      // the remote has nothing (more)
    bool remote_fq = false;
    bool have_areas = false;
    std::vector<fwdarealist> areas;
    std::string lastline;        // for the error log
};

int getline_k(fbblink &L, std::string &out) {
    if (!L.pending.empty()) {
        out = L.pending;
        L.pending.clear();
        return static_cast<int>(out.size());
    }
    int n = fwd_getline(L.m);
    if (n < 0)
        return -1;
    out = L.m->line;
    L.lastline = out;
    return n;
}

bool starts(const std::string &s, const char *p) {
    return strncasecmp(s.c_str(), p, strlen(p)) == 0;
}

void put_raw(int s, const std::string &bytes) {
    usflush(s);
    sockmode(s, SOCK_BINARY);
    for (char c : bytes)
        usputc(s, static_cast<unsigned char>(c));
    usflush(s);
    sockmode(s, SOCK_ASCII);
}

} // namespace

// One compressed message out: LZHUF, then the blocks. 0 or -1.
static int send_yapp(fbblink &L, const std::string &subject, const std::string &text) {
    std::string code, wire;
    lzhuf_encode(reinterpret_cast<const unsigned char *>(text.data()), text.size(), code);
    fbb_blocks(subject, reinterpret_cast<const unsigned char *>(code.data()), code.size(), L.iac, wire);
    put_raw(L.m->user, wire);
    return 0;
}

// One compressed message in; its text and subject. 0 or -1 (reported).
static int recv_yapp(fbblink &L, long proposed, std::string &subject, std::string &text) {
    int s = L.m->user;
    usflush(s);
    sockmode(s, SOCK_BINARY);
    fbbrx rx;
    rx.iac = L.iac;
    size_t cap = lzhuf_cap(proposed);
    rx.cap = cap + 1024; // code may be a little larger than its text
    long secs = Mbtdiscinit > 0 ? Mbtdiscinit : 300;
    int rc = 0;
    bool first = true;
    while (rc == 0) {
        k_alarm(static_cast<int32>(secs * 1000));
        int c = recvchar(s);
        k_alarm(0);
        if (c == -1) {
            log(s, "lzhuf: unexpected disconnect");
            rc = -2;
            break;
        }
        // The line end of the "FS" line may trail into the binary part.
        if (first && (c == '\n' || c == '\r' || c == 0))
            continue;
        first = false;
        rc = fbbrx_feed(&rx, static_cast<unsigned char>(c));
    }
    sockmode(s, SOCK_ASCII);
    if (rc == -1) {
        usprintf(s, "*** Protocole Error (%d)\n", rx.err);
        usflush(s);
        log(s, "lzhuf: detected FBB protocol error %d", rx.err);
        return -1;
    }
    if (rc != 1)
        return -1;
    subject = rx.subject;
    int d = lzhuf_decode(reinterpret_cast<const unsigned char *>(rx.data.data()), rx.data.size(), text, cap);
    if (d != LZH_OK) {
        log(s, "lzhuf: Decode() error %d", d);
        return -1;
    }
    return 0;
}

// Store one received message: header as the send command writes it for a
// BBS, the text line by line, then queued like any sent message.
int dofbbacceptnote(struct mbx *m, const struct fbbpacket &p, const std::string &subject,
                    const std::string &text) {
    std::string to = p.rewrite_to.empty() ? p.to : p.rewrite_to;
    for (char &c : to)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string origto = p.to;
    for (char &c : origto)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string from = p.from, bid = p.bid;
    for (char &c : from)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    FILE *tf = tmpfile();
    if (tf == nullptr)
        return -1;
    // The session fields the header writer reads, as the send command sets
    // them for a BBS.
    auto setf = [](char **f, const std::string &v) {
        k_free(*f);
        *f = v.empty() ? nullptr : k_strdup(v.c_str());
    };
    setf(&m->to, to);
    setf(&m->origto, p.rewrite_to.empty() ? std::string() : origto);
    setf(&m->tofrom, from);
    setf(&m->tomsgid, bid);
    setf(&m->subject, subject);
    setf(&m->date, std::string());
    setf(&m->origbbs, std::string());
    m->stype = p.type;
    FILE *keep = m->tfile;
    m->tfile = tf;
    mbx_bbs_header(m, text.c_str());
    m->tfile = keep;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n'))
            l.pop_back();
        if (strcasecmp(l.c_str(), "/ex") == 0 || (!l.empty() && l[0] == 0x1a))
            break;
        bool last = !l.empty() && l.back() == 0x1a;
        if (last)
            l.pop_back();
        fprintf(tf, "%s\n", l.c_str());
        if (last)
            break;
    }
    fflush(tf);
    rewind(tf);
    // Where it goes: a host in the destination, else here (local delivery
    // applies the rewrite again to the original destination).
    std::string dest = to, host;
    size_t a = dest.rfind('@');
    if (a != std::string::npos) {
        host = dest.substr(a + 1);
    } else {
        host = Hostname;
        if (!p.rewrite_to.empty())
            dest = origto;
    }
    std::string sender = from + "%" + (m->origbbs != nullptr ? m->origbbs : m->name) + "@" + Hostname;
    // The recipient as the queue takes it ("@thishost" cut off).
    std::vector<char> vb(dest.begin(), dest.end());
    vb.push_back('\0');
    int kind = validate_address(vb.data());
    struct list *tl = nullptr;
    addlist(&tl, vb.data(), kind == DOMAIN ? DOMAIN : LOCAL, nullptr);
    int r = queuejob(tf, host.c_str(), tl, sender.c_str());
    del_list(tl);
    fclose(tf);
    if (r != 0) {
        log(m->user, "dofbbacceptnote: error %d queueing %s", r, bid.c_str());
        return -1;
    }
    storebid(bid.c_str());
    MbRecvd++;
    smtp_kicksoon(5);
    return 0;
}

// Read the answer to a batch and send what was accepted.
// 0 error, 1 the remote then said "FF", 2 it said something else (kept).
static int fbbdofs(fbblink &L, struct fwd &f, std::vector<fbbpacket> &props, fwdarealist &ar) {
    struct mbx *m = L.m;
    std::string line;
    if (getline_k(L, line) < 0)
        return 0;
    char bad = 0;
    int r = fbb_parse_fs(line.c_str(), props.data(), static_cast<int>(props.size()), &bad);
    if (r == -1) {
        tprintf("FBB Error: Expected 'FS ' string. Received '%s' string.\n", line.c_str());
        log(m->user, "FBB error with %s: expected FS, got %s", m->name, line.c_str());
        return 0;
    }
    if (r == -2) {
        tprintf("FBB Error: Expected '+, -, or ='. Received '%c'.\n", bad);
        log(m->user, "FBB error with %s: Expected +-=, got %c", m->name, bad);
        return 0;
    }
    for (fbbpacket &p : props) {
        MbForwarded++;
        int n = static_cast<int>(p.number);
        if (p.k_accept == 2) {
            std::string subject;
            struct mailindex ind = {};
            if (mbx_getrecord(m, n, &ind) == 0 && ind.subject != nullptr)
                subject = ind.subject;
            free_index(&ind);
            snprintf(f.bid, sizeof f.bid, "$%s", p.bid);
            if (p.fbbcmd[1] == 'A') {
                std::string text;
                if (fwd_msgtext(&f, n, text, true) != 0) {
                    text += "\r\n*** Cannot find complete message body!\r\n";
                    send_yapp(L, subject, text);
                    return 0;
                }
                send_yapp(L, subject, text);
            } else {
                tprintf("%s\n", fwd_telnet_text(m, subject).c_str());
                if (sendmsg(&f, n) != 0)
                    return 0;
                k_tputs("\x1a\n");
            }
        } else if (p.k_accept == 1) {
            mbx_mark(m, n, m->areatype == AREA_PUBLIC ? BM_FORWARDED : BM_DELETE);
            log(m->user, "MBOX bbs mail refused: %s", p.sline.c_str());
        } else {
            long id = m->mbox[n].msgid;
            if (ar.mindeferred == 0 || id < ar.mindeferred)
                ar.mindeferred = id;
            if (id > ar.maxdeferred)
                ar.maxdeferred = id;
        }
    }
    usflush(m->user);
    // Deliberate: what was sent counts as delivered only when the remote
    // answers after it; a link lost in the middle of a block leaves the
    // message unmarked, and the remote's BID check refuses a second copy.
    if (getline_k(L, line) < 0)
        return 0;
    if (starts(line, "*** ")) {
        log(m->user, "FBB error from %s: %s", m->name, line.c_str());
        return 0;
    }
    for (fbbpacket &p : props) {
        if (p.k_accept == 2) {
            mbx_mark(m, static_cast<int>(p.number), m->areatype == AREA_PUBLIC ? BM_FORWARDED : BM_DELETE);
            log(m->user, "MBOX bbs mail sent: %s ", p.sline.c_str());
        }
    }
    m->change = 1;
    m->state = MBX_REVFWD;
    if (strcasecmp(line.c_str(), "FF") == 0)
        return 1;
    L.pending = line;
    return 2;
}

// Our proposals: 1 made, 2 nothing, 3 error, 0 no block (like 2).
static int dofbbsend(fbblink &L) {
    struct mbx *m = L.m;
    fwd f;
    f.m = m;
    if (fwdinit(&f) != 0)
        return 0;
    if (f.noiac)
        L.iac = false;
    if (!L.have_areas) {
        for (const fwdarea &a : f.blk.areas)
            L.areas.push_back({a.name, a.opt_dest, 0, 0});
        L.have_areas = true;
    }
    std::string keep = m->area;
    bool made = false;
    int result = 0;
    for (fwdarealist &ar : L.areas) {
        changearea(m, ar.name.c_str());
        long turnstart = m->newlastread;
        long from = ar.maxdeferred != 0 ? ar.maxdeferred : m->lastread;
        int start = 1;
        for (int n = m->nmsgs; n >= 1; n--)
            if (m->mbox[n].msgid == from) {
                start = n + 1;
                break;
            }
        if (Mbtrace)
            tcmdprintf("Processing area %s. LastMsgidRead=%ld: begin at %d of %d.\n", m->area, from, start,
                       m->nmsgs);
        bool deferred = false;
        std::vector<fbbpacket> props;
        int done = 0; // 0 go on, 1 stop proposing, 2 error
        auto batch = [&]() {
            if (props.empty())
                return;
            k_tputs("F>\n");
            int r = fbbdofs(L, f, props, ar);
            props.clear();
            made = true;
            if (r == 0)
                done = 2;
            else if (r == 2)
                done = 1; // the remote's proposals: our turn ends
            else if (Eproc)
                done = 1; // an expiry run waits for us
            else
                done = 0;
            if (r == 1)
                L.remote_ff = true;
        };
        for (int n = start; n <= m->nmsgs && done == 0; n++) {
            long id = m->mbox[n].msgid;
            if (!fwd_already(m, n)) {
                struct mailindex ind = {};
                bool held = mbx_getrecord(m, n, &ind) == 0 && ((ind.status | m->mbox[n].status) & BM_HOLD);
                free_index(&ind);
                if (held) {
                    deferred = true;
                    if (ar.mindeferred == 0 || id < ar.mindeferred)
                        ar.mindeferred = id;
                    if (id > ar.maxdeferred)
                        ar.maxdeferred = id;
                } else {
                    std::string line, subject;
                    if (makecl(&f, n, ar.opt_dest.empty() ? nullptr : ar.opt_dest.c_str(), line, subject,
                               nullptr) == 0) {
                        for (char &c : line)
                            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                        k_tputs(line.c_str());
                        fbbpacket p;
                        fbb_parse_proposal(line.substr(0, line.size() - 1).c_str(), p);
                        p.number = n;
                        p.sline = line.substr(0, line.size() - 1);
                        props.push_back(p);
                    }
                }
            }
            if (id > m->newlastread)
                m->newlastread = id;
            scanmail(m);
            if (props.size() == FBB_MAXPROP)
                batch();
        }
        if (done == 0)
            batch();
        if (ar.maxdeferred != 0 || deferred) {
            // Deferred or held messages: the mark stays where it was.
            m->lastread = m->newlastread = 0;
        }
        if (done == 2) {
            m->newlastread = turnstart;
            result = 3;
            break;
        }
        if (done == 1) {
            result = 1;
            break;
        }
    }
    if (!keep.empty() && result != 3)
        changearea(m, keep.c_str());
    if (result != 0)
        return result;
    return made ? 1 : 2;
}

// Decide one proposal: 1 reject, 2 accept.
static int fbb_decide(const fbblink &L, fbbpacket &p) {
    if (p.fbbcmd[1] == 'A' && !L.compressed)
        return 1;
    if (msgidcheck(p.bid))
        return 1;
    std::string to = p.to;
    for (char &c : to)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    char *rw = rewrite_address(to.c_str(), 0);
    if (rw != nullptr) {
        if (strcasecmp(rw, "refuse") == 0) {
            k_free(rw);
            return 1;
        }
        p.rewrite_to = rw;
        k_free(rw);
    }
    std::string v = p.rewrite_to.empty() ? to : p.rewrite_to;
    std::vector<char> buf(v.begin(), v.end());
    buf.push_back('\0');
    if (validate_address(buf.data()) == 0)
        return 1;
    return 2;
}

// Proposals from the remote: 0 error, 1 done, 2 "FF", 3 "FQ".
static int dofbbrecv(fbblink &L) {
    struct mbx *m = L.m;
    std::vector<fbbpacket> props;
    unsigned sum = 0, sum_alt = 0;
    std::string line;
    for (;;) {
        bool first_alt = !L.pending_alt.empty() && !L.pending.empty();
        std::string alt = L.pending_alt;
        L.pending_alt.clear();
        if (getline_k(L, line) < 0)
            return 0;
        if (strcasecmp(line.c_str(), "FF") == 0)
            return 2;
        if (strcasecmp(line.c_str(), "FQ") == 0)
            return 3;
        if (starts(line, "F>"))
            break;
        if (starts(line, "*** ")) {
            log(m->user, "FBB error from %s: %s", m->name, line.c_str());
            return 0;
        }
        if (line.empty())
            continue;
        fbbpacket p;
        if (fbb_parse_proposal(line.c_str(), p) != 0) {
            k_tputs("*** Protocol Error (11)\n");
            usflush(m->user);
            log(m->user, "fbbfwd: detected FBB protocol error %d", 11);
            return 0;
        }
        if (props.size() == FBB_MAXPROP) {
            log(m->user, "FBBFWD: > 5 messages offered.");
            return 0;
        }
        sum += fbb_linesum(line.c_str());
        sum_alt += fbb_linesum(first_alt ? alt.c_str() : line.c_str());
        props.push_back(p);
    }
    unsigned got = 0;
    // Deliberate: the checksum is taken over the lines as they came. Only a
    // first proposal that reached us through the command parser (which
    // lowers the line) is known in two spellings, and either passes.
    if (fbb_checkf(line.c_str(), sum, &got) != 0 && fbb_checkf(line.c_str(), sum_alt, &got) != 0) {
        log(m->user, "FBBFWD: %s Proposals checksum err (%x)", m->name, got);
        return 0;
    }
    if (props.empty())
        return 1;
    std::string ans = "FS ";
    for (fbbpacket &p : props) {
        p.k_accept = fbb_decide(L, p);
        ans += p.k_accept == 2 ? '+' : '-';
    }
    ans += "\n";
    k_tputs(ans.c_str());
    usflush(m->user);
    for (fbbpacket &p : props) {
        if (p.k_accept != 2)
            continue;
        std::string subject, text;
        m->state = MBX_SUBJ;
        if (p.fbbcmd[1] == 'A') {
            if (recv_yapp(L, p.size, subject, text) != 0)
                return 0;
        } else {
            if (getline_k(L, subject) < 0)
                return 0;
            m->state = MBX_DATA;
            size_t cap = lzhuf_cap(p.size);
            for (;;) {
                std::string l;
                if (getline_k(L, l) < 0)
                    return 0; // the message is dropped, not stored in part
                if ((!l.empty() && l[0] == 0x1a) || strcasecmp(l.c_str(), "/ex") == 0)
                    break;
                bool last = !l.empty() && l.back() == 0x1a;
                text += l + "\n";
                if (last)
                    break;
                if (text.size() > cap)
                    return 0;
            }
        }
        if (dofbbacceptnote(m, p, subject, text) != 0)
            return 0;
    }
    m->state = MBX_REVFWD;
    return 1;
}

int dofbbfwd(int argc, char *argv[], void *p) {
    struct mbx *m = static_cast<struct mbx *>(p);
    if (argc > 0 && !fwd_allowed(m))
        return 0;
    log(m->user, "MBOX FBB forwarding mail to: %s", m->name);
    if (!(m->sid & MBX_SID_FBBFWD)) {
        k_tputs("Huh?\n");
        return -1;
    }
    fbblink L;
    L.m = m;
    L.compressed = (m->sid & MBX_SID_FBBCMP) != 0 && !(m->sid & MBX_SID_NOCMP);
    L.iac = m->family == MBX_FAM_TCP;
    if (Mbtrace)
        tcmdprintf("FBB Forwarding started.\n");
    bool called = argc == 0;
    int state = MBX_FORWARD;
    if (!called) {
        if (strcasecmp(argv[0], "ff") == 0) {
            L.remote_ff = true;
        } else if (argc == 7) {
            std::string l = argv[0];
            for (int i = 1; i < 7; i++)
                l += std::string(" ") + argv[i];
            L.pending_alt = l;
            for (char &c : l)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            L.pending = l;
            state = MBX_REVFWD;
        } else {
            k_tputs("Huh?\n");
            k_tputs("FQ\n");
            return -2;
        }
    }
    m->state = state;
    for (;;) {
        if (state == MBX_REVFWD) {
            int r = dofbbrecv(L);
            if (r == 0) {
                if (!L.lastline.empty())
                    log(m->user, "FBB error with %s. Last read: %s", m->name, L.lastline.c_str());
                else
                    log(m->user, "FBB error with %s.", m->name);
                break;
            }
            if (r == 3)
                break;
            L.remote_ff = r == 2;
            state = MBX_FORWARD;
        } else {
            FBBSendingCnt++;
            int r = dofbbsend(L);
            FBBSendingCnt--;
            if (FBBSendingCnt == 0)
                mbx_fbb_done();
            if (r == 3)
                break;
            if (r == 2 || r == 0) {
                if (L.remote_ff)
                    break;
                k_tputs("FF\n");
                state = MBX_REVFWD;
            } else if (L.pending.empty() && L.remote_ff) {
                state = MBX_FORWARD; // the remote had nothing: propose on
            } else {
                L.remote_ff = false;
                state = MBX_REVFWD;
            }
        }
    }
    k_tputs("FQ\n");
    usflush(m->user);
    return called ? 0 : -2;
}

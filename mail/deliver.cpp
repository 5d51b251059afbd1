// Local delivery into the mail areas, delivery reports, and mailuser().
//
// mailit() -> remote recipients: one queuejob() per host
//          -> local recipients: mail_deliver_local() each
//             -> build the stored copy (envelope, header with per-copy
//                Message-Id, Apparently-To, body, empty line)
//             -> mbx_deliver() (the store: area lock, append, index, sync)
//             -> busy or failed: re-queued for that recipient alone
// mdaemon() -> a report message -> mailuser(.., "", ..) -> mailit()
// Runs in the caller and may wait (store locks, disk).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mail/mailint.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "socket/log.h"
#include "socket/sockio.h"

// Takes a recipient address through rewriting, classification and alias expansion to a list of
// typed entries, then carries a message to each entry. The type steers the work: DOMAIN entries
// are grouped into queue jobs, LOCAL ones are stored here, and both become NOMAIL once handled, so
// a list serves for one delivery. The message travels as one open FILE whose position is shared,
// which is why the steps rewind it before reading or queueing. Reports re-enter the same path as
// new messages with an empty sender.
int Smtpmode = ROUTE;
int Smtptrace = 0;
// Nonzero replaces the bell (\007) that ends the new-mail trace line with a space; it has no
// effect here while Smtptrace is 0.
int Smtpquiet = 0;

std::string mail_received(const char *helo, long id) {
    std::string s = "Received: ";
    if (helo != nullptr && *helo != '\0') {
        s += "from ";
        s += helo;
        s += ' ';
    }
    time_t now = time(nullptr);
    char buf[512];
    // The "\n\t" folds the header onto a second line. The format adds no final newline, and the
    // caller appends the next header line directly, so the line end must come from ptime().
    snprintf(buf, sizeof buf, "by %s (%s) with SMTP\n\tid AA%ld ; %s",
             Hostname != nullptr ? Hostname : "", Mbfwdinfo != nullptr ? Mbfwdinfo : "KROV2.0", id,
             ptime(&now));
    return s + buf;
}

// Adds the recipients for one given address to *out. PIPE_INVALID and PIPE_REFUSED are returned
// before anything is added, so the list is then unchanged.
int mail_pipeline(const char *given, struct list **out, bool *remote) {
    if (remote != nullptr)
        *remote = false;
    if (given == nullptr || strlen(given) > MAIL_ADDRMAX)
        return PIPE_INVALID;
    char addr[MAIL_ADDRMAX + 1];
    snprintf(addr, sizeof addr, "%s", given);
    // Addresses are handled in lower case throughout.
    for (char *p = addr; *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    char *rw = rewrite_address(addr, 0);
    if (rw != nullptr) {
        // The rewrite result "refuse" is a verdict, not an address: it comes from a matching rule
        // or from an expansion that grew too long.
        if (strcmp(rw, "refuse") == 0) {
            k_free(rw);
            return PIPE_REFUSED;
        }
        snprintf(addr, sizeof addr, "%s", rw);
        k_free(rw);
    }
    // validate_address() edits addr in place, so the cases below see the reduced form. With this
    // host named h, "joe%other@h" becomes "joe%other", then "joe@other", and is DOMAIN if other
    // routes elsewhere.
    switch (validate_address(addr)) {
    // The lengths are compared as signed numbers, so a spool path over 122 characters gives a
    // negative limit that refuses every name instead of wrapping to a huge one. A 22-character
    // path leaves 100 for the name.
    case LOCAL:
        // The area's file name must fit in 128 bytes with the spool path.
        if (static_cast<long>(strlen(addr)) > 122 - static_cast<long>(strlen(Mailspool)))
            return PIPE_INVALID;
        expandalias(out, addr, given);
        for (struct list *lp = *out; lp != nullptr; lp = lp->next)
            if (lp->type == DOMAIN && remote != nullptr)
                *remote = true;
        return PIPE_OK;
    case DOMAIN:
        addlist(out, addr, DOMAIN, given);
        if (remote != nullptr)
            *remote = true;
        return PIPE_OK;
    default:
        return PIPE_INVALID;
    }
}

// One line of a message file, any length, without its "\n"; false at EOF.
static bool getl(FILE *fp, std::string &s) {
    // An empty line returns true with s empty, which keeps it distinct from EOF. A last line
    // without "\n" still counts: "a\n\nb" yields "a", "", "b", then false.
    s.clear();
    int c;
    bool any = false;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        s += static_cast<char>(c);
    }
    return any;
}

static bool hdr_is(const std::string &line, const char *name) {
    return strncasecmp(line.c_str(), name, strlen(name)) == 0;
}

// The address in angle brackets of a header line, or its first word.
static std::string hdr_addr(const std::string &line) {
    // Brackets win over the first word: "Errors-To: Joe < joe@x>" gives "joe@x", and so does
    // "Errors-To: joe@x, ann@y". A "<" with no ">" after it falls through to the first-word rule;
    // a header without a value gives "".
    size_t lt = line.find('<');
    if (lt != std::string::npos) {
        size_t gt = line.find('>', lt);
        if (gt != std::string::npos) {
            size_t b = lt + 1;
            while (b < gt && line[b] == ' ')
                b++;
            return line.substr(b, gt - b);
        }
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return "";
    size_t b = line.find_first_not_of(" \t", colon + 1);
    if (b == std::string::npos)
        return "";
    size_t e = line.find_first_of(" \t,", b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Stores one copy for rcpt. first tells whether the original Message-Id may stay, and *rcvid
// carries the trace id from one recipient to the next, so the caller must start it at 0.
int mail_deliver_local(FILE *data, const char *from, const char *rcpt, bool first, long *rcvid) {
    char area[MAIL_ADDRMAX + 1];
    snprintf(area, sizeof area, "%s", rcpt);
    char *at = strchr(area, '@');
    if (at != nullptr)
        *at = '\0';
    if (area[0] == '\0')
        return DLV_FAIL;
    // A busy area is not waited for: the recipient is tried again later.
    if (mlock(Mailspool, area) == -1)
        return DLV_BUSY;
    // The lock was only a probe and is given back before the store takes its own. The area can
    // become busy in between, which is why EBUSY is checked again after mbx_deliver().
    rmlock(Mailspool, area);

    rewind(data);
    time_t now = time(nullptr);
    std::string text = "From ";
    text += from != nullptr && *from != '\0' ? from : "MAILER-DAEMON";
    text += ' ';
    text += mail_ctime(now);
    text += '\n';
    std::string line;
    // One line is read ahead to look for a trace line; the loop below then handles that same line
    // first, so it is not lost.
    bool more = getl(data, line);
    if (!more || !hdr_is(line, "Received: ")) {
        // Every stored message begins with the trace line of the host that
        // delivered it; the store takes the message id from it.
        if (*rcvid == 0)
            *rcvid = get_msgid();
        text += mail_received(Hostname, *rcvid);
    }
    std::string mine = std::string("@") + (Hostname != nullptr ? Hostname : "");
    bool sawto = false, inhdr = true;
    std::string rrt;
    while (more) {
        if (inhdr) {
            if (line.empty()) {
                if (!sawto)
                    text += std::string("Apparently-To: ") + area + "\n";
                inhdr = false;
                text += "\n";
                more = getl(data, line);
                continue;
            }
            if (hdr_is(line, "To:") || hdr_is(line, "Cc:"))
                sawto = true;
            else if (hdr_is(line, "Return-Receipt-To:"))
                rrt = hdr_addr(line);
            // Copies after the first get a fresh id when theirs contains "@" and our host name in
            // any case, so local copies of one message differ. Ids from other hosts are kept.
            if (!first && hdr_is(line, "Message-Id:")) {
                std::string low = line;
                for (char &c : low)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                std::string lmine = mine;
                for (char &c : lmine)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                if (low.find(lmine) != std::string::npos) {
                    char buf[300];
                    snprintf(buf, sizeof buf, "Message-Id: <%ld@%s>", get_msgid(),
                             Hostname != nullptr ? Hostname : "");
                    line = buf;
                }
            }
        }
        // Deliberate: "From " is escaped here as well as on reception, so
        // no message from any source can split an area in two.
        if (line.compare(0, 5, "From ") == 0)
            text += '>';
        text += line;
        text += '\n';
        more = getl(data, line);
    }
    // The data ended before any empty line, or was empty altogether, so the header is closed here
    // the way the loop would have done it.
    if (inhdr) {
        if (!sawto)
            text += std::string("Apparently-To: ") + area + "\n";
        text += "\n";
    }
    text += "\n";
    if (mbx_deliver(area, text.data(), text.size()) == -1)
        return errno == EBUSY ? DLV_BUSY : DLV_FAIL;
    if (Smtptrace)
        tprintf("New mail for %s from <%s>%c\n", area, from != nullptr ? from : "",
                Smtpquiet ? ' ' : '\007');
    smtplog("deliver: To: %s From: %s", area, from != nullptr ? from : "");
    // The receipt goes out only after the copy is stored, and its failure does not change the
    // result. It cannot trigger another receipt here: the report quotes the original header below
    // its own empty line, where Return-Receipt-To is no longer looked at.
    if (!rrt.empty())
        mdaemon(data, rrt.c_str(), nullptr, 0);
    return DLV_OK;
}

int mailit(FILE *data, const char *from, struct list *to, int requeue) {
    if (data == nullptr)
        return 1;
    // In QUEUE mode the whole list goes to router_queue() unsorted, and neither hosts nor areas
    // are handled here.
    if (Smtpmode == QUEUE) {
        rewind(data);
        return router_queue(data, from, to);
    }
    int fail = 0;
    // Remote recipients: one job per host.
    std::map<std::string, struct list *> hosts;
    for (struct list *lp = to; lp != nullptr; lp = lp->next) {
        if (lp->type != DOMAIN)
            continue;
        const char *h = strrchr(lp->val, '@');
        // The last "@" decides the host, and a new map entry starts as an empty list. For a@x, b@y
        // and c@x this makes two jobs, x with two recipients and y with one.
        addlist(&hosts[h != nullptr ? h + 1 : ""], lp->val, DOMAIN, lp->aux);
        lp->type = NOMAIL;
    }
    for (auto &[host, sub] : hosts) {
        rewind(data);
        if (queuejob(data, host.c_str(), sub, from) != 0)
            fail = 1;
        del_list(sub);
    }
    // Shared by all local copies: the first one that needs a trace line draws the id and the later
    // ones reuse it.
    long rcvid = 0;
    bool first = true;
    for (struct list *lp = to; lp != nullptr; lp = lp->next) {
        if (lp->type != LOCAL)
            continue;
        int r = mail_deliver_local(data, from, lp->val, first, &rcvid);
        first = false;
        lp->type = NOMAIL;
        if (r == DLV_OK)
            continue;
        if (r == DLV_FAIL)
            log(-1, "smtpserv: can't deliver to %s", lp->val);
        // Deliberate: a failed write, like a busy area, re-queues only this
        // recipient; the others still get their copy.
        struct list *one = nullptr;
        addlist(&one, lp->val, LOCAL, nullptr);
        rewind(data);
        // A recipient that was queued again counts as success, so 0 can mean "not stored yet".
        // With requeue 0 nothing is queued and the caller learns of the failure through the
        // result.
        if (!requeue || queuejob(data, Hostname, one, from) != 0)
            fail = 1;
        del_list(one);
    }
    return fail;
}

int mailuser(FILE *data, const char *from, const char *to) {
    struct list *tolist = nullptr;
    // With a sender given, the expanded list only proves the address usable; the job queued below
    // carries to as it was written.
    if (mail_pipeline(to, &tolist, nullptr) != PIPE_OK) {
        del_list(tolist);
        return 1;
    }
    int r;
    if (from != nullptr && *from != '\0') {
        rewind(data);
        struct list *one = nullptr;
        addlist(&one, to, LOCAL, nullptr);
        r = queuejob(data, Hostname, one, from);
        del_list(one);
        if (r == 0)
            smtptick(nullptr);
    } else {
        r = mailit(data, from, tolist, 1);
    }
    del_list(tolist);
    return r;
}

int mdaemon(FILE *data, const char *to, struct list *transcript, int bounce) {
    std::string header, line, errorsto;
    rewind(data);
    // Stops just past the empty line, leaving data at the start of the body. The bounce branch
    // below reads on from there, so nothing in between may move the position.
    while (getl(data, line) && !line.empty()) {
        if (hdr_is(line, "Errors-To:"))
            errorsto = hdr_addr(line);
        header += line + "\n";
    }
    std::string dest = to != nullptr ? to : "";
    // Errors-To replaces the given address for a bounce, but for a receipt only when no address
    // was given.
    if ((bounce || dest.empty()) && !errorsto.empty())
        dest = errorsto;
    if (dest.empty())
        return -1;
    FILE *tfp = tmpfile();
    if (tfp == nullptr)
        return -1;
    time_t now = time(nullptr);
    const char *host = Hostname != nullptr ? Hostname : "";
    fprintf(tfp, "Date: %s", ptime(&now));
    fprintf(tfp, "Message-Id: <%ld@%s>\n", get_msgid(), host);
    fprintf(tfp, "From: MAILER-DAEMON@%s (Mail Delivery Subsystem)\n", host);
    fprintf(tfp, "To: %s\n", dest.c_str());
    fprintf(tfp, "Subject: %s\n\n", bounce ? "Failed mail" : "Return receipt");
    if (bounce) {
        fprintf(tfp, "  ===== transcript follows =====\n\n");
        for (struct list *lp = transcript; lp != nullptr; lp = lp->next)
            fprintf(tfp, "%s\n", lp->val);
        fprintf(tfp, "\n  ===== %s follows ====\n", "Unsent message");
    } else {
        fprintf(tfp, "  ===== %s follows ====\n", "Message header");
    }
    fputs(header.c_str(), tfp);
    if (bounce) {
        fputc('\n', tfp);
        while (getl(data, line))
            fprintf(tfp, "%s\n", line.c_str());
    }
    fflush(tfp);
    // The empty sender makes mailuser() deliver through mailit() at once instead of queueing the
    // report to this host first.
    int r = mailuser(tfp, "", dest.c_str());
    fclose(tfp);
    return r == 0 ? 0 : -1;
}

// Sending messages: the S command family, the BID history and the
// "bulletin" console command.
//
// dosend() -> mbx_to() (destination grammar) -> checks (BID, rewrite,
// third party, validate_address) -> subject -> mbx_data() (header) ->
// text (R: lines collected for a BBS) -> queuejob() -> smtp_kicksoon(5)
// msgidcheck() / storebid(): the history file, under its lock.
// Runs in the session's process; waits for input and in the disk calls.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <strings.h>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "console/syscmd.h"
#include "kernel/settings.h"
#include "mail/mail.h"
#include "mailbox/mbxsend.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/sockio.h"


// The first label of haddress (or the host name), at most len-1 chars.
static void own_name(char *buf, size_t len) {
    const char *h = Mbhaddress != nullptr && *Mbhaddress != '\0' ? Mbhaddress : Hostname;
    if (h == nullptr)
        h = "";
    // The cut comes at the first dot, so "abc.xyz" yields "abc", and a name without a dot is taken
    // whole. An empty name leaves buf as "", which msgidcheck() tests for before comparing. len
    // must be at least 1, since one byte is kept for the terminator.
    size_t n = strcspn(h, ".");
    if (n >= len)
        n = len - 1;
    memcpy(buf, h, n);
    buf[n] = '\0';
}

// Returns 1 when the BID is already known, which makes dosend() refuse the message. The system's
// own BIDs count as known without a lookup, so a bulletin that started here is turned away when
// another BBS offers it back. A missing BID, or a history file that cannot be opened, gives 0,
// meaning not seen.
int msgidcheck(const char *bid) {
    if (bid == nullptr || *bid == '\0')
        return 0;
    // This system's own BIDs: digits "_" name.
    const char *cp = bid;
    while (isdigit(static_cast<unsigned char>(*cp)))
        cp++;
    // At least one digit must come before the underscore. With the own name "abc", "123_ABC"
    // matches because case is ignored, while "_abc" and "12x_abc" fall through to the history
    // file.
    if (cp > bid && *cp == '_') {
        char me[64];
        own_name(me, sizeof me);
        if (*me != '\0' && strcasecmp(cp + 1, me) == 0)
            return 1;
    }
    FILE *fp = Historyfile != nullptr ? fopen(Historyfile, "r") : nullptr;
    if (fp == nullptr)
        return 0;
    char line[128];
    int found = 0;
    bool linestart = true;
    while (!found && fgets(line, sizeof line, fp) != nullptr) {
        // A history line longer than the buffer arrives in several pieces. Only a piece that
        // follows a newline, or the very first one, holds a BID in its first word; without this
        // test the middle of a long line could be taken for one.
        bool start = linestart;
        linestart = strchr(line, '\n') != nullptr;
        if (!start)
            continue;
        line[strcspn(line, " \t\r\n")] = '\0';
        if (strcasecmp(line, bid) == 0)
            found = 1;
    }
    fclose(fp);
    return found;
}

// Appends "bid time" as one line, the form whose first word msgidcheck() compares. Returns 1 only
// once the line has been written and synced; an empty or unsuitable BID, an unset history file, a
// lock that stays taken and a failed write all give 0.
int storebid(const char *bid) {
    if (bid == nullptr || *bid == '\0' || Historyfile == nullptr)
        return 0;
    // A BID is one word; anything else would break the file's lines.
    for (const char *p = bid; *p != '\0'; p++)
        if (isspace(static_cast<unsigned char>(*p)) || iscntrl(static_cast<unsigned char>(*p)))
            return 0;
    int i;
    // Up to 30 attempts with a pause after each failure. i is declared outside the loop because
    // reaching 30 is the sign that no attempt got the lock, and then nothing may be written or
    // unlocked. Without a current process there is nothing for k_pause() to suspend, so plain
    // sleep() is used.
    for (i = 0; i < 30; i++) {
        if (mlock(Historyfile, "") == 0)
            break;
        if (Curproc != nullptr)
            k_pause(2000);
        else
            sleep(2);
    }
    if (i == 30)
        return 0;
    char buf[128];
    int n = snprintf(buf, sizeof buf, "%s %ld\n", bid, static_cast<long>(time(nullptr)));
    int fd = open(Historyfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd != -1 && write(fd, buf, static_cast<size_t>(n)) == n && fdatasync(fd) == 0;
    if (fd != -1)
        close(fd);
    // Reached whether or not the write worked, so a failure on the file does not leave the lock
    // behind for the next caller.
    rmlock(Historyfile, "");
    return ok ? 1 : 0;
}

// --- "bulletin": R: line handling ---

int Rfwdcheck, Rdate, Rreturn, Rholdold, Rhold = 2;

#define FWDNAMES 8
char *Fwdbbs[FWDNAMES]; // BBS names of the forward file, upper case
int Nfwdbbs;
// Counts the messages whose R: lines are still being collected. While it is above zero dorcheck()
// leaves the name list alone, because rline_examine() compares against Fwdbbs between waits for
// input and one message should be judged against one list. Each increment in dosend() needs
// exactly one decrement, in rline_finish() or in its abort path.
int Checklock; // sessions receiving R: lines now

// Rebuilds Fwdbbs from the forward file. A line starting with "-" ends a block, and the first line
// of a block that is neither blank nor a comment supplies its name. The old names are freed before
// the file is opened, so an unreadable file leaves an empty list. Callers must make sure that
// Checklock is zero.
static void read_fwdnames(void) {
    for (int i = 0; i < Nfwdbbs; i++)
        k_free(Fwdbbs[i]);
    Nfwdbbs = 0;
    FILE *fp = Forwardfile != nullptr ? fopen(Forwardfile, "r") : nullptr;
    if (fp == nullptr) {
        tprintf("forward.bbs not found\n");
        return;
    }
    char line[80];
    bool newblock = true, linestart = true;
    while (fgets(line, sizeof line, fp) != nullptr) {
        bool start = linestart;
        linestart = strchr(line, '\n') != nullptr;
        if (!start || line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        if (line[0] == '-') {
            newblock = true;
            continue;
        }
        if (!newblock)
            continue;
        // Cleared before the name is checked, so a block whose first line is indented, or starts
        // with a word of more than 9 characters, contributes nothing instead of offering its next
        // line as a name. Names beyond the FWDNAMES slots are skipped.
        newblock = false;
        size_t n = strcspn(line, " \t\r\n");
        if (n == 0 || n > 9 || Nfwdbbs >= FWDNAMES)
            continue;
        line[n] = '\0';
        for (char *p = line; *p != '\0'; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        Fwdbbs[Nfwdbbs++] = k_strdup(line);
    }
    fclose(fp);
}

static int dorcheck(int argc, char *argv[], void *) {
    if (argc < 2) {
        setbool(&Rfwdcheck, "Use R: to check buls", argc, argv);
        if (Rfwdcheck) {
            tprintf("Checking for:");
            for (int i = 0; i < Nfwdbbs; i++)
                tprintf(" %s", Fwdbbs[i]);
            tprintf("\n");
        }
        return 0;
    }
    // The switch is set even while the list is locked; only the re-reading is put off, and the
    // command has to be given again to load the names. Any call with an argument re-reads the
    // file, including one that turns the check off.
    int r = setbool(&Rfwdcheck, "Use R: to check buls", argc, argv);
    if (Checklock) {
        tprintf("Bbs-list locked, forward.bbs not re-read\n");
        return r;
    }
    read_fwdnames();
    return r;
}

static int dordate(int argc, char *argv[], void *) {
    return setbool(&Rdate, "Use R: for orig. date", argc, argv);
}
static int dorholdold(int argc, char *argv[], void *) {
    return setint(&Rholdold, "Hold when older than (days)", argc, argv);
}
static int dorloophold(int argc, char *argv[], void *) {
    return setint(&Rhold, "Loop hold after", argc, argv);
}
static int dorreturn(int argc, char *argv[], void *) {
    return setbool(&Rreturn, "Use R: for ret. addr.", argc, argv);
}

static const struct cmds Rlinetab[] = {
    {"check", dorcheck, 0, 0, nullptr},
    {"date", dordate, 0, 0, nullptr},
    {"holdold", dorholdold, 0, 0, nullptr},
    {"loophold", dorloophold, 0, 0, nullptr},
    {"return", dorreturn, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dobulletin(int argc, char *argv[], void *p) { return subcmd(Rlinetab, argc, argv, p); }

// --- the send command ---

// Free and replace a heap string field.
static void setfield(char **f, const char *v) {
    // The old string goes before the new one is copied, so v must not point into the field being
    // replaced. The marker code in dosend() therefore works on std::string copies of tomsgid
    // before it sets that field.
    k_free(*f);
    *f = v != nullptr ? k_strdup(v) : nullptr;
}

// Brings the session's send fields back to empty. dosend() runs it on entry, so nothing carries
// over from an earlier message, and again through done() on each way out. Closing the streams also
// removes the temporary files, as tmpfile() files vanish when closed.
static void clear_send(struct mbx *m) {
    setfield(&m->to, nullptr);
    setfield(&m->origto, nullptr);
    setfield(&m->tofrom, nullptr);
    setfield(&m->origbbs, nullptr);
    setfield(&m->tomsgid, nullptr);
    setfield(&m->subject, nullptr);
    setfield(&m->date, nullptr);
    if (m->tfile != nullptr)
        fclose(m->tfile);
    if (m->tfp != nullptr)
        fclose(m->tfp);
    m->tfile = m->tfp = nullptr;
}

// Parses name [@ host] [< from] [$ bid] into m->to, m->tofrom and m->tomsgid. The words are joined
// first, so "joe@abc" and "joe @ abc" read alike. "joe @ abc < sam $ 12_x" gives to "joe@abc",
// tofrom "sam" and tomsgid "12_x". The parts must come in that order. The fields are cleared at
// the start and set only after the whole line has parsed, so -1 leaves all three empty.
int mbx_to(int argc, char *argv[], struct mbx *m) {
    std::string line;
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    setfield(&m->to, nullptr);
    setfield(&m->tofrom, nullptr);
    setfield(&m->tomsgid, nullptr);
    size_t i = 0;
    auto blanks = [&]() {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
    };
    // Takes characters up to a blank, the end or one of stops, and leaves i on the stopping
    // character so that the caller can see which part follows. The sender is read without "@"
    // among its stops and may thus contain a host; the BID has no stops and ends only at a blank.
    auto word = [&](const char *stops) {
        size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && strchr(stops, line[i]) == nullptr)
            i++;
        return line.substr(b, i - b);
    };
    blanks();
    if (i >= line.size() || strchr("@<$", line[i]) != nullptr)
        return -1;
    std::string name = word("@<$"), host, from, bid;
    blanks();
    if (i < line.size() && line[i] == '@') {
        i++;
        blanks();
        host = word("@<$");
        if (host.empty() || (i < line.size() && line[i] == '@'))
            return -1;
        blanks();
    }
    if (i < line.size() && line[i] == '<') {
        i++;
        blanks();
        from = word("<$");
        if (from.empty())
            return -1;
        blanks();
    }
    if (i < line.size() && line[i] == '$') {
        i++;
        blanks();
        bid = word("");
        if (bid.empty())
            return -1;
    } else if (i < line.size()) {
        // Text is left that starts no known part, such as the second word in "joe smith" or a "<"
        // part placed after the "$" part.
        return -1;
    }
    if (host.empty())
        setfield(&m->to, name.c_str());
    else
        setfield(&m->to, (name + "@" + host).c_str());
    if (!from.empty())
        setfield(&m->tofrom, from.c_str());
    if (!bid.empty())
        setfield(&m->tomsgid, bid.c_str());
    return 0;
}

// Despite the name, nonzero means the message is not third party mail: it goes to this system's
// own name, to "sysop" or to a mail area. An address with routing characters gives 0, and so does
// the plain name of another user. dosend() calls it after the rewrite, so the final destination is
// what counts.
int thirdparty(struct mbx *m) {
    const char *to = m->to != nullptr ? m->to : "";
    if (strpbrk(to, "!%@") != nullptr)
        return 0;
    char first[64];
    const char *h = Hostname != nullptr ? Hostname : "";
    size_t n = strcspn(h, ".");
    if (n >= sizeof first)
        n = sizeof first - 1;
    memcpy(first, h, n);
    first[n] = '\0';
    if (strcasecmp(to, first) == 0 || strcasecmp(to, "sysop") == 0)
        return 1;
    return isarea(to);
}

// "Cc: " with the addresses, a line break before passing 77 columns.
static std::string cc_text(struct list *cc) {
    std::string s = "Cc: ";
    size_t col = s.size();
    for (struct list *lp = cc; lp != nullptr; lp = lp->next) {
        std::string item = lp->val;
        if (lp->next != nullptr)
            item += ", ";
        // The first address stays on the "Cc: " line however long it is. The blanks after the
        // newline mark a continuation of the header, and they are the 4 columns that col restarts
        // from. At column 70 the item "bob@abc, " would reach 79, so it moves to a new line and
        // col becomes 13.
        if (lp != cc && col + item.size() > 77) {
            s += "\n    ";
            col = 4;
        }
        s += item;
        col += item.size();
    }
    return s + "\n";
}

// The full name of a login from the names file, or "".
static std::string fullname(const char *login) {
    FILE *fp = Pdbase != nullptr ? fopen(Pdbase, "r") : nullptr;
    if (fp == nullptr)
        return "";
    char line[256];
    std::string out;
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (line[0] == '#')
            continue;
        line[strcspn(line, "\r\n")] = '\0';
        size_t n = strcspn(line, " \t");
        // A login with nothing after it is skipped, which also makes line + n + 1 below valid:
        // line[n] was a blank, not the terminator, before it is overwritten.
        if (n == 0 || line[n] == '\0')
            continue;
        line[n] = '\0';
        if (strcasecmp(line, login) != 0)
            continue;
        char *cp = line + n + 1;
        while (*cp == ' ' || *cp == '\t')
            cp++;
        out = cp;
        break;
    }
    fclose(fp);
    return out;
}

// Writes the header lines to m->tfile but not the empty line that ends them, which the caller
// adds; rline_header() relies on this to put its own lines in front. The choice of From and Date
// depends on tofrom, origbbs and date, so anything learned from R: lines has to be in those fields
// before the call.
void mbx_data(struct mbx *m, struct list *cclist, const char *extra) {
    FILE *fp = m->tfile;
    const char *host = Hostname != nullptr ? Hostname : "";
    bool bbs = (m->sid & MBX_SID) != 0;
    if (m->date != nullptr) {
        // No newline in the format: m->date has to bring its own, as the text built in
        // rline_header() does.
        fprintf(fp, "Date: %s", m->date);
        if (Rholdold > 0 && m->stype == 'B') {
            time_t t = mbx_parse_date(m->date);
            // A date that could not be parsed comes back as 0 and does not cause a hold. With
            // Rholdold at 30 the limit is 30 * 86400 = 2592000 seconds, and only bulletins are
            // measured against it.
            if (t != 0 && time(nullptr) - t > static_cast<time_t>(Rholdold) * 86400)
                fprintf(fp, "%sAge\n", "X-BBS-Hold: ");
        }
    } else {
        time_t now = time(nullptr);
        fprintf(fp, "Date: %s", ptime(&now));
    }
    if (m->tomsgid != nullptr)
        fprintf(fp, "Message-Id: <%s@%s.bbs>\n", m->tomsgid, m->name);
    else
        fprintf(fp, "Message-Id: <%ld@%s>\n", get_msgid(), host);
    if (m->tofrom != nullptr) {
        if (m->origbbs != nullptr)
            fprintf(fp, "From: %s@%s\n", m->tofrom, m->origbbs);
        else
            fprintf(fp, "From: %s%%%s.bbs@%s\n", m->tofrom, m->name, host);
    } else if (m->origbbs != nullptr) {
        fprintf(fp, "From: %s@%s\n", m->name, m->origbbs);
    } else {
        std::string full = fullname(m->name);
        if (!full.empty())
            fprintf(fp, "From: %s <%s@%s>\n", full.c_str(), m->name, host);
        else
            fprintf(fp, "From: %s@%s\n", m->name, host);
    }
    if ((m->sid & MBX_SID_REPLYTO) && m->IPemail != nullptr && *m->IPemail != '\0')
        fprintf(fp, "Reply-To: %s\n", m->IPemail);
    // The address as it was before a rewrite is shown when there is one, so the reader sees what
    // the sender typed while delivery uses m->to.
    fprintf(fp, "To: %s\n", m->origto != nullptr ? m->origto : (m->to != nullptr ? m->to : ""));
    if (cclist != nullptr)
        fputs(cc_text(cclist).c_str(), fp);
    fprintf(fp, "Subject: %s\n", m->subject != nullptr ? m->subject : "");
    if (m->stype != ' ' && (bbs || (m->stype != 'R' && m->stype != 'F')))
        fprintf(fp, "%s%c\n", "X-BBS-Msg-Type: ", m->stype);
    if (extra != nullptr)
        fputs(extra, fp);
}

// Fills m->to and m->subject from the message being answered, adds its other Cc addresses to
// *cclist and puts an In-Reply-To header in *extra. The caller owns the list and the string, which
// done() in dosend() releases. Without an argument the current message is meant; an argument that
// is not a number becomes 0 in atoi() and is reported as invalid.
int mbx_reply(int argc, char *argv[], struct mbx *m, struct list **cclist, char **extra) {
    int n = argc > 1 ? atoi(argv[1]) : m->current;
    if (n < 1 || n > m->nmsgs) {
        tprintf("%sInvalid Message number %d\n", (m->sid & MBX_SID) ? "NO - " : "", n);
        return -1;
    }
    struct mailindex ind = {};
    if (mbx_getrecord(m, n, &ind) == -1)
        return -1;
    const char *to = ind.replyto != nullptr && *ind.replyto != '\0' ? ind.replyto : ind.from;
    setfield(&m->to, to != nullptr ? to : "");
    std::string subj = ind.subject != nullptr ? ind.subject : "";
    if (strncasecmp(subj.c_str(), "re: ", 4) != 0)
        subj = "Re: " + subj;
    setfield(&m->subject, subj.c_str());
    for (struct cclist *c = ind.cclist; c != nullptr; c = c->next) {
        if (c->to == nullptr)
            continue;
        size_t nl = strlen(m->name);
        // The user's own address is left out.
        if (strcasecmp(c->to, m->name) == 0 || (strncasecmp(c->to, m->name, nl) == 0 && c->to[nl] == '@'))
            continue;
        addlist(cclist, c->to, NOMAIL, nullptr);
    }
    char buf[600];
    snprintf(buf, sizeof buf, "In-Reply-To: your message of %s\n             <%s>\n",
             mail_ctime(ind.date), ind.messageid != nullptr ? ind.messageid : "");
    *extra = k_strdup(buf);
    free_index(&ind);
    return 0;
}

// Deliberate: a signature file is named by a plain name only (letters,
// digits, "-" and "_"), so a sender text cannot reach other files.
static bool plain_name(const char *s) {
    if (s == nullptr || *s == '\0')
        return false;
    for (const char *p = s; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_')
            return false;
    return true;
}

// R: line bookkeeping of one incoming message.
struct rlines {
    int loops = 0;
    std::string host, date;
    std::vector<std::string> fwd;
};

// Takes what one R: line says into r; line must start with "R:". "R:930412/1530z @:abc.xyz" gives
// the host "abc.xyz", the label "abc" for the loop and forward checks, and the date
// "930412/1530z". Host and date are overwritten by each later line that has a usable one, so the
// last R: line decides them, while loops and fwd add up over all lines.
static void rline_examine(const char *line, const char *own, struct rlines *r) {
    const char *h = strchr(line, '@');
    if (h == nullptr)
        h = strchr(line, '?');
    if (h != nullptr) {
        h++;
        if (*h == ':')
            h++;
        std::string host(h, strcspn(h, " \t\n"));
        if (Rreturn && host.size() <= 32)
            r->host = host;
        if (Rfwdcheck || Rhold) {
            std::string label = host.substr(0, host.find('.'));
            if (strcasecmp(label.c_str(), own) == 0)
                r->loops++;
            std::string up = label;
            for (char &c : up)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            for (int i = 0; i < Nfwdbbs; i++)
                if (up == Fwdbbs[i] && r->fwd.size() < 16)
                    r->fwd.push_back(up);
        }
    }
    if (Rdate) {
        const char *w = line + 2;
        size_t n = strcspn(w, " \t\n");
        if (n <= 16)
            r->date.assign(w, n);
    }
}

static const char *const Monthnames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What the R: lines say, into the session's fields, then the header and
// its empty line into m->tfile.
static void rline_header(struct mbx *m, struct rlines *r, struct list *cc, const char *extra) {
    if (Rreturn && !r->host.empty()) {
        std::string low = r->host;
        for (char &c : low)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        setfield(&m->origbbs, low.c_str());
    }
    if (Rdate && !r->date.empty()) {
        int yy, mo, dd, hh, mi;
        char z = 0;
        // Five fields are enough, as the zone letter may be absent. "930412/1530z" gives 93, 4,
        // 12, 15, 30 and 'z', and so the text "12 Apr 93 15:30:00 GMT". The month is checked
        // because it indexes Monthnames; when the test fails m->date keeps its earlier value.
        if (sscanf(r->date.c_str(), "%2d%2d%2d/%2d%2d%c", &yy, &mo, &dd, &hh, &mi, &z) >= 5 && mo >= 1 &&
            mo <= 12) {
            char buf[64];
            snprintf(buf, sizeof buf, "%.2d %s %02d %02d:%02d:00 %.3s\n", dd, Monthnames[mo - 1], yy,
                     hh, mi, (z == 'z' || z == 'Z') ? "GMT" : "");
            setfield(&m->date, buf);
        }
    }
    // loops counts the R: lines that carry this system's own label. With the initial Rhold of 2 a
    // message is marked once it has passed here twice, and 0 turns the mark off.
    if (Rhold != 0 && r->loops >= Rhold)
        fprintf(m->tfile, "%sLoop\n", "X-BBS-Hold: ");
    if (Rfwdcheck && (m->stype == 'B' || m->tomsgid != nullptr))
        for (const std::string &b : r->fwd)
            fprintf(m->tfile, "X-Forwarded-To: %s\n", b.c_str());
    mbx_data(m, cc, extra);
    fputc('\n', m->tfile);
}

// The end of the R: lines: the header, the collected lines.
static void rline_finish(struct mbx *m, struct rlines *r, struct list *cc, const char *extra) {
    // The header depends on what the R: lines said, so it can only be written now, with the lines
    // themselves following its empty line as the start of the body. Clearing m->tfp afterwards
    // tells dosend() that collection is over and its share of Checklock has been given back.
    rline_header(m, r, cc, extra);
    rewind(m->tfp);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, m->tfp)) > 0)
        fwrite(buf, 1, n, m->tfile);
    fclose(m->tfp);
    m->tfp = nullptr;
    Checklock--;
}

static void own_label(char *own, size_t n) {
    char big[64];
    own_name(big, sizeof big);
    snprintf(own, n, "%.14s", big);
}

// Builds the header for a text that is already complete in memory, using only the R: lines at its
// very start; the first other line ends the scan. m->tfile must be open. The text itself is not
// written, so the caller has to append it.
void mbx_bbs_header(struct mbx *m, const char *text) {
    struct rlines rl;
    if (Rdate || Rreturn || Rfwdcheck || Rhold) {
        char own[16];
        own_label(own, sizeof own);
        for (const char *l = text; strncmp(l, "R:", 2) == 0;) {
            const char *nl = strchr(l, '\n');
            std::string line(l, nl != nullptr ? static_cast<size_t>(nl - l) : strlen(l));
            // rline_examine() ends its words at blanks, tabs and newlines but not at carriage
            // returns, which would otherwise stick to a host or date at the end of the line.
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            rline_examine(line.c_str(), own, &rl);
            if (nl == nullptr)
                break;
            l = nl + 1;
        }
    }
    rline_header(m, &rl, nullptr, nullptr);
}

// Copy the current message as a forwarded text (SF).
static int forward_current(struct mbx *m) {
    FILE *fp = mbx_msgopen(m, m->current);
    if (fp == nullptr)
        return -1;
    long left = m->mbox[m->current].size;
    fputs("----- Forwarded message -----\n\n", m->tfile);
    char line[512];
    bool inhdr = true, first = true;
    int prev = -1;
    while (left > 0 && fgets(line, sizeof line, fp) != nullptr) {
        left -= static_cast<long>(strlen(line));
        if (first) { // the envelope line
            first = false;
            continue;
        }
        if (inhdr) {
            if (line[0] == '\n') {
                inhdr = false;
                fputc('\n', m->tfile);
                continue;
            }
            int t = htype(line, &prev);
            prev = t;
            // These are the types that shown_header() in mbxread.cpp accepts, so a forwarded text
            // carries the headers that R displays. The two lists should change together.
            if (t == 1 || t == 2 || t == 3 || t == 5 || t == 8 || t == 12 || t == 14)
                fputs(line, m->tfile);
            continue;
        }
        fputs(line, m->tfile);
    }
    fclose(fp);
    fputs("----- End of forwarded message -----\n", m->tfile);
    return ferror(m->tfile) ? -1 : 0;
}

// Runs one S command from destination to queue. It returns 0 when the session may go on, also
// after a refusal, and -2 when input failed or a BBS peer has to be dropped. Every exit goes
// through done(), or through aborted() once R: collection may have begun, so that lists, fields,
// temporary files and state are reset.
int dosend(int argc, char *argv[], void *p) {
    struct mbx *m = static_cast<struct mbx *>(p);
    bool bbs = (m->sid & MBX_SID) != 0;
    char stype = m->stype;
    bool userreply = stype == 'R' && !bbs;
    struct list *cclist = nullptr;
    char *extra = nullptr;
    int result = 0;
    bool fbbmarker = false;
    clear_send(m);
    auto done = [&](int r) {
        del_list(cclist);
        k_free(extra);
        clear_send(m);
        m->state = MBX_CMD;
        return r;
    };
    if (!userreply && mbx_to(argc, argv, m) == -1) {
        tprintf(bbs ? "NO - syntax error\n"
                    : "S command syntax error - format is:\nS[C|F] name [@ host] [< from_addr] "
                      "[$bulletin_id]\nSR [number]\n");
        return done(0);
    }
    if (strchr(" BPTCFR", stype) == nullptr) {
        tprintf(bbs ? "NO - syntax error\n" : "S command syntax error.\n");
        return done(0);
    }
    // A reply is refused outright because its destination is not known yet: for a user m->to is
    // still null and would be filled by mbx_reply() further down. The name must be exactly "sysop"
    // in any case, without a host.
    if ((m->privs & MBX_PRIV_NOSEND) && (stype == 'R' || m->to == nullptr || strcasecmp(m->to, "sysop") != 0)) {
        tprintf(bbs ? "NO - permission denied\n" : "Sorry, only mail to 'sysop' allowed!\n");
        return done(0);
    }
    if (m->tomsgid != nullptr && strncmp(m->tomsgid, "fbbbid", 6) == 0) {
        // FBB forwarding's marker: rewritten destination "->" real BID.
        fbbmarker = true;
        // The text after the prefix and one separator is split at "->". "fbbbid:joe@abc->42_x"
        // gives mk "joe@abc->42_x", so the destination becomes "joe@abc" and the BID "42_x", with
        // the typed address kept in origto. Without an arrow the whole rest is the BID and the
        // destination stays.
        std::string mk = strlen(m->tomsgid) > 7 ? m->tomsgid + 7 : "";
        size_t arrow = mk.find("->");
        std::string dest = arrow == std::string::npos ? "" : mk.substr(0, arrow);
        std::string bid = arrow == std::string::npos ? mk : mk.substr(arrow + 2);
        setfield(&m->origto, m->to);
        if (!dest.empty())
            setfield(&m->to, dest.c_str());
        setfield(&m->tomsgid, bid.empty() ? nullptr : bid.c_str());
    } else {
        if (bbs && stype == 'B' && m->tomsgid == nullptr && !Mbnobid) {
            tprintf("NO - No BID!\n");
            log(m->user, "MBOX %s: SB without BID - %s", m->name, m->to != nullptr ? m->to : "");
            return done(0);
        }
        if (stype != 'R' && msgidcheck(m->tomsgid)) {
            tprintf("%sAlready have %s\n", bbs ? "NO - " : "", m->tomsgid);
            return done(0);
        }
        // Has to come before the rewrite and the address checks, as it supplies the m->to they
        // work on.
        if (userreply && mbx_reply(argc, argv, m, &cclist, &extra) == -1) {
            tprintf("Can not reply\n");
            return done(0);
        }
        char *rw = rewrite_address(m->to, 0);
        bool rewritten = false;
        if (rw != nullptr && strcmp(rw, m->to) != 0) {
            setfield(&m->origto, m->to);
            setfield(&m->to, rw);
            rewritten = true;
        }
        k_free(rw);
        if (strcmp(m->to, "refuse") == 0) {
            tprintf(bbs ? "NO - refused\n" : "Bad user or hostname,  please mail 'sysop' for help\n");
            return done(0);
        }
        // Two separate bars: the system-wide switch, which a sysop account is exempt from, and the
        // account's own flag, which applies to a sysop as well.
        if (((!ThirdParty && !(m->privs & MBX_PRIV_SYSOP)) || (m->privs & MBX_PRIV_NO3RDPARTY)) &&
            !thirdparty(m)) {
            tprintf("Third Party mail is not permitted.\n");
            return done(0);
        }
        if ((m->privs & MBX_PRIV_SYSOP) && !bbs && (rewritten || userreply))
            tprintf("To: %s\n", m->to);
        // validate_address() gets a copy of its own, so m->to stays as it is whatever the call
        // does to its buffer. The length test keeps a shortened copy from being judged in place of
        // the full address.
        char check[MAIL_ADDRMAX + 1];
        snprintf(check, sizeof check, "%s", m->to);
        if (strlen(m->to) > MAIL_ADDRMAX || validate_address(check) == 0) {
            tprintf(bbs ? "NO - bad address\n" : "Bad user or hostname,  please mail 'sysop' for help\n");
            return done(0);
        }
    }
    if (cclist != nullptr)
        tprintf("%s", cc_text(cclist).c_str());
    if (stype == 'C' && !bbs) {
        // Changed before the header is written, so a carbon copy message is typed as personal
        // mail. Both the field and the local variable must change: mbx_data() reads the first, the
        // tests below read the second.
        m->stype = stype = 'P';
        tprintf("Cc: ");
        usflush(m->user);
        if (mbxrecvline(m) == -1)
            return done(-2);
        if (m->line[0] == 0x01) {
            tprintf("Msg aborted\n");
            return done(0);
        }
        char *save = nullptr;
        for (char *t = strtok_r(m->line, " \t,", &save); t != nullptr; t = strtok_r(nullptr, " \t,", &save))
            addlist(&cclist, t, NOMAIL, nullptr);
    }
    m->tfile = tmpfile();
    if (m->tfile == nullptr) {
        if (bbs)
            return done(-2);
        tprintf("Can't create temp file for mail\n");
        return done(0);
    }
    char own[16];
    own_label(own, sizeof own);
    bool collect = bbs && (Rdate || Rreturn || Rfwdcheck || Rhold) && !fbbmarker;
    if (collect) {
        m->tfp = tmpfile();
        // If the second temporary file cannot be made the message is still accepted: the header is
        // written at once and R: lines are stored as ordinary text, without being examined.
        if (m->tfp == nullptr)
            collect = false;
        else
            Checklock++;
    }
    // For exits while collection may still be running. An open m->tfp means this session still
    // holds one count in Checklock, which done() alone would not give back.
    auto aborted = [&](int r) {
        if (m->tfp != nullptr)
            Checklock--;
        return done(r);
    };
    m->state = MBX_SUBJ;
    if (!userreply) {
        if (!(m->sid & MBX_SID_FBBFWD))
            tprintf(bbs ? "OK\n" : "Subject:\n");
        usflush(m->user);
        if (mbxrecvline(m) == -1)
            return aborted(-2);
        setfield(&m->subject, m->line);
    } else {
        tprintf("Subject: %s\n", m->subject != nullptr ? m->subject : "");
    }
    // When collecting, the header has to wait for the R: lines and is written by rline_finish()
    // instead.
    if (!collect) {
        mbx_data(m, cclist, extra);
        fputc('\n', m->tfile);
    }
    m->state = MBX_DATA;
    if (!bbs && stype != 'F')
        tprintf("Enter message.  %s", "End with /EX or ^Z in first column (^A aborts):\n");
    usflush(m->user);
    struct rlines rl;
    if (stype == 'F' && !bbs) {
        if (forward_current(m) == -1) {
            tprintf("Error writing mail file\n");
            return aborted(0);
        }
    } else {
        long textbytes = 0;
        bool toobig = false;
        for (;;) {
            int n = mbxrecvline(m);
            if (n == -1)
                return aborted(-2);
            char *line = m->line;
            if (line[0] == 0x1a || strcasecmp(line, "/ex") == 0)
                break;
            if (line[0] == 0x01 && !bbs) {
                tprintf("Msg aborted\n");
                return aborted(0);
            }
            size_t len = strlen(line);
            // A ^Z at the end of a line closes the message but keeps the text before it: "bye"
            // followed by ^Z stores "bye" and stops.
            bool last = len > 0 && line[len - 1] == 0x1a;
            if (last)
                line[--len] = '\0';
            // Deliberate: a message is held to the size limit of the SMTP
            // server ("smtp maxsize"); a longer one is discarded whole.
            textbytes += static_cast<long>(len) + 1;
            if (Smtpmaxsize > 0 && textbytes > Smtpmaxsize) {
                if (!toobig)
                    log(m->user, "MBOX %s: message too long, discarded", m->name);
                toobig = true;
                if (last)
                    break;
                // Reading goes on to the end mark without storing anything, since stopping here
                // would leave the rest of the text to be taken as commands.
                continue;
            }
            if (m->tfp != nullptr) {
                if (strncmp(line, "R:", 2) == 0) {
                    fprintf(m->tfp, "%s\n", line);
                    rline_examine(line, own, &rl);
                    if (last)
                        break;
                    continue;
                }
                // The first line without "R:" ends the collection. From then on m->tfp is null, so
                // a later line starting with "R:" is plain body text.
                rline_finish(m, &rl, cclist, extra);
            }
            fprintf(m->tfile, "%s\n", line);
            if (last)
                break;
        }
        // Covers a message that was empty, held only R: lines or went over the limit before any
        // other line was stored. It must precede the size check, whose done() would not lower
        // Checklock.
        if (m->tfp != nullptr)
            rline_finish(m, &rl, cclist, extra);
        if (toobig) {
            if (bbs)
                return done(-2);
            tprintf("Message too long\nMsg aborted\n");
            return done(0);
        }
    }
    if (!bbs && Mbsendquery) {
        tprintf("Send(N=no)?");
        usflush(m->user);
        int n = mbxrecvline(m);
        // Only an answer starting with N, or lost input, drops the message; an empty line sends
        // it.
        if (n == -1 || m->line[0] == 'n' || m->line[0] == 'N') {
            tprintf("Msg aborted\n");
            return done(n == -1 ? -2 : 0);
        }
    }
    const char *signame = m->tofrom != nullptr ? m->tofrom : m->name;
    if (!bbs && Signature != nullptr && plain_name(signame)) {
        std::string sig = std::string(Signature) + "/" + signame + ".sig";
        FILE *sf = fopen(sig.c_str(), "r");
        if (sf != nullptr) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, sf)) > 0)
                fwrite(buf, 1, n, m->tfile);
            fclose(sf);
        }
    }
    // Queueing.
    std::string to = m->to;
    // The last "@" separates the host that gets the job, so "joe%abc@gw" is queued for "gw".
    // Without any "@" the mail is for this system.
    const char *at = strrchr(m->to, '@');
    std::string host;
    bool local = at == nullptr;
    if (local) {
        host = Hostname != nullptr ? Hostname : "";
        if (m->origto != nullptr)
            to = m->origto; // local delivery applies the rewrite again
    } else {
        host = at + 1;
    }
    char sender[3 * MAIL_ADDRMAX];
    if (m->tofrom != nullptr)
        snprintf(sender, sizeof sender, "%s%%%s@%s", m->tofrom,
                 m->origbbs != nullptr ? m->origbbs : m->name, Hostname);
    else
        snprintf(sender, sizeof sender, "%s@%s", m->name, Hostname);
    // The many writes above are not checked one by one; the stream remembers an error, and
    // flushing brings out any still pending. The test must come before rewind(), which clears the
    // error mark.
    bool ok = fflush(m->tfile) == 0 && !ferror(m->tfile);
    // With a remote destination the Cc addresses go out as a job of their own, handed to this host
    // for sorting out. For local mail they join the main recipient in one job below, so they are
    // not queued twice.
    if (ok && cclist != nullptr && !local) {
        rewind(m->tfile);
        ok = queuejob(m->tfile, Hostname, cclist, sender) == 0;
    }
    if (ok) {
        struct list *tolist = nullptr;
        addlist(&tolist, to.c_str(), NOMAIL, nullptr);
        if (local)
            for (struct list *c = cclist; c != nullptr; c = c->next)
                addlist(&tolist, c->val, NOMAIL, nullptr);
        // The Cc job, if there was one, may have read the file to its end, so each job starts
        // again from the top.
        rewind(m->tfile);
        ok = queuejob(m->tfile, host.c_str(), tolist, sender) == 0;
        del_list(tolist);
    }
    if (ok) {
        if (bbs) {
            MbRecvd++;
        } else {
            MbSent++;
            tprintf("Msg queued\n");
        }
    } else if (!bbs) {
        tprintf("Couldn't queue msg!\n");
    } else {
        // Deliberate: a BBS whose message could not be queued is
        // disconnected, so that it does not count the message as delivered
        // and offers it again.
        log(m->user, "MBOX %s: message could not be queued", m->name);
        result = -2;
    }
    smtp_kicksoon(5);
    return done(result);
}

// Reading, listing, killing, moving and copying the messages of the open
// area.
//
// dolistnotes() -> range -> mbx_getrecord() per message (the record's known
//   offset, so a listing costs its range, not the area) -> line -> pager
// doreadmsg() / doreadnext() -> showmsg(): mbx_msgopen() -> header filter
//   -> R: line condensation -> pager
// dodelmsg() -> mbx_mark()/mbx_unmark(); the kill happens at closenotes()
// dombmovemail() -> the message's bytes -> mbx_deliver() into an area, or an
//   append to a host file the account may write
//
// Every handler runs in the session's process on its struct mbx and prints
// through the process's output. The pager may wait for the caller and
// reads its answer into m->line, so the argument words (which point into
// m->line) are copied before anything is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxpage.h"
#include "mailbox/mbxread.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "socket/log.h"
#include "socket/sockio.h"

namespace {

std::string lower(const char *s) {
    std::string r = s != nullptr ? s : "";
    for (auto &c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

bool own_area(const struct mbx *m) {
    return m->areatype == AREA_OWN;
}

// One argument as a message number or a range "n-m"; false for anything
// else. A bare number gives lo == hi.
bool parse_range(const char *s, int *lo, int *hi) {
    char *end;
    long a = strtol(s, &end, 10);
    if (end == s || a < -1000000000L || a > 1000000000L)
        return false;
    long b = a;
    if (*end == '-') {
        const char *t = end + 1;
        b = strtol(t, &end, 10);
        if (end == t || b < -1000000000L || b > 1000000000L)
            return false;
    }
    if (*end != '\0')
        return false;
    *lo = static_cast<int>(a);
    *hi = static_cast<int>(b);
    return true;
}

struct argrange {
    int lo, hi;
    bool ok; // parsed as a number or range
};

std::vector<argrange> ranges_of(int argc, char *argv[], int from, int to) {
    std::vector<argrange> r;
    for (int i = from; i < to && i < argc; i++) {
        argrange a{0, 0, false};
        a.ok = parse_range(argv[i], &a.lo, &a.hi);
        r.push_back(a);
    }
    return r;
}

void noteread(struct mbx *m, int n) {
    if (m->mbox[n].msgid > m->newlastread)
        m->newlastread = m->mbox[n].msgid;
}

} // namespace

// --- listing ---

int mbx_listline(char *buf, size_t cap, const struct mbx *m, int n, const struct mailindex *ind) {
    const struct let *l = &m->mbox[n];
    char from[64];
    snprintf(from, sizeof from, "%s", ind->from != nullptr ? ind->from : "");
    from[strcspn(from, "%@")] = '\0';
    char when[32];
    time_t t = ind->date;
    struct tm tm;
    // The month and day of the standard 24-character time text.
    if (localtime_r(&t, &tm) == nullptr || strftime(when, sizeof when, "%b %e", &tm) == 0)
        snprintf(when, sizeof when, "      ");
    char st = (l->status & BM_HOLD) ? 'H' : (l->status & BM_READ) ? 'Y' : 'N';
    return snprintf(buf, cap, "%c%c%c %3d %-13.13s %-8.8s %-6.6s %4ld %-35.35s\n", n == m->current ? '>' : ' ',
                    (l->status & BM_DELETE) ? 'D' : ' ', st, n, ind->to != nullptr ? ind->to : "", from, when,
                    ind->size, ind->subject != nullptr ? ind->subject : "");
}

// The record of message n; a rewrite by another session in between (the
// record at the offset is another message) makes one rescan and retry by
// message id. 0, or -1 when the message is gone or unreadable.
static int getrecord(struct mbx *m, int *n, struct mailindex *ind) {
    if (mbx_getrecord(m, *n, ind) == 0)
        return 0;
    long id = m->mbox[*n].msgid;
    if (scanmail(m) != 0 || m->mbox == nullptr)
        return -1;
    for (int i = 1; i <= m->nmsgs; i++)
        if (m->mbox[i].msgid == id) {
            *n = i;
            return mbx_getrecord(m, i, ind);
        }
    return -1;
}

static const char Listhdr[] = "St.  #  TO            FROM     DATE   SIZE SUBJECT\n";

int dolistnotes(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m->privs & MBX_PRIV_NOREAD) {
        tprintf("Permission denied.\n");
        return 0;
    }
    if (m->nmsgs == 0 || m->mbox == nullptr) {
        tprintf("No messages\n");
        return 0;
    }
    char stype = m->stype;
    bool search = stype == 'S' || stype == '<' || stype == '>';
    if (search && argc < 2) {
        tprintf("Search criterium needed!\n");
        return 0;
    }
    // Copies: the pager reads into m->line, where the words live.
    std::string text, lastword = lower(argv[argc - 1]);
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            text += ' ';
        text += lower(argv[i]);
    }
    bool numeric = !search && stype != 'M';
    std::vector<argrange> args = numeric ? ranges_of(argc, argv, 1, 3) : std::vector<argrange>{};

    int first, last;
    if (own_area(m) || stype == 'A' || stype == 'H') {
        first = 1;
        last = m->nmsgs;
        if (stype == 'L' && own_area(m) && argc < 2)
            first = m->nmsgs;
    } else {
        first = m->nmsgs - m->newmsgs + 1;
        last = m->nmsgs;
    }
    if (numeric && !args.empty()) {
        if (stype == 'L') {
            first = m->nmsgs - args[0].lo + 1;
            last = m->nmsgs;
        } else {
            first = args[0].lo;
            last = args.size() > 1 ? args[1].lo : m->nmsgs;
        }
    }
    if (last > m->nmsgs || last == 0)
        last = m->nmsgs;
    if (first < 1)
        first = 1;

    {
        // Check the index can be read before the banner.
        struct mailindex probe = {};
        int n1 = 1;
        if (getrecord(m, &n1, &probe) != 0) {
            tprintf("Can not read index file %s\n", m->area);
            return 0;
        }
        free_index(&probe);
    }
    tprintf("Mail area: %s\n%d message%s -  %d new\n\n", m->area, m->nmsgs, m->nmsgs == 1 ? "" : "s",
            m->newmsgs);
    if (first > last) {
        tprintf(stype == ' ' || stype == 'M' ? "None to list.\n" : "Invalid range.\n");
        return 0;
    }

    int listed = 0;
    mbx_pagestart(m);
    for (int n = first; n <= last && n <= m->nmsgs; n++) {
        const struct let *l = &m->mbox[n];
        bool want;
        // Selections that need only the session table come first, so the
        // record is read only for messages that may be listed.
        switch (stype) {
        case ' ':
            want = argc >= 2 || !(l->status & BM_READ);
            break;
        case 'H':
            want = (l->status & BM_HOLD) != 0;
            break;
        default:
            want = true;
        }
        if (!want)
            continue;
        struct mailindex ind = {};
        int at = n;
        if (getrecord(m, &at, &ind) != 0)
            continue; // killed by another session meanwhile
        n = at;
        switch (stype) {
        case 'B':
        case 'T':
            want = ind.type == stype;
            break;
        case 'S':
            want = lower(ind.subject).find(text) != std::string::npos;
            break;
        case '>':
            want = lower(ind.to).find(text) != std::string::npos;
            break;
        case '<':
            want = lower(ind.from).find(lastword) != std::string::npos;
            break;
        case 'M':
            want = own_area(m) || lower(ind.from).find(lastword) != std::string::npos;
            break;
        default:
            break;
        }
        if (want) {
            if (listed == 0 || mbx_pageprompted(m))
                k_tputs(Listhdr);
            char line[160];
            mbx_listline(line, sizeof line, m, n, &ind);
            noteread(m, n);
            listed++;
            if (k_tputs(line) == -1 || mbx_pageline(m) == -1) {
                free_index(&ind);
                break;
            }
        }
        free_index(&ind);
    }
    if (listed == 0)
        tprintf("No messages\n");
    return 0;
}

// --- reading ---

// Header types that R shows (From, To, Date, Subject, Reply-To, Cc,
// Apparently-To); V shows every line.
static bool shown_header(int type) {
    switch (type) {
    case 1: case 2: case 3: case 5: case 8: case 12: case 14:
        return true;
    default:
        return false;
    }
}

int mbx_rpath_host(const char *line, char *host, size_t cap) {
    if (cap == 0)
        return 0;
    host[0] = '\0';
    if (strncmp(line, "R:", 2) != 0)
        return 0;
    const char *at = strchr(line, '@');
    if (at == nullptr)
        return 0;
    at++;
    if (*at == ':')
        at++;
    size_t n = strcspn(at, ". \t\r\n");
    if (n >= cap)
        n = cap - 1;
    memcpy(host, at, n);
    host[n] = '\0';
    return 1;
}

// Shows message n as R (verbose false) or V. 0, or -1 when the output or
// the caller stopped it.
static int showmsg(struct mbx *m, int n, bool verbose) {
    FILE *fp = mbx_msgopen(m, n);
    if (fp == nullptr) {
        // Rewritten by another session since the table was read: find the
        // same message again by its id.
        long id = m->mbox[n].msgid;
        n = 0;
        if (scanmail(m) == 0 && m->mbox != nullptr)
            for (int k = 1; k <= m->nmsgs; k++)
                if (m->mbox[k].msgid == id) {
                    n = k;
                    break;
                }
        fp = n != 0 ? mbx_msgopen(m, n) : nullptr;
        if (n != 0)
            m->current = n;
    }
    if (fp == nullptr) {
        tprintf("Cannot open mail file %s\n", m->area);
        return -1;
    }
    long left = m->mbox[n].size;
    enum { ENVELOPE, HEADER, PATH, BODY } part = ENVELOPE;
    int prevtype = -1, hosts = 0;
    bool keep = false, midline = false, stopped = false;
    char buf[256];
    mbx_pagestart(m);
    while (left > 0) {
        size_t want = static_cast<size_t>(left) + 1 < sizeof buf ? static_cast<size_t>(left) + 1 : sizeof buf;
        if (fgets(buf, static_cast<int>(want), fp) == nullptr) {
            if (ferror(fp))
                tprintf("Error accessing msg...try again?\n");
            break;
        }
        size_t len = strlen(buf);
        left -= static_cast<long>(len);
        bool eol = len > 0 && buf[len - 1] == '\n';
        if (!midline) {
            // Decide for a whole physical line on its first piece.
            switch (part) {
            case ENVELOPE:
                keep = verbose;
                part = HEADER;
                break;
            case HEADER:
                if (buf[0] == '\n') {
                    keep = true;
                    part = verbose ? BODY : PATH;
                } else {
                    int t = htype(buf, &prevtype);
                    prevtype = t;
                    keep = verbose || shown_header(t);
                }
                break;
            case PATH: {
                char host[64];
                if (strncmp(buf, "R:", 2) == 0 && strchr(buf, '@') != nullptr) {
                    mbx_rpath_host(buf, host, sizeof host);
                    if (hosts < 10) {
                        k_tputs(hosts == 0 ? "Path: " : "!");
                        k_tputs(host);
                    }
                    hosts++;
                    keep = false;
                    break;
                }
                if (hosts > 0) {
                    k_tputs("\n");
                    if (mbx_pageline(m) == -1) {
                        stopped = true;
                        left = 0;
                        continue;
                    }
                }
                part = BODY;
                keep = true;
                break;
            }
            case BODY:
                keep = true;
                break;
            }
        }
        midline = !eol;
        if (!keep)
            continue;
        if (k_tputs(buf) == -1 || (eol && mbx_pageline(m) == -1)) {
            stopped = true;
            break;
        }
    }
    if (part == PATH && hosts > 0 && !stopped)
        k_tputs("\n");
    fclose(fp);
    return stopped ? -1 : 0;
}

// Reads message n: checks, marks and the text. -1 ends the command.
static int readone(struct mbx *m, int n, bool verbose) {
    if (n < 1 || n > m->nmsgs) {
        tprintf("Invalid Message number %d\n", n);
        return -1;
    }
    struct let *l = &m->mbox[n];
    if ((l->status & BM_HOLD) && !(m->privs & MBX_PRIV_SYSOP)) {
        tprintf("Msg %d:", n);
        tprintf("Permission denied.\n");
        return 0;
    }
    MbRead++;
    noteread(m, n);
    m->current = n;
    if (!(l->status & BM_READ)) {
        int change = m->change;
        mbx_mark(m, n, BM_READ);
        // Only the own mailbox stores a read mark ("Status: R"); public
        // areas keep theirs in the last-read file, so reading alone never
        // rewrites them.
        if (!own_area(m) || (m->privs & MBX_PRIV_NOTRACK))
            m->change = change;
        if (m->newmsgs > 0)
            m->newmsgs--;
    }
    tprintf("Message #%d %s\n", n, (l->status & BM_DELETE) ? "[Deleted]" : (l->status & BM_HOLD) ? "[Held]" : "");
    return showmsg(m, n, verbose);
}

int doreadmsg(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m->privs & MBX_PRIV_NOREAD) {
        tprintf("Permission denied.\n");
        return 0;
    }
    if (m->nmsgs == 0 || m->mbox == nullptr) {
        tprintf("No messages\n");
        return 0;
    }
    bool verbose = tolower(static_cast<unsigned char>(argv[0][0])) == 'v';
    // Message ids, taken before anything is read: a rescan in between
    // (another session killed messages) must not turn a number into a
    // different message.
    std::vector<long> ids;
    std::vector<int> bad; // numbers to report, in order, 0 = none
    bool endbad = false;
    if (m->stype == 'M' || m->stype == 'H') {
        if (m->stype == 'M' && m->newmsgs == 0) {
            tprintf("No messages\n");
            return 0;
        }
        for (int n = 1; n <= m->nmsgs && ids.size() < 19; n++) {
            char st = m->mbox[n].status;
            if (m->stype == 'M' ? !(st & BM_READ) : (st & BM_HOLD) != 0)
                ids.push_back(m->mbox[n].msgid), bad.push_back(0);
        }
    } else {
        if (argc < 2) {
            tprintf("Usage: Read/Verbose #\n");
            return 0;
        }
        for (auto &a : ranges_of(argc, argv, 1, argc)) {
            if (!a.ok) {
                a.lo = a.hi = 0;
            }
            if (a.hi < a.lo) {
                ids.push_back(0), bad.push_back(a.hi);
                continue;
            }
            for (long n = a.lo; n <= a.hi; n++) {
                if (n < 1 || n > m->nmsgs) {
                    // Ends the command when its turn comes.
                    ids.push_back(-1), bad.push_back(static_cast<int>(n));
                    endbad = true;
                    break;
                }
                ids.push_back(m->mbox[n].msgid), bad.push_back(static_cast<int>(n));
            }
            if (endbad)
                break;
        }
    }
    m->state = MBX_READMSG;
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == 0) {
            tprintf("Invalid Message number %d\n", bad[i]);
            continue;
        }
        if (ids[i] == -1) {
            tprintf("Invalid Message number %d\n", bad[i]);
            break;
        }
        int n = 0;
        for (int k = 1; k <= m->nmsgs; k++)
            if (m->mbox[k].msgid == ids[i]) {
                n = k;
                break;
            }
        if (n == 0) {
            // Killed by another session since the command began.
            tprintf("Invalid Message number %d\n", bad[i] != 0 ? bad[i] : static_cast<int>(i + 1));
            continue;
        }
        if (readone(m, n, verbose) == -1)
            break;
    }
    return 0;
}

int doreadnext(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m->nmsgs == 0 || m->mbox == nullptr)
        return 0;
    if (m->current < 1 || m->current > m->nmsgs)
        m->current = 1;
    if ((m->mbox[m->current].status & BM_READ) && (m->anyread || m->current != 1)) {
        if (m->current == m->nmsgs) {
            tprintf("Last message\n");
            return 0;
        }
        m->current++;
    }
    m->anyread = 1;
    if (m->privs & MBX_PRIV_NOREAD) {
        tprintf("Permission denied.\n");
        return 0;
    }
    m->state = MBX_READMSG;
    readone(m, m->current, false);
    return 0;
}

// --- killing ---

int dodelmsg(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m->nmsgs == 0 || m->mbox == nullptr) {
        tprintf("No messages\n");
        return 0;
    }
    if ((m->privs & (MBX_PRIV_NOSEND | MBX_PRIV_NOREAD)) ||
        (!(m->privs & MBX_PRIV_KILLANY) && !own_area(m) && strncasecmp(m->area, "nts", 3) != 0)) {
        tprintf("Permission denied.\n");
        return 0;
    }
    if (m->stype == 'A' || m->stype == 'M') {
        int count = 0;
        for (int n = 1; n <= m->nmsgs; n++) {
            char st = m->mbox[n].status;
            if (st & BM_DELETE)
                continue;
            if (m->stype == 'A' || (st & BM_READ)) {
                mbx_mark(m, n, BM_DELETE);
                count++;
            }
        }
        tprintf("%d message%s killed!\n", count, count == 1 ? "" : "s");
        return 0;
    }
    bool un = m->stype == 'U';
    auto one = [&](int n) {
        if (n < 1 || n > m->nmsgs) {
            tprintf("Invalid Message number %d\n", n);
            return;
        }
        if (un)
            mbx_unmark(m, n, BM_DELETE);
        else
            mbx_mark(m, n, BM_DELETE);
        tprintf("Msg %d %sKilled.\n", n, un ? "Un-" : "");
    };
    if (argc < 2) {
        one(m->current);
        return 0;
    }
    for (auto &a : ranges_of(argc, argv, 1, argc)) {
        if (!a.ok) {
            one(0);
            continue;
        }
        if (a.hi < a.lo) {
            tprintf("Invalid Message number %d\n", a.hi);
            continue;
        }
        for (long n = a.lo; n <= a.hi; n++) {
            if (n < 1 || n > m->nmsgs) {
                one(static_cast<int>(n));
                break;
            }
            one(static_cast<int>(n));
        }
    }
    return 0;
}

// --- move and copy ---

// True when name is an area name a sysop may create: no wildcard or
// punctuation that means something to the shell or the spool, no leading
// dot, no empty or ".." component.
int mbx_areaname_ok(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.' || name[0] == '/' || name[0] == '\\')
        return 0;
    if (strpbrk(name, "?*<>[],;:+=\"") != nullptr)
        return 0;
    size_t n = strlen(name);
    if (name[n - 1] == '.' || name[n - 1] == '/' || name[n - 1] == '\\')
        return 0;
    for (size_t i = 0; i + 1 < n; i++) {
        bool sep = name[i] == '.' || name[i] == '/' || name[i] == '\\';
        bool sep2 = name[i + 1] == '.' || name[i + 1] == '/' || name[i + 1] == '\\';
        if (sep && sep2)
            return 0;
    }
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(name[i]) <= ' ' || static_cast<unsigned char>(name[i]) >= 127)
            return 0;
    return 1;
}

// Does the account's path list allow appending to the host file `file`
// (absolute, already free of "." and ".." components)? Entries are
// "prefix[;prefix]<TAB>bits" separated by blanks; bit 4 allows writing,
// bit 2 creating a file that does not exist. The longest matching prefix
// counts.
int mbx_path_writable(const char *path, const char *file, int exists) {
    if (path == nullptr || file == nullptr)
        return 0;
    size_t best = 0;
    long bestperm = -1;
    const char *cp = path;
    while (*cp != '\0') {
        while (*cp == ' ')
            cp++;
        const char *end = cp + strcspn(cp, " ");
        const char *tab = static_cast<const char *>(memchr(cp, '\t', static_cast<size_t>(end - cp)));
        if (tab != nullptr) {
            long perm = strtol(tab + 1, nullptr, 0);
            const char *pp = cp;
            while (pp < tab) {
                const char *semi = static_cast<const char *>(memchr(pp, ';', static_cast<size_t>(tab - pp)));
                const char *pend = semi != nullptr ? semi : tab;
                size_t len = static_cast<size_t>(pend - pp);
                while (len > 1 && pp[len - 1] == '/')
                    len--;
                bool match = len > 0 && strncmp(file, pp, len) == 0 &&
                             (file[len] == '/' || (len == 1 && pp[0] == '/'));
                if (match && len >= best) {
                    best = len;
                    bestperm = perm;
                }
                pp = pend + 1;
            }
        }
        cp = end;
    }
    if (bestperm < 0)
        return 0;
    return (bestperm & 4) != 0 || (!exists && (bestperm & 2) != 0);
}

// Opens the host file for appending, refusing links anywhere in the path
// and anything but a regular file. -1 with errno on failure.
static int open_hostfile(const char *file, const char *permpath) {
    if (file[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    // Components: no ".", "..", or empty ones; no symbolic link on the way.
    std::string sofar;
    const char *cp = file + 1;
    while (true) {
        const char *slash = strchr(cp, '/');
        std::string comp = slash != nullptr ? std::string(cp, static_cast<size_t>(slash - cp)) : std::string(cp);
        if (comp.empty() || comp == "." || comp == "..") {
            errno = EINVAL;
            return -1;
        }
        sofar += "/" + comp;
        if (slash == nullptr)
            break;
        struct stat st;
        if (lstat(sofar.c_str(), &st) == -1)
            return -1;
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        cp = slash + 1;
    }
    struct stat st;
    int exists = lstat(file, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    if (!mbx_path_writable(permpath, file, exists)) {
        errno = EACCES;
        return -1;
    }
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd == -1)
        return -1;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The stored bytes of message n, without the "Status:" header (a copy is
// unread for its new reader). 0, or -1.
static int msgbytes(struct mbx *m, int n, std::string &out, bool keepstatus) {
    FILE *fp = mbx_msgopen(m, n);
    if (fp == nullptr)
        return -1;
    out.clear();
    long left = m->mbox[n].size;
    char buf[256];
    bool header = true, skip = false, midline = false, first = true;
    int prevtype = -1;
    while (left > 0) {
        size_t want = static_cast<size_t>(left) + 1 < sizeof buf ? static_cast<size_t>(left) + 1 : sizeof buf;
        if (fgets(buf, static_cast<int>(want), fp) == nullptr)
            break;
        size_t len = strlen(buf);
        left -= static_cast<long>(len);
        if (!midline) {
            if (first) {
                skip = false;
                first = false;
            } else if (header) {
                if (buf[0] == '\n') {
                    header = false;
                    skip = false;
                } else {
                    int t = htype(buf, &prevtype);
                    prevtype = t;
                    skip = !keepstatus && t == 9;
                }
            } else {
                skip = false;
            }
        }
        midline = len == 0 || buf[len - 1] != '\n';
        if (!skip)
            out.append(buf, len);
    }
    bool err = ferror(fp) != 0 || left > 0;
    fclose(fp);
    return err ? -1 : 0;
}

int dombmovemail(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    bool move = m->stype != 'C';
    if (!(m->privs & MBX_PRIV_SYSOP)) {
        tprintf("Permission denied.\n");
        return 0;
    }
    if (argc < 2) {
        k_tputs("Syntax: MM area - moves current message\n"
                "        MM n1 [n2...] [n3-n4] area - move message n1 (n2...) (n3 to n4)\n");
        return 0;
    }
    std::string dest = argv[argc - 1];
    std::vector<int> nums;
    if (argc == 2) {
        if (m->nmsgs == 0 || m->current < 1) {
            tprintf("No messages\n");
            return 0;
        }
        nums.push_back(m->current);
    } else {
        int words = 0;
        for (auto &a : ranges_of(argc, argv, 1, argc - 1)) {
            if (++words > 20)
                break;
            if (!a.ok || a.hi < a.lo) {
                tprintf("Invalid Message number %d\n", a.ok ? a.hi : 0);
                continue;
            }
            for (long n = a.lo; n <= a.hi && nums.size() < 1000; n++) {
                if (n < 1 || n > m->nmsgs) {
                    tprintf("Invalid Message number %ld\n", n);
                    continue;
                }
                nums.push_back(static_cast<int>(n));
            }
        }
    }
    if (nums.empty())
        return 0;
    bool tofile = dest[0] == '/';
    int fd = -1;
    if (tofile) {
        // Deliberate: a host file is written only where the account's path
        // list allows it, and never through a symbolic link, so "MM /x"
        // cannot reach files outside the sysop's own directories.
        fd = open_hostfile(dest.c_str(), m->path);
        if (fd == -1) {
            tprintf("Can't open/seek '%.100s'\n", dest.c_str());
            log(m->user, "MBOX %s: %s to %.100s refused: %s", m->name, move ? "move" : "copy", dest.c_str(),
                strerror(errno));
            return 0;
        }
    } else {
        char area[AREALEN + 1];
        snprintf(area, sizeof area, "%s", dest.c_str());
        dotformat(area);
        // Deliberate: the destination becomes a path under the spool, so
        // names that could leave it or mean a wildcard are refused.
        if (dest.size() > AREALEN || !mbx_areaname_ok(area)) {
            tprintf("No such message area: %.80s\n", dest.c_str());
            return 0;
        }
        dest = area;
        if (!isarea(area)) {
            char q[160];
            snprintf(q, sizeof q, "%s is not a public area... Are you sure? ", area);
            k_tputs(q);
            if (!mbx_askyn(m, "Move(N=no)?", "Move(N=No)?")) {
                tprintf("Aborted.\n");
                return 0;
            }
        }
    }
    // Message ids: the question above may have waited while another
    // session rewrote the area.
    std::vector<long> ids;
    for (int n : nums)
        ids.push_back(m->mbox[n].msgid);
    if (scanmail(m) != 0 || m->mbox == nullptr) {
        if (fd != -1)
            close(fd);
        return 0;
    }
    for (size_t i = 0; i < ids.size(); i++) {
        int n = 0;
        for (int k = 1; k <= m->nmsgs; k++)
            if (m->mbox[k].msgid == ids[i]) {
                n = k;
                break;
            }
        if (n == 0) {
            tprintf("Invalid Message number %d\n", nums[i]);
            continue;
        }
        std::string text;
        if (msgbytes(m, n, text, tofile) != 0) {
            tprintf("Can't open '%s'\n", m->area);
            break;
        }
        int r;
        if (tofile) {
            r = 0;
            size_t off = 0;
            while (off < text.size()) {
                ssize_t w = write(fd, text.data() + off, text.size() - off);
                if (w <= 0) {
                    r = -1;
                    break;
                }
                off += static_cast<size_t>(w);
            }
        } else {
            r = mbx_deliver(dest.c_str(), text.data(), text.size());
            if (r == -1 && errno == EBUSY) {
                tprintf("Can't lock '%s', please try later\n", dest.c_str());
                break;
            }
            if (r == -1)
                log(m->user, "index update failed for %s", dest.c_str());
        }
        if (r == -1) {
            tprintf("Can't open/seek '%.100s'\n", dest.c_str());
            break;
        }
        if (move) {
            mbx_mark(m, n, BM_DELETE);
            tprintf("Message %d moved...\n", n);
        } else {
            tprintf("Message %d copied...\n", n);
        }
    }
    if (fd != -1)
        close(fd);
    return 0;
}

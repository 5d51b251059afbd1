// The index builder: header classification, addresses and dates, the
// rebuild of an index from its text, the staleness check, and the walk over
// the whole spool that start-up runs.
//
// UpdateIndex() -> (per area) store_recover() -> SyncIndex() -> IndexFile()
//   -> store_lines -> store_parser -> WriteIndex()
//
// Runs in the caller; IndexFile yields every 64 KB of text, so other
// processes run during a long rebuild (the caller holds the area lock).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/alloc.h"
#include "mailbox/storeint.h"

// --- lines ---

int store_lines::fill(void) {
    // base_ grows by what is dropped from the buffer, so base_ + at_ names the same place in the
    // file before and after. next() calls this only with everything consumed, so the whole buffer
    // is free for the read.
    if (at_ > 0) {
        memmove(buf_.data(), buf_.data() + at_, end_ - at_);
        base_ += static_cast<long>(at_);
        end_ -= at_;
        at_ = 0;
    }
    for (;;) {
        ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        end_ += static_cast<size_t>(n);
        // 1 means new bytes, 0 the end of the file, -1 a read error.
        return n > 0 ? 1 : 0;
    }
}

// Returns 1 with a line, 0 at the end, -1 on error. text holds at most keep_ bytes without the
// line ending, while len counts the bytes consumed: "Subject: x" ending in CR LF gives a text of
// 10 and a len of 12.
int store_lines::next(void) {
    text.clear();
    off = pos();
    len = 0;
    // Deliberate: a line is read to its real end however long it is, so a
    // "From " that merely begins the 128th (or 256th) character of a long
    // line is never taken for the start of a new message.
    for (;;) {
        if (at_ == end_) {
            int r = fill();
            if (r < 0)
                return -1;
            if (r == 0) {
                // Bytes already gathered are a last line without a newline and are returned as a
                // line; the next call then reports the end.
                if (len == 0)
                    return 0;
                break;
            }
        }
        const char *start = buf_.data() + at_;
        const char *nl = static_cast<const char *>(memchr(start, '\n', end_ - at_));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : end_ - at_;
        size_t keepn = take - (nl != nullptr ? 1 : 0);
        if (text.size() < keep_)
            text.append(start, std::min(keepn, keep_ - text.size()));
        // Advances over the whole piece, kept or not, so that offsets and message sizes stay exact
        // for lines longer than keep_.
        at_ += take;
        len += static_cast<long>(take);
        if (nl != nullptr)
            break;
    }
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return 1;
}

// --- header types ---

static const char *const Hdrs[] = {
    "Approved: ", "From: ", "To: ", "Date: ", "Message-Id: ", "Subject: ", "Received: ",
    "Sender: ", "Reply-To: ", "Status: ", "X-BBS-Msg-Type: ", "X-Forwarded-To: ", "Cc: ",
    "Return-Receipt-To: ", "Apparently-To: ", "Errors-To: ", "Organization: ", "Newsgroups: ",
    "Path: ", "X-BBS-Hold: ",
};
// The order must match Hdrs, because htype returns the table index. UNKNOWN comes last and so
// equals the number of entries; a new header has to go into both at the same place.
enum { APPROVED, FROM, TO, DATE, MSGID, SUBJECT, RECEIVED, SENDER, REPLYTO, STATUS,
       BBSTYPE, XFORWARD, CC, RRECEIPT, APPARTO, ERRORSTO, ORGANIZATION, NEWSGROUPS,
       PATH, BBSHOLD, UNKNOWN };

// Returns a header's type, UNKNOWN for a well-formed name not in the table, or -1 for a line that
// is no header. prevtype carries the last result, and a line starting with a blank takes it over
// as a continuation.
int htype(const char *s, int *prevtype) {
    if (*s == ' ' || *s == '\t')
        return *prevtype;
    const char *p = s;
    while (*p != '\0' && *p != ':' && isgraph(static_cast<unsigned char>(*p)))
        p++;
    if (*p != ':' || p == s) {
        *prevtype = -1;
        return -1;
    }
    size_t n = static_cast<size_t>(p - s) + 1; // name and colon
    for (int i = 0; i < UNKNOWN; i++) {
        // Leaves out the table's trailing space, so "Subject:x" matches as well as "Subject: x".
        size_t hl = strlen(Hdrs[i]) - 1;
        if (hl == n && strncasecmp(s, Hdrs[i], hl) == 0) {
            *prevtype = i;
            return i;
        }
    }
    *prevtype = UNKNOWN;
    return UNKNOWN;
}

// Copies the first address into buf and returns buf, or null when there is none. Text in angle
// brackets wins: "From: Ann <ann@x>" gives "ann@x". An address too long for cap is cut, not
// refused.
char *getaddress(const char *line, char *buf, size_t cap) {
    if (cap == 0)
        return nullptr;
    buf[0] = '\0';
    size_t n = 0;
    const char *lt = strchr(line, '<');
    if (lt != nullptr) {
        const char *p = lt + 1;
        while (*p == ' ')
            p++;
        while (*p != '\0' && *p != '>' && n + 1 < cap)
            buf[n++] = *p++;
        buf[n] = '\0';
        return n > 0 ? buf : nullptr;
    }
    // Without brackets the address starts after the first colon, or at the start of the line if it
    // has none.
    const char *p = strchr(line, ':');
    p = p == nullptr ? line : p + 1;
    for (; *p != '\0'; p++) {
        if (*p == '(') {
            // Comments nest; an unclosed one runs to the end of the line.
            int depth = 0;
            for (; *p != '\0'; p++) {
                if (*p == '(')
                    depth++;
                else if (*p == ')' && --depth == 0)
                    break;
            }
            if (*p == '\0')
                break;
            // The loop's p++ steps over the closing parenthesis, and the address goes on after it:
            // "ann(home)@host" gives "ann@host".
            continue;
        }
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == ',') {
            // Separators before the address are skipped; the first one after it ends it.
            if (n > 0)
                break;
            continue;
        }
        if (n + 1 < cap)
            buf[n++] = *p;
    }
    buf[n] = '\0';
    return n > 0 ? buf : nullptr;
}

// Three letters per month without gaps, so month i starts at 3 * i.
static const char Months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Reads dates such as "Tue, 05 Mar 91 10:20:30" and returns 0 for what it cannot use, so 0 stands
// for no date. Text after the seconds, a zone included, is not looked at; the time is taken as
// local.
time_t mbx_parse_date(const char *s) {
    // Even "5 Mar 91 10:20:30" has 17 characters, so shorter text is turned away at once.
    if (s == nullptr || strnlen(s, 17) < 17)
        return 0;
    const char *p = s;
    while (*p == ' ' || *p == '\t')
        p++;
    // An optional day name ends with a comma within the first word.
    const char *q = p;
    while (*q != '\0' && *q != ',' && *q != ' ')
        q++;
    if (*q == ',')
        p = q + 1;
    while (*p == ' ')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    int day = 0;
    for (int i = 0; i < 2 && isdigit(static_cast<unsigned char>(*p)); i++)
        day = day * 10 + (*p++ - '0');
    while (*p == ' ' || *p == '-')
        p++;
    if (strlen(p) < 3)
        return 0;
    int mon = -1;
    for (int i = 0; i < 12; i++)
        if (strncasecmp(p, Months + 3 * i, 3) == 0)
            mon = i;
    if (mon < 0)
        return 0;
    // Only three letters were compared; the rest of a name such as "March" is passed over here.
    while (*p != '\0' && *p != ' ' && *p != '-')
        p++;
    while (*p == ' ' || *p == '-')
        p++;
    int year = 0, digits = 0;
    // Reads up to five digits so that a five-digit year is seen and refused below, not cut to its
    // first four.
    while (isdigit(static_cast<unsigned char>(*p)) && digits < 5) {
        year = year * 10 + (*p++ - '0');
        digits++;
    }
    // 70 to 99 become 1970 to 1999, and 00 to 69 become 2000 to 2069.
    if (digits == 2)
        year += year < 70 ? 2000 : 1900;
    else if (digits != 4)
        return 0;
    if (*p != ' ')
        return 0;
    p++;
    auto two = [](const char *t, int *v) {
        if (!isdigit(static_cast<unsigned char>(t[0])) || !isdigit(static_cast<unsigned char>(t[1])))
            return false;
        *v = (t[0] - '0') * 10 + (t[1] - '0');
        return true;
    };
    int hh, mm, ss;
    if (strnlen(p, 8) < 8 || !two(p, &hh) || !two(p + 3, &mm) || !two(p + 6, &ss))
        return 0;
    // Second 60 is let through for leap seconds.
    if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60)
        return 0;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    tm.tm_isdst = -1;
    // mktime may change the struct it is given, so the second try, with daylight saving ruled out,
    // needs an untouched copy.
    struct tm copy = tm;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
        copy.tm_isdst = 0;
        t = mktime(&copy);
    }
    // The index stores dates as unsigned 32-bit numbers, so a time outside that range would come
    // back changed.
    if (t == static_cast<time_t>(-1) || t < 0 || t > 0xffffffffL)
        return 0;
    return t;
}

// --- one message's record ---

static char *heapcopy(const char *s) {
    // Cuts at IDX_FIELD_MAX, the same limit the encoder applies.
    size_t n = strnlen(s, IDX_FIELD_MAX);
    char *d = static_cast<char *>(mallocw(n + 1));
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// Null or empty text leaves the field null, so a repeated header without an address clears the
// earlier one. The old value is freed first: s must not point into it.
static void setstr(char **field, const char *s) {
    k_free(*field);
    *field = s != nullptr && *s != '\0' ? heapcopy(s) : nullptr;
}

static const char *after_colon(const char *s) {
    const char *p = strchr(s, ':');
    p = p == nullptr ? s : p + 1;
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Appends the addresses of one Cc line to the list, which may already hold those of earlier lines.
static void add_cc(struct mailindex *ind, const char *text) {
    size_t used = 0;
    struct cclist **tail = &ind->cclist;
    // Recounts what the list already uses, because the limit covers the whole header and not one
    // line.
    for (; *tail != nullptr; tail = &(*tail)->next)
        used += strlen((*tail)->to) + 1;
    std::string s = text;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string piece = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char buf[IDX_FIELD_MAX + 1];
        // getaddress starts after the first colon; this added one makes it look at the whole
        // piece, even when the piece contains a colon itself.
        std::string line = ":" + piece;
        if (getaddress(line.c_str(), buf, sizeof(buf)) != nullptr) {
            size_t n = strlen(buf);
            if (used + n + 1 > IDX_CCLIST_MAX)
                return;
            used += n + 1;
            auto *c = static_cast<struct cclist *>(callocw(1, sizeof(struct cclist)));
            c->to = heapcopy(buf);
            *tail = c;
            tail = &c->next;
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
}

// Takes the first word only, cut to 9 characters so that it fits call with its NUL. Once the list
// is full, further entries are dropped silently.
static void add_bbs(struct mailindex *ind, const char *text) {
    char call[10];
    size_t n = 0;
    while (*text == ' ' || *text == '\t')
        text++;
    while (text[n] != '\0' && text[n] != ' ' && text[n] != '\t' && n < 9) {
        call[n] = text[n];
        n++;
    }
    call[n] = '\0';
    if (n == 0)
        return;
    int count = 0;
    struct fwdbbs **tail = &ind->bbslist;
    for (; *tail != nullptr; tail = &(*tail)->next)
        count++;
    if (count >= IDX_BBSLIST_MAX)
        return;
    auto *b = static_cast<struct fwdbbs *>(callocw(1, sizeof(struct fwdbbs)));
    memcpy(b->call, call, n + 1);
    *tail = b;
}

// Must run before the first line() of each message. default_index frees what the previous message
// left in ind, so one struct can serve a whole rebuild if it starts out zeroed.
void store_parser::begin(const char *area, struct mailindex *ind) {
    ind_ = ind;
    default_index(area, ind);
    n_ = 0;
    prev_ = -1;
    sawto_ = rcvd_ = false;
}

// Takes a message's lines in order, envelope first, and fills ind. Returns false at the empty line
// that ends the header; the caller then stops passing lines. n_ counts lines because the trace
// line is recognised by its place.
bool store_parser::line(const std::string &s) {
    n_++;
    if (n_ == 1)
        return true; // the envelope line
    if (s.empty())
        return false;
    const char *t = s.c_str();
    // The receiving host's trace line: the id and the arrival time are on
    // its continuation line.
    if (n_ == 3 && rcvd_ && (*t == ' ' || *t == '\t')) {
        // A line with "AA12345; Tue, 05 Mar 91 10:20:30" sets msgid to 12345 and mydate to the
        // date after the semicolon.
        const char *aa = strstr(t, "AA");
        if (aa != nullptr) {
            long id = 0;
            // The bound stops the loop long before a run of digits could overflow a 64-bit long.
            for (const char *d = aa + 2; isdigit(static_cast<unsigned char>(*d)) && id < 100000000000L; d++)
                id = id * 10 + (*d - '0');
            ind_->msgid = id;
        }
        const char *semi = strchr(t, ';');
        // The length test makes sure that semi + 2, past the semicolon and the blank, still lies
        // within the string.
        if (semi != nullptr && strnlen(semi, 2) == 2)
            ind_->mydate = mbx_parse_date(semi + 2);
        prev_ = RECEIVED;
        return true;
    }
    bool cont = (*t == ' ' || *t == '\t');
    // For a continuation this is the type of the header it belongs to, as remembered in prev_.
    int type = htype(t, &prev_);
    // Only a Received line directly after the envelope arms the special case above; later ones
    // come from other hosts.
    if (n_ == 2 && type == RECEIVED)
        rcvd_ = true;
    char buf[IDX_FIELD_MAX + 1];
    // Deliberate: only Subject and Cc take their continuation lines; an
    // address header's continuation would otherwise replace the address.
    if (cont && type != SUBJECT && type != CC && type != XFORWARD)
        return true;
    switch (type) {
    case FROM:
        setstr(&ind_->from, getaddress(t, buf, sizeof(buf)));
        break;
    case TO:
        setstr(&ind_->to, getaddress(t, buf, sizeof(buf)));
        // Set even if the line held no address. From here on Apparently-To is ignored, while a To
        // line replaces what Apparently-To stored.
        sawto_ = true;
        break;
    case APPARTO:
        if (!sawto_)
            setstr(&ind_->to, getaddress(t, buf, sizeof(buf)));
        break;
    case DATE:
        ind_->date = mbx_parse_date(after_colon(t));
        break;
    case MSGID:
        setstr(&ind_->messageid, getaddress(t, buf, sizeof(buf)));
        break;
    case REPLYTO:
        setstr(&ind_->replyto, getaddress(t, buf, sizeof(buf)));
        break;
    case SUBJECT:
        if (cont && ind_->subject != nullptr) {
            const char *c = t;
            while (*c == ' ' || *c == '\t')
                c++;
            // Works on a copy, because setstr frees the old subject before it stores the new one.
            std::string sub = ind_->subject;
            sub += ' ';
            sub += c;
            setstr(&ind_->subject, sub.c_str());
        } else if (!cont) {
            setstr(&ind_->subject, after_colon(t));
        }
        break;
    case STATUS:
        // Only the first letter counts: "Status: RO" marks the message read, "Status: O" does not.
        if (strncasecmp(t, "Status: ", 8) == 0 && t[8] == 'R')
            ind_->status |= BM_READ;
        break;
    case BBSTYPE: {
        const char *c = after_colon(t);
        if (*c != '\0')
            ind_->type = *c;
        break;
    }
    case XFORWARD:
        // A continuation has no header name, so it is passed whole; after_colon would cut it at a
        // colon in its text.
        add_bbs(ind_, cont ? t : after_colon(t));
        break;
    case CC:
        add_cc(ind_, cont ? t : after_colon(t));
        break;
    case BBSHOLD:
        // The header's presence is enough; its value is not read.
        ind_->status |= BM_HOLD;
        break;
    case APPROVED: case RECEIVED: case SENDER: case RRECEIPT: case ERRORSTO:
    case ORGANIZATION: case NEWSGROUPS: case PATH: case UNKNOWN:
        break;
    default: // -1: no header line; the header goes on to the empty line
        break;
    }
    return true;
}

// Builds the record for one message held in memory, with the same parser as a rebuild. text must
// begin with the envelope line and ind must be zeroed or filled. Reading stops at the end of the
// header, but size covers all len bytes.
void store_index_message(const char *area, const char *text, size_t len, struct mailindex *ind) {
    store_parser ps;
    ps.begin(area, ind);
    size_t at = 0;
    std::string s;
    while (at < len) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - text) : len;
        // Only the copy is cut to 16384 bytes; at still moves to the line's real end, so the rest
        // of a long line is not parsed as another header.
        s.assign(text + at, std::min(end - at, static_cast<size_t>(16384)));
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
        if (!ps.line(s))
            break;
        at = end + 1;
    }
    ind->size = static_cast<long>(len);
}

// --- rebuild ---

int IndexFile(const char *area, int) {
    // Returns 0, or -2 without a readable text, -3 when the new file cannot be created and -10 for
    // a later failure.
    std::string txt = store_path(area, ".txt");
    std::string idx = store_path(area, ".ind");
    std::string tmp = store_path(area, ".idn");
    int tfd = open(txt.c_str(), O_RDONLY | O_CLOEXEC);
    if (tfd == -1)
        return -2;
    // Deliberate: the new index is built beside the old one and renamed over
    // it when complete, so a crash mid-rebuild leaves a usable index.
    int ifd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ifd == -1) {
        close(tfd);
        return -3;
    }
    struct indexhdr hdr = {INDEX_VERSION, 0, 0};
    int result = 0;
    if (write_header(ifd, &hdr) == -1)
        result = -10;
    lseek(ifd, 0, SEEK_END);
    store_lines rd(tfd);
    store_parser ps;
    // Has to start zeroed: begin() and free_index free the pointers it holds.
    struct mailindex ind = {};
    // pending means a message has begun whose record is not written yet; inhdr means its header is
    // still being read.
    bool pending = false, inhdr = false;
    long start = 0, lastyield = 0;
    int r;
    while (result == 0 && (r = rd.next()) == 1) {
        if (store_envelope(rd.text.data(), rd.text.size())) {
            if (pending) {
                // A size is known only when the next message starts. With envelopes at 0 and 500
                // in a text of 1200 bytes the sizes are 500 and 700, which add up as
                // store_index_valid demands.
                ind.size = rd.off - start;
                if (WriteIndex(ifd, &ind) == -1)
                    result = -10;
                start = rd.off;
            }
            // Text before the first envelope line belongs to the first
            // message, so that the sizes still add up to the file.
            pending = true;
            ps.begin(area, &ind);
            ps.line(rd.text);
            inhdr = true;
        } else if (inhdr) {
            // Once the header has ended, body lines are checked for an envelope and nothing else.
            inhdr = ps.line(rd.text);
        }
        if (rd.pos() - lastyield >= 65536) {
            lastyield = rd.pos();
            store_yield();
        }
    }
    // r is set only if the loop condition got as far as next(), so result is tested first.
    if (result == 0 && r == -1)
        result = -10;
    if (result == 0 && !pending && rd.pos() > 0) {
        // Deliberate: a text without any envelope line still gets a record,
        // so that the sizes describe the whole file and later deliveries
        // line up.
        default_index(area, &ind);
        pending = true;
    }
    if (result == 0 && pending) {
        ind.size = rd.pos() - start;
        if (WriteIndex(ifd, &ind) == -1)
            result = -10;
    }
    free_index(&ind);
    close(tfd);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (result == 0 && fsync(ifd) == -1)
        result = -10;
    close(ifd);
    if (result == 0 && rename(tmp.c_str(), idx.c_str()) == -1)
        result = -10;
    if (result != 0) {
        // A leftover here would look to store_recover like an interrupted update.
        unlink(tmp.c_str());
        return result;
    }
    store_syncdir(idx);
    return 0;
}

// Compares times only and does not open the index; check_area also looks at the contents. Without
// a text the index is removed.
int SyncIndex(const char *area) {
    std::string txt = store_path(area, ".txt");
    std::string idx = store_path(area, ".ind");
    struct stat ts, is;
    if (stat(txt.c_str(), &ts) == -1) {
        if (stat(idx.c_str(), &is) == 0)
            unlink(idx.c_str());
        return 0;
    }
    if (stat(idx.c_str(), &is) == -1 || store_older(is, ts))
        return IndexFile(area, 0);
    return 0;
}

// Full check: stale by time, or not describing the text.
static int check_area(const char *area, int force) {
    std::string txt = store_path(area, ".txt");
    std::string idx = store_path(area, ".ind");
    struct stat ts, is;
    if (stat(txt.c_str(), &ts) == -1)
        return SyncIndex(area);
    // The order matters: is holds values only after its stat succeeded, and store_older reads it.
    bool rebuild = force != 0 || stat(idx.c_str(), &is) == -1 || store_older(is, ts);
    if (!rebuild) {
        std::string bytes;
        // An index that looks current is still read in full; one that cannot be read is rebuilt.
        rebuild = store_slurp(idx, bytes) == -1 || !store_index_valid(bytes, ts.st_size);
    }
    return rebuild ? IndexFile(area, 0) : 0;
}

// Settles what an interrupted update left behind and returns 1 if there was anything. It changes
// the area's files, so the area must be locked, as walk does.
int store_recover(const char *area) {
    std::string txt = store_path(area, ".txt");
    std::string idx = store_path(area, ".ind");
    std::string ntxt = store_path(area, ".new");
    std::string nidx = store_path(area, ".idn");
    struct stat st;
    int done = 0;
    if (stat(ntxt.c_str(), &st) == 0) {
        // The text was never renamed: the old pair is whole.
        unlink(ntxt.c_str());
        unlink(nidx.c_str());
        done = 1;
    } else if (stat(nidx.c_str(), &st) == 0) {
        // The new text is in place and its index may not be: keep the new
        // index when it describes the text, else leave it to the rebuild.
        std::string bytes;
        struct stat ts;
        // The file may also come from an interrupted IndexFile and be incomplete; it is taken over
        // only if it parses and its sizes match the text.
        if (stat(txt.c_str(), &ts) == 0 && store_slurp(nidx, bytes) == 0 &&
            store_index_valid(bytes, ts.st_size) && rename(nidx.c_str(), idx.c_str()) == 0) {
            store_syncdir(idx);
        } else {
            unlink(nidx.c_str());
            if (stat(txt.c_str(), &ts) == 0)
                IndexFile(area, 0);
        }
        done = 1;
    }
    return done;
}

// --- the spool walk ---

int Walk_keeplocks;

// Handles one directory, then its subdirectories, with rel relative to the spool. Mode 0 only
// recovers, 1 also rebuilds stale or wrong indexes, 2 rebuilds each one. failed counts over the
// whole recursion.
static int walk(const std::string &rel, int mode, int *failed) {
    std::string dir = std::string(Mailspool) + (rel.empty() ? "" : "/" + rel);
    std::vector<std::string> subdirs, files, areas;
    if (!store_listdir(dir, subdirs, files))
        return 0;
    for (auto &name : files) {
        std::string base;
        // Any of the four files makes an area, so one with only leftovers is found too; each
        // extension is four characters long, dot included.
        if (store_hasext(name, ".txt") || store_hasext(name, ".new") || store_hasext(name, ".idn") ||
            store_hasext(name, ".ind"))
            base = name.substr(0, name.size() - 4);
        else
            continue;
        base = rel.empty() ? base : rel + "/" + base;
        bool seen = false;
        // box.txt and box.ind both give "box", which must be handled only once.
        for (auto &a : areas)
            seen = seen || a == base;
        if (!seen)
            areas.push_back(base);
    }
    for (auto &a : areas) {
        struct stat ls;
        if (Walk_keeplocks && stat((std::string(Mailspool) + "/" + a + ".lck").c_str(), &ls) == 0)
            continue;
        // An area that cannot be locked is passed over and not counted as failed.
        if (mlock(Mailspool, a.c_str()) == -1)
            continue;
        // Must come before the check: a rebuild writes to the same .idn name and would overwrite a
        // new index that is still usable.
        store_recover(a.c_str());
        if (mode > 0 && check_area(a.c_str(), mode > 1) != 0)
            (*failed)++;
        rmlock(Mailspool, a.c_str());
        // Yields after the lock is gone, so other processes can get at the area.
        store_yield();
    }
    for (auto &s : subdirs)
        walk(rel.empty() ? s : rel + "/" + s, mode, failed);
    return 0;
}

// A null or empty dir means the whole spool. Returns the number of areas whose index could not be
// brought up to date.
int UpdateIndex(const char *dir, int force) {
    int failed = 0;
    std::string rel;
    if (dir != nullptr && *dir != '\0') {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s", dir);
        dirformat(buf);
        rel = buf;
    }
    walk(rel, force ? 2 : 1, &failed);
    return failed;
}

int store_walk(int mode) {
    int failed = 0;
    walk("", mode, &failed);
    return failed;
}

// --- names ---

char *dotformat(char *s) {
    for (char *p = s; p != nullptr && *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            *p = '.';
    return s;
}

// Reads the list file afresh on each call, and default_index calls it for each message. The first
// word of a line is the area name; slashes, backslashes and dots count as equal and case is
// ignored, so "net/general" matches "NET.General".
int isarea(const char *area) {
    if (area == nullptr || Arealist == nullptr)
        return 0;
    FILE *fp = fopen(Arealist, "r");
    if (fp == nullptr)
        return 0;
    char want[256];
    snprintf(want, sizeof(want), "%s", area);
    dotformat(want);
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof(line), fp) != nullptr) {
        // Has to be noted before the line is cut at its first blank, which removes the newline.
        bool whole = strchr(line, '\n') != nullptr;
        if (line[0] != '#') {
            line[strcspn(line, " \t\n")] = '\0';
            dotformat(line);
            found = line[0] != '\0' && strcasecmp(line, want) == 0;
        }
        if (!whole) {
            int c;
            // Discards the rest of a line too long for the buffer; fgets would otherwise return it
            // as a new line and its first word would pass for an area.
            while ((c = getc(fp)) != EOF && c != '\n') {
            }
        }
    }
    fclose(fp);
    return found;
}

// Offer lines, BIDs and the FBB line formats (see fwdproto.h).
#include "mail/fwdproto.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns one stored message into the offer line sent to a neighbouring BBS, and reads the FBB lines
// that come back. fwd_makeoffer() cuts the addresses to what the link's sid bits allow, derives a
// BID and formats either the FBB or the plain line. The fbb_ functions parse proposals, check
// their checksum and record the answers in the proposal array. Nothing is kept between calls;
// results go into the caller's structures.
#define BM_READ_BIT 2 // same values as the store's BM_READ / BM_HOLD
#define BM_HOLD_BIT 8

static std::string upto(const std::string &s, const char *stops) {
    size_t n = s.find_first_of(stops);
    return n == std::string::npos ? s : s.substr(0, n);
}

static std::string firstlabel(const char *name) {
    return upto(name != nullptr ? name : "", ".");
}

// Returns the raw register without the final complement, so a second call can continue over more
// text by passing the result as crc. The caller complements it once at the end.
uint16_t fwd_crc16(const char *s, uint16_t crc) {
    for (; *s != '\0'; s++) {
        crc ^= static_cast<unsigned char>(*s);
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Example: t = 1000000000 gives "010909/0146z".
std::string mbxtime(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d%02d%02d/%02d%02dz", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min);
    return buf;
}

// Order matters: "%" is tried first, so "u%h@relay" gives user "u" and host "h", dropping the
// relay. A path such as "a!b!u" gives user "u" and host "b", the last hop. A bare name leaves host
// empty.
static void split_dest(const std::string &to, std::string &user, std::string &host) {
    size_t pct = to.find('%'), at = to.find('@');
    if (pct != std::string::npos) {
        user = to.substr(0, pct);
        host = to.substr(pct + 1, at == std::string::npos || at < pct ? std::string::npos : at - pct - 1);
    } else if (at != std::string::npos) {
        user = to.substr(0, at);
        host = to.substr(at + 1);
    } else if (to.find('!') != std::string::npos) {
        size_t last = to.rfind('!');
        user = to.substr(last + 1);
        size_t before = last == 0 ? std::string::npos : to.rfind('!', last - 1);
        host = before == std::string::npos ? to.substr(0, last) : to.substr(before + 1, last - before - 1);
    } else {
        user = to;
        host.clear();
    }
}

// Go by the return value: on -1 the offer may be partly filled.
int fwd_makeoffer(const struct fwdctx &c, const struct fwdmsg &msg, struct fwdoffer &o) {
    o = fwdoffer();
    if (msg.status & BM_HOLD_BIT)
        return -1;
    if (!c.public_area && (msg.status & BM_READ_BIT))
        return -1;
    std::string to = c.opt_dest != nullptr && c.opt_dest[0] != '\0' ? c.opt_dest : (msg.to ? msg.to : "");
    std::string user, host;
    split_dest(to, user, host);
    // A user name over six characters cannot be sent whole, so the area name replaces both user
    // and host, and is itself cut to six as user.
    if (user.size() > 6) {
        user = c.area;
        host = c.area;
    }
    if (user.size() > 6)
        user.resize(6);
    // Without hierarchical addressing only the first label may remain: "AB1C.NY.USA" becomes
    // "AB1C.N", then "AB1C".
    if (!(c.sid & SID_HIER)) {
        if (host.size() > 6)
            host.resize(6);
        host = upto(host, ".");
    }
    // Sender, and never back to where it came from.
    std::string from = msg.from ? msg.from : "";
    size_t sep = from.find_first_of("%@");
    if (sep != std::string::npos) {
        std::string fhost = upto(from.substr(sep + 1), ".@");
        if (strcasecmp(fhost.c_str(), c.bbs) == 0)
            return -1;
        from.resize(sep);
    }
    size_t bang = from.rfind('!');
    if (bang != std::string::npos)
        from = from.substr(bang + 1);
    if (from.size() > 6)
        from.resize(6);
    if (user.empty() || from.empty())
        return -1;
    o.user = user;
    o.host = host;
    o.from = from;

    // BID from the message id.
    std::string mid = msg.messageid ? msg.messageid : "";
    bool received = false;
    size_t at = mid.find('@');
    if (at != std::string::npos) {
        std::string mhost = mid.substr(at + 1);
        // An id whose host ends in ".bbs" already holds a BID. It is passed on unchanged apart
        // from the length limit, so other BBSes can recognise the duplicate.
        if (mhost.size() >= 4 && strcasecmp(mhost.c_str() + mhost.size() - 4, ".bbs") == 0) {
            o.bid = "$" + mid.substr(0, at);
            received = true;
        } else {
            if (strcasecmp(mhost.c_str(), c.hostname ? c.hostname : "") != 0) {
                // The checksum covers the id and then the destination user, so the same id offered
                // to another user normally gets another BID. "$", up to five digits and a sender
                // of at most six characters fit the limit of 13.
                uint16_t crc = fwd_crc16(("$" + mid).c_str());
                crc = fwd_crc16(user.c_str(), crc);
                o.bid = "$" + std::to_string(static_cast<uint16_t>(~crc)) + from;
                o.madebid = true;
            } else {
                // Local ids keep the last five characters of the number: "1234567" with label
                // "AB1C" gives "$34567_AB1C".
                std::string num = mid.substr(0, at);
                if (num.size() > 5)
                    num = num.substr(num.size() - 5);
                std::string label =
                    firstlabel(c.haddress != nullptr && c.haddress[0] != '\0' ? c.haddress : c.hostname);
                o.bid = "$" + num + "_" + label;
            }
            o.bid = upto(o.bid, ".");
        }
        if (o.bid.size() > 13)
            o.bid.resize(13);
        // Only the "$" is left when nothing usable stood before the "@"; this counts as no BID.
        if (o.bid == "$")
            o.bid.clear();
    }

    char head[256];
    bool fbb = (c.sid & SID_FBB) != 0;
    if (fbb) {
        if (o.bid.empty())
            return -1;
        // An empty host would leave an empty field, which fbb_parse_proposal() rejects, so the
        // remote BBS's own name fills it.
        snprintf(head, sizeof(head), "%s %c %s %s %s ", (c.sid & SID_FBBCMP) ? "FA" : "FB", msg.type,
                 from.c_str(), host.empty() ? c.bbs : host.c_str(), user.c_str());
        o.line = std::string(head) + o.bid.substr(1) + " " + std::to_string(msg.size) + "\n";
        return 0;
    }
    if (!host.empty())
        snprintf(head, sizeof(head), "S%c %s @ %s < %s ", msg.type, user.c_str(), host.c_str(), from.c_str());
    else
        snprintf(head, sizeof(head), "S%c %s < %s ", msg.type, user.c_str(), from.c_str());
    o.line = head;
    // The BID stays in o.bid even when the link's sid bits keep it off the line.
    if (!o.bid.empty() &&
        ((c.sid & SID_MID) || ((c.sid & SID_BBS) && (c.public_area || received))))
        o.line += o.bid;
    o.line += "\n";
    return 0;
}

int fbb_parse_proposal(const char *line, struct fbbpacket &p) {
    p = fbbpacket();
    if (strncasecmp(line, "FA ", 3) != 0 && strncasecmp(line, "FB ", 3) != 0)
        return -1;
    p.fbbcmd[0] = 'F';
    p.fbbcmd[1] = static_cast<char>(toupper(static_cast<unsigned char>(line[1])));
    std::string f[6];
    const char *s = line + 3;
    for (int i = 0; i < 6; i++) {
        const char *e = s;
        while (*e != '\0' && *e != ' ' && *e != '\r' && *e != '\n')
            e++;
        if (e == s)
            return -1; // an empty field: two blanks in a row, or too few
        f[i].assign(s, static_cast<size_t>(e - s));
        s = e;
        if (i < 5) {
            if (*s != ' ')
                return -1;
            s++;
        }
    }
    // Trailing text after the size (FBB may add fields) is allowed only
    // after a blank.
    if (*s != '\0' && *s != ' ' && *s != '\r' && *s != '\n')
        return -1;
    if (f[0].size() != 1 || f[4].size() > 12 || f[1].size() > 40 || f[2].size() > 40 || f[3].size() > 40)
        return -1;
    // Digits only, so a sign is refused too.
    for (char ch : f[5])
        if (!isdigit(static_cast<unsigned char>(ch)))
            return -1;
    p.type = static_cast<char>(toupper(static_cast<unsigned char>(f[0][0])));
    p.from = f[1];
    p.tobbs = f[2];
    p.touser = f[3];
    p.to = f[3] + "@" + f[2];
    p.messageid = f[4];
    snprintf(p.bid, sizeof(p.bid), "%s", f[4].c_str());
    // Ten or more digits are clamped before atol() could overflow.
    p.size = f[5].size() > 9 ? 999999999L : atol(f[5].c_str());
    p.sline = line;
    return 0;
}

// Stops at CR or LF and always adds 13 for the CR, so the sum is the same however the line ends:
// "A" gives 65 + 13 = 78.
unsigned fbb_linesum(const char *line) {
    unsigned sum = 0;
    for (const char *s = line; *s != '\0' && *s != '\r' && *s != '\n'; s++)
        sum += static_cast<unsigned char>(*s);
    return (sum + 13) & 0xff;
}

// The line must hold at least its two command characters. Example: sum 0x1a4 with checksum "5C"
// makes 0x200, whose low byte is 0, so it matches. *got is untouched when no checksum is present.
int fbb_checkf(const char *line, unsigned sum, unsigned *got) {
    const char *s = line + 2;
    while (*s == ' ')
        s++;
    if (!isxdigit(static_cast<unsigned char>(*s)))
        return 0;
    unsigned v = static_cast<unsigned>(strtoul(s, nullptr, 16)) & 0xff;
    if (got != nullptr)
        *got = v;
    return ((sum + v) & 0xff) == 0 ? 0 : -1;
}

// With n = 3, "FS +-=" sets k_accept to 2, 1, 3. Answers are stored as they are read, so after -2
// earlier proposals may already be changed.
int fbb_parse_fs(const char *line, struct fbbpacket *props, int n, char *bad) {
    if (strncasecmp(line, "FS ", 3) != 0)
        return -1;
    const char *s = line + 3;
    int i = 0;
    for (; s[i] != '\0' && s[i] != '\r' && s[i] != '\n'; i++) {
        char ch = s[i];
        // The count is tested before props[i] is written, so a surplus answer never reaches past
        // the array.
        if (i >= n || (ch != '+' && ch != '-' && ch != '=')) {
            *bad = ch;
            return -2;
        }
        props[i].k_accept = ch == '-' ? 1 : ch == '+' ? 2 : 3;
    }
    // Only too few answers get here; '\0' in *bad tells that from a wrong character.
    if (i != n) {
        *bad = '\0';
        return -2;
    }
    return 0;
}

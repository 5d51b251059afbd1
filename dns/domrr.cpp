// Resource records: allocation, matching (compare_rr) and the domain-file
// text form, one line per record (rr_parse reads it, rr_format/put_rr
// write it). The file reader in domfile.cpp joins continuation lines and
// keeps the origin; everything here works on one logical line.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "dns/domain.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "socket/sockio.h"

// Builds, copies, frees, compares and prints resource records, and reads them from text. The rdata
// union has no tag beyond type, so rr_copy, free_rr, compare_rr and rr_text look into it only when
// rdlength is non-zero; zero means the record has no data. rr_parse is fed the record before the
// current line, because the origin travels from record to record in suffix and a line may inherit
// the previous name. A line it cannot use becomes a comment record holding the whole text, which
// rr_text writes back and compare_rr never matches. Strings in a record are its own copies,
// released by free_rr.
const char *const Dtypes[NRRTYPES] = {nullptr, "A",   "NS",    "MD",    "MF",  "CNAME",
                                      "SOA",   "MB",  "MG",    "MR",    "NULL", "WKS",
                                      "PTR",   "HINFO", "MINFO", "MX",  "TXT"};

// Domain of the amateur network, the origin "@" stands for when none is set.
static const char Amprnet[] = "ampr.org.";

// The text for an unlisted type sits in one static buffer, so it lasts only until the next such
// call: 300 gives "{300}". Copy it before asking for a second unlisted type. The bounds test also
// keeps 0 away from the table's null entry.
const char *dtype(int value) {
    static char buf[16];
    if (value > 0 && value < NRRTYPES)
        return Dtypes[value];
    if (value == TYPE_ANY)
        return "ANY";
    snprintf(buf, sizeof buf, "{%d}", value);
    return buf;
}

// TTL_MISSING says that no TTL was given, which differs from a TTL of 0. Release the record with
// free_rr.
struct rr *rr_new(void) {
    auto *rrp = static_cast<struct rr *>(callocw(1, sizeof(struct rr)));
    rrp->ttl = TTL_MISSING;
    rrp->rclass = CLASS_IN;
    return rrp;
}

// Types listed here keep their data in rdata.name. rr_copy, free_rr, compare_rr and rr_text all
// rely on this answer, so a type added here must also be filled as a name by whoever builds the
// record.
static bool type_is_name(int type) {
    switch (type) {
    case TYPE_NS:
    case TYPE_CNAME:
    case TYPE_MB:
    case TYPE_MG:
    case TYPE_MR:
    case TYPE_PTR:
    case TYPE_MD:
    case TYPE_MF:
        return true;
    default:
        return false;
    }
}

// Deep copy: the struct assignment brings over all plain fields, and the strings are then
// duplicated one by one. A string field left out here would be shared by two records and freed
// twice.
struct rr *rr_copy(const struct rr *src) {
    struct rr *rrp = rr_new();
    *rrp = *src;
    // The assignment also copied the source's links; the copy must start outside any list.
    rrp->last = rrp->next = nullptr;
    rrp->comment = k_strdup(src->comment);
    rrp->name = k_strdup(src->name);
    rrp->suffix = k_strdup(src->suffix);
    // Without data there are no strings in rdata to duplicate, and free_rr looks at the same field
    // and will not free any.
    if (src->rdlength == 0)
        return rrp;
    switch (src->type) {
    case TYPE_SOA:
        rrp->rdata.soa.mname = k_strdup(src->rdata.soa.mname);
        rrp->rdata.soa.rname = k_strdup(src->rdata.soa.rname);
        break;
    case TYPE_MX:
        rrp->rdata.mx.exch = k_strdup(src->rdata.mx.exch);
        break;
    case TYPE_HINFO:
        rrp->rdata.hinfo.cpu = k_strdup(src->rdata.hinfo.cpu);
        rrp->rdata.hinfo.os = k_strdup(src->rdata.hinfo.os);
        break;
    case TYPE_TXT:
        rrp->rdata.data = k_strdup(src->rdata.data);
        break;
    default:
        if (type_is_name(src->type))
            rrp->rdata.name = k_strdup(src->rdata.name);
        break;
    }
    return rrp;
}

// Frees one record and its strings but does not unlink it, so take it out of its list first. Null
// is accepted.
void free_rr(struct rr *rrp) {
    if (rrp == nullptr)
        return;
    k_free(rrp->comment);
    k_free(rrp->name);
    k_free(rrp->suffix);
    // The cases must mirror those of rr_copy. Changing type or rdlength on a record with data
    // makes this free the wrong union member or none at all.
    if (rrp->rdlength != 0) {
        switch (rrp->type) {
        case TYPE_SOA:
            k_free(rrp->rdata.soa.mname);
            k_free(rrp->rdata.soa.rname);
            break;
        case TYPE_MX:
            k_free(rrp->rdata.mx.exch);
            break;
        case TYPE_HINFO:
            k_free(rrp->rdata.hinfo.cpu);
            k_free(rrp->rdata.hinfo.os);
            break;
        case TYPE_TXT:
            k_free(rrp->rdata.data);
            break;
        default:
            if (type_is_name(rrp->type))
                k_free(rrp->rdata.name);
            break;
        }
    }
    k_free(rrp);
}

void free_rrlist(struct rr *rrlp) {
    while (rrlp != nullptr) {
        // The link is read before the record is freed, as it is gone afterwards.
        struct rr *next = rrlp->next;
        free_rr(rrlp);
        rrlp = next;
    }
}

// Walks to the end and links one record there, so *list must be null or a valid list. The next
// link of rrp is cleared, which cuts off anything that hung behind it: callers save next before
// appending from another list.
struct rr *rr_append(struct rr **list, struct rr *rrp) {
    struct rr **pp = list;
    struct rr *last = nullptr;
    while (*pp != nullptr) {
        last = *pp;
        pp = &(*pp)->next;
    }
    *pp = rrp;
    rrp->last = last;
    rrp->next = nullptr;
    return rrp;
}

int rr_count(const struct rr *list) {
    int n = 0;
    for (; list != nullptr; list = list->next)
        n++;
    return n;
}

// Two null strings count as equal, one null and one set string as different.
static bool streq_nocase(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcasecmp(a, b) == 0;
}

// True when search's name followed by "." and the default suffix is
// target's name (the search name without its final ".").
static bool suffix_match(const char *search, const char *target) {
    if (Dsuffix == nullptr || search == nullptr || target == nullptr)
        return false;
    // With suffix "ampr.org.", the search "gw." counts as 2 characters, and "gw.ampr.org." fits
    // because 12 = 2 + 1 + 9. Checking the length first keeps the comparisons below inside the
    // target.
    size_t sl = strlen(search);
    if (sl > 0 && search[sl - 1] == '.')
        sl--;
    size_t tl = strlen(target);
    size_t xl = strlen(Dsuffix);
    if (tl != sl + 1 + xl)
        return false;
    return strncasecmp(search, target, sl) == 0 && target[sl] == '.' &&
           strcasecmp(target + sl + 1, Dsuffix) == 0;
}

// Returns 0 on a match and -1 otherwise; it gives no ordering. How much is compared depends on the
// source of search: RR_QUERY needs class, type and name, RR_INQUERY needs class, type and data but
// no name, and any other record needs all of them. The arguments are therefore not
// interchangeable.
int compare_rr(const struct rr *search, const struct rr *target) {
    if (search == nullptr || target == nullptr || target->comment != nullptr)
        return -1;
    if (search->rclass != target->rclass)
        return -1;
    // A query also accepts CNAME and PTR records of its name whatever type it asks for, so that
    // the resolver can follow them to the next name.
    if (search->type != TYPE_ANY && search->type != target->type &&
        !(search->source == RR_QUERY &&
          (target->type == TYPE_CNAME || target->type == TYPE_PTR)))
        return -1;
    // An inverse query looks for the owner of some data, so its name is not compared.
    if (search->source != RR_INQUERY) {
        if (!streq_nocase(search->name, target->name)) {
            if (!suffix_match(search->name, target->name))
                return -1;
            // A record without data that matches only through the default suffix is accepted at
            // once, before the data rules below.
            if (target->rdlength == 0)
                return 0;
        }
    }
    if (search->source == RR_QUERY)
        return 0;
    // From here on data decides, and a search record that has none matches nothing.
    if (search->rdlength == 0)
        return -1;
    // A record with data matches an empty one of the same name and type, so dcache_update lets a
    // real answer replace a cached "no data" entry. An inverse query needs actual data to compare.
    if (target->rdlength == 0)
        return search->source == RR_INQUERY ? -1 : 0;
    // TYPE_ANY passed the type test above, but the union members of two different types cannot be
    // compared.
    if (search->type != target->type)
        return -1;
    switch (target->type) {
    case TYPE_A:
        return search->rdata.addr == target->rdata.addr ? 0 : -1;
    case TYPE_TXT:
        return streq_nocase(search->rdata.data, target->rdata.data) ? 0 : -1;
    case TYPE_SOA:
        // The serial alone identifies the SOA; changed timers with the same serial still count as
        // the same record.
        return search->rdata.soa.serial == target->rdata.soa.serial ? 0 : -1;
    case TYPE_HINFO:
        return strcmp(search->rdata.hinfo.cpu, target->rdata.hinfo.cpu) == 0 &&
                       strcmp(search->rdata.hinfo.os, target->rdata.hinfo.os) == 0
                   ? 0
                   : -1;
    case TYPE_MX:
        return streq_nocase(search->rdata.mx.exch, target->rdata.mx.exch) ? 0 : -1;
    default:
        if (type_is_name(target->type))
            return streq_nocase(search->rdata.name, target->rdata.name) ? 0 : -1;
        return -1; // WKS, MINFO, NULL: data not compared
    }
}

int compare_rr_list(const struct rr *searchlist, const struct rr *target) {
    for (; searchlist != nullptr; searchlist = searchlist->next)
        if (compare_rr(searchlist, target) == 0)
            return 0;
    return -1;
}

// The refused characters have a meaning in the text form: rr_parse cuts at "#" and ";", words()
// splits at blanks, "@" stands for the origin and "$" begins a directive. Control bytes and
// everything from 0x7f up are refused as well. Returns 1 when the name can be stored.
int dname_storable(const char *name) {
    if (name == nullptr)
        return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++)
        if (*p <= ' ' || *p >= 0x7f || strchr("#;()\"<>@$\\", *p) != nullptr)
            return 0;
    return 1;
}

// ---- text form ----

static void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void appendf(std::string &out, const char *fmt, ...) {
    // Each call adds at most 1199 characters; longer formatted text is cut. The owner name is
    // appended directly in rr_text and does not pass through here.
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
}

// Writes the fields in the order rr_parse expects them: name, TTL, class, type, data. A change of
// order or separator has to be made on both sides.
static std::string rr_text(const struct rr *rrp) {
    std::string out;
    if (rrp->comment != nullptr) {
        appendf(out, "%s\n", rrp->comment);
        return out;
    }
    out += rrp->name != nullptr ? rrp->name : "";
    // A missing TTL is left out instead of written as a number, so reading the line again gives
    // TTL_MISSING again.
    if (rrp->ttl != TTL_MISSING)
        appendf(out, "\t%ld", static_cast<long>(rrp->ttl));
    // Other classes are written unsigned in angle brackets. A stored -2 becomes "<65534>", and
    // rr_parse narrows that back to -2.
    if (rrp->rclass == CLASS_IN)
        out += "\tIN";
    else
        appendf(out, "\t<%u>", static_cast<unsigned>(static_cast<uint16>(rrp->rclass)));
    appendf(out, "\t%s", dtype(rrp->type));
    if (rrp->rdlength == 0) {
        out += "\n";
        return out;
    }
    char abuf[20];
    switch (rrp->type) {
    case TYPE_A: {
        uint32 a = static_cast<uint32>(rrp->rdata.addr);
        snprintf(abuf, sizeof abuf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                 a & 0xff);
        appendf(out, "\t%s\n", abuf);
        break;
    }
    case TYPE_SOA:
        appendf(out, "\t%s\t%s\t%lu\t%lu\t%lu\t%lu\t%lu\n", rrp->rdata.soa.mname,
                rrp->rdata.soa.rname, static_cast<unsigned long>(static_cast<uint32>(rrp->rdata.soa.serial)),
                static_cast<unsigned long>(static_cast<uint32>(rrp->rdata.soa.refresh)),
                static_cast<unsigned long>(static_cast<uint32>(rrp->rdata.soa.retry)),
                static_cast<unsigned long>(static_cast<uint32>(rrp->rdata.soa.expire)),
                static_cast<unsigned long>(static_cast<uint32>(rrp->rdata.soa.minimum)));
        break;
    case TYPE_HINFO:
        appendf(out, "\t%s\t%s\n", rrp->rdata.hinfo.cpu, rrp->rdata.hinfo.os);
        break;
    case TYPE_MX:
        appendf(out, "\t%u\t%s\n", static_cast<unsigned>(static_cast<uint16>(rrp->rdata.mx.pref)),
                rrp->rdata.mx.exch);
        break;
    case TYPE_TXT:
        appendf(out, "\t%s\n", rrp->rdata.data);
        break;
    default:
        if (type_is_name(rrp->type))
            appendf(out, "\t%s\n", rrp->rdata.name);
        else
            out += "\n";
        break;
    }
    return out;
}

// Text that does not fit is cut to size - 1 characters and still terminated, so size must be at
// least 1. Returns buf, ready for use as an argument.
char *rr_format(char *buf, int size, const struct rr *rrp) {
    std::string t = rr_text(rrp);
    snprintf(buf, static_cast<size_t>(size), "%s", t.c_str());
    return buf;
}

void put_rr(int s, const struct rr *rrp) {
    std::string t = rr_text(rrp);
    usputs(s, t.c_str());
}

// ---- parsing one line ----

static std::vector<std::string> words(const char *line) {
    // Runs of blanks and tabs count as one separator, so no word is ever empty. rr_parse relies on
    // that when it looks at the first and last character of a word.
    std::vector<std::string> w;
    const char *p = line;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
        w.emplace_back(start, static_cast<size_t>(p - start));
    }
    return w;
}

// A name completed with the origin: "@" is the origin itself.
static char *complete(const std::string &word, const char *origin) {
    // An empty origin is treated like none.
    const char *org = origin != nullptr && *origin != '\0' ? origin : nullptr;
    if (word == "@")
        return k_strdup(org != nullptr ? org : Amprnet);
    if (!word.empty() && word.back() == '.')
        return k_strdup(word.c_str());
    // A relative word gets a dot and the origin: "gw" with "ampr.org." gives "gw.ampr.org.", and
    // without an origin just "gw.". The root origin "." is not added, as that would give "gw..".
    // The caller owns the result.
    std::string n = word;
    n += '.';
    if (org != nullptr && strcmp(org, ".") != 0)
        n += org;
    return k_strdup(n.c_str());
}

// One leading minus is allowed, but a minus alone is not a number.
static bool is_number(const std::string &w) {
    size_t i = (w.size() > 1 && w[0] == '-') ? 1 : 0;
    if (i >= w.size())
        return false;
    for (; i < w.size(); i++)
        if (!isdigit(static_cast<unsigned char>(w[i])))
            return false;
    return true;
}

static int type_number(const std::string &w) {
    for (int i = 1; i < NRRTYPES; i++)
        if (strcasecmp(w.c_str(), Dtypes[i]) == 0)
            return i;
    return -1;
}

// Keeps the line as it was read and hands the origin on, so the next line still finds it in
// prev->suffix.
static struct rr *comment_rr(const char *line, const char *origin) {
    struct rr *rrp = rr_new();
    rrp->comment = k_strdup(line);
    rrp->suffix = k_strdup(origin);
    return rrp;
}

// Reads name, TTL, class, type and data from left to right, with i as the next unused word; TTL
// and class may be absent. It always returns a record the caller must free, either data or
// comment. prev is only read, and may be null at the start of a file.
struct rr *rr_parse(const char *line, const struct rr *prev) {
    const char *origin = prev != nullptr ? prev->suffix : nullptr;
    std::string body = line;
    // Everything from the first "#" or ";" is ignored. A line with nothing before it is kept whole
    // as a comment, but a remark behind real data is dropped.
    size_t cut = body.find_first_of("#;");
    if (cut != std::string::npos)
        body.erase(cut);
    std::vector<std::string> w = words(body.c_str());
    if (w.empty())
        return comment_rr(line, origin);
    if (strcasecmp(w[0].c_str(), "$origin") == 0) {
        struct rr *rrp = comment_rr(line, origin);
        if (w.size() > 1) {
            // The directive stays a comment record, so it is written back as it stood, while its
            // suffix switches to the new origin. The new name is completed without the old one:
            // "ampr.org" becomes "ampr.org.".
            k_free(rrp->suffix);
            rrp->suffix = complete(w[1], nullptr);
        }
        return rrp;
    }
    size_t i = 0;
    char *name = nullptr;
    // A line that begins with a blank belongs to the previous record's name. With no such name, as
    // after a comment record, the line is kept as a comment.
    if (line[0] == ' ' || line[0] == '\t') {
        if (prev == nullptr || prev->name == nullptr)
            return comment_rr(line, origin);
        name = k_strdup(prev->name);
    } else {
        name = complete(w[i++], origin);
    }
    int32 ttl = TTL_MISSING;
    int16 rclass = CLASS_IN;
    if (i < w.size() && is_number(w[i]))
        ttl = static_cast<int32>(strtol(w[i++].c_str(), nullptr, 10));
    if (i < w.size() && strcasecmp(w[i].c_str(), "IN") == 0) {
        i++;
    } else if (i < w.size() && w[i].size() > 2 && w[i].front() == '<' && w[i].back() == '>') {
        // atoi stops at the closing bracket, so "<3>" gives 3.
        rclass = static_cast<int16>(atoi(w[i].c_str() + 1));
        i++;
    }
    int type = i < w.size() ? type_number(w[i]) : -1;
    // A line with an unknown or missing type is kept as text instead of being lost. The name has
    // no owner yet and must be freed here.
    if (type < 0) {
        k_free(name);
        return comment_rr(line, origin);
    }
    i++;
    // From here the record owns name and free_rr will release it.
    struct rr *rrp = rr_new();
    rrp->source = RR_FILE;
    rrp->name = name;
    rrp->suffix = k_strdup(origin);
    rrp->ttl = ttl;
    rrp->rclass = rclass;
    rrp->type = static_cast<int16>(type);
    // Each case needs a minimum number of words. With fewer, rdlength stays unset and the record
    // counts as one without data; surplus words are ignored.
    const size_t left = w.size() - i;
    switch (type) {
    case TYPE_A:
        if (left >= 1) {
            rrp->rdata.addr = aton(w[i].c_str());
            rrp->rdlength = 4;
        }
        break;
    case TYPE_CNAME:
        if (left >= 1) {
            // Only the CNAME target is completed with the origin. The other name types keep the
            // word as written, and resolve_mailb adds the default suffix to such names later.
            rrp->rdata.name = complete(w[i], origin);
            rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.name));
        }
        break;
    case TYPE_NS:
    case TYPE_MB:
    case TYPE_MG:
    case TYPE_MR:
    case TYPE_PTR:
    case TYPE_MD:
    case TYPE_MF:
        if (left >= 1) {
            rrp->rdata.name = k_strdup(w[i].c_str());
            rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.name));
        }
        break;
    case TYPE_TXT:
        if (left >= 1) {
            rrp->rdata.data = k_strdup(w[i].c_str());
            rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.data));
        }
        break;
    case TYPE_SOA:
        if (left >= 7) {
            rrp->rdata.soa.mname = k_strdup(w[i].c_str());
            rrp->rdata.soa.rname = k_strdup(w[i + 1].c_str());
            // The order of the pointers is the order of the words in the line and must agree with
            // the order rr_text prints.
            int32 *nums[] = {&rrp->rdata.soa.serial, &rrp->rdata.soa.refresh,
                             &rrp->rdata.soa.retry, &rrp->rdata.soa.expire,
                             &rrp->rdata.soa.minimum};
            for (int k = 0; k < 5; k++)
                *nums[k] = static_cast<int32>(strtoul(w[i + 2 + static_cast<size_t>(k)].c_str(), nullptr, 10));
            rrp->rdlength = 22;
        }
        break;
    case TYPE_HINFO:
        if (left >= 2) {
            rrp->rdata.hinfo.cpu = k_strdup(w[i].c_str());
            rrp->rdata.hinfo.os = k_strdup(w[i + 1].c_str());
            rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.hinfo.cpu) +
                                               strlen(rrp->rdata.hinfo.os) + 2);
        }
        break;
    case TYPE_MX:
        if (left >= 2) {
            // The preference is held in 16 signed bits: 40000 is stored as -25536, and rr_text
            // prints it as 40000 again through an unsigned cast.
            rrp->rdata.mx.pref = static_cast<int16>(atoi(w[i].c_str()));
            rrp->rdata.mx.exch = k_strdup(w[i + 1].c_str());
            rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.mx.exch) + 2);
        }
        break;
    default:
        break; // WKS, MINFO, NULL: recognised by type only, no data read
    }
    return rrp;
}

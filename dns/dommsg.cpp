// DNS messages: parsing (ntohdomain -> dn_expand per name), building
// (htondomain -> dn_compress with a dictionary of the names written so far,
// dns_makequery for the resolver's one-question queries) and the trace dump.
//
// Everything here is pure computation: no process waits, any process may
// call it. Messages from the wire are hostile: every length is checked
// against the end of the message before it is used.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns/domain.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

// Deliberate: a name may follow at most this many compression pointers,
// and each must point before the place it was read from, so a loop of
// pointers (or one pointing at itself) ends the name as malformed.
#define DN_MAXPTRS 32

// Expands the name at comp into full as dotted text that ends in "." and a NUL. It returns the
// number of bytes the name takes up at comp itself, so the caller can step over it, or -1 when the
// name is malformed or does not fit. Text behind a compression pointer does not count towards that
// number: a name that is only the bytes C0 0C returns 2, however long its expansion. On -1, full
// may hold a partly written name without a NUL.
int dn_expand(const uint8_t *msg, const uint8_t *eom, const uint8_t *comp, char *full,
              int fullen) {
    // A buffer under two bytes could not hold even the root name, which is "." plus the NUL.
    if (msg == nullptr || comp == nullptr || full == nullptr || fullen < 2 || comp >= eom)
        return -1;
    const uint8_t *cp = comp;
    const uint8_t *lowest = comp; // pointers must go below everything read so far
    int used = -1;                // bytes at the original place, once known
    int len = 0;
    int ptrs = 0;
    for (;;) {
        if (cp >= eom)
            return -1;
        unsigned c = *cp;
        if ((c & 0xc0) == 0xc0) {
            if (cp + 1 >= eom)
                return -1;
            // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the
            // first byte after the header.
            unsigned off = ((c & 0x3f) << 8) | cp[1];
            // Only the first pointer fixes the size at comp. Later jumps happen elsewhere in the
            // message and must not change it.
            if (used < 0)
                used = static_cast<int>(cp + 2 - comp);
            const uint8_t *target = msg + off;
            // Each target must lie strictly below the previous one, so the jumps can only move
            // towards the start of the message and must end. Since target is below comp, it is
            // also inside the message without a separate check against eom.
            if (target >= lowest || ++ptrs > DN_MAXPTRS)
                return -1;
            lowest = target;
            cp = target;
            continue;
        }
        if ((c & 0xc0) != 0)
            return -1; // extended label types are not understood
        if (c == 0) {
            if (used < 0)
                used = static_cast<int>(cp + 1 - comp);
            break;
        }
        // The 2 covers the "." after the label and the final NUL. A 3-byte label at len 0
        // therefore needs fullen of at least 5, and the writes after the loop need no check of
        // their own.
        if (cp + 1 + c > eom || len + static_cast<int>(c) + 2 > fullen)
            return -1;
        // A NUL inside a label cannot be carried in a C string.
        if (memchr(cp + 1, 0, c) != nullptr)
            return -1;
        memcpy(full + len, cp + 1, c);
        len += static_cast<int>(c);
        full[len++] = '.';
        cp += 1 + c;
    }
    // Nothing was copied, so the first byte was the root's zero length. It becomes "." so that the
    // result is never an empty string.
    if (len == 0)
        full[len++] = '.';
    full[len] = '\0';
    return used;
}

// ---- parsing ----

namespace {
// A cursor over one message. u16() and u32() do not check the bounds themselves, so a caller must
// have established with need(), or by a test against the end of the data, that the bytes are
// there. The name and string methods do check, and move cp only when they succeed.
struct reader {
    const uint8_t *msg;
    const uint8_t *eom;
    const uint8_t *cp;

    // Compares the remaining length instead of forming cp + n, which could point beyond the
    // message.
    bool need(long n) const { return n >= 0 && eom - cp >= n; }
    uint16 u16() {
        uint16 v = static_cast<uint16>((cp[0] << 8) | cp[1]);
        cp += 2;
        return v;
    }
    uint32 u32() {
        // The cast comes before the shift because cp[0] is promoted to int, and a first byte of
        // 0x80 or more shifted by 24 would not fit in one.
        uint32 v = (static_cast<uint32>(cp[0]) << 24) | (static_cast<uint32>(cp[1]) << 16) |
                   (static_cast<uint32>(cp[2]) << 8) | cp[3];
        cp += 4;
        return v;
    }
    // An expanded name at cp (advanced past it), or null.
    char *name() {
        // Expanded on the stack first because the final length is unknown until the name has been
        // followed. The caller gets a heap copy of its own and must free it.
        char buf[DNAME_MAX];
        int n = dn_expand(msg, eom, cp, buf, sizeof buf);
        if (n < 0)
            return nullptr;
        cp += n;
        return k_strdup(buf);
    }
    // The same for a name that must stay inside [cp, end).
    char *name_within(const uint8_t *end) {
        char buf[DNAME_MAX];
        // Passing end as the limit rejects a name whose bytes run past the record's data, while
        // msg stays the base for pointer offsets, so earlier names can still be reached.
        int n = dn_expand(msg, end, cp, buf, sizeof buf);
        if (n < 0)
            return nullptr;
        cp += n;
        return k_strdup(buf);
    }
    // Reads one length byte and that many bytes, and returns them as a new C string the caller
    // frees. Null means the string would cross end; a length of 0 gives an empty string, not null.
    char *cstring(const uint8_t *end) {
        if (cp >= end)
            return nullptr;
        unsigned n = *cp;
        if (cp + 1 + n > end)
            return nullptr;
        char *s = static_cast<char *>(mallocw(n + 1));
        memcpy(s, cp + 1, n);
        s[n] = '\0';
        cp += 1 + n;
        return s;
    }
};
} // namespace

static struct rr *parse_question(reader &r) {
    char *name = r.name();
    if (name == nullptr)
        return nullptr;
    // Type and class, two bytes each. Until rr_new() below, no record owns the name, so this path
    // frees it by hand.
    if (!r.need(4)) {
        k_free(name);
        return nullptr;
    }
    struct rr *rrp = rr_new();
    rrp->source = RR_QUESTION;
    rrp->name = name;
    rrp->type = static_cast<int16>(r.u16());
    rrp->rclass = static_cast<int16>(r.u16());
    rrp->ttl = 0;
    return rrp;
}

// Reads the data of rrp (rdlength bytes at r.cp, already checked to be
// inside the message); false when it is malformed.
static bool parse_rdata(reader &r, struct rr *rrp, uint16 rdlength) {
    // From here the limit is the record's own data, not the message, so a bad length inside one
    // record cannot consume the next one.
    const uint8_t *end = r.cp + rdlength;
    bool ok = true;
    switch (rrp->type) {
    case TYPE_A:
        if (rdlength != 4)
            return false;
        rrp->rdata.addr = static_cast<int32>(r.u32());
        rrp->rdlength = 4;
        break;
    case TYPE_NS:
    case TYPE_CNAME:
    case TYPE_MB:
    case TYPE_MG:
    case TYPE_MR:
    case TYPE_PTR:
    case TYPE_MD:
    case TYPE_MF:
        // Pointers may go anywhere before; the name's own bytes stay inside.
        if ((rrp->rdata.name = r.name_within(end)) == nullptr)
            return false;
        // In memory rdlength describes the expanded text, not the bytes received. A compressed
        // name of 2 bytes on the wire may give a far larger value, so it must not be used to step
        // through the message.
        rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.name));
        break;
    case TYPE_SOA:
        if ((rrp->rdata.soa.mname = r.name_within(end)) == nullptr)
            return false;
        // The 20 bytes are the five 32-bit numbers read below, checked once here for all of them.
        // On failure the names are released here, because parse_record clears the type and length
        // before it frees the record.
        if ((rrp->rdata.soa.rname = r.name_within(end)) == nullptr || end - r.cp < 20) {
            k_free(rrp->rdata.soa.mname);
            k_free(rrp->rdata.soa.rname);
            return false;
        }
        rrp->rdata.soa.serial = static_cast<int32>(r.u32());
        rrp->rdata.soa.refresh = static_cast<int32>(r.u32());
        rrp->rdata.soa.retry = static_cast<int32>(r.u32());
        rrp->rdata.soa.expire = static_cast<int32>(r.u32());
        rrp->rdata.soa.minimum = static_cast<int32>(r.u32());
        rrp->rdlength = 22;
        break;
    case TYPE_HINFO:
        if ((rrp->rdata.hinfo.cpu = r.cstring(end)) == nullptr)
            return false;
        if ((rrp->rdata.hinfo.os = r.cstring(end)) == nullptr) {
            k_free(rrp->rdata.hinfo.cpu);
            return false;
        }
        // Two strings and their length bytes: "PC" and "DOS" give 2 + 3 + 2 = 7.
        rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.hinfo.cpu) +
                                           strlen(rrp->rdata.hinfo.os) + 2);
        break;
    case TYPE_MX:
        // Two bytes of preference and at least one byte of name. This also covers the unchecked
        // u16() that follows.
        if (rdlength < 3)
            return false;
        rrp->rdata.mx.pref = static_cast<int16>(r.u16());
        if ((rrp->rdata.mx.exch = r.name_within(end)) == nullptr)
            return false;
        rrp->rdlength = static_cast<int16>(strlen(rrp->rdata.mx.exch) + 2);
        break;
    case TYPE_TXT: {
        // The character-strings, joined: the form the domain file keeps.
        std::string text;
        while (r.cp < end) {
            char *s = r.cstring(end);
            if (s == nullptr) {
                ok = false;
                break;
            }
            text += s;
            k_free(s);
        }
        if (!ok)
            return false;
        // A text with no characters gets no data, so rdlength stays as rr_new() set it.
        if (!text.empty()) {
            rrp->rdata.data = k_strdup(text.c_str());
            rrp->rdlength = static_cast<int16>(text.size());
        }
        break;
    }
    default:
        break; // skipped by its length; kept as a record without data
    }
    // Moves to the declared end even if the case above used fewer bytes or, for an unknown type,
    // none. The next record starts there.
    r.cp = end;
    return ok;
}

static struct rr *parse_record(reader &r, char source) {
    char *name = r.name();
    if (name == nullptr)
        return nullptr;
    // The fixed part after the name: type 2, class 2, TTL 4 and data length 2 bytes.
    if (!r.need(10)) {
        k_free(name);
        return nullptr;
    }
    struct rr *rrp = rr_new();
    rrp->source = source;
    rrp->name = name;
    rrp->type = static_cast<int16>(r.u16());
    rrp->rclass = static_cast<int16>(r.u16());
    uint32 ttl = r.u32();
    // A TTL with the top bit set is read as 0.
    rrp->ttl = ttl > 0x7fffffffU ? 0 : static_cast<int32>(ttl);
    uint16 rdlength = r.u16();
    // The order matters: parse_rdata computes its end from rdlength and relies on those bytes
    // being inside the message.
    if (!r.need(rdlength) || !parse_rdata(r, rrp, rdlength)) {
        rrp->rdlength = 0; // whatever was half read was freed
        rrp->type = 0;
        free_rr(rrp);
        return nullptr;
    }
    return rrp;
}

// Frees the four lists but not the header struct. The pointers are cleared so nothing can reach
// the freed records; the section counts keep their values.
void free_dhdr(struct dhdr *dhdr) {
    free_rrlist(dhdr->questions);
    free_rrlist(dhdr->answers);
    free_rrlist(dhdr->authority);
    free_rrlist(dhdr->additional);
    dhdr->questions = dhdr->answers = dhdr->authority = dhdr->additional = nullptr;
}

// Parses a message into dhdr, which is overwritten without freeing, so it must not still own
// lists. After -1 the records read before the error remain attached, and the caller has to release
// them with free_dhdr() just as after success.
int ntohdomain_buf(struct dhdr *dhdr, const uint8_t *msg, int len) {
    memset(dhdr, 0, sizeof *dhdr);
    if (msg == nullptr || len < 12)
        return -1;
    reader r{msg, msg + len, msg};
    dhdr->id = r.u16();
    uint16 flags = r.u16();
    dhdr->qr = (flags & 0x8000) != 0;
    dhdr->opcode = static_cast<uint8_t>((flags >> 11) & 0xf);
    dhdr->aa = (flags & 0x0400) != 0;
    dhdr->tc = (flags & 0x0200) != 0;
    dhdr->rd = (flags & 0x0100) != 0;
    dhdr->ra = (flags & 0x0080) != 0;
    dhdr->rcode = static_cast<uint8_t>(flags & 0xf);
    // Braced initialisers are evaluated left to right, so the four reads follow the order of the
    // header fields.
    const uint16 counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
    uint16 *kept[4] = {&dhdr->qdcount, &dhdr->ancount, &dhdr->nscount, &dhdr->arcount};
    struct rr **lists[4] = {&dhdr->questions, &dhdr->answers, &dhdr->authority,
                            &dhdr->additional};
    static const char sources[4] = {RR_QUESTION, RR_ANSWER, RR_AUTHORITY, RR_ADDITIONAL};
    for (int s = 0; s < 4; s++) {
        // The loop trusts the claimed count only as far as there is data: a header claiming 65535
        // records fails at the first one that cannot be read.
        for (uint16 i = 0; i < counts[s]; i++) {
            struct rr *rrp = s == 0 ? parse_question(r) : parse_record(r, sources[s]);
            if (rrp == nullptr)
                return -1; // counts say how far it got
            rr_append(lists[s], rrp);
            (*kept[s])++;
        }
    }
    return 0;
}

// Takes over the mbuf chain: it is freed and *bpp set to null whether or not parsing succeeds. The
// bytes are copied into one flat buffer because compression pointers need direct access to earlier
// offsets. Parsed records hold their own copies of names and data, so the buffer may go away on
// return.
int ntohdomain(struct dhdr *dhdr, struct mbuf **bpp) {
    uint16 len = len_p(*bpp);
    std::vector<uint8_t> buf(len);
    pullup(bpp, buf.data(), len);
    free_p(*bpp);
    *bpp = nullptr;
    return ntohdomain_buf(dhdr, buf.data(), len);
}

// ---- building ----

namespace {
struct dict_entry {
    std::string name; // lower case, absolute, no final "."
    uint16 ptr;       // 0xC000 | offset
};

// Appends to a fixed buffer. Running out of space or meeting an unwritable name sets overflow,
// which is never cleared, so callers write a whole message without testing each step and check the
// flag once at the end.
struct writer {
    uint8_t *buf;
    int size;
    int len = 0;
    bool overflow = false;
    std::vector<dict_entry> dict;

    bool room(int n) {
        // Once overflow is set, even a smaller write that would fit is refused; otherwise a
        // message could continue after a gap.
        if (size - len < n)
            overflow = true;
        return !overflow;
    }
    void u8(unsigned v) {
        if (room(1))
            buf[len++] = static_cast<uint8_t>(v);
    }
    void u16(uint16 v) {
        if (room(2)) {
            buf[len++] = static_cast<uint8_t>(v >> 8);
            buf[len++] = static_cast<uint8_t>(v);
        }
    }
    void u32(uint32 v) {
        u16(static_cast<uint16>(v >> 16));
        u16(static_cast<uint16>(v));
    }
    void bytes(const char *p, int n) {
        if (room(n)) {
            memcpy(buf + len, p, static_cast<size_t>(n));
            len += n;
        }
    }
    // A name as labels, compressed against dict when compress is set.
    void name(const char *n, bool compress) {
        std::string s = n != nullptr ? n : "";
        if (!s.empty() && s.back() == '.')
            s.pop_back();
        size_t pos = 0;
        while (pos < s.size()) {
            std::string rest = s.substr(pos);
            for (auto &c : rest)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (compress) {
                for (const auto &e : dict)
                    if (e.name == rest) {
                        // A pointer ends the name, so no zero byte follows it.
                        u16(e.ptr);
                        return;
                    }
                // A pointer has 14 bits of offset. Suffixes starting at 0x4000 or later are
                // written in full but cannot be referred to.
                if (len < 0x4000)
                    dict.push_back({rest, static_cast<uint16>(0xC000 | len)});
            }
            size_t dot = s.find('.', pos);
            size_t end = dot == std::string::npos ? s.size() : dot;
            size_t llen = end - pos;
            // A length byte above 63 would have its top bits set and be read as a pointer or
            // another label type. An empty label, as in "a..b", would be read as the end of the
            // name.
            if (llen == 0 || llen > 63) {
                overflow = true; // not a name that can be written
                return;
            }
            u8(static_cast<unsigned>(llen));
            bytes(s.data() + pos, static_cast<int>(llen));
            pos = end + (dot == std::string::npos ? 0 : 1);
        }
        u8(0);
    }
    void cstring(const char *p) {
        size_t n = p != nullptr ? strlen(p) : 0;
        if (n > 255)
            n = 255;
        u8(static_cast<unsigned>(n));
        bytes(p, static_cast<int>(n));
    }
};
} // namespace

static void write_record(writer &w, const struct rr *rrp) {
    w.name(rrp->name, true);
    w.u16(static_cast<uint16>(rrp->type));
    w.u16(static_cast<uint16>(rrp->rclass));
    // Deliberate: a record without a TTL goes out with 0 ("do not cache"),
    // never with the in-memory marker, which peers would read as 68 years.
    w.u32(rrp->ttl < 0 ? 0 : static_cast<uint32>(rrp->ttl));
    // The data length is unknown until compression has been done, so two bytes are reserved here
    // and filled in at the end. The record's own rdlength only tells whether there is data.
    int lenpos = w.len;
    w.u16(0);
    int start = w.len;
    if (rrp->rdlength != 0) {
        switch (rrp->type) {
        case TYPE_A:
            w.u32(static_cast<uint32>(rrp->rdata.addr));
            break;
        case TYPE_NS:
        case TYPE_CNAME:
        case TYPE_MB:
        case TYPE_MG:
        case TYPE_MR:
        case TYPE_PTR:
        case TYPE_MD:
        case TYPE_MF:
            w.name(rrp->rdata.name, true);
            break;
        case TYPE_SOA:
            w.name(rrp->rdata.soa.mname, true);
            w.name(rrp->rdata.soa.rname, true);
            w.u32(static_cast<uint32>(rrp->rdata.soa.serial));
            w.u32(static_cast<uint32>(rrp->rdata.soa.refresh));
            w.u32(static_cast<uint32>(rrp->rdata.soa.retry));
            w.u32(static_cast<uint32>(rrp->rdata.soa.expire));
            w.u32(static_cast<uint32>(rrp->rdata.soa.minimum));
            break;
        case TYPE_HINFO:
            w.cstring(rrp->rdata.hinfo.cpu);
            w.cstring(rrp->rdata.hinfo.os);
            break;
        case TYPE_MX:
            w.u16(static_cast<uint16>(rrp->rdata.mx.pref));
            w.name(rrp->rdata.mx.exch, true);
            break;
        case TYPE_TXT: {
            // Character-strings of at most 255 bytes each, so resolvers
            // elsewhere read the text back as it was received.
            const char *p = rrp->rdata.data;
            size_t n = p != nullptr ? strlen(p) : 0;
            // A text of 300 characters goes out as 255 and 45, each with a length byte, 302 bytes
            // in all. The test comes last so that an empty text still produces one zero-length
            // string.
            do {
                size_t take = n > 255 ? 255 : n;
                w.u8(static_cast<unsigned>(take));
                w.bytes(p, static_cast<int>(take));
                p += take;
                n -= take;
            } while (n > 0);
            break;
        }
        default:
            break;
        }
    }
    // After an overflow lenpos may lie at or beyond the end of the buffer, so the length is not
    // filled in.
    if (!w.overflow) {
        uint16 rdl = static_cast<uint16>(w.len - start);
        w.buf[lenpos] = static_cast<uint8_t>(rdl >> 8);
        w.buf[lenpos + 1] = static_cast<uint8_t>(rdl);
    }
}

// Builds the message in buffer and returns its length, or -1 when it does not fit or a name cannot
// be written. The counts are taken from the header fields, not from the lists, so the caller must
// keep them in step.
int htondomain(struct dhdr *dhdr, uint8_t *buffer, int buflen) {
    writer w{buffer, buflen, 0, false, {}};
    w.u16(dhdr->id);
    uint16 flags = static_cast<uint16>((dhdr->qr ? 0x8000 : 0) | ((dhdr->opcode & 0xf) << 11) |
                                       (dhdr->aa ? 0x0400 : 0) | (dhdr->tc ? 0x0200 : 0) |
                                       (dhdr->rd ? 0x0100 : 0) | (dhdr->ra ? 0x0080 : 0) |
                                       (dhdr->rcode & 0xf));
    w.u16(flags);
    w.u16(dhdr->qdcount);
    w.u16(dhdr->ancount);
    w.u16(dhdr->nscount);
    w.u16(dhdr->arcount);
    for (struct rr *q = dhdr->questions; q != nullptr; q = q->next) {
        w.name(q->name, true);
        w.u16(static_cast<uint16>(q->type));
        w.u16(static_cast<uint16>(q->rclass));
    }
    struct rr *lists[3] = {dhdr->answers, dhdr->authority, dhdr->additional};
    for (struct rr *l : lists)
        for (struct rr *rrp = l; rrp != nullptr; rrp = rrp->next)
            write_record(w, rrp);
    return w.overflow ? -1 : w.len;
}

// Builds a query for the first record in the list that is not marked RR_INQUERY, or returns -1
// when there is none. A query for "example.com" takes 12 bytes of header, 13 of name and 4 of type
// and class, 29 in all.
int dns_makequery(int op, const struct rr *srrp, uint8_t *buffer, int buflen, uint16 id) {
    while (srrp != nullptr && srrp->source == RR_INQUERY)
        srrp = srrp->next;
    if (srrp == nullptr)
        return -1;
    writer w{buffer, buflen, 0, false, {}};
    w.u16(id);
    // The opcode sits in bits 11 to 14; 0x0100 is the same recursion-desired bit that htondomain
    // sets from rd.
    w.u16(static_cast<uint16>(((op & 0xf) << 11) | 0x0100));
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    // With a single name in the message there is nothing to point back to, so no dictionary is
    // kept.
    w.name(srrp->name, false);
    w.u16(static_cast<uint16>(srrp->type));
    w.u16(static_cast<uint16>(srrp->rclass));
    return w.overflow ? -1 : w.len;
}

// ---- trace dump ----

static void dump_list(int s, const char *title, uint16 count, const struct rr *list) {
    // Prints the header's count beside the records actually in the list.
    usprintf(s, "%u %s:\n", static_cast<unsigned>(count), title);
    for (; list != nullptr; list = list->next)
        put_rr(s, list);
}

// The round-trip time is printed as an unsigned 32-bit value, so a negative rtt appears as a very
// large number.
void dumpdomain_s(int s, const struct dhdr *dhdr, int32 rtt) {
    usprintf(s, "response id %u (rtt %lu ms) qr %u opcode %u aa %u tc %u rd %u ra %u rcode %u\n",
             static_cast<unsigned>(dhdr->id), static_cast<unsigned long>(static_cast<uint32>(rtt)),
             dhdr->qr, dhdr->opcode, dhdr->aa, dhdr->tc, dhdr->rd, dhdr->ra, dhdr->rcode);
    usprintf(s, "%u questions:\n", static_cast<unsigned>(dhdr->qdcount));
    for (const struct rr *q = dhdr->questions; q != nullptr; q = q->next)
        usprintf(s, "%s type %s class %u\n", q->name, dtype(q->type),
                 static_cast<unsigned>(static_cast<uint16>(q->rclass)));
    dump_list(s, "answers", dhdr->ancount, dhdr->answers);
    dump_list(s, "authority", dhdr->nscount, dhdr->authority);
    dump_list(s, "additional", dhdr->arcount, dhdr->additional);
}

void dumpdomain(const struct dhdr *dhdr, int32 rtt) {
    // Without a current process there is no output socket to take, and -1 is passed instead.
    dumpdomain_s(Curproc != nullptr ? Curproc->output : -1, dhdr, rtt);
}

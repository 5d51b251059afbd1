// The station table (who was heard, on which interface, by which path) and
// the duplicate table.
//
// The table keeps its entries in an array in the order they were first
// stored, as the listings show them; a hash index finds an entry by address
// (and type) and a list threaded through the entries in order of their last
// update gives the least recently heard one to overwrite when the table is
// full. Both stay O(1) per packet with tens of thousands of stations.
#include <cctype>
#include <cstring>
#include <new>
#include <unordered_map>

#include "aprs/aprs.h"
#include "iface/iface.h"
#include "kernel/kernel.h"
#include "socket/sockio.h"

APRSHRD *aprshrd = nullptr;
int maxaprshrd = 0;
APRSHRD *lastrec = nullptr;
static int topcnt = 0;
static int32_t Oldest = -1, Newest = -1;
static std::unordered_map<uint64_t, int32_t> *Index = nullptr;

// Call characters and SSID (the bits that make an address) and the type.
static uint64_t hrd_key(const char *addr, int dti) {
    uint64_t k = 0;
    for (int i = 0; i < ALEN; i++)
        k = (k << 8) | (static_cast<uint8_t>(addr[i]) & 0xfe);
    k = (k << 4) | ((static_cast<uint8_t>(addr[ALEN]) & AX_SSID) >> 1);
    return (k << 8) | static_cast<uint8_t>(dti);
}

static void unlink_lru(int32_t i) {
    APRSHRD &e = aprshrd[i];
    if (e.older >= 0)
        aprshrd[e.older].newer = e.newer;
    else
        Oldest = e.newer;
    if (e.newer >= 0)
        aprshrd[e.newer].older = e.older;
    else
        Newest = e.older;
    e.older = e.newer = -1;
}

static void push_newest(int32_t i) {
    APRSHRD &e = aprshrd[i];
    e.older = Newest;
    e.newer = -1;
    if (Newest >= 0)
        aprshrd[Newest].newer = i;
    else
        Oldest = i;
    Newest = i;
}

int init_aprshrd(int hsize) {
    delete[] aprshrd;
    delete Index;
    aprshrd = nullptr;
    Index = nullptr;
    maxaprshrd = topcnt = 0;
    lastrec = nullptr;
    Oldest = Newest = -1;
    if (hsize <= 0)
        return 0;
    // Deliberate: the table is fed from the air; its size has a ceiling.
    if (hsize > APRS_HSIZE_MAX)
        hsize = APRS_HSIZE_MAX;
    aprshrd = new (std::nothrow) APRSHRD[hsize];
    if (aprshrd == nullptr)
        return -1;
    Index = new std::unordered_map<uint64_t, int32_t>;
    Index->reserve(static_cast<size_t>(hsize));
    maxaprshrd = hsize;
    return 0;
}

static void fill(APRSHRD &e, const struct ax25 *hdr, struct iface *iface) {
    e.last = time(nullptr);
    e.iface_name = iface != nullptr ? iface->name : nullptr;
    e.flags = 0;
    e.ndigis = hdr->ndigis < 0 ? 0 : (hdr->ndigis > MAXDIGIS ? MAXDIGIS : hdr->ndigis);
    memcpy(e.digis, hdr->digis, sizeof e.digis);
    for (int i = 0; i < e.ndigis; i++) {
        // has-repeated as received: before nextdigi, or H bit on the air
        if (i < hdr->nextdigi)
            e.digis[i][ALEN] |= AX_HBIT;
    }
}

void update_aprshrd(const struct ax25 *hdr, struct iface *iface, int dti) {
    if (aprshrd == nullptr || hdr == nullptr)
        return;
    const char kdti = dtiheard ? static_cast<char>(dti) : ' ';
    const uint64_t key = hrd_key(hdr->source, kdti);
    auto it = Index->find(key);
    int32_t i;
    if (it != Index->end()) {
        i = it->second;
        aprshrd[i].packets++;
        unlink_lru(i);
    } else {
        if (topcnt < maxaprshrd) {
            i = topcnt++;
        } else {
            i = Oldest; // least recently heard
            unlink_lru(i);
            Index->erase(hrd_key(aprshrd[i].callsign, aprshrd[i].dti));
        }
        APRSHRD &e = aprshrd[i];
        memcpy(e.callsign, hdr->source, ADDR_LEN);
        e.dti = kdti;
        e.packets = 1;
        Index->emplace(key, i);
    }
    fill(aprshrd[i], hdr, iface);
    push_newest(i);
    lastrec = &aprshrd[i];
}

const char *iface_hrd_on(const char *callsign) {
    if (aprshrd == nullptr || callsign == nullptr)
        return nullptr;
    // Any type: the most recently heard entry of this address.
    const APRSHRD *best = nullptr;
    if (!dtiheard) {
        auto it = Index->find(hrd_key(callsign, ' '));
        if (it != Index->end())
            best = &aprshrd[it->second];
    } else {
        for (int d = 0; d < 256; d++) {
            auto it = Index->find(hrd_key(callsign, static_cast<char>(d)));
            if (it != Index->end() && (best == nullptr || aprshrd[it->second].last > best->last))
                best = &aprshrd[it->second];
        }
    }
    return best != nullptr ? best->iface_name : nullptr;
}

int get_topcnt(void) { return topcnt; }

void set_last_optout(void) {
    if (lastrec != nullptr)
        lastrec->flags |= 1;
}

// A detached interface's name must not outlive it.
static void hrd_forget(struct iface *ifp) {
    for (int i = 0; i < topcnt; i++)
        if (aprshrd[i].iface_name == ifp->name)
            aprshrd[i].iface_name = nullptr;
}
static const int Hrd_hook = (if_detach_hook(hrd_forget), 0);

static std::string lower_call(const char *addr, bool star) {
    char buf[AXBUF];
    std::string s = pax25(buf, addr);
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (star && (static_cast<uint8_t>(addr[ALEN]) & AX_HBIT))
        s += '*';
    return s;
}

static std::string other_info(const APRSHRD &e) {
    std::string s;
    if (e.iface_name != nullptr && (aprs_port == nullptr || strcasecmp(e.iface_name, aprs_port) != 0))
        s = std::string("I ") + e.iface_name;
    if (e.ndigis > 0) {
        if (!s.empty())
            s += ", ";
        s += "P";
        for (int i = 0; i < e.ndigis; i++)
            s += " " + lower_call(e.digis[i], true);
    }
    return s.empty() ? "-" : s;
}

std::string aprshrd_text(void) {
    if (aprshrd == nullptr)
        return "\nAPRS heard table not configured\n\n";
    if (topcnt == 0)
        return "\nNo APRS traffic heard so far\n\n";
    std::string out = "\nAPRS traffic heard:\nCallsign      DTI     Since     Pkts  Other Info (I=Interface, P=Path)\n";
    const time_t now = time(nullptr);
    char buf[128];
    for (int i = 0; i < topcnt; i++) {
        const APRSHRD &e = aprshrd[i];
        const std::string call = lower_call(e.callsign, false);
        if (dtiheard)
            snprintf(buf, sizeof buf, "%-15.15s%c    ", call.c_str(), e.dti);
        else
            snprintf(buf, sizeof buf, "%-14.14sn/a   ", call.c_str());
        out += buf;
        snprintf(buf, sizeof buf, "%s  %-4d  ", tformat(static_cast<int32>(now - e.last)), e.packets);
        out += buf;
        out += other_info(e);
        out += "\n";
    }
    out += "\n";
    return out;
}

void display_aprshrd(void) {
    const std::string s = aprshrd_text();
    tprintf("%s", s.c_str());
}

int build_14501_aprshrd(std::string &buf) {
    const size_t start = buf.size();
    if (aprshrd == nullptr) {
        buf += "<h4>APRS heard table not configured</h4>";
    } else if (topcnt == 0) {
        buf += "<h4>No APRS traffic heard so far</h4>";
    } else {
        buf += "<h4>APRS Traffic Heard</h4><table border=1 cellpadding=3 bgcolor=\"#00ddee\"><tr><td>Callsign</td><td>DTI</td><td>Since</td><td>Pkts</td><td>Other Info (I=Interface, P=Path)</td></tr>";
        const time_t now = time(nullptr);
        char tmp[160];
        for (int i = 0; i < topcnt; i++) {
            const APRSHRD &e = aprshrd[i];
            const std::string call = lower_call(e.callsign, false);
            buf += "<tr><td>";
            if (locator != nullptr)
                buf += std::string("<a href=\"") + locator + call + "\">" + call + "</a>";
            else
                buf += call;
            buf += "</td><td>";
            if (dtiheard)
                buf += e.dti;
            else
                buf += "n/a";
            snprintf(tmp, sizeof tmp, "</td><td>%s</td><td>%d</td><td>",
                     tformat(static_cast<int32>(now - e.last)), e.packets);
            buf += tmp;
            buf += other_info(e);
            buf += "</td></tr>";
        }
        buf += "</table><br>";
    }
    return static_cast<int>(buf.size() - start);
}

// --- duplicates ---

static const uint16_t *fcstab(void) {
    static uint16_t tab[256];
    static bool done = false;
    if (!done) {
        for (unsigned b = 0; b < 256; b++) {
            unsigned v = b;
            for (int i = 0; i < 8; i++)
                v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
            tab[b] = static_cast<uint16_t>(v);
        }
        done = true;
    }
    return tab;
}

uint16_t aprs_fcs(const void *data, size_t len, uint16_t fcs) {
    const uint16_t *tab = fcstab();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ tab[(fcs ^ p[i]) & 0xff]);
    return fcs;
}

struct DUPTBL {
    int16_t checksum; // 0: free
    time_t last;
    time_t expires;   // last + the caller's window
    uint64_t seq;     // order of storing: the oldest goes first when full
};
static uint64_t Dupseq;
static DUPTBL duptbl[APRS_DUPS];

void aprs_dup_clear(void) { memset(duptbl, 0, sizeof duptbl); }

int aprs_dup(const char *callsign, const char *payload, int age_seconds) {
    uint16_t fcs = 0xffff;
    if (callsign != nullptr)
        fcs = aprs_fcs(callsign, strlen(callsign), fcs);
    if (payload != nullptr)
        fcs = aprs_fcs(payload, strlen(payload), fcs);
    int16_t sum = static_cast<int16_t>(~fcs);
    if (sum == 0)
        sum = 1; // 0 marks a free entry
    const time_t now = time(nullptr);
    int freeslot = -1, oldest = -1;
    // Deliberate: every expired entry is freed on each call and a full
    // table gives up its oldest entry, so suppression never stops working.
    for (int i = 0; i < APRS_DUPS; i++) {
        DUPTBL &d = duptbl[i];
        if (d.checksum != 0 && now >= d.expires)
            d.checksum = 0;
        if (d.checksum == 0) {
            if (freeslot < 0)
                freeslot = i;
            continue;
        }
        if (d.checksum == sum) {
            if (now - d.last < age_seconds)
                return 1;
            d = {sum, now, now + age_seconds, ++Dupseq}; // seen again after its window: re-armed
            return 0;
        }
        if (oldest < 0 || d.seq < duptbl[oldest].seq)
            oldest = i;
    }
    if (freeslot < 0) {
        aprslog(-1, "warning - duplicate table full, oldest entry dropped");
        freeslot = oldest;
    }
    duptbl[freeslot] = {sum, now, now + age_seconds, ++Dupseq};
    return 0;
}

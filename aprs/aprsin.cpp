// RF ingest: each UI text frame heard becomes one TNC2 line
// ("SRC>DEST,DIGI*,...:info") sent to the internal port 93, where the
// gateway takes it. Also the settings, the callsign lists and the type
// checks the gateway shares.
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "aprs/aprs.h"
#include "ax25/ax25.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Turns AX.25 frames into gateway text. A frame arrives through processing_hook; aprs_processing
// copies its bytes, aprs_rfline checks and formats them, and aprs_send passes the line on by UDP.
// aprs_rfline answers an empty string for a refused frame and counts the reason in Aprs_drops, so
// a caller needs no error code beyond the opt-out flag. The settings at the top are plain globals
// that steer these steps, above all logon_callsign, without which no frame is processed. The hooks
// are installed during static initialisation, before main runs.
char *logon_callsign = nullptr;
char *lwrlogoncall = nullptr;
char Aprscall[ADDR_LEN];
char *aprs_port = nullptr;
char *aprsdestcall = k_strdup("DOD116");
// Zero means not known yet; aprs_send fills it from Ip_addr on the first send that finds an
// address, and keeps that value afterwards.
unsigned long internal_hostid = 0;
char *aprs_contact = nullptr;
char aprs_contact_type = 't';
char *locator = nullptr;
int aprs_debug = 0, aprs_badpackets = 0, monitor_aprsnet = 0, aprs_poe = 1, dtiheard = 1,
    bconlyifhrd = 1, aprsdigi = 0;
int emailmode = MMODE_LOCAL, micemode = MICE_PASSTHRU;
long aprs_is_timeout = 600;
const char *const notdef = "not defined";
// Each list is an array of strings ended by a null pointer. A list that is still null matches
// nobody, so by default no call is allowed and none is banned.
char **fwdtorf, **bantorf, **ignorerf, **postorf, **stattorf, **wxtorf, **ip45845;

// Indexed by the APRSD_ reasons. Null or too short frames are turned away by aprs_rfline without
// being counted.
uint32_t Aprs_drops[APRSD_N];
uint32_t Aprs_sent;

// buf must hold FNAME_MAX + 1 bytes. With a spool directory of "/spool" and the name "x" the
// result is "/spool/aprs/x"; a null name gives the directory itself, "/spool/aprs".
char *getaprsdir(char *buf, const char *name) {
    snprintf(buf, FNAME_MAX + 1, "%s/aprs%s%s", Spoolqdir != nullptr ? Spoolqdir : ".", name != nullptr ? "/" : "",
             name != nullptr ? name : "");
    return buf;
}

const char *getaprsdestcall(void) { return aprsdestcall; }
// Gives printable text even when no callsign is set, so the result cannot be used to test whether
// one is; test logon_callsign for that.
const char *getlogoncall(void) { return logon_callsign != nullptr ? logon_callsign : notdef; }

// --- callsign lists ---

int callsign_in_list(char **list, const char *call) {
    // An entry matches when it is used up before a mismatch, so it works as a prefix, without
    // regard to case, and "*" stands for exactly one character. "VE3" matches "VE3ABC" and "VE*A"
    // does too, but "VE3*" does not match plain "VE3". An empty entry matches any call.
    if (list == nullptr || call == nullptr)
        return 0;
    for (; *list != nullptr; list++) {
        const char *e = *list, *c = call;
        for (; *e != '\0'; e++, c++) {
            if (*c == '\0')
                break; // entry longer than the call ("*" facing the end too)
            if (*e != '*' && toupper(static_cast<unsigned char>(*e)) != toupper(static_cast<unsigned char>(*c)))
                break;
        }
        if (*e == '\0')
            return 1;
    }
    return 0;
}
int callsign_allowed(const char *call) { return callsign_in_list(fwdtorf, call); }
int callsign_banned(const char *call) { return callsign_in_list(bantorf, call); }
int callsign_ignored(const char *call) { return callsign_in_list(ignorerf, call); }
int callsign_can_pos(const char *call) { return callsign_in_list(postorf, call); }
int callsign_can_stat(const char *call) { return callsign_in_list(stattorf, call); }
int callsign_can_wx(const char *call) { return callsign_in_list(wxtorf, call); }
int ip_allow_45845(const char *ip) { return callsign_in_list(ip45845, ip); }

// --- type indicators ---

int valid_dti(int c) {
    // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out
    // first.
    if (c != '\0' && strchr("!#$%*/:;<=>?@T_", c) != nullptr)
        return 1;
    // These four types pass only in pass-through mode. In convert mode a decoded frame does not
    // come here, as aprs_rfline takes the type from the converted text.
    if (c == 0x1c || c == 0x1d || c == 0x27 || c == 0x60)
        return micemode == MICE_PASSTHRU;
    return 0;
}

// data starts after the type character and len may be 0, so the length is tested before any byte
// is read. "T#005" passes because "#0" follows the T; "Tx" fails. Types other than T and @ pass
// unchecked.
int valid_dti_data(int c, const char *data, int len) {
    bool ok = true;
    if (c == 'T')
        ok = len >= 2 && data[0] == '#' && isdigit(static_cast<unsigned char>(data[1]));
    else if (c == '@')
        ok = len >= 1 && isdigit(static_cast<unsigned char>(data[0]));
    if (!ok && aprs_badpackets)
        aprslog(-1, "DTI %c, Bad Data [%.*s]", c, len, data);
    return ok;
}

// The same guard against strchr matching the terminating NUL as in valid_dti.
int dti_pos_or_stat(int c) { return c != '\0' && strchr("!/=>@", c) != nullptr; }

// --- the line ---

static void append_call(std::string &s, const char *addr) {
    char buf[AXBUF];
    s += pax25(buf, addr);
}

// ",CALL[*]" per digipeater; true when the path opts out of gating.
static bool process_digis(std::string &s, const struct ax25 *hdr) {
    static char nogate[ADDR_LEN], rfonly[ADDR_LEN];
    // The two marker addresses are built on the first call and kept. A filled address cannot start
    // with a zero byte, so nogate[0] tells whether this was done.
    if (nogate[0] == 0) {
        setcall(nogate, "NOGATE");
        setcall(rfonly, "RFONLY");
    }
    bool optout = false;
    for (int i = 0; i < hdr->ndigis && i < MAXDIGIS; i++) {
        s += ',';
        append_call(s, hdr->digis[i]);
        // A star marks a digipeater that has already repeated the frame, known by its position
        // before nextdigi or by its own H bit. With nextdigi at 1, a path of A and B becomes
        // ",A*,B".
        if (i < hdr->nextdigi || (static_cast<uint8_t>(hdr->digis[i][ALEN]) & AX_HBIT))
            s += '*';
        if (addreq(hdr->digis[i], nogate) || addreq(hdr->digis[i], rfonly))
            optout = true;
    }
    return optout;
}

static void format_POE_call(std::string &s) {
    // Adds the gateway's own call and the "I" marker after the digipeaters, so this must run after
    // process_digis and before the colon.
    if (aprs_poe && logon_callsign != nullptr) {
        s += ',';
        s += logon_callsign;
        s += ",I";
    }
}

// Destination text without blanks, SSID ignored.
static bool dest_begins(const char *addr, const char *prefix) {
    const size_t n = strlen(prefix);
    for (size_t i = 0; i < n; i++) {
        // A prefix longer than the address field cannot match, and reading on would leave the
        // callsign characters.
        if (i >= ALEN)
            return false;
        // AX.25 keeps callsign characters shifted left by one bit: "A" is 0x41 and is stored as
        // 0x82, so the byte is shifted back before comparing.
        if ((static_cast<uint8_t>(addr[i]) >> 1) != static_cast<uint8_t>(toupper(static_cast<unsigned char>(prefix[i]))))
            return false;
    }
    return true;
}

// Call characters that can stand in a line: printable, no separators;
// blanks only as the padding at the end.
static bool printable_call(const char *addr) {
    bool pad = false;
    for (int i = 0; i < ALEN; i++) {
        const uint8_t c = static_cast<uint8_t>(addr[i]) >> 1;
        if (c == ' ') {
            pad = true;
            continue;
        }
        // Once a blank was seen, any other character means a blank inside the call, which is
        // refused. The listed separators are those that structure the line itself.
        if (pad || c < 0x21 || c > 0x7e || c == '>' || c == ',' || c == ':' || c == '*')
            return false;
    }
    return true;
}

// Covers every address that aprs_rfline may write, with the same MAXDIGIS bound as process_digis.
static bool printable_calls(const struct ax25 *hdr) {
    if (!printable_call(hdr->source) || !printable_call(hdr->dest))
        return false;
    for (int i = 0; i < hdr->ndigis && i < MAXDIGIS; i++)
        if (!printable_call(hdr->digis[i]))
            return false;
    return true;
}

// Returns the finished line with its newline, or an empty string when the frame is not to be
// gated. The checks run in a fixed order and the first that fails decides which drop counter goes
// up. optout may be null; otherwise it is cleared at the start and set only for an opt-out.
std::string aprs_rfline(const struct ax25 *hdr, struct iface *iface, const uint8_t *frame,
                        size_t len, int *optout) {
    if (optout != nullptr)
        *optout = 0;
    // The control and PID bytes come first, so 3 is the least length that leaves an information
    // byte.
    if (hdr == nullptr || frame == nullptr || len < 3)
        return "";
    if (len > APRS_LINE)
        len = APRS_LINE;
    // Deliberate: an address holding a control byte or a separator would
    // forge or cut the line; such a frame is dropped.
    if (!printable_calls(hdr)) {
        Aprs_drops[APRSD_BADCALL]++;
        return "";
    }
    char conv[MICE_OUT];
    conv[0] = '\0';
    // The decoder also runs in pass-through mode: its text goes unused there, but its result lets
    // the frame past the destination test below, as a Mic-E destination holds data rather than a
    // tocall.
    const int mice = micemode != MICE_IGNORE && aprs_mice(hdr->dest, frame, len, conv);
    // Deliberate: the information field ends at its first CR, LF or NUL,
    // so a frame cannot smuggle a second line (or a cut one) upstream.
    const char *info = reinterpret_cast<const char *>(frame + 2);
    size_t ilen = len - 2;
    for (size_t i = 0; i < ilen; i++) {
        if (info[i] == '\r' || info[i] == '\n' || info[i] == '\0') {
            ilen = i;
            break;
        }
    }
    const bool ours = Aprscall[0] != 0 && addreq(hdr->source, Aprscall);

    std::string s;
    append_call(s, hdr->source);
    s += '>';
    int dti;
    if (mice && micemode == MICE_CONVERT) {
        dti = conv[0];
        // The frame's own destination was consumed by the conversion, so the converted line
        // carries our tocall instead.
        s += aprsdestcall;
    } else {
        // Deliberate: our own tocall is recognised, so peers of this kind
        // are heard as APRS stations too.
        if (!dest_begins(hdr->dest, "AP") && !dest_begins(hdr->dest, "BE") &&
            !dest_begins(hdr->dest, "ID") && !mice &&
            !(aprsdestcall != nullptr && dest_begins(hdr->dest, aprsdestcall))) {
            Aprs_drops[APRSD_NOTAPRS]++;
            return "";
        }
        // The test for an empty field must come first; it protects both info[0] and the length
        // ilen - 1.
        if (ilen == 0 || !valid_dti(static_cast<uint8_t>(info[0])) ||
            !valid_dti_data(static_cast<uint8_t>(info[0]), info + 1, static_cast<int>(ilen - 1))) {
            Aprs_drops[APRSD_BADDTI]++;
            return "";
        }
        dti = static_cast<uint8_t>(info[0]);
        append_call(s, hdr->dest);
    }
    // Deliberate: our own frames are never gated, converted or not.
    if (ours) {
        if (aprs_debug)
            aprslog(-1, "dropping a packet originated by us");
        Aprs_drops[APRSD_OURS]++;
        return "";
    }
    // Done before the opt-out test, so a station that refuses gating still enters the heard list,
    // while our own and malformed frames do not.
    update_aprshrd(hdr, iface, dti);
    if (process_digis(s, hdr)) {
        set_last_optout();
        if (aprs_debug) {
            char buf[AXBUF];
            aprslog(-1, "User [%s] opted out", pax25(buf, hdr->source));
        }
        Aprs_drops[APRSD_OPTOUT]++;
        if (optout != nullptr)
            *optout = 1;
        return "";
    }
    format_POE_call(s);
    s += ':';
    if (mice && micemode == MICE_CONVERT)
        s += conv;
    else
        s.append(info, ilen);
    // Leaves room for the newline, so the whole line is at most APRS_LINE bytes.
    if (s.size() > APRS_LINE - 1)
        s.resize(APRS_LINE - 1);
    s += '\n';
    return s;
}

// Returns 0 when the datagram was accepted and -1 otherwise, counting each failure under
// APRSD_SEND. len is narrowed to 16 bits for qdata, so callers must keep it within that range.
int aprs_send(const char *data, int len) {
    if (internal_hostid == 0 && Ip_addr != 0)
        internal_hostid = static_cast<uint32_t>(Ip_addr); // remembered
    if (internal_hostid == 0 || data == nullptr || len <= 0) {
        Aprs_drops[APRSD_SEND]++;
        return -1;
    }
    struct socket lsock = {0, APRS_SRCPORT};
    struct socket fsock = {static_cast<int32>(internal_hostid), UDP_APRS_IS};
    struct mbuf *bp = qdata(data, static_cast<uint16_t>(len));
    if (send_udp(&lsock, &fsock, 0, 0, bp, 0, 0, 0) == 0) {
        Aprs_drops[APRSD_SEND]++;
        return -1;
    }
    Aprs_sent++;
    return 0;
}

// Returns 1 when a line was built or the sender opted out, else 0. A failed send still returns 1;
// it shows only in the drop counter.
int aprs_processing(struct ax25 *hdr, struct iface *iface, struct mbuf *bp) {
    // The gateway is configured by its logon callsign; until then frames
    // are not turned into lines at all.
    if (logon_callsign == nullptr || hdr == nullptr || bp == nullptr)
        return 0;
    uint8_t buf[APRS_LINE];
    struct mbuf *dup = nullptr;
    // Works on a duplicate of at most APRS_LINE bytes because pullup consumes what it reads, and
    // the caller goes on using bp.
    const uint16_t n = dup_p(&dup, bp, 0, APRS_LINE);
    if (dup == nullptr) {
        aprslog(-1, "aprs_processing, dup_p failed, len %d", len_p(bp));
        return 0;
    }
    pullup(&dup, buf, n);
    free_p(dup);
    int optout = 0;
    const std::string line = aprs_rfline(hdr, iface, buf, n, &optout);
    if (line.empty())
        return optout;
    aprs_send(line.data(), static_cast<int>(line.size()));
    return 1;
}

// --- the log ---

FILE *aprsLogfp = nullptr;
char *aprslogname = nullptr;

// Does nothing while no log file is open. A non-negative s adds the peer name of that socket;
// callers without a connection pass -1.
void aprslog(int s, const char *fmt, ...) {
    if (aprsLogfp == nullptr)
        return;
    time_t now = time(nullptr);
    char tbuf[32];
    ctime_r(&now, tbuf);
    // ctime_r ends its text with a newline, which would split the log entry.
    tbuf[strcspn(tbuf, "\n")] = '\0';
    fputs(tbuf, aprsLogfp);
    if (s >= 0) {
        char peer[4 * SOCKSIZE] = {}; // zero-filled: a cut name still ends inside
        int plen = sizeof(peer) - 1;
        if (k_getpeername(s, peer, &plen) != -1) {
            const char *name = psocket(peer);
            if (name != nullptr)
                fprintf(aprsLogfp, " %s", name);
        }
    }
    fputs(" - ", aprsLogfp);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(aprsLogfp, fmt, ap);
    va_end(ap);
    fputs("\n", aprsLogfp);
    // Flushed per entry, so entries already written survive a crash of the program.
    fflush(aprsLogfp);
}

// --- hooks ---

static int digi_hook(struct ax25 *hdr, char *target, int *nomark, struct mbuf *bp) {
    return aprs_digi(hdr, target, nomark, bp);
}
static void processing_hook(struct ax25 *hdr, struct iface *iface, struct mbuf *bp) {
    aprs_processing(hdr, iface, bp);
}

void aprs_init(void) {
    Ax25_hooks.aprs_processing = processing_hook;
    Ax25_hooks.aprs_digi = digi_hook;
}
// The comma expression exists for its side effect: initialising this constant runs aprs_init.
static const bool Aprs_registered = (aprs_init(), true);

// Fuzz target: arbitrary frames through Mic-E decoding and the RF ingest
// line builder (position parser, type checks, station table, duplicate
// table, digipeater). Input: 7 destination bytes, then the frame from its
// control byte. A converted report must be one printable line that the
// decoder's own ranges bound; an ingest line must be one line, at most
// APRS_LINE bytes, ending in its only newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aprs/aprs.h"
#include "kernel/mbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        init_aprshrd(16);
        logon_callsign = strdup("N0GW");
        setcall(Aprscall, "N0GW");
        aprsdigi = 1;
        return true;
    }();
    (void)once;
    if (size < ADDR_LEN)
        return 0;
    struct ax25 hdr{};
    memcpy(hdr.dest, data, ADDR_LEN);
    setcall(hdr.source, "N1FZ");
    hdr.ndigis = size > ADDR_LEN ? data[ADDR_LEN] % (MAXDIGIS + 1) : 0;
    for (int i = 0; i < hdr.ndigis; i++)
        setcall(hdr.digis[i], i % 2 ? "WIDE2-2" : "RFONLY");
    hdr.nextdigi = hdr.ndigis / 2;
    const uint8_t *frame = data + ADDR_LEN;
    const size_t len = size - ADDR_LEN;

    char out[MICE_OUT];
    out[0] = '\0';
    if (aprs_mice(hdr.dest, frame, len, out, 1)) {
        const size_t n = strlen(out);
        if (n < 40 || n >= MICE_OUT)
            abort();
        for (size_t i = 0; i < n; i++)
            if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7f)
                abort();
        if (out[0] != '!' && out[0] != '=')
            abort();
    }
    for (int mode : {MICE_IGNORE, MICE_PASSTHRU, MICE_CONVERT}) {
        micemode = mode;
        dtiheard = mode & 1;
        int optout;
        const std::string l = aprs_rfline(&hdr, nullptr, frame, len, &optout);
        if (!l.empty()) {
            if (l.size() > APRS_LINE || l.back() != '\n' || l.find_first_of("\r\n") != l.size() - 1 ||
                l.find('\0') != std::string::npos)
                abort();
        }
    }
    if (len > 0 && len < 65535) {
        struct mbuf *bp = qdata(frame, static_cast<uint16_t>(len));
        int nomark;
        if (hdr.ndigis > 1)
            aprs_digi(&hdr, hdr.digis[1], &nomark, bp);
        free_p(bp);
    }
    return 0;
}

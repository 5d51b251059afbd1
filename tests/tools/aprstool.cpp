// APRS decoding driven from outside: the Mic-E comparison with other
// decoders and the throughput benchmark feed it AX.25 frames in hex, one a
// line (address field, control, PID, information).
//
//   aprstool mice         each frame -> "1 <plain position>" or "0"
//   aprstool bench N      N passes over the frames through decoding, the
//                         station table (50,000 stations first) and the
//                         RF gating checks; prints lines and seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "aprs/aprs.h"
#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"

namespace {

struct Frame {
    struct ax25 hdr;
    std::string body; // control byte on
};

bool parse(const std::string &hex, Frame &f) {
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    struct mbuf *bp = qdata(raw.data(), static_cast<uint16_t>(raw.size()));
    if (ntohax25(&f.hdr, &bp) < 0) {
        free_p(bp);
        return false;
    }
    f.body.resize(len_p(bp));
    pullup(&bp, f.body.data(), static_cast<uint16_t>(f.body.size()));
    free_p(bp);
    return true;
}

std::vector<Frame> read_frames() {
    std::vector<Frame> v;
    std::string line;
    while (std::getline(std::cin, line)) {
        Frame f{};
        if (parse(line, f))
            v.push_back(std::move(f));
    }
    return v;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2)
        return 2;
    if (strcmp(argv[1], "mice") == 0) {
        std::string line;
        while (std::getline(std::cin, line)) {
            Frame f{};
            char out[MICE_OUT] = "";
            if (parse(line, f) &&
                aprs_mice(f.hdr.dest, reinterpret_cast<const uint8_t *>(f.body.data()), f.body.size(), out, 1))
                printf("1 %s\n", out);
            else
                printf("0\n");
        }
        return 0;
    }
    if (strcmp(argv[1], "bench") == 0) {
        const int passes = argc > 2 ? atoi(argv[2]) : 1;
        std::vector<Frame> frames = read_frames();
        logon_callsign = strdup("N0GW");
        setcall(Aprscall, "N0GW");
        micemode = MICE_CONVERT;
        init_aprshrd(50000);
        // 50,000 other stations heard first, so every lookup faces a full table.
        struct ax25 h{};
        for (int i = 0; i < 50000; i++) {
            char call[10];
            snprintf(call, sizeof call, "Q%c%c%c%c", 'A' + i % 26, 'A' + i / 26 % 26, 'A' + i / 676 % 26,
                     '0' + i / 17576 % 10);
            setcall(h.source, call);
            update_aprshrd(&h, nullptr, '!');
        }
        static char ign[] = "N0IGN";
        static char *ignore[] = {ign, nullptr};
        ignorerf = ignore;
        size_t gated = 0, lines = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int p = 0; p < passes; p++) {
            for (const Frame &f : frames) {
                int optout;
                const std::string l = aprs_rfline(&f.hdr, nullptr, reinterpret_cast<const uint8_t *>(f.body.data()),
                                                  f.body.size(), &optout);
                lines++;
                if (!l.empty() && !callsign_ignored(l.c_str()))
                    gated++;
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("lines %zu gated %zu seconds %.6f table %d\n", lines, gated, secs, get_topcnt());
        return 0;
    }
    return 2;
}

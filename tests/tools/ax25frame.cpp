// ax25frame: one AX.25 frame, built with the station's own encoder, for
// tests that hand it to an independent decoder.
//
// Reads one line of words from stdin and writes the raw frame (address
// field, control, PID, information; no flags, no FCS) to stdout:
//
//   dest=CALL source=CALL [via=DIGI[*],DIGI...] cr=cmd|rsp|v1 ctl=HEX
//   [pid=HEX] [info=TEXT TO THE END OF THE LINE]
//
// A "*" marks a digipeater that has already repeated the frame; marked ones
// come first. Exit status 2 and a message on stderr for bad input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"

static int fail(const std::string &why)
{
    std::cerr << "ax25frame: " << why << "\n";
    return 2;
}

static bool hex_byte(const std::string &s, int *out)
{
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 16);
    if (s.empty() || *end != '\0' || v < 0 || v > 0xff)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int main()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return fail("no input");
    std::string info;
    bool have_info = false;
    if (size_t at = line.find("info="); at != std::string::npos) {
        info = line.substr(at + 5);
        line.erase(at);
        have_info = true;
    }

    struct ax25 hdr = {};
    bool have_dest = false, have_source = false, have_cr = false, have_ctl = false;
    int ctl = 0, pid = -1;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
        size_t eq = w.find('=');
        if (eq == std::string::npos)
            return fail("not key=value: " + w);
        std::string key = w.substr(0, eq), val = w.substr(eq + 1);
        if (key == "dest") {
            if (setcall(hdr.dest, val.c_str()) != 0)
                return fail("bad dest " + val);
            have_dest = true;
        } else if (key == "source") {
            if (setcall(hdr.source, val.c_str()) != 0)
                return fail("bad source " + val);
            have_source = true;
        } else if (key == "via") {
            std::istringstream digis(val);
            std::string d;
            while (std::getline(digis, d, ',')) {
                if (hdr.ndigis == MAXDIGIS)
                    return fail("too many digipeaters");
                bool repeated = !d.empty() && d.back() == '*';
                if (repeated)
                    d.pop_back();
                if (repeated && hdr.nextdigi != hdr.ndigis)
                    return fail("repeated digipeaters must come first");
                if (setcall(hdr.digis[hdr.ndigis], d.c_str()) != 0)
                    return fail("bad digipeater " + d);
                hdr.ndigis++;
                if (repeated)
                    hdr.nextdigi++;
            }
        } else if (key == "cr") {
            if (val == "cmd")
                hdr.cmdrsp = AX_COMMAND;
            else if (val == "rsp")
                hdr.cmdrsp = AX_RESPONSE;
            else if (val == "v1")
                hdr.cmdrsp = AX_UNKNOWN;
            else
                return fail("cr must be cmd, rsp or v1");
            have_cr = true;
        } else if (key == "ctl") {
            if (!hex_byte(val, &ctl))
                return fail("bad ctl " + val);
            have_ctl = true;
        } else if (key == "pid") {
            if (!hex_byte(val, &pid))
                return fail("bad pid " + val);
        } else {
            return fail("unknown key " + key);
        }
    }
    if (!have_dest || !have_source || !have_cr || !have_ctl)
        return fail("dest, source, cr and ctl are required");
    if (have_info && pid < 0)
        return fail("info needs a pid");

    std::string tail(1, static_cast<char>(ctl));
    if (pid >= 0)
        tail += static_cast<char>(pid);
    tail += info;
    if (tail.size() > 4096)
        return fail("frame too long");
    struct mbuf *bp = htonax25(&hdr, qdata(tail.data(), static_cast<uint16_t>(tail.size())));
    if (bp == nullptr)
        return fail("encoder refused the header");
    int rc = write_p(stdout, bp) == 0 && fflush(stdout) == 0 ? 0 : 1;
    free_p(bp);
    return rc;
}

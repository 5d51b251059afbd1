// Fuzz target: bytes from an APRS-IS server through the line reader, and
// every line through the gating decision both ways, the third-party form
// and the RF recipient choice. A line handed on is at most APRS_IS_LINE
// bytes with no line end inside; a decision never reads outside its line;
// an action names a client only when one exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"

namespace {
struct env final : aprs_gate_env {
    int client_for(const std::string &u) const override { return u == "N9CLI" ? 2 : -1; }
    bool mbx_user(const std::string &u) const override { return u == "N8MBX"; }
    bool email_dup(const std::string &, const std::string &t) const override { return t.size() % 2; }
    bool heard_on_rf(const std::string &c) const override { return !c.empty() && c[0] == 'N'; }
    bool email_rate_ok(const std::string &) const override { return true; }
    bool email_addr_ok(const std::string &a) const override { return a.find('@') != std::string::npos; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        logon_callsign = strdup("N0GW");
        static char *fwd[] = {strdup("N"), nullptr};
        fwdtorf = fwd;
        postorf = fwd;
        aprs_badpackets = 1;
        aprs_debug = 1;
        return true;
    }();
    (void)once;
    static const env e;
    aprs_linebuf lb;
    for (size_t i = 0; i <= size; i++) {
        if (!lb.feed(i < size ? data[i] : '\n'))
            continue;
        std::string line = lb.line;
        lb.line.clear();
        if (line.size() > APRS_IS_LINE || line.find_first_of("\r\n") != std::string::npos)
            abort();
        for (int rf = 0; rf < 2; rf++) {
            const aprs_gate_result r = aprs_gate(line, rf, e);
            for (const aprs_action &a : r.acts)
                if (a.kind == AACT_CLIENT && a.n != 2)
                    abort();
        }
        if (convert_3rd_party(line) == 0 && line[0] != '}')
            abort();
        (void)aprs_rf_recipient(line);
        (void)needmsgack(line);
    }
    return 0;
}

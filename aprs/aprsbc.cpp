// Beacons and weather: the gateway's position and status on APRS-IS while
// connected and on the radio while the server runs, and the reports of a
// configured weather station on APRS-IS. Each report has its own timer;
// starting one sends it at once, each expiry sends it and restarts it.
#include <cstring>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "kernel/kernel.h"
#include "socket/sockio.h"

// Turns the beacon and weather settings into report lines and sends them on three timers, two for
// the beacons and one for the weather. The line builders return an empty string, or leave the line
// out, when a text is unset or too long, and the senders skip what is missing. start_report() sets
// the interval and calls the sender once; the sender then restarts its own timer. Texts are read
// again at each expiry, so a changed text goes out with the next report, but a changed interval
// counts only after the matching start function runs again.
#define APRS_BC_TEXT 62 // longest position or status body

static struct timer aprs_inetid_t, aprs_rfid_t, wx_inetid_t;

// The radio text falls back to the Internet text, so setting only the Internet one serves both.
// The result is null when neither is set.
static const char *rfstr(int rf, int inet) { return bc_strs[rf] != nullptr ? bc_strs[rf] : bc_strs[inet]; }

std::string aprs_inet_pos(void) {
    if (bc_strs[1] == nullptr)
        return "";
    // Only the text is counted, not the "=" put before it: 62 characters pass, 63 are refused.
    if (strlen(bc_strs[1]) > APRS_BC_TEXT) {
        aprslog(-1, "Inet position not sent, exceeds 62 characters");
        return "";
    }
    return std::string(getlogoncall()) + ">" + getaprsdestcall() + ":=" + bc_strs[1] + "\n";
}

// The version prefix becomes part of the body, so it uses up room that the callers' length check
// allows.
static std::string status_body(const char *text, int ver) {
    std::string b = ">";
    if (ver) {
        b += APRS_SOFTWARE;
        b += ' ';
    }
    b += text;
    return b;
}

std::string aprs_inet_stat(void) {
    if (bc_strs[0] == nullptr)
        return "";
    const std::string b = status_body(bc_strs[0], bc_version[0]);
    // The "- 1" leaves out the leading ">". With the version on, its 13 characters and the space
    // take 14 of the 62, so 48 remain for the text.
    if (b.size() - 1 >= APRS_BC_TEXT + 1) {
        aprslog(-1, "Inet status not sent, exceeds 62 characters");
        return "";
    }
    return std::string(getlogoncall()) + ">" + getaprsdestcall() + ":" + b + "\n";
}

// Gives only the information field, with no callsign header and no newline, unlike the Internet
// lines.
std::string aprs_rf_pos(void) {
    const char *p = rfstr(3, 1);
    if (p == nullptr)
        return "";
    if (strlen(p) > APRS_BC_TEXT) {
        aprslog(-1, "RF position not sent, exceeds 62 characters");
        return "";
    }
    return std::string("=") + p;
}

std::string aprs_rf_stat(void) {
    const char *p = rfstr(2, 0);
    if (p == nullptr)
        return "";
    const std::string b = status_body(p, bc_version[1]);
    if (b.size() - 1 >= APRS_BC_TEXT + 1) {
        aprslog(-1, "RF status not sent, exceeds 62 characters");
        return "";
    }
    return b;
}

static void inetident(void *) {
    std::string l = aprs_inet_pos();
    if (!l.empty()) {
        if (aprs_debug)
            aprslog(-1, "Sending INET Position [%s]", l.c_str());
        if (aprs_is_send(l) == -1)
            aprslog(-1, "internet - can't send igate position");
    }
    l = aprs_inet_stat();
    if (!l.empty()) {
        if (aprs_debug)
            aprslog(-1, "Sending INET Status [%s]", l.c_str());
        if (aprs_is_send(l) == -1)
            aprslog(-1, "internet - can't send igate status");
    }
    // Reached after a failed send too, so an unreachable server costs one report and the next
    // expiry tries again.
    start_timer(&aprs_inetid_t);
}

static void rfident(void *) {
    std::string l = aprs_rf_pos();
    if (!l.empty()) {
        if (aprs_debug)
            aprslog(-1, "Sending RF Position [%s]", l.c_str());
        if (sendrf(l.data(), static_cast<int>(l.size())) == -1)
            aprslog(-1, "sendrf - can't send igate position");
    }
    l = aprs_rf_stat();
    if (!l.empty()) {
        if (aprs_debug)
            aprslog(-1, "Sending RF Status [%s]", l.c_str());
        if (sendrf(l.data(), static_cast<int>(l.size())) == -1)
            aprslog(-1, "sendrf - can't send igate status");
    }
    start_timer(&aprs_rfid_t);
}

// The first whitespace-delimited word of the weather data file, or "".
static std::string wx_word(void) {
    if (wx_filename == nullptr)
        return "";
    FILE *fp = fopen(wx_filename, "r");
    if (fp == nullptr)
        return "";
    char word[APRS_IS_LINE + 1] = "";
    // The width must not exceed APRS_IS_LINE, because fscanf stores a NUL after that many
    // characters. An empty file gives EOF rather than 1 and counts as no data.
    const int n = fscanf(fp, "%512s", word);
    fclose(fp);
    aprslog(-1, "data [%s] ret %d", n == 1 ? word : "", n);
    return n == 1 ? word : "";
}

std::vector<std::string> aprs_wx_lines(void) {
    std::vector<std::string> out;
    if (wx_callsign == nullptr)
        return out;
    const std::string head = std::string(wx_callsign) + ">" + getaprsdestcall() + "," + getlogoncall() + ",I:";
    bool any = false;
    if (wx_strs[1] != nullptr) {
        if (strlen(wx_strs[1]) > APRS_BC_TEXT) {
            aprslog(-1, "Inet position not sent, exceeds 62 characters");
        } else {
            out.push_back(head + "!" + wx_strs[1] + "\n");
            any = true;
        }
    }
    if (wx_strs[0] != nullptr) {
        // The ">" is counted here, so the longest status is 61 characters.
        if (strlen(wx_strs[0]) + 1 >= APRS_BC_TEXT + 1) {
            aprslog(-1, "Inet status not sent, exceeds 62 characters");
        } else {
            out.push_back(head + ">" + wx_strs[0] + "\n");
            any = true;
        }
    }
    // The data file is read only when a position or status line was accepted; without either, no
    // weather data goes out.
    if (any) {
        const std::string w = wx_word();
        if (!w.empty()) {
            if (w.size() + 1 >= APRS_BC_TEXT + 1)
                aprslog(-1, "Wx data not sent, exceeds 62 characters");
            else
                out.push_back(head + w + "\n");
        }
    }
    return out;
}

static void wxident(void *) {
    for (const std::string &l : aprs_wx_lines()) {
        if (aprs_debug)
            aprslog(-1, "Sending WX [%s]", l.c_str());
        if (aprs_is_send(l) == -1)
            aprslog(-1, "internet - can't send wx data");
    }
    start_timer(&wx_inetid_t);
}

// An interval of 0 or less just leaves the report stopped. fn has to restart the same timer t, or
// the report goes out only once.
static void start_report(struct timer *t, long ms, void (*fn)(void *)) {
    stop_timer(t);
    if (ms <= 0)
        return;
    t->func = fn;
    t->arg = nullptr;
    // The interval must be set before fn runs, since fn ends by starting the timer with it.
    set_timer(t, static_cast<uint32>(ms));
    fn(nullptr); // once now; it restarts the timer
}

void startinetbc(void) { start_report(&aprs_inetid_t, bc_timers[0], inetident); }
void stopinetbc(void) { stop_timer(&aprs_inetid_t); }
void startinetwx(void) { start_report(&wx_inetid_t, wx_timers, wxident); }
void stopinetwx(void) { stop_timer(&wx_inetid_t); }
void startrfbc(void) { start_report(&aprs_rfid_t, bc_timers[1], rfident); }
void stoprfbc(void) { stop_timer(&aprs_rfid_t); }

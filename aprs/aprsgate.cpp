// The gating decision: which lines cross between the radio and APRS-IS,
// and what else a message asks of the station. Pure: the settings, the
// line and the environment's answers decide; nothing is sent here.
#include "aprs/aprsgate.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "aprs/aprs.h"

namespace {

bool ieq(std::string_view a, const char *b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string upper(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}

// A path element (digipeater, gate mark, q construct) equal to one of
// names, the has-repeated star ignored.
bool path_has(std::string_view path, std::initializer_list<const char *> names) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(',', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view e = path.substr(i, j - i);
        if (!e.empty() && e.back() == '*')
            e.remove_suffix(1);
        for (const char *n : names)
            if (ieq(e, n))
                return true;
        i = j + 1;
    }
    return false;
}

bool path_chars_ok(std::string_view path) {
    for (char c : path)
        if (!isalnum(static_cast<unsigned char>(c)) && strchr("*,-/@", c) == nullptr)
            return false;
    return !path.empty();
}

bool starts_nocase(std::string_view s, const char *p) {
    const size_t n = strlen(p);
    return s.size() >= n && strncasecmp(s.data(), p, n) == 0;
}

aprs_action act(aprs_act_kind k, std::string from, std::string to, std::string text, std::string ack = "",
                int n = -1) {
    return aprs_action{k, std::move(from), std::move(to), std::move(text), std::move(ack), n};
}

aprs_gate_result bad(aprs_gate_result r, const char *why, std::string_view line, int rf) {
    r.gated = false;
    r.reason = why;
    if (aprs_badpackets)
        r.acts.push_back(act(AACT_LOG, "", "",
                          std::string("Bad data (") + why + ") from " + (rf ? "RF" : "APRS IS") + " - " +
                              std::string(line)));
    return r;
}

} // namespace

std::string needmsgack(std::string_view text) {
    const size_t b = text.find('{');
    if (b == std::string_view::npos)
        return "";
    std::string_view id = text.substr(b + 1);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
        id.remove_suffix(1);
    // Deliberate: an id ends at "}" (the reply-ack form "{MM}AA" acks MM)
    // and at a blank, so no trailing text rides along in our ack.
    const size_t e = id.find_first_of("} ");
    if (e != std::string_view::npos)
        id = id.substr(0, e);
    if (id.empty())
        return "";
    return "ack" + std::string(id.substr(0, 5));
}

aprs_gate_result aprs_gate(std::string_view line, int rf, const aprs_gate_env &env) {
    aprs_gate_result r;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty() || !isalnum(static_cast<unsigned char>(line[0])))
        return r;
    const size_t colon = line.find(':');
    const size_t gt = line.find('>');
    if (gt == std::string_view::npos || (colon != std::string_view::npos && gt > colon) || gt > 10)
        return bad(r, "Source Callsign", line, rf);
    const std::string src(line.substr(0, gt));
    if (rf && callsign_ignored(src.c_str())) {
        if (aprs_debug)
            r.acts.push_back(act(AACT_LOG, "", "", "source [" + src + "] ignored"));
        return r;
    }
    if (starts_nocase(src, "aprs"))
        return r;
    if (colon == std::string_view::npos)
        return bad(r, "Truncated Packet", line, rf);
    const std::string_view path = line.substr(gt + 1, colon - gt - 1);
    if (!path_chars_ok(path))
        return bad(r, "Source Path Header", line, rf);
    const std::string_view info = line.substr(colon + 1);
    const int dti = info.empty() ? 0 : static_cast<uint8_t>(info[0]);
    if (!valid_dti(dti))
        return bad(r, "Bad or missing DTI", line, rf);
    if (!valid_dti_data(dti, info.data() + 1, static_cast<int>(info.size() - 1)))
        return bad(r, "Bad or missing DTI", line, rf);

    // Deliberate: from the radio, TCPIP and TCPXX in the path mean the line
    // came from the Internet already (a loop), and are honoured like NOGATE;
    // from the Internet, TCPXX, qAX, NOGATE and RFONLY lines never reach RF.
    const bool optout = rf ? path_has(path, {"NOGATE", "RFONLY", "TCPIP", "TCPXX"})
                           : path_has(path, {"TCPXX", "qAX", "NOGATE", "RFONLY"});
    if (optout)
        r.reason = "opted out";

    if (dti != ':') {
        if (rf) {
            // Deliberate: the generic query "?" is answered by stations in
            // range; sent upstream it would ask the whole network.
            r.gated = !optout && dti != '?';
        } else {
            const bool pos = dti_pos_or_stat(dti) &&
                             (callsign_can_pos(src.c_str()) || (dti == '>' && callsign_can_stat(src.c_str())));
            const bool wx = dti == '_' && callsign_can_wx(src.c_str());
            r.gated = !optout && (pos || wx);
        }
        return r;
    }

    // A message: ":ADDRESSEE:text".
    const std::string_view body = info.substr(1);
    size_t ae = body.find_first_of(" :");
    if (ae == std::string_view::npos)
        ae = body.size();
    if (ae == 0 || ae > 10)
        return bad(r, "Recipient Callsign", line, rf);
    const std::string to(body.substr(0, ae));
    const size_t tc = body.find(':', ae);
    const std::string text(tc == std::string_view::npos ? std::string_view() : body.substr(tc + 1));
    const bool for_us = logon_callsign != nullptr && ieq(to, logon_callsign);
    const std::string pathtext = "PATH= " + std::string(line.substr(0, colon));
    const aprs_act_kind reply = rf ? AACT_MSG_RF : AACT_MSG_IS;
    const std::string ack = needmsgack(text);

    const int client = env.client_for(to);
    if (client >= 0) {
        // Deliberate: the client gets the whole line, not only the part
        // after the addressee: without the header it could not tell who
        // sent the message.
        r.acts.push_back(act(AACT_CLIENT, src, to, std::string(line) + "\n", "", client));
        if (aprs_debug)
            r.acts.push_back(act(AACT_LOG, "", "", "forwarding msg to [" + to + "] client"));
        return r;
    }
    bool allowed = true;
    if (!rf && !for_us) {
        allowed = callsign_allowed(to.c_str()) && !callsign_banned(to.c_str());
        if (callsign_banned(to.c_str()) && aprs_debug)
            r.acts.push_back(act(AACT_LOG, "", "", "recipient [" + to + "] banned"));
    }
    if (allowed && (for_us || aprs_debug))
        r.acts.push_back(act(AACT_LOG, "", "", "[" + src + "] to [" + to + "] " + text));

    if (ieq(to, "EMAIL") && emailmode == MMODE_BLOCK) {
        r.acts.push_back(act(AACT_LOG, "", "", "email blocked"));
        return r;
    }
    if (rf && ieq(to, "EMAIL") && emailmode == MMODE_LOCAL) {
        // Deliberate: only a station heard on the radio, with a callsign
        // that could be one, may mail, at a bounded rate, to an address the
        // SMTP server would take: the gateway is not an open relay for
        // whatever reaches port 93.
        std::string addr = text.substr(0, text.find(' '));
        if (addr.size() > APRS_EMAIL_ADDR)
            addr.resize(APRS_EMAIL_ADDR);
        const char *refuse = nullptr;
        if (!env.heard_on_rf(src))
            refuse = "source not heard on RF";
        else if (!env.email_addr_ok(addr))
            refuse = "bad address";
        if (refuse != nullptr) {
            r.acts.push_back(act(AACT_LOG, "", "", std::string("email refused, ") + refuse + " [" + src + "]"));
            return r;
        }
        if (env.email_dup(src, text)) {
            r.acts.push_back(act(AACT_LOG, "", "", "duplicate email, just ack, nothing more"));
            if (!ack.empty())
                r.acts.push_back(act(AACT_MSG_RF, "EMAIL", src, ack));
        } else if (!env.email_rate_ok(src)) {
            r.acts.push_back(act(AACT_LOG, "", "", "email refused, rate limit [" + src + "]"));
            return r;
        } else {
            r.acts.push_back(act(AACT_EMAIL, src, src, text, ack, static_cast<int>(colon)));
        }
        r.acts.push_back(act(AACT_LOG, "", "", "email handled locally."));
        return r;
    }
    // Deliberate: a mailbox user gets messages from the Internet whether or
    // not the callsign may be sent to RF; those lists guard the radio only.
    if (!for_us && env.mbx_user(to)) {
        r.acts.push_back(act(AACT_MBXUSER, src, to, text));
        r.acts.push_back(act(AACT_MSGLOG, src, "rcvd", text));
        if (!ack.empty())
            r.acts.push_back(act(reply, upper(to), src, ack));
        r.gated = rf && !optout;
        return r;
    }
    if (for_us) {
        r.acts.push_back(act(AACT_MSGDB, src, logon_callsign, text));
        if (!ack.empty()) {
            r.acts.push_back(act(reply, logon_callsign, src, ack));
            r.acts.push_back(act(AACT_MSGDB, logon_callsign, src, ack));
        }
        r.acts.push_back(act(AACT_LOCAL, src, logon_callsign, text));
        r.acts.push_back(act(AACT_MSGLOG, src, "rcvd", text));
        if (starts_nocase(text, "?PING?") || starts_nocase(text, "?APRST")) {
            r.acts.push_back(act(reply, logon_callsign, src, pathtext));
            r.acts.push_back(act(AACT_MSGDB, logon_callsign, src, pathtext));
        }
        return r;
    }
    r.gated = allowed && !optout;
    return r;
}

int convert_3rd_party(std::string &line) {
    const size_t colon = line.find(':');
    const size_t sep = line.find_first_of(",:");
    if (colon == std::string::npos || sep == std::string::npos || logon_callsign == nullptr) {
        if (aprs_debug)
            aprslog(-1, "bad packet, discard");
        return -1;
    }
    std::string out = "}";
    out.append(line, 0, sep);
    out += ",TCPIP,";
    out += logon_callsign;
    out += "*:";
    out.append(line, colon + 1, std::string::npos);
    line = std::move(out);
    return 0;
}

int aprs_passcode(const char *call) {
    // The APRS-IS hash: 16 bits over the callsign without its SSID,
    // characters taken in pairs into the high and low byte.
    uint32_t hash = 0x73e2;
    for (size_t i = 0; call[i] != '\0' && call[i] != '-'; i += 2) {
        hash ^= static_cast<uint32_t>(toupper(static_cast<unsigned char>(call[i]))) << 8;
        if (call[i + 1] == '\0' || call[i + 1] == '-')
            break;
        hash ^= static_cast<uint32_t>(toupper(static_cast<unsigned char>(call[i + 1])));
    }
    return static_cast<int>(hash & 0x7fff);
}

long Aprs_passcode = APRS_PASS_AUTO;

long aprs_logon_passcode(void) {
    if (Aprs_passcode != APRS_PASS_AUTO)
        return Aprs_passcode;
    return logon_callsign != nullptr ? aprs_passcode(logon_callsign) : -1;
}

std::string aprs_logon_line(void) {
    // Deliberate: the passcode is printed signed, so -1 (receive only) goes
    // out as the servers expect it.
    char buf[64];
    snprintf(buf, sizeof buf, " pass %ld vers ", aprs_logon_passcode());
    return std::string("user ") + getlogoncall() + buf + APRS_SOFTWARE + "\n";
}

bool aprs_linebuf::feed(int c) {
    if (c == '\n' || c == '\r') {
        if (skipping) {
            skipping = false;
            line.clear();
            return false;
        }
        return !line.empty();
    }
    if (skipping)
        return false;
    if (line.size() >= APRS_IS_LINE) {
        // Deliberate: an over-long line is dropped whole; a cut one would
        // be gated as a different packet.
        skipping = true;
        dropped++;
        line.clear();
        return false;
    }
    line += static_cast<char>(c);
    return false;
}

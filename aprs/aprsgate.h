// The APRS Internet gateway: the uplink to an APRS-IS server, the gating
// rules both ways, RF transmission, messages for the station, for mailbox
// users and for downstream clients, the e-mail gateway, the message log,
// beacons and weather reports.
//
//   RF ingest / client feed -> UDP 93 -> "aprs_net" -> message_handler(line, 1)
//                                         -> gated: the H socket (APRS-IS)
//   APRS-IS -> "APRS Server" -> aprs_readline (512-byte bound)
//           -> message_handler(line, 0) -> convert_3rd_party -> sendrf()
//           -> UDP 16161 -> aprsd_torf() -> rate limits -> UI frame on RF
//
// The decision itself is aprs_gate(): a pure function of the line, the
// direction, the settings and an environment of lookups. It returns whether
// the line is gated and the list of side actions (replies, acks, local
// delivery, mail, log entries); message_handler() runs those actions with
// the live environment. Everything runs under the cooperative kernel.
#ifndef KROV_APRS_APRSGATE_H
#define KROV_APRS_APRSGATE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct iface;
struct mbuf;
struct ip;

#define APRS_IS_LINE 512  // longest line read from or written to APRS-IS
#define APRS_RETRY_MS 30000
#define APRS_EMAIL_ADDR 50
#define APRS_EMAIL_DUP 300 // seconds an identical e-mail request is a duplicate

// --- the decision ---
enum aprs_act_kind {
    AACT_CLIENT,  // text (a whole line) to downstream client n
    AACT_MBXUSER, // "from: text" to the mailbox user `to`
    AACT_LOCAL,   // a message for the station: show it (from, text)
    AACT_MSGDB,   // store in the message database (from, to, text)
    AACT_MSG_RF,  // send message text from `from` to `to` on RF
    AACT_MSG_IS,  // ... to the Internet
    AACT_EMAIL,   // mail text (address first) from `from`; then ack `to` with `ack`
    AACT_MSGLOG,  // message log: peer `from`, `to` "sent"/"rcvd", text
    AACT_LOG,     // APRS log entry
};
struct aprs_action {
    aprs_act_kind kind;
    std::string from, to, text, ack;
    int n = -1;
    bool operator==(const aprs_action &) const = default;
};
// What the decision may ask about the world; the live one reads the client
// table, the mailbox sessions and the duplicate table.
struct aprs_gate_env {
    virtual ~aprs_gate_env() = default;
    // Index of a connected downstream client logged in as user, or -1.
    virtual int client_for(const std::string &user) const = 0;
    // A mailbox user of that name (any case) is logged in.
    virtual bool mbx_user(const std::string &user) const = 0;
    // The e-mail request (source, text) was seen within APRS_EMAIL_DUP s
    // (and is recorded when not).
    virtual bool email_dup(const std::string &from, const std::string &text) const = 0;
    // The source was heard on the radio (the station table knows it).
    virtual bool heard_on_rf(const std::string &call) const = 0;
    // The source may send one more e-mail now (rate per source).
    virtual bool email_rate_ok(const std::string &call) const = 0;
    // The address passes the SMTP recipient checks.
    virtual bool email_addr_ok(const std::string &addr) const = 0;
};
struct aprs_gate_result {
    bool gated = false; // from RF: to the Internet; from the Internet: to RF
    const char *reason = nullptr; // why a bad line is not gated
    std::vector<aprs_action> acts;
};
aprs_gate_result aprs_gate(std::string_view line, int rf, const aprs_gate_env &env);
// The decision with the live environment, its actions run. From RF 0 means
// send to the Internet; from the Internet 1 means send to RF.
int message_handler(const char *data, int rf);

// "ack" and at most 5 characters of the message id, or "" without one.
std::string needmsgack(std::string_view text);
// Rewrites line as "}SRC>DEST,TCPIP,LOGON*:info". 0, or -1 (line untouched)
// for a line without "," or ":" or without a logon callsign.
int convert_3rd_party(std::string &line);

// --- the uplink ---
// The APRS-IS passcode of a callsign (the SSID does not count).
int aprs_passcode(const char *call);
extern long Aprs_passcode; // APRS_PASS_AUTO: derived from the logon callsign; -1 receive-only
#define APRS_PASS_AUTO (-2L)
long aprs_logon_passcode(void);
// The logon line for the current settings.
std::string aprs_logon_line(void);
// Line reader state for one connection: whole lines up to APRS_IS_LINE
// bytes; a longer line is dropped whole.
struct aprs_linebuf {
    std::string line;
    bool skipping = false;
    uint32_t dropped = 0;
    // Feed one byte; true when line holds a complete line (without its end).
    bool feed(int c);
};
void aprs_logresp(const std::string &line); // "# logresp ..." from the server

// --- sending ---
int sendrf(const char *data, int len);
// ":%-9.9s:%s" on RF, with the third-party header when from is not us.
int dolocmsg(const char *from, const char *to, const char *text);
// "%s>%s::%-9.9s:%s\n" to the Internet.
int dointmsg(const char *from, const char *to, const char *text);
// A whole line (newline included) on the H socket, counted; 0 or -1.
int aprs_is_send(const std::string &line);
void update_outstats(long len);
void log_aprs_msg(const char *peer, const char *dir, const char *text);

// --- RF transmit ---
int aprsd_frame(uint16_t port);
void aprsd_torf(struct iface *iface, struct mbuf *bp, struct ip *ip);
// Frames per minute on RF, in total and per recipient; 0: no limit.
extern int Aprs_rf_total_rate, Aprs_rf_dest_rate;
// 1 when one more frame to dest may go out now (and counts it).
int aprs_rf_rate_ok(const char *dest, int64_t now_ms);
void aprs_rf_rate_reset(void);
// The UI frame information aprsd_torf would send for a line, and the
// recipient it chose ("" when the line is dropped).
std::string aprs_rf_recipient(const std::string &line);

enum aprs_gdrop {
    AGD_BAD,       // malformed line
    AGD_LONG,      // longer than APRS_IS_LINE
    AGD_NOGATE,    // path opted out (NOGATE, RFONLY, TCPIP, TCPXX, qAX)
    AGD_RATE,      // RF transmit rate limit
    AGD_NOTHEARD,  // recipient not heard and bconlyifhrd
    AGD_NOIFACE,   // no APRS interface
    AGD_EMAIL,     // e-mail refused (source, address, rate)
    AGD_N
};
extern uint32_t Aprs_gdrops[AGD_N];
extern uint32_t Aprs_to_is, Aprs_to_rf, Aprs_from_is;

// --- e-mail ---
// Queues a mail for addr from source; 0 or -1. Null: the built-in queue
// writer (mail/ when linked).
int aprsmail(const char *source, const char *text, const char *path, int pathlen);
extern int (*Aprs_mail_hook)(const char *from, const char *to, const char *mail);
extern int Aprs_email_per_hour; // e-mails one source may send an hour

// --- hooks for the message centers and database (null: none) ---
extern void (*Aprs_msgdb_hook)(const char *from, const char *to, const char *text);
// Shows a message for the station on the open message center; 1 if shown.
extern int (*Aprs_msgcenter_hook)(const char *from, const char *text);

// --- beacons and weather ---
void startinetbc(void);
void stopinetbc(void);
void startinetwx(void);
void stopinetwx(void);
void startrfbc(void);
void stoprfbc(void);
// The lines the beacons would send now ("" where none is due).
std::string aprs_inet_pos(void), aprs_inet_stat(void), aprs_rf_pos(void), aprs_rf_stat(void);
std::vector<std::string> aprs_wx_lines(void);

// --- start and stop ---
int aprs_listen(int on);
void aprs_kick(void);
void aprs_gate_init(void);

#endif

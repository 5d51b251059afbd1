// The APRS server's own TCP services, started with `start aprs <port>`:
//
//   14501  serv14501  one status page per connection (HTTP/1.0)
//   44825  serv44825  the feed for the downstream clients of `aprs client`
//   45845  serv45845  the web message center (aprsmsg.cpp)
//
// Each connection runs in a process of its own (start_tcp). A client of the
// feed is known by its address; it logs in with "user CALL pass CODE vers
// SOFT VER" and only a passcode that belongs to CALL lets its lines reach
// the gateway (the others only receive). Messages the gating rules find for
// a client's user are written to aprsclients[i].s, which the feed makes
// non-blocking: a client that stops reading loses lines, never stalls the
// gateway. A client is dropped after 30 minutes without a line.
//
// The web ports serve at most Aprs_web_max connections at once; each must
// send its whole request within Aprs_web_timeout seconds (the shared bounded
// reader apps/http.h) and take its answer within the same time.
#ifndef KROV_APRS_APRSSRV_H
#define KROV_APRS_APRSSRV_H

#include <string>

#define APRS_NSRV 3
#define APRS_SRV_STACK 2048     // words of each connection's process
#define APRS_CLI_INACTIVE 1800000L // ms without a line before a client is dropped
#define APRS_CLI_LINE 298       // bytes of one line from a client
#define APRS_CLI_BACKLOG 16384  // bytes queued to a client before lines are dropped

// The service switch: process names, functions, 1 started / -1 stopped.
extern const char *const Sdescstr[APRS_NSRV];
extern void (*const Sfnct[APRS_NSRV])(int, void *, void *);
extern int Ssrv[APRS_NSRV];
extern int Aprs_web_max;     // connections served at once on a web port (16)
extern int Aprs_web_timeout; // s to send a request and to take the answer (20)

// Index of a service port (14501 0, 44825 1, 45845 2), -1 for another;
// prints "returning offset %d\n".
int srv_offset(int port);
int aprsstart(int argc, char *argv[], void *p);
int aprsstop(int argc, char *argv[], void *p);

void serv14501(int s, void *unused, void *p);
void serv44825(int s, void *unused, void *p);
void serv45845(int s, void *unused, void *p);

// Text made safe for HTML element content and attribute values.
std::string aprs_html(const std::string &text);
// Writes line (a whole line, newline included) to the feed of client i;
// -1 when it is not connected or its backlog is full (the line is dropped).
int aprs_cli_send(int i, const char *line, int len);
// The web ports' shared connection cap: false (a 503 answered) when full;
// every true is paired with one aprs_web_leave().
bool aprs_web_enter(int s);
void aprs_web_leave(void);
// Counters of the feed: lines from clients handed to the gateway, lines
// refused (receive-only client, too long), logins refused, lines dropped
// for a full backlog, connections refused for the web cap.
extern unsigned long Aprs_cli_lines, Aprs_cli_rxonly, Aprs_cli_toolong, Aprs_cli_refused,
    Aprs_cli_dropped, Aprs_web_busy;

#endif

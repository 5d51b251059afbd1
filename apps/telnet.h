// Interactive terminal sessions: the telnet client (also ttylink chat, the
// local mailbox and LZW links), the receive loop every console connection
// shares (telnet over TCP, AX.25 and NET/ROM connect sessions), the ttylink
// server and tip, a raw terminal on a serial port.
//
// A client command creates its session, opens the session's network socket
// and calls tel_connect(), which connects and runs tnrecv() until the peer
// goes: tnrecv() shows what arrives on the session, answers telnet option
// requests at once, and starts the process "tel_out" that copies keys typed
// in the session to the socket. Both run in the client's own process (the
// command's process, or "TTYLINK Server"), never in the network process.
#ifndef KROV_APPS_TELNET_H
#define KROV_APPS_TELNET_H

#include <cstdint>

struct session;
struct mbuf;

// Telnet protocol bytes.
#define IAC 255
#define WILL 251
#define WONT 252
#define DO 253
#define DONT 254
// Options we track (index of local/remote).
#define TN_TRANSMIT_BINARY 0
#define TN_ECHO 1
#define TN_SUPPRESS_GA 3
#define NOPTIONS 6 // highest option number tracked

struct telnet {
    char local[NOPTIONS + 1];  // options enabled on our side
    char remote[NOPTIONS + 1]; // options enabled on the peer's side
    struct session *session;   // the session this connection runs in
    char eolmode;              // 1: a NUL follows every carriage return sent
    // Kept beyond the classic record:
    char localpeer;            // the peer is 127.0.0.1: its echo offer is always taken
};

extern int Refuse_echo; // 1: refuse a remote peer's offer to echo (default 0)
extern int Tn_cr_mode;  // 0 "standard", 1 "null": CR NUL at each line end (default 0)

// Connect sp->s (a socket of any connection kind, made by the caller) to
// address (length bytes) and run the session until the peer goes. Prints
// "Trying ...", then either the connected line and the receive loop (0), or
// the failure line, waits for a key and frees the session (1). The session
// is freed on return either way. Runs in the session's process; waits.
int tel_connect(struct session *sp, const char *address, int length);
// The receive loop of a connected session (tn->session with its socket s):
// returns when the connection has ended, after closing sp->s (set to -1),
// waiting for a key and freeing the session.
void tnrecv(struct telnet *tn);

// Option requests received (IAC cmd opt); each answers on tn->session->s at
// once where the negotiation needs it. Never wait except in the send.
void willopt(struct telnet *tn, int opt);
void wontopt(struct telnet *tn, int opt);
void doopt(struct telnet *tn, int opt);
void dontopt(struct telnet *tn, int opt);

// The ttylink server for connection socket s (a process function): t is
// the session kind to show (TELNET when null, AX25TNC for the AX.25
// listener). Takes ownership of s and closes it.
void ttylhandle(int s, void *t, void *p);

// Commands.
int dotelnet(int argc, char *argv[], void *p); // telnet, ttylink, lzwlink, bbs
int doecho(int argc, char *argv[], void *p);
int doeol(int argc, char *argv[], void *p);
int dotip(int argc, char *argv[], void *p);
// start ttylink [port] / stop ttylink [port]
int ttylstart(int argc, char *argv[], void *p);
int ttyl0(int argc, char *argv[], void *p);

#endif

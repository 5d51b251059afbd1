// The AGW host protocol for user programs: the station acts as the TNC.
//
// agwserver [stop | <port> [bind-address]] listens (127.0.0.1:8000 by
// default). Every AX.25 interface is an AGW port, in the order attached.
// A client sends 36-byte headers (port, kind, PID, from, to, data length)
// each followed by its data; the station answers in the same form.
//   R version, G ports, g port capabilities, X/x register/unregister a
//   call, m monitoring on/off (U I S T frames), k raw monitoring (K frames),
//   K send a raw frame, M / V send a UI frame (V with digipeaters),
//   C / c / v open a connected session (c: other PID, v: via digipeaters),
//   D data on it, d disconnect, Y frames outstanding on a session, y on a
//   port, H stations heard.
// Connected sessions run on the station's own LAPB (open_ax25 and friends);
// a session's events come back as C, D and d frames. A far station that
// calls a registered call becomes a session of the client that registered
// it (AX.25 input's user_call and user_link hooks). Monitoring is fed by
// the AX.25 taps. Frames from a client go out through ax_sendraw or
// ax_output, so heard lists, tracing and digipeating see them.
//
// Limits: AGW_MAXCLIENTS clients (more refused, counted); a header whose
// data length passes AGW_MAXDATA closes that client (counted); each
// client's output is capped (a client that keeps losing frames is closed).
#ifndef KROV_AX25_AGWSERVER_H
#define KROV_AX25_AGWSERVER_H

#define AGW_MAXCLIENTS 16
#define AGW_MAXDATA 8192      // bytes of data after one header
#define AGW_OUTCAP 262144     // bytes queued for one client
#define AGW_MAXBEHIND 1000    // frames lost in a row before a client is closed
#define AGW_MAXCALLS 10       // calls one client may register
#define AGW_MAXSESS 64        // connected sessions of all clients
#define AGW_MAXTXQ 64         // frames a session may have queued before data is refused

// agwserver [stop | <port> [bind-address]]
int doagwserver(int argc, char *argv[], void *p);

#endif

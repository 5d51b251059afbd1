// KISS over TCP for user programs (APRS clients, Winlink clients, kissutil).
//
// kissserver <port> [iface...] [bind-address] opens a listening socket
// (127.0.0.1 unless an address is given). Each chosen interface is a KISS
// port number, in the order named (all AX.25 interfaces when none is).
//   radio input: ax_recv() -> ax_tap(IN) -> ks_tap() -> every client's
//     bounded queue (a full queue loses the frame, counted; a client that
//     keeps losing is closed).
//   client input: "kiss client" process -> kissdec -> data frame of a known
//     port -> ax_sendraw() on its interface (heard lists, tracing, taps).
//     A malformed or oversized frame closes that client only (counted).
// At most KS_MAXCLIENTS clients; more are refused at once (counted).
#ifndef KROV_AX25_KISSSERVER_H
#define KROV_AX25_KISSSERVER_H

#define KS_MAXCLIENTS 16
#define KS_MAXFRAME 2048     // bytes of a client's KISS frame, type byte included
#define KS_OUTCAP 262144     // bytes queued for one client
#define KS_MAXBEHIND 1000    // frames lost in a row before a client is closed

// kissserver [stop | <port> [iface...] [bind-address]]
int dokissserver(int argc, char *argv[], void *p);

#endif

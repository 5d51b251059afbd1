// KISS over TCP to a modem (a sound-card modem's KISS port, typically 8001):
// an AX.25 interface whose KISS frames travel over a host TCP connection.
//
// attach kisstcp <host> <port> <label> [mtu] -> the "<if> kt" process:
//   connect (non-blocking) -> up: pwait(&fd) -> kissdec -> data frames of
//   KISS port 0 -> net_route(ifp, CLASS_AX25) -> AX.25 input.
//   lost or refused -> wait the back-off (1 s doubling to 30 s) -> connect.
// Output: kt_raw() -> trace -> type byte 0 + KISS escape -> hc_send().
// `param` sends KISS parameter frames; detach closes the connection.
#ifndef KROV_IFACE_KISSTCP_H
#define KROV_IFACE_KISSTCP_H

struct iface;

#define KT_MAX 8            // kisstcp interfaces at once
#define KT_MAXFRAME 2048    // bytes of a received KISS frame, type byte included
#define KT_BACKOFF_MIN 1000 // ms before the first reconnect
#define KT_BACKOFF_MAX 30000

enum kt_drop {
    KT_DROP_TOOLONG, // a received frame passed KT_MAXFRAME (garbage from the modem)
    KT_DROP_PORT,    // data for a KISS port other than 0
    KT_DROP_CMD,     // a KISS command from the modem (not data)
    KT_DROP_EMPTY,   // a type byte and nothing else
    KT_DROP_DOWN,    // a frame to send while not connected
    KT_DROP_FULL,    // a frame to send while the output queue was full
    KT_NDROP
};
extern const char *const Kt_droplabels[KT_NDROP];

// attach kisstcp <host> <port> <label> [mtu]; argv[0] is "kisstcp".
int doattachkisstcp(int argc, char *argv[], void *p);

#endif

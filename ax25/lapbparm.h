// AX.25 link parameters: the per-interface block, the system-wide defaults it
// is filled from, and the connection control block with its live list.
//
// An interface that gets the "AX25" encapsulation receives a struct ifax25
// copied from the system-wide values below (ax25_ifinit, registered as
// If_hooks.ax25init); later changes of a system-wide value leave existing
// interfaces alone, so "ax25 paclen" in a start-up file only affects the
// interfaces attached after it. "ifconfig <iface> ax25 <name> [value]"
// (Ifaxcmds) changes one interface.
//
// struct ax25_cb and the list Ax25_cb are declared here so that commands can
// list and check connections before the link machine exists; the machine
// (lapb_input, the timers, open/send/recv/disc) fills them in.
//
// All of this is touched only in process context (commands, the network
// process, the timer process); the tick never reads it, so nothing masks.
#ifndef KROV_AX25_LAPBPARM_H
#define KROV_AX25_LAPBPARM_H

#include <cstdint>

#include "ax25/ax25addr.h"
#include "kernel/kernel.h"

struct mbuf;
struct iface;
struct cmds;

// Per-interface AX.25 parameters (iface->ax25), owned by the interface.
struct ifax25 {
    int paclen;          // bytes: most information bytes per I frame
    int lapbtimertype;   // T1 backoff: 0 exponential, 1 linear, 2 original
    long irtt;           // ms: initial round-trip time
    int version;         // AX.25 version of new links: 1 or 2
    long t2;             // ms: response delay
    long t3;             // ms: idle poll; 0 = off
    long t4;             // s: link redundancy (idle disconnect)
    int n2;              // retry limit; 0 = unlimited
    int maxframe;        // frames: most unacknowledged I frames
    int pthresh;         // bytes: poll with the frame itself below this size
    int window;          // bytes: receive window; at or above it we are busy
    long blimit;         // backoff limit: T1 grows while 2^retries is below it
    long maxwait;        // ms: upper bound of T1; 0 = none
    char *bctext;        // owned (mallocw); beacon text, null = none
    char cdigi[ADDR_LEN];   // cross-port digipeater call; first byte 0 = none
    char bbscall[ADDR_LEN]; // this interface's mailbox call; first byte 0 = none
};

// Range the paclen setters take. Segments of long data carry paclen - 2
// bytes each and at most 128 of them make one unit, so below 16 a segment
// would carry next to nothing (and at 2 or less nothing at all); above
// 32767 the link's 16-bit copy would turn negative.
#define LAPB_MINPACLEN 16
#define LAPB_MAXPACLEN 32767

// Values of lapbtimertype.
#define LAPB_EXPONENTIAL 0
#define LAPB_LINEAR 1
#define LAPB_ORIGINAL 2

// System-wide defaults, defined in lapbparm.cpp, set by "ax25 <name>".
extern uint16 Paclen;    // bytes, 256; LAPB_MINPACLEN..LAPB_MAXPACLEN
extern int lapbtimertype; // LAPB_EXPONENTIAL
extern long Axirtt;      // ms, 5000
extern uint16 Axversion; // 2
extern long T2init;      // ms, 1000
extern long T3init;      // ms, 0 (off)
extern long T4init;      // s, 300
extern uint16 N2;        // 10
extern uint16 Maxframe;  // frames, 1
extern uint16 Pthresh;   // bytes, 128
extern uint16 Axwindow;  // bytes, 2048
extern long Blimit;      // 30
extern long Axmaxwait;   // ms, 0 (none)
extern char *axbctext;   // owned (mallocw); system-wide beacon text, null = none

// The numeric parameters, for ax25_parm().
enum axparm_id {
    AXP_PACLEN,
    AXP_IRTT,
    AXP_VERSION,
    AXP_T2,
    AXP_T3,
    AXP_T4,
    AXP_N2,
    AXP_MAXFRAME,
    AXP_PTHRESH,
    AXP_WINDOW,
    AXP_BLIMIT,
    AXP_MAXWAIT,
    AXP_N
};
// Shows or sets parameter which: the system-wide value when ifa is null,
// else ifa's. Same label and setter either way (setshort for the 16-bit
// ones, setlong for the rest); the result is the setter's.
int ax25_parm(int which, struct ifax25 *ifa, int argc, char *argv[]);
// "timertype" on *var: shows "AX25 timer type is ..." (0) or sets it from the
// first letter of argv[1] (0; usage and 1 for an unknown word).
int ax25_settype(int *var, int argc, char *argv[]);

// Connection states, as the link machine numbers them.
#define LAPB_DISCONNECTED 1
#define LAPB_LISTEN 2
#define LAPB_SETUP 3       // "Conn pending"
#define LAPB_DISCPENDING 4
#define LAPB_CONNECTED 5
#define LAPB_RECOVERY 6
#define LAPB_NSTATE 7      // entries of Ax25states

// reason values.
#define LAPB_NORMAL 0
#define LAPB_DM 1
#define LAPB_TIMEOUT 2

// One connected-mode link.
struct ax25_cb {
    struct ax25_cb *next;
    struct iface *iface;
    struct mbuf *txq;       // queue: unack sent frames (oldest first), then unsent ones
    struct mbuf *rxasm;     // reassembly of segmented data
    struct mbuf *rxq;       // received bytes waiting for the user
    char local[ADDR_LEN];
    char remote[ADDR_LEN];
    struct {
        char rejsent;       // REJ sent and not yet satisfied
        char remotebusy;    // peer sent RNR
        char rtt_run;       // round-trip measurement running
        char retrans;       // retransmitted since the timed frame was sent
        char clone;         // server-mode listener: one new socket per caller
        char rxd_I_frame;   // at least one I frame received
    } flags;
    char reason;            // LAPB_NORMAL, LAPB_DM, LAPB_TIMEOUT
    char response;          // supervisory response still to send; 0 = none
    char vs, vr;            // 0..7
    char unack;             // 0..7
    int maxframe;           // frames
    int16 paclen;           // bytes
    int16 window;           // bytes
    char proto;             // AX.25 version of the link: 1 or 2
    int16 pthresh;          // bytes
    unsigned retries;       // consecutive T1 expiries
    unsigned n2;            // 0 = unlimited
    int state;              // LAPB_..., changed only by lapbstate()
    struct timer t1, t2, t3, t4; // retransmission, response delay, idle poll, redundancy
    int32 rtt_time;         // ms clock when the timed frame went out
    int rtt_seq;            // N(S) of the timed frame
    int32 srt;              // ms: smoothed round-trip time
    int32 mdev;             // ms: mean deviation of the round-trip time
    void (*r_upcall)(struct ax25_cb *cb, int cnt);
    void (*t_upcall)(struct ax25_cb *cb, int cnt);
    void (*s_upcall)(struct ax25_cb *cb, int oldstate, int newstate);
    int user;               // socket of the user; -1 = none
    int segremain;          // segments the reassembly still expects
    int jumpstarted;        // address class of an incoming link, +0x80 when started at once
    // Frames the peer acknowledged since the numbering last began at 0,
    // held at 7: how far behind vs - unack an N(R) may trail and still be
    // a late repeat of an acknowledgement (ackours) rather than an error.
    char acked;
};

extern struct ax25_cb *Ax25_cb;           // live connections, most recently found first
extern const char *const Ax25states[LAPB_NSTATE]; // "" then "Disconnected" .. "Recovery"
extern const char *const Axreasons[3];    // "Normal", "DM received", "Timeout"

// Nonzero when cb is on Ax25_cb. Handles typed by the operator go through
// this before they are dereferenced.
int ax25val(const struct ax25_cb *cb);
// The live connection whose handle (hexadecimal address) is text, else null.
struct ax25_cb *ax25_handle(const char *text);
// Name of a state number; "" for one out of range.
const char *ax25_statename(int state);

// The link machine's (ax25user.cpp).
// As if T1 of cb had expired: 0, or -1 when cb is not a live connection.
int kick_ax25(struct ax25_cb *cb);
// Disconnects cb (DISC when it is up), enters Disconnected, and deletes the
// block unless a socket still owns it (the socket's state upcall does that
// then). Ignores a dead handle. May wait (upcalls).
void reset_ax25(struct ax25_cb *cb);

// If_hooks.ax25init: gives ifp an ifax25 block (when it has none) filled
// from the system-wide defaults, a copy of axbctext and Bbscall.
void ax25_ifinit(struct iface *ifp);
// If_hooks.ax25free: frees ifp's block and its beacon text; ifp->ax25 = null.
void ax25_iffree(struct iface *ifp);
// "ifconfig <iface> ax25 ..." sub-commands; the handlers get the iface as p.
extern const struct cmds Ifaxcmds[];

// Registers the AX.25 parameter hooks (ax25init, ax25free, axcmds, axview)
// in If_hooks. Called once at start-up, before the start-up file runs.
void ax25_parminit(void);

#endif

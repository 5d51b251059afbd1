// AX.25 input, output, routes and heard lists.
//
// ax_recv() is the input of link class 9: it checks a received frame, logs
// who was heard, repeats it when it asks for one of our calls as the next
// digipeater, learns the path back to its source and hands what is left to
// the link state machine (connected frames) or to the layer-3 handler of
// its PID (UI frames, table Axlink). ax_output()/axsend() build frames for
// everything that sends on AX.25, taking the digipeater path from the route
// table. All of it runs in the network process or a console command and
// never waits, so the tables need no masking.
#ifndef KROV_AX25_AX25_H
#define KROV_AX25_AX25_H

#include <cstdint>

#include "ax25/ax25addr.h"
#include "kernel/kernel.h"

struct iface;
struct mbuf;
struct ax25_cb;

// --- routes ---

#define AX_LOCAL 1 // added by command ("Local")
#define AX_AUTO 2  // learned from received frames or a connect ("Auto")
#define AX_PERM 3  // permanent ("Perm")

#define AX_DEFMODE 0  // use the interface's mode ("IF")
#define AX_VC_MODE 1  // virtual circuit ("VC")
#define AX_DG_MODE 2  // datagram ("DG")

struct ax_route {
    struct ax_route *next;
    char target[ADDR_LEN];             // only the SSID bits kept in byte 6
    struct iface *iface;
    char digis[MAXDIGIS][ADDR_LEN];    // transmit order
    int ndigis;                        // 0..MAXDIGIS
    char type;                         // AX_LOCAL, AX_AUTO, AX_PERM
    char mode;                         // AX_DEFMODE, AX_VC_MODE, AX_DG_MODE
    struct ax_route *prev, *hnext;     // list order backwards; hash chain
};
extern struct ax_route *Ax_routes; // most recently used first

// Learned (Auto) routes kept at most; the least recently used one goes first.
#define AXROUTE_AUTOMAX 2048

// Route (target, iface) or null; a hit moves to the front.
struct ax_route *ax_lookup(const char *target, struct iface *iface);
// Adds or updates a route; null when ndigis is outside 0..MAXDIGIS, target
// is the interface's own call or an argument is null. An existing Perm route
// comes back unchanged; otherwise type is set, mode reset to AX_DEFMODE and
// the path replaced.
struct ax_route *ax_add(const char *target, int type, char digis[][ADDR_LEN], int ndigis,
                        struct iface *iface);
// 0 dropped (or a Perm route kept without force), -1 no such route.
int ax_drop(const char *target, struct iface *iface, int force);

// --- heard lists ---

struct lq { // a source heard
    struct lq *next;
    char addr[ADDR_LEN];
    struct iface *iface;
    int32 time;     // secclock() of the last frame
    int32 currxcnt; // frames counted
    struct lq *prev, *hnext; // list order backwards; hash chain
};
struct ld { // a destination heard
    struct ld *next;
    char addr[ADDR_LEN];
    struct iface *iface;
    int32 time;
    int32 currxcnt;
    struct ld *prev, *hnext;
};
extern struct lq *Lq;
extern struct ld *Ld;
extern int numal, numad;          // entries on Lq, Ld
extern int Maxax25heard;          // entries per list; 0: up to AXHEARD_CAP
extern int axheard_filter_flag;   // 0x01 no sources, 0x02 no destinations
// Entries a list holds when Maxax25heard is 0 (or larger): outside frames
// with made-up calls must not grow it without end. The oldest goes first.
#define AXHEARD_CAP 16384

void logsrc(struct iface *iface, const char *addr);
void logdest(struct iface *iface, const char *addr);
// Entry of (iface, addr), or null; does not reorder.
struct lq *al_lookup(struct iface *iface, const char *addr);
struct ld *ad_lookup(struct iface *iface, const char *addr);
// Empties both lists.
void axheard_flush(void);

// --- layer 3 ---

// Handler of one PID: (interface, connection or null, source or null,
// destination or null, payload (consumed), multicast flag).
typedef void (*axl3fn)(struct iface *iface, struct ax25_cb *cb, const char *src,
                       const char *dest, struct mbuf *bp, int mcast);
struct axlink {
    int pid;
    axl3fn funct;
};
// IP, ARP, NET/ROM and text, then {0, null}. The IP, ARP and NET/ROM
// entries forward to the hooks below and drop (counted) while those are null.
extern struct axlink Axlink[];
void axnl3(struct iface *iface, struct ax25_cb *cb, const char *src, const char *dest,
           struct mbuf *bp, int mcast);

// Address classes of a frame for us (a connection's jumpstarted).
#define AXCLASS_EXISTING 1
#define AXCLASS_NETROM 2
#define AXCLASS_MAILBOX 4
#define AXCLASS_IFCALL 16
#define AXCLASS_TTYLINK 512
#define AXCLASS_USER 1024 // a call a user program registered (AGW)
#define AXCLASS_STARTED 0x80

// Services of modules that plug in later; null until they register.
struct ax25_hooks {
    // IP heard: an IPv4 datagram's source address (host order) seen on iface.
    void (*log_ipheard)(int32 source, struct iface *iface);
    // APRS copy of a UI text frame: hdr, iface and frame are borrowed.
    void (*aprs_processing)(struct ax25 *hdr, struct iface *iface, struct mbuf *bp);
    // APRS digipeater: nonzero to repeat; may rewrite target in place; sets
    // *nomark to leave the H bit alone. bp: the frame from its control byte,
    // borrowed (the duplicate check keys on its information field).
    int (*aprs_digi)(struct ax25 *hdr, char *target, int *nomark, struct mbuf *bp);
    // Connected-mode frame (control byte first, consumed) for a link;
    // class is the address class. Null: counted and dropped.
    void (*lapb_frame)(struct iface *iface, struct ax25 *hdr, int aclass, struct mbuf *bp);
    // Nonzero when a user program (AGW) registered call for iface: frames
    // to it are ours (AXCLASS_USER).
    int (*user_call)(const char *call, struct iface *iface);
    // A new link to such a call, before its first frame is taken: the
    // program's server sets the link's upcalls.
    void (*user_link)(struct ax25_cb *cb);
    // Existing connection (local, remote, iface)?
    int (*cb_exists)(const char *local, const char *remote, struct iface *iface);
    // Layer 3 of PIDs 0xCC, 0xCD, 0xCF (payload consumed).
    void (*ip_route)(struct iface *iface, struct mbuf *bp, int mcast);
    void (*arp_input)(struct iface *iface, struct mbuf *bp);
    void (*nr_nodercv)(struct iface *iface, const char *src, struct mbuf *bp);
    void (*nr_route)(struct mbuf *bp, struct ax25_cb *cb);
    // The NET/ROM interface's call when NET/ROM is up, else null.
    const char *(*nr_call)(void);
    // IP over AX.25: gateway to callsign (out, ADDR_LEN); 0 known, -1 ARP
    // keeps the datagram (consumed then).
    int (*res_arp)(struct iface *iface, int32 gateway, struct mbuf *bp, char *out);
    // Virtual circuit for IP: sends bp (consumed) on a connection to dest;
    // -1 when it cannot.
    int (*vc_send)(struct iface *iface, const char *dest, struct mbuf *bp);
};
extern struct ax25_hooks Ax25_hooks;

// Drop reasons of AX.25 input, one counter each.
enum ax_drop {
    AXD_ADDR,      // address field cut short, too many digipeaters, bad call
    AXD_CTL,       // no control byte, or one that is no AX.25 frame type
    AXD_NOTUS,     // for nobody here
    AXD_NODIGI,    // repeat asked of an interface that does not digipeat
    AXD_MCASTVC,   // connected-mode frame to a broadcast address
    AXD_NOLAPB,    // connected-mode frame, no link state machine
    AXD_PID,       // UI frame without PID, or one nobody handles
    AXD_NOL3,      // PID known but its layer is not built in
    AXD_SENDFAIL,  // the repeat could not be sent
    AXD_N
};
extern uint32 Ax_drops[AXD_N];
extern const char *const Ax_droplabels[AXD_N];
extern uint32 Ax_digipeated; // frames repeated

// --- input and output ---

// Registers ax_recv for class 9, the "AX25" type's routines and the detach
// hook. Called once at start-up.
void ax25_init(void);
void ax_recv(struct iface *iface, struct mbuf *bp);
int ax_send(struct mbuf *bp, struct iface *iface, int32 gateway, int prec, int del, int tput,
            int rel);
int ax_output(struct iface *iface, const char *dest, const char *source, uint16 pid,
              struct mbuf *data);
int axsend(struct iface *iface, const char *dest, const char *source, int cmdrsp, int control,
           struct mbuf *data);
// The interface's BBS call and cross-port digipeater call, or null when it
// has no AX.25 block or the call is empty.
const char *ax_ifbbscall(struct iface *iface);
const char *ax_ifcdigi(struct iface *iface);

// --- frame taps (KISS and AGW servers, monitoring) ---

// Sees one whole AX.25 frame (borrowed, address field first) received on
// (AX_TAP_IN) or sent by (AX_TAP_OUT) iface. Runs in the receiving or
// sending process and must not wait.
#define AX_TAP_IN 0x10
#define AX_TAP_OUT 0x01
typedef void (*ax_tapfn)(struct iface *iface, int dir, struct mbuf *bp);
#define AX_NTAPS 4
// 0, or -1 when the table is full or fn already there.
int ax_tap_add(ax_tapfn fn);
void ax_tap_del(ax_tapfn fn);
void ax_tap(struct iface *iface, int dir, struct mbuf *bp);

// Sends a whole frame a user program built (bp consumed) on iface as if
// the station had: the address field must decode, the heard lists log its
// source and destination, taps and tracing see it. 0; -2 when the frame is
// malformed (its address field does not decode, or nothing follows it);
// -1 when the interface cannot send. bp is consumed either way.
int ax_sendraw(struct iface *iface, struct mbuf *bp);

// --- commands (sub-commands of "ax25") ---
int doaxheard(int argc, char *argv[], void *p);
int doaxdest(int argc, char *argv[], void *p);   // "dest" and "hearddest"
int doaxfilter(int argc, char *argv[], void *p);
int doaxflush(int argc, char *argv[], void *p);
int doaxhsize(int argc, char *argv[], void *p);
int doaxhport(int argc, char *argv[], void *p);
int doaxroute(int argc, char *argv[], void *p);

#endif

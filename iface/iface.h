// Interface table and packet dispatch: the contract of every link driver.
//
// Every link is a struct iface on the list `Ifaces` (newest first, `Loopback`
// and `Encap` always last). Receive processes hand complete frames to
// net_route() (or, where they must not yield, net_enqueue()), which puts a
// struct phdr {iface, class} in front and appends the frame to the one input
// queue `Hopper`. The "network" process empties it:
//   network() -> [phdr off, counters, trace hook] -> Net input of the class
//   (IP for 0/6/15, AX.25 for 9, KISS for 10, registered by those modules).
// Detaching runs the detach hooks of the other modules, the driver's `stop`,
// kills the driver processes, purges the interface's frames from `Hopper`
// and frees the record.
//
// Protocol modules plug in at start-up, before the start-up file runs:
// net_input_set() per link class, if_detach_hook() to forget an interface,
// the routines of their row in `Iftypes` (if_findtype()), and `If_hooks`
// for the parameter blocks, ifconfig's sub-tables, the listing and routes.
// A service nobody registered is simply skipped (frames of a class without
// input are freed and counted).
//
// Everything runs in process context; the tick never touches these lists.
// Only `Hopper` is shared with producers in any process, and it is only
// changed through the functions below, which mask with dirps()/restore().
#ifndef KROV_IFACE_IFACE_H
#define KROV_IFACE_IFACE_H

#include <cstdint>

#include "kernel/kernel.h"

struct mbuf;
struct proc;
struct cmds;
struct ifax25; // per-interface AX.25 parameters, defined by the AX.25 module
struct iftcp;  // per-interface TCP parameters, defined by the TCP module
struct iface;

// Trace flag bits (iface->trace).
#define IF_TRACE_OUT 0x0001   // trace output
#define IF_TRACE_IN 0x0010    // trace input
#define IF_TRACE_ASCII 0x0100 // dump the data in ASCII
#define IF_TRACE_HEX 0x0200   // dump the data in hex and ASCII
#define IF_TRACE_MONITOR 0x0300 // both: compact monitoring layout
#define IF_TRACE_NOBC 0x1000  // input: only frames addressed to this station
#define IF_TRACE_RAW 0x2000   // also dump encoded frames as sent to the port

// Link class codes: the `type` of an interface and of a queued frame.
#define CLASS_NONE 0    // bare IP datagram (loopback, IP-in-IP, SLIP encapsulation)
#define CLASS_SLIP 6    // bare IP datagram from a SLIP serial port
#define CLASS_AX25 9    // AX.25 frame, starting with the address field
#define CLASS_KISS 10   // KISS frame, starting with the KISS type byte
#define CLASS_IP15 15   // bare IP too; no driver here produces it
#define CLASS_NETROM 16 // the NET/ROM pseudo-interface; never queued
#define NCLASS 17       // size of tables indexed by class

// Interface flag bits (`flags`).
#define IF_VC 0x0001            // IP uses AX.25 virtual circuits by default
#define IF_NETROM 0x0002        // NET/ROM enabled here
#define IF_BEACON 0x0010        // beacons are sent here
#define IF_MBOXPORT 0x0020      // mailbox port
#define IF_MBOXHIDE 0x0040      // mailbox hidden port
#define IF_DIGIPEAT 0x0080      // digipeats
#define IF_ARPEAVES 0x0100      // ARP eavesdropping
#define IF_ARPPOLL 0x0200       // ARP polling
#define IF_AXHEARD 0x0400       // stations heard are logged
#define IF_IPHEARD 0x0800       // IP sources heard are logged
#define IF_MBOXNOAX25 0x1000    // mailbox flag
#define IF_MBOXBBSONLY 0x2000   // mailbox flag
#define IF_MBOXUSERSONLY 0x4000 // mailbox flag
#define IF_MBOXSYSOPONLY 0x8000 // mailbox flag
// What choosing the "AX25" type turns on.
#define IF_AX25DEFS (IF_IPHEARD | IF_AXHEARD | IF_DIGIPEAT | IF_MBOXPORT | IF_BEACON)

// Driver entry points.
// IP output: consumes bp (sent, queued or freed). prec, del, tput, rel are
// the precedence and the delay/throughput/reliability bits of the TOS.
typedef int (*if_sendfn)(struct mbuf *bp, struct iface *ifp, int32 gateway, int prec, int del,
                         int tput, int rel);
// Link output: builds the link header (dest/source link addresses, pid) in
// front of data (consumed) and passes the frame to `raw`.
typedef int (*if_outputfn)(struct iface *ifp, const char *dest, const char *source, uint16 pid,
                           struct mbuf *data);
// Sends one complete link frame (consumed) to the device.
typedef int (*if_rawfn)(struct iface *ifp, struct mbuf *bp);
// Link address to text in buf (at least 16 bytes); returns buf.
typedef char *(*if_formatfn)(char *buf, const char *hwaddr);
// Text to link address (hwalen bytes at out); 0, or -1 leaving out unchanged.
typedef int (*if_scanfn)(char *out, const char *text);

struct iface {
    struct iface *next;   // next on Ifaces
    char *name;           // owned; unique, compared ignoring case
    char *descr;          // owned; ends in "\n"; null when none
    int32 addr;           // IP address, host order
    int32 broadcast;      // IP broadcast address
    int32 netmask;
    uint16 mtu;           // bytes: largest IP datagram on this link
    int32 flags;          // IF_... bits
    int quality;          // NET/ROM quality 1..255
    int nr_autofloor;     // NET/ROM minimum broadcast quality
    uint16 trace;         // trace flag bits
    char *trfile;         // owned; trace file name, null when tracing to a socket
    int trsock;           // trace output socket, -1 when none
    struct iface *forw;   // IP datagrams routed here leave by forw; null when none
    struct proc *rxproc, *txproc, *supv; // driver processes, killed on detach
    int dev;              // driver's device slot (serial port, tunnel)
    // Device parameter get (set 0) or set (set 1); -1 when not supported.
    int32 (*ioctl)(struct iface *ifp, int cmd, int set, int32 val);
    // Device status change (Up 130 / Down 129); called only when set.
    int (*iostatus)(struct iface *ifp, int cmd, int32 val);
    // Driver's detach routine: releases the device. May wait.
    int (*stop)(struct iface *ifp);
    char *hwaddr;         // owned; link address, iftype->hwalen bytes
    struct ifax25 *ax25;  // owned; AX.25-class interfaces
    struct iftcp *tcp;    // owned (mallocw'd flat block), except on Loopback/Encap
    void *edv;            // driver's own
    int type;             // link class, copied from iftype
    int xdev;             // framing slot (serial and KISS interfaces)
    int port;             // KISS port 0..15
    struct iftype *iftype; // encapsulation chosen by setencap(); null = not set
    int protocol;         // Encap only: encapsulation chosen by the route
    if_sendfn k_send;     // IP output of this link
    if_outputfn output;   // link-layer output
    if_rawfn raw;         // device output of one frame
    void (*show)(struct iface *ifp); // extra status for "ifconfig <name>"; may be null
    // Kept for drivers that want them; nothing here calls them.
    int (*discard)(struct iface *ifp, struct mbuf *bp);
    int (*echo)(struct iface *ifp, struct mbuf *bp);
    int32 ipsndcnt;       // IP datagrams sent
    int32 rawsndcnt;      // frames sent
    int32 iprecvcnt;      // IP datagrams received
    int32 rawrecvcnt;     // frames received (counted by the network process)
    int32 lastsent;       // secclock() of the last frame sent, s
    int32 lastrecv;       // secclock() of the last frame received, s
};

// One encapsulation. The routines of a row are filled in by the module that
// owns them at start-up (if_findtype()); null until then.
struct iftype {
    const char *name;
    if_sendfn k_send;
    if_outputfn output;
    if_formatfn format;
    if_scanfn scan;
    int type;   // link class
    int hwalen; // bytes of the link address
};
// "None", "AX25", "SLIP", "NETROM", then a row with a null name.
extern struct iftype Iftypes[];

// Queue header in front of every frame on Hopper; memory only.
struct phdr {
    struct iface *iface; // receiving interface; null for a local datagram
    uint16 type;         // link class
};

extern struct iface *Ifaces;
extern struct iface Loopback; // "loopback", 127.0.0.1, never detached
extern struct iface Encap;    // "encap"; the IP module sets its k_send (ip_encap)
extern struct mbuf *Hopper;   // frames waiting for the network process
extern const char Badinterface[]; // "Interface \"%s\" unknown\n"

// --- lookup and small helpers (none of them waits) ---

// First interface named name, case ignored; null when none or when it is
// being detached (so nothing new can be bound to it meanwhile).
struct iface *if_lookup(const char *name);
// First interface whose addr is addr, or null.
struct iface *ismyaddr(int32 addr);
// mallocw'd "name" + suffix (driver process names: " rx", " tx", " hw").
char *if_name(struct iface *ifp, const char *suffix);
// Leading one bits of mask, 0..32.
int mask2width(int32 mask);
// The Iftypes row whose name equals name (case ignored), for modules to
// fill in their routines; null when none.
struct iftype *if_findtype(const char *name);
// Set ifp's encapsulation: the first Iftypes row mode is a case-insensitive
// prefix of. -1 (nothing changed) when none or mode is null. Otherwise copies
// iftype, k_send, output and type, (re)initialises the TCP block and, for
// class 9, the AX.25 block (If_hooks), and sets IF_AX25DEFS.
int setencap(struct iface *ifp, const char *mode);
// Discards bp (consumed); 0. A `raw` for ports whose output is taken over.
int bitbucket(struct iface *ifp, struct mbuf *bp);

// --- detaching ---

// Removes ifp. -1 for Loopback, for an interface not on the list, and for
// one already being detached. Encap: the hooks run and it stays (0).
// Otherwise, in order: every detach hook (registration order), `stop`,
// killing rxproc/txproc/supv, purging its frames from Hopper, clearing every
// `forw` that names it, freeing it. Waits (the hooks, `stop` and killproc
// may), so other processes run meanwhile; ifp is dead once it returns 0.
// When the caller is one of the killed driver processes it finishes the
// detach and then ends itself (no return).
int if_detach(struct iface *ifp);
// Called with an interface about to go, while it is still on the list: drop
// whatever refers to it (connections, routes, ARP, node table, the
// parameter block the module owns). Called for Encap too, whose record
// stays. May wait.
typedef void (*if_detachfn)(struct iface *ifp);
// Adds fn to the hook list: 0, or -1 when fn is null, already there or the
// list (16 hooks) is full.
int if_detach_hook(if_detachfn fn);

// --- the input queue ---

#define HOPPER_MAX 256 // frames Hopper holds; more are dropped

// Drop reasons of the input path, one counter each (Net_drops).
enum net_drop {
    NET_DROP_FULL,     // Hopper held HOPPER_MAX frames
    NET_DROP_NOHDR,    // a packet on Hopper without its struct phdr
    NET_DROP_CLASS,    // a class the network process never dispatches
    NET_DROP_NOINPUT,  // a dispatchable class with no registered input
    NET_DROP_EMPTY,    // a frame with no bytes after the header
    NET_DROP_DETACHED, // still queued when its interface was detached
    NET_NDROP
};
extern uint32 Net_drops[NET_NDROP];
extern const char *const Net_droplabels[NET_NDROP];
extern int Hopper_len; // frames on Hopper

// Queues frame bp (consumed) from ifp (null: locally generated) of class
// type on Hopper without yielding. 0, or -1 when Hopper is full (bp freed,
// NET_DROP_FULL counted). A null bp is ignored (0).
int net_enqueue(struct iface *ifp, int type, struct mbuf *bp);
// As net_enqueue, then yields once so the network process can run; for the
// receive processes of serial framing. Always 0.
int net_route(struct iface *ifp, int type, struct mbuf *bp);

// Input of one link class. Runs in the network process; consumes bp (never
// null). ifp is the receiving interface or null (a local datagram).
typedef void (*net_inputfn)(struct iface *ifp, struct mbuf *bp);
// Registers (fn) or removes (null) the input of class type. 0, or -1 for a
// class that is never dispatched (only 0, 6, 9, 10 and 15 are). The IP
// module registers the same input for 0, 6 and 15.
int net_input_set(int type, net_inputfn fn);
// The input registered for class type, or null (none, or a bad class). For
// demultiplexers that pass frames on to another class (KISS to AX.25).
net_inputfn net_input_get(int type);

// The "network" process body (started from the daemon table, stack 2048):
// forever waits on &Hopper, takes one frame, counts it on its interface,
// passes it to the trace hook and its class's input, then yields once.
void network(int, void *, void *);

// --- services of other modules (all optional; null = not built in) ---

// What ifconfig shows for an AX.25 interface, already as text.
struct if_axview {
    char bbs[16];       // the interface's BBS call
    char cdigi[16];     // cross-port digipeater call; empty when none
    int paclen;         // bytes
    unsigned long irtt; // ms
    const char *bctext; // beacon text or null; valid until the caller waits
};

struct if_hooks {
    // Trace one frame (borrowed); direction 0x10 input, 0x01 output.
    void (*dump)(struct iface *ifp, int direction, int type, struct mbuf *bp);
    // Trace one encoded frame (borrowed) as written to a serial port.
    void (*rawdump)(struct iface *ifp, int direction, struct mbuf *bp);
    // AX.25 module: allocate ifp->ax25 if absent and fill it from the
    // system-wide defaults; free it (beacon text too) and set it null.
    void (*ax25init)(struct iface *ifp);
    void (*ax25free)(struct iface *ifp);
    // TCP module: allocate ifp->tcp (mallocw, freed with k_free on detach) if
    // absent and fill it from the global TCP settings.
    void (*tcpinit)(struct iface *ifp);
    // Sub-tables of "ifconfig <iface> ax25|tcp"; handlers get the iface as p.
    const struct cmds *axcmds;
    const struct cmds *tcpcmds;
    // Listing helpers; they must not wait. axview fills v for an AX.25
    // interface; axipdest gives the dotted tunnel destination of an AX.25
    // over IP/UDP interface, else null; nralias gives the NET/ROM alias.
    void (*axview)(struct iface *ifp, struct if_axview *v);
    const char *(*axipdest)(struct iface *ifp);
    const char *(*nralias)(void);
    // NET/ROM interface's link address changed (refresh the mailbox's identity).
    void (*nrlinkaddr)(struct iface *ifp);
    // IP: address to text (may wait), name or dotted quad to address (0 when
    // unknown; may wait).
    const char *(*ntoa)(int32 addr);
    int32 (*resolve)(const char *name);
    // Routes for ifconfig broadcast/netmask. rtdrop drops target/bits when it
    // exists and, if via is not null, goes through via (0 dropped, -1 not).
    // rtadd adds a permanent direct route of metric 1 (priv: private).
    int (*rtdrop)(int32 target, unsigned bits, struct iface *via);
    void (*rtadd)(int32 target, unsigned bits, struct iface *ifp, int priv);
    // Attach defaults: the station's IP address (IP module) and its call in
    // wire form, IF_CALLLEN bytes (AX.25 module). Unset: 0 and all zeros.
    int32 (*ipaddr)(void);
    const char *(*mycall)(void);
};
extern struct if_hooks If_hooks;
// Registered by the console: true when s is the output socket of the
// command or the trace session (a trace going there is not closed).
extern bool (*Console_sock_hook)(int s);

// Smallest MTU an interface may be given: what IP needs (RFC 791).
#define IF_MINMTU 68
// Bytes of an AX.25 link address, the station call an AX.25 port starts with.
#define IF_CALLLEN 7
// The station's IP address, the default of a new interface.
int32 if_defaddr(void);
// Give ifp a link address of its own holding the station call.
void if_setcall(struct iface *ifp);

// --- output ---

// Prints one interface's status to the caller's output (may wait).
void showiface(struct iface *ifp);

// --- commands (print to the caller's output socket) ---

// ifconfig [iface [sub-command value]]
int doifconfig(int argc, char *argv[], void *p);
// detach <iface>
int dodetach(int argc, char *argv[], void *p);

// Interface flag bit: argc 1 lists the interfaces that have it (0); else an
// unknown ifname is reported (1); argc 2 prints "On" or "Off"; otherwise cmd,
// a Boolcmds word, sets or clears it (any other word lists them; 0).
int setflag(int argc, const char *ifname, long flag, const char *cmd);

#endif

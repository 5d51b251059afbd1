// APRS: what the station does with the APRS traffic it hears on the radio.
//
//   ax_recv() -> aprs_processing() -> aprs_mice() (Mic-E -> plain position)
//                                  -> update_aprshrd() (station table)
//                                  -> opt-out / own-frame checks
//                                  -> aprs_send(): TNC2 line to UDP port 93
//                                     of the internal address
//   ax_recv() -> aprs_digi() -> aprs_dup() -> WIDEn-N decremented in place
//
// Everything here runs in the network process or a console command and
// never waits. Lines built here are at most APRS_LINE bytes; the
// information field is cut at its first CR, LF or NUL so a frame can never
// carry a second line into the gateway. The station table, the duplicate
// table and every callsign list are bounded.
//
// The gateway proper (the port-93 reader, the Internet connection and the
// gating of messages) builds on these pieces: it reads the settings below,
// uses callsign_in_list(), valid_dti(), iface_hrd_on() and aprs_dup().
#ifndef KROV_APRS_APRS_H
#define KROV_APRS_APRS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "ax25/ax25addr.h"

struct iface;
struct mbuf;

#define APRS_LINE 300       // bytes of one line, newline included
#define APRS_SOFTWARE "LUMaprs 1.16+"
#define APRS_SRCPORT 1315   // local port of aprs_send()
#define APRS_HSIZE_MAX 100000 // largest station table aprs hsize accepts
#define APRS_LIST_MAX 64    // entries of one callsign list
#define APRS_DUPS 20        // entries of the duplicate table
#define APRS_DIGI_WINDOW 28 // seconds a WIDEn-N copy is suppressed

// --- settings (console commands write them) ---
extern char *logon_callsign; // upper case; null: not defined
extern char *lwrlogoncall;   // the same in lower case
extern char Aprscall[ADDR_LEN]; // the same as an AX.25 address; first byte 0 when unset
extern char *aprs_port;      // APRS interface name; null: not defined
extern char *aprsdestcall;   // our tocall, "DOD116"
extern unsigned long internal_hostid; // 0: the default IP address
extern char *aprs_contact;
extern char aprs_contact_type;
extern char *locator;
extern int aprs_debug, aprs_badpackets, monitor_aprsnet, aprs_poe, dtiheard, bconlyifhrd, aprsdigi;
enum { MMODE_PASSTHRU = 0, MMODE_LOCAL = 1, MMODE_BLOCK = 2 }; // emailmode
enum { MICE_IGNORE = 0, MICE_PASSTHRU = 1, MICE_CONVERT = 2 }; // micemode
extern int emailmode, micemode;
extern long aprs_is_timeout;
extern const char *const notdef; // "not defined"

// Callsign lists: null-terminated arrays of upper-case heap strings, or null.
extern char **fwdtorf, **bantorf, **ignorerf, **postorf, **stattorf, **wxtorf, **ip45845;

// 1 when call matches an entry of list: the entry is a prefix of call, and
// "*" in it matches any one character (not the end of call).
int callsign_in_list(char **list, const char *call);
int callsign_allowed(const char *call);
int callsign_banned(const char *call);
int callsign_ignored(const char *call);
int callsign_can_pos(const char *call);
int callsign_can_stat(const char *call);
int callsign_can_wx(const char *call);
int ip_allow_45845(const char *ip);

// --- data type indicators ---
int valid_dti(int c);
int valid_dti_data(int c, const char *data, int len);
int dti_pos_or_stat(int c);

// --- Mic-E ---
// dest: the frame's destination address; udata/len: the frame from its
// control byte. 1 when it is a valid Mic-E report (then, in convert mode or
// with force, the plain text in out, NUL-terminated, out of at least
// MICE_OUT bytes), else 0. Every digit, degree, minute and hundredth is
// range-checked: one out of range makes the frame no Mic-E.
#define MICE_OUT 80
int aprs_mice(const char *dest, const uint8_t *udata, size_t len, char *out, int force = 0);
extern const char *const messages[8];

// --- station table ---
struct APRSHRD {
    char callsign[ADDR_LEN];
    char dti;      // ' ' when the table is not keyed by type
    int packets;
    time_t last;
    const char *iface_name; // the interface's own name; cleared on detach
    long flags;             // bit 0: last packet withheld (path opted out)
    int ndigis;
    char digis[MAXDIGIS][ADDR_LEN];
    // index links, most recently heard last
    int32_t older, newer;
};
extern APRSHRD *aprshrd;
extern int maxaprshrd;
extern APRSHRD *lastrec;

// 0 drops the table; else a new empty one of hsize entries (capped at
// APRS_HSIZE_MAX). 0, or -1 when it cannot be had.
int init_aprshrd(int hsize);
void update_aprshrd(const struct ax25 *hdr, struct iface *iface, int dti);
const char *iface_hrd_on(const char *callsign);
int get_topcnt(void);
void set_last_optout(void);
void display_aprshrd(void);
// The web listing, appended to buf; its length.
int build_14501_aprshrd(std::string &buf);
// The console listing as text (display_aprshrd prints it).
std::string aprshrd_text(void);

// --- duplicates ---
// 1 when (callsign, payload) was seen less than age_seconds ago; else 0 and
// it is recorded. Expired entries are purged on each call; when the table
// is full the oldest entry makes room.
int aprs_dup(const char *callsign, const char *payload, int age_seconds);
void aprs_dup_clear(void);
uint16_t aprs_fcs(const void *data, size_t len, uint16_t fcs = 0xffff);

// --- RF ingest ---
// The AX.25 input's APRS copy: hdr, iface and bp (control byte on) are
// borrowed. 0 for a frame that is not APRS, else 1.
int aprs_processing(struct ax25 *hdr, struct iface *iface, struct mbuf *bp);
// The TNC2 line aprs_processing would send for a frame (control byte on),
// without sending it: "" when none. Used by the benchmark and test tools.
std::string aprs_rfline(const struct ax25 *hdr, struct iface *iface, const uint8_t *frame,
                        size_t len, int *optout);
// A line to UDP port 93 of the internal address (from port 1315): 0 or -1.
int aprs_send(const char *data, int len);
const char *getaprsdestcall(void);
// The APRS directory (the spool directory's "aprs"), or name inside it, in
// buf (FNAME_MAX + 1 bytes). Returns buf.
char *getaprsdir(char *buf, const char *name);
const char *getlogoncall(void);

// Drop reasons of the ingest, one counter each.
enum aprs_drop {
    APRSD_BADCALL, // an address with a character no line may carry
    APRSD_NOTAPRS, // not an APRS destination and not Mic-E
    APRSD_BADDTI,  // unknown type indicator or bad data for it
    APRSD_OURS,    // sent by this station's own callsign
    APRSD_OPTOUT,  // path holds NOGATE or RFONLY
    APRSD_SEND,    // no internal address, or the datagram could not be sent
    APRSD_N
};
extern uint32_t Aprs_drops[APRSD_N];
extern uint32_t Aprs_sent;

// --- digipeater ---
// hdr is the received header, target its next digipeater (rewritten in
// place), bp the frame from its control byte (borrowed). 1 to repeat;
// *nomark 1 when the digipeater must stay unmarked.
int aprs_digi(struct ax25 *hdr, char *target, int *nomark, struct mbuf *bp);

// --- Internet servers and downstream clients (tables only here) ---
struct ANETSRV {
    char *server; // host name (client: dotted IP address); null when free
    int port;     // 0: free entry
    int info_port;
    time_t last, since;
    char flags;   // 1 while connected
    long in_bytes, in_packets, out_bytes, out_packets;
    long last_packets_in;
    int talive;   // keepalive seconds (clients)
};
#define APRS_NSERVERS 4
#define APRS_NCLIENTS 10
struct APRSCLIENT {
    ANETSRV srv;
    char *user; // logged-in user name, null until then
    int s = -1; // socket of the connected client feed (the gating rules write to it)
};
extern ANETSRV anetsrv[APRS_NSERVERS];
extern APRSCLIENT aprsclients[APRS_NCLIENTS];
extern ANETSRV *nxtsrv;
extern int current_server;
extern int Asocket, Hsocket;
// Set by the gateway when it is built in: "aprs listen on" (1) / off (0),
// and "aprs server kick". Null: the Internet side is not available.
extern int (*Aprs_listen_hook)(int on);
extern void (*Aprs_kick_hook)(void);

// --- beacon and weather settings (sent by the gateway) ---
extern char *bc_strs[4];   // Internet status, Internet position, RF status, RF position
extern long bc_timers[2];  // ms: Internet, RF; 0 off
extern char bc_version[2]; // version prefix of the Internet / RF status
extern char *wx_callsign, *wx_filename;
extern char *wx_strs[4];
extern long wx_timers;

// --- log and commands ---
extern FILE *aprsLogfp;
extern char *aprslogname;
void aprslog(int s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int doaprs(int argc, char *argv[], void *p);
// Registers the AX.25 hooks (done by a static initialiser too).
void aprs_init(void);

#endif

// Packet tracing: per-interface trace flags, the trace header and the chain
// of protocol dumpers (KISS -> AX.25 -> IP/ARP/NET/ROM -> ...).
//
// Drivers call dump() for every frame they send or receive and raw_dump()
// for every encoded frame written to a serial port (when IF_TRACE_RAW is
// set). Both borrow the frame and run in the caller's process. Output goes
// to the interface's trace socket (a file, or the output of the session
// that asked), or to the console: the trace session while `Tracesession` is
// on and one exists, else the command session. The IP-family dumpers plug in
// through trace_set_class() / trace_set_pid().
#ifndef KROV_TRACE_TRACE_H
#define KROV_TRACE_TRACE_H

#include <cstdint>

#include "iface/iface.h"
#include "kernel/kernel.h"

struct iface;
struct mbuf;

// Trace one frame of link class type (borrowed). direction is IF_TRACE_OUT
// or IF_TRACE_IN. May wait (output flow control).
void dump(struct iface *ifp, int direction, int type, struct mbuf *bp);
// Hex dump of one encoded frame (borrowed) as it goes to / comes from the
// serial port, framing included. Does nothing unless ifp has IF_TRACE_RAW.
void raw_dump(struct iface *ifp, int direction, struct mbuf *bp);
// Every interface tracing to the calling process's output stops tracing.
void removetrace(void);
// At exit: close every trace socket except the console's, free file names.
void shuttrace(void);
// Registered by the console. Trace_session_hook: the trace session's output
// socket, -2 when there is no trace session. Trace_paused_hook: true while
// the session traces show in waits for the operator to read a page.
extern int (*Trace_session_hook)(void);
extern int (*Trace_paused_hook)(void);

// Registers dump() and raw_dump() in If_hooks; called once at start-up.
void trace_init(void);

// trace [iface [flags [file]]]
int dotrace(int argc, char *argv[], void *p);
// strace [on|off]: whether traces go to the trace session.
int dostrace(int argc, char *argv[], void *p);

// --- for the protocol dumpers ---

// One protocol dumper: decodes the headers it knows from *bpp (a private
// copy; it pulls what it decoded and may free it and set *bpp null), prints
// to socket s. check: verify checksums. Frames are outside input: check
// every length against what is present, and print text taken off the air
// through trace_call() or with control bytes as '.'. May wait (output).
typedef void (*trace_fn)(int s, struct mbuf **bpp, int check);

// Dumpers by link class (index < NCLASS) and by AX.25 PID; null = none.
// IP-family modules fill theirs at start-up: trace_set_class(CLASS_NONE,..),
// trace_set_pid(0xCC, ...) etc.
int trace_set_class(int type, trace_fn fn);
int trace_set_pid(int pid, trace_fn fn);
// Runs the dumper registered for class type / PID pid, if any.
void trace_class(int type, int s, struct mbuf **bpp, int check);
void trace_pid(int pid, int s, struct mbuf **bpp, int check);
// True while the frame being dumped is traced in the monitoring layout:
// dumpers print their compact forms.
extern int Trace_compact;

// Data dumps of *bpp (borrowed) to s. Control bytes never reach s.
void hex_dump(int s, struct mbuf **bpp);
void ascii_dump(int s, struct mbuf **bpp);
// The monitoring layout's text: plain text as it is, else ascii_dump().
void text_dump(int s, struct mbuf **bpp);
// pax25() with anything unprintable as '.', for text taken off the air.
char *trace_call(char *buf, const char *addr);

// Built-in dumpers.
void kiss_dump(int s, struct mbuf **bpp, int check);
void ax25_dump(int s, struct mbuf **bpp, int check);
void netrom_dump(int s, struct mbuf **bpp, int check);

#endif

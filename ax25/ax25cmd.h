// The "ax25" command family and the beacons.
//
// doax25 runs a sub-command of Axcmds: the station calls, the system-wide
// link defaults (lapbparm.h), the interface flags for digipeating, beacons
// and heard logging, beacons, and connection status and control; the heard,
// destination, filter, flush, size and route sub-commands are ax25.h's.
//
// A beacon (ax_bc) is a UI frame to ID with PID 0xF0 carrying the
// interface's beacon text, sent through the interface's `output` routine.
// Broadtimer sends one on every beacon interface each period and restarts.
// Commands run in the caller; the timer's expiry in the "timer" process;
// neither waits except in output flow control, and the tick touches none of
// this.
#ifndef KROV_AX25_AX25CMD_H
#define KROV_AX25_AX25CMD_H

#include "kernel/kernel.h"

struct iface;
struct cmds;

// Not running until "ax25 bcinterval" gives it a period (ms as set_timer).
extern struct timer Broadtimer;

// Sends one beacon on ifp: 0, or -1 (nothing sent) when ifp is not an AX.25
// interface with a parameter block and an output routine; otherwise the
// result of ifp->output. Never waits.
int ax_bc(struct iface *ifp);

extern const struct cmds Axcmds[];
// ax25 <sub-command> ...
int doax25(int argc, char *argv[], void *p);

#endif

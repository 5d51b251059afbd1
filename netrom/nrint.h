// Internals shared by the files of the NET/ROM module only.
#ifndef KROV_NETROM_NRINT_H
#define KROV_NETROM_NRINT_H

#include "kernel/kernel.h"

struct iface;

#define NR_NODETEXT 20 // bytes of nr_nodetext()'s buffer

// Drops ifp's filter entries and every binding through a neighbour on it.
void nr_iface_forget(struct iface *ifp);
// Cancels a pending broadcast answer for ifp.
void nr_poll_cancel(struct iface *ifp);
// Starts (or stops, ms 0) the two periodic timers.
void nr_timers_init(void);
void nr_timers_start(void);
void nr_timers_stop(void);
// The socket kind's init (netrom/socknr.cpp).
void socknr_init(void);
// The NETROM listener's socket, -1 when not running.
extern int Nr4i_sock;

#endif

// The AX25 I (connected) and AX25 UI (datagram) socket kinds.
//
// An AX25 I socket owns one struct ax25_cb (up->cb.ax25, the block's user
// is the socket number). The link machine tells the socket about its block
// through the three upcalls below, which every block created by cr_ax25()
// gets (Ax25_sock_upcalls): they run in the process driving the link (the
// network or timer process); s_arcall and s_atcall yield once after waking
// the socket's waiters, so the block may be gone when they return.
#ifndef KROV_AX25_SOCKAX25_H
#define KROV_AX25_SOCKAX25_H

struct ax25_cb;

// Data arrived on cb (cnt bytes waiting; 0 for a link started at once). A
// block without a socket is offered to the AX.25 listener Axi_sock: a new
// socket when the listener clones, else the listener itself takes it.
void s_arcall(struct ax25_cb *cb, int cnt);
// Transmit space freed: wakes one sender.
void s_atcall(struct ax25_cb *cb, int cnt);
// State change: on Disconnected the socket keeps the reason (errcodes) and
// what was received but not read (ibuf), forgets the block, and the block is
// deleted. Wakes every waiter. Never yields.
void s_ascall(struct ax25_cb *cb, int oldstate, int newstate);

// Registers both kinds with the socket layer and fills Ax25_sock_upcalls.
// Called once at start-up, after ax25_init().
void sockax25_init(void);

#endif

// TUN interfaces: bare IPv4 datagrams exchanged with the host's own stack.
//
// attach tun -> tun_attach(): open /dev/net/tun, TUNSETIFF (IFF_TUN |
// IFF_NO_PI, so every read and write is exactly one datagram), make the
// descriptor non-blocking and start the reader "<if> rd", which waits for
// readiness (register_io) and queues each datagram on Hopper as CLASS_NONE.
// Output is the interface's k_send, tun_send(): one write() per datagram,
// in the caller's process (the network process for routed traffic), never
// waiting. The station never configures the host side of the device.
//
// `Tun` is defined in tun.cpp and used only in process context; the tick
// only signals the readiness event &Tun[dev].fd.
#ifndef KROV_INET_TUN_H
#define KROV_INET_TUN_H

#include <cstdint>

#include "kernel/kernel.h"

struct iface;
struct mbuf;
struct proc;

#define TUN_MAX 16      // device slots
#define TUN_MINMTU 68   // bytes: the least an IPv4 link must carry
#define TUN_BURST 32    // datagrams read per wake-up before yielding

// Drop and error reasons, one counter each (struct tun.drops).
enum tun_drop {
    TUN_DROP_RXERR,  // read() failed with a hard error
    TUN_DROP_RXSHORT, // a datagram shorter than an IPv4 header
    TUN_DROP_TXBIG,  // a datagram longer than the MTU or an mbuf
    TUN_DROP_TXERR,  // write() failed or was short
    TUN_NDROP
};
extern const char *const Tun_droplabels[TUN_NDROP];

struct tun {
    struct iface *iface;  // owner; null = slot free
    int fd;               // open /dev/net/tun, -1 when none; &fd is the readiness event
    char hostdev[16];     // host device name (IFNAMSIZ)
    struct proc *rxproc;  // reader "<if> rd"
    int registered;       // fd is watched by the descriptor poll
    unsigned long rxpkts; // datagrams read
    unsigned long rxbytes;
    unsigned long txpkts; // datagrams written
    unsigned long txbytes;
    unsigned long rxwakes;  // reader wake-ups
    unsigned long rxpauses; // bursts ended because Hopper was nearly full
    unsigned long drops[TUN_NDROP];
};
extern struct tun Tun[TUN_MAX];

// attach tun <name> <mtu> [hostdev]: argv[0] is "tun". Prints the reason
// and returns nonzero on failure (name in use, MTU below 68 or above 65535,
// host device name too long, no slot, the device cannot be opened).
int doattachtun(int argc, char *argv[], void *p);

// k_send of a TUN interface: writes bp (consumed) as one datagram. 0, or -1
// when it was dropped (counted). Never waits.
int tun_send(struct mbuf *bp, struct iface *ifp, int32 gateway, int prec, int del, int tput,
             int rel);
// raw of a TUN interface: the same without the IP arguments.
int tun_raw(struct iface *ifp, struct mbuf *bp);
// stop of a TUN interface (called by if_detach): stops watching and closes
// the descriptor, frees the slot. The reader is killed by if_detach.
int tun_stop(struct iface *ifp);

#endif

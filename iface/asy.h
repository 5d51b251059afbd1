// Asynchronous serial ports: the host terminal devices under the framing.
//
// attach asy -> asy_init(): UUCP lock file, open, termios, then per port a
// reader process ("<if> hw": descriptor readiness -> chunks on rcvq) and a
// writer process ("<if> tx": sndq -> write()). The framing receive process
// pulls single bytes with get_asy(); framed output arrives with asy_send().
// The descriptor is always non-blocking: the one host thread never sleeps in
// read() or write(), and a trigger level (pktsize) is emulated by collecting
// bytes across waits instead of by a blocking read.
//
// `Asy` is defined in asy.cpp and touched only in process context (the tick
// only signals the readiness event &Asy[dev].fd), except by the crash hook,
// which reads `fd` and the saved terminal settings from the signal handler.
#ifndef KROV_IFACE_ASY_H
#define KROV_IFACE_ASY_H

#include <termios.h>

#include <cstdint>

#include "kernel/kernel.h"

struct iface;
struct mbuf;
struct proc;

#define ASY_MAX 9 // port slots 0..8

#define ASY_RTSCTS 0x01  // flags: RTS/CTS flow control enabled
#define ASY_CARRIER 0x02 // flags: carrier detect honoured

#define ASY_RCVQ_MAX 16384 // bytes on rcvq before the reader stops reading
#define ASY_SNDQ_MAX 64    // frames on sndq; more are dropped (txdrop)
#define ASY_RXBUF_MAX 65535 // bytes: one read at most (an mbuf's capacity)

struct asy {
    struct iface *iface;   // owner; null = slot free
    struct mbuf *sndq;     // frames waiting to be written
    struct mbuf *rcvq;     // chunks of received bytes not yet consumed
    struct proc *rxproc;   // reader "<if> hw"
    struct proc *monitor;  // carrier monitor, when running
    int fd;                // open device, -1 when none; &fd is the readiness event
    char uulock[60];       // lock file path; "" = no lock held
    long speed;            // bit/s, a value of the speed table
    int nrs_cts;           // NET/ROM-serial handshake: RTS per frame, CTS awaited
    uint16 flags;          // ASY_RTSCTS, ASY_CARRIER
    unsigned char pktsize; // trigger level in bytes; 0 = deliver what arrives
    unsigned long rxints;  // reader wake-ups
    unsigned long txints;  // writer wake-ups
    unsigned long rxchar;  // bytes received
    unsigned long txchar;  // bytes written
    unsigned int rxbuf;    // bytes: most read in one system read
    int rxq;               // most reads handled per wake-up
    int txq;               // frames written before the writer yields
    long rxput;            // chunks appended to rcvq
    long rxovq;            // wake-ups ended by the receive burst limit
    long rxblock;          // wake-ups that found nothing to read
    long txget;            // frames taken from sndq
    long txovq;            // yields forced by the transmit burst limit
    long txblock;          // writes the device did not take whole
    // Host-side state.
    long rcvbytes;         // bytes on rcvq
    long rxstall;          // times the reader stopped because rcvq was full
    long txdrop;           // frames refused because sndq was full
    int rcvwait;           // the reader waits for rcvq to drain (event &rcvwait)
    struct mbuf *txcur;    // frame the writer is sending, freed on release
    int registered;        // fd is registered with the descriptor watcher
    char *rxbuffer;        // the reader's read buffer (rxbufsz bytes), owned here
    unsigned rxbufsz;
    struct termios saved;  // settings found at open, put back on close and crash
    int havesaved;
};
extern struct asy Asy[ASY_MAX];

// Lock directory; tests point it elsewhere. The status line strips it and
// "/LCK.." from the lock path.
extern const char *Asy_lockdir;

// Speed table: bit/s and the termios code, ending with bps -1.
struct asy_speed {
    long bps;
    speed_t code;
};
extern const struct asy_speed speed_table[];
// Index of the first entry >= bps; 0 for bps <= 0; the last (460800) above all.
int find_speed(long bps);

// Lock file path for a device name (relative to /dev, or a full path when it
// begins with '/') into buf (len bytes): "<dir>/LCK..<dev>" or, with a '/',
// "<dir>/LCK..<first 3 chars><after last '/'>"; a full path gives
// "<dir>/LCK..<after last '/'>".
// -1 when it does not fit.
int asy_lockname(char *buf, size_t len, const char *dir, const char *device);
// Whether the content of an existing lock file names no live process: an
// unparsable number, one <= 0, our own pid, or a pid the probe says is gone.
bool asy_lockstale(const char *content, size_t len);

// Opens and configures /dev/<device> for slot dev owned by ifp; starts the
// reader and writer. 0, or -1 with the reason printed and nothing left
// behind (no lock, no descriptor, slot free). vector, trigchar, force and
// polled carry no behaviour here. Runs in the caller; may yield.
int asy_init(int dev, struct iface *ifp, const char *device, const char *vector, unsigned bufsize,
             int trigchar, int monitor, long speed, int force, int triglevel, int polled);
// Releases ifp's port: processes, queues, descriptor, lock. -1 when none.
int asy_stop(struct iface *ifp);
// Releases every port in slot order (program exit).
void detach_all_asy(void);
// Queues one framed buffer (consumed) for the writer. -1 (freed) for a bad
// or free slot or a full queue.
int asy_send(int dev, struct mbuf *bp);
// Next received byte 0..255, waiting for it; -1 when the slot is free or
// the wait is interrupted.
int get_asy(int dev);
// Line speed, rounded up by find_speed; -1 for a negative speed, a bad or
// free slot, or 0 in handshake mode.
int asy_speed(int dev, long bps);
void asy_rts(int dev, int on);
// True when carrier is not honoured, the modem status cannot be read, or DCD is up.
bool carrier_detect(int dev);
// Device parameters of SLIP and NET/ROM-serial ports (DTR, RTS, Speed, Min,
// Down, Up); -1 for any other code.
int32 asy_ioctl(struct iface *ifp, int cmd, int set, int32 val);
// The slot owned by ifp, or -1.
int asy_slot(const struct iface *ifp);

// Prints one port's status to the caller's output (may wait).
void asy_status(int dev);

// Commands.
int doattachasy(int argc, char *argv[], void *p);
int doasystat(int argc, char *argv[], void *p);
int doasyconfig(int argc, char *argv[], void *p);
int docomm(int argc, char *argv[], void *p);

#endif

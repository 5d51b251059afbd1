// Packet capture files for Wireshark: every frame an interface sends or
// receives, written as pcapng beside (and independent of) the text trace.
//
// `trace <iface> pcap <file> [size-MB [files]]` starts a capture, `trace
// <iface> pcap off` ends it, `trace <iface> pcap` shows it. Several
// interfaces may write into one file: each gets its own interface block
// (AX.25 interfaces LINKTYPE_AX25_KISS with the KISS type byte in front of
// the frame, IP interfaces LINKTYPE_RAW). Packets carry microsecond
// timestamps and their direction in the EPB flags.
//
// dump() (trace.cpp) calls pcap_frame() for every frame that passes the
// trace hook. Blocks are built in a per-file buffer and written when it
// fills and by a 1 s timer, so what reaches the disk is always whole blocks
// and a reader following the file sees frames within a second. With a size
// the file rotates: <file> is the newest, <base>.1<.ext> ... the older ones,
// at most `files` in all. A write error (a full disk) closes the file with a
// log line; the station carries on.
#ifndef KROV_TRACE_PCAP_H
#define KROV_TRACE_PCAP_H

#include <cstddef>
#include <cstdint>
#include <string>

struct iface;
struct mbuf;

// Link types of the interface blocks.
#define PCAP_LINK_RAW 101      // bare IP datagram
#define PCAP_LINK_AX25KISS 202 // KISS type byte, then the AX.25 frame

// Interfaces being captured; pcap_frame() costs one compare while it is 0.
extern int Pcap_active;

// Record one frame (borrowed) of link class type, direction IF_TRACE_IN or
// IF_TRACE_OUT, when ifp is being captured. Never waits.
void pcap_frame_slow(struct iface *ifp, int direction, int type, const struct mbuf *bp);
inline void pcap_frame(struct iface *ifp, int direction, int type, const struct mbuf *bp) {
    if (Pcap_active != 0)
        pcap_frame_slow(ifp, direction, type, bp);
}

// Start capturing ifp into path (a file another interface already writes is
// shared, with that file's limits). maxbytes 0: no rotation; else the file
// rotates past maxbytes keeping at most nfiles files. 0, or -1 with the
// reason in *err. An interface already captured moves to the new file.
int pcap_start(struct iface *ifp, const char *path, uint64_t maxbytes, int nfiles,
               std::string *err);
// Stop capturing ifp (its file is flushed, and closed when it was the last
// writer). 0, or -1 when ifp was not captured.
int pcap_stop(struct iface *ifp);
// Flush every capture file now (the timer does this every second).
void pcap_flush(void);
// At exit: flush and close every capture.
void pcap_shut(void);
// One status line for ifp ("ax0: pcap file cap.pcapng, 12 frames\n"), or
// an empty string when it is not captured.
std::string pcap_status(const struct iface *ifp);
// The pcap words of the trace command: argv[0] is the interface name,
// argv[1] "pcap", then <file> [size-MB [files]] or "off". Prints to the
// caller's output; 0 or 1.
int dotracepcap(struct iface *ifp, int argc, char *argv[]);

// Microseconds since the epoch for timestamps; tests replace it.
extern uint64_t (*Pcap_clock)(void);

// --- the block format (for the tests) ---

// Section header block / interface description block / enhanced packet
// block appended to out (little-endian). prefix (may be null) is written
// before the frame's bytes (the KISS type byte of an AX.25 frame). Each
// returns the block's length.
size_t pcapng_shb(std::string &out);
size_t pcapng_idb(std::string &out, uint16_t linktype, const char *name);
size_t pcapng_epb(std::string &out, uint32_t ifid, uint64_t usec, int direction,
                  const uint8_t *prefix, size_t prefixlen, const struct mbuf *bp);

#endif

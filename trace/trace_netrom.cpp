// NET/ROM dumper: NODES broadcasts and polls, or the network header of a
// datagram and its transport header (IP datagrams go on to the IP dumper).
//
// Runs inside dump() on its private copy of the information field behind
// the AX.25 PID. The first byte tells them apart: 0xff and 0xfe cannot
// start a datagram, whose first byte is a shifted callsign character.
#include <cstdio>
#include <cstring>

#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "trace/trace.h"

#define NR_NODESIG 0xff // routing broadcast
#define NR_POLLSIG 0xfe // request for broadcasts
#define NR_NODES_MAX 11 // entries one broadcast carries
#define NR_ENTRY_LEN 21 // call 7, alias 6, neighbour 7, quality 1
#define NR_NETHDR 15    // origin 7, destination 7, ttl 1
#define NR_TPHDR 5      // transport header without its extras
#define NR_FAMILY_IP 0x0c

// Transport opcodes (low four bits of header byte 4) and flags.
#define NR4OPPID 0
#define NR4OPCONRQ 1
#define NR4OPCONAK 2
#define NR4OPDISRQ 3
#define NR4OPDISAK 4
#define NR4OPINFO 5
#define NR4OPACK 6
#define NR4CHOKE 0x80
#define NR4NAK 0x40
#define NR4MORE 0x20

// Bytes an opcode needs beyond the 5-byte header before it can be shown.
static const int Nr4extra[] = {0, 15, 1, 0, 0, 0, 0};

// A 6-character alias off the air, unprintable bytes as '.'.
static void nr_alias(char out[ALEN + 1], const uint8_t *in) {
    for (int i = 0; i < ALEN; i++)
        out[i] = (in[i] >= 0x20 && in[i] < 0x7f) ? static_cast<char>(in[i]) : '.';
    out[ALEN] = '\0';
}

static void nr_nodes(int s, struct mbuf **bpp, int sig) {
    uint8_t alias[ALEN];
    char text[ALEN + 1];
    if (pullup(bpp, alias, ALEN) < ALEN) {
        usputs(s, "NET/ROM: bad header\n");
        return;
    }
    nr_alias(text, alias);
    if (sig == NR_POLLSIG) {
        usprintf(s, "NET/ROM Poll: %s\n", text);
        return;
    }
    usprintf(s, "NET/ROM Routing: %s\n", text);
    for (int i = 0; i < NR_NODES_MAX && len_p(*bpp) >= NR_ENTRY_LEN; i++) {
        uint8_t e[NR_ENTRY_LEN];
        pullup(bpp, e, NR_ENTRY_LEN);
        char call[ADDR_LEN], buf[AXBUF];
        memcpy(call, e, ADDR_LEN);
        usprintf(s, "        %12s", trace_call(buf, call));
        nr_alias(text, e + ADDR_LEN);
        usprintf(s, "%8s", text);
        memcpy(call, e + ADDR_LEN + ALEN, ADDR_LEN);
        usprintf(s, "    %12s", trace_call(buf, call));
        usprintf(s, "    %3u\n", static_cast<unsigned>(e[NR_ENTRY_LEN - 1]));
    }
}

void netrom_dump(int s, struct mbuf **bpp, int check) {
    int compact = Trace_compact;
    if (*bpp == nullptr || len_p(*bpp) == 0) {
        usputs(s, "NET/ROM: bad header\n");
        return;
    }
    uint8_t first = 0;
    struct mbuf *cp = copy_p(*bpp, 1);
    pullup(&cp, &first, 1);
    free_p(cp);
    if (first == NR_NODESIG || first == NR_POLLSIG) {
        pullchar(bpp);
        nr_nodes(s, bpp, first);
        return;
    }

    uint8_t nh[NR_NETHDR];
    if (len_p(*bpp) < NR_NETHDR) {
        usputs(s, "NET/ROM: bad header\n");
        return;
    }
    pullup(bpp, nh, NR_NETHDR);
    char call[ADDR_LEN], buf[AXBUF];
    memcpy(call, nh, ADDR_LEN);
    usprintf(s, compact ? "NET/ROM %s" : "NET/ROM: %s", trace_call(buf, call));
    memcpy(call, nh + ADDR_LEN, ADDR_LEN);
    usprintf(s, "->%s", trace_call(buf, call));
    if (!compact)
        usprintf(s, " ttl %d\n", nh[2 * ADDR_LEN]);

    uint8_t th[NR_TPHDR + 15];
    int op = -1;
    if (len_p(*bpp) >= NR_TPHDR) {
        pullup(bpp, th, NR_TPHDR);
        op = th[4] & 0x0f;
        if (op <= NR4OPACK) {
            int extra = Nr4extra[op];
            if (len_p(*bpp) < extra)
                op = -1;
            else
                pullup(bpp, th + NR_TPHDR, static_cast<uint16>(extra));
        }
    }
    if (op == -1) {
        usputs(s, compact ? " bad transport header\n" : "         bad transport header\n");
        return;
    }
    switch (op) {
    case NR4OPPID:
        if (th[0] == NR_FAMILY_IP && th[1] == NR_FAMILY_IP) {
            if (compact)
                usputs(s, " [IP]:\n");
            trace_pid(PID_IP, s, bpp, check);
            return;
        }
        if (compact) {
            usprintf(s, " [%x/%x]:\n", th[0], th[1]);
            return;
        }
        usprintf(s, "         protocol family %x, proto %x", th[0], th[1]);
        break;
    case NR4OPCONRQ: {
        usprintf(s, compact ? " conn req %d/%d" : "         conn rqst: ckt %d/%d", th[0], th[1]);
        if (!compact)
            usprintf(s, " wnd %d", th[5]);
        memcpy(call, th + 6, ADDR_LEN);
        usprintf(s, " %s", trace_call(buf, call));
        memcpy(call, th + 13, ADDR_LEN);
        usprintf(s, "@%s", trace_call(buf, call));
        break;
    }
    case NR4OPCONAK:
        if (compact) {
            usprintf(s, " conn ack %d/%d->%d/%d", th[0], th[1], th[2], th[3]);
        } else {
            usprintf(s, "         conn ack: ur ckt %d/%d my ckt %d/%d", th[0], th[1], th[2],
                     th[3]);
            usprintf(s, " wnd %d", th[5]);
        }
        break;
    case NR4OPDISRQ:
        usprintf(s, compact ? " disc %d/%d" : "         disc: ckt %d/%d", th[0], th[1]);
        break;
    case NR4OPDISAK:
        usprintf(s, compact ? " disc ack %d/%d" : "         disc ack: ckt %d/%d", th[0], th[1]);
        break;
    case NR4OPINFO:
        if (compact) {
            usprintf(s, " %d/%d", th[2], th[3]);
        } else {
            usprintf(s, "         info: ckt %d/%d", th[0], th[1]);
            usprintf(s, " txseq %d rxseq %d", th[2], th[3]);
        }
        break;
    case NR4OPACK:
        if (compact) {
            usprintf(s, " ack %d/%d", th[2], th[3]);
        } else {
            usprintf(s, "         info ack: ckt %d/%d", th[0], th[1]);
            usprintf(s, " txseq %d rxseq %d", th[2], th[3]);
        }
        break;
    default:
        usprintf(s, "         unknown transport type %d", op);
        break;
    }
    if (th[4] & NR4CHOKE)
        usputs(s, " CHOKE");
    if (th[4] & NR4NAK)
        usputs(s, " NAK");
    if (th[4] & NR4MORE)
        usputs(s, " MORE");
    usputs(s, "\n");
}

// Mailbox gateway connections and the network and file commands' shared
// pieces (mbxgw.cpp, mbxnet.cpp, mbxfile.cpp).
#ifndef KROV_MAILBOX_MBXGW_H
#define KROV_MAILBOX_MBXGW_H

#include <string>

struct mbx;

// Privilege bits these commands test.
#define MBX_PRIV_AXGW 0x08L     // AX.25 gateway (C port call), HF terminal
#define MBX_PRIV_TELNET 0x10L   // T, F, PI
#define MBX_PRIV_NRGW 0x20L     // NET/ROM gateway and tables
#define MBX_PRIV_SYSOP 0x40L    // hidden ports
#define MBX_PRIV_NOESC 0x10000L // escape character disabled
#define MBX_PRIV_NONET 0x20000L // no ports, heard lists or routes

// m->family.
#define MBX_TCP 0
#define MBX_AX25 1
#define MBX_NETROM 2
#define MBX_LOCAL 3

// Connects socket s to fsocket (len bytes) and runs the gateway until the
// escape character, the far end going or the idle time-out (-1). Writes the
// progress and failure texts; s is closed in every case. Session process.
int gw_connect(struct mbx *m, int s, const char *fsocket, int len);

// The station's NET/ROM identity as prompts show it: "ALIAS:CALL " or
// "CALL " (trailing blank included).
std::string mbx_nrid(void);

// The mailbox settings these commands follow (mbox tdisc, secure, attend).
long mbx_tdisc(void);
bool mbx_secure(void);
bool mbx_attended(void);

#endif

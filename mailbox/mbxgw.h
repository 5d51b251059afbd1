// Mailbox gateway connections (mbxgw.cpp), shared with the HF terminal.
#ifndef KROV_MAILBOX_MBXGW_H
#define KROV_MAILBOX_MBXGW_H

struct mbx;

// Connects socket s to fsocket (len bytes) and runs the gateway until the
// escape character, the far end going or the idle time-out (-1). Writes the
// progress and failure texts; s is closed in every case. Session process.
int gw_connect(struct mbx *m, int s, const char *fsocket, int len);

#endif

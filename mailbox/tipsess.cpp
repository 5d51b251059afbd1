// The tip line's way into the mailbox sessions.
#include "mailbox/mailbox.h"
#include "mailbox/tip.h"

void mbx_incom_tip(int, struct tipcb *) {}
void mbx_tipgone(struct tipcb *) {}
__attribute__((weak)) int mbxrecvline(struct mbx *) { return -1; } // MERGE: remove
#include "mailbox/mbxgw.h"
long mbx_tdisc(void) { return 0; }   // MERGE
bool mbx_secure(void) { return false; }
bool mbx_attended(void) { return false; }

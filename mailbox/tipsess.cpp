// The tip line's way into the mailbox sessions.
#include <cstdint>

#include "mailbox/mailbox.h"
#include "mailbox/session.h"
#include "mailbox/tip.h"

void mbx_incom_tip(int s, struct tipcb *tip) {
    mbx_incom(s, reinterpret_cast<void *>(static_cast<intptr_t>(MBX_TYPE_TIP)), tip);
}

void mbx_tipgone(struct tipcb *tip) {
    for (struct mbx *m = Mbox; m != nullptr; m = m->next)
        if (m->tip == tip)
            m->tip = nullptr;
}

// TCP timer: tcp_timeout() is the expiry action of every block's timer. In
// Time wait it ends the connection; otherwise it retransmits from the
// oldest unacknowledged byte with a longer wait, or resets the connection
// once the retries are used up.
//
// Runs in the "timer" process (and in kick_tcp's caller). Never waits; the
// reset and the close call upcalls, after which the block may be gone.
#include <algorithm>
#include <climits>

#include "inet/tcpint.h"

void tcp_timeout(void *p) {
    auto *tcb = static_cast<struct tcb *>(p);
    if (!tcpval(tcb))
        return; // deleted while its expiry was pending
    stop_timer(&tcb->timer);
    switch (tcb->state) {
    case TCP_CLOSED:
    case TCP_LISTEN:
        return; // nothing outstanding
    case TCP_TIME_WAIT:
        close_self(tcb, TCP_NORMAL);
        return;
    case TCP_SYN_SENT:
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        break;
    }
    tcb->flags.retran = 1;
    if (tcb->parms->retries != 0 && tcb->backoff >= tcb->parms->retries) {
        reset_tcp(tcb); // dead from here on
        return;
    }
    if (tcb->backoff < INT_MAX) // with unlimited retries it must not wrap
        tcb->backoff++;
    tcb->snd.ptr = tcb->snd.una;
    tcb->ssthresh = std::max<uint16>(tcb->cwind / 2, tcb->mss);
    tcb->cwind = tcb->mss;
    tcp_output(tcb);
}

// TCP output: tcp_output() sends at once (through ip_send, which only
// queues on Hopper) every segment the state, the peer's window, the
// congestion window and the small-segment rule allow, plus one empty
// segment when `force` asks for an acknowledgement. Data stays on sndq
// until acknowledged; segments are cut from it by reference (dup_p).
//
// Called by input (network process), the timer ("timer" process) and the
// user calls (caller's process). Never waits and calls no upcall, so the
// block is still there when it returns.
#include <algorithm>
#include <climits>

#include "inet/tcpint.h"
#include "kernel/mbuf.h"

int32 tcp_backoff(struct tcb *tcb) {
    const int n = tcb->backoff < 0 ? 0 : tcb->backoff;
    if (tcb->parms->timertype == 1) // linear
        return std::min<int32>(n + 1, tcb->parms->blimit);
    // Deliberate: the exponent is limited to 30 so the factor always fits
    // in 32 bits (a limit of 31 would make 2^31 negative).
    const int e = std::min({n, tcb->parms->blimit, 30});
    return static_cast<int32>(1) << (e < 0 ? 0 : e);
}

// The retransmission wait in ms: backoff x (4 mdev + srtt), limited.
static uint32 tcp_rto(struct tcb *tcb) {
    // Deliberate: computed in 64 bits and capped below 2^31 ms, so that a
    // large backoff or estimate can never wrap to a short or negative wait.
    int64_t rto = static_cast<int64_t>(tcp_backoff(tcb)) *
                  (4 * static_cast<int64_t>(tcb->mdev) + tcb->srtt);
    if (tcb->parms->maxwait != 0 && rto > tcb->parms->maxwait)
        rto = tcb->parms->maxwait;
    rto = std::clamp<int64_t>(rto, TCP_MINRTO, INT32_MAX / 2);
    return static_cast<uint32>(rto);
}

void tcp_output(struct tcb *tcb) {
    if (tcb == nullptr)
        return;
    switch (tcb->state) {
    case TCP_CLOSED:
    case TCP_LISTEN:
        return;
    case TCP_SYN_SENT:
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
        break;
    }
    for (;;) {
        const uint32 sent = tcb->snd.ptr - tcb->snd.una; // in flight
        if (tcb->timer.state != TIMER_RUN &&
            // The ms clock wraps: subtract unsigned, then read the difference signed.
            static_cast<int32>(static_cast<uint32>(msclock()) -
                               static_cast<uint32>(tcb->lastactive)) > tcb->srtt)
            tcb->cwind = tcb->mss; // idle longer than a round trip: slow start again

        uint32 usable = std::min<uint32>(tcb->snd.wnd, tcb->cwind);
        if (usable > sent)
            usable -= sent;
        else if (usable == 0 && sent == 0)
            usable = 1; // probe a closed window
        else
            usable = 0;

        const int64_t left = static_cast<int64_t>(tcb->sndcnt) - sent;
        uint32 ssize = static_cast<uint32>(std::max<int64_t>(0, left));
        ssize = std::min<uint32>({ssize, usable, tcb->mss});

        if (sent != 0 && ssize < tcb->mss &&
            !(tcb->state == TCP_FINWAIT1 && static_cast<int64_t>(ssize) == left))
            ssize = 0; // wait for a full segment while something is in flight

        if (!tcb->flags.synack && !tcb->parms->syndata) {
            if (tcb->snd.ptr == tcb->iss)
                ssize = std::min<uint32>(1, ssize); // only the SYN
            else
                ssize = 0;
        }
        if (ssize == 0 && !tcb->flags.force)
            break;
        tcb->flags.force = 0;

        struct tcp seg = {};
        seg.source = tcb->conn.local.port;
        seg.dest = tcb->conn.remote.port;
        seg.flags.ack = tcb->state != TCP_SYN_SENT;
        seg.flags.congest = tcb->flags.congest;
        uint16 hdrlen = TCPLEN;
        uint32 dsize = ssize;
        if (!tcb->flags.synack && tcb->snd.ptr == tcb->iss && ssize > 0) {
            seg.flags.syn = 1;
            seg.mss = tcb->parms->mss;
            hdrlen += MSS_LENGTH;
            dsize--;
        }
        seg.seq = tcb->snd.ptr;
        seg.ack = tcb->rcv.nxt;
        seg.wnd = tcb->rcv.wnd;

        struct mbuf *dbp = nullptr;
        if (dsize > 0) {
            uint32 off = sent;
            if (!tcb->flags.synack && sent > 0)
                off--; // the SYN occupies no queue byte
            uint16 got = 0;
            if (off <= 65535)
                got = dup_p(&dbp, tcb->sndq, static_cast<uint16>(off), static_cast<uint16>(dsize));
            if (got < dsize) {
                seg.flags.fin = 1; // the sequence number past the data is our FIN
                dsize = got;
            }
            if (sent + ssize == static_cast<uint32>(tcb->sndcnt) && dsize > 0)
                seg.flags.psh = 1;
        }
        if (seq_lt(tcb->snd.ptr, tcb->snd.nxt))
            tcb->resent += std::min<uint32>(tcb->snd.nxt - tcb->snd.ptr, ssize);
        tcb->snd.ptr += ssize;
        if (seq_gt(tcb->snd.ptr, tcb->snd.nxt))
            tcb->snd.nxt = tcb->snd.ptr;

        struct pseudo_header ph = {};
        ph.source = tcb->conn.local.address;
        ph.dest = tcb->conn.remote.address;
        ph.protocol = TCP_PTCL;
        ph.length = static_cast<uint16>(hdrlen + dsize);
        struct mbuf *bp = htontcp(&seg, dbp, &ph);

        if (ssize > 0) {
            set_timer(&tcb->timer, tcp_rto(tcb));
            if (tcb->timer.state != TIMER_RUN)
                start_timer(&tcb->timer);
            if (!tcb->flags.rtt_run) {
                tcb->flags.rtt_run = 1;
                tcb->rtt_time = msclock();
                tcb->rttseq = tcb->snd.ptr;
            }
        }
        if (bp == nullptr)
            break; // no buffer: the timer sends it again
        if (tcb->flags.retran)
            Tcp_mib[tcpRetransSegs].value.integer++;
        else
            Tcp_mib[tcpOutSegs].value.integer++;
        ip_send(tcb->conn.local.address, tcb->conn.remote.address, TCP_PTCL, tcb->tos, 0, bp, 0, 0,
                0);
    }
}

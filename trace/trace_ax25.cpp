// AX.25 frame dumper: address field, control field, PID, then the dumper
// of the PID (trace_pid()) for the information field.
//
// Runs inside dump() on its private copy of the frame; pulls what it
// decodes so the caller's data dump shows only the information field. The
// frame is outside input: every byte is checked for before it is used.
#include <cstdio>

#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "trace/trace.h"

// The compact layout prints FRMR details like the full one.
static void ax_frmr(int s, struct mbuf **bpp) {
    uint8_t info[FRMR_LEN];
    if (pullup(bpp, info, FRMR_LEN) < FRMR_LEN) {
        usputs(s, "\n");
        return;
    }
    usprintf(s, ": %s", ax25_ftname(ftype(info[0])));
    usprintf(s, " Vr = %d Vs = %d", (info[1] >> 5) & 7, (info[1] >> 1) & 7);
    if (info[2] & FRMR_BADCTL)
        usputs(s, " Invalid control field");
    if (info[2] & FRMR_BADINFO)
        usputs(s, " Illegal I-field");
    if (info[2] & FRMR_TOOLONG)
        usputs(s, " Too-long I-field");
    if (info[2] & FRMR_BADNR)
        usputs(s, " Invalid seq number");
    usputs(s, "\n");
}

static void ax_pid(int s, struct mbuf **bpp, int check) {
    int compact = Trace_compact;
    int pid = pullchar(bpp);
    if (pid == -1) {
        usputs(s, "\n");
        return;
    }
    if (pid == PID_SEGMENT) {
        int seg = pullchar(bpp);
        if (seg == -1) {
            usputs(s, "\n");
            return;
        }
        if (!compact)
            usprintf(s, "%s remain %u", (seg & SEG_FIRST) ? " First seg;" : "",
                     static_cast<unsigned>(seg & SEG_REM));
        // Only the first segment says what the whole frame carries.
        if ((seg & SEG_FIRST) == 0 || (pid = pullchar(bpp)) == -1) {
            usputs(s, "\n");
            return;
        }
    }
    switch (pid) {
    case PID_IP:
        usputs(s, compact ? " IP " : " pid=IP\n");
        trace_pid(pid, s, bpp, check);
        break;
    case PID_RARP:
        usputs(s, compact ? " RARP " : " pid=RARP\n");
        trace_pid(pid, s, bpp, check);
        break;
    case PID_ARP:
        usputs(s, compact ? " ARP " : " pid=ARP\n");
        trace_pid(pid, s, bpp, check);
        break;
    case PID_NETROM:
        usputs(s, compact ? " " : " pid=NET/ROM\n");
        trace_pid(pid, s, bpp, check);
        break;
    case PID_NO_L3:
        usputs(s, compact ? "\n" : " pid=Text\n");
        break;
    case PID_X25:
        usputs(s, compact ? " X.25\n" : " pid=X.25\n");
        break;
    case PID_TEXNET:
        usputs(s, compact ? " TEXNET\n" : " pid=TEXNET\n");
        break;
    default:
        usprintf(s, compact ? " [0x%x]\n" : " pid=0x%x\n", static_cast<unsigned>(pid));
        break;
    }
}

void ax25_dump(int s, struct mbuf **bpp, int check) {
    int compact = Trace_compact;
    if (!compact)
        usputs(s, "AX25: ");
    struct ax25 hdr;
    if (ntohax25(&hdr, bpp) < 0) {
        usputs(s, " bad header!\n");
        return;
    }
    char buf[AXBUF];
    usprintf(s, "%s", trace_call(buf, hdr.source));
    usprintf(s, "->%s", trace_call(buf, hdr.dest));
    if (hdr.ndigis > 0) {
        if (!compact)
            usputs(s, " v");
        for (int i = 0; i < hdr.ndigis; i++)
            usprintf(s, " %s%s", trace_call(buf, hdr.digis[i]), i < hdr.nextdigi ? "*" : "");
    }
    int control = pullchar(bpp);
    if (control == -1) {
        // An address field alone: nothing more to say about it.
        usputs(s, "\n");
        return;
    }
    int type = ftype(control);
    if (!compact || type != AX_UI)
        usprintf(s, " %s", ax25_ftname(type));
    if (control & AX_PF) {
        if (compact)
            usputs(s, "!");
        else if (hdr.cmdrsp == AX_COMMAND)
            usputs(s, "(P)");
        else if (hdr.cmdrsp == AX_RESPONSE)
            usputs(s, "(F)");
        else
            usputs(s, "(P/F)");
    }
    // Supervisory frames have bit 0 set and bit 1 clear.
    bool iframe = (control & 1) == 0;
    bool sframe = (control & 3) == 1;
    if (!compact && (iframe || sframe))
        usprintf(s, " NR=%d", (control >> 5) & 7);
    if (!compact && iframe)
        usprintf(s, " NS=%d", (control >> 1) & 7);
    if (iframe || type == AX_UI)
        ax_pid(s, bpp, check);
    else if (type == AX_FRMR)
        ax_frmr(s, bpp);
    else
        usputs(s, "\n");
}

// Weak placeholders for the mailbox command handlers (see mbxcmds.h). The
// module that owns a command defines it for real and the linker takes that
// one; until then the command answers as an unknown word.
#include "mailbox/mbxcmds.h"

#include "socket/sockio.h"

#define MBX_PLACEHOLDER(fn)                                                                        \
    __attribute__((weak)) int fn(int, char *[], void *) {                                          \
        tprintf("Huh?\n");                                                                         \
        return -1;                                                                                 \
    }

MBX_PLACEHOLDER(dosid)
MBX_PLACEHOLDER(dobye)
MBX_PLACEHOLDER(doarea)
MBX_PLACEHOLDER(dombusers)
MBX_PLACEHOLDER(doreadnext)
MBX_PLACEHOLDER(doreadmsg)
MBX_PLACEHOLDER(dolistnotes)
MBX_PLACEHOLDER(dodelmsg)
MBX_PLACEHOLDER(dombmovemail)
MBX_PLACEHOLDER(dombhelp)
MBX_PLACEHOLDER(dombexpert)
MBX_PLACEHOLDER(doregister)
MBX_PLACEHOLDER(dombalias)
MBX_PLACEHOLDER(dombsemicolon)
MBX_PLACEHOLDER(dosysop)
MBX_PLACEHOLDER(dostars)
MBX_PLACEHOLDER(dosend)
MBX_PLACEHOLDER(dombconnect)
MBX_PLACEHOLDER(dombtelnet)
MBX_PLACEHOLDER(dochat)
MBX_PLACEHOLDER(dombfinger)
MBX_PLACEHOLDER(dombescape)
MBX_PLACEHOLDER(dombports)
MBX_PLACEHOLDER(dombnrnodes)
MBX_PLACEHOLDER(dombnrneighbour)
MBX_PLACEHOLDER(dombjheard)
MBX_PLACEHOLDER(dombipheard)
MBX_PLACEHOLDER(dombiproute)
MBX_PLACEHOLDER(dombping)
MBX_PLACEHOLDER(dodownload)
MBX_PLACEHOLDER(dombupload)
MBX_PLACEHOLDER(dowhat)
MBX_PLACEHOLDER(dozap)
MBX_PLACEHOLDER(dombtip)
MBX_PLACEHOLDER(dorevfwd)
MBX_PLACEHOLDER(dofbbfwd)
MBX_PLACEHOLDER(dombaprs)

__attribute__((weak)) int dombtimer(int, char *[], void *) {
    tprintf("Warning: forward server not started.\n");
    return 0;
}
__attribute__((weak)) int dombkick(int, char *[], void *) {
    tprintf("Forward server not started\n");
    return 0;
}
// Without the mail queue nothing waits to be delivered.
__attribute__((weak)) void smtptick(void *) {}

// Without the pager, output simply runs on.
__attribute__((weak)) void mbx_pagestart(struct mbx *) {}
__attribute__((weak)) int mbx_pageline(struct mbx *) { return 0; }
__attribute__((weak)) int mbx_sendfile(struct mbx *, FILE *fp) {
    char buf[256];
    while (fgets(buf, sizeof buf, fp) != nullptr)
        if (k_tputs(buf) == -1)
            return -1;
    return 0;
}

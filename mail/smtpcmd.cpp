// Console "smtp": server and queue settings, and the queue kick.
//
// The table is kept in alphabetical order (an abbreviation picks the first
// entry it begins), "t4" after "trace" as users know it. The SMTP client's
// sub-commands (batch, dtimeout, gateway, kill, list, maxclients, sendlzw,
// t4, usemx) join this table where their names fall.
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "mail/mail.h"
#include "mail/smtpserv.h"
#include "mailbox/mbxcmds.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Backs the console's "smtp" command: dosmtp hands Smtpcmds to subcmd, which picks a handler. Most
// handlers pass one global and a label to a shared setter, and the server and the queue run read
// those globals as they work. The kick and the timer reach the queue run through smtptick and
// smtp_settimer instead.
static int dosmtpexpn(int argc, char *argv[], void *) {
    return setbool(&Smtpexpn, "SMTP EXPN/VRFY", argc, argv);
}

static int dosmtpkick(int argc, char *argv[], void *) {
    if (argc > 1) {
        // A result of 0 means the name has no route, so no run starts for it.
        if (mailroute(argv[1]) == 0) {
            tprintf("Unknown host %s\n", argv[1]);
            return 1;
        }
        smtptick(argv[1]);
    } else {
        smtptick(nullptr);
    }
    return 0;
}

static int dosmtpmaxrcpt(int argc, char *argv[], void *) {
    int r = setint(&Smtpmaxrcpt, "Max recipients", argc, argv);
    // do_rcpt refuses once nrcpt >= Smtpmaxrcpt, so a limit of 0 would turn away the first
    // recipient too; 0 becomes 1.
    if (Smtpmaxrcpt < 1)
        Smtpmaxrcpt = 1;
    return r;
}

static int dosmtpmaxserv(int argc, char *argv[], void *) {
    // 0 means no limit. smtpserv compares only as a session opens, so a lower value leaves running
    // sessions alone.
    return setint(&Smtpmaxserv, "Max servers", argc, argv);
}

static int dosmtpmaxsize(int argc, char *argv[], void *) {
    // 0 or less turns the size check off in getmsgtxt.
    return setlong(&Smtpmaxsize, "Max message size (bytes)", argc, argv);
}

static int dosmtpmode(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("smtp mode: %s\n", Smtpmode == QUEUE ? "queue" : "route");
        return 0;
    }
    if (strcmp(argv[1], "queue") == 0) {
        Smtpmode = QUEUE;
    } else if (strcmp(argv[1], "route") == 0) {
        Smtpmode = ROUTE;
    } else {
        tprintf("Usage: smtp mode [queue | route]\n");
        return 1;
    }
    return 0;
}

static int dosmtpquiet(int argc, char *argv[], void *) {
    return setbool(&Smtpquiet, "SMTP quiet", argc, argv);
}

static int dosmtpreclzw(int argc, char *argv[], void *) {
    return setbool(&Smtpslzw, "SMTP recv lzw", argc, argv);
}

static int dosmtprelay(int argc, char *argv[], void *) { return smtp_relay_set(argc, argv); }

static int dosmtptdisc(int argc, char *argv[], void *) {
    // The alarm is set anew for each line read; 0 or less sets none.
    return setint(&SmtpServTdisc, "Server tdisc (sec)", argc, argv);
}

static int dosmtptimer(int argc, char *argv[], void *) {
    if (argc < 2) {
        // read_timer counts milliseconds, so 1999 left shows as 1; a timer that isn't running
        // shows 0.
        unsigned long left = Smtpcli_t.state == TIMER_RUN ? read_timer(&Smtpcli_t) / 1000 : 0;
        tprintf("smtp timer = %lu/%lu\n", left, static_cast<unsigned long>(Smtp_period));
        return 0;
    }
    // Text that isn't a number parses as 0, which stops the periodic run.
    smtp_settimer(static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)));
    return 0;
}

static int dosmtptrace(int argc, char *argv[], void *) {
    return setint(&Smtptrace, "SMTP tracing", argc, argv);
}

// "maxs" picks maxservers, as it stands before maxsize. The null entry ends the table.
static const struct cmds Smtpcmds[] = {
    {"expn", dosmtpexpn, 0, 0, nullptr},
    {"kick", dosmtpkick, 0, 0, nullptr},
    {"maxrcpt", dosmtpmaxrcpt, 0, 0, nullptr},
    {"maxservers", dosmtpmaxserv, 0, 0, nullptr},
    {"maxsize", dosmtpmaxsize, 0, 0, nullptr},
    {"mode", dosmtpmode, 0, 0, nullptr},
    {"quiet", dosmtpquiet, 0, 0, nullptr},
    {"reclzw", dosmtpreclzw, 0, 0, nullptr},
    {"relay", dosmtprelay, 0, 0, nullptr},
    {"tdisc", dosmtptdisc, 0, 0, nullptr},
    {"timer", dosmtptimer, 0, 0, nullptr},
    {"trace", dosmtptrace, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dosmtp(int argc, char *argv[], void *p) { return subcmd(Smtpcmds, argc, argv, p); }

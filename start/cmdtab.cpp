// The top-level command table. Its order is part of the interface: a typed
// word selects the FIRST entry it is a case-insensitive prefix of, so where
// an entry stands decides how abbreviations resolve ("s" is session, "st"
// start, "stat" status). Keep new entries in their documented place.
#include "start/cmdtab.h"

#include <cstdlib>
#include <cstring>

#include "apps/axconnect.h"
#include "apps/finger.h"
#include "apps/ftpcli.h"
#include "apps/ftpserv.h"
#include "apps/hop.h"
#include "apps/look.h"
#include "apps/rdate.h"
#include "apps/telnet.h"
#include "aprs/aprs.h"
#include "ax25/agwserver.h"
#include "ax25/ax25cmd.h"
#include "ax25/kissserver.h"
#include "console/at.h"
#include "console/filecmd.h"
#include "console/main.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "console/domcmd.h"
#include "console/syscmd.h"
#include "iface/asy.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "inet/arp.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "netrom/netrom.h"
#include "inet/iproute.h"
#include "inet/tcp.h"
#include "inet/udp.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "mail/smtpserv.h"
#include "mailbox/mbxsend.h"
#include "mailbox/mbxcmd.h"
#include "mailbox/session.h"
#include "socket/lzw.h"
#include "socket/sockio.h"
#include "trace/trace.h"

// Maps typed command words to handler functions and can print the words as a list. The start-up
// code hands the table to cmdparse() directly, while other code can reach it through Topcmds,
// which a static initializer sets. Three small handlers live here too, for remarks, pauses and the
// command list, and are reached through rows of the same table. A row with a null name ends the
// table, so new rows must go above it.
int doremark(int argc, char *argv[], void *) {
    for (int i = 1; i < argc; i++)
        tprintf("%s%s", argv[i], i + 1 < argc ? " " : "");
    tprintf("\n");
    return 0;
}

// The argument is in seconds and k_pause() gets it times 1000, so "pause 5" passes 5000. With no
// argument, or one that atol() reads as zero or less, such as "abc", the command returns 0 at
// once.
int dopause(int argc, char *argv[], void *) {
    if (argc > 1) {
        long secs = atol(argv[1]);
        if (secs > 0)
            k_pause(static_cast<int32>(secs * 1000));
    }
    return 0;
}


const struct cmds Cmds[] = {
    {"", go, 0, 0, nullptr},
    {"!", doshell, 0, 0, nullptr},
    {"abort", doabort, 0, 0, nullptr},
    {"agwserver", doagwserver, 0, 0, nullptr},
    {"arp", doarp, 0, 0, nullptr},
    {"aprs", doaprs, 0, 0, nullptr},
    {"aprsc", donotavail, 1024, 0, nullptr},
    {"asystat", doasystat, 0, 0, nullptr},
    {"asyconfig", doasyconfig, 0, 2, "asyconfig <iface> <parameter>"},
    {"at", doat, 0, 0, nullptr},
    {"attach", doattach, 0, 2, "attach <hardware> <hw specific options>"},
    {"attended", doattended, 0, 0, nullptr},
    {"ax25", doax25, 0, 0, nullptr},
    {"bbs", dotelnet, 1024, 0, nullptr},
    {"bulletin", dobulletin, 0, 0, nullptr},
    {"connect", doconnect, 1024, 3, "connect <interface> <callsign>"},
    {"cd", docd, 0, 0, nullptr},
    {"close", doclose, 0, 0, nullptr},
    {"cls", docls, 0, 0, nullptr},
    {"comm", docomm, 0, 3, "comm <interface> <text-string>"},
    {"copy", docopy, 0, 3, "copy <file> <newfile>"},
    {"disconnect", doclose, 0, 0, nullptr},
    {"dir", dodir, 0, 0, nullptr},
    {"delete", dodelete, 0, 2, "delete <file>"},
    {"detach", dodetach, 0, 2, "detach <interface>"},
    {"domain", dodomain, 0, 0, nullptr},
    {"dump", dodump, 0, 0, nullptr},
    {"echo", doecho, 0, 0, nullptr},
    {"eol", doeol, 0, 0, nullptr},
    {"escape", doescape, 0, 0, nullptr},
    {"exit", doexit, 0, 0, nullptr},
    {"expire", doexpire, 0, 0, nullptr},
    {"finger", dofinger, 1024, 2, "finger name@host"},
    {"ftp", doftp, 2048, 2, "ftp <address>"},
    {"ftype", doftype, 0, 0, nullptr},
    {"ftpclzw", doftpclzw, 0, 0, nullptr},
    {"ftpslzw", doftpslzw, 0, 0, nullptr},
    {"ftpmaxservers", doftpmax, 0, 0, nullptr},
    {"ftptdisc", doftptdisc, 0, 0, nullptr},
    {"help", dohelp, 0, 0, nullptr},
    {"history", dohistory, 0, 0, nullptr},
    {"hop", dohop, 0, 0, nullptr},
    {"hostname", dohostname, 0, 0, nullptr},
    {"icmp", doicmp, 0, 0, nullptr},
    {"ifconfig", doifconfig, 0, 0, nullptr},
    {"info", doinfo, 0, 0, nullptr},
    {"index", doindex, 2048, 2, "index <mailbox>"},
    {"ip", doip, 0, 0, nullptr},
    {"kick", dokick, 0, 0, nullptr},
    {"kissserver", dokissserver, 0, 0, nullptr},
    {"lock", dolock, 0, 0, nullptr},
    {"log", dolog, 0, 0, nullptr},
    {"look", dolook, 1024, 2, "look <user|sock#>"},
    {"lzw", dolzw, 0, 2, "lzw <mode|bits|trace>"},
    {"lzwlink", dotelnet, 1024, 2, "lzwlink <address> [port]"},
    {"mailmsg", domailmsg, 0, 3, "mailmsg <to> [<subj>] <msg|/pathname>"},
    {"mbox", domailbox, 0, 0, nullptr},
    {"mkdir", domkd, 0, 2, "mkdir <directory>"},
    {"mode", domode, 0, 2, "mode <interface>"},
    {"more", domore, 0, 2, "more <file> [searchstring]"},
    {"motd", domotd, 0, 0, nullptr},
    {"netrom", donetrom, 0, 0, nullptr},
    {"nrstat", donrstat, 0, 0, nullptr},
    {"oldbid", dooldbid, 0, 0, nullptr},
    {"param", doparam, 0, 2, "param <interface>"},
    {"pause", dopause, 0, 0, nullptr},
    {"ping", doping, 512, 2, "ping <hostid> [<length> [<interval> [incflag]]]"},
    {"popmail", donotavail, 0, 0, nullptr},
    {"prompt", doprompt, 0, 0, nullptr},
    {"ps", ps, 0, 0, nullptr},
    {"pwd", docd, 0, 0, nullptr},
    {"rdate", dordate, 0, 0, nullptr},
    {"record", dorecord, 0, 0, nullptr},
    {"remark", doremark, 0, 0, nullptr},
    {"remote", doremote, 0, 3, "remote -s syskey | [-p port] [-k key] [-a kickaddr] <hostname> exit|reset|kick"},
    {"rename", dorename, 0, 3, "rename <oldfile> <newfile>"},
    {"repeat", dorepeat, 512, 3, "repeat <interval> <command> [args...]"},
    {"reset", doreset, 0, 0, nullptr},
    {"rewrite", dorewrite, 0, 2, "rewrite <address>"},
    {"rmdir", dormd, 0, 2, "rmdir <directory>"},
    {"route", doroute, 0, 0, nullptr},
    {"session", dosession, 0, 0, nullptr},
    {"sessmgr", dosessmgr, 0, 0, nullptr},
    {"shell", doshell, 0, 0, nullptr},
    {"skick", dokicksocket, 0, 2, "skick <socket#>"},
    {"smtp", dosmtp, 0, 0, nullptr},
    {"socket", dosock, 0, 0, nullptr},
    {"source", dosource, 0, 2, "source <filename>"},
    {"start", dostart, 0, 2, "start <servername>"},
    {"stop", dostop, 0, 2, "stop <servername>"},
    {"status", dostatus, 0, 0, nullptr},
    {"split", doconnect, 1024, 3, "split <interface> <callsign>"},
    {"tcp", dotcp, 0, 0, nullptr},
    {"tail", dotail, 0, 2, "tail <filename>"},
    {"taillog", dotaillog, 0, 0, nullptr},
    {"telnet", dotelnet, 1024, 2, "telnet <address> [port]"},
    {"ttylink", dotelnet, 1024, 2, "ttylink <address> [port]"},
    {"third-party", dothirdparty, 0, 0, nullptr},
    {"tip", dotip, 256, 2, "tip <iface (async only!)>"},
    {"trace", dotrace, 0, 0, nullptr},
    {"strace", dostrace, 0, 0, nullptr},
    {"udp", doudp, 0, 0, nullptr},
    {"upload", doupload, 0, 0, nullptr},
    {"write", dowrite, 0, 3, "write <user|sock#> <msg>"},
    {"writeall", dowriteall, 0, 2, "writeall <msg>"},
    {"?", doquest, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Unknown command; type \"?\" for list"},
};

// Lays the names out in rows of five columns, 15 characters each, so a full row has 75 characters
// and the 76th byte is for the terminator. The entry with the empty name still takes up a column,
// which leaves the first cell blank.
int doquest(int, char *[], void *) {
    tprintf("Main commands:\n");
    char row[76];
    int col = 0;
    memset(row, ' ', 75);
    for (const struct cmds *cp = Cmds; cp->name != nullptr; cp++) {
        size_t len = strlen(cp->name);
        // A name cut to 14 characters leaves at least one blank before the next column. In the
        // last column, which starts at 60, it ends at index 73 and so stays clear of the
        // terminator at 75.
        if (len > 14)
            len = 14;
        // Only the letters are copied, without their terminating NUL, which would otherwise end
        // the printed row after its first name.
        memcpy(row + 15 * col, cp->name, len);
        if (++col == 5) {
            row[75] = '\0';
            // A result of -1 means the output is gone, so the rest of the list is dropped; the
            // command itself still counts as successful.
            if (tprintf("%s\n", row) == -1)
                return 0;
            // The blanks must be restored before the next row, since a short name would otherwise
            // show the tail of the longer one printed above it: "cd" over "abort" would read
            // "cdort".
            memset(row, ' ', 75);
            col = 0;
        }
    }
    // Prints the last, partly filled row. Twelve names, for example, give two full rows in the
    // loop and leave col at 2 here; with ten names col is 0 and no blank row follows.
    if (col != 0) {
        row[75] = '\0';
        tprintf("%s\n", row);
    }
    return 0;
}

// The console reaches this table through Topcmds.
static const bool Topcmds_set = [] {
    // Runs during static initialization, before main(), so Topcmds is set by the time krov_main()
    // starts. The bool exists only to give this assignment a place to run.
    Topcmds = Cmds;
    return true;
}();

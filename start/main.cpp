// Start-up, the console command loop and the orderly shutdown.
//
// krov_main(): options -> file-name settings -> kernel and console set-up
// (ioinit) -> "cmdintrp" -> trace and command sessions -> daemons "killer",
// "timer", "statuswin", "network", "keyboard" -> start-up file -> console
// loop: prompt, one line from the command session's input, cmdparse().
// where_outta_here() runs the exit file, logs the final state and exits or
// re-executes the program.
#include "console/main.h"

#include <ncurses.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apps/axlisten.h"
#include "apps/finger.h"
#include "apps/ftpserv.h"
#include "apps/httpd.h"
#include "apps/telnet.h"
#include "aprs/aprssrv.h"
#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "ax25/sockax25.h"
#include "console/at.h"
#include "console/cmdparse.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/status.h"
#include "console/syscmd.h"
#include "iface/asy.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "iface/kisstcp.h"
#include "console/domcmd.h"
#include "trace/tracedns.h"
#include "inet/arp.h"
#include "inet/axip.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/tcp.h"
#include "inet/tun.h"
#include "inet/udp.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/getopt.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "mail/forward.h"
#include "mail/pop3.h"
#include "mail/smtpserv.h"
#include "mailbox/mbxcmd.h"
#include "mailbox/mbxhelp.h"
#include "mailbox/session.h"
#include "mailbox/tip.h"
#include "netrom/netrom.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "start/cmdtab.h"
#include "trace/trace.h"
#include "trace/traceip.h"
#include "trace/traceudp.h"

// Turns the program's arguments into settings, brings the station up, and then feeds command lines
// from files and from the console to the same parser and table. Cmdpp, the process that runs the
// console loop, and Command, its session, are shared by most of the code: they decide whose
// sockets are used, who may lock or exit, and where prompts go. Both must exist before the
// start-up file runs. Leaving goes through one shutdown routine, installed as Exit_hook, which
// uses the argument vector saved here if it has to start the program again. The start, stop and
// attach commands pass their remaining words to small tables of their own.
static char **Saved_argv;

// The session managers the console knows by name.
static bool known_sessmgr(const char *name) {
    return strcmp(name, "curses") == 0;
}

// "fg+bg" sets a colour attribute; without "+" the attribute stays.
static void parse_color(const char *arg, int *attr) {
    // The foreground keeps four bits and the background three, packed as foreground + 16 *
    // background. "14+1" gives 14 + 16 = 30; atoi() stops at the plus sign, so the first number
    // needs no separate copy.
    const char *plus = strchr(arg, '+');
    if (plus == nullptr)
        return;
    int fg = atoi(arg), bg = atoi(plus + 1);
    *attr = (fg & 15) + 16 * (bg & 7);
}

// krov_main() starts one process for each row, in this order, and stops at the null name. The
// number is the stack size handed to newproc().
const struct daemon Daemons[] = {
    {"killer", 1024, killer},
    {"timer", 2048, timerproc},
    {"statuswin", 1024, StatusRefresh},
    {"network", 2048, network},
    {"keyboard", 512, keyboard},
    {nullptr, 0, nullptr},
};

// Lines of command files are at most this long; the rest of a longer
// line is skipped rather than run as a command of its own.
static constexpr int CMDLINE_MAX = 8192;

// Returns -1 only when the file cannot be opened, with errno still set by fopen() for the caller's
// message. Otherwise it returns 0, even if commands in the file failed.
int run_cmdfile(const char *file, int startup) {
    FILE *fp = fopen(file, "r");
    if (fp == nullptr)
        return -1;
    // The two 8192-byte buffers are on the heap, so a command file that starts another does not
    // add 16 KB to the process stack at each level.
    std::vector<char> line(CMDLINE_MAX), copy(CMDLINE_MAX);
    // Counts nesting for the console process only. The loop has no early return, so the matching
    // decrement after fclose() is reached whenever the loop ends.
    if (Curproc == Cmdpp)
        Cmdfile_depth++;
    while (fgets(line.data(), CMDLINE_MAX, fp) != nullptr) {
        size_t len = strlen(line.data());
        // A line of 8190 characters plus its newline just fits, as 8191 bytes. If 8191 bytes
        // arrive and the last is not a newline, fgets() has filled the buffer before reaching a
        // line end.
        if (len == CMDLINE_MAX - 1 && line[len - 1] != '\n') {
            // Deliberate: an over-long line is dropped whole; its tail would
            // otherwise run as a separate command.
            int ch;
            while ((ch = getc(fp)) != EOF && ch != '\n')
                ;
            tprintf("input line too long, skipped\n");
            continue;
        }
        // cmdparse() gets the writable line buffer, so this copy keeps the text as read for the
        // error message. The extra byte is the terminating NUL.
        memcpy(copy.data(), line.data(), len + 1);
        if (Verbose)
            tprintf("%s", copy.data());
        // Stepping applies to the start-up file only and needs a command session to ask in. Any
        // key but y or Y, or a -1 from keywait(), skips this one line and goes on with the next.
        if (startup && Step && Command != nullptr) {
            Command->ttystate.echo = Command->ttystate.edit = 0;
            int c = keywait("Execute cmd ?", 0);
            Command->ttystate.echo = Command->ttystate.edit = 1;
            if (c == -1 || toupper(c) != 'Y')
                continue;
        }
        // A failing command is reported with its text, but the file goes on. Only the start-up
        // file, and only with -e, waits for a key first.
        if (cmdparse(Cmds, line.data(), nullptr) != 0) {
            tprintf("input line: %s", copy.data());
            if (startup && ErrorPause)
                keywait(nullptr, 0);
        }
    }
    fclose(fp);
    if (Curproc == Cmdpp)
        Cmdfile_depth--;
    return 0;
}

[[noreturn]] static void outta_here(int resetme, int retcode) {
    static int leaving;
    if (leaving) {
        // Someone else is already shutting down; wait for the end.
        for (;;)
            pwait(&leaving);
    }
    // Set before the exit file runs, because the steps below can wait and let other processes run;
    // one that also asks to exit then stops in the loop above instead of starting a second
    // shutdown.
    leaving = 1;
    int savestep = Step;
    Step = 0;
    // The result is ignored, so a missing exit file does not hold up the shutdown. It runs ahead
    // of main_exit and reset_all(), while the station is still up for its commands.
    run_cmdfile(Onexit, 0);
    Step = savestep;
    main_exit = 1;
    reset_all();
    // The unit is the one dopause() uses, 1000 to the second, so this waits three seconds after
    // reset_all() before the final log entries.
    k_pause(3000);
    log(-1, "KROV %s was stopped (%d)", Version, retcode);
    log(-1, "Core: %lu, Up: %s, Logins: %d, Users: %d, Count: %d",
        static_cast<unsigned long>(farcoreleft()), tformat(secclock()), 0, 0, 0);
    log(-1, "Sent: %d, Read: %d, Rcvd: %d, Fwd: %d", 0, 0, 0, 0);
    shuttrace();
    // Gathered text must leave the socket buffers before rflush(), and all of it before iostop().
    // The second rflush() below picks up whatever was shown during the detach and the wait.
    tflush();
    if (Command != nullptr)
        usflush(Command->output);
    rflush();
    detach_all_asy();
    pwait(nullptr);
    rflush();
    iostop();
    if (resetme) {
        // The child exists only to abort; the parent carries on and replaces itself with a fresh
        // run. If fork() fails, pid is -1 and the restart goes ahead without a core image.
        pid_t pid = fork();
        if (pid == 0)
            abort(); // leaves a core image of the failed state
        if (Saved_argv != nullptr) {
            // /proc/self/exe names the running binary whatever argv[0] says or the current
            // directory is. An exec call returns only on failure, so execvp() is the second try
            // and _exit() is reached when neither worked or no arguments were saved.
            execv("/proc/self/exe", Saved_argv);
            execvp(Saved_argv[0], Saved_argv);
        }
        _exit(retcode);
    }
    exit(retcode);
}

// A fatal error anywhere (where_outta_here) ends through the orderly shutdown.
static const bool Exit_hook_set = [] {
    // Set during static initialization, so even an error early in krov_main() finds the hook in
    // place.
    Exit_hook = outta_here;
    return true;
}();

// Does not return in normal running: the command loop at the end has no exit, and the program ends
// through the shutdown routine. The options come first because later steps use their values, such
// as the two limits passed to ip_init() and init_max_ax25().
int krov_main(int argc, char *argv[]) {
    static int entered;
    if (entered++) {
        iostop();
        fputs("LUM PANIC: LUM main re-entered.\n", stderr);
        fflush(stderr);
        raise(SIGSEGV);
    }
    Saved_argv = argv;
    StartTime = time(nullptr);
    struct tm lt;
    localtime_r(&StartTime, &lt);
    UtcOffset = -lt.tm_gmtoff;
    if (lt.tm_isdst > 0)
        UtcOffset -= 3600;
    unsigned seed;
    // If the system gives fewer bytes than asked for, or an error, the seed comes from the start
    // time and the process id. Shifting the id by 16 bits lets it change the upper half, where the
    // time moves slowly.
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed)
        seed = static_cast<unsigned>(StartTime) ^ (static_cast<unsigned>(getpid()) << 16);
    srand(seed);
    Hostname = k_strdup("unknown");

    int c;
    k_optind = 1;
    while ((c = k_getopt(argc, argv, "a:d:f:g:R:u:w:x:y:z:nvetliICDS:T:")) != -1) {
        switch (c) {
        case 'a':
            // Zero, a negative number or text that is not a number leaves the default limit as it
            // was; -R follows the same rule.
            if (atoi(k_optarg) > 0)
                Axipmax = atoi(k_optarg);
            break;
        case 'R':
            if (atoi(k_optarg) > 0)
                Dgwmax = atoi(k_optarg);
            break;
        case 'd':
            initroot(k_optarg);
            break;
        case 'f':
            assign_filenames(k_optarg);
            break;
        case 'g':
            TraceColor = atoi(k_optarg);
            break;
        case 'u':
            // The value ends up between 0 and 3, so "-u 5" gives 3. With 0 the command loop prints
            // the free memory figure in front of the prompt instead.
            StatusLines = atoi(k_optarg);
            if (StatusLines > 3)
                StatusLines = 3;
            if (StatusLines < 0)
                StatusLines = 0;
            break;
        case 'w':
            parse_color(k_optarg, &MainStColors);
            // Bit 8 is the top bit of the foreground. Options w, x and z force it on, so "7+1"
            // gives 23 and then 31, while y clears it, so "15+1" gives 31 and then 23. This
            // happens even when the argument has no plus sign and the old attribute was kept.
            MainStColors |= 8;
            break;
        case 'x':
            parse_color(k_optarg, &SesStColors);
            SesStColors |= 8;
            break;
        case 'y':
            parse_color(k_optarg, &MainColors);
            MainColors &= ~8;
            break;
        case 'z':
            parse_color(k_optarg, &SplitColors);
            SplitColors |= 8;
            break;
        case 'n':
            Tracesession = 0;
            break;
        case 'v':
            Verbose = 1;
            break;
        case 'e':
            ErrorPause = 1;
            break;
        case 'l':
            RmLocks = 0;
            break;
        case 't':
            Step = 1;
            // The step prompt does not show the command it asks about, so stepping also turns on
            // the echo of each line.
            Verbose = 1;
            break;
        case 'i':
            Indexrebuild = 1;
            break;
        case 'I':
            Indexcheck = 0;
            break;
        case 'C':
            coredumpok = 1;
            break;
        case 'D':
            no_itimer = 1;
            break;
        case 'S':
            if (known_sessmgr(k_optarg)) {
                Command_sessmgr = k_strdup(k_optarg);
            } else {
                printf("No session manager \"%s\", using default\n", k_optarg);
            }
            break;
        case 'T':
            if (known_sessmgr(k_optarg))
                Trace_sessmgr = k_strdup(k_optarg);
            else
                printf("Session manager for trace not found, using default\n");
            break;
        default:
            break; // the scanner has reported it
        }
    }
    // The first word after the options replaces the default start-up file. Startup is read only
    // after the option loop, so a value changed there is the one used.
    const char *startup = (k_optind < argc) ? argv[k_optind] : Startup;
    Numcols = 132;
    status_init();

    // Messages so far went through stdio; from here the screen layer writes
    // standard output directly, so they must be out first.
    fflush(stdout);
    kinit();
    ioinit(no_itimer);
    trace_init();
    ax25_parminit();
    ax25_init();
    traceip_init();
    lapb_init();
    sockax25_init();
    netrom_init();
    ip_init(Dgwmax);
    icmp_init();
    tcp_init();
    udp_init();
    arp_init();
    traceudp_init();
    dns_init();
    tracedns_init();
    init_max_ax25(Axipmax);
    log(-1, "allocating maximum of %d Axip (axudp + axip) devices", Axipmax);
    log(-1, "allocating maximum of %d dynamic gateways for routes", Dgwmax);

    // Must come before the start-up file: run_cmdfile() compares Curproc with Cmdpp to count
    // nesting, and dostart() borrows the sockets of Cmdpp.
    Cmdpp = mainproc("cmdintrp");
    alloc_sessions();
    if (stdoutsockfopen() == -1)
        printf("Error: stdout socket can not be opened!");
    if (Tracesession)
        Trace = sm_newsession(Trace_sessmgr, nullptr, TRACESESSION, SWAP);
    Command = sm_newsession(Command_sessmgr, nullptr, COMMAND, 0);
    Current = Lastcurr = Command;
    if (Command != nullptr) {
        Command->curdirs = static_cast<struct cur_dirs *>(callocw(1, sizeof(struct cur_dirs)));
        init_dirs(Command->curdirs);
    }

    tprintf("KROV version %s\n", Version);
    tprintf("A packet radio network station for Linux.\n");
    tprintf("Type \"?\" for the list of commands.\n\n");
    tflush();
    rflush();

    // The daemons start before the command file below, which can already wait for a key when -t or
    // -e was given.
    for (const struct daemon *dp = Daemons; dp->name != nullptr; dp++)
        newproc(dp->name, dp->stksize, dp->fp, 0, nullptr, nullptr, 0);

    // A start-up file that cannot be opened is only reported; the station still comes up and the
    // console takes commands.
    if (run_cmdfile(startup, 1) == -1)
        tprintf("Can't read %s: %s\n", startup, strerror(errno));

    log(-1, "KROV %s was started (availmem=%lu)", Version,
        static_cast<unsigned long>(availmem()));
    // The second argument is inverted: -I clears Indexcheck and so passes 1. RmLocks goes through
    // as it is, and -l makes it 0.
    mbx_startup(Indexrebuild, !Indexcheck, RmLocks);
    mbx_sysop_checkpw();

    Mprunning = 1;
    // Static: the program may end (exit, SIGTERM) from another process
    // while this loop is waiting, and nothing here must look leaked then.
    static char line[CMDLINE_MAX];
    for (;;) {
        if (DosPrompt && Command->curdirs != nullptr)
            tprintf("%s ", Command->curdirs->dir);
        if (StatusLines == 0)
            tprintf("%lu ", static_cast<unsigned long>(farcoreleft()));
        tprintf("%s", Prompt);
        // The prompt has no line end and would stay in the output buffer, so it is sent before the
        // loop waits for input.
        usflush(Command->output);
        // One line at a time: keys pasted or piped in quickly arrive as
        // several lines in one buffer, and each must run as its own command.
        if (recvline(Command->input, line, CMDLINE_MAX) == -1)
            continue;
        // Logged first, while the line is still as typed, since cmdparse() gets the same writable
        // buffer. Its result is not used here, so a failed command just leads to the next prompt.
        logcmd(line);
        cmdparse(Cmds, line, Lastcurr);
    }
}

// --- commands owned by the start-up code ---

int doexit(int argc, char *argv[], void *) {
    int code = argc > 1 ? atoi(argv[1]) : 0;
    // A command run by the at process exits without a question. All others must come from the
    // console, or get -2, and need y or Y as confirmation; another key restores echo and editing
    // and returns 0.
    if (Curproc != nullptr && Curproc->pc == atproc)
        where_outta_here(0, code);
    if (!from_console())
        return -2;
    Command->ttystate.echo = Command->ttystate.edit = 0;
    int c = keywait("Are you sure? ", 0);
    if (c != -1 && toupper(c) == 'Y') {
        tprintf("KROV Exiting - Uptime => %s\n", tformat(secclock()));
        where_outta_here(0, code);
    }
    Command->ttystate.echo = Command->ttystate.edit = 1;
    return 0;
}

int dolock(int argc, char *argv[], void *) {
    // Only the console may lock it, but a start-up file may set the password.
    if (Command == nullptr || Curproc->input != Command->input) {
        tprintf("Permission denied.\n");
        return 1;
    }
    if (argc == 1) {
        // Without a password there would be nothing to unlock the keyboard with, so locking is
        // refused until one is set.
        if (Kbpasswd == nullptr) {
            tprintf("Set password first\n");
            return 1;
        }
        Kblocked = 1;
        tprintf("Keyboard locked\n");
        Command->ttystate.echo = 0;
        return 0;
    }
    // Only the first letter is checked, and it must be a small p, so "lock p secret" works too.
    // With no new word, or an empty one, the old password is removed and a later plain "lock" is
    // refused.
    if (argv[1][0] == 'p') {
        k_free(Kbpasswd);
        Kbpasswd = nullptr;
        if (argc > 2 && argv[2][0] != '\0')
            Kbpasswd = k_strdup(argv[2]);
        return 0;
    }
    tprintf("Usage: lock password \"<unlock password>\"\nor    'lock' to lock the keyboard\n");
    return 1;
}

int dolog(int argc, char *argv[], void *) {
    return setbool(&Uselog, "disk logging", argc, argv);
}

int doinfo(int, char *[], void *) {
    tprintf("KROV %s, compiled %s %s by %s", Version, KROV_BUILD_DATE, KROV_BUILD_TIME,
            KROV_COMPILER);
    tprintf(" containing:\n\n");
    // Some entries have no line end on purpose: "TIP " joins the entry after it, and the last one
    // is continued by the port count and the first entry of the second list, which ends that line.
    static const char *const lines[] = {
        "TCP Servers: SMTP FINGER FTP\n",
        "             TELNET TTYLINK\n",
        "             POP3\n",
        "TCP Clients: SMTP FINGER FTP TELNET TTYLINK\n",
        "             POP3 TIME LOOK\n",
        "    with LZW compression for TCP sockets\n",
        "UDP Servers: DOMAIN-NAMESERVER REMOTE\n",
        "UDP Clients: REMOTE\n",
        "TIP ",
        "Mailbox Server\n",
        "Full Service BBS with:\n     Message and BID expiry\n     'Mail For' beaconing\n"
        "     AX.25 mail forwarding\n           with FBB Style Compressed Forwarding\n"
        "     BBS 'R:-line' compatibility\n",
        "Internet Services:  AX.25 Digipeating",
    };
    for (const char *l : lines)
        if (k_tputs(l) == -1)
            return 0;
    tprintf(" (%d ports)", 24);
    static const char *const rest[] = {
        "  IP Encapsulation\n",
        "Hopcheck IP path tracing\n",
        "Generic termios interface driver\n",
        "Async interface drivers:  KISS-TNC  AX.25  NET/ROM-TNC\n",
        "NET/ROM network interface\n",
        "Async IP drivers:  Serial Line (SLIP)\n",
        "Hardware interface packet tracing (minimal monitor-style trace available)\n",
    };
    for (const char *l : rest)
        if (k_tputs(l) == -1)
            return 0;
    tprintf("Linked with (n)curses version %s\n", curses_version());
    return 0;
}

// Has the same service names, in the same order, as Stopcmds; a new service needs a row in both to
// be started and stopped. The fourth value counts from the service word, so "start tip
// <interface>" has 2.
static const struct cmds Startcmds[] = {
    {"aprs", aprsstart, 0, 2, "start aprs <service>"},
    {"ax25", ax25start, 0, 0, nullptr},
    {"finger", finstart, 0, 0, nullptr},
    {"ftp", ftpstart, 0, 0, nullptr},
    {"forward", dostartfwd, 0, 0, nullptr},
    {"http", httpstart, 0, 0, nullptr},
    {"netrom", nr4start, 160, 0, nullptr},
    {"pop3", pop3start, 0, 0, nullptr},
    {"smtp", smtp1, 0, 0, nullptr},
    {"telnet", mbxtcpstart, 0, 0, nullptr},
    {"tip", tipstart, 384, 2, "start tip <interface>"},
    {"ttylink", ttylstart, 0, 0, nullptr},
    {"remote", rem1, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

static const struct cmds Stopcmds[] = {
    {"aprs", aprsstop, 0, 2, "stop aprs <service>"},
    {"ax25", ax250, 0, 0, nullptr},
    {"finger", fin0, 0, 0, nullptr},
    {"ftp", ftp0, 0, 0, nullptr},
    {"forward", dostopfwd, 0, 0, nullptr},
    {"http", http0, 0, 0, nullptr},
    {"netrom", nr40, 0, 0, nullptr},
    {"pop3", pop30, 0, 0, nullptr},
    {"smtp", smtp0, 0, 0, nullptr},
    {"telnet", mbxtcpstop, 0, 0, nullptr},
    {"tip", tip0, 0, 2, "stop tip <interface>"},
    {"ttylink", ttyl0, 0, 0, nullptr},
    {"remote", rem0, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dostart(int argc, char *argv[], void *p) {
    // Servers inherit the console's sockets whoever starts them.
    int oin = Curproc->input, oout = Curproc->output;
    // Skipped when the console process itself runs the command, or when start-up has not yet
    // created it.
    if (Cmdpp != nullptr && Cmdpp != Curproc) {
        Curproc->input = Cmdpp->input;
        Curproc->output = Cmdpp->output;
    }
    int r = subcmd(Startcmds, argc, argv, p);
    // The sockets are borrowed for the one call only. Without this step a remote user's later
    // input and output would stay on the console's sockets.
    Curproc->input = oin;
    Curproc->output = oout;
    return r;
}

int dostop(int argc, char *argv[], void *p) {
    return subcmd(Stopcmds, argc, argv, p);
}

// The fourth value counts from the hardware word, not from attach: tun has 3 for itself, the name
// and the mtu. The axip and axudp rows share one handler.
static const struct cmds Attab[] = {
    {"asy", doattachasy, 0, 8,
     "attach asy <address> <vector> slip|ax25|nrs <label> <bufsize> <mtu> <speed> [options]"},
    {"kiss", doattachkiss, 0, 4, "attach kiss <asy_interface_label> <port> <label> [mtu]"},
    {"kisstcp", doattachkisstcp, 0, 4, "attach kisstcp <host> <port> <label> [mtu]"},
    {"netrom", nr_attach, 0, 1, "attach netrom [ip_addr]"},
    {"axip", doattachaxip, 0, 4, "attach axip <name> <mtu> <remote-hostid> [callsign]"},
    {"axudp", doattachaxip, 0, 4,
     "attach axudp <name> <mtu> <remote-hostid> [callsign] [UDP src port] [UDP dest port]"},
    {"tun", doattachtun, 0, 3, "attach tun <name> <mtu> [hostdev]"},
    {nullptr, nullptr, 0, 0, nullptr},
};

int doattach(int argc, char *argv[], void *p) {
    return subcmd(Attab, argc, argv, p);
}

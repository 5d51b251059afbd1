// General console commands: flags, host name, escape key, message of the
// day, status, command history, command files, repeat, and the commands
// that wait for subsystems of their own (mode, param, write, writeall).
//
// console loop -> logcmd() -> cmdparse() -> handler. `source` feeds each of
// its lines back into cmdparse(Topcmds, ...) (so files nest, up to
// SOURCE_MAXDEPTH); `repeat` runs in its own process (its table entry has a
// stack), owns a Repeat session and runs its command through subcmd() until
// the operator leaves that session.
//
// Everything runs in the calling process; source and repeat wait inside the
// commands they run (and repeat in k_pause). Nothing here is touched by the
// tick.
#include "console/syscmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "console/cmdparse.h"
#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "iface/iface.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"

char *Motd;
int Attended = 1;
int ThirdParty = 1;
char *Rempass;
unsigned long DumpAddr;

struct hist *Histry;
int Histrysize;
int Maxhistory = 10;

// Lines of command files are at most this long (line end included).
static constexpr int SOURCE_LINEMAX = 8192;

static int Source_depth; // command files `source` has open, in all processes

static int hist_islock(const char *line);
static void hist_trim(void);

// ---- shared helpers ----

char *syscmd_fname(const char *name) {
    char *copy = k_strdup(name);
    undosify(copy);
    if (Command == nullptr || Command->curdirs == nullptr || Command->curdirs->dir == nullptr)
        return copy;
    char *path = pathname(Command->curdirs->dir, copy);
    k_free(copy);
    return path;
}

FILE *syscmd_fopen(const char *path) {
    // Deliberate: only regular files are read. The station is one host
    // thread, so opening a FIFO or reading a terminal device would stall
    // every process, and a directory opens but reads as nothing.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) == -1)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        close(fd);
        errno = err;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

void syscmd_cantread(const char *name, int err) {
    tprintf("Can't read %s: %s\n", name, strerror(err));
}

void syscmd_clrscr(void) {
    // What the caller printed so far is shown first, so the clear does not
    // overtake it.
    tflush();
    rflush();
    clrscr();
    screen_flush();
}

// ---- flags, names, keys ----

int doattended(int argc, char *argv[], void *) {
    return setbool(&Attended, "Attended flag", argc, argv);
}

int dothirdparty(int argc, char *argv[], void *) {
    return setbool(&ThirdParty, "Third-Party mail flag", argc, argv);
}

int doprompt(int argc, char *argv[], void *) {
    return setbool(&DosPrompt, "prompt", argc, argv);
}

int dohostname(int argc, char *argv[], void *) {
    if (argc < 2) {
        k_tputs(Hostname != nullptr ? Hostname : "");
        k_tputs("\n");
        return 0;
    }
    // An interface's name takes its address's host name from the resolver.
    if (struct iface *ifp = if_lookup(argv[1]); ifp != nullptr) {
        char *found = Inet_resolver.resolve_a != nullptr ? Inet_resolver.resolve_a(ifp->addr, 0)
                                                          : nullptr;
        if (found == nullptr) {
            k_tputs("Interface address not resolved\n");
            return 1;
        }
        k_free(Hostname);
        Hostname = found; // resolve_a leaves no final "."
        tprintf("Hostname set to %s\n", Hostname);
        return 0;
    }
    char *name = k_strdup(argv[1]);
    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '.')
        name[len - 1] = '\0';
    k_free(Hostname);
    Hostname = name;
    return 0;
}

int doescape(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("0x%x\n", static_cast<unsigned char>(Escape));
        return 0;
    }
    // An empty argument gives 0, which turns the escape key off.
    Escape = argv[1][0];
    return 0;
}

int docls(int, char *[], void *) {
    syscmd_clrscr();
    return 0;
}

// ---- message of the day ----

int domotd(int argc, char *argv[], void *) {
    if (argc > 2) {
        k_tputs("Usage: motd \"<your message>\"\n");
        return 1;
    }
    if (argc < 2) {
        if (Motd != nullptr)
            k_tputs(Motd);
        return 0;
    }
    k_free(Motd);
    Motd = nullptr;
    if (argv[1][0] != '\0') {
        size_t len = strlen(argv[1]);
        Motd = static_cast<char *>(mallocw(len + 2));
        memcpy(Motd, argv[1], len);
        Motd[len] = '\n';
        Motd[len + 1] = '\0';
    }
    return 0;
}

// ---- status ----

// The 24-character time text with its line feed ("Thu Jan 23 21:58:04 2005\n").
static const char *status_time(time_t t, char *buf) {
    if (ctime_r(&t, buf) == nullptr)
        strcpy(buf, "?\n");
    return buf;
}

int dostatus(int, char *[], void *) {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // The same rule as at start-up: the standard offset, one hour less
    // while daylight saving is in force.
    UtcOffset = -lt.tm_gmtoff;
    if (lt.tm_isdst > 0)
        UtcOffset -= 3600;

    char tbuf[64];
    tprintf("KROV version %s\n", Version);
    // The banner lines printed at start-up.
    k_tputs("A packet radio network station for Linux.\n");
    k_tputs("Type \"?\" for the list of commands.\n\n");
    tprintf("Tty: %d rows, %d columns\n", Numrows, Numcols);
    tprintf("\nThe system time is %s", status_time(now, tbuf));
    tprintf("LUM was started on %s\n", status_time(StartTime, tbuf));
    tprintf("Uptime => %s\n", tformat(secclock()));
    tprintf("Localtime is UTC%+ld minutes\n", -UtcOffset / 60);
    tprintf("\n");
    tprintf("The station is currently %sttended.\n", Attended ? "A" : "Una");
    return 0;
}

// ---- command history ----

void logcmd(const char *line) {
    if (Maxhistory <= 0 || line == nullptr)
        return;
    // The line typed while locked is the unlock attempt: a password.
    if (Kblocked)
        return;
    size_t len = strcspn(line, "\r\n");
    while (len > 0 && (*line == ' ' || *line == '\t')) {
        line++;
        len--;
    }
    if (len == 0)
        return;
    char *copy = static_cast<char *>(mallocw(len + 1));
    memcpy(copy, line, len);
    copy[len] = '\0';
    // Deliberate: `lock password <text>` would leave the unlock password
    // readable by `history` and the recall keys.
    if (hist_islock(copy)) {
        k_free(copy);
        return;
    }
    if (Histry == nullptr || Histrysize < Maxhistory) {
        auto *hp = static_cast<struct hist *>(callocw(1, sizeof(struct hist)));
        hp->cmd = copy;
        if (Histry == nullptr) {
            hp->next = hp->prev = hp;
            Histrysize = 0;
        } else {
            hp->next = Histry;
            hp->prev = Histry->prev;
            Histry->prev->next = hp;
            Histry->prev = hp;
        }
        Histry = hp;
        Histrysize++;
        return;
    }
    struct hist *hp = Histry->prev; // the oldest
    k_free(hp->cmd);
    hp->cmd = copy;
    Histry = hp;
}

int dohistory(int argc, char *argv[], void *) {
    if (argc > 1) {
        long n = strtol(argv[1], nullptr, 10);
        Maxhistory = n < 0 ? 0 : (n > INT_MAX ? INT_MAX : static_cast<int>(n));
        hist_trim();
        return 0;
    }
    tprintf("Max recall %d\n", Maxhistory);
    struct hist *hp = Histry;
    for (int i = 0; hp != nullptr && i < Histrysize; i++, hp = hp->next) {
        tprintf("%.2d: ", i);
        k_tputs(hp->cmd);
        if (k_tputs("\n") == -1)
            break;
    }
    return 0;
}

// True for a `lock` command with an argument (the password form, or a
// mistyped one that may hold a password too). `line` is the recorded text.
static int hist_islock(const char *line) {
    const char *cp = line;
    const char *end;
    if (*cp == '"') {
        cp++;
        end = strchr(cp, '"');
        if (end == nullptr)
            end = cp + strlen(cp);
    } else {
        end = cp + strcspn(cp, " \t");
    }
    size_t len = static_cast<size_t>(end - cp);
    // Look the word up as cmdparse() would: the first entry it abbreviates.
    const struct cmds *cmdp = Topcmds;
    for (; cmdp->name != nullptr; cmdp++)
        if (strncasecmp(cmdp->name, cp, len) == 0)
            break;
    if (cmdp->name == nullptr || cmdp->func != dolock)
        return 0;
    if (*end == '"')
        end++;
    end += strspn(end, " \t");
    return *end != '\0';
}

// Deliberate: lowering the capacity drops the oldest entries at once, so
// the ring never holds more than Maxhistory lines.
static void hist_trim(void) {
    while (Histry != nullptr && Histrysize > Maxhistory) {
        struct hist *hp = Histry->prev;
        if (hp == Histry) {
            Histry = nullptr;
        } else {
            hp->prev->next = Histry;
            Histry->prev = hp->prev;
        }
        k_free(hp->cmd);
        k_free(hp);
        Histrysize--;
    }
}

// ---- command files ----

int dosource(int, char *argv[], void *) {
    const char *name = argv[1];
    if (Source_depth >= SOURCE_MAXDEPTH) {
        // A file that sources itself would otherwise recurse until the
        // process's stack runs out.
        k_tputs("source: ");
        k_tputs(name);
        tprintf(" not run: command files nest at most %d deep\n", SOURCE_MAXDEPTH);
        return 1;
    }
    char *path = syscmd_fname(name);
    FILE *fp = syscmd_fopen(path);
    k_free(path);
    if (fp == nullptr) {
        syscmd_cantread(name, errno);
        return 1;
    }
    // On the heap: sourcing runs in small process stacks too (at, repeat).
    std::vector<char> line(SOURCE_LINEMAX), copy(SOURCE_LINEMAX);
    // Lines the main process reads from a file were not typed: no
    // redirection, lock check or confirmation prompts for them.
    int mainproc = Curproc == Cmdpp;
    Source_depth++;
    if (mainproc)
        Cmdfile_depth++;
    int lineno = 0;
    while (fgets(line.data(), SOURCE_LINEMAX, fp) != nullptr) {
        lineno++;
        size_t len = strlen(line.data());
        if (len == SOURCE_LINEMAX - 1 && line[len - 1] != '\n') {
            // Deliberate: an over-long line is dropped whole, as in the
            // start-up file; its tail would otherwise run as a command.
            int ch;
            while ((ch = getc(fp)) != EOF && ch != '\n')
                ;
            k_tputs("*** file \"");
            k_tputs(name);
            tprintf("\", line %d: input line too long, skipped\n", lineno);
            continue;
        }
        memcpy(copy.data(), line.data(), len + 1);
        copy[strcspn(copy.data(), "\r\n")] = '\0';
        if (Verbose) {
            k_tputs(copy.data());
            k_tputs("\n");
        }
        if (cmdparse(Topcmds, line.data(), nullptr) != 0) {
            k_tputs("*** file \"");
            k_tputs(name);
            tprintf("\", line %d: ", lineno);
            k_tputs(copy.data());
            k_tputs("\n");
        }
    }
    fclose(fp);
    Source_depth--;
    if (mainproc)
        Cmdfile_depth--;
    return 0;
}

// ---- repeat ----

// Runs in its own process "repeat" (table stack size), on heap copies of
// the words.
int dorepeat(int argc, char *argv[], void *p) {
    int32 interval = MSPTICK; // ms
    if (isdigit(static_cast<unsigned char>(argv[1][0]))) {
        long ms = strtol(argv[1], nullptr, 10);
        // Deliberate: a zero interval would never yield (a pause of 0 ms
        // returns at once), and the keyboard could not end the loop.
        if (ms <= 0)
            ms = MSPTICK;
        interval = ms > INT32_MAX ? INT32_MAX : static_cast<int32>(ms);
        argc--;
        argv++;
    }
    // argv[0] is now the word before the command, as subcmd() expects.
    struct session *sp = newsession(argv[1], REPEAT, SPLIT);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    // TODO: hide the cursor and home it before each run once a full-screen
    // session manager exists; the plain console simply shows each run
    // after the last.
    // A session freed by someone else leaves its slot to the next session
    // made, so check it is still ours, not just current.
    while (sp == Current && sp->type == REPEAT && sp->proc == Curproc) {
        syscmd_clrscr();
        if (subcmd(Topcmds, argc, argv, p) != 0)
            break;
        if (k_pause(interval) != 0)
            break;
    }
    if (sp->type == REPEAT && sp->proc == Curproc)
        freesession(sp);
    return 0;
}

// ---- device parameters ----

static const struct {
    int num;
    const char *name;
} Parms[] = {
    {0, "Data"},      {1, "TxDelay"},  {2, "Persist"},   {3, "SlotTime"}, {4, "TxTail"},
    {5, "FullDup"},   {6, "Hardware"}, {7, "TxMute"},    {8, "DTR"},      {9, "RTS"},
    {10, "Speed"},    {11, "EndDelay"}, {12, "Group"},   {13, "Idle"},    {14, "Min"},
    {15, "MaxKey"},   {16, "Wait"},    {129, "Down"},    {130, "Up"},     {131, "Blind"},
    {253, "RcvMode"}, {255, "Return"}, {254, "Return2"},
};

int devparam(const char *name) {
    if (isdigit(static_cast<unsigned char>(name[0])))
        return atoi(name);
    size_t len = strlen(name);
    for (const auto &pp : Parms)
        if (strncasecmp(pp.name, name, len) == 0)
            return pp.num;
    return -1;
}

const char *parmname(int n) {
    for (const auto &pp : Parms)
        if (pp.num == n)
            return pp.name;
    return nullptr;
}

// ---- commands whose subsystem is not built yet ----

// mode <interface> [vc|datagram]
int domode(int argc, char *argv[], void *) {
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (argc < 3) {
        tprintf("%s: %s\n", ifp->name, (ifp->flags & IF_VC) ? "VC mode" : "Datagram mode");
        return 0;
    }
    switch (argv[2][0]) {
    case 'v':
    case 'V':
    case 'c':
    case 'C':
        ifp->flags |= IF_VC;
        return 0;
    case 'd':
    case 'D':
        ifp->flags &= ~IF_VC;
        return 0;
    default:
        tprintf("Usage: %s [vc | datagram]\n", argv[0]);
        return 1;
    }
}

// param <interface> [parameter [value]]
int doparam(int argc, char *argv[], void *) {
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (ifp->ioctl == nullptr) {
        tprintf("Not supported\n");
        return 1;
    }
    if (argc < 3) {
        for (int i = 1; i <= 16; i++) {
            // Looked up again each time: printing may wait and the
            // interface may be detached meanwhile.
            ifp = if_lookup(argv[1]);
            if (ifp == nullptr || ifp->ioctl == nullptr)
                return 1;
            int32 v = ifp->ioctl(ifp, i, 0, 0);
            if (v != -1)
                tprintf("%s: %ld\n", parmname(i), static_cast<long>(v));
        }
        return 0;
    }
    int param = devparam(argv[2]);
    if (param == -1) {
        tprintf("Unknown parameter %s\n", argv[2]);
        return 1;
    }
    int set = argc > 3;
    int32 val = set ? static_cast<int32>(atol(argv[3])) : 0;
    int32 r = ifp->ioctl(ifp, param, set, val);
    if (r == -1) {
        tprintf("Parameter %s not supported\n", argv[2]);
        return 1;
    }
    const char *name = parmname(param);
    if (name != nullptr)
        tprintf("%s: %ld\n", name, static_cast<long>(r));
    else
        tprintf("%d: %ld\n", param, static_cast<long>(r));
    return 0;
}

int (*Mbx_usersock_hook)(const char *name);
void (*Mbx_writeall_hook)(const char *msg);

// write <user|sock#> <msg>: an unknown user is ignored.
int dowrite(int argc, char *argv[], void *) {
    if (argc < 3)
        return 1;
    int s = -1;
    if (isdigit(static_cast<unsigned char>(argv[1][0])))
        s = atoi(argv[1]);
    else if (Mbx_usersock_hook != nullptr)
        s = Mbx_usersock_hook(argv[1]);
    if (s == -1 || itop(s) == nullptr)
        return 0;
    usputs(s, "*** Msg from SYSOP: ");
    usputs(s, argv[2]);
    usputs(s, "\n");
    usflush(s);
    return 0;
}

int dowriteall(int argc, char *argv[], void *) {
    if (argc < 2)
        return 1;
    if (Mbx_writeall_hook != nullptr)
        Mbx_writeall_hook(argv[1]);
    return 0;
}

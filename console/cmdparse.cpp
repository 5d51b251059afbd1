// Command interpreter: words, escapes, table lookup, redirection, dispatch.
//
// cmdparse() -> cmd_tokenize() (stringparse() for quoted words) -> keyboard
// lock -> cmd_lookup() -> "> file" redirection -> argument check -> the
// handler, called directly or started by cmd_spawn() in its own process.
// subcmd() reuses lookup and dispatch for command families; the set*
// functions give every configuration variable one show-or-set behaviour.
//
// Everything here runs in the calling process and waits only inside a
// handler or inside the stream output calls (send_mbuf flow control). No
// data is shared with the tick.
//
// Text that comes from the command line (words, file names) is printed with
// k_tputs rather than through a format, because one formatted write is
// limited to 255 characters and a longer result restarts the station.
#include "console/cmdparse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "console/main.h"
#include "console/session.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"

const struct boolcmd Boolcmds[] = {
    {"y", 1},   {"yes", 1},   {"true", 1}, {"on", 1},    {"1", 1},
    {"set", 1}, {"enable", 1}, {"n", 0},    {"no", 0},    {"false", 0},
    {"off", 0}, {"0", 0},      {"clear", 0}, {"disable", 0},
};
const int NBoolcmds = sizeof(Boolcmds) / sizeof(Boolcmds[0]);

// Columns of the "valid subcommands" listing.
#define SUBCMD_COLS 5
#define SUBCMD_COLWIDTH 15 // characters
#define SUBCMD_ROWLEN (SUBCMD_COLS * SUBCMD_COLWIDTH)

enum { CMD_WORDS = 0, CMD_COMMENT = 1, CMD_REJECT = -1 };

static char *stringparse(char *s);
static int cmd_tokenize(char *line, char *argv[], int *argcp);
static const struct cmds *cmd_lookup(const struct cmds tab[], const char *word);
static int cmd_dispatch(const struct cmds *cmdp, int argc, char *argv[], void *p);
static int cmd_spawn(const struct cmds *cmdp, int argc, char *argv[], void *p);
static void cmd_trampoline(int argc, void *argv, void *p);
static int cmd_lockexempt(const struct proc *pp);
static void subcmd_list(const struct cmds tab[]);
static void bool_usage(void);
static int bool_lookup(const char *word, int *val);

int from_console(void) {
    if (Curproc == nullptr || Command == nullptr)
        return 0;
    // A process with no input at all is not the console, even while the
    // command session has no input socket yet.
    if (Curproc->input == -1 || Curproc->input != Command->input)
        return 0;
    // Deliberate: lines the main process reads from a command file (start-up,
    // exit, source) were not typed, so they get no redirection, no lock check
    // and no confirmation prompts, although that process reads the console.
    return !(Curproc == Cmdpp && Cmdfile_depth > 0);
}

int cmdparse(const struct cmds cmds[], char *line, void *p) {
    char *argv[NARG + 1];
    int argc = 0;

    switch (cmd_tokenize(line, argv, &argc)) {
    case CMD_COMMENT:
        return 0;
    case CMD_REJECT:
        return -1;
    }

    int console = from_console();

    if (console && Kblocked && !cmd_lockexempt(Curproc)) {
        // Deliberate: a missing password never matches, instead of being
        // dereferenced; the lock command refuses to lock without one.
        if (Kbpasswd != nullptr && strcmp(argv[0], Kbpasswd) == 0) {
            Kblocked = 0;
            Command->ttystate.echo = 1;
        } else {
            k_tputs("\nKeyboard remains locked\n");
        }
        return 0;
    }

    const struct cmds *cmdp = cmd_lookup(cmds, argv[0]);
    if (cmdp == nullptr) {
        const struct cmds *end = cmds;
        while (end->name != nullptr)
            end++;
        if (end->argc_errmsg != nullptr) {
            k_tputs(end->argc_errmsg);
            k_tputs("\n");
        }
        return -1;
    }

    // Redirection is a console convenience only: in command files and remote
    // sessions ">" and its file name reach the handler as ordinary words.
    int fsock = -1;
    int saved_output = -1;
    int saved_flowmode = 0;
    struct proc *self = Curproc;
    if (console && argc > 2 &&
        (strcmp(argv[argc - 2], ">") == 0 || strcmp(argv[argc - 2], ">>") == 0)) {
        const char *mode = argv[argc - 2][1] == '\0' ? "w" : "a+";
        fsock = sockfopen(argv[argc - 1], mode);
        if (fsock == -1) {
            int err = errno;
            tprintf("Error %d opening ", err);
            k_tputs(argv[argc - 1]);
            k_tputs("\n");
            return -1;
        }
        saved_output = self->output;
        self->output = fsock;
        // A file must not stop at "--More--" waiting for a key.
        saved_flowmode = Command->flowmode;
        Command->flowmode = 0;
        argc -= 2;
        argv[argc] = nullptr;
    }

    int result = cmd_dispatch(cmdp, argc, argv, p);

    if (fsock != -1) {
        // A command started in its own process holds its own reference to
        // the file socket, so the file stays open until that process ends.
        self->output = saved_output;
        close_s(fsock);
        Command->flowmode = saved_flowmode;
    }
    return result;
}

int subcmd(const struct cmds tab[], int argc, char *argv[], void *p) {
    if (argc <= 0) {
        k_tputs("SUBCMD - Don't know what to do?\n");
        return -1;
    }
    if (argc == 1) {
        k_tputs("\"");
        k_tputs(argv[0]);
        k_tputs("\" - takes at least one argument\n");
        return -1;
    }
    argc--;
    argv++;

    const struct cmds *cmdp = cmd_lookup(tab, argv[0]);
    if (cmdp == nullptr) {
        subcmd_list(tab);
        return -1;
    }
    return cmd_dispatch(cmdp, argc, argv, p);
}

// ---- set functions ----

int setbool(int *var, const char *label, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("%s: %s\n", label, *var ? "on" : "off");
        return 1;
    }
    int val;
    if (bool_lookup(argv[1], &val)) {
        *var = val;
        return 0;
    }
    bool_usage();
    return 1;
}

int setlong(long *var, const char *label, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("%s: %ld\n", label, *var);
        return 1;
    }
    *var = strtol(argv[1], nullptr, 10);
    return 0;
}

int setshort(unsigned short *var, const char *label, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("%s: %u\n", label, (unsigned)*var);
        return 1;
    }
    *var = (unsigned short)strtol(argv[1], nullptr, 10);
    return 0;
}

int setint(int *var, const char *label, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("%s: %i\n", label, *var);
        return 1;
    }
    *var = (int)strtol(argv[1], nullptr, 10);
    return 0;
}

int setuns(unsigned *var, const char *label, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("%s: %u\n", label, *var);
        return 1;
    }
    *var = (unsigned)strtol(argv[1], nullptr, 10);
    return 0;
}

int setintrc(int16_t *var, const char *label, int argc, char *argv[], int minval, int maxval) {
    if (argc < 2) {
        // Shown as the unsigned 16-bit value, the same view the range
        // check takes of maxval.
        tprintf("%s: %u\n", label, (unsigned)(uint16_t)*var);
        return 0;
    }
    long val = strtol(argv[1], nullptr, 10);
    int umax = (uint16_t)maxval;
    // The letter test catches words like "abc" that would convert to an
    // in-range 0.
    if (isalpha((unsigned char)argv[1][0]) || val < minval || val > umax) {
        tprintf("%s must be %i..%i\n", label, minval, umax);
        return 1;
    }
    *var = (int16_t)val;
    return 0;
}

int setflag(int argc, const char *ifname, long flag, const char *cmd) {
    if (argc == 1) {
        // Collected first: printing may wait, and an interface may go meanwhile.
        std::string names;
        for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
            if (ifp->flags & flag)
                names.append(ifp->name).append("\n");
        k_tputs(names.c_str());
        return 0;
    }
    struct iface *ifp = if_lookup(ifname);
    if (ifp == nullptr) {
        k_tputs("Interface \"");
        k_tputs(ifname != nullptr ? ifname : "");
        k_tputs("\" unknown\n");
        return 1;
    }
    if (argc == 2) {
        k_tputs((ifp->flags & flag) ? "On\n" : "Off\n");
        return 0;
    }
    int val;
    if (!bool_lookup(cmd, &val)) {
        bool_usage();
        return 0;
    }
    if (val)
        ifp->flags |= static_cast<int32>(flag);
    else
        ifp->flags &= ~static_cast<int32>(flag);
    return 0;
}

// ---- helpers ----

// Rewrites the quoted word starting at s (just after its opening quote) in
// place, resolving backslash escapes. Returns where the next word may begin
// (just after the closing quote, or the end of the line), or null when the
// line ends in the middle of an escape.
static char *stringparse(char *s) {
    char *w = s;
    char *r = s;
    while (*r != '\0' && *r != '"') {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        r++;
        char c = *r++;
        unsigned v;
        switch (c) {
        case '\0':
            return nullptr;
        case 'n': *w++ = '\n'; break;
        case 't': *w++ = '\t'; break;
        case 'v': *w++ = '\v'; break;
        case 'b': *w++ = '\b'; break;
        case 'r': *w++ = '\r'; break;
        case 'f': *w++ = '\f'; break;
        case 'a': *w++ = '\a'; break;
        case 'x':
            if (!isxdigit((unsigned char)*r)) {
                *w++ = 'x'; // no digits: an ordinary escaped letter
                break;
            }
            // Masking each step keeps the low 8 bits of any digit run
            // without overflow.
            for (v = 0; isxdigit((unsigned char)*r); r++) {
                int d = isdigit((unsigned char)*r) ? *r - '0' : tolower((unsigned char)*r) - 'a' + 10;
                v = (v * 16 + (unsigned)d) & 0xff;
            }
            *w++ = (char)v;
            break;
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7':
            for (v = (unsigned)(c - '0'); *r >= '0' && *r <= '7'; r++)
                v = (v * 8 + (unsigned)(*r - '0')) & 0xff;
            *w++ = (char)v;
            break;
        default: // \\ \? \' \" and any other character stand for themselves
            *w++ = c;
            break;
        }
    }
    char *next = *r == '"' ? r + 1 : r;
    *w = '\0'; // may overwrite the closing quote; next is already past it
    return next;
}

// Splits line in place into at most NARG words; argv gets a null after the
// last. An empty line gives one empty word.
static int cmd_tokenize(char *line, char *argv[], int *argcp) {
    line[strcspn(line, "\r\n")] = '\0';

    int argc = 0;
    char *cp = line;
    while (argc < NARG) {
        while (*cp == ' ' || *cp == '\t')
            cp++;
        if (*cp == '\0')
            break;
        if (argc == 0 && *cp == '#')
            return CMD_COMMENT;
        if (*cp == '"') {
            argv[argc++] = cp + 1;
            cp = stringparse(cp + 1);
            if (cp == nullptr)
                return CMD_REJECT;
        } else {
            argv[argc++] = cp;
            while (*cp != '\0' && *cp != ' ' && *cp != '\t')
                cp++;
            if (*cp != '\0')
                *cp++ = '\0';
        }
    }
    if (argc == 0)
        argv[argc++] = cp; // the line's terminator: an empty word
    argv[argc] = nullptr;
    *argcp = argc;
    return CMD_WORDS;
}

// The first entry whose name begins with word, case ignored; so an empty
// word picks the first entry and table order settles abbreviations.
static const struct cmds *cmd_lookup(const struct cmds tab[], const char *word) {
    size_t len = strlen(word);
    for (const struct cmds *cmdp = tab; cmdp->name != nullptr; cmdp++) {
        if (strncasecmp(cmdp->name, word, len) == 0)
            return cmdp;
    }
    return nullptr;
}

static int cmd_dispatch(const struct cmds *cmdp, int argc, char *argv[], void *p) {
    if (argc < cmdp->argcmin) {
        // Deliberate: an entry without usage text prints nothing rather
        // than formatting a null string.
        if (cmdp->argc_errmsg != nullptr) {
            k_tputs("Usage: ");
            k_tputs(cmdp->argc_errmsg);
            k_tputs("\n");
        }
        return -1;
    }
    if (cmdp->stksize == 0)
        return cmdp->func(argc, argv, p);
    return cmd_spawn(cmdp, argc, argv, p);
}

// Starts the handler in a process named after the entry, on heap copies of
// the words (the caller's line buffer is reused as soon as we return). The
// kernel frees the argc strings and the array when the process dies.
// Returns 0, or 1 when the process cannot be created.
static int cmd_spawn(const struct cmds *cmdp, int argc, char *argv[], void *p) {
    // One slot beyond the words carries the handler to cmd_trampoline, which
    // replaces it by the usual null terminator. The kernel frees only the
    // first argc slots, so the extra slot never reaches k_free.
    char **copy = static_cast<char **>(mallocw((size_t)(argc + 1) * sizeof(char *)));
    for (int i = 0; i < argc; i++)
        copy[i] = k_strdup(argv[i]);
    copy[argc] = reinterpret_cast<char *>(cmdp->func);

    int console = from_console();
    struct proc *pp = newproc(cmdp->name, (unsigned)cmdp->stksize, cmd_trampoline, argc, copy, p, 1);
    if (pp == nullptr) {
        for (int i = 0; i < argc; i++)
            k_free(copy[i]);
        k_free(copy);
        return 1;
    }
    // Deliberate: a command spawned from a command file inherits the main
    // process's console input, which would make it look typed (from_console)
    // to the handler running later in its own process. Such a process gets
    // no input, as the line was not typed.
    if (!console && Command != nullptr && pp->input != -1 && pp->input == Command->input) {
        close_s(pp->input);
        pp->input = -1;
    }
    return 0;
}

// Process body of a command with its own stack. A handler returns int and
// takes char**, so calling it through the kernel's void(int, void*, void*)
// type would be undefined; this adapter calls it with its own type.
static void cmd_trampoline(int argc, void *argv, void *p) {
    char **words = static_cast<char **>(argv);
    cmdfunc func = reinterpret_cast<cmdfunc>(words[argc]);
    words[argc] = nullptr;
    func(argc, words, p);
}

// Processes that legitimately read console-fed input while the keyboard is
// locked: forwarding and timed commands must keep working.
static int cmd_lockexempt(const struct proc *pp) {
    return pp->name != nullptr &&
           (strcmp(pp->name, "Mbox forwarding") == 0 || strcmp(pp->name, "AT handler") == 0);
}

static void subcmd_list(const struct cmds tab[]) {
    char row[SUBCMD_ROWLEN + 2];
    int col = 0;

    k_tputs("valid subcommands:\n");
    memset(row, ' ', SUBCMD_ROWLEN);
    row[SUBCMD_ROWLEN] = '\n';
    row[SUBCMD_ROWLEN + 1] = '\0';
    for (const struct cmds *cmdp = tab; cmdp->name != nullptr; cmdp++) {
        // A name wider than its column runs into the next one (which the
        // next name then overwrites) but never past the row.
        size_t at = (size_t)col * SUBCMD_COLWIDTH;
        size_t len = strlen(cmdp->name);
        if (len > SUBCMD_ROWLEN - at)
            len = SUBCMD_ROWLEN - at;
        memcpy(row + at, cmdp->name, len);
        if (++col == SUBCMD_COLS) {
            k_tputs(row);
            memset(row, ' ', SUBCMD_ROWLEN);
            col = 0;
        }
    }
    if (col != 0)
        k_tputs(row);
}

// Lists the Boolcmds words; stops as soon as the output fails (closed).
static void bool_usage(void) {
    if (k_tputs("Valid options:") == -1)
        return;
    for (int i = 0; i < NBoolcmds; i++) {
        if (tprintf(" %s", Boolcmds[i].str) == -1)
            return;
    }
    k_tputs("\n");
}

static int bool_lookup(const char *word, int *val) {
    for (int i = 0; i < NBoolcmds; i++) {
        if (strcasecmp(word, Boolcmds[i].str) == 0) {
            *val = Boolcmds[i].val;
            return 1;
        }
    }
    return 0;
}

// Command arguments: table lookup and dispatch for command families, and the
// show-or-set helpers every configuration command uses.
//
// subcmd() -> cmd_lookup() -> cmd_dispatch(): the handler runs in the caller,
// or cmd_spawn() starts it in a process of its own. The console's cmdparse()
// shares lookup and dispatch; it registers the two hooks through which this
// layer learns whether the caller reads the console.
//
// Text that comes from the command line is printed with k_tputs rather than
// through a format, because one formatted write is limited to 255 characters.
#include "socket/cmdarg.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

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

int (*From_console_hook)(void);
int (*Console_input_hook)(void);
int (*Console_output_hook)(void);
int (*Paging_hook)(int on);

int cmd_paging(int on) {
    return Paging_hook != nullptr ? Paging_hook(on) : 0;
}

// Columns of the "valid subcommands" listing.
#define SUBCMD_COLS 5
#define SUBCMD_COLWIDTH 15 // characters
#define SUBCMD_ROWLEN (SUBCMD_COLS * SUBCMD_COLWIDTH)

static int cmd_spawn(const struct cmds *cmdp, int argc, char *argv[], void *p);
static void cmd_trampoline(int argc, void *argv, void *p);
static void subcmd_list(const struct cmds tab[]);

int from_console(void) {
    return From_console_hook != nullptr ? From_console_hook() : 0;
}

int console_output(void) {
    int s = Console_output_hook != nullptr ? Console_output_hook() : -2;
    return s == -2 ? -1 : s;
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

// The first entry whose name begins with word, case ignored; so an empty
// word picks the first entry and table order settles abbreviations.
const struct cmds *cmd_lookup(const struct cmds tab[], const char *word) {
    size_t len = strlen(word);
    for (const struct cmds *cmdp = tab; cmdp->name != nullptr; cmdp++) {
        if (strncasecmp(cmdp->name, word, len) == 0)
            return cmdp;
    }
    return nullptr;
}

int cmd_dispatch(const struct cmds *cmdp, int argc, char *argv[], void *p) {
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
    int console_input = Console_input_hook != nullptr ? Console_input_hook() : -1;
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
    if (!console && pp->input != -1 && pp->input == console_input) {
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
void bool_usage(void) {
    if (k_tputs("Valid options:") == -1)
        return;
    for (int i = 0; i < NBoolcmds; i++) {
        if (tprintf(" %s", Boolcmds[i].str) == -1)
            return;
    }
    k_tputs("\n");
}

int bool_lookup(const char *word, int *val) {
    for (int i = 0; i < NBoolcmds; i++) {
        if (strcasecmp(word, Boolcmds[i].str) == 0) {
            *val = Boolcmds[i].val;
            return 1;
        }
    }
    return 0;
}

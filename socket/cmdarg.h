// Command arguments: the command table entry, subcommand dispatch and the
// show-or-set helpers, below every protocol so their command files need no
// console header. The console's cmdparse() builds on the same table.
#ifndef KROV_SOCKET_CMDARG_H
#define KROV_SOCKET_CMDARG_H

#include <cstdint>

#define NARG 20 // words per command line

typedef int (*cmdfunc)(int argc, char *argv[], void *p);

struct cmds {
    const char *name;        // command word; null ends the table
    cmdfunc func;
    int stksize;             // 0: run in the caller; else own process (16-bit words)
    int argcmin;             // minimum argc, command word included
    const char *argc_errmsg; // usage text; in the end entry, the unknown-command text
};

struct boolcmd {
    const char *str;
    int val;
};
extern const struct boolcmd Boolcmds[];
extern const int NBoolcmds;

// Runs argv[1] as a subcommand from tab with argv shifted by one (so the
// subcommand word is the handler's argv[0]); no lock check, no redirection.
// -1 for a missing or unknown word (the latter lists tab) and usage errors;
// else the handler's result, or 0/1 as cmdparse for its own process.
int subcmd(const struct cmds tab[], int argc, char *argv[], void *p);

// Show-or-set: with argc < 2 print "label: value", otherwise set *var from
// argv[1] (base-10 strtol; no digits give 0, trailing text is ignored).
// Show returns 1 (setintrc: 0); a set returns 0. setbool takes a Boolcmds
// word (case ignored) and lists the valid words and returns 1 for any other.
// setintrc refuses (prints the range, returns 1) a word starting with a
// letter or a value outside minval..(uint16_t)maxval.
int setbool(int *var, const char *label, int argc, char *argv[]);
int setlong(long *var, const char *label, int argc, char *argv[]);
int setshort(unsigned short *var, const char *label, int argc, char *argv[]);
int setint(int *var, const char *label, int argc, char *argv[]);
int setuns(unsigned *var, const char *label, int argc, char *argv[]);
int setintrc(int16_t *var, const char *label, int argc, char *argv[], int minval, int maxval);
// Boolcmds word (case ignored) -> *val; 0 for any other word.
int bool_lookup(const char *word, int *val);
// Lists the Boolcmds words (stops when the output fails).
void bool_usage(void);

// The first entry whose name begins with word, case ignored (so an empty word
// picks the first entry and table order settles abbreviations); else null.
const struct cmds *cmd_lookup(const struct cmds tab[], const char *word);
// Runs cmdp with the words after the argument-count check ("Usage: ..." and
// -1 when too few): in the caller, or for an entry with a stack size in a new
// process named after the entry on heap copies of the words (0, or 1 when the
// process cannot be made).
int cmd_dispatch(const struct cmds *cmdp, int argc, char *argv[], void *p);

// True when the calling process reads the console: Command exists and the
// process's input is the command session's input socket (not -1).
// Redirection and the keyboard lock apply then.
int from_console(void);

// Registered by the console: the answer of from_console(), and the command
// session's input socket (-1 without one). Unset, nobody reads the console.
extern int (*From_console_hook)(void);
extern int (*Console_input_hook)(void);
// Registered by the console: the command session's output socket, -2
// without a command session. console_output() gives -1 for both "no
// session" and "no output": where protocol traces (tcp, icmp) go.
extern int (*Console_output_hook)(void);
int console_output(void);
// Registered by the console: sets the current session's paging ("flow
// mode") to on and returns what it was; without a session nothing changes
// and 0 comes back. A listing forces paging on and restores it afterwards.
extern int (*Paging_hook)(int on);
int cmd_paging(int on);

#endif

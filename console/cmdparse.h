// Command interpreter: every textual command goes through cmdparse().
//
// cmdparse() splits a line into at most 20 words (quotes and backslash
// escapes in quoted words), picks the first table entry the first word is a
// case-insensitive prefix of, checks the argument count, redirects console
// output for "> file"/">> file", and runs the handler in the caller or, for an
// entry with a stack size, in a new process with heap copies of the words.
#ifndef KROV_CONSOLE_CMDPARSE_H
#define KROV_CONSOLE_CMDPARSE_H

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

// Parses line in place and runs the matching entry of cmds, passing p to the
// handler. Runs in the caller; waits only inside the handler (and in output
// flow control). The words the handler gets point into line and are only
// valid while it runs; an entry with a stack size instead runs later, in a
// new process named after the entry, on heap copies the kernel frees when
// that process ends (argv[argc] is null in both cases).
// Returns the handler's result; 0 (1 if the process could not be made) for a
// command in its own process; -1 for unknown commands, usage errors, an
// unterminated escape and failed redirection; 0 for empty/comment lines and
// lines eaten by the keyboard lock. For a console line (from_console()) the
// keyboard lock applies and "> file"/">> file" sends the output to a file
// socket with the command session's paging off, both restored afterwards.
int cmdparse(const struct cmds cmds[], char *line, void *p);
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
// Interface flag bit: argc 1 lists the interfaces that have it (0); else an
// unknown ifname is reported (1); argc 2 prints "On" or "Off"; otherwise cmd,
// a Boolcmds word, sets or clears it (any other word lists them; 0).
int setflag(int argc, const char *ifname, long flag, const char *cmd);

// True when the calling process reads the console: Command exists and the
// process's input is the command session's input socket (not -1).
// Redirection and the keyboard lock apply then.
int from_console(void);

#endif

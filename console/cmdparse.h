// Command interpreter: every textual command goes through cmdparse().
//
// cmdparse() splits a line into at most 20 words (quotes and backslash
// escapes in quoted words), picks the first table entry the first word is a
// case-insensitive prefix of, checks the argument count, redirects console
// output for "> file"/">> file", and runs the handler in the caller or, for an
// entry with a stack size, in a new process with heap copies of the words.
#ifndef KROV_CONSOLE_CMDPARSE_H
#define KROV_CONSOLE_CMDPARSE_H

#include "iface/iface.h"
#include "socket/cmdarg.h"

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

// The top-level command table, which names every subsystem's commands. The
// start-up registers it (start/cmdtab.cpp) before main(); the console runs
// lines typed, queued (at) or sent by a remote sysop through it.
extern const struct cmds *Topcmds;

// Placeholder for commands whose subsystem is not part of this build yet.
int donotavail(int argc, char *argv[], void *p);


#endif

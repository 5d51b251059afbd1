// Start-up, console main loop, shutdown and the system log.
//
// main() -> krov_main(): options, file-name settings, kernel and console
// set-up, the command and trace sessions, the daemon processes, the start-up
// file, then the console loop reading the command session's input.
#ifndef KROV_CONSOLE_MAIN_H
#define KROV_CONSOLE_MAIN_H

#include <ctime>
#include <cstdio>

#include "kernel/kernel.h"

extern char *Hostname;
extern time_t StartTime;
extern long UtcOffset;
extern int Verbose, Step, ErrorPause;
extern int coredumpok;
extern int Tracesession;
extern int RmLocks;
extern int StatusLines;
extern int TraceColor, MainColors, MainStColors, SesStColors, SplitColors;
extern char Escape;
extern char Prompt[7];
extern int DosPrompt;
extern int Uselog;
extern struct proc *Cmdpp;
extern int Mprunning;
extern volatile int main_exit;
extern char *Kbpasswd;
extern int Kblocked;
extern int Numcols, Numrows;
extern int no_itimer;
extern int Indexrebuild, Indexcheck; // -i / -I
extern int Axipmax, Dgwmax;          // -a / -R
extern char *Command_sessmgr, *Trace_sessmgr;
extern const char *Eol;
extern const char *System;
extern char *rootdir;

extern const char Version[];
extern const char shortversion[];
extern const char MboxId[];
extern const char MboxIdF[];
extern const char MboxIdFC[];

// File-name settings (defaults relative to the working directory).
extern char *Startup, *Userfile, *Hostfile, *Spoolqdir, *Maillog, *Mailspool,
    *Mailqdir, *LogsDir, *Mailqueue, *Routeqdir, *Alias, *Dfile, *Fdir, *Fdbase,
    *Pdbase, *Rewritefile, *Onexit, *Ftpmotd, *CmdsHelpdir, *Helpdir, *Signature,
    *Historyfile, *Motdfile, *Arealist, *UDefaults, *UDefbak, *Mregfile, *Popusers,
    *Forwardfile, *Netromfile, *Expirefile;

struct nfile {
    const char *name;
    char **value;
};
extern const struct nfile Nfiles[];

struct daemon {
    const char *name;
    unsigned stksize;
    procfunc fp;
};
extern const struct daemon Daemons[];

int krov_main(int argc, char *argv[]);
[[noreturn]] void where_outta_here(int resetme, int retcode);
// Append one line to today's log file; s names the peer or is -1.
void log(int s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
long userlogin(const char *name, const char *pass, char *path, int len, int *pwdignore,
               const char *defname);
void initroot(const char *root);
char *rootdircat(const char *filename);
void assign_filenames(const char *config);
// Run a command file line by line through cmdparse (start-up and exit files).
int run_cmdfile(const char *file, int startup);
// Nesting of command files the main process is running (0 = reading the console).
extern int Cmdfile_depth;
// The name of today's log file, in a static buffer.
const char *logfile_name(void);
void keyboard(int, void *, void *);

int doexit(int argc, char *argv[], void *p);
int dolock(int argc, char *argv[], void *p);
int dolog(int argc, char *argv[], void *p);
int doinfo(int argc, char *argv[], void *p);
int dostart(int argc, char *argv[], void *p);
int dostop(int argc, char *argv[], void *p);
int doattach(int argc, char *argv[], void *p);

// Area-name normaliser: from the second character on, "." and "\" become "/".
char *dirformat(char *s);

// Nfiles ends with an entry whose name is null.

// Set when -d (initroot) resp. -f (assign_filenames, once its file opened)
// has been processed; a -d after -f is refused.
extern int Rootset;
extern int Filesassigned;

#endif

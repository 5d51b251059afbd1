// Station-wide settings and session globals: the values commands set and
// every layer reads (host name, display options, file names, limits).
//
// They live at the bottom of the stack so that a protocol or the kernel can
// read a setting without including the console. The scalar settings are
// defined in settings.cpp; the file-name settings belong to the file-name
// table the console's -f handling walks (console/files.cpp).
#ifndef KROV_KERNEL_SETTINGS_H
#define KROV_KERNEL_SETTINGS_H

#include <ctime>

struct proc;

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

// Set when -d (initroot) resp. -f (assign_filenames, once its file opened)
// has been processed; a -d after -f is refused.
extern int Rootset;
extern int Filesassigned;

#endif

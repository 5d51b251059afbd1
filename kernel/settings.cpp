// The scalar settings with their start-up defaults (see settings.h).
#include "kernel/settings.h"

// Constant-initialised globals that hold their defaults before any code runs; those without an
// initialiser start as zero or null.
char *Hostname;
time_t StartTime;
long UtcOffset;
int Verbose, Step, ErrorPause;
int coredumpok;
int Tracesession = 1;
int RmLocks = 1;
int StatusLines = 3;
int TraceColor, MainColors, MainStColors, SesStColors, SplitColors;
char Escape = 0x1d;
// Six characters plus the terminator fill all 7 bytes; settings.h repeats the size.
char Prompt[7] = "krov> ";
int DosPrompt;
int Uselog = 1;
struct proc *Cmdpp;
int Mprunning;
volatile int main_exit;
char *Kbpasswd;
int Kblocked;
int Numcols = 132, Numrows;
int no_itimer;
int Indexrebuild, Indexcheck = 1;
int Axipmax = 24, Dgwmax = 24;
char *Command_sessmgr, *Trace_sessmgr;
const char *Eol = "\n";
const char *System = "UNIX";

// Const would give these arrays internal linkage; the extern declarations in settings.h keep them
// linkable elsewhere.
const char Version[] = "2.0 (Linux)";
const char shortversion[] = "KROV2.0";
const char MboxId[] = "[KROV-2.0-IHM$]\n";
const char MboxIdF[] = "[KROV-2.0-FHIM$]\n";
const char MboxIdFC[] = "[KROV-2.0-BFHIM$]\n";

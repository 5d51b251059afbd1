// The top-level command table handed to cmdparse() by the console loop,
// command files, and remote sysop sessions.
#ifndef KROV_CONSOLE_CMDTAB_H
#define KROV_CONSOLE_CMDTAB_H

#include "console/cmdparse.h"

extern const struct cmds Cmds[];

int doremark(int argc, char *argv[], void *p);
int dopause(int argc, char *argv[], void *p);
int doquest(int argc, char *argv[], void *p);
// Placeholder for commands whose subsystem is not part of this build yet.
int donotavail(int argc, char *argv[], void *p);

#endif

// The top-level command table handed to cmdparse() by the console loop,
// command files, and remote sysop sessions.
#ifndef KROV_START_CMDTAB_H
#define KROV_START_CMDTAB_H

#include "console/cmdparse.h"

extern const struct cmds Cmds[];

int doremark(int argc, char *argv[], void *p);
int dopause(int argc, char *argv[], void *p);
int doquest(int argc, char *argv[], void *p);

#endif

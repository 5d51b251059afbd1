// Timed commands.
// (Placeholders until each command is built.)
#include "console/at.h"

#include "console/cmdtab.h"

int doat(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

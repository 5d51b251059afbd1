// File names, directory search and the console's file commands.
// (Placeholders until each command is built.)
#include "kernel/files.h"

#include "console/cmdtab.h"

int docd(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int docopy(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dodelete(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dodir(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int domkd(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dorename(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dormd(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int doshell(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

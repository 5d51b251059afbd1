// General console commands: help, paging, command files, status, history.
// (Placeholders until each command is built.)
#include "console/syscmd.h"

#include "console/cmdtab.h"

int doattended(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dodump(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int doescape(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dohelp(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dohistory(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dohostname(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int domode(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int domore(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int domotd(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int doparam(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int doprompt(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int doremote(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dorepeat(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dosource(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dostatus(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dotail(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dotaillog(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dothirdparty(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dowrite(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

int dowriteall(int argc, char *argv[], void *p) {
    return donotavail(argc, argv, p);
}

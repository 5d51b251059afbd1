// General console commands: help, paging, command files, status, history.
#ifndef KROV_CONSOLE_SYSCMD_H
#define KROV_CONSOLE_SYSCMD_H

int doattended(int argc, char *argv[], void *p);
int dodump(int argc, char *argv[], void *p);
int doescape(int argc, char *argv[], void *p);
int dohelp(int argc, char *argv[], void *p);
int dohistory(int argc, char *argv[], void *p);
int dohostname(int argc, char *argv[], void *p);
int domode(int argc, char *argv[], void *p);
int domore(int argc, char *argv[], void *p);
int domotd(int argc, char *argv[], void *p);
int doparam(int argc, char *argv[], void *p);
int doprompt(int argc, char *argv[], void *p);
int doremote(int argc, char *argv[], void *p);
int dorepeat(int argc, char *argv[], void *p);
int dosource(int argc, char *argv[], void *p);
int dostatus(int argc, char *argv[], void *p);
int dotail(int argc, char *argv[], void *p);
int dotaillog(int argc, char *argv[], void *p);
int dothirdparty(int argc, char *argv[], void *p);
int dowrite(int argc, char *argv[], void *p);
int dowriteall(int argc, char *argv[], void *p);

#endif

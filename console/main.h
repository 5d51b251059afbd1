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
#include "kernel/settings.h"
#include "socket/log.h"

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
long userlogin(const char *name, const char *pass, char *path, int len, int *pwdignore,
               const char *defname);
void initroot(const char *root);
char *rootdircat(const char *filename);
void assign_filenames(const char *config);
// Run a command file line by line through cmdparse (start-up and exit files).
int run_cmdfile(const char *file, int startup);
// Nesting of command files the main process is running (0 = reading the console).
extern int Cmdfile_depth;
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


#endif

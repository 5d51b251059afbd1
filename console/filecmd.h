// The console's file commands and the shell escape (top-level table; output
// to the caller's output socket). Only `copy` waits (a yield every 256
// bytes); `dir` at the console runs in a process of its own, and the shell
// escape waits on `Shell` while the child runs.
#ifndef KROV_CONSOLE_FILECMD_H
#define KROV_CONSOLE_FILECMD_H

int docd(int argc, char *argv[], void *p);      // cd [dir], pwd [dir]
int dodir(int argc, char *argv[], void *p);     // dir [path]
int dircmd(int argc, char *argv[], void *p);    // body of dir, in the caller
int dodelete(int argc, char *argv[], void *p);  // delete <file> [<file> ...]
int dorename(int argc, char *argv[], void *p);  // rename <oldfile> <newfile>
int docopy(int argc, char *argv[], void *p);    // copy <file> <newfile>
int domkd(int argc, char *argv[], void *p);     // mkdir <directory>
int dormd(int argc, char *argv[], void *p);     // rmdir <directory>
int doshell(int argc, char *argv[], void *p);   // shell [cmd ...], ! [cmd ...]

// Event the shell escape waits on while its child runs.
extern int Shell;

// Shows a file as the `more` command does, paged in a session of its own at
// the console, and returns once it has been shown; title names the session
// and errors. Set by the console at start-up; null: the file goes to the
// caller's output unpaged. Runs in the caller's process and may wait.
extern int (*Show_file)(const char *path, const char *title);

#endif

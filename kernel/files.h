// Host-facing services: file names resolved against the station's own
// current directory, the wildcard matcher, directory search and listings,
// the console's file commands, the shell escape and small host helpers.
//
// Names inside the station always use "/"; a "\" typed by a user becomes "/"
// before the name is used. Names are resolved against a struct cur_dirs the
// station keeps (the command session's `curdirs`, the FTP client's own), not
// against the host process's working directory, which never changes.
//
// Everything here runs in the caller. Only the commands wait: `copy` yields
// every 256 bytes, `dir` at the console runs in a process of its own, and the
// shell escape waits on `Shell` while the child runs. Results in static
// buffers are valid until the next call of the same function; copy them
// before calling pwait().
#ifndef KROV_KERNEL_FILES_H
#define KROV_KERNEL_FILES_H

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "kernel/kernel.h"

struct cur_dirs; // console/session.h: `dir`, an absolute path (owned)

// Longest resolved name or current directory, in characters. Longer results
// are refused (null / 0 with errno ENAMETOOLONG) rather than cut.
#define FNAME_MAX 127

// --- name resolution ---

// Replace every "\" in s by "/", in place. Null is ignored.
void undosify(char *s);
// Append path to the absolute path in buf ("" is the root, else "/a/b"),
// component by component: "." is skipped, ".." drops the last component (at
// the root it stays the root), anything else is appended as "/" + name.
// size is the capacity of buf in bytes. 0, or -1 when the result would not
// fit (buf then holds the components that did).
int crunch(char *buf, const char *path, size_t size);
// path resolved against the directory cd: a path beginning with "/" from the
// root, others below cd; an empty path gives cd. Leading blanks and tabs of
// both are skipped. A new string the caller frees (k_free); null when either
// argument is null. No length limit.
char *pathname(const char *cd, const char *path);
// The first path of a permission path list ("name pass /a;/b 7" style: after
// the first tab and the blanks after it when there is a tab; up to a blank,
// ";" or tab). A new string the caller frees; null for null.
char *firstpath(const char *paths);
// fname (undosified in place) resolved against curdir. An absolute fname is
// returned itself; otherwise the result is in a static buffer (".." from the
// root gives ""). Null when either is null or the result is longer than
// FNAME_MAX (errno ENAMETOOLONG).
char *make_fname(const char *curdir, char *fname);
// The path a listing command lists, from its word count and first argument:
// "*" without an argument, "*" appended to an argument that ends in "/" or
// ":", then make_fname against curdir (both undosified in place). Static
// result; null when too long.
char *make_dir_path(int count, char *arg, char *curdir);
// Change dirs->dir to newpath (undosified in place; relative to the current
// directory unless it begins with "/") if that is an existing directory.
// 1 on success; 0 otherwise with dirs unchanged and errno set (ENAMETOOLONG
// for a result longer than FNAME_MAX).
int dir_ok(char *newpath, struct cur_dirs *dirs);
// Set dirs->dir to a new copy of the host working directory ("/" when it
// cannot be read) and return it. free_dirs() frees it and sets it null.
char *init_dirs(struct cur_dirs *dirs);
void free_dirs(struct cur_dirs *dirs);

// --- wildcards and directory search ---

// 1 when the text s matches the pattern p. "?" is one character, "*" any
// run, "+" a run without "."; "[...]" a class ("^" or "!" negates, "x-y" a
// range, exact case), "\" quotes the next character; other characters match
// in either case. The end of the pattern also matches at a "/" in the text.
// With argv non-null, the text each "*" and "+" took is stored as a new
// string (caller frees with k_free) in argv[0], argv[1], ... in pattern
// order; nothing is stored when the match fails. argv needs one slot per
// wildcard.
int wildmat(const char *s, const char *p, char **argv);

// Attribute bits, in a search mask and in ff_attrib.
#define FA_RDONLY 0x01 // no applicable write permission
#define FA_HIDDEN 0x02 // name begins with "."; mask: also dot names and special files
#define FA_SYSTEM 0x04 // special file or no permission at all; mask: include those
#define FA_DIREC 0x10  // directory; mask: include directories

// One directory search. The private state holds, in order: the directory
// searched (char*, owned), the name pattern (char*, owned; null for a single
// name), the open host DIR*, the current dirent*, and the mask.
struct ffblk {
    char ff_name[256];        // entry found, without its directory
    struct tm ff_ftime;       // modification time, local
    long ff_fsize;            // bytes
    int ff_attrib;            // FA_* bits
    long youdontseethis[5];   // private search state, see above
};

// Start a search for pat (wildcards only in its last component) with the
// mask attr. 0 with the first entry in ff, -1 when nothing matches. While a
// search is open ff holds a host directory stream: run findnext() to its end
// or call findlast().
int findfirst(const char *pat, struct ffblk *ff, int attr);
// The next entry: 0, or -1 at the end (the search is then closed).
int findnext(struct ffblk *ff);
// Close a search that is still open; harmless on a closed or zeroed ff.
void findlast(struct ffblk *ff);
// findfirst(name, ff, 0x16) when command is 0, else findnext(ff); 1 when an
// entry was found.
int nextname(int command, const char *name, struct ffblk *ff);
// Search name (mask 0x16) in one static search state: times 0 starts it,
// otherwise it continues. The name found is copied into ret_str, which must
// hold 256 bytes; "" when there is none.
void filedir(const char *name, int times, char *ret_str);

// --- listings ---

// Shows a file as the `more` command does, paged in a session of its own at
// the console, and returns once it has been shown; title names the session
// and errors. Set by the console at start-up; null: the file goes to the
// caller's output unpaged. Runs in the caller's process and may wait.
extern int (*Show_file)(const char *path, const char *title);

// The listing of path (long form when full) in a new temporary file
// positioned at its start and removed when closed; null when no temporary
// file can be made. The caller fcloses it.
FILE *dir(const char *path, int full);
// Write the listing of path to file; returns 0.
int getdir(const char *path, int full, FILE *file);
// The search pattern for a listing of path: "*" for null or "", path + "/*"
// for a path naming one directory, else path. Static result (or path
// itself when it is too long to extend).
char *wildcardize(const char *path);
// Insert "," between groups of three digits counted from the right, in
// place; s must have room for the commas.
void commas(char *s);

// --- commands (top-level table; output to the caller's output socket) ---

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

// --- host helpers ---

// One's-complement sum of len 16-bit words at wp, each read most significant
// byte first, with end-around carry; not complemented.
uint16 lcsum(const uint16 *wp, uint16 len);
// Size of the open host file fd in bytes, 0 when it cannot be found out.
unsigned long filelength(int fd);
// Convert s to upper / lower case in place (ASCII letters only) and return
// it. Null is returned as is.
char *strupr(char *s);
char *strlwr(char *s);
// The decimal text of n in buf (at least 12 bytes); returns buf. Any other
// base prints a warning to the caller's output and still gives decimal.
char *itoa(int n, char *buf, int base);

struct date {
    int da_year; // full year
    int da_day;  // 1..31
    int da_mon;  // 1..12
};
struct time {
    int ti_min;
    int ti_hour;
    int ti_sec;
    int ti_hund; // hundredths (ignored by dostounix)
};
// Today's local date.
void getdate(struct date *dp);
// Host time (seconds since 1970) of a local date and time, taken with the
// daylight-saving flag of the present moment.
long dostounix(const struct date *dp, const struct time *tp);

#endif

// General console commands that belong to no protocol: help, paging and
// tailing files, command files, the message of the day, station status,
// command history, repeating a command on its own screen, the attended,
// third-party and prompt flags, the host name, the escape key, device
// parameter names, a memory dump and remote-control datagrams.
//
// Every handler has the (argc, argv, p) shape of the command table, runs in
// the calling process (repeat and the console pager in processes of their
// own) and prints to the caller's output socket, so it works the same at the
// console, in a redirected file and in a remote sysop session.
//
// Files: syscmd.cpp (flags, names, motd, status, history, source, repeat,
// the placeholders), syspager.cpp (help, more, tail, taillog), sysdump.cpp
// (dump), sysremote.cpp (remote).
#ifndef KROV_CONSOLE_SYSCMD_H
#define KROV_CONSOLE_SYSCMD_H

#include <cstdint>
#include <cstdio>

// --- settings (defined in syscmd.cpp; Hostname, Escape and DosPrompt live
// with the start-up code in main.cpp) ---

extern char *Motd;       // message of the day with its line feed; null = none (heap)
extern int Attended;     // 1: the operator is at the station
extern int ThirdParty;   // 1: mail for third parties is accepted
extern char *Rempass;    // key remote-control datagrams must carry; null = none (heap)
extern unsigned long DumpAddr; // address just after the last memory dump

// --- command history ---

// One recorded console line. The entries form a circular doubly linked
// ring: from the current position `next` leads to older lines and `prev` to
// newer ones, so Histry->prev is the oldest while nothing moved the position.
struct hist {
    struct hist *next;
    struct hist *prev;
    char *cmd; // heap copy of the line, without its line end
};
extern struct hist *Histry; // current position; null while the ring is empty
extern int Histrysize;      // entries in the ring
extern int Maxhistory;      // ring capacity; 0 records nothing

// Records one console line (the main loop calls it for every line it reads,
// before running it). The line is cut at its first CR or LF and leading
// blanks and tabs are skipped; an empty result, any line while the keyboard
// is locked, and a `lock` command with an argument (it carries the unlock
// password) are not recorded. A new entry goes just before the current
// position and becomes current; a full ring reuses its oldest entry. Runs in
// the caller, never waits.
void logcmd(const char *line);

// --- command files ---

#define SOURCE_MAXDEPTH 8 // command files that `source` may have open at once

// --- device parameters (KISS and similar drivers) ---

// The parameter number for `name`: a name beginning with a digit is read as
// a decimal number; otherwise the first parameter name that `name` begins
// (case ignored). -1 if none matches.
int devparam(const char *name);
// The name of parameter `n`, or null for a number without one.
const char *parmname(int n);

// --- remote-control datagrams ---

#define REMOTE_PORT 1234 // default UDP port of the remote-control listener
#define REMOTE_RESET 1   // restart the receiving program
#define REMOTE_EXIT 2    // end the receiving program
#define REMOTE_KICK 3    // kick the connections of one IPv4 address

// Builds the datagram for the command word `cmd` (chosen by its first
// letter: r, e or k) into buf of len bytes: the command byte, then for
// reset and exit the key text without a terminator (when key is not null),
// for kick the address most significant byte first (when kickaddr is not
// null). Returns the datagram length, or -1 for an unknown command word or
// a buffer too small.
int remote_datagram(const char *cmd, const char *key, const uint32_t *kickaddr, char *buf,
                    int len);

// --- helpers shared by the files of these commands ---

// `name` ("\" read as "/") resolved against the command session's current
// directory, or as given when there is none. A new string the caller frees
// with k_free.
char *syscmd_fname(const char *name);
// Opens a regular file for reading; null with errno set otherwise (EISDIR
// for a directory, EINVAL for a device, FIFO or socket). Opening never
// waits, so a FIFO without a writer cannot stall the station.
FILE *syscmd_fopen(const char *path);
// Prints "Can't read <name>: <error text>\n".
void syscmd_cantread(const char *name, int err);
// Clears the caller's screen where the console can do so.
void syscmd_clrscr(void);

// --- handlers ---

int doattended(int argc, char *argv[], void *p);
int docls(int argc, char *argv[], void *p);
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
// The mailbox registers these (it sits above the console): the socket of
// the session whose login name is name (case ignored), or -1; and a
// message to every session that is not a BBS.
extern int (*Mbx_usersock_hook)(const char *name);
extern void (*Mbx_writeall_hook)(const char *msg);
int dowrite(int argc, char *argv[], void *p);
int dowriteall(int argc, char *argv[], void *p);

// lzw <mode|bits|trace|=> [value]: show or set the defaults, or compress a
// session's network socket.
int dolzw(int argc, char *argv[], void *p);

#endif

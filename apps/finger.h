// Finger: the client (finger name[@host] ...) and the server on TCP port 79
// with its pseudo-users, names that run a status listing of the station.
//
// Client: dofinger() (own process) -> newsession(FINGER) -> per argument:
//   resolve -> TCP connect -> the user part and a line end -> everything the
//   server sends to the session until it closes.
// Server: start finger -> start_tcp() -> fingerd() in a process "FINGER
//   Server" per connection: one request line, the answer, close. The
//   process's output is the connection while it answers, so the listing
//   routines print to the caller as they would at the console.
#ifndef KROV_APPS_FINGER_H
#define KROV_APPS_FINGER_H

#define FINGER_PORT 79
#define FINGER_LINE 80 // request characters read, line end excluded

// 1: the pseudo-users answer (default); 0: their names are looked up as
// ordinary users. `finger -pseudo [on|off]`.
extern int Finger_pseudo;

// A pseudo-user: name (matched ignoring case) and the routine that prints
// its listing on the calling process's output; null while the part of the
// station that provides it is not linked in.
struct finger_info {
    const char *name;
    void (*fn)(void);
};
extern struct finger_info Finfo[]; // ends with a null name

// What the mailbox lends the server; null until it registers.
struct finger_hooks {
    // The mailbox's information on the user name, on the caller's output.
    void (*userinfo)(const char *name);
};
extern struct finger_hooks Finger_hooks;
// Sets the routine of the pseudo-user name (mailbox and APRS listings).
// 0, or -1 when no pseudo-user has that name.
int finger_setfn(const char *name, void (*fn)(void));

// The name asked for in a request line (modified in place): the line end
// and blanks around it removed, and the verbose flag "/W" of RFC 1288
// dropped. Never null.
char *finger_request(char *line);
// 1 when name, taken as a path below the finger directory, stays inside it:
// not absolute, and no ".." climbs above the directory. "\" counts as "/".
int finger_name_ok(const char *name);

// finger name[@host] ... | finger -pseudo [on|off]
int dofinger(int argc, char *argv[], void *p);
// start finger [port] / stop finger [port]
int finstart(int argc, char *argv[], void *p);
int fin0(int argc, char *argv[], void *p);

#endif

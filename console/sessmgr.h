// Session managers: the pluggable drivers that own the console terminal and
// give every session a screen of its own.
//
// newsession() -> sm_newscreen() -> manager create/sessopt; keyboard and
// go() -> swapscreen() -> manager swtch; console calls (putch, cputs,
// cprintf, ...) -> getcursess() -> LOCKSCR -> manager op -> UNLOCKSCR;
// rflush() drains every session's output socket through the same ops.
//
// One manager is known by name, "curses". When standard input is not a
// terminal (or the terminal type does not work) the same name stands for
// the plain console of pipecon.cpp, which needs no curses at all.
//
// Everything here runs in process context. LOCKSCR may wait (every other
// process runs meanwhile); the other calls wait only where noted.
#ifndef KROV_CONSOLE_SESSMGR_H
#define KROV_CONSOLE_SESSMGR_H

#include <cstddef>

struct session;
struct screen;

// Manager flags.
#define SM_SPLIT 1    // can split a screen
#define SM_STDIO 2    // owns the real terminal (one such manager active)
#define SM_SUSPEND 4  // currently suspended
#define SM_INIT 8     // initialised

// Screen flags.
#define SMS_VISIBLE 1
#define SMS_SPLIT 8
#define SMS_LOCKED 0x20

// Every operation gets the manager and the screen's private data (null for
// "none" in swtch). Absent operations are null.
struct sessmgr_sw {
    const char *name;
    int flags;
    int (*init)(struct sessmgr_sw *sm);                       // 0 ok, -1 failed
    const char *(*options)(struct sessmgr_sw *sm, void *dp);  // the manager's own options
    void *(*create)(struct sessmgr_sw *sm, struct session *sp);
    // opts null: return the set options as text (static buffer); else apply
    // them and return null.
    const char *(*sessopt)(struct sessmgr_sw *sm, void *dp, const char *opts);
    void (*swtch)(struct sessmgr_sw *sm, void *old, void *neww);
    void (*putch)(struct sessmgr_sw *sm, void *dp, int c);
    void (*clreol)(struct sessmgr_sw *sm, void *dp);
    void (*clrscr)(struct sessmgr_sw *sm, void *dp);
    int (*wherex)(struct sessmgr_sw *sm, void *dp); // 1-based
    int (*wherey)(struct sessmgr_sw *sm, void *dp); // 1-based, within the region
    void (*window)(struct sessmgr_sw *sm, void *dp, int x1, int y1, int x2, int y2);
    void (*gotoxy)(struct sessmgr_sw *sm, void *dp, int x, int y);
    void (*high)(struct sessmgr_sw *sm, void *dp);
    void (*norm)(struct sessmgr_sw *sm, void *dp);
    void (*cursor)(struct sessmgr_sw *sm, void *dp, int mode);
    int (*kbread)(struct sessmgr_sw *sm, void *dp); // may wait
    void (*destroy)(struct sessmgr_sw *sm, void *dp);
    int (*status)(struct sessmgr_sw *sm, void *dp, int code, const char *text);
    void (*rflush)(struct sessmgr_sw *sm); // push everything drawn to the terminal
    void (*flush)(struct sessmgr_sw *sm, void *dp); // push dp's screen if visible
    void (*suspend)(struct sessmgr_sw *sm);
    void (*resume)(struct sessmgr_sw *sm);
    void (*end)(struct sessmgr_sw *sm);
    int refcnt; // screens currently created
    // Optional: n bytes as if each went through putch, in one call (the
    // display pump's fast path for plain text). Null: putch is used.
    void (*write)(struct sessmgr_sw *sm, void *dp, const char *s, size_t n);
    // Optional: nonzero while the terminal is behind but still taking text;
    // rflush then leaves the rest in the session socket, so its writers go
    // at the terminal's pace instead of losing text. Null: never behind.
    int (*busy)(struct sessmgr_sw *sm, void *dp);
};

struct screen {
    struct sessmgr_sw *sessmgr;
    int flags;     // SMS_*
    void *sesmdat; // the manager's data
    char *next_sm; // manager for sessions created from this one (heap)
    char *use_sm;  // name of the manager in use (heap)
    // Host-side: something was drawn while the screen was not shown.
    int unseen;
};

// The managers known by name (null-terminated) and the curses manager.
extern struct sessmgr_sw *Sessmgr_sw[];
extern struct sessmgr_sw curses_sessmgr;
// The plain console standing in for "curses" off a terminal (pipecon.cpp).
extern struct sessmgr_sw Pipe_sessmgr;
// Set by ioinit when the console is not a curses terminal.
extern int Sm_pipe;

// Manager by name, "name:options" allowed, "" or null = the default. *opts
// gets the options text (in a static buffer) or null. Null for an unknown
// name (case ignored).
struct sessmgr_sw *sm_lookup(const char *name, const char **opts);
struct screen *sm_newscreen(const char *name, struct session *sp);
struct screen *k_newscreen(struct session *sp);
void freescreen(struct session *sp);
void sm_splitscreen(struct session *sp);
// Destroy sp's screen and make a new one with manager `name`, shown again
// if sp is current.
void sm_reparent(struct session *sp, const char *name);
int sm_blocked(struct session *sp);
int sm_usestdio(void);
void sm_status(int code, const char *text);

// Screen lock: 1 when taken; 0 only when wait is 0 and it was busy. May wait.
int LOCKSCR(struct screen *sc, int wait);
void UNLOCKSCR(struct screen *sc);
// The session the calling process may draw on; may wait until its own
// session is shown (the keyboard process never waits).
struct session *getcursess(void);

// A split screen rests in its input area; enter 1 moves sp's window (its
// screen locked by the caller) to the output area at its saved cursor, 0
// back to the input area.
void sm_split_output(struct session *sp, struct sessmgr_sw *sm, void *dp, int enter);

// Host set-up of the two console kinds (ioinit/iostop call them).
int curses_usable(void); // the terminal type works
void curses_ioinit(void);
void pipe_ioinit(void);
void pipe_iostop(void); // terminal modes back as they were
// PC colour attribute on a curses screen's data.
void curses_textattr(void *dp, int attr);

// Held while a status update or a screen switch is under way.
extern int UpdateStatusBusy;

int dosessmgr(int argc, char *argv[], void *p);

// --- curses manager internals shared with tests ---
struct _win_st;
// Start curses on an output file without a keyboard (tests): no terminal
// modes are touched. term: a terminfo name.
int curses_testinit(const char *term, int rows, int cols);
void curses_testend(void);
// The window of a curses screen's data.
struct _win_st *curses_window(void *dp);

// Key decoding: next raw byte, waiting at most timeout_ms (-1: no limit);
// returns -1 on time-out.
typedef int (*kt_rawget)(int timeout_ms, void *arg);
// Build the key trie from the terminal description (and common fallbacks).
void kt_build(void);
// Add one sequence (tests, terminal description).
void kt_add(const char *seq, int code);
// One key code from the raw bytes (pushed-back ones first).
int kt_decode(kt_rawget get, void *arg);
void kt_reset(void); // drop the trie and pushed-back bytes

#define KT_TIMEOUT 500 // ms a key sequence may take between bytes

#endif

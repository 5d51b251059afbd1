// The console screen layer as the rest of the console sees it.
//
// When standard input is not a terminal the station runs without curses:
// standard input is the keyboard and standard output the screen. Each
// session's screen keeps what was written to it while it was not shown (up
// to a bounded backlog) and replays it when it becomes current, as a window
// would.
#ifndef KROV_CONSOLE_SCREEN_H
#define KROV_CONSOLE_SCREEN_H

struct session;
struct screen;

// Key codes returned by kbread besides 0..255.
#define KEY_CMDSESS (-2) // return to the command session (F10, escape key)
#define KEY_F1 (-3)      // F1..F8 are -3..-10
#define KEY_F9 (-11)
#define KEY_CURUP 256
#define KEY_CURDN 257
#define KEY_CURRT 258
#define KEY_CURLT 259

void ioinit(int no_itimer);
void iostop(void);
// Give the host terminal to an interactive shell and take it back. Weak
// defaults in kernel/shell.cpp switch a terminal to ordinary line mode and
// back; a screen layer with full-screen state defines its own (a plain
// definition replaces the defaults).
void iosuspend(void);
void ioresume(void);
struct screen *screen_create(struct session *sp);
void screen_destroy(struct session *sp);
// Show `to` instead of `from` (either may be null).
void swapscreen(struct session *from, struct session *to);
// Write to a session's screen (shown at once if it is current).
void sputch(struct session *sp, int c);
void scputs(struct session *sp, const char *s);
void putch(int c);
void cputs(const char *s);
// Push what was drawn to the host terminal.
void screen_flush(void);
// The next key code; waits on the keyboard event.
int kbread(void);
// Bytes of unread keyboard input pending (tests, the line editor).
extern int Kbd_eof; // standard input has ended

#endif

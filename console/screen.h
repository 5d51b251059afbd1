// The console screen layer as the rest of the console sees it.
//
// On a terminal the curses session manager (curses.cpp) gives every session
// a full-terminal window. When standard input is not a terminal the station
// runs without curses (pipecon.cpp): standard input is the keyboard and
// standard output the screen; each session's screen keeps what was written
// to it while it was not shown (up to a bounded backlog) and replays it when
// it becomes current, as a window would. The manager layer between them is
// sessmgr.cpp.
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
// Give the host terminal to an interactive shell and take it back (curses:
// leave and redraw the screen; plain console: ordinary line mode and back).
void iosuspend(void);
void ioresume(void);
// A new screen for sp with the default manager (k_newscreen); its end.
struct screen *screen_create(struct session *sp);
void screen_destroy(struct session *sp);
// Show `to` instead of `from` (either may be null).
void swapscreen(struct session *from, struct session *to);
// Write to a session's screen (shown at once if it is current).
void sputch(struct session *sp, int c);
void scputs(struct session *sp, const char *s);
void sclreol(struct session *sp);
// Per-session forms of the calls below (no waiting for the screen to be
// shown); the status lines and the line editor use them.
void sclrscr(struct session *sp);
int swherex(struct session *sp);
int swherey(struct session *sp);
void swindow(struct session *sp, int x1, int y1, int x2, int y2);
void sgotoxy(struct session *sp, int x, int y);
void shighvideo(struct session *sp);
void snormvideo(struct session *sp);
void stextattr(struct session *sp, int attr);

// Console calls on getcursess()'s screen (they may wait until the caller's
// session is shown; the keyboard process never waits).
void putch(int c);
void cputs(const char *s);
int cprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void clreol(void);
void clrscr(void);
int wherex(void); // 1-based
int wherey(void); // 1-based, within the window
void window(int x1, int y1, int x2, int y2);
void gotoxy(int x, int y);
void highvideo(void);
void normvideo(void);
void _setcursortype(int mode); // 0 hides the cursor
// PC colour attribute: foreground low 3 bits, 8 bright, background next 3
// bits, 0x80 blink.
void textattr(int attr);
// Push what was drawn to the host terminal.
void screen_flush(void);
// The next key code; waits on the keyboard event.
int kbread(void);
extern int Kbd_eof; // standard input has ended

#endif

// Line editor: keys of a session become lines of its input.
#ifndef KROV_CONSOLE_TTYDRIV_H
#define KROV_CONSOLE_TTYDRIV_H

struct session;
struct mbuf;

#define LINELEN 254 // characters a line can hold before its end

extern char Lastline[257]; // the last line entered in any session, with its end
extern int Lastsize;

// Feed key code c for session sp; returns a complete line (raw mode: the one
// character) for the session's input socket, which the caller then owns.
struct mbuf *ttydriv(struct session *sp, int c);

#endif

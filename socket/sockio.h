// Socket stream I/O: buffered text on top of recv_mbuf/send_mbuf.
//
// Output gathers in an 8192-byte obuf sent by usflush(); in ASCII mode a line
// feed is written as the socket's eol sequence and, on input, the eol sequence
// reads as one line feed. The t... functions act on Curproc->output, so a
// handler prints the same way at the console, into a file or to a remote user.
// Output calls may wait in send_mbuf (flow control); input calls wait in
// recv_mbuf. Both return -1 when the socket is bad or the stream has ended.
#ifndef KROV_SOCKET_SOCKIO_H
#define KROV_SOCKET_SOCKIO_H

#include <cstdarg>
#include <cstdio>

#define OBUFSIZE 8192

int usputc(int s, int c);
int usputs(int s, const char *buf);
int usprintf(int s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int usvprintf(int s, const char *fmt, va_list args);
int tprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tputc(int c);
int k_tputs(const char *buf);
int tflush(void);
int tfprintf(FILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int tcmdprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int usflush(int s);

// The next byte (0-255), or -1 at end of stream, on error, or when the
// socket was closed while waiting. On uncompressed input it skips the LF or
// NUL that completes a line end recvchar() has already returned.
int rrecvchar(int s);
// The next character; in ASCII mode with a two-character eol its first
// character reads as a line feed at once, without waiting for the next
// byte, and a LF or NUL that follows it is dropped when it arrives.
int recvchar(int s);
int recvline(int s, char *buf, unsigned len);
// Copy at most len bytes of the next unit into buf; len 0 returns 0 at once.
// A datagram's rest is discarded; a stream's (TCP, AX25 I, NETROM, local
// stream) waits in ibuf for the next read. The count, 0 at end of stream
// (File, AX25 UI), or -1 as recv_mbuf.
int k_recv(int s, char *buf, int len, int flags);
int k_recvfrom(int s, char *buf, int len, int flags, char *from, int *fromlen);
int k_send(int s, const char *buf, int len, int flags);
int k_sendto(int s, const char *buf, int len, int flags, const char *to, int tolen);
int keywait(const char *prompt, int flush);

int seteol(int s, const char *seq);
int sockmode(int s, int mode);
int k_setflush(int s, int c);
int sockblock(int s, int value);

// Registered by the console. Stdout_hook: where text for the standard-output
// socket is shown (the trace session's output, else the command session's;
// -1 for neither). Status_text_hook: tcmdprintf's text for the status line.
extern int (*Stdout_hook)(void);
extern void (*Status_text_hook)(const char *text);

char *psocket(const void *addr);
const char *sockerr(int s);
const char *sockstate(int s);

int dosock(int argc, char *argv[], void *p);
int dokicksocket(int argc, char *argv[], void *p);

#endif

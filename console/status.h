// Status lines at the top of the console screen: the system summary, the
// mailbox users and the current session's connection.
//
// "statuswin" -> StatusRefresh() -> UpdateStatus() every 1000 ms; the
// keyboard process also calls UpdateStatus() after a session switch. The
// lines are drawn into the current session's window through the per-session
// console calls, so they need a full-screen console: on the plain console
// nothing is drawn.
#ifndef KROV_CONSOLE_STATUS_H
#define KROV_CONSOLE_STATUS_H

#include <cstddef>

extern char *StBuf2; // "\r\nBBS:" and the user list (135 bytes)
extern char *StBuf3; // "\r\n" and the session data (Numcols + 3 bytes)

// Allocates StBuf2/StBuf3 as StatusLines asks (start-up; idempotent).
void status_init(void);
// Redraw the status lines when they are shown. Runs in the caller; never
// waits for the screen (a busy screen is skipped until the next second).
void UpdateStatus(void);
// Each builds its line's text (without the colours) into buf.
void StatusLine1(char *buf, size_t size);
void StatusLine2(char *buf, size_t size);
void StatusLine3(char *buf, size_t size);
// Body of the daemon process "statuswin".
void StatusRefresh(int, void *, void *);

// Figures from subsystems that are not always linked in. Each is weak: a
// subsystem that keeps the figure defines it.
struct status_counts {
    int newmail; // new mail arrived since the operator looked
    int bbs, fwd, ftp, smtp, pop; // sessions of each kind
};
void status_counts(struct status_counts *sc) __attribute__((weak));
// Appends " <mark><name>" for each mailbox user to buf (size bytes, always
// terminated), stopping before a name that would not fit.
void mbx_status_users(char *buf, size_t size) __attribute__((weak));
// The retransmission timer text of network socket s (" T: ..."), or "".
void sock_status_timer(int s, char *buf, size_t size) __attribute__((weak));

#endif

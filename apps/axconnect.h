// "connect" / "split": an interactive AX.25 session (axconnect.cpp).
#ifndef KROV_APPS_AXCONNECT_H
#define KROV_APPS_AXCONNECT_H

#include "ax25/ax25addr.h"

// connect <iface> <call> [digipeaters...]; the word "split" (or any word
// starting with s) opens the session on a split screen. Console only; runs
// in its own process until the session ends. 0, or 1 after printing why.
int doconnect(int argc, char *argv[], void *p);

// The digipeaters of words (blank- and comma-separated, "via" skipped)
// into digis; their number, or -1 after printing why not. Also used by the
// mailbox's C command.
int ax_digis(int nwords, char *words[], char digis[MAXDIGIS][ADDR_LEN]);

#endif

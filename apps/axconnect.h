// "connect" / "split": an interactive AX.25 session (axconnect.cpp).
#ifndef KROV_APPS_AXCONNECT_H
#define KROV_APPS_AXCONNECT_H

// connect <iface> <call> [digipeaters...]; the word "split" (or any word
// starting with s) opens the session on a split screen. Console only; runs
// in its own process until the session ends. 0, or 1 after printing why.
int doconnect(int argc, char *argv[], void *p);

#endif

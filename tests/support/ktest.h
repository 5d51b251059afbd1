// Shared fixtures for unit tests that need the kernel.
#ifndef KROV_TESTS_SUPPORT_KTEST_H
#define KROV_TESTS_SUPPORT_KTEST_H

#include <functional>
#include <string>

#include "kernel/kernel.h"

// Make the test's thread the main process "cmdintrp" and start the "killer"
// and "timer" processes, without the tick signal (idempotent). Serves as the
// station's start-up for a unit test.
void ktest_init(void);
// Let every other process run until none is ready, then return (never blocks
// in the host descriptor wait).
void ktest_settle(void);
// Advance Clock by `ticks` (the test owns the clock) and let the timer
// process run what became due.
void ktest_advance(int ticks);
// A local stream socket made the caller's output; ktest_output() flushes it
// and returns (and forgets) everything written so far.
void ktest_capture_begin(void);
std::string ktest_output(void);
void ktest_capture_end(void);
// Runs f with the caller's output captured and returns what it wrote;
// not inside a capture already begun (it ends the capture).
std::string ktest_captured(const std::function<void()> &f);
// Runs one command line through the top-level table inside a capture begun
// by ktest_capture_begin() and returns the output since the last read.
std::string ktest_command(const std::string &line);
// Everything queued for reading on socket s, without waiting.
std::string ktest_drain(int s);
// Sends bytes on s as one unit.
void ktest_feed(int s, const std::string &bytes);
// Removes a test's scratch directory tree, read-only entries included.
void ktest_rmtree(const std::string &path);
// Closes every socket still open, whatever its references; returns how many.
int ktest_close_sockets(void);

#endif

// Timed commands: `at` runs a console command once at a wall-clock time, or
// again every day, week, hour or interval when the command ends in "+".
//
// doat() -> at_nexttime() -> timer (slices of at most AT_SLICE ms) ->
// atcmd() in the "timer" process -> process "AT handler" -> atproc() ->
// cmdparse(Cmds, command) [-> cmdparse(Cmds, "at <when> <requoted command>")
// for a recurring job].
//
// Each job keeps its wall-clock due time; its timer only says when to look
// at the host clock again, so neither a long delay nor a stepped host clock
// makes a job run at the wrong wall-clock time.
#ifndef KROV_CONSOLE_AT_H
#define KROV_CONSOLE_AT_H

#include <cstdint>
#include <ctime>

#include "kernel/kernel.h"

#define AT_MAXJOBS 100      // pending jobs at most
#define AT_MAXAHEAD 4294967 // seconds: the furthest a job may lie ahead
#define AT_SLICE 60000      // ms: the longest a job goes without checking the host clock

// One scheduled command. Defined in at.cpp; the list is newest first.
struct at_list {
    struct at_list *next;
    struct timer *at_timer; // arg: heap text "<command>|<id>", "+" appended if recurring
    // Deliberate: 11, not 10, so the ten-character form keeps its terminator.
    char recur[11];         // the time text as typed, for recurring jobs only
    unsigned id;            // job number 1..65535
    time_t when;            // wall-clock due time, host seconds
};
extern struct at_list *Head_loe;
// The last "AT handler" process started (it may have ended since).
extern struct proc *Aproc;
extern const char AtErrmsg[];

// The `at` command: no argument lists the jobs; "k <id> ..." cancels; else
// "<when> <command>" schedules. Runs in the caller and waits only while its
// output is flow-controlled. 0 on success (an unknown id is only reported),
// 1 for usage errors, a malformed id, a time too far ahead or too many
// pending jobs, each with its message on the caller's output.
int doat(int argc, char *argv[], void *p);

// Timer expiry action (timer process). `command` is the timer's argument
// text; when the job's wall-clock time has come, a process "AT handler"
// running atproc() takes over the text and the job, else the timer is
// restarted for the rest.
void atcmd(void *command);
// Body of "AT handler": logs "AT command: <text>", runs the command with
// cmdparse(Cmds, ..., 0) and, for a recurring job, then runs the `at`
// command that schedules the next occurrence. Frees the text (parg1) and the
// job (parg2). Inherits the timer process's sockets, i.e. the console's.
void atproc(int, void *text, void *job);

// The due time of the time text `when_text` taken at host time `now`:
// yymmddhhmm, now+hhmm, dhhmm, hhmm or mm, with local dates and clock times
// resolved by the host's time-zone rules (a daily job runs at its clock time
// across daylight-saving changes). 0 and *when set, or -1 for a malformed
// time text, a value out of range, or a date that is not after `now`.
int at_nexttime(const char *when_text, time_t now, time_t *when);

// A new mallocw string: prepend, '"', s quoted so that cmdparse reads it back
// as the one word s, '"', append. The caller frees it with k_free.
char *requote(const char *s, const char *prepend, const char *append);

// The host wall clock in milliseconds since 1970. Test hook: a test may point
// it at a clock of its own; null means the host's real-time clock.
extern int64_t (*At_clock)(void);
// Test hook: cancel every job and make `first` the next job number.
void at_reset(unsigned first);

#endif

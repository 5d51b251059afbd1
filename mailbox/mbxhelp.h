// Help, options, registration, sysop mode and linked-to (mbxhelp.cpp):
// the pieces other modules and the tests use.
#ifndef KROV_MAILBOX_MBXHELP_H
#define KROV_MAILBOX_MBXHELP_H

#include <cstddef>

// Answer lines the sysop challenge reads at most, and the pause after each
// answer and after a failed challenge (milliseconds).
#define MBX_CHALLENGE_LINES 10
#define MBX_CHALLENGE_DELAY 1000

// Five positions 0..len-1 from the host's random source; 0, or -1 when
// len is not positive or the source failed.
int mbx_challenge_positions(int len, int pos[5]);
// 1 when the first five characters of answer are the password's
// characters at pos, in order.
int mbx_challenge_ok(const char *password, const int pos[5], const char *answer);
// Start-up: warns in the log when no sysop password is set (sysop mode
// is then refused to AX.25 and NET/ROM callers).
void mbx_sysop_checkpw(void);
// The login name of a linked-to callsign word ("N0ABC-3" -> "n0abc"):
// 0, or -1 when the word is not a callsign with a digit.
int mbx_linkcall(const char *word, char *name, size_t cap);

// Login bookkeeping of the session module (past users, the user defaults
// line); the linked-to command runs it for the new identity.
struct mbx;
void loguser(struct mbx *m);

#endif

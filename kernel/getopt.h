// Command-line options scanner, shared by main() and commands that take
// option letters (for example `remote`).
//
// k_getopt() walks argv from k_optind, one option letter per call. Letters
// may be grouped in one word ("-vt"); a letter followed by ":" in opts takes
// an argument from the rest of its word or else from the next word. The scan
// stops at the first word that does not begin with "-", at "-" alone, and
// after "--" (which it steps over). It runs in the caller and never waits.
#ifndef KROV_KERNEL_GETOPT_H
#define KROV_KERNEL_GETOPT_H

// Index of the next word to scan; starts at 1. A caller that scans a second
// word list sets it back to 1 first.
extern int k_optind;
// Nonzero (the default): errors are written to the host's standard error as
// "<argv[0]>: illegal option -- x" or "...: option requires an argument -- x".
extern int k_opterr;
// Argument of the last option, null for a letter without one. Named with the
// k_ prefix because the host C library already defines optarg.
extern char *k_optarg;
// Last option letter examined, also after an error (host's optopt likewise).
extern int k_optopt;

// Returns the next option letter, '?' for an unknown letter (or ":") and for
// a missing argument, -1 at the end of the options. argv is not modified.
int k_getopt(int argc, char *const argv[], const char *opts);

#endif

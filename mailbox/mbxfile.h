// The mailbox file commands (D, DU, DM, U, W, Z) and the path check they
// share. A file name is taken below the first directory of the account's
// permission list (`m->path`, as userlogin leaves it) and checked with the
// FTP server's permcheck for the matching operation.
#ifndef KROV_MAILBOX_MBXFILE_H
#define KROV_MAILBOX_MBXFILE_H

#include <cstdio>

// The first directory of a permission list ("/" when the list is empty);
// a new string (k_free).
char *mbx_firstdir(const char *perms);

// The absolute path of name for operation op (RETR_CMD, STOR_CMD,
// DELE_CMD of apps/ftpserv.h), or null when it is refused: no list, an
// empty name, a control character in it, a path outside the permitted
// prefixes (".." is resolved first) or one that passes through a symbolic
// link below the prefix. A new string (k_free).
char *mbx_filecheck(const char *perms, const char *name, int op);

// uuencodes fp (mode bits, name for the begin line) line by line through
// put(text, arg); returns the number of bytes encoded, or -1 when put failed.
long mbx_uuencode(FILE *fp, unsigned mode, const char *name, int (*put)(const char *, void *),
                  void *arg);

#endif

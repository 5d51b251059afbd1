// Pieces of the reading and listing commands (mbxread.cpp) that other
// mailbox modules and the tests use.
#ifndef KROV_MAILBOX_MBXREAD_H
#define KROV_MAILBOX_MBXREAD_H

#include <cstddef>

struct mbx;
struct mailindex;

// The listing line of message n (its record ind) into buf: status
// letters, number, to, from (cut at "%" or "@"), month and day, size and
// subject, newline included. The length snprintf reports.
int mbx_listline(char *buf, size_t cap, const struct mbx *m, int n, const struct mailindex *ind);
// The host of an "R:" line (after "@" or "@:", up to ".", blank or end)
// into host; 1 when the line is such a line.
int mbx_rpath_host(const char *line, char *host, size_t cap);
// 1 when name (name form) is usable as an area name: no wildcard or
// separator punctuation, no leading or trailing dot, no empty component.
int mbx_areaname_ok(const char *name);
// 1 when the path list of an account (entries "prefix[;prefix]<TAB>bits")
// lets it append to the absolute host file `file` (bit 4, or bit 2 when the
// file does not exist yet).
int mbx_path_writable(const char *path, const char *file, int exists);

#endif

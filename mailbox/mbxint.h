// Inside the session modules (mbx.cpp, mbxarea.cpp, mbxconf.cpp, mbxtcp.cpp):
// what they share and nobody else needs.
#ifndef KROV_MAILBOX_MBXINT_H
#define KROV_MAILBOX_MBXINT_H

#include <cstddef>

#include "mailbox/session.h"

// A session as newmbx() allocates it: the record every module sees, then
// what only the session core keeps.
struct mbx_ext {
    struct mbx m; // first: a struct mbx * is a struct mbx_ext *
    int guest;    // name given through a "*" default entry only
    int crlast;   // the last line ended with a carriage return
};
struct mbx_ext *mbx_ext(struct mbx *m);

int mbx_getname(struct mbx *m);
// mbx_parse()'s first steps: m->line lowered, the type letter taken into
// m->stype (and blanked in the line); returns the line after leading blanks.
char *mbx_typeletter(struct mbx *m);
// True when area is the session's own private area (see mbx_guest()).
bool mbx_owns(const struct mbx *m, const char *area);
void loguser(struct mbx *m);
// Puts the user defaults file back from its backup when it is missing or
// damaged.
void mbx_udef_check(void);
// Copies at most cap - 1 bytes of src and terminates dst.
inline void mbx_strlcpy(char *dst, const char *src, size_t cap) {
    size_t n = 0;
    while (n + 1 < cap && src[n] != '\0') {
        dst[n] = src[n];
        n++;
    }
    if (cap > 0)
        dst[n] = '\0';
}
// Seconds to pause after a failed login.
extern int Mbloginpause;

#endif

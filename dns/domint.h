// Internals shared by the files of the resolver.
#ifndef KROV_DNS_DOMINT_H
#define KROV_DNS_DOMINT_H

#include <cstdio>
#include <ctime>

#include "dns/domain.h"

extern time_t Dcache_time; // last ageing of the cache
extern int Dfile_reading, Dfile_writing;

// Subtracts the seconds since Dcache_time from every positive TTL.
void dcache_age(void);
// The domain file's name.
const char *dfile_name(void);
// The next record of the file (a new one, comment lines included), or null
// at the end; prev carries the previous name and the origin.
struct rr *get_rr(FILE *fp, const struct rr *prev);
// dns_query with the cause of an empty result: *timedout set when servers
// were asked and none answered.
struct rr *dns_query_ex(struct rr *rrlp, int *timedout);
struct rr *resolve_rr_ex(const char *dname, int dtype, int recurse, int *timedout);
// Cache and file only, never a server (MB, MG, MR and non-waiting callers).
struct rr *dns_local(struct rr *rrlp);

#endif

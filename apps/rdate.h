// rdate: the time client (RFC 868, TCP port 37).
//
// rdate server <address> (own process) -> resolve -> TCP connect with a
// 30-second alarm -> four bytes, seconds since 1900 -> seconds since 1970
// (rdate_unix) -> the host clock, only when `rdate setclock` allows it.
// Everything runs in the command's process and may wait in socket calls.
#ifndef KROV_APPS_RDATE_H
#define KROV_APPS_RDATE_H

#include <cstdint>

extern int Rdate_setclock; // 1: the answer sets the host clock (default 0)

// The time-protocol value v (seconds since 1900, 32 bits) as seconds since
// 1970. Values below 2^31 are taken as the next era (from 2036 on).
int64_t rdate_unix(uint32_t v);

// rdate server <address> | rdate setclock [on|off]
int dordate(int argc, char *argv[], void *p);

#endif

// Address utilities of the network layer: dotted quads to and from
// addresses, Internet socket names as text, and the resolver's services as
// this layer sees them.
//
// None of these waits unless it says so. Results in static buffers are
// valid until the next call of the same function.
#ifndef KROV_INET_NETUSER_H
#define KROV_INET_NETUSER_H

#include <cstdint>

#include "kernel/kernel.h"

// An Internet endpoint, host order.
struct socket {
    int32 address;
    uint16 port;
};

// Up to four decimal numbers separated by "."; the first is the top octet,
// missing ones are 0, characters other than digits before each number are
// skipped; null gives 0. Octet values are taken modulo 256.
int32 aton(const char *s);
// "%u.%u.%u.%u", or the host's name when the resolver's translation is on
// (at most 24 characters). Static buffer. Never waits for a name server in
// the network process (cache and domain file only, else the dotted form).
char *inet_ntoa(int32 a);
// The four octets, big-endian, then a NUL, in a static buffer.
char *inet_ntobos(int32 a);
// Hexadecimal value of s: "x" characters are skipped, the first other
// non-hex character ends it; null gives 0.
long htol(const char *s);
// "%s:%s": the address (inet_ntoa) and the port, or its service name for
// the well-known ports. Static buffer; null gives "".
char *pinet(struct socket *s);
// The service name of port, or null.
const char *inet_service(uint16 port);

// A host name or dotted quad to an address, 0 when unknown. Through the
// resolver when one is plugged in (it may wait); otherwise only text made of
// digits, ".", "[" and "]" is understood (aton).
int32 inet_resolve(const char *name);

// What the resolver lends this layer; null until it plugs in.
struct inet_resolver {
    // resolve(): host name or dotted address to address; 0 unknown. May wait.
    int32 (*resolve)(const char *name);
    // resolve_a(): the name of addr, a new string the caller frees, or null.
    // May wait for a name server.
    char *(*resolve_a)(int32 addr, int shorten);
    // The name of addr from the cache and the domain file only, into buf
    // (size bytes, NUL-terminated). 0 found, -1 not. Never waits.
    int (*cached_a)(int32 addr, int shorten, char *buf, int size);
    const int *translate; // DTranslate: show names instead of addresses
    const int *verbose;   // DVerbose: long names
};
extern struct inet_resolver Inet_resolver;

#endif

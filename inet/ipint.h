// Internals shared by the files of the IP module only.
#ifndef KROV_INET_IPINT_H
#define KROV_INET_IPINT_H

#include <string>

#include "inet/ip.h"

// An ICMP error through Ip_hooks (nothing when ICMP is not plugged in).
// ip and data are borrowed.
void ip_icmp(struct ip *ip, struct mbuf *data, unsigned char type, unsigned char code,
             union icmp_args *args);
// Splits the datagram whose header is ip and data bp (consumed) into
// fragments for ifp's MTU and sends each. 0, or -1 (the rest dropped).
int ip_fragment(struct ip *ip, struct mbuf *bp, struct iface *ifp, int32 gateway, int prec,
                int del, int tput, int rel);
// Reassembly: the whole data of the datagram once complete (ip updated to
// describe it), else null. bp (the piece) is consumed. Network process.
struct mbuf *fraghandle(struct ip *ip, struct mbuf *bp);
// Frees every reassembly (tests, shutdown).
void reasm_flush(void);
// Reassemblies held now.
int reasm_count(void);
// True when addr is the gateway of some route through Encap.
bool rt_isencapgw(int32 addr);
// The text "route" prints: header, routes (sorted when Route_Sort), default.
std::string rt_listing(void);
// One line of that listing for rp, newline included (the mailbox lists
// the routes that are not private with it).
std::string rt_line(const struct route *rp);
// The text "ip status" prints.
std::string ip_statustext(void);

#endif

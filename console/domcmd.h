// The "domain" console command and the resolver's start-up.
#ifndef KROV_DNS_DOMCMD_H
#define KROV_DNS_DOMCMD_H

// domain <sub-command> ...: settings, servers, cache, query, name server.
int dodomain(int argc, char *argv[], void *p);
// Lends the resolver the start-up settings and plugs it into the network
// layer. Once at start-up, after udp_init().
void dns_init(void);

#endif

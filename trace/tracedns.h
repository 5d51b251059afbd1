// The DNS message dumper of the packet trace (UDP port 53).
#ifndef KROV_IFACE_TRACEDNS_H
#define KROV_IFACE_TRACEDNS_H

// Registers the dumper in Udp_port_dump. Once at start-up, after
// traceudp_init().
void tracedns_init(void);

#endif

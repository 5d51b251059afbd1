// DNS dumper: udp_dump() -> Udp_port_dump -> dns_dump() -> ntohdomain() ->
// dumpdomain_s(). Runs inside dump(), in the caller's process, on its
// private copy of the datagram; a message cut short shows what was read.
#include "trace/tracedns.h"

#include "dns/domain.h"
#include "trace/traceudp.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

static void dns_dump(int s, uint16, struct mbuf **bpp) {
    struct dhdr d {};
    int r = ntohdomain(&d, bpp);
    dumpdomain_s(s, &d, 0);
    if (r == -1)
        usputs(s, "bad message\n");
    free_dhdr(&d);
}

void tracedns_init(void) {
    Udp_port_dump = dns_dump;
}

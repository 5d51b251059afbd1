// Start-up of the IP module: ip_init() plugs IP into the interface layer,
// AX.25 input and the socket layer, once, before the start-up file runs.
#include "ax25/ax25.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/iproute.h"
#include "inet/netuser.h"

// Input of link classes 0, 6 and 15 (network process).
static void ip_netinput(struct iface *ifp, struct mbuf *bp) {
    ip_route(ifp, bp, 0);
}

static void ip_axroute(struct iface *ifp, struct mbuf *bp, int mcast) {
    ip_route(ifp, bp, mcast);
}

static const char *ip_ntoa(int32 addr) {
    return inet_ntoa(addr);
}

static int ip_rtdrop(int32 target, unsigned bits, struct iface *via) {
    struct route *rp = rt_blookup(target, bits);
    if (rp == nullptr || (via != nullptr && rp->iface != via))
        return -1;
    return rt_drop(target, bits);
}

static void ip_rtadd(int32 target, unsigned bits, struct iface *ifp, int priv) {
    rt_add(target, bits, 0, ifp, 1, 0, static_cast<char>(priv));
}

// An interface is going: nothing here may keep pointing at it.
static void ip_ifdetach(struct iface *ifp) {
    rt_ifdrop(ifp);
    ipheard_ifdrop(ifp);
}

void ip_init(int dyngw) {
    ipinit();
    rtdyngw_init(dyngw);
    net_input_set(CLASS_NONE, ip_netinput);
    net_input_set(CLASS_SLIP, ip_netinput);
    net_input_set(CLASS_IP15, ip_netinput);
    Encap.k_send = ip_encap;
    sockraw_init();
    If_hooks.ntoa = ip_ntoa;
    If_hooks.resolve = inet_resolve;
    If_hooks.rtadd = ip_rtadd;
    If_hooks.rtdrop = ip_rtdrop;
    If_hooks.ipaddr = [] { return Ip_addr; };
    Ax25_hooks.ip_route = ip_axroute;
    Ax25_hooks.log_ipheard = log_ipheard;
    if_detach_hook(ip_ifdetach);
}

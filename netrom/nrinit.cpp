// NET/ROM start-up: the hooks through which AX.25, LAPB and the interface
// layer reach this module, the NETROM encapsulation's routines and the
// socket kind. netrom_init() runs once at start-up, before any interface.
#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "iface/iface.h"
#include "netrom/netrom.h"
#include "netrom/nrint.h"

namespace {

char *nr_format(char *buf, const char *hwaddr) {
    return pax25(buf, hwaddr);
}

const char *nr_alias_text(void) {
    return Nralias;
}

} // namespace

void netrom_init(void) {
    Ax25_hooks.nr_nodercv = nr_nodercv;
    Ax25_hooks.nr_route = nr_route;
    Ax25_hooks.nr_call = nr_mycall;
    Lapb_hooks.nr_derate = nr_derate;
    Lapb_hooks.nr_retry = nr_retry;
    if (struct iftype *t = if_findtype("NETROM"); t != nullptr) {
        t->k_send = nr_send;
        t->format = nr_format;
        t->scan = setcall;
    }
    if (If_hooks.nralias == nullptr)
        If_hooks.nralias = nr_alias_text;
    if_detach_hook(if_nrdrop);
    nr_timers_init();
    socknr_init();
}

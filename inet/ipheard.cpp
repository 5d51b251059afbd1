// The list of IP hosts heard: log_ipheard() (network process, from IP input
// and from AX.25 and NET/ROM input) and the "ip heard", "ip flush" and
// "ip hsize" commands. Nothing here waits, so the list needs no masking.
#include <cstdio>
#include <string>

#include "iface/iface.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

struct iph *Iph;
int Maxipheard = 16;
int numdb;

void log_ipheard(int32 addr, struct iface *ifp) {
    struct iph *prev = nullptr, *ipp = Iph;
    for (; ipp != nullptr; prev = ipp, ipp = ipp->next)
        if (ipp->addr == addr)
            break;
    if (ipp != nullptr) {
        if (prev != nullptr) {
            prev->next = ipp->next;
            ipp->next = Iph;
            Iph = ipp;
        }
    } else {
        // Deliberate: "unlimited" still stops at IPHEARD_CAP entries, since
        // every source address on the air would otherwise take memory.
        int limit = Maxipheard > 0 ? Maxipheard : IPHEARD_CAP;
        if (numdb >= limit && Iph != nullptr) {
            // Reuse the least recently heard entry, the last one.
            struct iph *before = nullptr;
            ipp = Iph;
            while (ipp->next != nullptr) {
                before = ipp;
                ipp = ipp->next;
            }
            if (before != nullptr)
                before->next = nullptr;
            else
                Iph = nullptr;
        } else {
            ipp = static_cast<struct iph *>(callocw(1, sizeof(struct iph)));
            numdb++;
        }
        ipp->addr = addr;
        ipp->count = 0;
        ipp->next = Iph;
        Iph = ipp;
    }
    ipp->iface = ifp;
    ipp->count++;
    ipp->time = secclock();
}

void ipheard_flush(void) {
    while (struct iph *ipp = Iph) {
        Iph = ipp->next;
        k_free(ipp);
    }
    numdb = 0;
}

// Interface detach: entries naming the interface go.
void ipheard_ifdrop(struct iface *ifp) {
    for (struct iph **pp = &Iph; *pp != nullptr;) {
        if ((*pp)->iface == ifp) {
            struct iph *gone = *pp;
            *pp = gone->next;
            k_free(gone);
            numdb--;
        } else {
            pp = &(*pp)->next;
        }
    }
}

int doipheard(int, char *[], void *) {
    // Formatted first: printing may wait, and entries may go meanwhile.
    std::string out = "Tcp/Ip systems heard:\nAddress                Port       Since       Pkts\n";
    int32 now = secclock();
    char buf[128];
    for (struct iph *ipp = Iph; ipp != nullptr; ipp = ipp->next) {
        snprintf(buf, sizeof buf, "%-22s %-8s %12s %5ld\n", inet_ntoa(ipp->addr),
                 ipp->iface != nullptr ? ipp->iface->name : "",
                 tformat(static_cast<int32>(now - ipp->time)), ipp->count);
        out += buf;
    }
    k_tputs(out.c_str());
    return 0;
}

int doipflush(int, char *[], void *) {
    ipheard_flush();
    return 0;
}

int doiphsize(int argc, char *argv[], void *) {
    if (argc >= 2)
        ipheard_flush();
    return setint(&Maxipheard, "Max ip-heard", argc, argv);
}

// Internals shared by the files of the interface module only.
#ifndef KROV_IFACE_IFINT_H
#define KROV_IFACE_IFINT_H

struct iface;

// True while ifp is on Ifaces: a record held across a wait is checked with
// this before it is used again.
bool if_listed(const struct iface *ifp);

#endif

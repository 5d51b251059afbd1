// The AX.25 listener service: incoming AX.25 connections become ttylink or
// mailbox sessions (axlisten.cpp).
#ifndef KROV_APPS_AXLISTEN_H
#define KROV_APPS_AXLISTEN_H

// start ax25 / stop ax25
int ax25start(int argc, char *argv[], void *p);
int ax250(int argc, char *argv[], void *p);

#endif

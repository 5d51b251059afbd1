// Timed commands.
#ifndef KROV_CONSOLE_AT_H
#define KROV_CONSOLE_AT_H

int doat(int argc, char *argv[], void *p);

#endif

// File names, directory search and the console's file commands.
#ifndef KROV_KERNEL_FILES_H
#define KROV_KERNEL_FILES_H

int docd(int argc, char *argv[], void *p);
int docopy(int argc, char *argv[], void *p);
int dodelete(int argc, char *argv[], void *p);
int dodir(int argc, char *argv[], void *p);
int domkd(int argc, char *argv[], void *p);
int dorename(int argc, char *argv[], void *p);
int dormd(int argc, char *argv[], void *p);
int doshell(int argc, char *argv[], void *p);

#endif

// Console commands of the message store and the mail steps of start-up.
#ifndef KROV_MAILBOX_MBXCMD_H
#define KROV_MAILBOX_MBXCMD_H

// index <mailbox>... | index *
int doindex(int argc, char *argv[], void *p);
// expire [now | <hours>]
int doexpire(int argc, char *argv[], void *p);
// oldbid [now | <hours> [<days>]]
int dooldbid(int argc, char *argv[], void *p);

// Start-up: see mbx_startup() in mailbox/store.h.
void mbx_startup(int rebuild, int no_check, int rmlocks);

#endif

// Private to the mail module's files: the recipient pipeline and the
// per-recipient local delivery the server, the queue run and mailit() share.
#ifndef KROV_MAIL_MAILINT_H
#define KROV_MAIL_MAILINT_H

#include <cstdio>
#include <string>

#include "mail/mail.h"

// Results of mail_pipeline().
#define PIPE_OK 0
#define PIPE_REFUSED -1 // the rewrite file said "refuse"
#define PIPE_INVALID -2 // validate_address() said no, or too long for an area

// One recipient as given, through rewrite, validation and aliases: its
// final addresses appended to *out (LOCAL or DOMAIN). *remote set when one
// of them is remote.
int mail_pipeline(const char *given, struct list **out, bool *remote);

// Results of mail_deliver_local().
#define DLV_OK 0
#define DLV_BUSY 1  // the area is locked: try again later
#define DLV_FAIL -1 // the write failed (the area is as it was)

// Deliver data (read from its start) to the local area named by rcpt (any
// "@host" dropped). first: this copy keeps a Message-Id made here; later
// copies get fresh ones. rcvid: the id of the Received line added when the
// message carries none of its own (0: one is taken when needed).
int mail_deliver_local(FILE *data, const char *from, const char *rcpt, bool first, long *rcvid);

// The trace line this host puts on top of a message ("Received: ..."), with
// the peer's HELO name or none.
std::string mail_received(const char *helo, long id);

#endif

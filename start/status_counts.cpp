// The figures of status line 1 that live in the subsystems above the
// console: mailbox, forwarding, FTP, SMTP and POP3 sessions, and whether
// watched mailboxes hold new mail.
#include "console/status.h"

#include "apps/ftpserv.h"
#include "mail/forward.h"
#include "mail/mail.h"
#include "mail/pop3.h"
#include "mail/smtpcli.h"
#include "mailbox/session.h"

void status_counts(struct status_counts *sc) {
    sc->newmail = MbWatched > 0;
    sc->bbs = BbsUsers;
    sc->fwd = FwdUsers;
    sc->ftp = FtpUsers;
    sc->smtp = Smtpservcnt + Smtpclicnt;
    sc->pop = Popservcnt;
}

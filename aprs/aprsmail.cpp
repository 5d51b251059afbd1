// The e-mail gateway's way into the mail queue: a mail the gateway built
// (aprsmail() in aprsnet.cpp) becomes one queue job for this host, whose
// local delivery sends it on; the recipient goes through the same address
// checks an SMTP RCPT gets.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "mailbox/store.h"
#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mail/mail.h"

// 1 when addr is an address the SMTP server would take as a recipient.
int aprs_rcpt_ok(const char *addr) {
    char *rw = rewrite_address(addr, 0);
    const bool refused = rw != nullptr && strcmp(rw, "refuse") == 0;
    // Copied into a string before rw is freed. A null rw means there was no rewriting, and the
    // address is taken as given.
    std::string a = rw != nullptr && !refused ? rw : addr;
    k_free(rw);
    if (refused || a.empty() || a.size() > MAIL_ADDRMAX)
        return 0;
    return validate_address(a.data()) != 0;
}

// Returns 0 once the job is queued and -1 on any failure. The recipient is rewritten and validated
// again here, since aprsmail hands over the address just as the station sent it.
static int aprs_queue_mail(const char *from, const char *to, const char *mail) {
    char *rw = rewrite_address(to, 0);
    if (rw != nullptr && strcmp(rw, "refuse") == 0) {
        k_free(rw);
        return -1;
    }
    std::string a = rw != nullptr ? rw : to;
    k_free(rw);
    const int type = validate_address(a.data());
    if (type == 0)
        return -1;
    FILE *fp = tmpfile();
    if (fp == nullptr)
        return -1;
    fputs(mail, fp);
    // Writing left the position at the end; without this queuejob would start reading there and
    // find nothing.
    rewind(fp);
    struct list *rcpt = nullptr;
    // The entry holds the rewritten address with its type, together with the address originally
    // asked for.
    addlist(&rcpt, a.c_str(), type, to);
    const int r = queuejob(fp, Hostname, rcpt, from);
    del_list(rcpt);
    // A file from tmpfile vanishes when closed, so this has to wait until queuejob has returned.
    fclose(fp);
    if (r != 0)
        return -1;
    smtp_kicksoon(5); // wake the mail sender
    return 0;
}


// text is an address, blanks, then the message. "X hello{12" gives the address "X" and the body
// "hello", as the brace starts the message id. Returns 0 when queued, -1 otherwise.
int aprsmail(const char *source, const char *text, const char *path, int pathlen) {
    std::string t(text);
    const size_t sp = t.find(' ');
    std::string addr = t.substr(0, sp);
    if (addr.size() > APRS_EMAIL_ADDR)
        addr.resize(APRS_EMAIL_ADDR);
    // An address with nothing but blanks after it is refused. This also guards the substr below,
    // which would throw if no body start were found.
    if (sp == std::string::npos || t.find_first_not_of(' ', sp) == std::string::npos) {
        aprslog(-1, "bad email data [%s]", text);
        return -1;
    }
    std::string body = t.substr(t.find_first_not_of(' ', sp));
    const size_t brace = body.find('{');
    // A body that starts with the brace becomes empty and is still mailed.
    if (brace != std::string::npos)
        body.resize(brace);
    aprslog(-1, "APRS Station %s sending email to %s", source, addr.c_str());
    aprslog(-1, "Message : %s", body.c_str());
    const char *host = Hostname != nullptr ? Hostname : "localhost";
    char date[64];
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
    std::string mail;
    mail += std::string("Date: ") + date + "\n";
    mail += "Message-Id: <" + std::to_string(get_msgid()) + "@" + host + ">\n";
    mail += std::string("From: APRSSVR(") + source + ")@" + host + "\n";
    mail += "To: " + addr + "\n";
    // The second newline makes the blank line that ends the headers.
    mail += std::string("Subject: Message from APRS station ") + source + "\n\n";
    mail += body + "\n---\n";
    mail += "Please DO NOT reply to this email. The above message was received\n";
    mail += std::string("by the ") + APRS_SOFTWARE + " Server, Amateur Radio Callsign " + getlogoncall() + ".\n";
    mail += "Contact information: ";
    mail += aprs_contact != nullptr ? std::string(aprs_contact) : std::string("sysop@") + host;
    // path is copied by length, so it needs no terminating NUL; a negative length counts as empty.
    mail += "\n\nRF Path: " + std::string(path, static_cast<size_t>(pathlen > 0 ? pathlen : 0)) + "\n";
    const std::string from = std::string("APRSSVR(") + source + ")@" + host;
    if (aprs_queue_mail(from.c_str(), addr.c_str(), mail.c_str()) != 0) {
        aprslog(-1, "can't get a temporary file for email");
        return -1;
    }
    return 0;
}


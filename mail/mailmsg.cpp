// Console "mailmsg" (a message from the operator) and "rewrite" (what the
// rewrite file makes of an address).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mail/mail.h"
#include "mail/smtpserv.h"
#include "mailbox/store.h"
#include "socket/sockio.h"

// Two console commands built on the mail pipeline. One composes a complete message in a temporary
// file, header first and then the body, and hands it to mailuser(); the other prints what
// rewrite_address() makes of an address and sends nothing.
int domailmsg(int argc, char *argv[], void *) {
    const char *to = argv[1];
    const char *text = argv[argc - 1];
    FILE *body = nullptr;
    if (text[0] == '/') {
        body = fopen(text, "r");
        if (body == nullptr) {
            tprintf("Can't open %s\n", text);
            return 1;
        }
    }
    FILE *tfp = tmpfile();
    if (tfp == nullptr) {
        if (body != nullptr)
            fclose(body);
        return 1;
    }
    const char *host = Hostname != nullptr ? Hostname : "";
    const char *user = getenv("MSGUSER");
    if (user == nullptr || *user == '\0')
        user = "sysop";
    time_t now = time(nullptr);
    fprintf(tfp, "Received: by %s with SMTP\n\tid AA%ld ; %s", host, get_msgid(), ptime(&now));
    // No newline in the format: ptime() already ends its text with one, and a second would end the
    // header here.
    fprintf(tfp, "Date: %s", ptime(&now));
    fprintf(tfp, "Message-Id: <%ld@%s>\n", get_msgid(), host);
    fprintf(tfp, "From: %s@%s\n", user, host);
    fprintf(tfp, "To: %s\n", to);
    // With argc 4, argv[2] is the subject and argv[3] the text; with argc 3, argv[2] is itself the
    // text, so no Subject line is written.
    if (argc > 3)
        fprintf(tfp, "Subject: %s\n", argv[2]);
    fputc('\n', tfp);
    if (body != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, body)) > 0)
            fwrite(buf, 1, n, tfp);
        fclose(body);
    } else {
        fprintf(tfp, "%s\n", text);
    }
    fflush(tfp);
    char from[MAIL_ADDRMAX + 1];
    snprintf(from, sizeof from, "%s@%s", user, host);
    // from holds at least the "@", so it is never the empty sender that mailuser() delivers at
    // once.
    int r = mailuser(tfp, from, to);
    fclose(tfp);
    if (r != 0)
        tprintf("Couldn't queue msg!\n");
    return r != 0;
}

int dorewrite(int, char *argv[], void *) {
    char *r = rewrite_address(argv[1], 0);
    // Null means that no rewrite line matched, so the address is shown as typed.
    tprintf("to: %s\n", r != nullptr ? r : argv[1]);
    k_free(r);
    return 0;
}

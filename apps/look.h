// look: the console operator watches a user's connection, sends them short
// messages, and (for a mailbox user) takes them into a chat.
//
// dolook() (own process) -> newsession(LOOK, split) -> the socket's
// watcher is this process, so the socket layer copies the user's traffic to
// the look session -> console lines: /m sends a message, /c starts the
// process "CHAT Server" (the mailbox is suspended and the user's input goes
// to the console), /b or /q ends the chat or the look.
// Runs in the command's process; waits for console input.
#ifndef KROV_APPS_LOOK_H
#define KROV_APPS_LOOK_H

struct proc;

// What the mailbox lends look; null members until it registers.
struct look_hooks {
    // The mailbox session whose user is named arg (case ignored) or whose
    // socket number is arg: its socket, the user's name in label (size
    // bytes) and its handle in *mbx; -1 when there is none.
    int (*find)(const char *arg, char *label, int size, void **mbx);
    // The process that runs the mailbox session mbx.
    struct proc *(*proc)(void *mbx);
    // Stops (on 0) or restarts (on 1) the session's idle timer.
    void (*idle)(void *mbx, int on);
};
extern struct look_hooks Look_hooks;

// look <user|sock#>
int dolook(int argc, char *argv[], void *p);

#endif

// Paged output and the short questions of the mailbox (the pager itself is
// declared in mbxcmds.h: mbx_pagestart, mbx_pageline, mbx_sendfile).
//
// A question is a single key on character-mode sessions (telnet and tip
// without linemode): the session offers WILL ECHO and WILL SGA so the far
// telnet sends keys at once and shows nothing, reads one key through the
// telnet option filter (a client in real linemode is told to stop editing
// lines meanwhile), erases the prompt and withdraws both options. Every
// other session gets a line prompt and its answer line. Both run in the
// session's process and wait for the caller.
#ifndef KROV_MAILBOX_MBXPAGE_H
#define KROV_MAILBOX_MBXPAGE_H

struct mbx;

// The key typed at a single-key prompt (0..255), or -1 at end of connection.
int mbx_getkey(struct mbx *m, const char *prompt);
// One answer line at a line prompt into buf (cap bytes, terminated);
// the line's length, or -1 at end of connection (escape too). m->line is
// left as it was, so a handler's words stay valid.
int mbx_getanswer(struct mbx *m, const char *prompt, char *buf, int cap);
// A yes/no question: keyprompt as a single key on character-mode sessions,
// else lineprompt as a line. 0 for no ("N", "n" or end of connection), 1
// for anything else.
int mbx_askyn(struct mbx *m, const char *keyprompt, const char *lineprompt);
// 1 (once) when the pager asked since the last call and the user went on:
// listings write their column header again.
int mbx_pageprompted(struct mbx *m);

#endif

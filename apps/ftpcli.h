// The FTP client: `ftp <address> [<command file>]` opens a session of the
// FTP kind in the command's own process, logs in (from the host file when
// it has a line for the address), then runs client commands typed in the
// session or read from the command file. Words the client does not know go
// to the server as typed.
//
// Transfers always use an active data connection: the client listens on a
// port of its own and announces it with PORT. getsub() receives (RETR,
// RSME, LIST, NLST), putsub() sends (STOR, RPUT). `abort` (from the
// console) shuts a running transfer's data connection down. Everything
// runs in the session's process and may wait.
#ifndef KROV_APPS_FTPCLI_H
#define KROV_APPS_FTPCLI_H

#include <cstdint>
#include <cstdio>

struct session;
struct cur_dirs;

#define FTPC_IDLE 0
#define FTPC_SENDING 1
#define FTPC_RECEIVING 2

struct ftpcli {
    int control;        // control socket
    int data;           // data socket, -1 none
    char state;         // FTPC_*
    uint16_t verbose;   // 0 silent .. 4 (default 4)
    int batch;          // send a transfer's commands before reading their replies
    int abort;          // set by the abort command
    int uselzw;         // try LZW on the data connection
    char type;          // 0 ASCII, 1 image, 2 logical
    char typesent;      // the type last announced to the server (-1 none)
    int logbsize;
    long startpoint;    // restart offset; -1 = the local file's size
    FILE *fp;           // the local file of the transfer
    char *line;         // the last kept reply line (215, 299)
    struct session *session;
    char *password;     // from the host file, forgotten after use
    struct cur_dirs *curdirs; // local current directory
    // Kept beyond the classic record:
    FILE *cmdfp;        // command file, or null
    int hash;           // hash marks / byte counts on
};

extern int Ftp_type;     // initial type of a session (0 ASCII)
extern int Ftp_logbsize; // 8
extern int Ftpclzw;      // client asks for LZW (on)

// Receive remote by command into the local file local (null: the screen).
// 0, or -1 on failure.
int getsub(struct ftpcli *ftp, const char *command, const char *remote, const char *local);
// Send local as remote (STOR, or RPUT when rput). 0, or -1.
int putsub(struct ftpcli *ftp, const char *remote, const char *local, int rput);
// Read a reply (see the .cpp); its code, or -1 at end of input.
int getresp(struct ftpcli *ftp, int mincode);

int doftp(int argc, char *argv[], void *p);
int doabort(int argc, char *argv[], void *p);
int doftype(int argc, char *argv[], void *p);
int doftpclzw(int argc, char *argv[], void *p);

#endif

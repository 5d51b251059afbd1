// The FTP server: one process "FTP Server" per control connection, started
// by start_tcp() for `start ftp [port]`.
//
// ftpserv_proc() greets, then reads commands with recvline() under the
// idle alarm and looks each up by prefix in the command-word table. Data
// connections are opened per transfer: active (bound to local port 20,
// connecting to the address PORT gave) or passive (accepting on the
// listener PASV opened). Everything runs in the connection's own process
// and may wait in socket calls.
//
// Access: the users file gives a permission list, entries "prefix[;prefix]
// <TAB> bits" separated by blanks; permcheck() decides every file operation.
#ifndef KROV_APPS_FTPSERV_H
#define KROV_APPS_FTPSERV_H

#include <cstdint>
#include <cstdio>

#include "socket/socket.h"

// permcheck() operations.
#define RETR_CMD 0 // read: retrieve, list, change directory, size
#define STOR_CMD 1 // store (create, or overwrite with bit 4)
#define DELE_CMD 2 // delete a file
#define MKD_CMD 3  // make a directory
#define RMD_CMD 4  // remove a directory
#define APPE_CMD 5 // append / update / resume

// Permission bits.
#define FTP_READ_PERM 1
#define FTP_CREATE_PERM 2
#define FTP_WRITE_PERM 4

// Type codes.
#define FTP_ASCII_TYPE 0
#define FTP_IMAGE_TYPE 1
#define FTP_LOGICAL_TYPE 2

struct ftpserv {
    int control;                 // control socket
    int data;                    // data socket, -1 none
    char type;                   // FTP_*_TYPE
    int logbsize;                // logical byte size (8)
    FILE *fp;                    // the file being transferred
    struct sockaddr_in_k port;   // where an active data connection goes
    char *username;
    char *path;                  // permission list of the logged-in user
    char *cd;                    // current directory; null until logged in
    int32_t ttim;                // not used by the server
    long startpoint;             // REST offset, 0 none
    int uselzw, lzwbits, lzwmode; // LZW for the next transfer
    // Kept beyond the classic record:
    int pasv;                    // PASV listener, -1 none
    uint32_t peer;               // the control connection's peer address
    int failures;                // failed PASS attempts
    int nomsg;                   // "-" password: no message files
    int anon;                    // the entry takes any password
};

extern int Ftpmax;           // 0 = unlimited
extern int FtpUsers;         // servers running now
extern int Ftptdiscinit;     // idle seconds before the connection is dropped; 0 never
extern int Ftpslzw;          // server accepts XLZW

// 1 allowed, 0 denied: op (*_CMD) on the absolute file name under the
// permission list path. Also 0 when a component of file below the prefix
// that matched is a symbolic link.
int permcheck(const char *path, int op, const char *file);

// The command words in table order (prefix matching, HELP).
extern const char *const Ftpscmds[];

// The per-connection process (start_tcp task).
void ftpserv_proc(int s, void *, void *);

int ftpstart(int argc, char *argv[], void *p); // start ftp [port]
int ftp0(int argc, char *argv[], void *p);     // stop ftp [port]
int doftpmax(int argc, char *argv[], void *p);
int doftptdisc(int argc, char *argv[], void *p);
int doftpslzw(int argc, char *argv[], void *p);

#endif

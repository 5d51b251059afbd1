// Pieces the FTP server and client share: the PORT argument, the byte sum
// that RSME and RPUT agree on before a resumed transfer, the "looks binary"
// test and prefix matching of command words.
//
// Nothing here touches a socket or waits; files are read with stdio.
#ifndef KROV_APPS_FTP_H
#define KROV_APPS_FTP_H

#include <cstdint>
#include <cstdio>

#define FTP_PORT 21
#define FTPDATA_PORT 20
#define FTP_BLOCK 4096  // data copied per read in image type
#define FTP_SNIFF 512   // bytes looked at by ftp_looksbinary

// "h1,h2,h3,h4,p1,p2" -> address and port (host order). 0, or -1 when the
// text has not six numbers 0..255 separated by commas.
int ftp_parseport(const char *arg, uint32_t *addr, uint16_t *port);
// The unsigned 32-bit sum of the first len bytes of fp (from its start).
// *got (may be null) receives how many bytes there were, fewer than len at
// the end of the file. Leaves fp positioned after the bytes summed.
uint32_t ftp_bytesum(FILE *fp, long len, long *got);
// 1 when one of the first FTP_SNIFF bytes of fp has bit 7 set; fp is
// rewound afterwards.
int ftp_looksbinary(FILE *fp);
// The index of the first word of table (null-terminated) that line begins
// with, compared case-insensitively over the word's whole length; -1 for
// none. An entry of "MKD " needs the blank in line too.
int ftp_cmdlookup(const char *const *table, const char *line);
// The file length of fp, or 0 when it cannot be had.
long ftp_filelength(FILE *fp);

#endif

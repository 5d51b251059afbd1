// Pure pieces of the forwarding protocols: the offer line of one message
// (plain "S" or FBB "FA"/"FB", with address cutting and the BID rules),
// FBB proposal parsing and checksums, "FS" answers, and the R: line time
// stamp. No I/O; everything runs in the caller.
#ifndef KROV_MAIL_FWDPROTO_H
#define KROV_MAIL_FWDPROTO_H

#include <cstdint>
#include <ctime>
#include <string>

// sid bits this code reads (the session sets them from identifiers).
#define SID_BBS 0x0001
#define SID_HIER 0x0004
#define SID_FBBCMP 0x0040
#define SID_MID 0x0100
#define SID_FBB 0x0800

// One message as forwarding sees it (from its index record).
struct fwdmsg {
    const char *to;        // destination address
    const char *from;      // sender address
    const char *messageid; // Message-Id text (between < and >), may be null
    char type;             // 'B', 'P', 'T', ...
    char status;           // BM_* bits of the session table
    long size;             // bytes
};

// Where it goes.
struct fwdctx {
    const char *bbs;      // the remote BBS's name (session name)
    const char *area;     // area being forwarded
    bool public_area;     // a bulletin area
    int sid;              // the link's sid bits
    const char *opt_dest; // area line's destination override, or null/empty
    const char *hostname; // this host's name
    const char *haddress; // `mbox haddress`, or null/empty
};

struct fwdoffer {
    std::string line;    // the offer, ending in "\n"
    std::string user;    // destination user
    std::string host;    // destination BBS (may be empty)
    std::string from;    // sender (cut)
    std::string bid;     // "$" and at most 12 characters, or empty
    bool madebid = false; // bid made here from a foreign id: to be recorded
};

// Build the offer for one message (the core of makecl). 0 and the offer, or
// -1 when the message is not to be offered to this BBS (held, read in a
// private area, came from there, empty destination or sender, or FBB
// without BID).
int fwd_makeoffer(const struct fwdctx &c, const struct fwdmsg &msg, struct fwdoffer &o);

// CRC-16 of the PPP frame check sequence (initial 0xFFFF, complemented).
uint16_t fwd_crc16(const char *s, uint16_t crc = 0xffff);

// "yymmdd/hhmmz" of t in UTC.
std::string mbxtime(time_t t);

// --- FBB ---

#define FBB_MAXPROP 5

// One proposal (as received or as we send it).
struct fbbpacket {
    long number = 0;         // message number in the sender's open area
    int k_accept = 0;        // 1 reject "-", 2 accept "+", 3 later "="
    char fbbcmd[3] = {};     // "FA" or "FB"
    char type = ' ';
    char bid[15] = {};       // BID without "$"
    std::string sline;       // the proposal line as sent or received
    std::string to;          // user "@" BBS
    std::string from;
    std::string messageid;   // the BID field
    std::string rewrite_to;  // destination after the rewrite rules
    long size = 0;
    std::string touser, tobbs;
};

// Parse "FA"/"FB" and six fields separated by single blanks (the command
// compared case-insensitively). 0, or -1 (protocol error 11).
int fbb_parse_proposal(const char *line, struct fbbpacket &p);
// The checksum contribution of one proposal line: its bytes plus a CR.
unsigned fbb_linesum(const char *line);
// For an "F>" line: 0 when it carries no checksum or the checksum makes
// sum + checksum 0 modulo 256; -1 otherwise (*got gets the checksum).
int fbb_checkf(const char *line, unsigned sum, unsigned *got);
// Parse "FS " and exactly n answers of "+", "-", "="; k_accept of each
// proposal set. 0; -1 when the line does not begin with "FS "; -2 (with
// *bad) on a wrong character or count.
int fbb_parse_fs(const char *line, struct fbbpacket *props, int n, char *bad);

#endif

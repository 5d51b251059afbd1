// AX.25 addresses, the address field of a frame, and the control field.
//
// An address is 7 bytes, held in memory exactly as on the air: six callsign
// characters shifted left one bit (blank-padded), then the SSID byte. Text
// goes in with setcall() and out with pax25(); addreq() compares two
// addresses. A frame's address field is decoded into a struct ax25 with
// ntohax25() (AX.25 input, tracing) and written back in front of the
// control byte with htonax25() (AX.25 output, digipeating, LAPB, NET/ROM,
// ARP, APRS). ftype() classifies the control byte.
//
// None of these functions waits or touches data the tick shares; they run in
// whichever process calls them. The station call globals are defined in
// ax25addr.cpp, written only by console commands and read by the network
// process, so no masking is needed.
#ifndef KROV_AX25_AX25ADDR_H
#define KROV_AX25_AX25ADDR_H

#include <cstdint>

#include "iface/iface.h"

struct mbuf;

#define ALEN 6                              // callsign characters in an address
#define ADDR_LEN IF_CALLLEN                 // bytes of one address
#define MAXDIGIS 7                          // digipeaters one address field can carry
#define AXBUF 10                            // bytes pax25() may write: "CCCCCC-15" and NUL
#define AXHDR_MAX (ADDR_LEN * (2 + MAXDIGIS)) // longest address field, 63 bytes

// Bits of byte 6 (the SSID byte) of an address.
#define AX_CBIT 0x80 // C (command/response) in destination and source
#define AX_HBIT 0x80 // H (has been repeated) in a digipeater
#define AX_RSVD 0x60 // reserved bits, written as 1 by setcall()
#define AX_SSID 0x1e // SSID 0..15, shifted left one bit
#define AX_EBIT 0x01 // extension: set on the last address of the field

// Values of struct ax25 cmdrsp.
#define AX_UNKNOWN 0  // both C bits equal: an AX.25 version 1 peer
#define AX_COMMAND 1  // destination C bit set, source clear
#define AX_RESPONSE 2 // source C bit set, destination clear

// Control byte. N(R) is bits 5-7 of I and S frames, N(S) bits 1-3 of I frames.
#define AX_PF 0x10 // poll/final
// Frame types as ftype() returns them.
#define AX_I 0x00
#define AX_RR 0x01
#define AX_RNR 0x05
#define AX_REJ 0x09
#define AX_UI 0x03
#define AX_DM 0x0f
#define AX_SABM 0x2f
#define AX_SABME 0x6f // extended mode (modulo 128): not spoken, answered with DM
#define AX_DISC 0x43
#define AX_UA 0x63
#define AX_FRMR 0x87

// FRMR information field: the rejected control byte, then V(R) in bits 5-7
// and V(S) in bits 1-3, then these flag bits.
#define FRMR_LEN 3       // bytes
#define FRMR_BADCTL 0x01 // invalid control field
#define FRMR_BADINFO 0x02 // I field where none is allowed
#define FRMR_TOOLONG 0x04 // I field too long
#define FRMR_BADNR 0x08  // invalid sequence number

// Protocol identifiers: the byte after the control byte of I and UI frames.
#define PID_X25 0x01     // traced only
#define PID_SEGMENT 0x08 // one segment of a segmented frame; the segment byte follows
#define PID_TEXNET 0xc3  // traced only
#define PID_IP 0xcc
#define PID_ARP 0xcd
#define PID_RARP 0xce    // traced only
#define PID_NETROM 0xcf
#define PID_NO_L3 0xf0   // text: connected sessions, APRS
// The byte after PID_SEGMENT. On the first segment the real PID follows it.
#define SEG_FIRST 0x80 // first segment of the frame
#define SEG_REM 0x7f   // segments still to come after this one

// A decoded address field. Addresses keep byte 6 as received; htonax25()
// rewrites the C, H and extension bits from cmdrsp, nextdigi and ndigis and
// leaves the SSID and reserved bits alone, so a repeated frame keeps them.
struct ax25 {
    char dest[ADDR_LEN];
    char source[ADDR_LEN];
    char digis[MAXDIGIS][ADDR_LEN]; // in path order
    int ndigis;                     // 0..MAXDIGIS
    int nextdigi;                   // digipeaters with H set: index of the next to repeat
    int cmdrsp;                     // AX_UNKNOWN, AX_COMMAND or AX_RESPONSE
};

// Station callsigns; a first byte of 0 means "not set", as they all start.
extern char Mycall[ADDR_LEN];  // the station; default link address of AX.25 interfaces
extern char Bbscall[ADDR_LEN]; // reaches the mailbox; default BBS call of interfaces
extern char Ttycall[ADDR_LEN]; // reaches the ttylink chat server
extern char Myalias[ADDR_LEN]; // alias in AX.25 form; also reaches the mailbox
extern char Nralias[ALEN + 1]; // the same alias as NET/ROM text: 6 blank-padded characters, NUL
// Broadcast destinations QST, NODES, MAIL and ID (SSID 0), then an entry whose
// first byte is 0.
extern const char Ax25multi[][ADDR_LEN];

// Text CALL or CALL-N to an address in out: upper-cased, shifted, padded to
// six characters; byte 6 is the SSID with the reserved bits set and C, H and
// extension clear. "CALL-" means SSID 0. -1 when out or text is null, the
// call is empty or longer than 6, a character cannot be shifted into 7 bits,
// or N is not all decimal digits with a value of 0..15; out is untouched then.
int setcall(char *out, const char *text);
// addr as text in buf (at least AXBUF bytes): the call without blanks, and
// "-N" when the SSID is not 0. Returns buf. A null addr gives "".
char *pax25(char *buf, const char *addr);
// Nonzero when both addresses have the same call and SSID; the C/H, reserved
// and extension bits do not count. Null never matches.
int addreq(const char *a, const char *b);

// Consumes data (also on failure, when it is freed) and returns the frame
// with hdr's address field, 7 * (2 + ndigis) bytes, in front of it. data may
// be null (the frame is then just the address field). Null when hdr is null
// or ndigis is outside 0..MAXDIGIS. The C bits follow cmdrsp (AX_UNKNOWN
// writes both clear), the first nextdigi digipeaters get H set, the rest
// clear, and only the last address gets the extension bit.
struct mbuf *htonax25(const struct ax25 *hdr, struct mbuf *data);
// Decodes the address field at the front of *bpp into *hdr and pulls it off:
// returns the number of addresses (2 + ndigis), *bpp then holding the control
// byte and what follows (null when nothing does). -1 when the field is cut
// short, has more than MAXDIGIS digipeaters, or an argument is null; *bpp and
// *hdr are unchanged then and the caller drops the frame. Reads no byte past
// the packet, which must not be on a queue (the caller dequeued it).
int ntohax25(struct ax25 *hdr, struct mbuf **bpp);

// Frame type of a control byte: AX_I for any I frame, the byte less P/F for
// U frames, its low four bits for S frames. The result need not be a known
// type (ax25_ftname() says "[invalid]").
int ftype(int control);
// Trace name of a frame type ("I", "RR", ... "FRMR"), "[invalid]" for any
// other value. Static text.
const char *ax25_ftname(int type);

#endif

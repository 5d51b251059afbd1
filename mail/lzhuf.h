// LZHUF: LZSS over a 2048-byte ring with adaptive Huffman coding, the
// compression FBB BBSes use for compressed forwarding. A coded stream is the
// uncompressed length (4 bytes, little-endian) followed by the bit stream
// (most significant bit first, the last byte padded with zero bits).
//
// Parameters fixed by the peers: ring N = 2048, look-ahead F = 60, threshold
// 2 (match lengths 3..60 are symbols 256 + length - 3), 314 symbols, 627 tree
// nodes, tree rebuilt with halved counts when the root reaches 0x8000, the
// ring's first N - F positions start as blanks, positions coded with the
// usual six-bit prefix table plus six bits verbatim.
//
// Both directions work from memory to memory and run in the caller; nothing
// here waits. The decoder trusts nothing: its output is capped by the caller,
// running out of input before the announced length is an error, and every
// table index is in range whatever the bits say.
#ifndef KROV_MAIL_LZHUF_H
#define KROV_MAIL_LZHUF_H

#include <cstddef>
#include <string>

#define LZH_N 2048
#define LZH_F 60
#define LZH_THRESHOLD 2

// Decoder results.
#define LZH_OK 0
#define LZH_ESHORT -1   // fewer than 4 bytes: no length field
#define LZH_ETOOBIG -2  // the announced length passes the caller's cap
#define LZH_ETRUNC -3   // the code ended before the announced length was produced

// Absolute cap on one decoded message, whatever the proposal said (bytes).
#define LZH_MAXOUT (4L * 1024 * 1024)

// Compress len bytes at in; the coded stream is appended to out.
void lzhuf_encode(const unsigned char *in, size_t len, std::string &out);
// Decompress the coded stream of len bytes at in into out (replaced).
// maxout caps the announced length (bytes). LZH_OK or an LZH_E* code; on an
// error out holds what was decoded so far, to be thrown away.
int lzhuf_decode(const unsigned char *in, size_t len, std::string &out, size_t maxout);
// The cap for a message proposed with size bytes: the size with a margin
// for the R: line and line-end changes, never above LZH_MAXOUT.
size_t lzhuf_cap(long proposed);

// File to file, for the forwarding code's temporary files: 0, or the
// negative error (-10 open/read, -11 write, or an LZH_E* code).
int Encode(const char *infile, const char *outfile);
int Decode(const char *infile, const char *outfile, size_t maxout);

#endif

// MD4 digest with the feeding and padding rules of the older protocols (below
// protocol 30 it is the strong checksum).
//
// The compression function is RFC 1320's, but nothing is buffered between
// calls: a caller feeds whole 64-byte pieces and ends with exactly one feed of
// 0..63 bytes, which pads and finishes the digest at once. md4_digest only
// reads out the chaining words, so leaving out the final feed gives the bare
// chaining state (older protocols rely on this). Below protocol 27 the padding
// carries only the low 32 bits of the bit count (protocol_version is read at
// the final feed).
//
// With a final feed the result equals RFC 1320 MD4 whenever the protocol is
// 27 or more or the message is shorter than 2^29 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/byteorder.h"

constexpr int MD4_DIGEST_LEN = 16;

struct md4_context {
    uint32_t a, b, c, d; // chaining words
    uint32_t bits_lo, bits_hi; // 64-bit number of message bits fed
};

// The context given to the last md4_feed or md4_digest call.
extern md4_context* md4_active;

void md4_init(md4_context* ctx);
// Transforms every whole 64-byte piece; a remainder of 0..63 bytes (also a
// feed of 0 bytes) is padded and finishes the digest.
void md4_feed(md4_context* ctx, const void* data, size_t len);
// Writes the chaining words A..D, each little-endian; does not pad.
void md4_digest(md4_context* ctx, unsigned char* out);

// The compression function on 16 message words.
void md4_transform(md4_context* ctx, const uint32_t* x);
// Reads 64 bytes as 16 little-endian words.
void md4_load_block(const unsigned char* p, uint32_t* x);

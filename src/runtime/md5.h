// MD5 message digest (RFC 1321), the strong checksum from protocol 30 on.
//
// A context is valid from md5_init until md5_digest. Bytes may be fed in any
// split; a feed of 0 bytes changes nothing. The result equals RFC 1321 MD5 of
// everything fed.
#pragma once

#include "runtime/byteorder.h"

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_LEN = 16;

struct md5_context {
    uint32_t a, b, c, d; // chaining words
    uint32_t count_lo, count_hi; // 64-bit number of bytes fed
    unsigned char block[64]; // bytes of an unfinished block (count % 64 of them)
};

void md5_init(md5_context* ctx);
void md5_feed(md5_context* ctx, const void* data, size_t len);
// Pads, appends the bit count and writes the 16-byte digest (A first, each word little-endian).
void md5_digest(md5_context* ctx, unsigned char* out);

// The compression function on one 64-byte block.
void md5_transform(md5_context* ctx, const unsigned char* block);
// Writes a 32-bit value as 4 little-endian bytes.

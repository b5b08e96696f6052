/*
 * Computes MD4 digests. md4_init sets the chaining words and clears the bit count, md4_feed
 * compresses the data and closes the digest with padding, and md4_digest writes out the four
 * words. The context holds no partial piece, so each feed but the last must be a non-zero multiple
 * of 64 bytes, and a message that ends on such a boundary needs one more feed of length 0.
 * md4_feed and md4_transform share md4_blocks, but md4_transform neither counts bits nor pads.
 */
#include "runtime/md4.h"

#include <cstring>

#include "runtime/byteorder.h"

#include "settings/protocol_state.h"

// The context most recently passed to md4_feed or md4_digest; it is borrowed, not owned.
md4_context* md4_active = nullptr;

namespace {


// The round functions in the forms with the shortest dependency chains.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The majority function as a sum of two disjoint masks, so that only one AND
// and one addition wait for x, the newest word.
#define MD4_G(x, y, z) (((y) & (z)) + ((x) & ((y) ^ (z))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

// Each step overwrites only its first argument. The calls rotate the order of a, b, c and d
// instead of moving values between them, so the argument order matters as much as the shift.
#define MD4_R1(a, b, c, d, x, s) (a) = rotl32((a) + MD4_F((b), (c), (d)) + (x), (s))
#define MD4_R2(a, b, c, d, x, s) (a) = rotl32((a) + MD4_G((b), (c), (d)) + (x) + 0x5a827999u, (s))
#define MD4_R3(a, b, c, d, x, s) (a) = rotl32((a) + MD4_H((b), (c), (d)) + (x) + 0x6ed9eba1u, (s))

// Runs the compression function over n consecutive 64-byte pieces, keeping the
// chaining words in registers between pieces.
inline __attribute__((always_inline)) void md4_blocks(md4_context* ctx, const unsigned char* p, size_t n)
{
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (; n; n--, p += 64) {
        const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                       x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                       x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                       x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                       x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                       x15 = load_le32(p + 60);
        // Kept because the rounds overwrite the chaining words, which are added back after the
        // third round.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD4_R1(a, b, c, d, x0, 3);
        MD4_R1(d, a, b, c, x1, 7);
        MD4_R1(c, d, a, b, x2, 11);
        MD4_R1(b, c, d, a, x3, 19);
        MD4_R1(a, b, c, d, x4, 3);
        MD4_R1(d, a, b, c, x5, 7);
        MD4_R1(c, d, a, b, x6, 11);
        MD4_R1(b, c, d, a, x7, 19);
        MD4_R1(a, b, c, d, x8, 3);
        MD4_R1(d, a, b, c, x9, 7);
        MD4_R1(c, d, a, b, x10, 11);
        MD4_R1(b, c, d, a, x11, 19);
        MD4_R1(a, b, c, d, x12, 3);
        MD4_R1(d, a, b, c, x13, 7);
        MD4_R1(c, d, a, b, x14, 11);
        MD4_R1(b, c, d, a, x15, 19);

        // The second round takes the words in steps of four: 0, 4, 8, 12, then 1, 5, 9, 13 and so
        // on.
        MD4_R2(a, b, c, d, x0, 3);
        MD4_R2(d, a, b, c, x4, 5);
        MD4_R2(c, d, a, b, x8, 9);
        MD4_R2(b, c, d, a, x12, 13);
        MD4_R2(a, b, c, d, x1, 3);
        MD4_R2(d, a, b, c, x5, 5);
        MD4_R2(c, d, a, b, x9, 9);
        MD4_R2(b, c, d, a, x13, 13);
        MD4_R2(a, b, c, d, x2, 3);
        MD4_R2(d, a, b, c, x6, 5);
        MD4_R2(c, d, a, b, x10, 9);
        MD4_R2(b, c, d, a, x14, 13);
        MD4_R2(a, b, c, d, x3, 3);
        MD4_R2(d, a, b, c, x7, 5);
        MD4_R2(c, d, a, b, x11, 9);
        MD4_R2(b, c, d, a, x15, 13);

        // The third round takes the words by bit-reversed index: step 1 (0001) uses x8 (1000),
        // step 3 (0011) uses x12 (1100).
        MD4_R3(a, b, c, d, x0, 3);
        MD4_R3(d, a, b, c, x8, 9);
        MD4_R3(c, d, a, b, x4, 11);
        MD4_R3(b, c, d, a, x12, 15);
        MD4_R3(a, b, c, d, x2, 3);
        MD4_R3(d, a, b, c, x10, 9);
        MD4_R3(c, d, a, b, x6, 11);
        MD4_R3(b, c, d, a, x14, 15);
        MD4_R3(a, b, c, d, x1, 3);
        MD4_R3(d, a, b, c, x9, 9);
        MD4_R3(c, d, a, b, x5, 11);
        MD4_R3(b, c, d, a, x13, 15);
        MD4_R3(a, b, c, d, x3, 3);
        MD4_R3(d, a, b, c, x11, 9);
        MD4_R3(c, d, a, b, x7, 11);
        MD4_R3(b, c, d, a, x15, 15);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
}

void add_bits(md4_context* ctx, uint32_t bits)
{
    // Unsigned addition wraps, so a sum below the addend means a carry: 0xfffffff8 + 16 gives 8,
    // and bits_hi goes up by one.
    uint32_t lo = ctx->bits_lo + bits;
    if (lo < bits)
        ctx->bits_hi++;
    ctx->bits_lo = lo;
}

} // namespace

void md4_init(md4_context* ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->bits_lo = ctx->bits_hi = 0;
}

void md4_load_block(const unsigned char* p, uint32_t* x)
{
    for (int i = 0; i < 16; i++)
        x[i] = load_le32(p + 4 * i);
}

// Turns the words back into little-endian bytes, since md4_blocks reads bytes; this undoes
// md4_load_block.
void md4_transform(md4_context* ctx, const uint32_t* x)
{
    unsigned char block[64];
    for (int i = 0; i < 16; i++)
        store_le32(block + 4 * i, x[i]);
    md4_blocks(ctx, block, 1);
}

void md4_feed(md4_context* ctx, const void* data, size_t len)
{
    const unsigned char* p = (const unsigned char*)data;
    // Taken before len is reduced below, because afterwards a feed of whole pieces also has len 0.
    const bool empty_feed = len == 0;
    md4_active = ctx;

    if (len >= 64) {
        // A 130-byte feed gives n = 2 and adds 2 << 9 = 1024 bits here; the 2 bytes left add 16
        // more below.
        size_t n = len / 64;
        md4_blocks(ctx, p, n);
        // The bit count is kept modulo 2^64, as two words.
        uint64_t bits = ((uint64_t)ctx->bits_hi << 32 | ctx->bits_lo) + ((uint64_t)n << 9);
        ctx->bits_lo = (uint32_t)bits;
        ctx->bits_hi = (uint32_t)(bits >> 32);
        p += n * 64;
        len &= 63;
    }

    // A remainder of 1..63 bytes, or a feed of nothing, finishes the digest;
    // a feed of whole pieces leaves it open.
    if (len == 0 && !empty_feed)
        return;

    uint32_t m = (uint32_t)len;
    add_bits(ctx, m << 3);
    ctx->bits_hi += m >> 29;

    unsigned char tail[128] = {};
    if (m)
        memcpy(tail, p, m);
    tail[m] = 0x80;
    // The 0x80 byte and the 8-byte length must fit after the data. With m = 55 they end exactly at
    // byte 64; with m = 56 a second piece is needed.
    size_t total = m <= 55 ? 64 : 128;
    store_le32(tail + total - 8, ctx->bits_lo);
    // Below protocol 27 the high length word stays zero, so digests differ between protocols only
    // once the count reaches 2^32 bits (512 MiB).
    if (protocol_version >= 27)
        store_le32(tail + total - 4, ctx->bits_hi);
    md4_blocks(ctx, tail, total / 64);
}

// Only copies the chaining words, little-endian, into 16 bytes at out; the padding must already
// have been added by the closing md4_feed.
void md4_digest(md4_context* ctx, unsigned char* out)
{
    md4_active = ctx;
    store_le32(out, ctx->a);
    store_le32(out + 4, ctx->b);
    store_le32(out + 8, ctx->c);
    store_le32(out + 12, ctx->d);
}

/*
 * Computes MD5 incrementally: one block loop does all the compression, and the feed, digest and
 * single-block entry points only prepare input for it. The byte count ties them together, since
 * its low six bits say how many bytes wait in the context's block and its value times eight
 * becomes the length appended at the end. Initialisation comes first because it sets the chaining
 * words and that count. The digest call runs the padding through the chaining words themselves, so
 * a context must be initialised again before it is reused.
 */
#include "runtime/md5.h"

#include <cstring>

#include "runtime/byteorder.h"

namespace {


// The round functions in the forms with the shortest dependency chains.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G as a sum of two disjoint masks: the half without x can start before x is known.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// One step, modulo 2^32. Callers rotate the argument order (a,b,c,d, then d,a,b,c and so on)
// instead of moving values between variables, so after four steps every variable is back in its
// first role.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                                     \
    do {                                                                                                     \
        (a) += f((b), (c), (d)) + (x) + (uint32_t)(t);                                                       \
        (a) = rotl32((a), (s)) + (b);                                                                          \
    } while (0)

// Runs the compression function over n consecutive blocks, keeping the
// chaining words in registers between blocks.
inline __attribute__((always_inline)) void md5_blocks(md5_context* ctx, const unsigned char* p, size_t n)
{
    // The context is read once here and written back after the last block, so p may point into
    // ctx->block.
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (; n; n--, p += 64) {
        const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                       x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                       x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                       x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                       x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                       x15 = load_le32(p + 60);
        // Kept for the addition after the four rounds.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x2, 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x6, 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x7, 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x8, 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x12, 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x13, 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x14, 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x15, 0x49b40821, 22);

        // The second round starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0.
        MD5_STEP(MD5_G, a, b, c, d, x1, 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x6, 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x11, 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x0, 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x5, 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x10, 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x15, 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x4, 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x9, 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x14, 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x3, 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x8, 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x13, 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x2, 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x7, 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x12, 0x8d2a4c8a, 20);

        // The third round starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x8, 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x6, 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

        // The fourth round starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x0, 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x7, 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x6, 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

        // Adding the input state makes the block function one-way; the 64 steps alone could be run
        // backwards.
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

// Adds in 64 bits so that a carry reaches the high word: 0xfffffff0 plus 0x20 leaves 0x10 in
// count_lo and raises count_hi by one.
void add_count(md5_context* ctx, size_t len)
{
    uint64_t count = ((uint64_t)ctx->count_hi << 32 | ctx->count_lo) + (uint64_t)len;
    ctx->count_lo = (uint32_t)count;
    ctx->count_hi = (uint32_t)(count >> 32);
}

} // namespace

// A zero count also means that no bytes are held, so block needs no clearing.
void md5_init(md5_context* ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->count_lo = ctx->count_hi = 0;
}

// Leaves the byte count and the held bytes alone, so a block passed here is not part of the length
// md5_digest appends.
void md5_transform(md5_context* ctx, const unsigned char* block)
{
    md5_blocks(ctx, block, 1);
}

// Tops up a held partial block, compresses whole blocks straight from the input, then keeps the
// rest. With 60 bytes held, a feed of 70 uses 4 to finish the block, compresses 64 directly and
// holds 2.
void md5_feed(md5_context* ctx, const void* data, size_t len)
{
    const unsigned char* p = (const unsigned char*)data;
    // Has to be read before add_count changes the count.
    size_t held = ctx->count_lo & 63;
    add_count(ctx, len);

    if (held) {
        size_t take = 64 - held;
        if (len < take) {
            // A feed of 0 bytes may come with a null pointer, which memcpy must not be given.
            if (len)
                memcpy(ctx->block + held, p, len);
            return;
        }
        memcpy(ctx->block + held, p, take);
        md5_blocks(ctx, ctx->block, 1);
        p += take;
        len -= take;
    }
    // No bytes are held at this point, so the input can be compressed in place without a copy.
    if (len >= 64) {
        md5_blocks(ctx, p, len / 64);
        p += len & ~(size_t)63;
        len &= 63;
    }
    if (len)
        memcpy(ctx->block, p, len);
}

void md5_digest(md5_context* ctx, unsigned char* out)
{
    // Bytes times eight across two words: the three bits shifted out of the low word enter the
    // high one. 2^29 bytes give bits_lo 0 and bits_hi 1.
    uint32_t bits_lo = ctx->count_lo << 3;
    uint32_t bits_hi = ctx->count_hi << 3 | ctx->count_lo >> 29;
    size_t held = ctx->count_lo & 63;

    // 0x80, then zeros up to 56 bytes modulo 64, then the bit count.
    unsigned char tail[128] = {};
    memcpy(tail, ctx->block, held);
    tail[held] = 0x80;
    // The 0x80 byte and the 8-byte length need nine bytes after the held ones: 55 held bytes just
    // fit one block, 56 need a second.
    size_t total = held < 56 ? 64 : 128;
    store_le32(tail + total - 8, bits_lo);
    store_le32(tail + total - 4, bits_hi);
    md5_blocks(ctx, tail, total / 64);

    store_le32(out, ctx->a);
    store_le32(out + 4, ctx->b);
    store_le32(out + 8, ctx->c);
    store_le32(out + 12, ctx->d);
}

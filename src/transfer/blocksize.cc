/*
 * Works out block length, block count, remainder and strong-sum length from the basis length and
 * the current settings, with no I/O. The block length is settled first because the sum length and
 * the count both depend on it.
 */
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "transfer/blocksums.h"

void compute_block_sizes(int64_t len, int32_t* count, int32_t* blength, int32_t* rem, int32_t* s2length)
{
    if (len < 0) {
        *count = -1;
        return;
    }

    int64_t blen;
    if (block_size)
        blen = block_size;
    else if (len <= (int64_t)BLOCK_SIZE_DEFAULT * BLOCK_SIZE_DEFAULT)
        blen = BLOCK_SIZE_DEFAULT;
    else {
        int64_t ceiling = protocol_version >= 30 ? (int64_t)1 << 17 : (int64_t)1 << 29;
        int64_t c = 1;
        // One doubling per two bits of len gives the largest power of two whose square fits:
        // 1000000 gives 512. The loop below then refines it to 1000.
        for (int64_t l = len; l >>= 2;)
            c <<= 1;
        if (c < 0 || c >= ceiling)
            blen = ceiling;
        else {
            // Integer square root from the top bit down, stopping at 8, so the
            // result is rounded down to a multiple of 8.
            int64_t b = 0;
            for (; c >= 8; c >>= 1) {
                b |= c;
                if (len < b * b)
                    b &= ~c;
            }
            blen = b > BLOCK_SIZE_DEFAULT ? b : BLOCK_SIZE_DEFAULT;
        }
    }
    *blength = (int32_t)blen;

    int32_t s2;
    if (protocol_version < 27)
        s2 = s2length_default;
    else if (s2length_default == STRONG_SUM_MAX)
        s2 = STRONG_SUM_MAX;
    else {
        int32_t b = 10;
        for (int64_t l = len; l >>= 1;)
            b += 2;
        for (int64_t c = blen; (c >>= 1) && b;)
            b--;
        // For len 1000000 and blen 1000, b is 10 + 38 - 9 = 39, so this gives 1 and the minimum
        // below applies.
        s2 = (b - 24) / 8;
        if (s2 < s2length_default)
            s2 = s2length_default;
        if (s2 > STRONG_SUM_MAX)
            s2 = STRONG_SUM_MAX;
    }
    *s2length = s2;

    // A block length from --block-size is the caller's; never divide by 0.
    if (blen <= 0) {
        *count = len ? -1 : 0;
        *rem = 0;
        return;
    }
    int64_t r = len % blen;
    // A partial last block counts as one: 1500 bytes in blocks of 700 give 3, with r = 100.
    int64_t n = len / blen + (r ? 1 : 0);
    *rem = (int32_t)r;
    *count = n == (int64_t)(int32_t)n ? (int32_t)n : -1;
}

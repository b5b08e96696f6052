#include "runtime/checksum.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/option_settings.h"
#include "protocol/protocol_state.h"
#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/guarded.h"
#include "runtime/md4.h"
#include "runtime/md5.h"
#include "transfer/filemap.h"

namespace {

constexpr int32_t CSUM_CHUNK = 64; // MD4 sees only whole pieces of this size until the end
constexpr int32_t WHOLE_FILE_WINDOW = 262144;
constexpr int32_t WHOLE_FILE_STEP = 65536; // bytes mapped per step; a multiple of CSUM_CHUNK

// The running sum: one MD4 or MD5 context, and below protocol 30 the bytes
// not yet fed to MD4 (it must only see whole pieces until the end).
struct sum_context {
    int use_md5;
    md4_context md4;
    md5_context md5;
    unsigned char held[CSUM_CHUNK];
};
sum_context sum_ctx;
int32_t sum_residue;

// Below protocol 30 a block and its seed are fed to MD4 from one buffer.
unsigned char* seeded_block_buf;
size_t seeded_block_size;

#if defined(__SSE2__)
uint32_t lane_sum(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return (uint32_t)_mm_cvtsi128_si32(v);
}
#endif

void store_seed(unsigned char* p, int32_t seed)
{
    store_le32(p, (uint32_t)seed);
}

// Feeds MD4 the way the older protocols do: whole pieces, then the tail in
// one more feed when it is not empty or the protocol pads every message.
void md4_feed_message(md4_context* ctx, const unsigned char* p, size_t len)
{
    size_t whole = len & ~(size_t)(CSUM_CHUNK - 1);
    if (whole)
        md4_feed(ctx, p, whole);
    if (len > whole || protocol_version >= 27)
        md4_feed(ctx, p + whole, len - whole);
}

} // namespace

uint32_t get_rolling_checksum(const void* buf, int32_t len)
{
    assert(len >= 0);
    const signed char* p = (const signed char*)buf;
    // s1 and s2 are kept modulo 2^32; only their low 16 bits are used. Over a
    // run of k bytes, s2 grows by k * s1 plus the bytes weighted k, k-1 .. 1.
    uint32_t s1 = 0, s2 = 0;
    int32_t i = 0;
#if defined(__SSE2__)
    if (len >= 16) {
        // Runs of 16 bytes, sign-extended to 16-bit lanes: per run, the plain
        // sum goes to s1, the weighted sum to s2, and s2 also gains 16 times
        // s1 as it stood before the run (summed in prior, multiplied at the end).
        const __m128i ones = _mm_set1_epi16(1);
        const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i v_s1 = _mm_setzero_si128(), v_prior = _mm_setzero_si128(), v_w = _mm_setzero_si128();
        for (; i + 16 <= len; i += 16) {
            __m128i v = _mm_loadu_si128((const __m128i*)(p + i));
            __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
            __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
            v_prior = _mm_add_epi32(v_prior, v_s1);
            v_s1 = _mm_add_epi32(v_s1, _mm_madd_epi16(_mm_add_epi16(lo, hi), ones));
            v_w = _mm_add_epi32(v_w, _mm_add_epi32(_mm_madd_epi16(lo, w_lo), _mm_madd_epi16(hi, w_hi)));
        }
        s1 = lane_sum(v_s1);
        s2 = 16 * lane_sum(v_prior) + lane_sum(v_w);
    }
#endif
    for (; i + 4 <= len; i += 4) {
        s2 += 4 * (s1 + p[i]) + 3 * p[i + 1] + 2 * p[i + 2] + p[i + 3];
        s1 += p[i] + p[i + 1] + p[i + 2] + p[i + 3];
    }
    for (; i < len; i++) {
        s1 += p[i];
        s2 += s1;
    }
    return (s1 & 0xffff) + (s2 << 16);
}

void get_checksum2(const void* buf, int32_t len, unsigned char* sum)
{
    assert(len >= 0);
    if (protocol_version >= 30) {
        md5_context ctx;
        md5_init(&ctx);
        md5_feed(&ctx, buf, (size_t)len);
        if (checksum_seed) {
            unsigned char seed[4];
            store_seed(seed, checksum_seed);
            md5_feed(&ctx, seed, 4);
        }
        md5_digest(&ctx, sum);
        return;
    }

    size_t need = (size_t)len + 4;
    if (need > seeded_block_size) {
        free(seeded_block_buf);
        seeded_block_buf = (unsigned char*)alloc_array_checked(need, 1, 0);
        if (!seeded_block_buf) {
            seeded_block_size = 0;
            exit_out_of_memory("get_checksum2");
        }
        seeded_block_size = need;
    }
    size_t n = (size_t)len;
    if (len)
        memcpy(seeded_block_buf, buf, n);
    if (checksum_seed) {
        store_seed(seeded_block_buf + n, checksum_seed);
        n += 4;
    }
    md4_context ctx;
    md4_init(&ctx);
    md4_feed_message(&ctx, seeded_block_buf, n);
    md4_digest(&ctx, sum);
}

void checksum_whole_file(const char* fname, const struct stat* st, unsigned char* sum)
{
    memset(sum, 0, SUM_LENGTH);
    int fd = guarded_open(fname, O_RDONLY, 0);
    if (fd < 0)
        return;

    int64_t len = st->st_size;
    file_map* map = map_file(fd, len, WHOLE_FILE_WINDOW, CSUM_CHUNK);
    int64_t whole = len & ~(int64_t)(CSUM_CHUNK - 1);
    int32_t tail = (int32_t)(len - whole);

    if (protocol_version >= 30) {
        md5_context ctx;
        md5_init(&ctx);
        for (int64_t i = 0; i < whole; i += WHOLE_FILE_STEP) {
            int32_t n = whole - i < WHOLE_FILE_STEP ? (int32_t)(whole - i) : WHOLE_FILE_STEP;
            md5_feed(&ctx, map_ptr(map, i, n), (size_t)n);
        }
        if (tail)
            md5_feed(&ctx, map_ptr(map, whole, tail), (size_t)tail);
        md5_digest(&ctx, sum);
    } else {
        md4_context ctx;
        md4_init(&ctx);
        for (int64_t i = 0; i < whole; i += WHOLE_FILE_STEP) {
            int32_t n = whole - i < WHOLE_FILE_STEP ? (int32_t)(whole - i) : WHOLE_FILE_STEP;
            md4_feed(&ctx, map_ptr(map, i, n), (size_t)n);
        }
        if (tail || protocol_version >= 27)
            md4_feed(&ctx, tail ? map_ptr(map, whole, tail) : nullptr, (size_t)tail);
        md4_digest(&ctx, sum);
    }

    close(fd);
    release_file_map(map);
}

void sum_stream_begin(int32_t seed)
{
    memset(&sum_ctx, 0, sizeof sum_ctx);
    sum_ctx.use_md5 = protocol_version >= 30;
    sum_residue = 0;
    if (sum_ctx.use_md5) {
        md5_init(&sum_ctx.md5);
        return;
    }
    md4_init(&sum_ctx.md4);
    unsigned char s[4];
    store_seed(s, seed);
    sum_stream_update(s, 4);
}

void sum_stream_update(const void* buf, int32_t len)
{
    assert(len >= 0);
    if (sum_ctx.use_md5) {
        md5_feed(&sum_ctx.md5, buf, (size_t)len);
        return;
    }
    const unsigned char* p = (const unsigned char*)buf;
    if (sum_residue + len < CSUM_CHUNK) {
        if (len)
            memcpy(sum_ctx.held + sum_residue, p, (size_t)len);
        sum_residue += len;
        return;
    }
    if (sum_residue) {
        int32_t take = CSUM_CHUNK - sum_residue;
        memcpy(sum_ctx.held + sum_residue, p, (size_t)take);
        md4_feed(&sum_ctx.md4, sum_ctx.held, CSUM_CHUNK);
        p += take;
        len -= take;
    }
    int32_t whole = len & ~(CSUM_CHUNK - 1);
    if (whole)
        md4_feed(&sum_ctx.md4, p, (size_t)whole);
    sum_residue = len - whole;
    if (sum_residue)
        memcpy(sum_ctx.held, p + whole, (size_t)sum_residue);
}

int sum_stream_finish(unsigned char* sum)
{
    if (sum_ctx.use_md5) {
        md5_digest(&sum_ctx.md5, sum);
        return SUM_LENGTH;
    }
    if (sum_residue || protocol_version >= 27)
        md4_feed(&sum_ctx.md4, sum_ctx.held, (size_t)sum_residue);
    md4_digest(&sum_ctx.md4, sum);
    return SUM_LENGTH;
}

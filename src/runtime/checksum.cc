#include "runtime/checksum.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/filemap.h"
#include "runtime/guarded.h"
#include "runtime/md4.h"
#include "runtime/md5.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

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

// Feeds the running sum directly; below protocol 30 whole pieces of
// CSUM_CHUNK go to MD4 and the rest waits in held.
void feed_stream(const unsigned char* p, int32_t len)
{
    if (sum_ctx.use_md5) {
        md5_feed(&sum_ctx.md5, p, (size_t)len);
        return;
    }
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

// The helper thread that runs feed_stream for the stream of a large file, so
// the digest overlaps the caller's reading and writing. The caller copies the
// data into a ring and goes on; the helper takes it out in order. Everything
// here is plain static data that is never freed or destroyed: the exit routine
// may end the process at any moment, with the helper in the middle of a feed
// or asleep, and nothing on the exit path waits for it.
constexpr size_t SUM_RING_SIZE = 4 << 20;
constexpr size_t SUM_WORKER_SPAN = 256 << 10; // most bytes the helper feeds between looks at the ring
constexpr size_t SUM_WAKE_BYTES = 128 << 10; // bytes queued before a sleeping helper is woken
constexpr size_t SUM_ROOM_BYTES = SUM_RING_SIZE / 4; // room made before a blocked caller is woken

struct sum_worker_state {
    pthread_mutex_t lock;
    pthread_cond_t have_data; // the helper sleeps on it
    pthread_cond_t have_room; // the caller sleeps on it: room in the ring, or all digested
    unsigned char* ring;
    uint64_t put; // bytes ever queued (advanced by the caller)
    uint64_t taken; // bytes ever digested (advanced by the helper)
    int helper_asleep;
    int caller_asleep;
    int draining; // the caller waits for everything queued to be digested
    int started; // 1 while the helper runs in this process, -1 when it cannot be had
};
sum_worker_state worker = { PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    nullptr, 0, 0, 0, 0, 0, 0 };
int sum_on_worker; // the current stream's data goes through the helper
int atfork_registered;

void* worker_main(void*)
{
    pthread_mutex_lock(&worker.lock);
    for (;;) {
        size_t queued = (size_t)(worker.put - worker.taken);
        if (queued == 0 || (queued < SUM_WAKE_BYTES && !worker.draining)) {
            worker.helper_asleep = 1;
            pthread_cond_wait(&worker.have_data, &worker.lock);
            worker.helper_asleep = 0;
            continue;
        }
        size_t at = (size_t)(worker.taken % SUM_RING_SIZE);
        size_t n = queued;
        if (n > SUM_RING_SIZE - at)
            n = SUM_RING_SIZE - at;
        if (n > SUM_WORKER_SPAN)
            n = SUM_WORKER_SPAN;
        pthread_mutex_unlock(&worker.lock);
        feed_stream(worker.ring + at, (int32_t)n);
        pthread_mutex_lock(&worker.lock);
        worker.taken += n;
        if (worker.caller_asleep
            && (worker.put == worker.taken
                || SUM_RING_SIZE - (size_t)(worker.put - worker.taken) >= SUM_ROOM_BYTES))
            pthread_cond_signal(&worker.have_room);
    }
    return nullptr;
}

// A forked child has no helper: its copy of the state starts over, with fresh
// locks (the helper may have held one at the fork).
void worker_after_fork_child()
{
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    worker.lock = lock;
    worker.have_data = cond;
    worker.have_room = cond;
    worker.put = worker.taken = 0;
    worker.helper_asleep = worker.caller_asleep = worker.draining = 0;
    if (worker.started > 0)
        worker.started = 0;
    sum_on_worker = 0;
}

// Starts the helper the first time it is wanted; 0 when there is none (then
// the caller digests the data itself).
int start_worker()
{
    if (worker.started)
        return worker.started > 0;
    worker.started = -1;
    if (!worker.ring) {
        worker.ring = (unsigned char*)malloc(SUM_RING_SIZE);
        if (!worker.ring)
            return 0;
    }
    if (!atfork_registered) {
        if (pthread_atfork(nullptr, nullptr, worker_after_fork_child) != 0)
            return 0;
        atfork_registered = 1;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Signals stay with the main thread: the helper starts with all blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, worker_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return 0;
    worker.started = 1;
    return 1;
}

void put_on_worker(const unsigned char* p, size_t len)
{
    pthread_mutex_lock(&worker.lock);
    while (len) {
        size_t room = SUM_RING_SIZE - (size_t)(worker.put - worker.taken);
        if (room == 0) {
            worker.caller_asleep = 1;
            if (worker.helper_asleep)
                pthread_cond_signal(&worker.have_data);
            pthread_cond_wait(&worker.have_room, &worker.lock);
            worker.caller_asleep = 0;
            continue;
        }
        size_t at = (size_t)(worker.put % SUM_RING_SIZE);
        size_t n = len;
        if (n > room)
            n = room;
        if (n > SUM_RING_SIZE - at)
            n = SUM_RING_SIZE - at;
        // Only this thread writes the free part of the ring.
        pthread_mutex_unlock(&worker.lock);
        memcpy(worker.ring + at, p, n);
        pthread_mutex_lock(&worker.lock);
        worker.put += n;
        p += n;
        len -= n;
        if (worker.helper_asleep && (size_t)(worker.put - worker.taken) >= SUM_WAKE_BYTES)
            pthread_cond_signal(&worker.have_data);
    }
    pthread_mutex_unlock(&worker.lock);
}

// Returns once the helper has digested everything queued and is idle.
void wait_worker_drained()
{
    pthread_mutex_lock(&worker.lock);
    worker.draining = 1;
    while (worker.put != worker.taken) {
        if (worker.helper_asleep)
            pthread_cond_signal(&worker.have_data);
        worker.caller_asleep = 1;
        pthread_cond_wait(&worker.have_room, &worker.lock);
        worker.caller_asleep = 0;
    }
    worker.draining = 0;
    pthread_mutex_unlock(&worker.lock);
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
    sum_stream_begin_sized(seed, 0);
}

void sum_stream_begin_sized(int32_t seed, int64_t size)
{
    if (sum_on_worker) {
        // An unfinished stream of the helper: let it go idle before the
        // state it works on is reset.
        wait_worker_drained();
        sum_on_worker = 0;
    }
    memset(&sum_ctx, 0, sizeof sum_ctx);
    sum_ctx.use_md5 = protocol_version >= 30;
    sum_residue = 0;
    if (sum_ctx.use_md5) {
        md5_init(&sum_ctx.md5);
    } else {
        md4_init(&sum_ctx.md4);
        unsigned char s[4];
        store_seed(s, seed);
        feed_stream(s, 4);
    }
    if (size >= SUM_WORKER_MIN_SIZE && start_worker())
        sum_on_worker = 1;
}

void sum_stream_update(const void* buf, int32_t len)
{
    assert(len >= 0);
    if (sum_on_worker)
        put_on_worker((const unsigned char*)buf, (size_t)len);
    else
        feed_stream((const unsigned char*)buf, len);
}

int sum_stream_on_worker()
{
    return sum_on_worker;
}

int sum_stream_finish(unsigned char* sum)
{
    if (sum_on_worker) {
        wait_worker_drained();
        sum_on_worker = 0;
    }
    if (sum_ctx.use_md5) {
        md5_digest(&sum_ctx.md5, sum);
        return SUM_LENGTH;
    }
    if (sum_residue || protocol_version >= 27)
        md4_feed(&sum_ctx.md4, sum_ctx.held, (size_t)sum_residue);
    md4_digest(&sum_ctx.md4, sum);
    return SUM_LENGTH;
}

#include "transfer/match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/random.h>
#include <unistd.h>

#include "protocol/engine.h"
#include "protocol/io.h"
#include "runtime/checksum.h"
#include "runtime/exit.h"
#include "runtime/filemap.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/stats.h"
#include "transfer/item_output.h"
#include "transfer/progress.h"
#include "transfer/token.h"

int basis_updated_in_place = 0;

match_token_fn match_token_writer = send_token;

static int32_t* hash_table; // bucket heads, -1 for an empty bucket
static int32_t hash_alloc_size;
static int32_t tablesize;

// Blocks with one weak sum and one length form a group: a position's weak sum
// and window length name at most one group, so that is all a position has to
// find. Groups are found through their own table, whose bucket is taken with
// a multiplier drawn at random once per process: a receiver cannot choose
// weak sums that all land in one bucket. A group lists its members twice:
// by_index from the highest index down (the order of the bucket chain), and
// by_strong sorted by strong sum, from the highest index down within one
// strong sum, so the block a window's strong sum names is a binary search
// away however many members share the weak sum.
struct match_group {
    uint32_t sum1;
    int32_t len;
    int32_t begin; // the members are by_index[begin, begin + size), and likewise by_strong
    int32_t size;
    int32_t next; // next group in the same bucket, -1 at the end
    int32_t fill; // while the groups are built: where the next member goes
    int64_t seen_at; // the last position whose window no member's strong sum matched, or -1
};

static match_group* groups;
static int32_t* group_table;
static int32_t* by_index;
static int32_t* by_strong;
static int32_t* strong_skip; // in place: members passed over at the start of a strong-sum run
static size_t groups_alloc, group_table_alloc, index_alloc, strong_alloc, skip_alloc;
static int group_shift; // 64 - log2 of the group table's size
static uint64_t group_key; // odd; 0 until first drawn

static int64_t last_match;
static int64_t false_alarms, hash_hits, matches;
static int64_t file_literal; // literal bytes of the current file

static int64_t total_false_alarms, total_hash_hits, total_matches;
static match_work work; // for tests: what the search cost

static inline uint32_t bucket_of(uint32_t sum)
{
    if (tablesize == 65536)
        return ((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
    return sum % (uint32_t)tablesize;
}

static void draw_group_key()
{
    uint64_t key = 0;
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) != (ssize_t)sizeof key) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        key = (uint64_t)now.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)now.tv_sec
            ^ ((uint64_t)getpid() << 32);
    }
    group_key = key | 1;
}

static inline uint32_t group_bucket(uint32_t sum1)
{
    return (uint32_t)(((uint64_t)sum1 * group_key) >> group_shift);
}

// Grows an array kept for the whole run to hold at least want elements.
template <typename T> static void reserve_array(T** array, size_t* alloc, size_t want)
{
    if (want <= *alloc)
        return;
    free(*array);
    *array = (T*)malloc(sizeof(T) * want);
    if (!*array)
        exit_out_of_memory("build_hash_table");
    *alloc = want;
}

static bool overwritten(const block_sum* b, int64_t offset)
{
    return basis_updated_in_place && b->offset < offset && !(b->flags & BLOCK_SAME_OFFSET);
}

static void build_groups(block_sum_header* s)
{
    const size_t count = (size_t)s->count;
    size_t table_size = 16;
    int bits = 4;
    while (table_size < count) {
        table_size <<= 1;
        bits++;
    }
    if (!group_key)
        draw_group_key();
    group_shift = 64 - bits;
    reserve_array(&group_table, &group_table_alloc, table_size);
    reserve_array(&groups, &groups_alloc, count);
    reserve_array(&by_index, &index_alloc, count);
    reserve_array(&by_strong, &strong_alloc, count);
    memset(group_table, 0xFF, sizeof(int32_t) * table_size);

    int32_t ngroups = 0;
    for (int32_t i = 0; i < s->count; i++) {
        const block_sum* b = &s->sums[i];
        int32_t* head = &group_table[group_bucket(b->sum1)];
        int32_t g = *head;
        while (g >= 0 && (groups[g].sum1 != b->sum1 || groups[g].len != b->len))
            g = groups[g].next;
        if (g < 0) {
            g = ngroups++;
            groups[g] = { b->sum1, b->len, 0, 0, *head, 0, -1 };
            *head = g;
        }
        groups[g].size++;
        by_strong[i] = g; // for now: the group of block i
    }
    int32_t begin = 0;
    for (int32_t g = 0; g < ngroups; g++) {
        groups[g].begin = begin;
        groups[g].fill = begin;
        begin += groups[g].size;
    }
    for (int32_t i = s->count - 1; i >= 0; i--)
        by_index[groups[by_strong[i]].fill++] = i;
    memcpy(by_strong, by_index, sizeof(int32_t) * count);
    const size_t n2 = (size_t)s->s2length;
    for (int32_t g = 0; g < ngroups; g++) {
        if (groups[g].size > 1) {
            std::stable_sort(by_strong + groups[g].begin, by_strong + groups[g].begin + groups[g].size,
                [s, n2](int32_t a, int32_t b) { return memcmp(s->sums[a].sum2, s->sums[b].sum2, n2) < 0; });
        }
    }
    if (basis_updated_in_place) {
        reserve_array(&strong_skip, &skip_alloc, count);
        memset(strong_skip, 0, sizeof(int32_t) * count);
    }
}

static match_group* find_group(uint32_t sum, int32_t l)
{
    for (int32_t g = group_table[group_bucket(sum)]; g >= 0; g = groups[g].next) {
        work.probes++;
        if (groups[g].sum1 == sum && groups[g].len == l)
            return &groups[g];
    }
    return nullptr;
}

// The highest-index member whose strong sum is sum2 (in place: that the
// receiver has not overwritten yet), or -1.
static int32_t find_strong(
    const block_sum_header* s, const match_group* g, int64_t offset, const unsigned char* sum2)
{
    const size_t n2 = (size_t)s->s2length;
    const int32_t* first = by_strong + g->begin;
    const int32_t* last = first + g->size;
    const int32_t* p = first;
    if (g->size > 1)
        p = std::lower_bound(first, last, sum2, [s, n2](int32_t m, const unsigned char* key) {
            work.probes++;
            return memcmp(s->sums[m].sum2, key, n2) < 0;
        });
    work.probes++;
    if (p == last || memcmp(s->sums[*p].sum2, sum2, n2) != 0)
        return -1;
    if (!basis_updated_in_place)
        return *p;
    // An overwritten block stays overwritten: skip it for good.
    int32_t* skip = &strong_skip[p - by_strong];
    const int32_t* q = p + *skip;
    while (q < last && memcmp(s->sums[*q].sum2, sum2, n2) == 0 && overwritten(&s->sums[*q], offset)) {
        work.probes++;
        q++;
    }
    *skip = (int32_t)(q - p);
    if (q == last || memcmp(s->sums[*q].sum2, sum2, n2) != 0)
        return -1;
    return *q;
}

// Windows found equal to earlier ones: the bytes in [rep_from, rep_to) each
// equal the byte rep_dist before them (rep_dist 0: none known). Data that
// repeats with a period (a run of one byte value has period 1) is compared
// once per byte however many groups its windows visit.
static int64_t rep_dist, rep_from, rep_to;

// Whether the window at offset holds the bytes of the group's last window
// that matched nothing; on a yes it becomes the group's last window.
static bool same_as_seen(file_map* window, match_group* g, int64_t offset, int32_t l)
{
    if (g->seen_at < last_match || g->seen_at >= offset)
        return false;
    const int64_t d = offset - g->seen_at;
    if (d + l > INT32_MAX)
        return false;
    work.probes++;
    if (d == rep_dist && rep_from <= offset && offset <= rep_to) {
        if (offset + l > rep_to) {
            const int64_t n = offset + l - rep_to;
            const char* p = map_ptr(window, rep_to - d, (int32_t)(d + n));
            work.bytes += n;
            if (memcmp(p + d, p, (size_t)n) != 0) {
                rep_dist = 0;
                return false;
            }
            rep_to = offset + l;
        }
    } else {
        const char* p = map_ptr(window, g->seen_at, (int32_t)(d + l));
        work.bytes += l;
        if (memcmp(p, p + d, (size_t)l) != 0)
            return false;
        rep_dist = d;
        rep_from = offset;
        rep_to = offset + l;
    }
    g->seen_at = offset;
    return true;
}

// The block the window at offset matches among the group's members, or -1:
// the window's strong sum is computed here, at most once, into sum2; a window
// equal to the group's last window that matched nothing is not summed again.
// Counts the members passed over as false alarms.
static int32_t pick_block(const block_sum_header* s, match_group* g, file_map* window, int64_t offset,
    int32_t l, unsigned char* sum2)
{
    int32_t i = -1;
    if (!same_as_seen(window, g, offset, l)) {
        get_checksum2(map_ptr(window, offset, l), l, sum2);
        work.strong_sums++;
        work.bytes += l;
        i = find_strong(s, g, offset, sum2);
        if (i < 0)
            g->seen_at = offset;
    }
    const int32_t* first = by_index + g->begin;
    int32_t above = i < 0
        ? g->size
        : (int32_t)(std::lower_bound(first, first + g->size, i, std::greater<int32_t>()) - first);
    false_alarms += above;
    if (DEBUG_GTE(DELTASUM, 3)) {
        for (int32_t j = 0; j < g->size && j <= above; j++) {
            if (!overwritten(&s->sums[first[j]], offset))
                log_printf(LOGCODE_INFO, "potential match at %s i=%ld sum=%08x\n",
                    format_big_int(offset, 0, nullptr), (long)first[j], g->sum1);
        }
    }
    return i;
}

void build_hash_table(block_sum_header* s)
{
    int64_t want = (int64_t)(s->count / 8) * 10 + 11;
    if (want < 65536)
        want = 65536;
    tablesize = (int32_t)want;
    if (tablesize > hash_alloc_size || tablesize < hash_alloc_size - 16384) {
        free(hash_table);
        hash_table = (int32_t*)malloc(sizeof(int32_t) * (size_t)tablesize);
        if (!hash_table)
            exit_out_of_memory("build_hash_table");
        hash_alloc_size = tablesize;
    }
    memset(hash_table, 0xFF, sizeof(int32_t) * (size_t)tablesize);
    for (int32_t i = 0; i < s->count; i++) {
        uint32_t key = bucket_of(s->sums[i].sum1);
        s->sums[i].chain = hash_table[key];
        hash_table[key] = i;
    }
    build_groups(s);
}

void emit_match(int f, block_sum_header* s, file_map* window, int64_t offset, int32_t token)
{
    int32_t n = (int32_t)(offset - last_match);
    int32_t toklen = token >= 0 ? s->sums[token].len : 0;

    if (token >= 0 && DEBUG_GTE(DELTASUM, 2)) {
        log_printf(LOGCODE_INFO, "match at %s last_match=%s j=%d len=%ld n=%ld\n",
            format_big_int(offset, 0, nullptr), format_big_int(last_match, 0, nullptr), token, (long)toklen,
            (long)n);
    }
    match_token_writer(f, token, window, last_match, n, toklen);
    file_literal += n;
    if (token >= 0) {
        stats.matched_bytes += toklen;
        n += toklen;
    }
    for (int32_t j = 0; j < n; j += MATCH_CHUNK_SIZE) {
        int32_t n1 = n - j < MATCH_CHUNK_SIZE ? n - j : MATCH_CHUNK_SIZE;
        sum_stream_update(map_ptr(window, last_match + j, n1), n1);
    }
    last_match = token >= 0 ? offset + toklen : offset;
    if (window && INFO_GTE(PROGRESS, 1))
        update_progress(last_match, window->file_size);
    // Matched blocks cost a few output bytes each: the tokens of gigabytes
    // can sit in the output buffer for longer than the time-out.
    keepalive_while_busy(n);
}

void search_block_matches(int f, block_sum_header* s, file_map* window, int64_t len)
{
    const int32_t blength = s->blength;
    int32_t k = len < blength ? (int32_t)len : blength;
    const char* map = map_ptr(window, 0, k);
    uint32_t sum = get_rolling_checksum(map, k);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    unsigned char sum2[SUM_LENGTH];
    rep_dist = 0;

    if (DEBUG_GTE(DELTASUM, 2))
        log_printf(
            LOGCODE_INFO, "hash search b=%ld len=%s\n", (long)blength, format_big_int(len, 0, nullptr));
    if (DEBUG_GTE(DELTASUM, 3))
        log_printf(LOGCODE_INFO, "sum=%.8x k=%ld\n", sum, (long)k);

    int32_t want_i = 0;
    int64_t aligned_offset = 0;
    int32_t aligned_i = 0;
    int64_t offset = 0;
    const int64_t end = len + 1 - s->sums[s->count - 1].len;

    if (DEBUG_GTE(DELTASUM, 3))
        log_printf(LOGCODE_INFO, "hash search s->blength=%ld len=%s count=%s\n", (long)blength,
            format_big_int(len, 0, nullptr), format_big_int(s->count, 0, nullptr));

    do {
        if (DEBUG_GTE(DELTASUM, 4))
            log_printf(LOGCODE_INFO, "offset=%s sum=%04x%04x\n", format_big_int(offset, 0, nullptr),
                s2 & 0xFFFF, s1 & 0xFFFF);
        sum = (s1 & 0xFFFF) | (s2 << 16);
        if (hash_table[bucket_of(sum)] >= 0) {
            hash_hits++;
            const int32_t l = len - offset < blength ? (int32_t)(len - offset) : blength;
            match_group* g = find_group(sum, l);
            int32_t i = g ? pick_block(s, g, window, offset, l, sum2) : -1;
            if (i >= 0) {
                if (basis_updated_in_place) {
                    while (aligned_offset < offset) {
                        aligned_offset += blength;
                        aligned_i++;
                    }
                    if ((offset == aligned_offset || (sum == 0 && l == blength && aligned_offset + l <= len))
                        && aligned_i < s->count) {
                        bool usable = true;
                        if (i != aligned_i) {
                            const block_sum* a = &s->sums[aligned_i];
                            if (sum != a->sum1 || l != a->len
                                || memcmp(sum2, a->sum2, (size_t)s->s2length) != 0)
                                usable = false;
                            else
                                i = aligned_i;
                        }
                        if (usable && offset != aligned_offset) {
                            // A zero run seen before the aligned block: check
                            // the data at the aligned offset instead.
                            int64_t backlog = (uint32_t)(aligned_offset - last_match);
                            if (aligned_offset < last_match)
                                backlog = 0;
                            const char* am
                                = map_ptr(window, aligned_offset - backlog, (int32_t)(l + backlog)) + backlog;
                            sum = get_rolling_checksum(am, l);
                            if (sum != s->sums[i].sum1)
                                usable = false;
                            else {
                                get_checksum2(am, l, sum2);
                                work.strong_sums++;
                                work.bytes += l;
                                if (memcmp(sum2, s->sums[i].sum2, (size_t)s->s2length) != 0)
                                    usable = false;
                                else
                                    offset = aligned_offset;
                            }
                        }
                        if (usable) {
                            s->sums[i].flags |= BLOCK_SAME_OFFSET;
                            want_i = i;
                        }
                    }
                }

                if (i != want_i && want_i < s->count) {
                    const block_sum* w = &s->sums[want_i];
                    if ((!basis_updated_in_place || w->offset >= offset || (w->flags & BLOCK_SAME_OFFSET))
                        && sum == w->sum1 && memcmp(sum2, w->sum2, (size_t)s->s2length) == 0)
                        i = want_i;
                }
                want_i = i + 1;

                emit_match(f, s, window, offset, i);
                offset += s->sums[i].len - 1;
                k = len - offset < blength ? (int32_t)(len - offset) : blength;
                map = map_ptr(window, offset, k);
                sum = get_rolling_checksum(map, k);
                s1 = sum & 0xFFFF;
                s2 = sum >> 16;
                matches++;
            }
        }

        // Slide the window one byte: drop the byte at offset, add the byte k
        // further on (or shrink k at the end of the file).
        int64_t backlog = offset - last_match;
        if (backlog < 0)
            backlog = 0;
        backlog = (uint32_t)backlog;
        int32_t more = offset + k < len ? 1 : 0;
        map = map_ptr(window, offset - backlog, (int32_t)(k + more + backlog)) + backlog;
        int32_t b0 = (signed char)map[0];
        s1 -= (uint32_t)b0;
        s2 -= (uint32_t)k * (uint32_t)b0;
        if (more) {
            s1 += (uint32_t)(int32_t)(signed char)map[k];
            s2 += s1;
        } else {
            k--;
        }

        if (backlog >= blength + MATCH_CHUNK_SIZE && end - offset > MATCH_CHUNK_SIZE)
            emit_match(f, s, window, offset - blength, -2);
    } while (++offset < end);

    emit_match(f, s, window, len, -1);
    map_ptr(window, len - 1, 1);
}

void match_sums(int f, block_sum_header* s, file_map* window, int64_t len)
{
    last_match = 0;
    false_alarms = hash_hits = matches = 0;
    file_literal = 0;
    sum_stream_begin_sized(checksum_seed, len);

    if (append_mode > 0) {
        // A source now shorter than what the receiver has sends nothing: the
        // checksum then fails and the redo rewrites the file.
        int64_t have = s->flength < len ? s->flength : len;
        if (have < 0)
            have = 0;
        if (append_mode == 2) {
            for (int64_t j = 0; j < have; j += MATCH_CHUNK_SIZE) {
                int32_t n1 = have - j < MATCH_CHUNK_SIZE ? (int32_t)(have - j) : MATCH_CHUNK_SIZE;
                if (window && INFO_GTE(PROGRESS, 1))
                    update_progress(j, len);
                sum_stream_update(map_ptr(window, j, n1), n1);
            }
        }
        last_match = have;
        s->count = 0;
    }

    if (len > 0 && s->count > 0) {
        build_hash_table(s);
        if (DEBUG_GTE(DELTASUM, 2))
            log_printf(LOGCODE_INFO, "built hash table\n");
        search_block_matches(f, s, window, len);
        if (DEBUG_GTE(DELTASUM, 2))
            log_printf(LOGCODE_INFO, "done hash search\n");
    } else {
        for (int64_t j = last_match + MATCH_CHUNK_SIZE; j < len; j += MATCH_CHUNK_SIZE)
            emit_match(f, s, window, j, -2);
        emit_match(f, s, window, len, -1);
    }

    if (sum_stream_finish(last_file_sum) != checksum_len)
        exit_buffer_overflow("checksum_len");

    if (window && window->read_status != 0) {
        // Send a checksum that cannot match the data, so the receiver's check
        // fails and the file is requested again.
        bool all_zero = true;
        for (int j = 0; j < checksum_len; j++)
            all_zero = all_zero && last_file_sum[j] == 0;
        memset(last_file_sum, 0, sizeof last_file_sum);
        if (all_zero)
            last_file_sum[checksum_len - 1] = 1;
    }

    if (DEBUG_GTE(DELTASUM, 2))
        log_printf(LOGCODE_INFO, "sending file_sum\n");
    write_bytes(f, (const char*)last_file_sum, (size_t)checksum_len);
    if (DEBUG_GTE(DELTASUM, 2))
        log_printf(LOGCODE_INFO, "false_alarms=%lld hash_hits=%lld matches=%lld\n", (long long)false_alarms,
            (long long)hash_hits, (long long)matches);

    total_hash_hits += hash_hits;
    total_false_alarms += false_alarms;
    total_matches += matches;
    stats.literal_bytes += file_literal;
}

void report_match_totals()
{
    if (DEBUG_GTE(DELTASUM, 1)) {
        log_printf(LOGCODE_INFO, "total: matches=%lld  hash_hits=%lld  false_alarms=%lld data=%s\n",
            (long long)total_matches, (long long)total_hash_hits, (long long)total_false_alarms,
            format_big_int(stats.literal_bytes, 0, nullptr));
    }
}

void reset_match_state()
{
    free(hash_table);
    hash_table = nullptr;
    hash_alloc_size = tablesize = 0;
    last_match = 0;
    false_alarms = hash_hits = matches = 0;
    file_literal = 0;
    total_false_alarms = total_hash_hits = total_matches = 0;
    work = {};
    rep_dist = rep_from = rep_to = 0;
    free(groups);
    free(group_table);
    free(by_index);
    free(by_strong);
    free(strong_skip);
    groups = nullptr;
    group_table = by_index = by_strong = strong_skip = nullptr;
    groups_alloc = group_table_alloc = index_alloc = strong_alloc = skip_alloc = 0;
    basis_updated_in_place = 0;
    match_token_writer = send_token;
}

match_work match_work_totals()
{
    return work;
}

int32_t match_table_size()
{
    return hash_alloc_size;
}

int32_t match_table_head(uint32_t key)
{
    return hash_table[key];
}

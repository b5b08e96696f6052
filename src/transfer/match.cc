#include "transfer/match.h"

#include <cstdlib>
#include <cstring>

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

static int64_t last_match;
static int32_t false_alarms, hash_hits, matches;
static int64_t file_literal; // literal bytes of the current file

static int64_t total_false_alarms, total_hash_hits, total_matches;

static inline uint32_t bucket_of(uint32_t sum)
{
    if (tablesize == 65536)
        return ((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
    return sum % (uint32_t)tablesize;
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
}

void search_block_matches(int f, block_sum_header* s, file_map* window, int64_t len)
{
    const int32_t blength = s->blength;
    int32_t k = len < blength ? (int32_t)len : blength;
    const char* map = map_ptr(window, 0, k);
    uint32_t sum = get_rolling_checksum(map, k);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    unsigned char sum2[SUM_LENGTH];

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
        int done_csum2 = 0;
        if (DEBUG_GTE(DELTASUM, 4))
            log_printf(LOGCODE_INFO, "offset=%s sum=%04x%04x\n", format_big_int(offset, 0, nullptr),
                s2 & 0xFFFF, s1 & 0xFFFF);
        sum = (s1 & 0xFFFF) | (s2 << 16);
        int32_t* link = &hash_table[bucket_of(sum)];
        if (*link >= 0) {
            hash_hits++;
            const int32_t l = len - offset < blength ? (int32_t)(len - offset) : blength;
            for (int32_t i = *link; i >= 0; i = *link) {
                block_sum* b = &s->sums[i];
                if (basis_updated_in_place && b->offset < offset && !(b->flags & BLOCK_SAME_OFFSET)) {
                    // The receiver has already overwritten this block's data.
                    *link = b->chain;
                    continue;
                }
                if (sum != b->sum1 || l != b->len) {
                    link = &b->chain;
                    continue;
                }
                if (DEBUG_GTE(DELTASUM, 3))
                    log_printf(LOGCODE_INFO, "potential match at %s i=%ld sum=%08x\n",
                        format_big_int(offset, 0, nullptr), (long)i, sum);
                if (!done_csum2) {
                    map = map_ptr(window, offset, l);
                    get_checksum2(map, l, sum2);
                    done_csum2 = 1;
                }
                if (memcmp(sum2, b->sum2, (size_t)s->s2length) != 0) {
                    false_alarms++;
                    link = &b->chain;
                    continue;
                }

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
                break;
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
        log_printf(
            LOGCODE_INFO, "false_alarms=%d hash_hits=%d matches=%d\n", false_alarms, hash_hits, matches);

    total_hash_hits += hash_hits;
    total_false_alarms += false_alarms;
    total_matches += matches;
    stats.literal_bytes += file_literal;
}

void report_match_totals()
{
    if (DEBUG_GTE(DELTASUM, 1)) {
        log_printf(LOGCODE_INFO, "total: matches=%d  hash_hits=%d  false_alarms=%d data=%s\n",
            (int)total_matches, (int)total_hash_hits, (int)total_false_alarms,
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
    basis_updated_in_place = 0;
    match_token_writer = send_token;
}

int32_t match_table_size()
{
    return hash_alloc_size;
}

int32_t match_table_head(uint32_t key)
{
    return hash_table[key];
}

// History-keeping deflate compressor: the sliding window, the hash chains,
// the block functions of each level and the stream entry points. The layout of
// the state follows the classic deflate design closely because the exact
// output depends on every detail of it: the window is 2 x w_size bytes and
// slides by w_size, the hash chains hold window positions, and symbols are
// buffered until the block is cut (see compressor_state.h).
#include "transfer/compressor.h"

#include <cstdlib>
#include <cstring>

#include "transfer/compressor_state.h"

namespace {

constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr unsigned TOO_FAR = 4096; // a 3-byte match farther than this is not worth it
constexpr unsigned WIN_INIT = MAX_MATCH;

constexpr int BUSY_STATE = 113;
constexpr int FINISH_STATE = 666;

enum block_state {
    need_more, // input or output ran out
    block_done, // a block was flushed
    finish_started, // the last block was flushed, output not all delivered
    finish_done, // the last block was flushed and delivered
};

// Block function of a level.
enum block_func : int {
    BLOCK_STORED = 0,
    BLOCK_FAST = 1, // take each match at once
    BLOCK_LAZY = 2, // look one position ahead before taking a match
};

struct config {
    uint16_t good_length; // reduce the lazy search above this match length
    uint16_t max_lazy; // lazy matcher: no lazy search above this; fast: max insert length
    uint16_t nice_length; // quit the search above this match length
    uint16_t max_chain;
    block_func func;
};

// Tuning per level (good, lazy, nice, chain).
const config configuration_table[10] = {
    { 0, 0, 0, 0, BLOCK_STORED },
    { 4, 4, 8, 4, BLOCK_FAST },
    { 4, 5, 16, 8, BLOCK_FAST },
    { 4, 6, 32, 32, BLOCK_FAST },
    { 4, 4, 16, 16, BLOCK_LAZY },
    { 8, 16, 32, 32, BLOCK_LAZY },
    { 8, 16, 128, 128, BLOCK_LAZY },
    { 8, 32, 128, 256, BLOCK_LAZY },
    { 32, 128, 258, 1024, BLOCK_LAZY },
    { 32, 258, 258, 4096, BLOCK_LAZY },
};

// Order of flush strength for the repeated-flush check; Z_BLOCK ranks between
// none and partial, Z_HISTORY_ONLY between sync and full.
inline int rank(int flush)
{
    return flush * 2 - (flush > 4 ? 9 : 0);
}

// Copies as much pending output as fits into the caller's buffer.
void flush_pending(deflate_stream* strm)
{
    deflate_state* s = strm->state;
    tr_flush_bits(s);
    uint64_t len = s->pending;
    if (len > strm->avail_out)
        len = strm->avail_out;
    if (len == 0)
        return;
    memcpy(strm->next_out, s->pending_buf + s->pending_out, len);
    strm->next_out += len;
    s->pending_out += len;
    strm->total_out += len;
    strm->avail_out -= (unsigned)len;
    s->pending -= len;
    if (s->pending == 0)
        s->pending_out = 0;
}

// ---- Window and match index ----

inline unsigned max_dist(const deflate_state* s)
{
    return s->w_size - MIN_LOOKAHEAD;
}

inline void update_hash(const deflate_state* s, unsigned& h, unsigned c)
{
    h = ((h << s->hash_shift) ^ c) & s->hash_mask;
}

// Enters the string at str into the hash chains; returns the previous head.
inline unsigned insert_string(deflate_state* s, unsigned str)
{
    update_hash(s, s->ins_h, s->window[str + (MIN_MATCH - 1)]);
    unsigned match_head = s->prev[str & s->w_mask] = s->head[s->ins_h];
    s->head[s->ins_h] = (uint16_t)str;
    return match_head;
}

void clear_hash(deflate_state* s)
{
    memset(s->head, 0, (size_t)s->hash_size * sizeof(uint16_t));
}

unsigned read_buf(deflate_stream* strm, uint8_t* buf, unsigned size)
{
    unsigned len = strm->avail_in;
    if (len > size)
        len = size;
    if (len == 0)
        return 0;
    strm->avail_in -= len;
    memcpy(buf, strm->next_in, len);
    strm->next_in += len;
    strm->total_in += len;
    return len;
}

void slide_hash(deflate_state* s)
{
    unsigned wsize = s->w_size;
    for (unsigned n = 0; n < s->hash_size; n++) {
        unsigned m = s->head[n];
        s->head[n] = (uint16_t)(m >= wsize ? m - wsize : 0);
    }
    for (unsigned n = 0; n < wsize; n++) {
        unsigned m = s->prev[n];
        s->prev[n] = (uint16_t)(m >= wsize ? m - wsize : 0);
    }
}

// Reads input into the window, sliding it down by w_size when strstart nears
// the top, and enters the bytes held back in `insert` into the hash once
// enough follow them.
void fill_window(deflate_state* s)
{
    unsigned wsize = s->w_size;
    do {
        unsigned more = (unsigned)(s->window_size - (uint64_t)s->lookahead - (uint64_t)s->strstart);
        if (s->strstart >= wsize + max_dist(s)) {
            memcpy(s->window, s->window + wsize, wsize - more);
            s->match_start -= wsize;
            s->strstart -= wsize;
            s->block_start -= (long)wsize;
            if (s->insert > s->strstart)
                s->insert = s->strstart;
            slide_hash(s);
            more += wsize;
        }
        if (s->strm->avail_in == 0)
            break;
        unsigned n = read_buf(s->strm, s->window + s->strstart + s->lookahead, more);
        s->lookahead += n;

        if (s->lookahead + s->insert >= (unsigned)MIN_MATCH) {
            unsigned str = s->strstart - s->insert;
            s->ins_h = s->window[str];
            update_hash(s, s->ins_h, s->window[str + 1]);
            while (s->insert) {
                update_hash(s, s->ins_h, s->window[str + MIN_MATCH - 1]);
                s->prev[str & s->w_mask] = s->head[s->ins_h];
                s->head[s->ins_h] = (uint16_t)str;
                str++;
                s->insert--;
                if (s->lookahead + s->insert < (unsigned)MIN_MATCH)
                    break;
            }
        }
    } while (s->lookahead < MIN_LOOKAHEAD && s->strm->avail_in != 0);

    // Zero the bytes just past the data that the matcher may read, so that the
    // result never depends on uninitialised memory.
    if (s->high_water < s->window_size) {
        uint64_t curr = (uint64_t)s->strstart + s->lookahead;
        if (s->high_water < curr) {
            uint64_t init = s->window_size - curr;
            if (init > WIN_INIT)
                init = WIN_INIT;
            memset(s->window + curr, 0, init);
            s->high_water = curr + init;
        } else if (s->high_water < curr + WIN_INIT) {
            uint64_t init = curr + WIN_INIT - s->high_water;
            if (init > s->window_size - s->high_water)
                init = s->window_size - s->high_water;
            memset(s->window + s->high_water, 0, init);
            s->high_water += init;
        }
    }
}

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Length of the common prefix of a and b, both at least `limit` bytes long,
// given that the first 2 bytes are already known equal.
inline unsigned common_length(const uint8_t* a, const uint8_t* b, unsigned limit)
{
    unsigned n = 2;
    while (n + 8 <= limit) {
        uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return n + ((unsigned)__builtin_ctzll(x) >> 3);
#else
            return n + ((unsigned)__builtin_clzll(x) >> 3);
#endif
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        n++;
    return n;
}

// Follows the hash chain from cur_match for the longest match at strstart
// that is longer than prev_length; sets match_start and returns the length
// (at most lookahead). Chain length and stop length come from the level.
unsigned longest_match(deflate_state* s, unsigned cur_match)
{
    unsigned chain_length = s->max_chain_length;
    const uint8_t* scan = s->window + s->strstart;
    // Signed on purpose: after a switch from the lazy to the fast matcher
    // prev_length can be 0, and the probe bytes are then scan[-1] and scan[0].
    int best_len = (int)s->prev_length;
    int nice_match = (int)s->nice_match;
    unsigned limit = s->strstart > max_dist(s) ? s->strstart - max_dist(s) : 0;
    const uint16_t* prev = s->prev;
    unsigned wmask = s->w_mask;
    uint8_t scan_end1 = scan[best_len - 1];
    uint8_t scan_end = scan[best_len];

    if (s->prev_length >= s->good_match)
        chain_length >>= 2;
    if ((unsigned)nice_match > s->lookahead)
        nice_match = (int)s->lookahead;

    do {
        const uint8_t* match = s->window + cur_match;
        if (match[best_len] != scan_end || match[best_len - 1] != scan_end1 || match[0] != scan[0]
            || match[1] != scan[1])
            continue;
        int len = (int)common_length(scan, match, MAX_MATCH);
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (len >= nice_match)
                break;
            scan_end1 = scan[best_len - 1];
            scan_end = scan[best_len];
        }
    } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);

    if ((unsigned)best_len <= s->lookahead)
        return (unsigned)best_len;
    return s->lookahead;
}

// Ends the current block with the data from block_start to strstart.
void flush_block_only(deflate_state* s, int last)
{
    const uint8_t* buf = s->block_start >= 0 ? s->window + s->block_start : nullptr;
    tr_flush_block(s, buf, (uint64_t)((long)s->strstart - s->block_start), last);
    s->block_start = s->strstart;
    flush_pending(s->strm);
}

// Flush value 7 at levels 1-9: hash every position that has a full string
// ahead, emit nothing. The lazy-match state and `insert` are left as they are.
block_state history_only_hashed(deflate_state* s)
{
    for (;;) {
        if (s->lookahead < MIN_LOOKAHEAD) {
            fill_window(s);
            if (s->lookahead == 0)
                break;
        }
        if (s->lookahead >= (unsigned)MIN_MATCH)
            insert_string(s, s->strstart);
        s->strstart++;
        s->lookahead--;
    }
    s->block_start = s->strstart;
    return need_more;
}

// Level 0: stored blocks, each as long as the pending buffer allows and cut
// before the data would slide out of the window.
block_state deflate_stored(deflate_state* s, int flush)
{
    uint64_t max_block_size = 0xffff;
    if (max_block_size > s->pending_buf_size - 5)
        max_block_size = s->pending_buf_size - 5;

    if (flush == Z_HISTORY_ONLY) {
        for (;;) {
            if (s->lookahead <= 1) {
                fill_window(s);
                if (s->lookahead == 0)
                    break;
            }
            s->strstart += s->lookahead;
            s->lookahead = 0;
            s->block_start = s->strstart;
        }
        s->insert = 0;
        s->block_start = s->strstart;
        return need_more;
    }

    for (;;) {
        if (s->lookahead <= 1) {
            fill_window(s);
            if (s->lookahead == 0 && flush == Z_NO_FLUSH)
                return need_more;
            if (s->lookahead == 0)
                break;
        }
        s->strstart += s->lookahead;
        s->lookahead = 0;

        uint64_t max_start = (uint64_t)s->block_start + max_block_size;
        if (s->strstart == 0 || (uint64_t)s->strstart >= max_start) {
            s->lookahead = (unsigned)(s->strstart - max_start);
            s->strstart = (unsigned)max_start;
            flush_block_only(s, 0);
            if (s->strm->avail_out == 0)
                return need_more;
        }
        if (s->strstart - (unsigned)s->block_start >= max_dist(s)) {
            flush_block_only(s, 0);
            if (s->strm->avail_out == 0)
                return need_more;
        }
    }
    s->insert = 0;
    if (flush == Z_FINISH) {
        flush_block_only(s, 1);
        return s->strm->avail_out == 0 ? finish_started : finish_done;
    }
    if ((long)s->strstart > s->block_start) {
        flush_block_only(s, 0);
        if (s->strm->avail_out == 0)
            return need_more;
    }
    return block_done;
}

// Ends a block function that ran out of input with a flush requested.
block_state finish_blocks(deflate_state* s, int flush)
{
    s->insert = s->strstart < MIN_MATCH - 1 ? s->strstart : MIN_MATCH - 1;
    if (flush == Z_FINISH) {
        flush_block_only(s, 1);
        return s->strm->avail_out == 0 ? finish_started : finish_done;
    }
    if (s->last_lit) {
        flush_block_only(s, 0);
        if (s->strm->avail_out == 0)
            return need_more;
    }
    return block_done;
}

// Levels 1-3: take the longest match at each position at once; the strings
// inside short matches are entered into the hash, long ones are skipped.
block_state deflate_fast(deflate_state* s, int flush)
{
    if (flush == Z_HISTORY_ONLY)
        return history_only_hashed(s);

    for (;;) {
        if (s->lookahead < MIN_LOOKAHEAD) {
            fill_window(s);
            if (s->lookahead < MIN_LOOKAHEAD && flush == Z_NO_FLUSH)
                return need_more;
            if (s->lookahead == 0)
                break;
        }
        unsigned hash_head = 0;
        if (s->lookahead >= (unsigned)MIN_MATCH)
            hash_head = insert_string(s, s->strstart);
        if (hash_head != 0 && s->strstart - hash_head <= max_dist(s))
            s->match_length = longest_match(s, hash_head);

        bool bflush;
        if (s->match_length >= (unsigned)MIN_MATCH) {
            bflush = tally_dist(s, s->strstart - s->match_start, s->match_length - MIN_MATCH);
            s->lookahead -= s->match_length;
            if (s->match_length <= s->max_lazy_match && s->lookahead >= (unsigned)MIN_MATCH) {
                s->match_length--;
                do {
                    s->strstart++;
                    insert_string(s, s->strstart);
                } while (--s->match_length != 0);
                s->strstart++;
            } else {
                s->strstart += s->match_length;
                s->match_length = 0;
                s->ins_h = s->window[s->strstart];
                update_hash(s, s->ins_h, s->window[s->strstart + 1]);
            }
        } else {
            bflush = tally_lit(s, s->window[s->strstart]);
            s->lookahead--;
            s->strstart++;
        }
        if (bflush) {
            flush_block_only(s, 0);
            if (s->strm->avail_out == 0)
                return need_more;
        }
    }
    return finish_blocks(s, flush);
}

// Levels 4-9: lazy evaluation; a match is taken only when the match at the
// next position is not longer.
block_state deflate_slow(deflate_state* s, int flush)
{
    if (flush == Z_HISTORY_ONLY)
        return history_only_hashed(s);

    for (;;) {
        if (s->lookahead < MIN_LOOKAHEAD) {
            fill_window(s);
            if (s->lookahead < MIN_LOOKAHEAD && flush == Z_NO_FLUSH)
                return need_more;
            if (s->lookahead == 0)
                break;
        }
        unsigned hash_head = 0;
        if (s->lookahead >= (unsigned)MIN_MATCH)
            hash_head = insert_string(s, s->strstart);

        s->prev_length = s->match_length;
        s->prev_match = s->match_start;
        s->match_length = MIN_MATCH - 1;

        if (hash_head != 0 && s->prev_length < s->max_lazy_match && s->strstart - hash_head <= max_dist(s)) {
            s->match_length = longest_match(s, hash_head);
            if (s->match_length <= 5
                && (s->strategy == Z_FILTERED
                    || (s->match_length == (unsigned)MIN_MATCH && s->strstart - s->match_start > TOO_FAR)))
                s->match_length = MIN_MATCH - 1;
        }

        if (s->prev_length >= (unsigned)MIN_MATCH && s->match_length <= s->prev_length) {
            unsigned max_insert = s->strstart + s->lookahead - MIN_MATCH;
            bool bflush = tally_dist(s, s->strstart - 1 - s->prev_match, s->prev_length - MIN_MATCH);
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                if (++s->strstart <= max_insert)
                    insert_string(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = 0;
            s->match_length = MIN_MATCH - 1;
            s->strstart++;
            if (bflush) {
                flush_block_only(s, 0);
                if (s->strm->avail_out == 0)
                    return need_more;
            }
        } else if (s->match_available) {
            if (tally_lit(s, s->window[s->strstart - 1]))
                flush_block_only(s, 0);
            s->strstart++;
            s->lookahead--;
            if (s->strm->avail_out == 0)
                return need_more;
        } else {
            s->match_available = 1;
            s->strstart++;
            s->lookahead--;
        }
    }
    if (s->match_available) {
        tally_lit(s, s->window[s->strstart - 1]);
        s->match_available = 0;
    }
    return finish_blocks(s, flush);
}

// Z_RLE: matches only at distance 1.
block_state deflate_rle(deflate_state* s, int flush)
{
    for (;;) {
        if (s->lookahead <= (unsigned)MAX_MATCH) {
            fill_window(s);
            if (s->lookahead <= (unsigned)MAX_MATCH && flush == Z_NO_FLUSH)
                return need_more;
            if (s->lookahead == 0)
                break;
        }
        s->match_length = 0;
        if (s->lookahead >= (unsigned)MIN_MATCH && s->strstart > 0) {
            const uint8_t* scan = s->window + s->strstart - 1;
            uint8_t prev = scan[0];
            if (prev == scan[1] && prev == scan[2] && prev == scan[3]) {
                unsigned len = 3;
                while (len < (unsigned)MAX_MATCH && scan[len + 1] == prev)
                    len++;
                s->match_length = len;
                if (s->match_length > s->lookahead)
                    s->match_length = s->lookahead;
            }
        }
        bool bflush;
        if (s->match_length >= (unsigned)MIN_MATCH) {
            bflush = tally_dist(s, 1, s->match_length - MIN_MATCH);
            s->lookahead -= s->match_length;
            s->strstart += s->match_length;
            s->match_length = 0;
        } else {
            bflush = tally_lit(s, s->window[s->strstart]);
            s->lookahead--;
            s->strstart++;
        }
        if (bflush) {
            flush_block_only(s, 0);
            if (s->strm->avail_out == 0)
                return need_more;
        }
    }
    block_state r = finish_blocks(s, flush);
    s->insert = 0;
    return r;
}

// Z_HUFFMAN_ONLY: literals only.
block_state deflate_huff(deflate_state* s, int flush)
{
    for (;;) {
        if (s->lookahead == 0) {
            fill_window(s);
            if (s->lookahead == 0) {
                if (flush == Z_NO_FLUSH)
                    return need_more;
                break;
            }
        }
        s->match_length = 0;
        bool bflush = tally_lit(s, s->window[s->strstart]);
        s->lookahead--;
        s->strstart++;
        if (bflush) {
            flush_block_only(s, 0);
            if (s->strm->avail_out == 0)
                return need_more;
        }
    }
    block_state r = finish_blocks(s, flush);
    s->insert = 0;
    return r;
}

void set_level_config(deflate_state* s)
{
    const config& c = configuration_table[s->level];
    s->max_lazy_match = c.max_lazy;
    s->good_match = c.good_length;
    s->nice_match = c.nice_length;
    s->max_chain_length = c.max_chain;
}

void lm_init(deflate_state* s)
{
    s->window_size = 2 * (uint64_t)s->w_size;
    clear_hash(s);
    set_level_config(s);
    s->strstart = 0;
    s->block_start = 0;
    s->lookahead = 0;
    s->insert = 0;
    s->match_length = s->prev_length = MIN_MATCH - 1;
    s->match_available = 0;
    s->ins_h = 0;
}

bool state_missing(const deflate_stream* strm)
{
    return strm == nullptr || strm->state == nullptr;
}

void free_state(deflate_state* s)
{
    free(s->pending_buf);
    free(s->head);
    free(s->prev);
    free(s->window);
    free(s->l_buf);
    free(s->d_buf);
    free(s);
}

} // namespace

int deflateInit2_(deflate_stream* strm, int level, int method, int window_bits, int mem_level, int strategy,
    const char* version, int stream_size)
{
    if (version == nullptr || version[0] != COMPRESSOR_VERSION[0]
        || stream_size != (int)sizeof(deflate_stream))
        return Z_VERSION_ERROR;
    if (strm == nullptr)
        return Z_STREAM_ERROR;
    strm->msg = nullptr;
    if (level == Z_DEFAULT_COMPRESSION)
        level = 6;
    // Only raw streams are made here: the wrapped forms need a header and a
    // check value that nothing in this program asks for.
    if (window_bits >= 0)
        return Z_STREAM_ERROR;
    window_bits = -window_bits;
    if (mem_level < 1 || mem_level > 9 || method != Z_DEFLATED || window_bits < 8 || window_bits > 15
        || level < 0 || level > 9 || strategy < 0 || strategy > Z_FIXED)
        return Z_STREAM_ERROR;
    if (window_bits == 8)
        window_bits = 9;

    deflate_state* s = (deflate_state*)calloc(1, sizeof(deflate_state));
    if (s == nullptr)
        return Z_MEM_ERROR;
    strm->state = s;
    s->strm = strm;
    s->w_bits = (unsigned)window_bits;
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;
    s->hash_bits = (unsigned)mem_level + 7;
    s->hash_size = 1u << s->hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (s->hash_bits + MIN_MATCH - 1) / MIN_MATCH;
    s->lit_bufsize = 1u << (mem_level + 6);
    s->pending_buf_size = (uint64_t)s->lit_bufsize * 4;

    // The window gets a little slack so that word-wide compares near its top
    // stay inside the allocation; the pending buffer gets room for a block of
    // symbols at their longest plus the empty stored block after it.
    s->window = (uint8_t*)calloc(2 * (size_t)s->w_size + 16, 1);
    s->prev = (uint16_t*)calloc(s->w_size, sizeof(uint16_t));
    s->head = (uint16_t*)calloc(s->hash_size, sizeof(uint16_t));
    s->pending_buf = (uint8_t*)calloc(s->pending_buf_size + 4096, 1);
    s->l_buf = (uint8_t*)calloc(s->lit_bufsize, 1);
    s->d_buf = (uint16_t*)calloc(s->lit_bufsize, sizeof(uint16_t));
    if (!s->window || !s->prev || !s->head || !s->pending_buf || !s->l_buf || !s->d_buf) {
        free_state(s);
        strm->state = nullptr;
        strm->msg = "insufficient memory";
        return Z_MEM_ERROR;
    }
    s->high_water = 0;
    s->level = level;
    s->strategy = strategy;
    return deflateReset(strm);
}

int deflateReset(deflate_stream* strm)
{
    if (state_missing(strm))
        return Z_STREAM_ERROR;
    deflate_state* s = strm->state;
    strm->total_in = strm->total_out = 0;
    strm->msg = nullptr;
    s->pending = 0;
    s->pending_out = 0;
    s->status = BUSY_STATE;
    s->last_flush = Z_NO_FLUSH;
    tr_init(s);
    lm_init(s);
    return Z_OK;
}

int deflateParams(deflate_stream* strm, int level, int strategy)
{
    if (state_missing(strm))
        return Z_STREAM_ERROR;
    deflate_state* s = strm->state;
    if (level == Z_DEFAULT_COMPRESSION)
        level = 6;
    if (level < 0 || level > 9 || strategy < 0 || strategy > Z_FIXED)
        return Z_STREAM_ERROR;
    int err = Z_OK;
    if ((strategy != s->strategy || configuration_table[s->level].func != configuration_table[level].func)
        && strm->total_in != 0) {
        err = deflate(strm, Z_BLOCK);
        if (err == Z_BUF_ERROR && s->pending == 0)
            err = Z_OK;
    }
    if (s->level != level) {
        s->level = level;
        set_level_config(s);
    }
    s->strategy = strategy;
    return err;
}

int deflate(deflate_stream* strm, int flush)
{
    if (state_missing(strm) || flush > Z_HISTORY_ONLY || flush < 0 || flush == Z_TREES)
        return Z_STREAM_ERROR;
    deflate_state* s = strm->state;
    if (strm->next_out == nullptr || (strm->next_in == nullptr && strm->avail_in != 0)
        || (s->status == FINISH_STATE && flush != Z_FINISH)) {
        strm->msg = "stream error";
        return Z_STREAM_ERROR;
    }
    if (strm->avail_out == 0) {
        strm->msg = "buffer error";
        return Z_BUF_ERROR;
    }
    s->strm = strm;
    int old_flush = s->last_flush;
    s->last_flush = flush;

    if (s->pending != 0) {
        flush_pending(strm);
        if (strm->avail_out == 0) {
            // Make the next call go on even with the same flush and no input.
            s->last_flush = -1;
            return Z_OK;
        }
    } else if (strm->avail_in == 0 && rank(flush) <= rank(old_flush) && flush != Z_FINISH) {
        strm->msg = "buffer error";
        return Z_BUF_ERROR;
    }
    if (s->status == FINISH_STATE && strm->avail_in != 0) {
        strm->msg = "buffer error";
        return Z_BUF_ERROR;
    }

    if (strm->avail_in != 0 || s->lookahead != 0 || (flush != Z_NO_FLUSH && s->status != FINISH_STATE)) {
        block_state bstate;
        if (s->strategy == Z_HUFFMAN_ONLY)
            bstate = deflate_huff(s, flush);
        else if (s->strategy == Z_RLE)
            bstate = deflate_rle(s, flush);
        else if (configuration_table[s->level].func == BLOCK_STORED)
            bstate = deflate_stored(s, flush);
        else if (configuration_table[s->level].func == BLOCK_FAST)
            bstate = deflate_fast(s, flush);
        else
            bstate = deflate_slow(s, flush);

        if (bstate == finish_started || bstate == finish_done)
            s->status = FINISH_STATE;
        if (bstate == need_more || bstate == finish_started) {
            if (strm->avail_out == 0)
                s->last_flush = -1;
            return Z_OK;
        }
        if (bstate == block_done) {
            if (flush == Z_PARTIAL_FLUSH) {
                tr_align(s);
            } else if (flush != Z_BLOCK) {
                tr_stored_block(s, nullptr, 0, 0);
                if (flush == Z_FULL_FLUSH) {
                    clear_hash(s);
                    if (s->lookahead == 0) {
                        s->strstart = 0;
                        s->block_start = 0;
                        s->insert = 0;
                    }
                }
            }
            flush_pending(strm);
            if (strm->avail_out == 0) {
                s->last_flush = -1;
                return Z_OK;
            }
        }
    }
    if (flush != Z_FINISH)
        return Z_OK;
    return Z_STREAM_END;
}

int deflateEnd(deflate_stream* strm)
{
    if (state_missing(strm))
        return Z_STREAM_ERROR;
    int status = strm->state->status;
    free_state(strm->state);
    strm->state = nullptr;
    return status == BUSY_STATE ? Z_DATA_ERROR : Z_OK;
}

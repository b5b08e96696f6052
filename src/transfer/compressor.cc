// History-keeping deflate compressor: window and matchers, Huffman stage, and
// the stream entry points. The layout of the state follows the classic deflate
// design closely because the exact output depends on every detail of it: the
// window is 2 x w_size bytes and slides by w_size, the hash chains hold window
// positions, and symbols are buffered until the block is cut.
#include "transfer/compressor.h"

#include <cstdlib>
#include <cstring>

namespace {

// ---- Format constants (RFC 1951) ----
constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 258;
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr unsigned TOO_FAR = 4096; // a 3-byte match farther than this is not worth it
constexpr unsigned WIN_INIT = MAX_MATCH;

constexpr int LENGTH_CODES = 29;
constexpr int LITERALS = 256;
constexpr int L_CODES = LITERALS + 1 + LENGTH_CODES;
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int HEAP_SIZE = 2 * L_CODES + 1;
constexpr int MAX_BITS = 15;
constexpr int MAX_BL_BITS = 7;
constexpr int END_BLOCK = 256;
constexpr int REP_3_6 = 16;
constexpr int REPZ_3_10 = 17;
constexpr int REPZ_11_138 = 18;

constexpr int STORED_BLOCK = 0;
constexpr int STATIC_TREES = 1;
constexpr int DYN_TREES = 2;

constexpr int BUSY_STATE = 113;
constexpr int FINISH_STATE = 666;

const uint8_t extra_lbits[LENGTH_CODES]
    = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
const uint8_t extra_dbits[D_CODES]
    = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13 };
const uint8_t extra_blbits[BL_CODES] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7 };
// Order in which the code-length code lengths are sent.
const uint8_t bl_order[BL_CODES] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

struct huff_node {
    uint32_t freq;
    uint16_t code;
    uint16_t len;
    uint16_t dad;
};

struct static_tree_desc {
    const huff_node* static_tree; // null for the code-length tree
    const uint8_t* extra_bits;
    int extra_base; // first code with extra bits
    int elems; // codes of the alphabet
    int max_length; // longest code allowed
};

struct tree_desc {
    huff_node* dyn_tree;
    int max_code; // largest code with a non-zero frequency
    const static_tree_desc* stat_desc;
};

// Tables derived from the format, filled once.
struct static_tables {
    huff_node ltree[L_CODES + 2];
    huff_node dtree[D_CODES];
    uint8_t dist_code[512]; // distance-1 < 256: [d]; else [256 + (d >> 7)]
    uint8_t length_code[MAX_MATCH - MIN_MATCH + 1];
    int base_length[LENGTH_CODES];
    int base_dist[D_CODES];
    static_tree_desc l_desc;
    static_tree_desc d_desc;
    static_tree_desc bl_desc;
};

unsigned bi_reverse(unsigned code, int len)
{
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// Canonical codes from the bit lengths of tree[0..max_code].
void gen_codes(huff_node* tree, int max_code, const uint16_t* bl_count)
{
    uint16_t next_code[MAX_BITS + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= MAX_BITS; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = (uint16_t)code;
    }
    for (int n = 0; n <= max_code; n++) {
        int len = tree[n].len;
        if (len == 0)
            continue;
        tree[n].code = (uint16_t)bi_reverse(next_code[len]++, len);
    }
}

static_tables build_static_tables()
{
    static_tables t {};
    int length = 0;
    for (int code = 0; code < LENGTH_CODES - 1; code++) {
        t.base_length[code] = length;
        for (int n = 0; n < (1 << extra_lbits[code]); n++)
            t.length_code[length++] = (uint8_t)code;
    }
    // Length 258 has its own code; the loop above gave it the last of code 27.
    t.length_code[length - 1] = (uint8_t)(LENGTH_CODES - 1);
    t.base_length[LENGTH_CODES - 1] = length - 1;

    int dist = 0;
    for (int code = 0; code < 16; code++) {
        t.base_dist[code] = dist;
        for (int n = 0; n < (1 << extra_dbits[code]); n++)
            t.dist_code[dist++] = (uint8_t)code;
    }
    dist >>= 7;
    for (int code = 16; code < D_CODES; code++) {
        t.base_dist[code] = dist << 7;
        for (int n = 0; n < (1 << (extra_dbits[code] - 7)); n++)
            t.dist_code[256 + dist++] = (uint8_t)code;
    }

    uint16_t bl_count[MAX_BITS + 1] = {};
    for (int n = 0; n <= 287; n++) {
        int len = n <= 143 ? 8 : n <= 255 ? 9 : n <= 279 ? 7 : 8;
        t.ltree[n].len = (uint16_t)len;
        bl_count[len]++;
    }
    gen_codes(t.ltree, L_CODES + 1, bl_count);
    for (int n = 0; n < D_CODES; n++) {
        t.dtree[n].len = 5;
        t.dtree[n].code = (uint16_t)bi_reverse((unsigned)n, 5);
    }
    t.l_desc = { t.ltree, extra_lbits, LITERALS + 1, L_CODES, MAX_BITS };
    t.d_desc = { t.dtree, extra_dbits, 0, D_CODES, MAX_BITS };
    t.bl_desc = { nullptr, extra_blbits, 0, BL_CODES, MAX_BL_BITS };
    return t;
}

const static_tables& tables()
{
    static const static_tables t = build_static_tables();
    return t;
}

inline unsigned d_code(const static_tables& t, unsigned dist)
{
    return dist < 256 ? t.dist_code[dist] : t.dist_code[256 + (dist >> 7)];
}

enum block_state {
    need_more, // input or output ran out
    block_done, // a block was flushed
    finish_started, // the last block was flushed, output not all delivered
    finish_done, // the last block was flushed and delivered
};

} // namespace

struct deflate_state {
    deflate_stream* strm;
    int status;
    uint8_t* pending_buf;
    uint64_t pending_buf_size; // nominal size; the stored-block limit derives from it
    uint64_t pending_out; // offset of the next byte to hand out
    uint64_t pending; // bytes waiting from pending_out on
    int last_flush;

    unsigned w_size;
    unsigned w_bits;
    unsigned w_mask;
    uint8_t* window; // 2 * w_size bytes (+ slack for word loads)
    uint64_t window_size;
    uint16_t* prev; // previous position with the same hash, by position & w_mask
    uint16_t* head; // most recent position for each hash value

    unsigned ins_h; // hash of the string being inserted
    unsigned hash_size;
    unsigned hash_bits;
    unsigned hash_mask;
    unsigned hash_shift;

    long block_start; // window position where the current block begins; negative once slid out

    unsigned match_length;
    unsigned prev_match;
    int match_available;
    unsigned strstart;
    unsigned match_start;
    unsigned lookahead;
    unsigned prev_length;
    unsigned max_chain_length;
    unsigned max_lazy_match; // the fast matcher's max insert length
    int level;
    int strategy;
    unsigned good_match;
    unsigned nice_match;

    huff_node dyn_ltree[HEAP_SIZE];
    huff_node dyn_dtree[2 * D_CODES + 1];
    huff_node bl_tree[2 * BL_CODES + 1];
    tree_desc l_desc;
    tree_desc d_desc;
    tree_desc bl_desc;

    uint16_t bl_count[MAX_BITS + 1];
    int heap[2 * L_CODES + 1];
    int heap_len;
    int heap_max;
    uint8_t depth[2 * L_CODES + 1];

    uint8_t* l_buf; // literal or length - 3 per symbol
    uint16_t* d_buf; // distance per symbol, 0 for a literal
    unsigned lit_bufsize;
    unsigned last_lit; // symbols in the buffers

    uint64_t opt_len; // bits of the block with the dynamic trees
    uint64_t static_len; // bits of the block with the fixed trees
    unsigned matches;
    unsigned insert; // bytes before strstart not yet entered in the hash

    uint16_t bi_buf; // output bits not yet in pending_buf, low bits first
    int bi_valid;

    uint64_t high_water; // window bytes zeroed or written so far
};

namespace {

struct config {
    uint16_t good_length; // reduce the lazy search above this match length
    uint16_t max_lazy; // lazy matcher: no lazy search above this; fast: max insert length
    uint16_t nice_length; // quit the search above this match length
    uint16_t max_chain;
    int func; // 0 stored, 1 fast, 2 lazy
};

const config configuration_table[10] = {
    { 0, 0, 0, 0, 0 },
    { 4, 4, 8, 4, 1 },
    { 4, 5, 16, 8, 1 },
    { 4, 6, 32, 32, 1 },
    { 4, 4, 16, 16, 2 },
    { 8, 16, 32, 32, 2 },
    { 8, 16, 128, 128, 2 },
    { 8, 32, 128, 256, 2 },
    { 32, 128, 258, 1024, 2 },
    { 32, 258, 258, 4096, 2 },
};

inline int rank(int flush)
{
    return flush * 2 - (flush > 4 ? 9 : 0);
}

// ---- Bit output ----

inline void put_byte(deflate_state* s, unsigned c)
{
    s->pending_buf[s->pending_out + s->pending++] = (uint8_t)c;
}

inline void put_short(deflate_state* s, unsigned w)
{
    put_byte(s, w & 0xff);
    put_byte(s, (w >> 8) & 0xff);
}

// Bits go into a 16-bit buffer that is moved to pending_buf whole; the pending
// byte count after each call depends on this width, so it is kept.
inline void send_bits(deflate_state* s, unsigned value, int length)
{
    if (s->bi_valid > 16 - length) {
        s->bi_buf |= (uint16_t)(value << s->bi_valid);
        put_short(s, s->bi_buf);
        s->bi_buf = (uint16_t)(value >> (16 - s->bi_valid));
        s->bi_valid += length - 16;
    } else {
        s->bi_buf |= (uint16_t)(value << s->bi_valid);
        s->bi_valid += length;
    }
}

inline void send_code(deflate_state* s, int c, const huff_node* tree)
{
    send_bits(s, tree[c].code, tree[c].len);
}

void bi_flush(deflate_state* s)
{
    if (s->bi_valid == 16) {
        put_short(s, s->bi_buf);
        s->bi_buf = 0;
        s->bi_valid = 0;
    } else if (s->bi_valid >= 8) {
        put_byte(s, s->bi_buf & 0xff);
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
}

void bi_windup(deflate_state* s)
{
    if (s->bi_valid > 8)
        put_short(s, s->bi_buf);
    else if (s->bi_valid > 0)
        put_byte(s, s->bi_buf & 0xff);
    s->bi_buf = 0;
    s->bi_valid = 0;
}

// Copies as much pending output as fits into the caller's buffer.
void flush_pending(deflate_stream* strm)
{
    deflate_state* s = strm->state;
    bi_flush(s);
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

// ---- Huffman stage ----

void init_block(deflate_state* s)
{
    for (int n = 0; n < L_CODES; n++)
        s->dyn_ltree[n].freq = 0;
    for (int n = 0; n < D_CODES; n++)
        s->dyn_dtree[n].freq = 0;
    for (int n = 0; n < BL_CODES; n++)
        s->bl_tree[n].freq = 0;
    s->dyn_ltree[END_BLOCK].freq = 1;
    s->opt_len = 0;
    s->static_len = 0;
    s->last_lit = 0;
    s->matches = 0;
}

void tr_init(deflate_state* s)
{
    const static_tables& t = tables();
    s->l_desc = { s->dyn_ltree, 0, &t.l_desc };
    s->d_desc = { s->dyn_dtree, 0, &t.d_desc };
    s->bl_desc = { s->bl_tree, 0, &t.bl_desc };
    s->bi_buf = 0;
    s->bi_valid = 0;
    init_block(s);
}

// Heap order: lower frequency first, then the shallower subtree.
inline bool smaller(const huff_node* tree, int n, int m, const uint8_t* depth)
{
    return tree[n].freq < tree[m].freq || (tree[n].freq == tree[m].freq && depth[n] <= depth[m]);
}

void pqdownheap(deflate_state* s, const huff_node* tree, int k)
{
    int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heap_len) {
        if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth))
            j++;
        if (smaller(tree, v, s->heap[j], s->depth))
            break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

// Bit lengths from the finished tree (nodes in heap[heap_max+1 ..] from the
// root down), limited to max_length: nodes that would be deeper are put at
// max_length, then leaves are moved down from the deepest shorter level until
// the code is complete again, and the lengths are re-dealt to leaves in order
// of increasing frequency.
void gen_bitlen(deflate_state* s, tree_desc* desc)
{
    huff_node* tree = desc->dyn_tree;
    int max_code = desc->max_code;
    const huff_node* stree = desc->stat_desc->static_tree;
    const uint8_t* extra = desc->stat_desc->extra_bits;
    int base = desc->stat_desc->extra_base;
    int max_length = desc->stat_desc->max_length;
    int overflow = 0;

    for (int bits = 0; bits <= MAX_BITS; bits++)
        s->bl_count[bits] = 0;

    tree[s->heap[s->heap_max]].len = 0; // the root
    int h;
    for (h = s->heap_max + 1; h < HEAP_SIZE; h++) {
        int n = s->heap[h];
        int bits = tree[tree[n].dad].len + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].len = (uint16_t)bits;
        if (n > max_code)
            continue; // not a leaf
        s->bl_count[bits]++;
        int xbits = n >= base ? extra[n - base] : 0;
        uint64_t f = tree[n].freq;
        s->opt_len += f * (uint64_t)(bits + xbits);
        if (stree)
            s->static_len += f * (uint64_t)(stree[n].len + xbits);
    }
    if (overflow == 0)
        return;

    do {
        int bits = max_length - 1;
        while (s->bl_count[bits] == 0)
            bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    for (int bits = max_length; bits != 0; bits--) {
        int n = s->bl_count[bits];
        while (n != 0) {
            int m = s->heap[--h];
            if (m > max_code)
                continue;
            if (tree[m].len != (unsigned)bits) {
                s->opt_len += (uint64_t)(((int64_t)bits - (int64_t)tree[m].len) * (int64_t)tree[m].freq);
                tree[m].len = (uint16_t)bits;
            }
            n--;
        }
    }
}

void build_tree(deflate_state* s, tree_desc* desc)
{
    huff_node* tree = desc->dyn_tree;
    const huff_node* stree = desc->stat_desc->static_tree;
    int elems = desc->stat_desc->elems;
    int max_code = -1;

    s->heap_len = 0;
    s->heap_max = HEAP_SIZE;
    for (int n = 0; n < elems; n++) {
        if (tree[n].freq != 0) {
            s->heap[++s->heap_len] = max_code = n;
            s->depth[n] = 0;
        } else {
            tree[n].len = 0;
        }
    }

    // A valid code needs two codes at least: invent some with frequency 1;
    // they cost nothing since they are never sent.
    while (s->heap_len < 2) {
        int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
        tree[node].freq = 1;
        s->depth[node] = 0;
        s->opt_len--;
        if (stree)
            s->static_len -= stree[node].len;
    }
    desc->max_code = max_code;

    for (int n = s->heap_len / 2; n >= 1; n--)
        pqdownheap(s, tree, n);

    int node = elems;
    do {
        int n = s->heap[1];
        s->heap[1] = s->heap[s->heap_len--];
        pqdownheap(s, tree, 1);
        int m = s->heap[1];
        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;
        tree[node].freq = tree[n].freq + tree[m].freq;
        s->depth[node] = (uint8_t)((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
        tree[n].dad = tree[m].dad = (uint16_t)node;
        s->heap[1] = node++;
        pqdownheap(s, tree, 1);
    } while (s->heap_len >= 2);
    s->heap[--s->heap_max] = s->heap[1];

    gen_bitlen(s, desc);
    gen_codes(tree, max_code, s->bl_count);
}

// Counts the code-length symbols needed to send tree's lengths.
void scan_tree(deflate_state* s, huff_node* tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].len;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    tree[max_code + 1].len = 0xffff; // guard
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].len;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count)
            s->bl_tree[curlen].freq += count;
        else if (curlen != 0) {
            if (curlen != prevlen)
                s->bl_tree[curlen].freq++;
            s->bl_tree[REP_3_6].freq++;
        } else if (count <= 10)
            s->bl_tree[REPZ_3_10].freq++;
        else
            s->bl_tree[REPZ_11_138].freq++;
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
            min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6;
            min_count = 3;
        } else {
            max_count = 7;
            min_count = 4;
        }
    }
}

// Sends tree's lengths with the code-length code (same walk as scan_tree).
void send_tree(deflate_state* s, const huff_node* tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].len;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].len;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            do {
                send_code(s, curlen, s->bl_tree);
            } while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(s, curlen, s->bl_tree);
                count--;
            }
            send_code(s, REP_3_6, s->bl_tree);
            send_bits(s, (unsigned)(count - 3), 2);
        } else if (count <= 10) {
            send_code(s, REPZ_3_10, s->bl_tree);
            send_bits(s, (unsigned)(count - 3), 3);
        } else {
            send_code(s, REPZ_11_138, s->bl_tree);
            send_bits(s, (unsigned)(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
            min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6;
            min_count = 3;
        } else {
            max_count = 7;
            min_count = 4;
        }
    }
}

// Builds the code-length tree; returns the index in bl_order of the last
// length to send (at least 3).
int build_bl_tree(deflate_state* s)
{
    scan_tree(s, s->dyn_ltree, s->l_desc.max_code);
    scan_tree(s, s->dyn_dtree, s->d_desc.max_code);
    build_tree(s, &s->bl_desc);
    int max_blindex;
    for (max_blindex = BL_CODES - 1; max_blindex >= 3; max_blindex--) {
        if (s->bl_tree[bl_order[max_blindex]].len != 0)
            break;
    }
    s->opt_len += 3 * ((uint64_t)max_blindex + 1) + 5 + 5 + 4;
    return max_blindex;
}

void send_all_trees(deflate_state* s, int lcodes, int dcodes, int blcodes)
{
    send_bits(s, (unsigned)(lcodes - 257), 5);
    send_bits(s, (unsigned)(dcodes - 1), 5);
    send_bits(s, (unsigned)(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++)
        send_bits(s, s->bl_tree[bl_order[rank]].len, 3);
    send_tree(s, s->dyn_ltree, lcodes - 1);
    send_tree(s, s->dyn_dtree, dcodes - 1);
}

void compress_block(deflate_state* s, const huff_node* ltree, const huff_node* dtree)
{
    const static_tables& t = tables();
    for (unsigned lx = 0; lx < s->last_lit; lx++) {
        unsigned dist = s->d_buf[lx];
        unsigned lc = s->l_buf[lx];
        if (dist == 0) {
            send_code(s, (int)lc, ltree);
            continue;
        }
        unsigned code = t.length_code[lc];
        send_code(s, (int)code + LITERALS + 1, ltree);
        int extra = extra_lbits[code];
        if (extra != 0)
            send_bits(s, lc - (unsigned)t.base_length[code], extra);
        dist--;
        code = d_code(t, dist);
        send_code(s, (int)code, dtree);
        extra = extra_dbits[code];
        if (extra != 0)
            send_bits(s, dist - (unsigned)t.base_dist[code], extra);
    }
    send_code(s, END_BLOCK, ltree);
}

void tr_stored_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last)
{
    send_bits(s, (unsigned)((STORED_BLOCK << 1) + last), 3);
    bi_windup(s);
    put_short(s, (unsigned)(stored_len & 0xffff));
    put_short(s, (unsigned)(~stored_len & 0xffff));
    if (stored_len != 0)
        memcpy(s->pending_buf + s->pending_out + s->pending, buf, stored_len);
    s->pending += stored_len;
}

// An empty fixed-code block, so that the receiver can decode all data so far.
void tr_align(deflate_state* s)
{
    send_bits(s, STATIC_TREES << 1, 3);
    send_code(s, END_BLOCK, tables().ltree);
    bi_flush(s);
}

// Ends the current block: stored when that is no longer than the coded forms
// and its bytes are still in the window, else fixed or dynamic codes,
// whichever is shorter (fixed on a tie).
void tr_flush_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last)
{
    uint64_t opt_lenb;
    uint64_t static_lenb;
    int max_blindex = 0;

    if (s->level > 0) {
        build_tree(s, &s->l_desc);
        build_tree(s, &s->d_desc);
        max_blindex = build_bl_tree(s);
        opt_lenb = (s->opt_len + 3 + 7) >> 3;
        static_lenb = (s->static_len + 3 + 7) >> 3;
        if (static_lenb <= opt_lenb)
            opt_lenb = static_lenb;
    } else {
        opt_lenb = static_lenb = stored_len + 5;
    }

    if (stored_len + 4 <= opt_lenb && buf != nullptr) {
        tr_stored_block(s, buf, stored_len, last);
    } else if (s->strategy == Z_FIXED || static_lenb == opt_lenb) {
        send_bits(s, (unsigned)((STATIC_TREES << 1) + last), 3);
        compress_block(s, tables().ltree, tables().dtree);
    } else {
        send_bits(s, (unsigned)((DYN_TREES << 1) + last), 3);
        send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
        compress_block(s, s->dyn_ltree, s->dyn_dtree);
    }
    init_block(s);
    if (last)
        bi_windup(s);
}

// Records a literal; true when the symbol buffer is full and the block must end.
inline bool tally_lit(deflate_state* s, unsigned c)
{
    s->d_buf[s->last_lit] = 0;
    s->l_buf[s->last_lit++] = (uint8_t)c;
    s->dyn_ltree[c].freq++;
    return s->last_lit == s->lit_bufsize - 1;
}

// Records a match of length len - MIN_MATCH at distance dist.
inline bool tally_dist(deflate_state* s, unsigned dist, unsigned len)
{
    const static_tables& t = tables();
    s->d_buf[s->last_lit] = (uint16_t)dist;
    s->l_buf[s->last_lit++] = (uint8_t)len;
    s->matches++;
    dist--;
    s->dyn_ltree[t.length_code[len] + LITERALS + 1].freq++;
    s->dyn_dtree[d_code(t, dist)].freq++;
    return s->last_lit == s->lit_bufsize - 1;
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
        else if (configuration_table[s->level].func == 0)
            bstate = deflate_stored(s, flush);
        else if (configuration_table[s->level].func == 1)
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

// Huffman stage of the compressor: symbol statistics become length-limited
// Huffman codes built with the classic heap order (frequency, then subtree
// depth), the code lengths go out with the code-length code, and each block
// is sent stored, with the fixed codes or with its own codes, whichever is
// shortest. Bits are collected in a 16-bit buffer, low bits first.
#include <cstring>

#include "transfer/compressor_state.h"

namespace {

const uint8_t extra_lbits[LENGTH_CODES]
    = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
const uint8_t extra_dbits[D_CODES]
    = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13 };
const uint8_t extra_blbits[BL_CODES] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7 };
// Order in which the code-length code lengths are sent.
const uint8_t bl_order[BL_CODES] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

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

// The limits of the code-length walk (scan_tree, send_tree) for a run of
// nextlen after one of curlen (-1 at the start): a run is cut at max_count
// lengths, and one shorter than min_count goes out as single codes.
void run_limits(int curlen, int nextlen, int* max_count, int* min_count)
{
    if (nextlen == 0) {
        *max_count = 138;
        *min_count = 3;
    } else if (curlen == nextlen) {
        *max_count = 6;
        *min_count = 3;
    } else {
        *max_count = 7;
        *min_count = 4;
    }
}

// Counts the code-length symbols needed to send tree's lengths.
void scan_tree(deflate_state* s, huff_node* tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].len;
    int count = 0;
    int max_count, min_count;
    run_limits(prevlen, nextlen, &max_count, &min_count);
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
        run_limits(curlen, nextlen, &max_count, &min_count);
    }
}

// Sends tree's lengths with the code-length code (same walk as scan_tree).
void send_tree(deflate_state* s, const huff_node* tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].len;
    int count = 0;
    int max_count, min_count;
    run_limits(prevlen, nextlen, &max_count, &min_count);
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
        run_limits(curlen, nextlen, &max_count, &min_count);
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
    const static_tables& t = tr_static_tables();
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

} // namespace

void tr_init(deflate_state* s)
{
    const static_tables& t = tr_static_tables();
    s->l_desc = { s->dyn_ltree, 0, &t.l_desc };
    s->d_desc = { s->dyn_dtree, 0, &t.d_desc };
    s->bl_desc = { s->bl_tree, 0, &t.bl_desc };
    s->bi_buf = 0;
    s->bi_valid = 0;
    init_block(s);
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
    send_code(s, END_BLOCK, tr_static_tables().ltree);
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
        compress_block(s, tr_static_tables().ltree, tr_static_tables().dtree);
    } else {
        send_bits(s, (unsigned)((DYN_TREES << 1) + last), 3);
        send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
        compress_block(s, s->dyn_ltree, s->dyn_dtree);
    }
    init_block(s);
    if (last)
        bi_windup(s);
}

void tr_flush_bits(deflate_state* s)
{
    bi_flush(s);
}

const static_tables& tr_static_tables()
{
    static const static_tables t = build_static_tables();
    return t;
}

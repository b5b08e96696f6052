// Internal layout shared by the two halves of the compressor: the matcher and
// stream side (compressor.cc) and the Huffman stage (compressor_huffman.cc).
// Only those two files include this header; everyone else uses compressor.h.
#pragma once

#include <cstdint>

#include "transfer/compressor.h"

// ---- Format constants (RFC 1951) ----
constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 258;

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

// Tables derived from the format, built on first use.
const static_tables& tr_static_tables();

inline unsigned d_code(const static_tables& t, unsigned dist)
{
    return dist < 256 ? t.dist_code[dist] : t.dist_code[256 + (dist >> 7)];
}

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

// ---- Huffman stage (compressor_huffman.cc) ----

// Sets up the trees and the bit buffer of a new stream.
void tr_init(deflate_state* s);
// Ends the current block; buf holds its bytes for a stored block, or is null
// when they have slid out of the window.
void tr_flush_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last);
// A stored block of stored_len bytes from buf (an empty one marks a sync point).
void tr_stored_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last);
// An empty fixed-code block, so that the receiver can decode all data so far.
void tr_align(deflate_state* s);
// Moves whole bytes from the bit buffer to the pending output.
void tr_flush_bits(deflate_state* s);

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
    const static_tables& t = tr_static_tables();
    s->d_buf[s->last_lit] = (uint16_t)dist;
    s->l_buf[s->last_lit++] = (uint8_t)len;
    s->matches++;
    dist--;
    s->dyn_ltree[t.length_code[len] + LITERALS + 1].freq++;
    s->dyn_dtree[d_code(t, dist)].freq++;
    return s->last_lit == s->lit_bufsize - 1;
}

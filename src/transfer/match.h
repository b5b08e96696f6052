// Block matching: the sender's delta engine.
//
// For one source file, match_sums slides the rolling checksum over the data,
// looks each position up in a hash table of the receiver's block sums,
// confirms a candidate with the strong sum, and writes literal runs and block
// references through the token writer, then the whole-file checksum of the
// source data (checksum_len bytes).
//
// Invariants:
// - The hash table is one array of block indexes for the whole run; the
//   blocks of a bucket are chained through block_sum::chain from the highest
//   index to the lowest (-1 ends a chain and marks an empty bucket). A
//   position whose bucket is empty has no candidate (and is no hash hit).
// - The block a position takes is the highest-index block whose weak sum,
//   length and strong sum agree with the window (in place: one the receiver
//   has not overwritten), then the aligned block in place, then the block
//   after the previous match when it agrees as well. It is found through a
//   second index of the blocks, grouped by weak sum and length and sorted by
//   strong sum within a group, so the work per position does not grow with
//   the number of blocks that share a weak sum or a bucket, whatever sums the
//   receiver sent. The window's strong sum is computed at most once per
//   position, and not again for a window whose bytes equal those of an
//   earlier window that matched nothing.
// - The rolling sum reads bytes as signed 8-bit values, both when a block's
//   sum is computed and when the window slides.
// - last_match only grows: everything before it has been sent (as literal
//   data or block references) and fed to the running whole-file checksum.
//   Literal data is flushed once the backlog reaches blength + 32768 bytes,
//   so the read window never needs to reach further back than that.
// - In in-place mode (basis_updated_in_place) the receiver overwrites its
//   basis as it goes: a block that lies before the current offset is used
//   only when it was matched at its own offset (BLOCK_SAME_OFFSET).
#pragma once

#include <cstdint>

#include "protocol/numbers.h"

struct file_map;

constexpr uint16_t BLOCK_SAME_OFFSET = 0x1; // in-place: matched at its own offset
constexpr int32_t MATCH_CHUNK_SIZE = 32768; // literal and checksum-feeding piece

// One block of the receiver's basis, as receive_sums reads it.
struct block_sum {
    int64_t offset; // where the block starts in the basis
    int32_t len;
    uint32_t sum1; // rolling sum
    int32_t chain; // next block in the same bucket, -1 at the end
    uint16_t flags; // BLOCK_SAME_OFFSET; 0 when received
    unsigned char sum2[16]; // the first s2length bytes are used
};

extern int basis_updated_in_place; // [0] the receiver writes into its basis
// last_file_sum (transfer/item_output.h) receives the whole-file checksum.

// Writes one token; the default is send_token (token.h). Tests put a recorder here.
using match_token_fn
    = void (*)(int f, int32_t token, file_map* window, int64_t offset, int32_t n, int32_t toklen);
extern match_token_fn match_token_writer;

// Sends one file: tokens, end token, whole-file checksum. window is NULL for
// an empty file.
void match_sums(int f, block_sum_header* s, file_map* window, int64_t len);
// Fills the run's hash table with the set's blocks (chains in descending order).
void build_hash_table(block_sum_header* s);
void search_block_matches(int f, block_sum_header* s, file_map* window, int64_t len);
// token >= 0: block token matched at offset; -1 end of file; -2 flush the
// literal data up to offset.
void emit_match(int f, block_sum_header* s, file_map* window, int64_t offset, int32_t token);
// At debug DELTASUM 1: the run's matches, hash hits, false alarms and literal data.
void report_match_totals();

// Tests: the run totals and the table back to the start state.
void reset_match_state();
// Tests: the work of the searches since the last reset. A window's strong sum
// is computed at most once per position and not again for a window equal to
// one that matched nothing; finding a window's block takes a few probes
// (group lookups, strong-sum comparisons and window comparisons), not one
// per block that shares its weak sum.
struct match_work {
    int64_t strong_sums; // strong sums of source windows computed
    int64_t bytes; // bytes summed for them plus bytes compared between windows
    int64_t probes;
};
match_work match_work_totals();
// Tests: the size of the table as last (re)allocated, and one bucket head.
int32_t match_table_size();
int32_t match_table_head(uint32_t key);

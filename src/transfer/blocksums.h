// Block-size choice and the block checksums of a basis file.
//
// The generator describes each basis to the sender as a block_sum_header and
// one weak (rolling) and one strong sum per block. The sizing below is the only
// one in the system: the sender and the receiver take the header as it
// arrives. The block length grows with the square root of the basis (rounded
// down to a multiple of 8, at least 700, at most 2^17 from protocol 30 and 2^29
// before); the strong-sum length grows by about a byte per doubling of the
// block count, from s2length_default (2, or 16 while a file is redone) to at
// most 16 bytes. No sums are kept in memory: they are written as computed.
#pragma once

#include <cstdint>

struct block_sum_header;

constexpr int32_t BLOCK_SIZE_DEFAULT = 700;
constexpr int32_t STRONG_SUM_MAX = 16;
constexpr int32_t BLOCK_SUMS_READ_SIZE = 262144;

// s2length_default: settings/protocol_state.h.

// The sizes for a basis of len bytes. count is -1 for a negative length (then
// nothing else is set) or when the block count does not fit 32 bits.
void compute_block_sizes(int64_t len, int32_t* count, int32_t* blength, int32_t* rem, int32_t* s2length);
// Fills the header (flength, count, blength, rem, s2length) for a basis of
// len bytes, logging the sizes at debug DELTASUM 2.
void choose_block_sizes(block_sum_header* sum, int64_t len);
// Writes the header and the sums of the open basis fd (len bytes) to f_out.
// copy_fd, when not -1, receives a byte copy of the basis (an in-place
// backup). 0 when all was written; -1 when the count does not fit (nothing
// written); 1 when the sums went out but the copy failed (a short write, or a
// read error of the basis), with errno set.
int send_block_sums(int fd, int64_t len, int f_out, int copy_fd);
// send_block_sums with an in-place backup copy to copy_fd, named backup_name
// in messages: a failed copy is logged as a transfer error naming the backup.
// 0 when sums and copy are complete, 1 when the backup is not to be trusted
// (the caller then does not report it as made), -1 as send_block_sums.
int send_block_sums_with_backup(int fd, int64_t len, int f_out, int copy_fd, const char* backup_name);
// Frees a received sum set and its sums array (null is fine).
void free_sum_set(block_sum_header* sum);

// Checksums of the transfer: the rolling sum of a block, the strong sum of a
// block, the whole-file sum of a file on disk, and the running sum of the
// data of one transfer (also used for the daemon's challenge and response).
//
// Strong sums are MD4 below protocol 30 and MD5 from 30. Where the checksum
// seed goes, and how MD4 is fed, depend on protocol_version and are part of
// the wire format:
//   - block sums append the seed (4 little-endian bytes) when it is not 0;
//   - the running sum puts the seed first below protocol 30 (even a seed of
//     0) and ignores it from 30;
//   - the whole-file sum of a file on disk never uses a seed;
//   - below protocol 27 a message whose length is a multiple of 64 (0
//     included) is never padded: its MD4 sum is the bare chaining state.
#pragma once

#include <cstdint>
#include <sys/stat.h>

constexpr int SUM_LENGTH = 16; // bytes of every strong and whole-file sum

// s1 (low half) and s2 (high half) over the bytes read as signed 8-bit values.
uint32_t get_rolling_checksum(const void* buf, int32_t len);
// Strong sum of one block, seeded with checksum_seed; writes SUM_LENGTH bytes.
void get_checksum2(const void* buf, int32_t len, unsigned char* sum);
// Sum of the first st->st_size bytes of the named file; all zeros when it
// cannot be opened. Bytes that cannot be read count as zeros.
void checksum_whole_file(const char* fname, const struct stat* st, unsigned char* sum);

// Streams of at least this many bytes are digested on a helper thread.
constexpr int64_t SUM_WORKER_MIN_SIZE = 1 << 20;

// The running sum: one at a time per process; a begin discards any earlier state.
void sum_stream_begin(int32_t seed);
// As sum_stream_begin, for a stream expected to be size bytes long: from
// SUM_WORKER_MIN_SIZE on, each update only copies its data into a bounded
// queue (blocking while it is full) and a helper thread, started on first use
// and kept for the rest of the process, digests it in order. The sum is the
// same either way; sum_stream_finish waits for the queue to empty.
void sum_stream_begin_sized(int32_t seed, int64_t size);
void sum_stream_update(const void* buf, int32_t len);
// Writes SUM_LENGTH bytes and returns SUM_LENGTH.
int sum_stream_finish(unsigned char* sum);
// 1 while the current stream goes through the helper thread (for tests).
int sum_stream_on_worker();

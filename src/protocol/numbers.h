// Number encodings and stream primitives: every integer, counted string, file
// index and block-sum header of the protocol is built or taken apart here.
//
// Each function takes the descriptor first and never looks at it: writers
// assemble the whole form in a local buffer and hand it to write_bytes in one
// call (a counted string in two: its length, then its text), readers take the
// fixed first part with read_bytes and then what it announces. So the same
// code serves the buffered peer stream, the receiver's pipe to its generator,
// a batch file and the early exchanges before buffering starts, and batch
// recording sees exactly these bytes. Short input and write failures never
// come back to the caller: they end the process.
//
// File indexes from protocol 30 travel as differences: the writer's and the
// reader's previous values are kept apart, and -1 never changes either.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_sum;

// One file's block checksums as the generator describes its basis. Only
// count, blength, s2length and rem travel; flength and sums are filled by the
// code that owns the sums.
struct block_sum_header {
    int64_t flength; // basis length covered by the sums
    block_sum* sums; // count records, or null
    int32_t count; // number of blocks
    int32_t blength; // block length
    int32_t rem; // length of the last, short block (0 when full)
    int32_t s2length; // bytes of each strong sum
};

void write_u8(int fd, uint8_t value);
uint8_t read_u8(int fd);
void write_u16(int fd, uint16_t value);
uint16_t read_u16(int fd);
void write_int32(int fd, int32_t value);
int32_t read_int32(int fd);
void write_varint(int fd, int32_t value);
int32_t read_varint(int fd);
// min_bytes is 1..8 (3 for sizes and totals, 4 for modification times).
void write_varlong(int fd, int64_t value, int min_bytes);
int64_t read_varlong(int fd, int min_bytes);
// 4 bytes for 0..0x7FFFFFFF, else the int32 -1 and 8 bytes of the value.
void write_int64_compat(int fd, int64_t value);
int64_t read_int64_compat(int fd);
// A 64-bit value: a varlong with min_bytes from protocol 30, the fixed form
// of write_int64_compat below.
void write_varlong_or_longint(int fd, int64_t value, int min_bytes);
int64_t read_varlong_or_longint(int fd, int min_bytes);
// Ends the run (exit 2) for a length above MAX_VSTRING_LEN.
void send_vstring(int fd, const char* text, int len);
// Stores the text and a NUL; -1 (after an error message, without reading the
// text) when the length does not fit the buffer with its NUL.
int receive_vstring(int fd, char* buf, int bufsize);
void write_cstring(int fd, const char* text);
// Reads n bytes and stores a NUL after them; buf holds n + 1 bytes.
void read_bytes_nul(int fd, char* buf, size_t n);
void write_file_index(int fd, int32_t ndx);
int32_t read_file_index(int fd);
// A null header writes zeros for every field.
void write_block_sum_header(int fd, const block_sum_header* sum);
// Fills count, blength, s2length and rem; a bad field ends the run (exit 2).
void read_block_sum_header(int fd, block_sum_header* sum);

// Pure encoders behind the writers, for callers that build bytes in memory.
// Both return the number of bytes stored (at most 9 and 6).
int encode_varlong(uint8_t* out, uint64_t value, int min_bytes, int width);
int encode_file_index(uint8_t* out, int32_t ndx, int32_t* prev_positive, int32_t* prev_negative);

// Tests: back to the start state of the file-index differences.
void reset_file_index_state();

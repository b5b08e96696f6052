// The stream primitives that the file-list code reads and writes with.
//
// They belong to the protocol layer (number encodings on top of write_bytes
// and read_bytes). Until that layer is in the tree, stream_seam_fallback.cc
// provides definitions that work directly on the descriptor (blocking reads
// and writes, the end of input ends the process with code 12).
#pragma once

#if __has_include("protocol/numbers.h")
#include "protocol/direct_io.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#else
#include <cstddef>
#include <cstdint>
#define ZELBO_STREAM_SEAM_FALLBACK 1

void write_bytes(int f, const char* buf, size_t len);
void read_bytes(int f, char* buf, size_t len);
void write_u8(int f, uint8_t b);
uint8_t read_u8(int f);
void write_u16(int f, uint16_t x);
uint16_t read_u16(int f);
void write_int32(int f, int32_t x);
int32_t read_int32(int f);
void write_varint(int f, int32_t x);
int32_t read_varint(int f);
void write_varlong(int f, int64_t x, int min_bytes);
int64_t read_varlong(int f, int min_bytes);
void write_int64_compat(int f, int64_t x);
int64_t read_int64_compat(int f);
void write_file_index(int f, int32_t ndx);
int32_t read_file_index(int f);

// Line-reading flags of read_text_line.
enum { LINE_NUL_ENDS = 0x1, LINE_SKIP_COMMENTS = 0x2 };
// Reads one line (without its end) into buf; returns its length, 0 at the end
// of input.
int read_text_line(int fd, char* buf, size_t size, int flags);

// Output buffering of the peer stream (no-ops until the I/O engine exists).
int io_start_buffering_out(int f);
void io_end_buffering_out(int mode);

// Tests: forget the running file-index differences.
void reset_file_index_state();
#endif

// Writing received data into the output file: a 256 KiB buffer that goes out
// in large writes, or, with --sparse, a writer that turns runs of zero bytes
// into holes by seeking over them.
//
// One output file at a time per process. The buffer lives for the process;
// pending_hole belongs to the file being written: zero bytes already passed
// over but not yet skipped in the file. The next non-zero data seeks over
// them; finish_sparse_file makes a trailing hole by truncating to the final
// size.
//
// How to use (one output file):
//   1. write_file(fd, data, len) for each piece of data, in order;
//   2. flush_write_buffer(fd) once all data is written (without --sparse);
//   3. finish_sparse_file(fd, size) (with --sparse) before the file is closed.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

constexpr int32_t WRITE_BUFFER_SIZE = 262144;
constexpr int32_t SPARSE_WRITE_SIZE = 1024;

extern char* file_write_buffer; // allocated on first use
extern int32_t file_write_buffer_used;
extern int64_t pending_hole;
// Non-zero while write_file or flush_write_buffer runs. The exit routine can
// start from a signal handler in the middle of either; it then must not flush
// the buffer, whose head may already be on disk.
extern volatile sig_atomic_t file_write_busy;

// Takes len bytes for the file: the number taken (len on success), or 0 or
// below on failure (errno from the failing write or seek).
int32_t write_file(int fd, const char* buf, int32_t len);
// Writes out bytes buffered for the descriptor; 0 when nothing was buffered,
// the result of the last write otherwise, below 0 on failure.
int flush_write_buffer(int fd);
// With a pending hole, truncates the file to size (making the trailing hole);
// the truncation's result, else 0.
int finish_sparse_file(int fd, int64_t size);

// Opens a basis file, or a file written in place, without following a final
// symbolic link and only when it is a regular file: the descriptor, or -1 with
// errno (ELOOP for a link, EINVAL for another type). Writing opens go through
// the guarded layer.
int open_regular_nofollow(const char* path, int flags);

// Tests: frees the buffer and clears the writer state.
void reset_write_state();

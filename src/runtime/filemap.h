// Read window over an open file (file_map).
//
// map_ptr gives random access to a file through one buffer that only grows:
// it reads just the bytes not already held, and when the window slides
// forward it keeps the overlap instead of reading it again. Windows start on
// 1 KiB boundaries and never reach past file_size unless a caller asks for
// bytes beyond it.
//
// A file that shrinks or fails to read never stops the caller: missing bytes
// read as zeros and the first error stays in read_status, which
// release_file_map returns (ENODATA when the file ended early).
//
// How to use:
//   1. map = map_file(fd, size, read_size, block_len);
//   2. p = map_ptr(map, offset, len) as often as needed; p stays valid until
//      the next call on the same map;
//   3. status = release_file_map(map); the descriptor stays open.
#pragma once

#include <cstdint>

struct file_map {
    int64_t file_size; // length of the file
    int64_t window_start; // file offset of the first byte in buffer
    int64_t fd_position; // where the descriptor's file position is
    char* buffer; // window storage, owned
    int32_t buffer_size; // allocated size of buffer
    int32_t window_len; // valid bytes in buffer
    int32_t default_window; // preferred window size
    int fd; // the open file (not owned)
    int32_t read_status; // 0, or the first error number (ENODATA for an early end)
};

// A new map; default_window is read_size rounded up to a multiple of
// block_len (when not 0), then of 1024.
file_map* map_file(int fd, int64_t file_size, int32_t read_size, int32_t block_len);
// len bytes of the file at offset; NULL for len 0. A negative len is fatal.
char* map_ptr(file_map* map, int64_t offset, int32_t len);
// Frees the map and returns its read_status.
int release_file_map(file_map* map);

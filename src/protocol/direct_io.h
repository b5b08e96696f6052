// Direct descriptor I/O: the readers and writers used before buffering starts
// (version exchange, daemon greeting, protected arguments), for descriptors
// other than the buffered stream (batch file, local files-from input) and under
// the encoders whenever they are handed such a descriptor. They still wait in
// a poll with the I/O time-out and keep-alives; EINTR and EAGAIN are retried
// through the wait.
//
// Also here: text lines, argument lists read from a peer (bounded in line
// length and word count), the formatted-line writer of the daemon protocol and
// the record of which descriptors are the peer connection.
#pragma once

#include <cstddef>
#include <sys/types.h>

// read_text_line flags
enum {
    LINE_NUL_ENDS = 0x1, // a NUL ends a line instead of CR or LF
    LINE_SKIP_COMMENTS = 0x2, // skip empty lines and lines starting "#" or ";"
};

// read_args refuses more words than this.
constexpr int MAX_ARGS_READ = 100000;

extern int socket_in_fd; // [-1] peer connection as the roles set it up
extern int socket_out_fd; // [-1]

// n bytes, or fewer only when end of file came first.
size_t safe_read(int fd, char* buf, size_t n);
// Returns once all n bytes are written, or ends the process.
void safe_write(int fd, const char* buf, size_t n);
// "socket", "batch file" or "fd %d" (a static buffer).
const char* describe_fd(int fd);
void set_socket_fds(int in_fd, int out_fd);
// Bytes beyond size - 1 are read and dropped; returns the stored length.
int read_text_line(int fd, char* buf, size_t size, int flags);
// Reads an argument list up to an empty line. A line that does not fit the
// buffer, or more than MAX_ARGS_READ words, ends the run (exit 12).
void read_args(int fd, const char* module_name, char* buf, size_t bufsize, int nul_ended, char*** argv_p,
    int* argc_p, char** request_p);
// 1 when a whole line was read, 0 otherwise.
int read_line_old(int fd, char* buf, size_t size, int eof_ok);
void io_printf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

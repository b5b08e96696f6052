// Stream buffers and multiplexed output.
//
// Each process keeps one iobuf for the peer stream it reads (in_fd) and the one
// it writes (out_fd). Once buffering starts, write_bytes copies into the output
// ring and read_bytes takes from the input ring; the I/O engine (engine.h)
// moves bytes between the rings and the descriptors. Other descriptors (a pipe,
// the batch file, a stream before buffering starts) are written and read
// directly (direct_io.h), so every encoder works on any descriptor.
//
// Multiplexed output frames data into packets with 4-byte headers (wire.h) and
// queues messages in a third ring. Invariants:
// - The 4 reserved header bytes of the open data packet sit at out_header_pos
//   and never wrap: a ring's size is reduced instead and restored (to the next
//   multiple of 256) once writing wraps or the ring empties.
// - While a sealed data packet is being written (raw_output_ends_before != 0)
//   only `out` is written, so a queued message overtakes buffered data but
//   never splits a packet.
// - Ring arithmetic is signed 64-bit: right after sealing a full ring, `len`
//   briefly exceeds `size` by the next packet's reserved header, and
//   raw_output_ends_before may point past the end of the ring.
//
// How to use:
//  1. io_start_buffering_out / io_start_buffering_in, or the multiplex forms.
//  2. write_bytes / read_bytes (through the encoders of numbers.h), send_msg.
//  3. flush_output when the peer must see what is buffered.
//  4. io_end_multiplex_* / io_end_buffering_* in the order the roles need.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "protocol/wire.h" // message tags for send_msg

enum { FLUSH_NORMAL = 0, FLUSH_FULL = 1 };
enum { IOBUF_KEEP_BUFS = 0, IOBUF_FREE_BUFS = 1, IOBUF_STAY_BUFFERED = 2 };

// Circular byte buffer: len bytes from pos, continuing at index 0.
struct xbuf {
    char* buf;
    int64_t pos;
    int64_t len;
    int64_t size; // usable capacity; a multiple of 256 unless reduced
};

struct iobuf_state {
    xbuf in; // 32 KiB once allocated
    xbuf out; // 64 KiB once allocated
    xbuf msg; // 32 KiB, allocated by io_start_multiplex_out
    int in_fd; // -1 none, -2 after end of file
    int out_fd; // -1 none, -2 after a write error
    int in_multiplexed; // 1 yes, 0 no, -1 while one message is handled
    int64_t out_header_len; // 4 while output is multiplexed, else 0
    int64_t out_header_pos; // reserved header of the open data packet
    int64_t raw_output_ends_before; // end of a sealed packet being written, or 0
    int64_t raw_input_ends_before; // end of the open inbound data window, or 0
};

extern iobuf_state iobuf;
extern int64_t payload_read; // payload bytes through read_bytes on in_fd
extern int64_t payload_written; // payload bytes through write_bytes on out_fd
extern int forward_input; // every payload byte read is also written out
extern int batch_record_in_fd; // payload read from it is copied to batch_fd
extern int batch_record_out_fd; // payload written to it is copied to batch_fd
extern int batch_fd; // [-1] open batch file (written or replayed)
// When replaying a batch: the read end of the pipe whose write end is the
// client's output (-1 otherwise).
extern int batch_request_pipe_fd;
// -1 exit signals act at once; 0 deferred (multiplexed output runs); above 0
// a deferred signal's number, acted on by the engine at its next safe point.
extern volatile sig_atomic_t pending_signal;
// Non-zero while the stream's buffers are being changed (a byte, message or
// packet half stored, a write done but not yet accounted). An exit signal that
// arrives then is deferred to the end of that change, because the exit routine
// itself may still write to the stream.
extern volatile sig_atomic_t io_busy;

// Marks one such change for as long as it lives; nests. Leaving the outermost
// one ends the process for a signal deferred meanwhile in a process that
// would otherwise have ended at once (neither a server nor the receiver).
struct io_busy_section {
    io_busy_section() { io_busy = io_busy + 1; }
    ~io_busy_section();
};

void alloc_xbuf(xbuf* x, int64_t size);
void release_xbuf(xbuf* x);
void reduce_xbuf_size(xbuf* x, int64_t new_size);
void restore_xbuf_size(xbuf* x);

void write_bytes(int fd, const char* buf, size_t n);
void read_bytes(int fd, char* buf, size_t n);
// Next n bytes of the input ring, no message handling and no accounting.
void read_raw_bytes(char* buf, size_t n);
int32_t read_raw_int32();
// Seals the open data packet and reserves the next header (the engine calls
// it just before writing from `out`).
void seal_data_packet();

// Queues one message; 1 when queued, 0 when output is not multiplexed.
// convert: 1 names, 0 text, -1 from send_msg_int (selects debug lines only).
int send_msg(int tag, const char* buf, size_t len, int convert);
// Queues a message whose payload is the 4-byte little-endian value.
int send_msg_int(int tag, int value);
void flush_output(int mode);
// Reads and discards the peer's input until it closes (called by the exit
// routine); returns at once when draining does not apply.
void drain_input_until_exit();
// Writes the messages still queued for the peer (the error lines of a
// failing process), ahead of any buffered data that is not yet sealed, within
// the time-out (60 s when none is set) and acting on nothing more the peer
// sends; their log lines go to standard error instead when the stream cannot
// take them. Does nothing when nothing is queued.
void write_messages_before_exit();
// Sets io_timeout and the keep-alive and select intervals derived from it
// (the I/O engine's, declared here for the option checks too).
void apply_io_timeout(int seconds);

int io_start_buffering_out(int fd);
int io_start_buffering_in(int fd);
void io_end_buffering_in(int mode);
void io_end_buffering_out(int mode);
void io_start_multiplex_out(int fd);
void io_start_multiplex_in(int fd);
// Both return the descriptor that was multiplexed, or -1.
int io_end_multiplex_in(int mode);
int io_end_multiplex_out(int mode);

// Tests: frees the rings and puts every stream global back to its start value.
void reset_io_state();

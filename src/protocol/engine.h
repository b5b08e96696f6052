// The I/O engine: once a process buffers its peer stream, every wait for the
// peer happens in perform_io, one poll loop over every descriptor the process
// uses. Never blocking on one descriptor is what keeps the three-process
// cycle (sender, generator, receiver) from deadlocking: while waiting for
// output room the engine still reads input and handles incoming messages.
//
// A pass of the loop runs in this fixed order: read set, write choice,
// no-descriptor check, signal check, wait, input, output, signal check,
// message handling, files-from forwarding. The time-out counts from the later
// of the last read and the last write that was not one of this side's own
// keep-alives (a receiver never times out itself, except on its way out);
// time-outs, keep-alives and the bandwidth throttle use the monotonic clock.
//
// How to use:
//  1. apply_io_timeout once the time-out is known; set_socket_fds (direct_io.h).
//  2. Start buffering (io.h); then readers and writers call perform_io
//     through read_bytes / write_bytes / send_msg.
//  3. Long loops call send_keepalive_if_due or flush_output_if_idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/io.h"

// perform_io need flags: one of the first three, or none.
enum {
    IO_NEED_INPUT = 0x1,
    IO_NEED_OUTROOM = 0x2,
    IO_NEED_MSGROOM = 0x4,
    IO_CONSUME_INPUT = 0x10,
};
// send_keepalive_if_due flags
enum { KEEPALIVE_ALLOW_FLUSH = 0x1, KEEPALIVE_ACTIVE_RECEIVER = 0x2 };

extern int keepalive_interval; // [0] (io_timeout + 1) / 2; 0 while a batch is replayed
extern int select_wait; // [60] seconds per wait
extern int64_t last_input_time; // [0] monotonic seconds
extern int64_t last_output_time; // [0] any write (keep-alives are due from it)
// [0] the last write of anything but this side's own keep-alives: with the
// last read, what the time-out counts from.
extern int64_t last_data_output_time;
// [0] set once the process drains or flushes on its way out: the time-out
// then applies to a receiver too.
extern int io_ending;
// How end of input is taken: 0 an error; -1 a receiver waiting for the final
// exchange; 1 a daemon listing client before the OK line; 2 draining at exit.
extern int eof_expectation;
extern int extra_flist_pending; // [0] a sender may send more lists while it waits
extern int flist_receiving; // [0] the generator takes lists from its receiver
extern int files_from_forward_fd; // [-1]
extern int files_from_remux_fd; // [-1]
extern int64_t throttle_backlog; // [0] bytes not yet covered at the --bwlimit rate
// The names of a local files-from list exactly as forwarded to the peer, each
// ended by a NUL (null until forwarding starts). A pulling client checks the
// names it receives against them.
extern std::string* files_from_sent_names;

// Meets the need, then returns in.buf + in.pos as it was before consumption.
char* perform_io(size_t needed, int flags);
void check_io_timeout(int allow_keepalive, int keepalive_flags);
void send_keepalive_if_due(int64_t now, int flags);
// Called from long loops that read or digest `bytes` of file data without
// talking to the peer: flushes pending output or sends a keep-alive when one
// is due, looking at the clock once per MiB.
void keepalive_while_busy(int64_t bytes);
void flush_output_if_idle(int force);
[[noreturn]] void report_unexpected_eof(int allow_end_of_run);
[[noreturn]] void exit_for_pending_signal(int flush_allowed);
void apply_io_timeout(int seconds);
void begin_files_from_forwarding(int fd);
void pump_files_from_input();
// The receiver passes an incremental list it reads on to its generator.
void begin_flist_forwarding(int dir_ndx);
void end_flist_forwarding();
void throttle_bandwidth(int64_t bytes);
// Writes the log lines still queued for the peer to standard error (the
// stream cannot take them) and forgets every queued message.
void spill_queued_messages();

// Monotonic clock in seconds (waits and time-outs) and microseconds.
int64_t monotonic_seconds();
int64_t monotonic_usec();

// Tests: puts the engine state back to its start values.
void reset_engine_state();

// The stream layer's entry points used by the runtime. The I/O engine fills
// these in; until then output is never multiplexed.
#pragma once

#include <cstddef>

enum { FLUSH_NORMAL = 0, FLUSH_FULL = 1 };

// Message tag a failing process sends with its exit code as a 4-byte integer.
enum { MSG_ERROR_EXIT = 86 };

// Queues one message; 1 when queued, 0 when output is not multiplexed.
int send_msg(int tag, const char* buf, size_t len, int convert);
// Queues a message whose payload is the 4-byte little-endian value.
int send_msg_int(int tag, int value);
void flush_output(int mode);
// Reads and discards the peer's input until it closes (called by the exit
// routine); returns at once when draining does not apply.
void drain_input_until_exit();
// Sets io_timeout and the keep-alive and select intervals derived from it.
void apply_io_timeout(int seconds);

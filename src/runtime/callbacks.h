// What the runtime calls in the layers above it. The runtime includes none of
// them: each layer sets its callbacks here from a static initialiser in the
// file that defines the target, so they are in place when the program starts
// and every forked process inherits them. A callback left null is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

// Exit routine, stage 2: keeps the file being received as a partial file
// when asked to (transfer/finish.cc).
extern void (*keep_partial_file_callback)();
// Exit routine, stage 3: writes out everything buffered for the peer, as
// flush_output(FLUSH_FULL) (protocol/io.cc).
extern void (*flush_stream_callback)();
// Exit routine, stage 6: tells the peer that this side fails, then waits for
// it to close (protocol/engine.cc).
extern void (*report_error_exit_callback)(int line);
// Logging: sends a message to the peer as send_msg does; nonzero when it
// went out (protocol/io.cc).
extern int (*send_msg_callback)(int tag, const char* buf, size_t len, int convert);
// Long file copies: keeps the peer informed while `bytes` more were copied,
// as keepalive_while_busy (protocol/engine.cc).
extern void (*busy_copying_callback)(int64_t bytes);

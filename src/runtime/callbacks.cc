/*
 * Storage for the hooks through which the runtime calls upper layers.
 */
#include "runtime/callbacks.h"

// These nulls are constant-initialised, before any dynamic initialiser runs, so they cannot
// overwrite a registered callback.
void (*keep_partial_file_callback)() = nullptr;
void (*flush_stream_callback)() = nullptr;
void (*report_error_exit_callback)(int line) = nullptr;
int (*send_msg_callback)(int tag, const char* buf, size_t len, int convert) = nullptr;
void (*busy_copying_callback)(int64_t bytes) = nullptr;

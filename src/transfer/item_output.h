// Per-item output: the --out-format and log-file format lines for one entry,
// the 11-character itemized-change string of "%i", deletion lines (or, in a
// server, MSG_DELETED_NAME to the client) and the byte counters behind "%b"
// and "%c".
//
// A format is expanded in a 5120-byte line: each escape is replaced by its
// text and the scan goes on after the inserted text, so inserted text is never
// expanded again. Unknown letters (and %a, %h, %P, %u outside a daemon) stay
// as written. A format above 4096 bytes, or a line that would reach 5120
// bytes, ends the process with code 13.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "settings/option_settings.h"

struct file_entry;

constexpr int MAX_LOG_FORMAT_LEN = 4096;
constexpr int ITEMIZE_STRING_LEN = 11;

// out_format_has_i and the other flags derived from the formats live with the
// option settings (settings/option_settings.h).
// Stream payload totals at the start of the current file.
extern int64_t base_bytes_read;
extern int64_t base_bytes_written;
// In a daemon, the client's address and host name text for %a and %h (the
// module service installs them; unset, the escapes stay as written).
extern const char* (*client_address_hook)();
extern const char* (*client_hostname_hook)();
// Whole-file checksum of the data just transferred (for %C).
extern unsigned char last_file_sum[16];

// 1 when the format holds the escape letter (0 for a null format).
int format_has_escape(const char* format, char letter);
// The itemized-change string of flags for an item of this mode, into buf
// (ITEMIZE_STRING_LEN bytes and a NUL).
void itemized_change_string(char* buf, uint32_t iflags, mode_t mode);
// Expands one line and routes it with rwrite. op is "send", "recv" or "del.";
// name (or the entry's full name) and hlink (or null) feed %n, %f and %L.
void expand_log_format(int code, const char* format, const char* op, const file_entry* file, const char* name,
    uint32_t iflags, const char* hlink);
// The output format to the client, the log-file format to the log.
void log_transfer_item(int code, const file_entry* file, uint32_t iflags, const char* hlink);
// Logs the item when its flags or the verbosity make it worth a line.
void log_item_if_significant(const file_entry* file, uint32_t iflags, int itemizing, const char* hlink);
// A deletion line, or MSG_DELETED_NAME from a server of protocol 29 or later.
void log_deletion(const char* name, mode_t mode);
// Records the payload totals before a file's data moves.
void note_initial_io_totals();

// Tests: clears the derived flags and counters.
void reset_item_output_state();

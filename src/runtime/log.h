// Logging and message routing.
//
// Every human-readable text is one finished message with a logcode. log_printf
// and log_syserr format it with the program's bounded formatter into 5120
// bytes; rwrite routes it by its code to the terminal streams, the peer (a
// server), the generator (a server's receiver), the log file or the system log.
//
// Invariants:
// - On the terminal, control bytes other than TAB, a backslash that would read
//   as "\#" and three digits, and (without --8-bit-output) every byte that is
//   not printable ASCII are written as "\#%03o".
// - A log-file or system-log line holds at most LOG_LINE_MAX bytes of the
//   message, keeps the message's final newline even when cut, and shows
//   control bytes other than TAB (and DEL) as "\#%03o"; bytes of 128 and above
//   stay as they are. The peer gets the text unchanged.
// - A message produced while a log line is being written is dropped.
// - The log is one sink per process (a file, or the system log with ident
//   "vavoza"), chosen by the first init_logging; a daemon connection restarts
//   it once for its module.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

enum logcode : int {
    LOGCODE_NONE = 0,
    LOGCODE_XFER_ERROR = 1,    // error about one item; sets transfer_error_seen
    LOGCODE_INFO = 2,          // information; dropped by --quiet
    LOGCODE_ERROR = 3,
    LOGCODE_WARNING = 4,
    LOGCODE_SOCKET_ERROR = 5,  // treated as 3
    LOGCODE_LOG_ONLY = 6,      // only for the log file or system log
    LOGCODE_CLIENT_ONLY = 7,   // only for the user at the client; never logged
    LOGCODE_UTF8_ERROR = 8,    // treated as 3
};

constexpr int LOG_MSG_BUF_SIZE = 5120;   // formatted message buffer
constexpr int LOG_LINE_MAX = 2047;       // bytes of a message copied into a log line

// Routing settings (owned by the option parser and the roles).
extern int msgs2stderr;
extern int msgs_via_generator;
extern int newline_pending;       // a progress line is open on the terminal
extern int transfer_error_seen;   // a LOGCODE_XFER_ERROR message was written
extern mode_t startup_umask;

// Logging state.
extern int log_initialised;
extern FILE* logfile_fp;
extern int logfile_suspended;
extern int syslog_opened;
extern int logging_in_progress;

// A text of 5120 bytes or more is cut to 5113 bytes and "[...]" (and a
// newline when the format ends in one).
void log_printf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "zelbo: ", the text, ": <error text> (<errnum>)\n"; ends the process with
// code 13 when that does not fit 5120 bytes.
void log_syserr(int code, int errnum, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Routes one finished text; is_utf8 only clears the conversion flag of a
// message sent to the peer. A negative length or an unknown code ends the
// process with code 13.
void rwrite(int code, const char* buf, int len, int is_utf8);
// Tag under which a server sends a message of this code to its peer: below
// protocol 30 errors travel as LOGCODE_XFER_ERROR and warnings as LOGCODE_INFO.
int peer_tag_for_logcode(int code);
// Opens the log file or the system log. Without restart only the first call
// acts; with restart (a daemon connection that knows its module) the sink is
// changed when the module's "log file" or "syslog facility" differs.
void init_logging(int restart);
// Whether the log file in use was named by an option ("--log-file"), not
// taken from the daemon's "log file" parameter.
bool log_file_named_by_option();
// Closes an open log file; the next line (or resume_logfile) reopens it.
void suspend_logfile();
void resume_logfile();
// Flushes the standard stream that messages of this code are written to.
void flush_log_stream(int code);

// Tests: closes the log and resets the logging state.
void reset_logging_state();

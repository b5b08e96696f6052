// Logging and message routing.
//
// Every human-readable text is one finished message with a logcode. log_printf
// and log_syserr format it with the program's bounded formatter; rwrite routes
// it to the terminal, the peer, the generator, the log file or the system log.
// On the terminal control bytes are shown as "\#%03o"; log-file and system-log
// lines are escaped the same way so a name from a peer cannot forge a line.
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

void log_printf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_syserr(int code, int errnum, const char* format, ...) __attribute__((format(printf, 3, 4)));
void rwrite(int code, const char* buf, int len, int is_utf8);
void init_logging(int restart);
void suspend_logfile();
void resume_logfile();
void flush_log_stream(int code);

// Tests: closes the log and resets the logging state.
void reset_logging_state();

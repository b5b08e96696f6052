#include "runtime/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "runtime/exit.h"
#include "runtime/format.h"

// Temporary: plain routing to the standard streams until message routing is built.
int msgs_via_generator = 0;
int newline_pending = 0;
int transfer_error_seen = 0;
mode_t startup_umask = 022;
int log_initialised = 0;
FILE* logfile_fp = nullptr;
int logfile_suspended = 0;
int syslog_opened = 0;
int logging_in_progress = 0;

void rwrite(int code, const char* buf, int len, int)
{
    FILE* f = code == LOGCODE_INFO || code == LOGCODE_CLIENT_ONLY ? stdout : stderr;
    if (code == LOGCODE_XFER_ERROR)
        transfer_error_seen = 1;
    if (code == LOGCODE_LOG_ONLY)
        return;
    fwrite(buf, 1, len, f);
    fflush(f);
}

void log_printf(int code, const char* format, ...)
{
    char buf[LOG_MSG_BUF_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = bounded_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n >= (int)sizeof buf)
        n = sizeof buf - 1;
    if (n > 0)
        rwrite(code, buf, n, 0);
}

void log_syserr(int code, int errnum, const char* format, ...)
{
    char buf[LOG_MSG_BUF_SIZE];
    int n = bounded_snprintf(buf, sizeof buf, "zelbo: ");
    va_list ap;
    va_start(ap, format);
    n += bounded_vsnprintf(buf + n, sizeof buf - n, format, ap);
    va_end(ap);
    n += bounded_snprintf(buf + n, sizeof buf - n, ": %s (%d)\n", strerror(errnum), errnum);
    rwrite(code, buf, n, 0);
}

void init_logging(int) {}
void suspend_logfile() {}
void resume_logfile() {}
void flush_log_stream(int) { fflush(stdout); fflush(stderr); }
void reset_logging_state() {}

#include "runtime/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/callbacks.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

int msgs_via_generator = 0;
int newline_pending = 0;
int transfer_error_seen = 0;
mode_t startup_umask = 022;
int log_initialised = 0;
FILE* logfile_fp = nullptr;
int logfile_suspended = 0;
int syslog_opened = 0;
int logging_in_progress = 0;

namespace {

// log_file text that init_logging copied from the module parameter (freed
// when a restart forgets it).
char* log_file_copy = nullptr;
// A restart closed the system log; the next use opens it again under the
// module's facility.
bool syslog_closed = false;

bool log_file_named()
{
    return log_file && *log_file;
}

void open_syslog_now()
{
    openlog("vavoza", LOG_PID | LOG_NDELAY, module_syslog_facility(module_id));
    syslog_closed = false;
}

void open_syslog_once()
{
    if (syslog_opened)
        return;
    syslog_opened = 1;
    open_syslog_now();
}

void open_logfile_append()
{
    // The log may be created here: never group- or world-writable.
    mode_t old_mask = umask(startup_umask | 022);
    // Close-on-exec so commands the daemon runs do not inherit the log.
    logfile_fp = fopen(log_file, "ae");
    int err = errno;
    umask(old_mask);
    if (!logfile_fp) {
        open_syslog_once();
        log_syserr(LOGCODE_ERROR, err, "failed to open log-file %s", log_file);
        log_printf(LOGCODE_INFO, "Ignoring \"log file\" setting.\n");
    }
}

void log_write_line(int priority, const char* line)
{
    if (logfile_suspended)
        resume_logfile();
    if (logfile_fp) {
        // One formatted write per line, flushed at once, so that processes
        // appending to the same file never interleave inside a line.
        char out[LOG_LINE_MAX + 256];
        int n = bounded_snprintf(
            out, sizeof out, "%s [%d] %s", format_timestamp(time(nullptr)), (int)getpid(), line);
        if (n < 0)
            return;
        if ((size_t)n >= sizeof out)
            n = sizeof out - 1;
        fwrite(out, 1, n, logfile_fp);
        fflush(logfile_fp);
        return;
    }
    if (syslog_closed)
        open_syslog_now();
    syslog(priority, "%s", line);
}

// Writes the five bytes "\#%03o" of a byte (no NUL).
void put_escape(char* dst, unsigned char c)
{
    dst[0] = '\\';
    dst[1] = '#';
    dst[2] = '0' + (c >> 6);
    dst[3] = '0' + ((c >> 3) & 7);
    dst[4] = '0' + (c & 7);
}

// Copies at most LOG_LINE_MAX bytes of a message for the log (the text ends at
// its first NUL). Control bytes other than TAB, and DEL, become "\#%03o" so a
// name inside a message cannot start a forged line or drive a terminal that
// shows the log; bytes of 128 and above stay, so UTF-8 names keep their form.
// A message that ends in a newline keeps it even when the rest is cut.
void copy_log_line(char* dst, const char* buf, int len)
{
    const char* nul = static_cast<const char*>(memchr(buf, '\0', len));
    if (nul)
        len = nul - buf;
    bool newline = len > 0 && buf[len - 1] == '\n';
    int body = newline ? len - 1 : len;
    int room = newline ? LOG_LINE_MAX - 1 : LOG_LINE_MAX;
    int out = 0;
    for (int i = 0; i < body; i++) {
        unsigned char c = buf[i];
        if ((c < 32 && c != '\t') || c == 127) {
            if (out + 5 > room)
                break;
            put_escape(dst + out, c);
            out += 5;
        } else {
            if (out + 1 > room)
                break;
            dst[out++] = c;
        }
    }
    if (newline)
        dst[out++] = '\n';
    dst[out] = '\0';
}

void write_or_die(FILE* f, const char* buf, size_t len)
{
    if (len && fwrite(buf, 1, len, f) != len)
        exit_cleanup(EXIT_DIAGNOSTICS);
}

bool is_digit_at(const unsigned char* p)
{
    return is_digit_char(reinterpret_cast<const char*>(p));
}

// Gathers one message for a terminal stream so that it leaves in one write:
// the other processes of the run share the stream, and a line written in
// pieces could be cut by theirs. The buffer is on the stack, not the heap: a
// signal handler that ends the process writes its last line through here.
struct line_out {
    FILE* f;
    size_t len = 0;
    char buf[8192];

    explicit line_out(FILE* stream)
        : f(stream)
    {
    }
    void put(const char* p, size_t n)
    {
        while (n) {
            if (len == sizeof buf)
                flush();
            size_t k = n < sizeof buf - len ? n : sizeof buf - len;
            memcpy(buf + len, p, k);
            len += k;
            p += k;
            n -= k;
        }
    }
    void flush()
    {
        write_or_die(f, buf, len);
        len = 0;
    }
};

// Adds bytes meant for a terminal stream; bytes that could drive the terminal
// or that are not printable (with escape_unprintable) appear as "\#%03o", and
// so does a backslash that would read back as such an escape.
void put_filtered(line_out* out, const char* buf, int len, int escape_unprintable)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(buf);
    const unsigned char* end = s + len;
    const unsigned char* run = s;
    for (const unsigned char* p = s; p < end; p++) {
        unsigned char c = *p;
        bool escape;
        if (c == '\\' && end - p >= 5 && p[1] == '#' && is_digit_at(p + 2) && is_digit_at(p + 3)
            && is_digit_at(p + 4))
            escape = true;
        else
            escape = c != '\t' && (c < 32 || (escape_unprintable && !is_print_char(c)));
        if (!escape)
            continue;
        out->put(reinterpret_cast<const char*>(run), p - run);
        char esc[5];
        put_escape(esc, c);
        out->put(esc, 5);
        run = p + 1;
    }
    out->put(reinterpret_cast<const char*>(run), end - run);
}

} // namespace

int peer_tag_for_logcode(int code)
{
    if (protocol_version < 30) {
        if (code == LOGCODE_ERROR)
            return LOGCODE_XFER_ERROR;
        if (code == LOGCODE_WARNING)
            return LOGCODE_INFO;
    }
    return code;
}

void rwrite(int code, const char* buf, int len, int is_utf8)
{
    FILE* f = msgs2stderr ? stderr : stdout;
    if (len < 0)
        exit_cleanup(EXIT_DIAGNOSTICS);
    // Checked first: a code outside the message tags must never reach the
    // peer or the generator, where tag 0 would read as stream data.
    if (code < LOGCODE_XFER_ERROR || code > LOGCODE_UTF8_ERROR) {
        char msg[100];
        int n
            = bounded_snprintf(msg, sizeof msg, "Unknown logcode in rwrite(): %d [%s]\n", code, role_name());
        if (n > 0)
            fwrite(msg, 1, (size_t)n < sizeof msg ? n : sizeof msg - 1, stderr);
        fflush(stderr);
        exit_cleanup(EXIT_DIAGNOSTICS);
    }

    if (msgs2stderr) {
        if (!am_daemon) {
            if (code == LOGCODE_LOG_ONLY)
                return;
            goto stream_output;
        }
        if (code == LOGCODE_CLIENT_ONLY)
            return;
        code = LOGCODE_LOG_ONLY;
    } else if (msgs_via_generator) {
        if (send_msg_callback)
            send_msg_callback(code, buf, len, 0);
        return;
    }

    if (code == LOGCODE_SOCKET_ERROR) {
        code = LOGCODE_ERROR;
    } else if (code == LOGCODE_UTF8_ERROR) {
        code = LOGCODE_ERROR;
        is_utf8 = 1;
    }

    if (code == LOGCODE_CLIENT_ONLY) {
        code = LOGCODE_INFO;
    } else if (am_daemon || log_file_named()) {
        if (logging_in_progress)
            return;
        logging_in_progress = 1;
        if (!log_initialised)
            init_logging(0);
        char line[LOG_LINE_MAX + 1];
        copy_log_line(line, buf, len);
        log_write_line(code == LOGCODE_INFO || code == LOGCODE_LOG_ONLY ? LOG_INFO : LOG_WARNING, line);
        logging_in_progress = 0;
        if (code == LOGCODE_LOG_ONLY || (am_daemon && !am_server))
            return;
    } else if (code == LOGCODE_LOG_ONLY) {
        return;
    }

    if (quiet && code == LOGCODE_INFO)
        return;

    if (am_server) {
        if (send_msg_callback && send_msg_callback(peer_tag_for_logcode(code), buf, len, !is_utf8)) {
            // The error left through the peer, but it is still this
            // process's failure: its exit code must say so.
            if (code == LOGCODE_XFER_ERROR)
                transfer_error_seen = 1;
            return;
        }
        if (am_daemon)
            return;
        f = stderr;
    }

stream_output:
    switch (code) {
    case LOGCODE_XFER_ERROR:
        transfer_error_seen = 1;
        f = stderr;
        break;
    case LOGCODE_ERROR:
    case LOGCODE_WARNING:
    case LOGCODE_SOCKET_ERROR:
    case LOGCODE_UTF8_ERROR:
        f = stderr;
        break;
    default:
        break;
    }

    line_out out(f);
    if (newline_pending) {
        newline_pending = 0;
        out.put("\n", 1);
    }
    char line_end = '\0';
    if (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        line_end = buf[--len];
    if (len > 0 && buf[0] == '\r') {
        out.put("\r", 1);
        buf++;
        len--;
    }
    put_filtered(&out, buf, len, !eight_bit_output);
    if (line_end)
        out.put(&line_end, 1);
    out.flush();
    if (line_end && fflush(f) != 0)
        exit_cleanup(EXIT_DIAGNOSTICS);
}

void log_printf(int code, const char* format, ...)
{
    char buf[LOG_MSG_BUF_SIZE];
    va_list ap;
    va_start(ap, format);
    int len = bounded_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (len < 0) {
        // Only a broken format constant gets here: show which one it was.
        rwrite(code, format, strlen(format), 0);
        return;
    }
    if (len >= LOG_MSG_BUF_SIZE) {
        const int keep = LOG_MSG_BUF_SIZE - 7;
        memcpy(buf + keep, "[...]", 5);
        len = keep + 5;
        size_t flen = strlen(format);
        if (flen && format[flen - 1] == '\n')
            buf[len++] = '\n';
    }
    rwrite(code, buf, len, 0);
}

void log_syserr(int code, int errnum, const char* format, ...)
{
    char buf[LOG_MSG_BUF_SIZE];
    memcpy(buf, "zelbo: ", 7);
    int len = 7;
    va_list ap;
    va_start(ap, format);
    int n = bounded_vsnprintf(buf + len, sizeof buf - len, format, ap);
    va_end(ap);
    if (n < 0)
        exit_cleanup(EXIT_DIAGNOSTICS);
    len += n;
    if (len < LOG_MSG_BUF_SIZE) {
        n = bounded_snprintf(buf + len, sizeof buf - len, ": %s (%d)\n", strerror(errnum), errnum);
        if (n < 0)
            exit_cleanup(EXIT_DIAGNOSTICS);
        len += n;
    }
    if (len >= LOG_MSG_BUF_SIZE)
        exit_cleanup(EXIT_DIAGNOSTICS);
    rwrite(code, buf, len, 0);
}

void init_logging(int restart)
{
    if (log_initialised) {
        if (!restart)
            return;
        const char* module_file = module_log_file(module_id);
        if (strcmp(log_file ? log_file : "", module_file) != 0) {
            if (logfile_fp) {
                fclose(logfile_fp);
                logfile_fp = nullptr;
            } else {
                closelog();
                syslog_closed = true;
            }
            logfile_suspended = 0;
            if (log_file == log_file_copy) {
                free(log_file_copy);
                log_file_copy = nullptr;
            }
            log_file = nullptr;
        } else if (log_file_named()) {
            return;
        } else if (module_syslog_facility(-1) == module_syslog_facility(module_id)) {
            return;
        } else {
            closelog();
            syslog_closed = true;
        }
    } else {
        log_initialised = 1;
    }

    // Reads the time-zone data now, before a daemon connection may chroot.
    (void)format_timestamp(time(nullptr));

    if (am_daemon && !log_file_named()) {
        const char* module_file = module_log_file(module_id);
        if (*module_file) {
            char* copy = strdup(module_file);
            if (!copy)
                exit_out_of_memory("init_logging");
            free(log_file_copy);
            log_file = log_file_copy = copy;
        }
    }
    if (log_file_named())
        open_logfile_append();
    else if (syslog_closed)
        open_syslog_now();
    else
        open_syslog_once();
}

bool log_file_named_by_option()
{
    return log_file_named() && log_file != log_file_copy;
}

void suspend_logfile()
{
    if (!logfile_fp)
        return;
    fclose(logfile_fp);
    logfile_fp = nullptr;
    logfile_suspended = 1;
}

void resume_logfile()
{
    if (!logfile_suspended)
        return;
    logfile_suspended = 0;
    if (log_file_named())
        open_logfile_append();
}

void flush_log_stream(int code)
{
    if (am_daemon || code == LOGCODE_LOG_ONLY)
        return;
    if (am_server || (code != LOGCODE_INFO && code != LOGCODE_CLIENT_ONLY))
        fflush(stderr);
    else
        fflush(stdout);
}

void reset_logging_state()
{
    if (logfile_fp)
        fclose(logfile_fp);
    logfile_fp = nullptr;
    if (syslog_opened)
        closelog();
    if (log_file && log_file == log_file_copy)
        log_file = nullptr;
    free(log_file_copy);
    log_file_copy = nullptr;
    syslog_closed = false;
    msgs_via_generator = 0;
    newline_pending = 0;
    transfer_error_seen = 0;
    startup_umask = 022;
    log_initialised = 0;
    logfile_suspended = 0;
    syslog_opened = 0;
    logging_in_progress = 0;
}

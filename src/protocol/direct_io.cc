/*
 * Moves bytes straight between a caller's buffer and a descriptor, and builds the reading of lines
 * and argument lists on top. safe_read and safe_write loop until the whole count is done, waiting
 * in wait_for_fd between system calls; a wait that brings nothing hands over to the engine's
 * keep-alive code. The line readers take one byte at a time, so nothing beyond the line end is
 * consumed and the next reader of the descriptor starts at the right byte. The engine's own
 * descriptors are kept out by assertions, except that read_line_reporting takes their input from
 * the engine's buffer through read_u8.
 */
#include "protocol/direct_io.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "protocol/callbacks.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"

int socket_in_fd = -1;
int socket_out_fd = -1;

void set_socket_fds(int in_fd, int out_fd)
{
    socket_in_fd = in_fd;
    socket_out_fd = out_fd;
}

const char* describe_fd(int fd)
{
    static char text[20];
    if (fd == socket_out_fd)
        return "socket";
    if (fd == batch_fd)
        return "batch file";
    bounded_snprintf(text, sizeof text, "fd %d", fd);
    return text;
}

// One poll of fd for the given events; 1 ready, 0 timed out or interrupted,
// -1 the descriptor is not open.
static int wait_for_fd(int fd, short events)
{
    struct pollfd pfd = { fd, events, 0 };
    int r = poll(&pfd, 1, select_wait * 1000);
    if (r < 0)
        return errno == EBADF ? -1 : 0;
    // poll reports a closed descriptor through revents and not as a failure, so it is turned into
    // EBADF here.
    if (r > 0 && (pfd.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    // A hang-up or error counts as ready too: the read or write that follows then meets the end of
    // file or the error itself.
    return r > 0;
}

size_t safe_read(int fd, char* buf, size_t n)
{
    // A direct read would overtake bytes the engine has already buffered from its descriptor.
    assert(fd != iobuf.in_fd && "fd != iobuf.in_fd");
    size_t got = 0;
    while (got < n) {
        int ready = wait_for_fd(fd, POLLIN | POLLPRI);
        if (ready < 0) {
            log_syserr(LOGCODE_ERROR, EBADF, "safe_read select failed [%s]", role_name());
            exit_cleanup(EXIT_FILE_IO);
        }
        if (ready == 0) {
            check_io_timeout(1, KEEPALIVE_ALLOW_FLUSH);
            continue;
        }
        ssize_t r = read(fd, buf + got, n - got);
        if (msgs2stderr && DEBUG_GTE(IO, 2))
            log_printf(LOGCODE_INFO, "[%s] safe_read(%d)=%ld\n", role_name(), fd, (long)r);
        if (r == 0)
            break;
        if (r < 0) {
            // Not ready after all (a shared non-blocking descriptor): wait again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            log_syserr(LOGCODE_ERROR, errno, "safe_read failed to read %ld bytes [%s]", (long)n, role_name());
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        got += size_t(r);
    }
    return got;
}

void safe_write(int fd, const char* buf, size_t n)
{
    assert(fd != iobuf.out_fd && "fd != iobuf.out_fd");
    size_t done = 0;
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            log_syserr(LOGCODE_ERROR, errno, "safe_write failed to write %ld bytes to %s [%s]", (long)n,
                describe_fd(fd), role_name());
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        // A write that would block counts as zero bytes, which leaves the whole buffer to the
        // waiting loop.
        w = 0;
    }
    done = size_t(w);
    while (done < n) {
        int ready = wait_for_fd(fd, POLLOUT);
        if (ready < 0) {
            log_syserr(
                LOGCODE_ERROR, EBADF, "safe_write select failed on %s [%s]", describe_fd(fd), role_name());
            exit_cleanup(EXIT_FILE_IO);
        }
        if (ready == 0) {
            // Without a time-out the keep-alive interval is 0, and a keep-alive would look due
            // after every empty wait.
            if (io_timeout)
                send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);
            continue;
        }
        w = write(fd, buf + done, n - done);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            log_syserr(LOGCODE_ERROR, errno, "safe_write failed to write %ld bytes to %s [%s]",
                (long)(n - done), describe_fd(fd), role_name());
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        done += size_t(w);
    }
}

// read_text_line with a report of whether bytes were dropped for lack of room.
static int read_line_reporting(int fd, char* buf, size_t size, int flags, bool* overflowed)
{
    *overflowed = false;
    for (;;) {
        size_t len = 0;
        bool at_eof = false;
        for (;;) {
            char c;
            if (fd == iobuf.in_fd && fd >= 0) {
                c = char(read_u8(fd));
            } else if (safe_read(fd, &c, 1) == 0) {
                at_eof = true;
                break;
            }
            bool ends = flags & LINE_NUL_ENDS ? c == '\0' : c == '\r' || c == '\n';
            if (ends) {
                if ((flags & LINE_SKIP_COMMENTS) && len == 0)
                    continue;
                break;
            }
            // One byte is kept for the NUL: with size 4, "abcdef" is stored as "abc" and the rest
            // of the line is still read, so the next call starts on the next line.
            if (len + 1 < size)
                buf[len++] = c;
            else
                *overflowed = true;
        }
        if (size)
            buf[len] = '\0';
        if ((flags & LINE_SKIP_COMMENTS) && len && (buf[0] == '#' || buf[0] == ';') && !at_eof) {
            *overflowed = false;
            continue;
        }
        // A comment that the end of file cuts off gives an empty line; reading on for another line
        // would find nothing.
        if ((flags & LINE_SKIP_COMMENTS) && len && (buf[0] == '#' || buf[0] == ';')) {
            buf[0] = '\0';
            return 0;
        }
        return int(len);
    }
}

int read_text_line(int fd, char* buf, size_t size, int flags)
{
    bool overflowed;
    return read_line_reporting(fd, buf, size, flags, &overflowed);
}

static char* copy_text(const char* s)
{
    char* copy = strdup(s);
    if (!copy)
        exit_out_of_memory("read_args");
    return copy;
}

// Words up to and including the first "." are copied as they are; each later word is also joined
// to *request_p, up to a limit, and expanded by the callback. After "-r", ".", "a*" and "b" the
// request text is "a* b", however many names a* gave. The vector and its strings are heap memory
// that passes to the caller, ended by a null entry that argc does not count.
void read_args(int fd, const char* module_name, char* buf, size_t bufsize, int nul_ended, char*** argv_p,
    int* argc_p, char** request_p)
{
    size_t maxargs = 1000;
    char** argv = (char**)calloc(maxargs, sizeof(char*));
    if (!argv)
        exit_out_of_memory("read_args");
    int argc = 0;
    bool dot_seen = false;
    if (module_name && protect_args <= 0)
        argv[argc++] = copy_text("vavoza");
    if (request_p)
        *request_p = nullptr;
    size_t request_len = 0;
    int words = 0;

    for (;;) {
        bool overflowed;
        int len = read_line_reporting(fd, buf, bufsize, nul_ended ? LINE_NUL_ENDS : 0, &overflowed);
        // A cut line would silently name another path than the peer sent.
        if (overflowed) {
            log_printf(LOGCODE_ERROR, "over-long argument received\n");
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        if (len == 0)
            break;
        // Counts the words received, not the entries of argv, so names from an expansion do not
        // use up the limit.
        if (++words > MAX_ARGS_READ) {
            log_printf(LOGCODE_ERROR, "too many arguments received (more than %d)\n", MAX_ARGS_READ);
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        // Keeps room for one word and the closing null: with maxargs 1000 the vector grows once
        // argc is 999.
        if (size_t(argc) + 1 >= maxargs) {
            size_t grown = maxargs + 1000;
            char** n = (char**)realloc(argv, grown * sizeof(char*));
            if (!n)
                exit_out_of_memory("read_args");
            argv = n;
            maxargs = grown;
        }
        if (!dot_seen) {
            argv[argc++] = copy_text(buf);
            if (strcmp(buf, ".") == 0)
                dot_seen = true;
            continue;
        }
        // The length is tested before a word is added, so the text may pass 1024 bytes by part of
        // a word but never ends in the middle of one.
        if (request_p && request_len < 1024) {
            size_t add = size_t(len) + (request_len ? 1 : 0);
            char* r = (char*)realloc(*request_p, request_len + add + 1);
            if (!r)
                exit_out_of_memory("read_args");
            if (request_len)
                r[request_len++] = ' ';
            memcpy(r + request_len, buf, size_t(len) + 1);
            request_len += size_t(len);
            *request_p = r;
        }
        int maxargs_int = int(maxargs);
        if (glob_expand_callback)
            glob_expand_callback(module_name, buf, &argv, &argc, &maxargs_int);
        else
            argv[argc++] = copy_text(buf);
        maxargs = size_t(maxargs_int);
        if (size_t(argc) + 1 >= maxargs) {
            size_t grown = size_t(argc) + 1000;
            char** n = (char**)realloc(argv, grown * sizeof(char*));
            if (!n)
                exit_out_of_memory("read_args");
            argv = n;
            maxargs = grown;
        }
    }
    argv[argc] = nullptr;
    if (glob_expand_callback) {
        int maxargs_int = int(maxargs);
        glob_expand_callback(nullptr, nullptr, nullptr, nullptr, &maxargs_int);
    }
    *argv_p = argv;
    *argc_p = argc;
}

// Drops every CR and returns 0 for a NUL byte or a line that fills the buffer: with size 4, "ab\n"
// gives 1, but "abc\n" gives 0 because the loop stops before the newline is read.
int read_line_old(int fd, char* buf, size_t size, int eof_ok)
{
    assert(fd != iobuf.in_fd && "fd != iobuf.in_fd");
    size_t len = 0;
    int ok = 0;
    while (len + 1 < size) {
        char c;
        if (safe_read(fd, &c, 1) == 0) {
            if (!eof_ok) {
                buf[len] = '\0';
                return 0;
            }
            ok = 1;
            break;
        }
        if (c == '\0') {
            buf[len] = '\0';
            return 0;
        }
        if (c == '\n') {
            ok = 1;
            break;
        }
        if (c == '\r')
            continue;
        buf[len++] = c;
    }
    if (size)
        buf[len] = '\0';
    return ok;
}

void io_printf(int fd, const char* format, ...)
{
    char buf[LOG_MSG_BUF_SIZE];
    va_list ap;
    va_start(ap, format);
    int len = bounded_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (len < 0)
        exit_cleanup(EXIT_PROTOCOL);
    // A length of the buffer size or more means that the text was cut, and the peer would take the
    // cut line as complete.
    if (len >= int(sizeof buf)) {
        log_printf(LOGCODE_ERROR, "io_printf() was too long for the buffer.\n");
        exit_cleanup(EXIT_PROTOCOL);
    }
    write_cstring(fd, buf);
}

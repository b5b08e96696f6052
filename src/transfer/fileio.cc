/*
 * Puts received data into the output file, either collected in one large buffer or, for sparse
 * files, in small chunks whose zero runs become seeks. The buffer and the pending hole are
 * process-wide, so one file must be finished before the next begins. Both writing functions raise
 * file_write_busy while they run, which lets exit code started from a signal see that the buffer
 * may be half written. Basis files are opened here too, with the type check made on the open
 * descriptor.
 */
#include "transfer/fileio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/exit.h"
#include "runtime/guarded.h"
#include "settings/option_settings.h"

char* file_write_buffer = nullptr;
int32_t file_write_buffer_used = 0;
int64_t pending_hole = 0;
volatile sig_atomic_t file_write_busy = 0;

namespace {

ssize_t write_retrying(int fd, const char* buf, size_t len)
{
    ssize_t n;
    do {
        n = write(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// One chunk of at most SPARSE_WRITE_SIZE bytes: leading zeros join the
// pending hole, trailing zeros start the next one.
int32_t write_sparse(int fd, const char* buf, int32_t len)
{
    int32_t l1 = 0, l2 = 0;
    while (l1 < len && buf[l1] == 0)
        l1++;
    while (l2 < len - l1 && buf[len - 1 - l2] == 0)
        l2++;

    // For a 1024-byte chunk of 100 zeros, 900 data bytes and 24 zeros, this seeks over 100, writes
    // 900 and leaves 24 pending. A chunk of zeros alone just adds to the hole, so a run can span
    // many chunks.
    pending_hole += l1;
    if (l1 == len)
        return len;

    if (pending_hole) {
        if (fd_seek(fd, pending_hole, SEEK_CUR) < 0) {
            pending_hole = 0;
            return -1;
        }
    }
    pending_hole = l2;

    int32_t middle = len - l1 - l2;
    ssize_t n = write_retrying(fd, buf + l1, (size_t)middle);
    if (n <= 0) {
        pending_hole = 0;
        return (int32_t)n;
    }
    // After a short write the trailing zeros have not been reached, so no hole is pending. The
    // leading zeros count as taken because the seek has already passed them.
    if (n != middle) {
        pending_hole = 0;
        return l1 + (int32_t)n;
    }
    return len;
}

// Marks a write in progress for as long as it lives; nests.
struct write_in_progress {
    // A count, not a flag: a flush inside write_file raises it to 2 and drops it back to 1, so the
    // outer write still shows as busy.
    write_in_progress() { file_write_busy = file_write_busy + 1; }
    ~write_in_progress() { file_write_busy = file_write_busy - 1; }
};

} // namespace

int flush_write_buffer(int fd)
{
    write_in_progress busy;
    int result = 0;
    const char* p = file_write_buffer;
    while (file_write_buffer_used > 0) {
        ssize_t n = write_retrying(fd, p, (size_t)file_write_buffer_used);
        if (n < 0) {
            // Keep what was not written at the front: a caller that reports
            // the failure must not see stale bytes go out later.
            if (p != file_write_buffer)
                memmove(file_write_buffer, p, (size_t)file_write_buffer_used);
            return (int)n;
        }
        // A write that takes nothing would repeat this loop forever, so it is turned into an error
        // with an errno the caller can report.
        if (n == 0) {
            errno = ENOSPC;
            if (p != file_write_buffer)
                memmove(file_write_buffer, p, (size_t)file_write_buffer_used);
            return -1;
        }
        p += n;
        file_write_buffer_used -= (int32_t)n;
        result = (int)n;
    }
    return result;
}

int32_t write_file(int fd, const char* buf, int32_t len)
{
    write_in_progress busy;
    int32_t taken = 0;
    while (len > 0) {
        int32_t step;
        if (sparse_files > 0) {
            int32_t chunk = len < SPARSE_WRITE_SIZE ? len : SPARSE_WRITE_SIZE;
            step = write_sparse(fd, buf, chunk);
        } else {
            if (!file_write_buffer) {
                file_write_buffer = (char*)malloc(WRITE_BUFFER_SIZE);
                if (!file_write_buffer)
                    exit_out_of_memory("write_file");
                file_write_buffer_used = 0;
            }
            int32_t room = WRITE_BUFFER_SIZE - file_write_buffer_used;
            step = len < room ? len : room;
            memcpy(file_write_buffer + file_write_buffer_used, buf, (size_t)step);
            file_write_buffer_used += step;
            if (file_write_buffer_used == WRITE_BUFFER_SIZE) {
                if (flush_write_buffer(fd) < 0)
                    return -1;
                // The buffer can still be full from an earlier failed flush. Then there is no room
                // and nothing was copied, so after a successful flush the same data is tried
                // again.
                if (step == 0)
                    continue;
            }
        }
        // Only the sparse writer gets here with 0 or less. If earlier chunks went through, their
        // byte count is returned, so a caller has to compare the result with len.
        if (step <= 0)
            return taken ? taken : step;
        buf += step;
        len -= step;
        taken += step;
    }
    return taken;
}

int finish_sparse_file(int fd, int64_t size)
{
    if (!pending_hole)
        return 0;
    pending_hole = 0;
    // Seeking alone does not lengthen a file: 3000 data bytes followed by 1096 zeros end at 3000
    // until this sets the size to 4096.
    return guarded_ftruncate(fd, size);
}

int open_regular_nofollow(const char* path, int flags)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    int fd = guarded_open(path, flags, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) < 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    // The error is held in a local because close may overwrite errno.
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void reset_write_state()
{
    free(file_write_buffer);
    file_write_buffer = nullptr;
    file_write_buffer_used = 0;
    pending_hole = 0;
}

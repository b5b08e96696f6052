/*
 * Wraps descriptor, path and child-process system calls with the retries and fallbacks that
 * callers would otherwise repeat. The file operations build on each other: rename_robustly turns
 * to unlink_busy_safe for a busy target and to copy_file across file systems, and copy_file moves
 * its data through read_retrying and write_fully. Failures mostly come back as -1 with errno set,
 * so errno is saved around logging and cleanup. Process-wide state holds the recorded children,
 * the statuses of reaped ones, the next busy-file number and the time-setting method in use.
 */
#include "runtime/fileutil.h"
#include "runtime/callbacks.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/format.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"

pid_t forked_children[MAX_FORKED_CHILDREN];
int forked_child_count;
int rename_counter = 1;
int mtime_set_step;
// Volatile because a signal handler fills the slots while wait_for_child may be looking through
// them.
volatile reaped_child reaped_children[REAPED_CHILD_SLOTS];

int set_fd_nonblocking(int fd)
{
    // The current flags are read first so that the other status flags survive; F_SETFL replaces
    // the whole set.
    int val = fcntl(fd, F_GETFL);
    if (val == -1)
        return -1;
    if (!(val & O_NONBLOCK))
        return fcntl(fd, F_SETFL, val | O_NONBLOCK);
    return 0;
}

int set_fd_blocking(int fd)
{
    int val = fcntl(fd, F_GETFL);
    if (val == -1)
        return -1;
    if (val & O_NONBLOCK)
        return fcntl(fd, F_SETFL, val & ~O_NONBLOCK);
    return 0;
}

// 1 << 20 is 1048576 bytes, or 1 MiB.
constexpr int PIPE_BUFFER_WANTED = 1 << 20;

int make_pipe_pair(int fds[2])
{
    // fds[0] is the read end and fds[1] the write end. The result is that of pipe() alone; the
    // tuning below does not change it.
    int ret = pipe(fds);
    if (ret == 0) {
        // A larger pipe lets the peers hand over bigger pieces with fewer
        // wake-ups; best effort, the default size works too.
        fcntl(fds[1], F_SETPIPE_SZ, PIPE_BUFFER_WANTED);
        set_fd_nonblocking(fds[0]);
        set_fd_nonblocking(fds[1]);
    }
    return ret;
}

static bool is_plain_arg(const char* arg)
{
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-_=+@/";
    // The search length leaves out the array's terminating zero byte. One character outside the
    // set is enough to have the whole argument quoted.
    for (const char* p = arg; *p; p++)
        if (!memchr(plain, *p, sizeof plain - 1))
            return false;
    return true;
}

// Expects argv to end with a null pointer. The arguments "ls" and "my file" are logged as ls "my
// file", followed by (2 args); the quotes are for reading only, as nothing inside them is escaped.
void log_command_args(const char* prefix, char** argv)
{
    int count = 0;
    log_printf(LOGCODE_CLIENT_ONLY, "%s ", prefix);
    for (; argv[count]; count++)
        log_printf(LOGCODE_CLIENT_ONLY, is_plain_arg(argv[count]) ? "%s " : "\"%s\" ", argv[count]);
    log_printf(LOGCODE_CLIENT_ONLY, " (%d args)\n", count);
}

int set_file_mtime(const char* path, int64_t sec, uint32_t nsec, mode_t mode)
{
    if (DEBUG_GTE(TIME, 1)) {
        time_t t = (time_t)sec;
        struct tm tm;
        char when[64];
        // asctime_r ends its text with a newline and the log format below adds none, so the
        // fallback text carries its own.
        if (!localtime_r(&t, &tm) || !asctime_r(&tm, when))
            strlcpy(when, "?\n", sizeof when);
        log_printf(LOGCODE_INFO, "set modtime of %s to (%ld) %s", path, (long)sec, when);
    }
    // The step reached is kept between calls, so a system without the first method is asked only
    // once. Each case falls through to the next method within the same call.
    switch (mtime_set_step) {
    case 0:
        if (guarded_set_times_nofollow(path, sec, nsec) == 0)
            return 0;
        // Any other error concerns this path, not the system, so the step stays at 0 for the next
        // file.
        if (errno != ENOSYS)
            return -1;
        mtime_set_step = 1;
        [[fallthrough]];
    case 1:
        // Moving to step 2 first makes this case run once: it withdraws PRESERVE_LINK_TIMES for
        // the rest of the process, and the link that revealed the limit is reported as 1.
        mtime_set_step = 2;
        if (preserve_times & PRESERVE_LINK_TIMES) {
            preserve_times &= ~PRESERVE_LINK_TIMES;
            if (S_ISLNK(mode))
                return 1;
        }
        [[fallthrough]];
    default:
        return guarded_set_times(path, sec, nsec) == 0 ? 0 : -1;
    }
}

// Climbs from the full path towards its root until a directory can be made or already exists, then
// comes back down making the rest. With only "a" present, "a/b/c" fails twice with ENOENT, stops
// at "a", then makes "a/b" and "a/b/c" and returns 2.
int make_path_dirs(char* fname, int flags)
{
    if (flags & MKPATH_SKIP_SLASH)
        while (*fname == '/')
            fname++;
    while (fname[0] == '.' && fname[1] == '/')
        fname += 2;
    size_t end;
    if (flags & MKPATH_DROP_NAME) {
        const char* slash = strrchr(fname, '/');
        // A bare file name has no directory part, so there is nothing to make.
        if (!slash)
            return 0;
        end = slash - fname;
    } else {
        end = strlen(fname);
    }
    // Work on a copy: guarded_mkdir trims slashes in place, and the caller's
    // text must come back as it was.
    std::string path(fname, end);
    // Stops at one character so that a path of slashes stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t n = path.size();
    std::string scratch;
    auto make = [&](size_t len, bool probing) {
        // Refilled on every call because guarded_mkdir may have edited the previous text.
        scratch.assign(path, 0, len);
        if (probing && dry_run) {
            // A trial run makes nothing: ask the disk what mkdir would say.
            // mkdir reports EEXIST for any existing entry and ENOENT for a
            // missing parent (so the walk goes on upwards), and lstat gives
            // the same answers, so a trial run reports exactly what a real
            // run would.
            struct stat st;
            if (path_lstat(scratch.c_str(), &st) == 0)
                errno = EEXIST;
            return -1;
        }
        return guarded_mkdir(scratch.data(), 0777);
    };

    int ret = 0;
    size_t pos = n; // length of the deepest prefix known to exist or made
    for (;;) {
        if (make(pos, true) == 0) {
            ret = 1;
            break;
        }
        // EEXIST means the climb has found its footing. Any other error gives -1, which is ~0
        // (none made) and also keeps the downward loop from running.
        if (errno != ENOENT) {
            if (errno != EEXIST)
                ret = -1;
            break;
        }
        // Steps back over the last element and then over the run of slashes before it: "a//b" has
        // q = 3 and s = 1, leaving "a".
        size_t q = pos;
        while (q > 0 && path[q - 1] != '/')
            q--;
        if (q == 0) { // the start of a relative path: make every element
            pos = 0;
            break;
        }
        size_t s = q - 1;
        while (s > 0 && path[s - 1] == '/')
            s--;
        if (s == 0) { // the root of an absolute path
            pos = 0;
            break;
        }
        pos = s;
    }
    // Going down: every element end after pos, then the whole path.
    for (size_t b = pos + 1; b <= n && ret >= 0; b++) {
        // A prefix ends an element only at the first slash after a name, so doubled slashes do not
        // cause a second mkdir of the same directory.
        bool element_end = b == n ? path[b - 1] != '/' : path[b] == '/' && path[b - 1] != '/';
        if (!element_end)
            continue;
        // On failure the count is complemented, which makes it negative and ends the loop: two
        // made and then an error gives ~2 = -3.
        if (make(b, false) == 0)
            ret++;
        else
            ret = ~ret;
    }
    return ret;
}

// Loops over short writes, advancing by what each one accepted. When it returns -1, an earlier
// part of the data may already be in the file. The fault check runs before every write, including
// repeats.
ssize_t write_fully(int fd, const char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        if (int e = guarded_fault(GUARD_OP_WRITE)) {
            errno = e;
            return -1;
        }
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return n;
        }
        if (n == 0) { // never for a non-empty write; do not spin on it
            errno = ENOSPC;
            return -1;
        }
        done += (size_t)n;
    }
    return (ssize_t)len;
}

ssize_t read_retrying(int fd, char* buf, size_t len)
{
    // A zero length returns before the fault check. For a non-zero length, 0 means end of file.
    if (!len)
        return 0;
    if (int e = guarded_fault(GUARD_OP_READ)) {
        errno = e;
        return -1;
    }
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

// Builds "DIR/.NAME.XXXXXX" beside dest; false when it does not fit.
static bool sibling_template(char* buf, size_t size, const char* dest)
{
    const char* slash = strrchr(dest, '/');
    size_t dlen = slash ? (size_t)(slash - dest) + 1 : 0;
    const char* base = dest + dlen;
    // Keep the name within the 255 bytes one element may hold.
    size_t blen = strlen(base);
    // The dot, 240 bytes of name and the seven of ".XXXXXX" make 248.
    if (blen > 240)
        blen = 240;
    // For "dir/file" this is 4 + 1 + 4 + 7 + 1 = 17 bytes, the last for the terminator of
    // "dir/.file.XXXXXX".
    if (dlen + 1 + blen + 7 + 1 > size)
        return false;
    memcpy(buf, dest, dlen);
    buf[dlen] = '.';
    memcpy(buf + dlen + 1, base, blen);
    // Eight bytes, so the terminating zero is copied as well.
    memcpy(buf + dlen + 1 + blen, ".XXXXXX", 8);
    return true;
}

// Shared cleanup for copy_file. The error comes in as a parameter because close and unlink may
// overwrite errno; a negative descriptor or null name means there is nothing to clean up for it.
static int fail_copy(int ifd, int ofd, const char* tmp, int err)
{
    if (ifd >= 0)
        close(ifd);
    if (ofd >= 0)
        close(ofd);
    if (tmp)
        guarded_unlink(tmp);
    errno = err;
    return -1;
}

int copy_file(const char* source, const char* dest, int ofd, mode_t mode)
{
    int ifd = guarded_open(source, O_RDONLY, 0);
    if (ifd < 0) {
        int e = errno;
        log_syserr(LOGCODE_XFER_ERROR, e, "open %s", full_fname(source));
        errno = e;
        return -1;
    }

    char tmp[MAXPATHLEN];
    const char* tmp_name = nullptr;
    if (ofd < 0) {
        // The copy goes to a new sibling, created exclusively (no link or
        // old file is written through), and replaces dest only when it is
        // complete, so a failed copy never leaves a truncated dest.
        if (!sibling_template(tmp, sizeof tmp, dest)) {
            log_syserr(LOGCODE_XFER_ERROR, ENAMETOOLONG, "open %s", full_fname(dest));
            return fail_copy(ifd, -1, nullptr, ENAMETOOLONG);
        }
        size_t tlen = strlen(tmp);
        // Only a name that is already taken is worth another try. The X's are put back each time
        // because fill_name_template has replaced them.
        for (int tries = 0; tries < 100; tries++) {
            memcpy(tmp + tlen - 6, "XXXXXX", 6);
            fill_name_template(tmp);
            // Keeps only the owner's bits, so a mode of 0644 creates the file as 0600.
            ofd = guarded_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, mode & 0700);
            if (ofd >= 0 || errno != EEXIST)
                break;
        }
        if (ofd < 0) {
            int e = errno;
            log_syserr(LOGCODE_XFER_ERROR, e, "open %s", full_fname(dest));
            return fail_copy(ifd, -1, nullptr, e);
        }
        tmp_name = tmp;
    }

    char buf[8192];
    for (;;) {
        ssize_t n = read_retrying(ifd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            int e = errno;
            log_syserr(LOGCODE_XFER_ERROR, e, "read %s", full_fname(source));
            return fail_copy(ifd, ofd, tmp_name, e);
        }
        if (write_fully(ofd, buf, (size_t)n) < 0) {
            int e = errno;
            log_syserr(LOGCODE_XFER_ERROR, e, "write %s", full_fname(dest));
            return fail_copy(ifd, ofd, tmp_name, e);
        }
        // Reports the bytes of this piece, not a running total.
        if (busy_copying_callback)
            busy_copying_callback(n);
    }

    // The data has already been read in full, so a failed close of the source is only a warning.
    if (close(ifd) < 0)
        log_syserr(LOGCODE_WARNING, errno, "close failed on %s", full_fname(source));
    // Delayed write errors can surface at close, so a failure here counts as a failed copy and
    // must be caught before the rename. Both descriptors are closed by now, hence the -1
    // arguments.
    if (close(ofd) < 0) {
        int e = errno;
        log_syserr(LOGCODE_XFER_ERROR, e, "close failed on %s", full_fname(dest));
        return fail_copy(-1, -1, tmp_name, e);
    }
    // With the caller's own descriptor the data is already where it belongs, and there is no
    // temporary name to move.
    if (!tmp_name)
        return 0;

    if (guarded_rename(tmp_name, dest) == 0)
        return 0;
    int e = errno;
    if (e == ETXTBSY) {
        // Some systems refuse to replace a running program: move it aside.
        if (unlink_busy_safe(dest) < 0 && errno != ENOENT) {
            e = errno;
            log_syserr(LOGCODE_XFER_ERROR, e, "unlink %s", full_fname(dest));
            return fail_copy(-1, -1, tmp_name, e);
        }
        if (guarded_rename(tmp_name, dest) == 0)
            return 0;
        e = errno;
    }
    log_syserr(LOGCODE_XFER_ERROR, e, "rename %s", full_fname(dest));
    return fail_copy(-1, -1, tmp_name, e);
}

int unlink_busy_safe(const char* path)
{
    int ret = guarded_unlink(path);
    if (ret == 0 || errno != ETXTBSY)
        return ret;

    char buf[MAXPATHLEN];
    strlcpy(buf, path, sizeof buf);
    char* slash = strrchr(buf, '/');
    size_t len = slash ? (size_t)(slash - buf) + 1 : 0;
    // Cuts the path after its last slash, so that "dir/prog" becomes "dir/.zelbo001" and the move
    // stays within one directory.
    buf[len] = '\0';
    len = strlcat(buf, ".zelbo", sizeof buf);
    // Leaves room for three digits and the terminator.
    if (len > MAXPATHLEN - 4) {
        errno = ETXTBSY;
        return -1;
    }
    int start = rename_counter;
    struct stat st;
    // Takes the first number whose name is free, wrapping from 999 to 1. After a full round
    // without a free name the loop ends, and the rename takes over the last name tried.
    do {
        bounded_snprintf(buf + len, sizeof buf - len, "%03d", rename_counter);
        if (++rename_counter > 999)
            rename_counter = 1;
    } while (path_lstat(buf, &st) == 0 && rename_counter != start);

    if (INFO_GTE(MISC, 1))
        log_printf(LOGCODE_WARNING, "renaming %s to %s because of text busy\n", full_fname(path), buf);
    if (guarded_rename(path, buf) < 0) {
        errno = ETXTBSY;
        return -1;
    }
    return 0;
}

// Each pass tries the plain rename again after clearing one obstacle, with four passes at most.
int rename_robustly(const char* from, const char* to, const char* partialptr, mode_t mode)
{
    for (int tries = 4; tries > 0; tries--) {
        if (guarded_rename(from, to) == 0)
            return 0;
        switch (errno) {
        case ETXTBSY:
            if (unlink_busy_safe(to) != 0) {
                errno = ETXTBSY;
                return -1;
            }
            // Continues the for loop, not the switch: the busy target is out of the way, so the
            // rename is retried.
            continue;
        case EXDEV:
            if (partialptr) {
                if (!make_or_remove_partial_dir((char*)partialptr, 1))
                    return -2;
                // From here the copy is written to partialptr, so on a return of 1 the file is
                // there and not at the original target.
                to = partialptr;
            }
            if (copy_file(from, to, -1, mode) != 0)
                return -2;
            guarded_unlink(from);
            return 1;
        default:
            return -1;
        }
    }
    return -1;
}

pid_t fork_recorded()
{
    if (forked_child_count >= MAX_FORKED_CHILDREN) {
        errno = EAGAIN;
        return -1;
    }
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // Only the parent records the pid; the child sees 0 here and inherits the list as it stood.
    if (pid > 0)
        forked_children[forked_child_count++] = pid;
    return pid;
}

void signal_forked_children(int sig)
{
    pid_t self = getpid();
    for (int i = 0; i < forked_child_count; i++)
        if (forked_children[i] > 0 && forked_children[i] != self)
            kill(forked_children[i], sig);
}

// F_SETLK fails at once instead of waiting. A len of 0 locks to the end of the file however far it
// grows, and POSIX drops the lock when the process closes any descriptor of that file.
int lock_file_range(int fd, int64_t offset, int64_t len)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)offset;
    lock.l_len = (off_t)len;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

pid_t wait_for_child(pid_t pid, int* status, int nohang)
{
    pid_t r;
    do {
        r = waitpid(pid, status, nohang ? WNOHANG : 0);
    } while (r < 0 && errno == EINTR);
    // ECHILD may mean the signal handler collected the child first, so its saved status is looked
    // up by pid.
    if (r < 0 && errno == ECHILD) {
        for (int i = 0; i < REAPED_CHILD_SLOTS; i++) {
            if (reaped_children[i].pid == pid) {
                *status = reaped_children[i].status;
                // Cleared only after the status was copied, since a pid of 0 lets the handler
                // reuse the slot.
                reaped_children[i].pid = 0;
                return pid;
            }
        }
    }
    return r;
}

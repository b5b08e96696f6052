// File and process utilities: blocking modes, pipe pairs, command-line
// logging, modification times, making the directories of a path, full writes,
// copying, busy-file unlinks, robust renames, recorded children, range locks.
//
// Every change goes through the guarded layer (guarded.h), so these honour a
// trial run, a read-only module and confinement. copy_file never leaves a
// partial copy under the destination's name: it writes a temporary sibling
// and renames it into place only when the whole copy succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// make_path_dirs flags
enum {
    MKPATH_DROP_NAME = 0x1, // the last element is a file name
    MKPATH_SKIP_SLASH = 0x2, // ignore leading slashes
};

constexpr int MAX_FORKED_CHILDREN = 10;
extern pid_t forked_children[MAX_FORKED_CHILDREN];
extern int forked_child_count;
// Next number tried for a busy file's ".zelbo%03d" name (1..999).
extern int rename_counter;
// How set_file_mtime sets times: 0 nanoseconds without following links, 2
// microseconds after the system reported the first call missing (ENOSYS).
extern int mtime_set_step;

int set_fd_nonblocking(int fd);
int set_fd_blocking(int fd);
int make_pipe_pair(int fds[2]);
void log_command_args(const char* prefix, char** argv);
// 0 set, 1 a symbolic link's time cannot be set here, -1 failure (errno kept).
int set_file_mtime(const char* path, int64_t sec, uint32_t nsec, mode_t mode);
// Makes the missing directories of path (MKPATH_* flags): the number made, or
// its complement (~n, negative) on failure. A trial run gives the same result
// a real run would, without making anything.
int make_path_dirs(char* path, int flags);
// Writes everything (retrying EINTR); len, or -1.
ssize_t write_fully(int fd, const char* buf, size_t len);
// One read, repeated while interrupted; 0 for len 0.
ssize_t read_retrying(int fd, char* buf, size_t len);
// Copies source to dest (ofd == -1: a new file with mode's owner bits,
// put in place only once complete) or into the open ofd, which it closes.
// 0, or -1 with the failing step's errno after logging it.
int copy_file(const char* source, const char* dest, int ofd, mode_t mode);
// unlink that moves a busy executable (ETXTBSY) aside to ".zelbo%03d" in its
// directory instead.
int unlink_busy_safe(const char* path);
// rename that copes with busy files and moves across file systems (copying
// into partialptr's directory when given): 0 renamed, 1 copied, -2 the copy
// failed, -1 other failure. The source stays whenever it fails.
int rename_robustly(const char* from, const char* to, const char* partialptr, mode_t mode);
// fork that records the child for signal_forked_children. Refuses (EAGAIN)
// rather than start a child it could not record.
pid_t fork_recorded();
void signal_forked_children(int sig);

constexpr int REAPED_CHILD_SLOTS = 7;

struct reaped_child {
    pid_t pid; // 0: free slot
    int32_t status; // wait status
};

// Filled only by on_sigchld_reap; a slot is claimed by writing its pid, then
// its status, and freed by wait_for_child after the status was taken.
extern volatile reaped_child reaped_children[REAPED_CHILD_SLOTS];
// Waits for a child. With nohang set returns at once: the pid when the child
// has ended (its wait status in *status), 0 while it runs, -1 on failure. A
// child that the SIGCHLD handler reaped first is found in reaped_children.
pid_t wait_for_child(pid_t pid, int* status, int nohang);
// 1 when a non-blocking write lock on [offset, offset+len) was taken.
int lock_file_range(int fd, int64_t offset, int64_t len);

// File and process utilities: blocking modes, pipe pairs, command-line
// logging, modification times, making the directories of a path, full writes,
// copying, busy-file unlinks, robust renames, recorded children, range locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// make_path_dirs flags
enum {
    MKPATH_DROP_NAME = 0x1,  // the last element is a file name
    MKPATH_SKIP_SLASH = 0x2, // ignore leading slashes
};

constexpr int MAX_FORKED_CHILDREN = 10;
extern pid_t forked_children[MAX_FORKED_CHILDREN];
extern int forked_child_count;

int set_fd_nonblocking(int fd);
int set_fd_blocking(int fd);
int make_pipe_pair(int fds[2]);
void log_command_args(const char* prefix, char** argv);
int set_file_mtime(const char* path, int64_t sec, uint32_t nsec, mode_t mode);
int make_path_dirs(char* path, int flags);
ssize_t write_fully(int fd, const char* buf, size_t len);
ssize_t read_retrying(int fd, char* buf, size_t len);
int copy_file(const char* source, const char* dest, int ofd, mode_t mode);
int unlink_busy_safe(const char* path);
int rename_robustly(const char* from, const char* to, const char* partialptr, mode_t mode);
pid_t fork_recorded();
void signal_forked_children(int sig);
int lock_file_range(int fd, int64_t offset, int64_t len);

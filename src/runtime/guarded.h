// Guarded file-system calls: the one layer every change to the file system
// goes through.
//
// Guards: in a trial run (dry_run) a change is skipped and reported as done
// (creating opens and mkstemp fail with errno 0); in a read-only module
// (read_only) or a listing (list_only) a change fails with EROFS. Reading
// calls have plain wrappers here too.
//
// This layer is also where names that came from the peer are resolved
// safely, and where tests inject failures that a real run rarely shows.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

int guarded_unlink(const char* path);
int guarded_symlink(const char* target, const char* path);
int guarded_link(const char* existing, const char* path);
int guarded_lchown(const char* path, uid_t uid, gid_t gid);
int guarded_mknod(const char* path, mode_t mode, dev_t dev);
int guarded_rmdir(const char* path);
int guarded_open(const char* path, int flags, mode_t perms);
int guarded_chmod(const char* path, mode_t mode);
int guarded_rename(const char* old_path, const char* new_path);
int guarded_ftruncate(int fd, int64_t len);
int guarded_mkdir(char* path, mode_t perms);
int guarded_mkstemp(char* tmpl, mode_t perms);
int guarded_set_times_nofollow(const char* path, int64_t sec, uint32_t nsec);
int guarded_set_times(const char* path, int64_t sec, uint32_t nsec);

int path_stat(const char* path, struct stat* st);
int path_lstat(const char* path, struct stat* st);
int fd_stat(int fd, struct stat* st);
int64_t fd_seek(int fd, int64_t offset, int whence);

// Removes trailing slashes in place while the text is longer than one byte.
void strip_trailing_slashes(char* path);

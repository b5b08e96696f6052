#include "runtime/guarded.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "cli/option_settings.h"
#include "daemon/module_state.h"

// Temporary minimal versions; replaced by the guarded layer.
int guarded_unlink(const char* path)
{
    if (dry_run)
        return 0;
    if (read_only || list_only) {
        errno = EROFS;
        return -1;
    }
    return unlink(path);
}
int guarded_open(const char* path, int flags, mode_t perms) { return open(path, flags, perms); }
int path_stat(const char* path, struct stat* st) { return stat(path, st); }
int path_lstat(const char* path, struct stat* st) { return lstat(path, st); }
int fd_stat(int fd, struct stat* st) { return fstat(fd, st); }

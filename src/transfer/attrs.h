// Destination attributes: the mode a destination gets, and the setting of
// owner, group, modification time and permissions on a destination path.
//
// apply_file_attrs sets them in the order chown, time, chmod: an ownership
// change can clear set-user-ID and set-group-ID bits, so the mode is set last
// and those bits survive. Failures are logged as transfer errors (so the run
// ends with 23) and never stop the caller.
#pragma once

#include <cstddef>
#include <sys/stat.h>

struct file_entry;

// A stat result with room for per-file extra attributes (none kept here).
struct stat_holder {
    struct stat st;
};

// apply_file_attrs flags
enum {
    ATTRS_REPORT = 0x1, // report the item at info NAME 2
    ATTRS_SKIP_MTIME = 0x2, // leave the modification time alone
    ATTRS_OWNER_RWX = 0x4, // a directory keeps owner rwx until its touch-up
};

inline void init_stat_extras(stat_holder*)
{
}
inline void free_stat_extras(stat_holder*)
{
}

// Daemon chmod rules applied to every new mode that is not a symbolic link
// (installed by the module service; unset, modes stay as computed).
extern mode_t (*daemon_chmod_hook)(mode_t mode);

// The mode for a destination: an existing file keeps its permission bits
// (with --executability following the entry's execute bits); a new one gets
// the entry's bits masked by dflt_perms.
mode_t compute_dest_mode(mode_t flist_mode, mode_t stat_mode, mode_t dflt_perms, int exists);
// 1 when something was changed (in a dry run without sxp: 1 at once), else 0,
// also after a reported failure. Without sxp the path is stat-ed here.
int apply_file_attrs(const char* fname, file_entry* file, stat_holder* sxp, const char* fnamecmp, int flags);
// With --keep-dirlinks a directory may be reached through a symbolic link at
// its name: the path of the directory itself ("NAME/.", kept in buf), so that
// calls that do not follow a final link still act on the directory. Else, or
// when that does not fit, the name as it is.
const char* kept_dirlink_path(const char* fname, char* buf, size_t size);
// Stat of a path as the transfer sees it: links followed with --copy-links,
// and a link to a directory with follow_dirlinks and --keep-dirlinks.
int transfer_link_stat(const char* path, struct stat* st, int follow_dirlinks);

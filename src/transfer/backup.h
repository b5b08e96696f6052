// Backups: an item the transfer is about to replace or delete is kept under a
// backup name, the same path with a suffix ("--suffix", "~" by default), or
// the same relative path below "--backup-dir" (the default suffix is then
// empty), whose directories are made as needed with the attributes of the
// destination's directories of the same names.
//
// backup_path_buf holds the backup directory and "/" (prepared at start-up)
// and then the last relative name built; the directories of that name are
// known to exist, so successive backups into one directory do not look at
// them again.
#pragma once

#include <sys/stat.h>

// make_backup results.
enum {
    BACKUP_FAILED = 0, // reported, or no backup name could be made
    BACKUP_MOVED = 1, // the item was moved to the backup name, or nothing to keep
    BACKUP_DUPLICATED = 2, // a hard link, copy or re-creation; the item stays in place
};

// The backup name of `name` (in backup_path_buf with a backup directory), or
// null when it is too long or its directories cannot be made.
const char* get_backup_path(const char* name);
// Fills backup_path_buf after the directory prefix with name and suffix and
// makes every directory on the way; 1 ok, 0 failure (reported).
int build_backup_dir_path(const char* name);
// What stands at the path now in backup_path_buf: 0 nothing (or a
// non-directory deleted to make room), 1 a directory, -1 an error.
int check_backup_dir_part();
// 2 hard-linked, 1 renamed, 0 failed (errno kept). Symbolic links, devices
// and special files are never hard-linked.
int backup_by_link_or_rename(const char* name, const char* backup, int prefer_rename, const struct stat* st);
// Backs up one item; prefer_rename when the caller needs the item gone.
int make_backup(const char* name, int prefer_rename);

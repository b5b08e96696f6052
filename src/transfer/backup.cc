/*
 * Saves an existing item under a backup name. make_backup gets the name from get_backup_path,
 * which adds the suffix or, with backup_dir set, also creates the directories on the way. It then
 * tries a hard link or a rename, and failing that builds the backup anew and sets its attributes.
 * backup_path_buf carries state between calls: the path left there by one call tells the next
 * which directories exist, so the text after backup_dir_len must not be changed in between.
 */
#include "transfer/backup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "filelist/flist.h"
#include "filelist/make_file.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "transfer/attrs.h"
#include "transfer/delete.h"

namespace {

// Holds the result of get_backup_path when there is no backup_dir; the next such call overwrites
// it.
char backup_name_buf[MAXPATHLEN];

// Removes an old backup (or an obstacle among the backup directories)
// without backing it up itself.
bool delete_backup_obstacle(char* path, mode_t mode)
{
    return delete_item(path, mode, DEL_RECURSIVE | DEL_MAKE_WAY_BACKUP | del_reason_for_mode(mode))
        == DEL_RESULT_DONE;
}

// Gives a new backup directory the attributes of the destination's directory
// of the same relative name.
void copy_dir_attrs(const char* rel)
{
    struct stat st;
    // On failure the new directory simply keeps the mode that mkdir gave it.
    if (path_stat(rel, &st) < 0) {
        log_syserr(LOGCODE_ERROR, errno, "backup stat %s failed", full_fname(rel));
        return;
    }
    file_entry* e = make_file(rel, nullptr, &st, 0, FILTERS_NONE);
    if (!e)
        return;
    apply_file_attrs(backup_path_buf, e, nullptr, nullptr, 0);
    free_unpooled_entry(e);
}

} // namespace

// Returns 1 for a directory, 0 when the name is free (absent, or its obstacle was removed) and -1
// on failure. Because of the lstat, a symbolic link to a directory counts as an obstacle too.
int check_backup_dir_part()
{
    struct stat st;
    if (path_lstat(backup_path_buf, &st) < 0) {
        if (errno == ENOENT)
            return 0;
        log_syserr(LOGCODE_ERROR, errno, "backup lstat %s failed", full_fname(backup_path_buf));
        return -1;
    }
    if (S_ISDIR(st.st_mode))
        return 1;
    return delete_backup_obstacle(backup_path_buf, st.st_mode) ? 0 : -1;
}

// Returns 1 with the full path in backup_path_buf. On failure it returns 0 and cuts the path back
// to directories known to exist, so the next call cannot skip one that is missing.
int build_backup_dir_path(const char* name)
{
    char* rel = backup_path_buf + backup_dir_len;
    // The directories of the previous name that this one shares exist.
    size_t known = 0;
    // With "a/b/x~" left in rel and the name "a/c/y", the match ends after "a/" and known is 2.
    // This must precede the join, which overwrites rel.
    for (size_t i = 0; rel[i] && name[i] == rel[i]; i++) {
        if (name[i] == '/')
            known = i + 1;
    }
    size_t need = join_strings(rel, (size_t)backup_dir_room, name, backup_suffix, nullptr);
    if (need >= (size_t)backup_dir_room) {
        log_printf(LOGCODE_ERROR, "backup filename too long\n");
        rel[known] = '\0';
        return 0;
    }

    bool creating = false;
    for (char* slash = strchr(rel + known, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        // Below a directory that had to be created nothing can exist yet, so the check is skipped
        // from there on.
        if (!creating) {
            int r = check_backup_dir_part();
            if (r == 1) {
                *slash = '/';
                // Advances over directories found, not over those created below, so a later
                // failure cuts the path before the first new one.
                known = (size_t)(slash + 1 - rel);
                continue;
            }
            if (r < 0) {
                rel[known] = '\0';
                return 0;
            }
            creating = true;
        }
        for (;;) {
            if (guarded_mkdir(backup_path_buf, 0777 & ~startup_umask) == 0)
                break;
            // Something took the name in the meantime: a directory is accepted, while an obstacle
            // is removed and mkdir tried again.
            if (errno == EEXIST) {
                int r = check_backup_dir_part();
                if (r == 1)
                    break;
                if (r == 0)
                    continue;
            } else
                log_syserr(LOGCODE_ERROR, errno, "backup mkdir %s failed", full_fname(backup_path_buf));
            rel[known] = '\0';
            return 0;
        }
        // Must run while the slash is cut out, as rel and backup_path_buf then both end at this
        // directory.
        copy_dir_attrs(rel);
        *slash = '/';
    }
    return 1;
}

const char* get_backup_path(const char* name)
{
    if (!backup_dir) {
        if (join_strings(backup_name_buf, sizeof backup_name_buf, name, backup_suffix, nullptr)
            >= sizeof backup_name_buf) {
            log_printf(LOGCODE_ERROR, "backup filename too long\n");
            return nullptr;
        }
        return backup_name_buf;
    }
    return build_backup_dir_path(name) ? backup_path_buf : nullptr;
}

// Returns 2 for a hard link, 1 for a rename and 0 when neither was done; make_backup then reads
// errno to learn whether an obstacle was the cause.
int backup_by_link_or_rename(const char* name, const char* backup, int prefer_rename, const struct stat* st)
{
    if (!prefer_rename) {
        if (S_ISLNK(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISFIFO(st->st_mode)
            || S_ISSOCK(st->st_mode)) {
            // Clears a stale EEXIST, which make_backup would take for an obstacle. These types are
            // re-created there instead.
            errno = 0;
            return 0;
        }
        if (guarded_link(name, backup) == 0) {
            if (DEBUG_GTE(BACKUP, 1))
                log_printf(LOGCODE_INFO, "make_backup: HLINK %s successful.\n", backup);
            return 2;
        }
        // An occupied backup name is left to make_backup to clear. Other link failures of a
        // regular file, such as a file system without hard links, go on to the rename.
        if (!S_ISREG(st->st_mode) || errno == EEXIST || errno == EISDIR)
            return 0;
    }
    if (guarded_rename(name, backup) < 0)
        return 0;
    // A rename between two links of one file leaves both names.
    if (st->st_nlink > 1 && !S_ISDIR(st->st_mode))
        unlink_busy_safe(name);
    if (DEBUG_GTE(BACKUP, 1))
        log_printf(LOGCODE_INFO, "make_backup: RENAME %s successful.\n", backup);
    return 1;
}

int make_backup(const char* name, int prefer_rename)
{
    const char* found = get_backup_path(name);
    if (!found)
        return BACKUP_FAILED;
    // Later look-ups (the attributes' comparison, mkdir of a directory
    // backup) may reuse the name buffers: work on a copy.
    char backup[MAXPATHLEN];
    strlcpy(backup, found, sizeof backup);

    struct stat st;
    if (path_lstat(name, &st) < 0)
        return BACKUP_MOVED;

    int ret = backup_by_link_or_rename(name, backup, prefer_rename, &st);
    // The obstacle is cleared and the attempt repeated just once; a second failure falls through
    // to re-creating the item.
    if (!ret && (errno == EEXIST || errno == EISDIR)) {
        struct stat old;
        if (path_lstat(backup, &old) == 0 && !delete_backup_obstacle(backup, old.st_mode))
            return BACKUP_FAILED;
        ret = backup_by_link_or_rename(name, backup, prefer_rename, &st);
    }

    // Reached, for example, by a symbolic link when no rename was preferred, or by a file whose
    // backup lies on another file system.
    if (!ret) {
        file_entry* e = make_file(name, nullptr, &st, 0, FILTERS_NONE);
        if (!e)
            return BACKUP_MOVED;
        // A re-created link, device or special file replaces an older backup.
        struct stat old;
        if (!S_ISREG(st.st_mode) && path_lstat(backup, &old) == 0 && !delete_backup_obstacle(backup, old.st_mode)) {
            free_unpooled_entry(e);
            return BACKUP_FAILED;
        }
        bool is_device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
        bool is_special = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
        // Devices need a nonzero am_root as well as their option; special files need only theirs.
        // Items that fail this test are skipped further down.
        if ((is_device && am_root && preserve_devices) || (is_special && preserve_specials)) {
            if (guarded_mknod(backup, st.st_mode, st.st_rdev) < 0) {
                log_syserr(LOGCODE_ERROR, errno, "mknod %s failed", full_fname(backup));
                free_unpooled_entry(e);
                return BACKUP_FAILED;
            }
            if (DEBUG_GTE(BACKUP, 1))
                log_printf(LOGCODE_INFO, "make_backup: DEVICE %s successful.\n", backup);
            ret = BACKUP_DUPLICATED;
        } else if (S_ISLNK(st.st_mode) && preserve_links) {
            const char* target = entry_link_target(e);
            // The link is judged from its original place, not from the backup's. A refused one
            // gives the same result as a finished copy, though nothing was written.
            if (safe_links && symlink_escapes_tree(target, name)) {
                if (INFO_GTE(SYMSAFE, 1))
                    log_printf(LOGCODE_INFO, "not backing up unsafe symlink \"%s\" -> \"%s\"\n", name, target);
                free_unpooled_entry(e);
                return BACKUP_DUPLICATED;
            }
            if (guarded_symlink(target, backup) < 0) {
                log_syserr(LOGCODE_ERROR, errno, "link %s -> \"%s\"", full_fname(backup), target);
                free_unpooled_entry(e);
                return BACKUP_FAILED;
            }
            if (DEBUG_GTE(BACKUP, 1))
                log_printf(LOGCODE_INFO, "make_backup: SYMLINK %s successful.\n", backup);
            ret = BACKUP_DUPLICATED;
        } else if (!S_ISREG(st.st_mode)) {
            log_printf(LOGCODE_INFO, "make_bak: skipping non-regular file %s\n", name);
            free_unpooled_entry(e);
            return BACKUP_DUPLICATED;
        } else {
            if (copy_file(name, backup, -1, st.st_mode) < 0) {
                log_syserr(LOGCODE_ERROR, errno, "keep_backup failed: %s -> \"%s\"", full_fname(name), backup);
                free_unpooled_entry(e);
                return BACKUP_FAILED;
            }
            if (DEBUG_GTE(BACKUP, 1))
                log_printf(LOGCODE_INFO, "make_backup: COPY %s successful.\n", backup);
            ret = BACKUP_DUPLICATED;
        }
        // A link or rename keeps the inode and its attributes, but a re-created backup needs them
        // set from the entry. The global is zero for this call only and must be restored for later
        // files.
        int save_xattrs = preserve_xattrs;
        preserve_xattrs = 0;
        apply_file_attrs(backup, e, nullptr, name, 0);
        preserve_xattrs = save_xattrs;
        free_unpooled_entry(e);
    }

    if (INFO_GTE(BACKUP, 1))
        log_printf(LOGCODE_INFO, "backed up %s to %s\n", name, backup);
    return ret;
}

/*
 * Removes one destination item and, if it is a directory and the flags allow it, what lies inside.
 * delete_item takes both ordinary and make-way deletions; delete_dir_contents empties a directory
 * depth first and calls back into delete_item for the children it does not skip, marking their
 * contents as dealt with. Both work in one path buffer, lengthened for a child and cut back before
 * returning. The make-way bits in the flags decide whether the limit, the log and the counts
 * apply.
 */
#include "transfer/delete.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/make_file.h"
#include "filter/filter.h"
#include "filter/merge.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/stats.h"
#include "transfer/finish.h"
#include "transfer/item_output.h"

int64_t deletions_skipped = 0;
int dir_entries_kept = 0;

namespace {

void count_deletion(mode_t mode)
{
    file_type_counts& d = stats.deleted;
    d.total++;
    if (S_ISDIR(mode))
        d.dirs++;
    else if (S_ISLNK(mode))
        d.symlinks++;
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        d.devices++;
    else if (S_ISFIFO(mode) || S_ISSOCK(mode))
        d.specials++;
}

// The mask leaves out DEL_MAKE_WAY_BACKUP: flags 0x110 give 0x10, a directory. No kind bit, or two
// at once, matches no case and ends the run.
const char* make_way_kind(uint16_t flags)
{
    switch (flags & DEL_MAKE_WAY_MASK) {
    case DEL_MAKE_WAY_FILE:
        return "regular file";
    case DEL_MAKE_WAY_DIR:
        return "directory";
    case DEL_MAKE_WAY_SYMLINK:
        return "symlink";
    case DEL_MAKE_WAY_DEVICE:
        return "device file";
    case DEL_MAKE_WAY_SPECIAL:
        return "special file";
    default:
        log_printf(LOGCODE_ERROR, "internal: make-way flags %d name no single kind\n", (int)flags);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
}

} // namespace

uint16_t del_reason_for_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return DEL_MAKE_WAY_FILE;
    if (S_ISDIR(mode))
        return DEL_MAKE_WAY_DIR;
    if (S_ISLNK(mode))
        return DEL_MAKE_WAY_SYMLINK;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return DEL_MAKE_WAY_DEVICE;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return DEL_MAKE_WAY_SPECIAL;
    log_printf(LOGCODE_ERROR, "internal: unknown file type 0%o\n", (unsigned)mode);
    exit_cleanup(EXIT_UNSUPPORTED);
}

int has_backup_suffix(const char* name)
{
    const char* suffix = backup_suffix ? backup_suffix : "~";
    // The length test keeps a bare suffix from counting: with "~", the name "a~" has n 2 and s 1
    // and matches, while "~" alone does not.
    size_t n = strlen(name), s = strlen(suffix);
    return n > s && strcmp(name + n - s, suffix) == 0;
}

int delete_dir_contents(char* path, uint16_t flags)
{
    if (DEBUG_GTE(DEL, 3))
        log_printf(LOGCODE_INFO, "delete_dir_contents(%s) flags=%d\n", path, (int)flags);

    size_t dlen = strlen(path);
    merge_list_snapshot* snapshot = push_local_filters(path, (unsigned)dlen);
    // Has to be read right after the listing and before the loop, because a nested call resets
    // this shared counter.
    dir_entries_kept = 0;
    file_list* dl = get_dirlist(path, (int)dlen, 0);
    // Entries the rules kept out of the listing keep the directory too.
    int ret = dir_entries_kept ? DEL_RESULT_NOT_EMPTY : DEL_RESULT_DONE;

    if (dl && dl->used) {
        if (!(flags & DEL_RECURSIVE))
            ret = DEL_RESULT_NOT_EMPTY;
        else {
            size_t base = dlen;
            // Path a/b has dlen 3: the slash goes to index 3 and child names to index 4. The root
            // path already ends in a slash.
            if (!(dlen == 1 && path[0] == '/') && dlen + 1 < MAXPATHLEN) {
                path[base++] = '/';
                path[base] = '\0';
            }
            // Clears the low byte, so of the named flags only DEL_MAKE_WAY_BACKUP survives: 0x10A
            // becomes 0x104. Without a kind bit the children fall under the limit and are logged
            // and counted, even when the directory itself makes way.
            uint16_t child_flags = (uint16_t)((flags & ~0xFFu) | DEL_KNOWN_EMPTY);
            for (int j = dl->used; j-- > 0;) {
                file_entry* fp = dl->sorted[j];
                if (!entry_is_active(fp))
                    continue;
                if (fp->flags & FLAG_MOUNT_POINT) {
                    if (DEBUG_GTE(DEL, 1))
                        log_printf(LOGCODE_INFO, "mount point, %s, pins parent directory\n",
                            entry_full_name(fp, nullptr));
                    ret = DEL_RESULT_NOT_EMPTY;
                    continue;
                }
                const char* name = entry_base_name(fp);
                size_t nlen = strlen(name);
                // Leaves a byte for the NUL. It also catches a path too long for the added slash,
                // so a name is never joined on without one.
                if (base + nlen >= MAXPATHLEN) {
                    ret = DEL_RESULT_NOT_EMPTY;
                    continue;
                }
                memcpy(path + base, name, nlen + 1);
                uint16_t f = child_flags;
                if (!(fp->mode & S_IWUSR) && !am_root && fp->flags & FLAG_OWN_UID) {
                    // Now, before its own contents are deleted: a directory
                    // without write permission keeps them.
                    guarded_chmod(path, fp->mode | S_IWUSR);
                    f |= DEL_MAKE_WRITABLE;
                }
                if (S_ISDIR(fp->mode))
                    delete_dir_contents(path, (uint16_t)(f | DEL_RECURSIVE));
                // The result for a subdirectory's contents was dropped above; if something is left
                // in it, its rmdir fails here. Refusal by the limit and failure alike count as not
                // empty.
                if (delete_item(path, fp->mode, f) != DEL_RESULT_DONE)
                    ret = DEL_RESULT_NOT_EMPTY;
            }
            path[dlen] = '\0';
        }
    }
    if (dl)
        flist_destroy(dl);
    pop_local_filters(snapshot);

    if (ret == DEL_RESULT_NOT_EMPTY)
        log_printf(LOGCODE_INFO, "cannot delete non-empty directory: %s\n", path);
    return ret;
}

int delete_item(char* path, mode_t mode, uint16_t flags)
{
    if (DEBUG_GTE(DEL, 2))
        log_printf(LOGCODE_INFO, "delete_item(%s) mode=%o flags=%d\n", path, (unsigned)mode, (int)flags);

    if (flags & DEL_MAKE_WRITABLE)
        guarded_chmod(path, mode | S_IWUSR);

    int ret;
    const char* what;
    bool backup_failed = false;
    int ok;
    if (S_ISDIR(mode) && !(flags & DEL_KNOWN_EMPTY)) {
        // Stays set for the whole subtree: nested directories arrive with DEL_KNOWN_EMPTY and so
        // do not reach the reset to 0.
        skip_perishable_rules = 1;
        ret = delete_dir_contents(path, flags);
        skip_perishable_rules = 0;
        if (ret == DEL_RESULT_NOT_EMPTY || ret == DEL_RESULT_AT_LIMIT)
            goto check_ret;
    }

    // A negative max_delete means no limit. With 2, the third deletion finds the total at 2 and is
    // refused. A directory's contents are counted before the directory itself is tested.
    if (!(flags & DEL_MAKE_WAY_MASK) && max_delete >= 0 && stats.deleted.total >= max_delete) {
        deletions_skipped++;
        return DEL_RESULT_AT_LIMIT;
    }

    if (S_ISDIR(mode)) {
        what = "rmdir";
        ok = guarded_rmdir(path) == 0;
    } else if (make_backups > 0 && !(flags & DEL_MAKE_WAY_BACKUP)
        && (backup_dir || !has_backup_suffix(path))) {
        what = "make_backup";
        int r = make_backup_hook ? make_backup_hook(path, 1) : (errno = ENOSYS, 0);
        ok = r != 0;
        // The item is still there whatever errno says: never count it gone.
        backup_failed = !ok;
        // After result 2 the item still has to be unlinked; what changes too, so that an error
        // names the step that failed.
        if (r == 2) {
            what = "unlink";
            ok = unlink_busy_safe(path) == 0;
        }
    } else {
        what = "unlink";
        ok = unlink_busy_safe(path) == 0;
    }

    if (ok) {
        if (!(flags & DEL_MAKE_WAY_MASK)) {
            log_deletion(path, mode);
            count_deletion(mode);
        }
        ret = DEL_RESULT_DONE;
    } else if (S_ISDIR(mode) && errno == ENOTEMPTY) {
        log_printf(LOGCODE_INFO, "cannot delete non-empty directory: %s\n", path);
        ret = DEL_RESULT_NOT_EMPTY;
    } else if (errno == ENOENT && !backup_failed)
        ret = DEL_RESULT_DONE;
    else {
        log_syserr(LOGCODE_XFER_ERROR, errno, "delete_file: %s(%s) failed", what, path);
        ret = DEL_RESULT_FAILED;
    }

check_ret:
    if (ret != DEL_RESULT_DONE && flags & DEL_MAKE_WAY_MASK) {
        const char* kind = make_way_kind(flags);
        log_printf(LOGCODE_XFER_ERROR, "could not make way for %s %s: %s\n",
            flags & DEL_MAKE_WAY_BACKUP ? "backup" : "new", kind, path);
    }
    return ret;
}

int delete_make_way(char* path, mode_t old_mode, mode_t new_mode)
{
    // The kind bit comes from the new item, while old_mode decides between rmdir and unlink. A
    // directory in the way of a regular file gives 0x8, or 0xA with delete_mode.
    uint16_t flags = del_reason_for_mode(new_mode);
    if (delete_mode || force_delete)
        flags |= DEL_RECURSIVE;
    return delete_item(path, old_mode, flags);
}

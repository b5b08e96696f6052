/*
 * Works out the mode a destination gets and puts owner, group, time and permissions on it.
 * compute_dest_mode handles mode bits alone, while apply_file_attrs compares a stat of the item
 * with its list entry and acts where the two differ. Its stats go through transfer_link_stat,
 * which applies the link options, and kept_dirlink_path rewrites a name so that no-follow calls
 * reach a linked directory.
 */
#include "transfer/attrs.h"

#include <cerrno>
#include <cstring>

#include "filelist/flist.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"

mode_t (*daemon_chmod_hook)(mode_t mode) = nullptr;

mode_t compute_dest_mode(mode_t flist_mode, mode_t stat_mode, mode_t dflt_perms, int exists)
{
    // The file type bits pass the mask untouched: an entry of 0666 with dflt_perms 0755 gives
    // 0644.
    if (!exists)
        return flist_mode & (~(mode_t)07777 | dflt_perms);

    mode_t new_mode = (flist_mode & ~(mode_t)07777) | (stat_mode & 07777);
    // Execute bits change only when the entry and the existing file disagree on having any. They
    // are added where read is allowed: 0640 gives 0440 >> 2 = 0110, so 0750.
    if (preserve_executability && S_ISREG(flist_mode)) {
        if (!(flist_mode & 0111))
            new_mode &= ~(mode_t)0111;
        else if (!(stat_mode & 0111))
            new_mode |= (new_mode & 0444) >> 2;
    }
    return new_mode;
}

int transfer_link_stat(const char* path, struct stat* st, int follow_dirlinks)
{
    if (copy_links)
        return path_stat(path, st);
    if (path_lstat(path, st) < 0)
        return -1;
    // An unset hook accepts the link. A link that is broken or leads to something other than a
    // directory keeps its own stat, and the call still succeeds.
    if (follow_dirlinks && S_ISLNK(st->st_mode) && (!keep_dirlink_hook || keep_dirlink_hook(st))) {
        struct stat target;
        if (path_stat(path, &target) == 0 && S_ISDIR(target.st_mode))
            *st = target;
    }
    return 0;
}

const char* kept_dirlink_path(const char* fname, char* buf, size_t size)
{
    // The result is either fname or buf, so both must outlive its use.
    if (!keep_dirlinks || strlcpy(buf, fname, size) >= size || strlcat(buf, "/.", size) >= size)
        return fname;
    return buf;
}

// Owner and group, time and permissions are set one after the other, and a
// failure of one (logged as a transfer error) does not keep the others from
// being set: a received file never keeps the private mode of its temporary.
int apply_file_attrs(const char* fname, file_entry* file, stat_holder* sxp, const char*, int flags)
{
    int updated = 0;
    bool failed = false;
    mode_t new_mode = file->mode;
    bool inherit = false;
    stat_holder local;

    // The dry-run answer comes before the stat, so a path that was never created raises no error.
    if (!sxp) {
        if (dry_run)
            return 1;
        if (transfer_link_stat(fname, &local.st, 0) < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "stat %s failed", full_fname(fname));
            return 0;
        }
        init_stat_extras(&local);
        sxp = &local;
        inherit = !preserve_perms;
    } else
        inherit = !preserve_perms && file->flags & FLAG_DIR_MADE;

    // A directory that already has set-group-ID keeps it: entry 0755 on a directory of 02755 aims
    // at 02755, so the chmod below does not strip the bit.
    if (inherit && S_ISDIR(new_mode) && sxp->st.st_mode & S_ISGID)
        new_mode |= S_ISGID;

    // Runs before the owner bits are added below, so the hook cannot take them away.
    if (daemon_chmod_hook && !S_ISLNK(new_mode))
        new_mode = daemon_chmod_hook(new_mode);
    // A directory of the transfer stays open to its owner while it is filled;
    // its own mode comes with the touch-up after its contents.
    if (flags & ATTRS_OWNER_RWX)
        new_mode |= S_IRWXU;

    mode_t cur_mode = sxp->st.st_mode;
    // The calls below do not follow a final link; a directory found through
    // a kept directory link is changed through its own path.
    char dir_path[MAXPATHLEN];
    const char* target = S_ISDIR(file->mode) && S_ISDIR(cur_mode)
        ? kept_dirlink_path(fname, dir_path, sizeof dir_path)
        : fname;
    // A slot of 0 means the entries carry no such id, so the slot is tested before entry_uid or
    // entry_gid reads it.
    bool change_uid = am_root && uid_slot && sxp->st.st_uid != (uid_t)entry_uid(file);
    bool change_gid = gid_slot && !(file->flags & FLAG_NO_GROUP) && sxp->st.st_gid != (gid_t)entry_gid(file);
    if (change_uid || change_gid) {
        uid_t new_uid = change_uid ? (uid_t)entry_uid(file) : sxp->st.st_uid;
        gid_t new_gid = change_gid ? (gid_t)entry_gid(file) : sxp->st.st_gid;
        if (DEBUG_GTE(OWN, 1)) {
            if (change_uid)
                log_printf(LOGCODE_INFO, "set uid of %s from %u to %u\n", fname, (unsigned)sxp->st.st_uid,
                    (unsigned)new_uid);
            if (change_gid)
                log_printf(LOGCODE_INFO, "set gid of %s from %u to %u\n", fname, (unsigned)sxp->st.st_gid,
                    (unsigned)new_gid);
        }
        // With a negative am_root no chown is made, yet the item still counts as updated.
        if (am_root >= 0) {
            if (guarded_lchown(target, new_uid, new_gid) != 0) {
                log_syserr(LOGCODE_XFER_ERROR, errno, "%s %s failed", change_uid ? "chown" : "chgrp",
                    full_fname(fname));
                failed = true;
            } else {
                // lchown takes an id of -1 as "leave unchanged", so its success does not mean that
                // the id was set.
                if (new_uid == (uid_t)-1 && sxp->st.st_uid != (uid_t)-1)
                    log_printf(LOGCODE_XFER_ERROR, "uid 4294967295 (-1) is impossible to set on %s\n",
                        full_fname(fname));
                if (new_gid == (gid_t)-1 && sxp->st.st_gid != (gid_t)-1)
                    log_printf(LOGCODE_XFER_ERROR, "gid 4294967295 (-1) is impossible to set on %s\n",
                        full_fname(fname));
                // A change of owner may have cleared the set-id bits. The
                // caller's stat keeps describing the item as it was found,
                // for the item line that follows.
                struct stat after;
                // If chown turned 04755 into 0755, the fresh mode makes the comparison below see a
                // difference and chmod restores 04755. Without this stat the loss would go
                // unnoticed.
                if (sxp->st.st_mode & (S_ISUID | S_ISGID)
                    && transfer_link_stat(target, &after, keep_dirlinks && S_ISDIR(sxp->st.st_mode)) == 0)
                    cur_mode = after.st_mode;
            }
        }
        if (!failed)
            updated = 1;
    }

    {
        mode_t st_mode = cur_mode;
        // Directories and symbolic links each need their own bit in preserve_times; other items
        // need just a nonzero value.
        bool skip_time = flags & ATTRS_SKIP_MTIME || !preserve_times
            || (S_ISDIR(st_mode) && !(preserve_times & PRESERVE_DIR_TIMES))
            || (S_ISLNK(st_mode) && !(preserve_times & PRESERVE_LINK_TIMES));
        if (!skip_time) {
            uint32_t nsec = file->flags & FLAG_HAS_NSEC ? entry_nsec(file) : 0;
            // Nanoseconds count only when the entry has them; otherwise equal seconds are enough
            // to leave the time alone.
            if (sxp->st.st_mtime != (time_t)file->modtime
                || (file->flags & FLAG_HAS_NSEC && (uint32_t)sxp->st.st_mtim.tv_nsec != nsec)) {
                // A positive result is neither a change nor an error: it only marks the entry.
                int r = set_file_mtime(target, file->modtime, nsec, st_mode);
                if (r < 0) {
                    log_syserr(LOGCODE_XFER_ERROR, errno, "failed to set times on %s", full_fname(fname));
                    failed = true;
                } else if (r == 0)
                    updated = 1;
                else
                    file->flags |= FLAG_MTIME_FAILED;
            }
        }
    }

    // cur_mode is the mode after any chown, which is why this step must come last.
    if ((cur_mode & 07777) != (new_mode & 07777)) {
        int r = am_root < 0 ? 0 : guarded_chmod(target, new_mode);
        if (r < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "failed to set permissions on %s", full_fname(fname));
            failed = true;
        } else if (r == 0)
            updated = 1;
    }

    if (INFO_GTE(NAME, 2) && flags & ATTRS_REPORT && !failed) {
        if (updated)
            log_printf(LOGCODE_CLIENT_ONLY, "%s\n", fname);
        else
            log_printf(LOGCODE_CLIENT_ONLY, "%s is uptodate\n", fname);
    }

    // Extras of a caller's sxp stay with the caller.
    if (sxp == &local)
        free_stat_extras(&local);
    return updated;
}

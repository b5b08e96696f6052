// The regular-file part of the generator's decision: size limits, --update,
// the basis (destination, alternate directory, partial file, fuzzy match),
// the quick check, and the data request with the block sums of the basis.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/flist_sort.h"
#include "filelist/make_file.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/numbers.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "transfer/attrs.h"
#include "transfer/blocksums.h"
#include "transfer/delete.h"
#include "transfer/file_status.h"
#include "transfer/finish.h"
#include "transfer/gen_internal.h"
#include "transfer/generator.h"
#include "transfer/hardlinks.h"
#include "transfer/itemflags.h"
#include "transfer/itemize.h"
#include "transfer/basis_search.h"

// Opens a basis read-only without following a final link and only when it is
// a regular file: the path names something below the destination, and a
// link or device swapped in since the stat must not be read instead.
static int open_basis(const char* path)
{
    // O_NOFOLLOW covers the final path component, and the type check is made on the open
    // descriptor rather than on the name, so nothing can be swapped in between the check and the
    // reading.
    int fd = guarded_open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fd_stat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A file entry describing the destination, for the attributes of its backup.
static file_entry* destination_entry(const char* fname)
{
    return make_file(fname, nullptr, nullptr, 0, FILTERS_NONE);
}

// An entry either settles early, often handing its hard-link group on through follow_on, or
// reaches the request label, where index, item line and block sums go out in that order. On the
// way statret is the running answer to whether a basis exists, fnamecmp names it, basis_type says
// where it was found and sxp->st describes it. Whatever changes one of them has to keep the others
// in step.
void gen_regular_file(char* fname, file_entry* file, int ndx, int itemizing, int code, int f_out,
    stat_holder* sxp, int statret, int stat_errno, uint16_t del_opts)
{
    char cmpbuf[MAXPATHLEN];
    const char* fnamecmp = fname;
    char* partialptr = nullptr;
    struct stat partial_st;
    file_entry* fuzzy_file = nullptr;
    file_entry* back_file = nullptr;
    const char* backupptr = nullptr;
    char backupbuf[MAXPATHLEN];
    int back_fd = -1;
    bool backup_ok = true;
    int fd = -1;
    uint8_t basis_type = BASIS_DEST;
    int64_t size = entry_size(file);

    // A negative limit is off, which is how the redo pass lifts both. The bounds themselves pass:
    // with max_size 1000 a file of 1000 bytes is taken and one of 1001 is skipped.
    if (max_size >= 0 && size > max_size) {
        if (INFO_GTE(SKIP, 1))
            log_printf(LOGCODE_INFO, "%s is over max-size\n", shown_name(fname, file));
        follow_on(file, itemizing, code, f_out);
        return;
    }
    if (min_size >= 0 && size < min_size) {
        if (INFO_GTE(SKIP, 1))
            log_printf(LOGCODE_INFO, "%s is under min-size\n", shown_name(fname, file));
        follow_on(file, itemizing, code, f_out);
        return;
    }
    if (update_only > 0 && statret == 0 && compare_mtime(sxp->st.st_mtime, (time_t)file->modtime) > 0) {
        if (INFO_GTE(SKIP, 1))
            log_printf(LOGCODE_INFO, "%s is newer\n", fname);
        follow_on(file, itemizing, code, f_out);
        return;
    }

    if (statret == 0 && !S_ISREG(sxp->st.st_mode)) {
        if (delete_item(fname, sxp->st.st_mode, del_opts | DEL_MAKE_WAY_FILE) != DEL_RESULT_DONE)
            return;
        // With the obstacle gone the entry has to look missing from here on, or the stat of a
        // directory or link would be taken for that of a basis file.
        statret = -1;
        stat_errno = ENOENT;
    }

    // With copy_dest an existing destination file already serves as basis, so the alternate
    // directories are searched just when it is missing. A result of zero or more is the number of
    // the directory that matched and is used as the basis type.
    if (basis_dir_cnt && (statret != 0 || !copy_dest)) {
        int j = try_dests_reg(file, fname, ndx, cmpbuf, sxp, statret == 0, itemizing, code);
        if (j == BASIS_SEARCH_DONE) {
            report_done(ndx, 1);
            return;
        }
        if (j == BASIS_SEARCH_DEST_GONE) {
            // The old file made way for a link or copy that failed: it is
            // gone, so nothing may be checked against its old stat.
            statret = -1;
            stat_errno = ENOENT;
        } else if (j >= 0) {
            fnamecmp = cmpbuf;
            basis_type = (uint8_t)j;
            statret = 0;
        }
    }

    struct stat real_st = sxp->st;
    int real_ret = statret;

    if (partial_dir) {
        char* p = partial_dir_path(fname);
        // Kept in partial_dir_path's own buffer, the only name whose
        // directory make_or_remove_partial_dir removes.
        if (p && link_stat(p, &partial_st, 0) == 0 && S_ISREG(partial_st.st_mode))
            partialptr = p;
    }

    // The block is skipped when a partial file is the one basis at hand. With both a destination
    // and a partial file the destination is checked first, since an unchanged one makes the
    // partial file needless and it is removed.
    if (!(partialptr && statret != 0)) {
        if (statret != 0 && fuzzy_basis) {
            fuzzy_file = find_fuzzy_basis(file, fuzzy_dir_lists, &basis_type);
            if (fuzzy_file) {
                entry_full_name(fuzzy_file, cmpbuf);
                fnamecmp = cmpbuf;
                if (DEBUG_GTE(FUZZY, 1))
                    log_printf(LOGCODE_INFO, "fuzzy basis selected for %s: %s\n", fname, fnamecmp);
                // The size is the one field of the stat filled in for a fuzzy match, and the block
                // sums below need no more. The rest still describes the failed lookup.
                sxp->st.st_size = (off_t)entry_size(fuzzy_file);
                statret = 0;
            }
        }

        if (statret == 0) {
            // A basis from elsewhere does not settle the entry here however well it matches,
            // because the destination itself still lacks the file.
            if (basis_type == BASIS_DEST && quick_check_unchanged(fnamecmp, file, &sxp->st)) {
                if (partialptr) {
                    guarded_unlink(partialptr);
                    make_or_remove_partial_dir(partialptr, 0);
                }
                apply_file_attrs(fname, file, sxp, nullptr, report_uptodate_text);
                if (itemizing)
                    itemize_changes(fnamecmp, file, ndx, 0, &sxp->st, 0, 0, nullptr);
                if (preserve_hard_links && (file->flags & FLAG_HLINKED))
                    finish_hard_link(file, fname, ndx, sxp, itemizing, code, -1);
                report_done(ndx, 1);
                return;
            }
            // Appending has nothing to add once the destination is as long as the source: 100
            // bytes against 100 ends here, 100 against 150 goes on to a request.
            if (append_mode > 0 && size <= (int64_t)sxp->st.st_size) {
                follow_on(file, itemizing, code, f_out);
                return;
            }
        } else {
            // A later member may still bring the data for the group. Raising pending keeps this
            // list from being released by check_for_finished_files until the waiting member is
            // settled.
            if (preserve_hard_links && (file->flags & FLAG_HLINKED) && !(file->flags & FLAG_HL_LAST)) {
                if (cur_flist)
                    cur_flist->pending++;
                hlink_deferred = true;
                return;
            }
            if (stat_errno != ENOENT) {
                log_syserr(
                    LOGCODE_XFER_ERROR, stat_errno, "recv_generator: failed to stat %s", full_fname(fname));
                return;
            }
            // Without a basis fd stays -1 and statret is not 0, so the request carries an empty
            // sum header and the sender sends the whole file.
            goto request;
        }
    }

    // Opening the basis.
    if (partialptr) {
        sxp->st = partial_st;
        fnamecmp = partialptr;
        basis_type = BASIS_PARTIAL_DIR;
        statret = 0;
    }
    if (!transfer_data)
        goto request;
    if (read_batch || whole_file) {
        if (inplace && make_backups > 0 && basis_type == BASIS_DEST) {
            const char* bp = backup_path_hook ? backup_path_hook(fname) : nullptr;
            if (!bp)
                return;
            strlcpy(backupbuf, bp, sizeof backupbuf);
            backupptr = backupbuf;
            if (!(back_file = destination_entry(fname)))
                goto request;
            // No sums are computed on this path, so the backup needs a copy of its own. It must be
            // complete before the index goes out, because the receiver then writes over the very
            // file being saved.
            if (copy_file(fname, backupptr, -1, file->mode) < 0) {
                free_unpooled_entry(back_file);
                return;
            }
        }
        goto request;
    }

    if (fuzzy_dir_lists[0]) {
        int i = flist_lookup(fuzzy_dir_lists[0], file);
        if (i >= 0)
            fuzzy_dir_lists[0]->entries[i]->flags |= FLAG_UPDATING;
    }

    fd = open_basis(fnamecmp);
    if (fd < 0) {
        log_syserr(LOGCODE_ERROR, errno, "failed to open %s, continuing", full_fname(fnamecmp));
        if (preserve_hard_links && (file->flags & FLAG_HLINKED) && !(file->flags & FLAG_HL_LAST)) {
            if (cur_flist)
                cur_flist->pending++;
            hlink_deferred = true;
            return;
        }
        // Both results are cleared, so the request asks for the whole file and the item line shows
        // it as new.
        statret = real_ret = -1;
        goto request;
    }

    // With inplace the old contents are about to be overwritten. They are copied to the backup
    // while the sums are computed, so the file is read once for both purposes.
    if (inplace && make_backups > 0 && basis_type == BASIS_DEST) {
        const char* bp = backup_path_hook ? backup_path_hook(fname) : nullptr;
        if (!bp) {
            close(fd);
            return;
        }
        strlcpy(backupbuf, bp, sizeof backupbuf);
        backupptr = backupbuf;
        if (!(back_file = destination_entry(fname))) {
            close(fd);
            fd = -1;
            statret = real_ret = -1;
            goto request;
        }
        if (unlink_busy_safe(backupptr) < 0 && errno != ENOENT) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "unlink %s", full_fname(backupptr));
            free_unpooled_entry(back_file);
            close(fd);
            return;
        }
        // The old backup was unlinked just above, so O_EXCL insists on a fresh file. Mode 0600
        // keeps the contents private until the old file's attributes are applied at the end.
        if ((back_fd = guarded_open(backupptr, O_WRONLY | O_CREAT | O_EXCL, 0600)) < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "open %s", full_fname(backupptr));
            free_unpooled_entry(back_file);
            close(fd);
            return;
        }
        basis_type = BASIS_BACKUP;
    }

    if (DEBUG_GTE(DELTASUM, 3))
        log_printf(LOGCODE_INFO, "gen mapped %s of size %s\n", fnamecmp,
            format_big_int((int64_t)sxp->st.st_size, 0, nullptr));
    if (DEBUG_GTE(DELTASUM, 2))
        log_printf(LOGCODE_INFO, "generating and sending sums for %d\n", ndx);

request:
    if (remove_source_files && !delay_updates && !generator_phase && !dry_run)
        wait_for_active_file_room(ndx, itemizing, code);
    if (inc_recursive && !(dry_run && write_batch >= 0) && cur_flist)
        cur_flist->pending++;
    if (preserve_hard_links && (file->flags & FLAG_HLINKED)) {
        // recv_generator reads this flag after the call: a member whose data was requested must
        // not be handed on or left waiting a second time.
        file->flags |= FLAG_TRANSFERRED;
        if (generator_phase == 1 && transfer_data && !delay_updates)
            note_late_hlink_request(ndx);
    }
    mark_index_requested(ndx);
    write_file_index(f_out, ndx);
    if (itemizing) {
        uint32_t iflags = ITEM_XFER;
        if (compare_by_checksum > 0)
            iflags |= ITEM_CHANGED;
        if (basis_type != BASIS_DEST)
            iflags |= ITEM_HAS_BASIS_TYPE;
        // The constants are ordered: a basis type above BASIS_BACKUP announces an alternate name,
        // while the backup type is sent as a type alone.
        if (basis_type > BASIS_BACKUP)
            iflags |= ITEM_HAS_ALT_NAME;
        itemize_changes(fnamecmp, file, -1, real_ret, &real_st, iflags, basis_type,
            fuzzy_file ? entry_base_name(fuzzy_file) : nullptr);
    }

    // No data will arrive to complete the group later, so it is finished at once.
    if (!transfer_data) {
        if (preserve_hard_links && (file->flags & FLAG_HLINKED))
            finish_hard_link(file, fname, ndx, sxp, itemizing, code, -1);
    } else if (read_batch) {
        // The batch holds the data; nothing more goes out.
    } else if (statret != 0 || whole_file || fd < 0) {
        write_block_sum_header(f_out, nullptr);
    } else if (sxp->st.st_size <= 0) {
        write_block_sum_header(f_out, nullptr);
    } else {
        int r = back_fd >= 0
            ? send_block_sums_with_backup(fd, (int64_t)sxp->st.st_size, f_out, back_fd, backupptr)
            : send_block_sums(fd, (int64_t)sxp->st.st_size, f_out, -1);
        // The index is already out and the sender expects a header, so a basis too large for sums
        // falls back to the empty one. A result of 1 means that the backup copy failed, which
        // skips its attributes and message below.
        if (r == -1) {
            log_printf(LOGCODE_WARNING, "WARNING: file is too large for checksum sending: %s\n", fnamecmp);
            write_block_sum_header(f_out, nullptr);
        } else if (r == 1)
            backup_ok = false;
    }
    if (fd >= 0)
        close(fd);

    // back_file was built before the request went out, so it still holds the old file's
    // attributes. Extended attributes are switched off for this one call and restored after it.
    if (back_file) {
        if (back_fd >= 0)
            close(back_fd);
        if (backup_ok) {
            int save_xattrs = preserve_xattrs;
            preserve_xattrs = 0;
            apply_file_attrs(backupptr, back_file, nullptr, nullptr, 0);
            preserve_xattrs = save_xattrs;
            if (INFO_GTE(BACKUP, 1))
                log_printf(LOGCODE_INFO, "backed up %s to %s\n", fname, backupptr);
        }
        free_unpooled_entry(back_file);
    }
}

// The generator's main loop and phases, and the per-entry decision for
// everything but regular files (gen_request.cc continues those).
#include "transfer/generator.h"
#include "transfer/receiver.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "filelist/flist.h"
#include "filelist/flist_sort.h"
#include "filelist/flist_xfer.h"
#include "filelist/make_file.h"
#include "filter/filter.h"
#include "filter/merge.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/attrs.h"
#include "transfer/blocksums.h"
#include "transfer/delete.h"
#include "transfer/delete_pass.h"
#include "transfer/delstats.h"
#include "transfer/finish.h"
#include "transfer/gen_internal.h"
#include "transfer/hardlinks.h"
#include "transfer/itemflags.h"
#include "transfer/itemize.h"
#include "transfer/basis_search.h"
#include "transfer/tempname.h"

// Walks the file lists and brings the destination in line with them: directories, links and
// devices are made on the spot, regular files go to gen_regular_file, which requests their data.
// generate_files drives the walk through recv_generator, with check_for_finished_files between
// entries to complete hard-link groups, repeat failed files and release finished lists. cur_flist
// names the list being worked on and is swapped for a while when an entry of another list is
// handled. A list may go once its pending and redo_count are zero. The phases follow in fixed
// order, paced by done_markers_read, and directory modes and times come last.
const char* single_dest_name = nullptr;
int dir_perm_tweaks = 0;
int dir_times_need_restore = 0;
int dir_perms_need_restore = 0;
int64_t keepalive_check_step = 200;
int implied_dirs_absent = 0;
mode_t default_new_perms = 0755;
int generator_phase = 0;
bool hlink_deferred = false;
int report_uptodate_text = 0;
file_entry* skipped_dir = nullptr;
file_entry* dry_run_new_dir = nullptr;

const char* last_parent_dir = "";
file_list* fuzzy_dir_lists[MAX_BASIS_DIRS + 1];
int fuzzy_lists_stale = 0;
int generator_out_fd = -1;

static int touch_up_counter = 0;
// Directories whose own mode lacks owner rwx, touched up before their
// lists of subdirectories were done: their modes are set at the end of the
// run, deepest first, since a directory closed to its owner could no longer
// be entered to fill or touch up what lies below it.
struct closed_dir {
    // An own copy of the path, because touch_up_dirs builds it in buffers on its stack that are
    // gone long before the mode is set.
    std::string name;
    mode_t mode;
};
// Null until the first such directory turns up. restore_closed_dirs uses the list up and frees it,
// and reset_generator_state drops it unused.
static std::vector<closed_dir>* closed_dirs;
// One bit per file index, grown on demand. Index 19 is bit 3 of byte 2. An index beyond
// requested_bytes counts as not requested.
static unsigned char* requested_bits = nullptr;
static size_t requested_bytes = 0;

void mark_index_requested(int ndx)
{
    if (ndx < 0)
        return;
    // The receiver, across the fork, sees the same mark in shared memory.
    mark_requested_ndx(ndx);
    size_t byte = size_t(ndx) / 8;
    if (byte >= requested_bytes) {
        // The size at least doubles, so a long run of rising indexes costs few reallocations. From
        // an empty map index 1000 needs byte 125 and gives 126 bytes; index 1008 then makes it
        // 252.
        size_t grown = byte + 1 > requested_bytes * 2 ? byte + 1 : requested_bytes * 2;
        auto* n = (unsigned char*)realloc(requested_bits, grown);
        if (!n)
            exit_out_of_memory("mark_index_requested");
        // realloc leaves the added part undefined, and stray bits there would read as requests
        // that were not made.
        memset(n + requested_bytes, 0, grown - requested_bytes);
        requested_bits = n;
        requested_bytes = grown;
    }
    requested_bits[byte] |= (unsigned char)(1u << (ndx % 8));
}

int index_was_requested(int ndx)
{
    if (ndx < 0 || size_t(ndx) / 8 >= requested_bytes)
        return 0;
    return (requested_bits[ndx / 8] >> (ndx % 8)) & 1;
}

void clear_index_requested(int ndx)
{
    // The test also serves as the bounds check: an index that is negative or past the map leaves
    // without touching memory.
    if (index_was_requested(ndx))
        requested_bits[ndx / 8] &= (unsigned char)~(1u << (ndx % 8));
}

// The slots are set to null as well as freed, so the call can be repeated and gen_regular_file can
// test slot 0 before it looks anything up.
void free_fuzzy_lists()
{
    for (auto& fl : fuzzy_dir_lists) {
        if (fl)
            flist_destroy(fl);
        fl = nullptr;
    }
}

// Puts the state back to its starting values so that another run in the same process begins clean.
// Owned memory is freed and its pointers are cleared together, which makes a second call harmless.
void reset_generator_state()
{
    single_dest_name = nullptr;
    dir_perm_tweaks = dir_times_need_restore = dir_perms_need_restore = 0;
    delete closed_dirs;
    closed_dirs = nullptr;
    keepalive_check_step = 200;
    implied_dirs_absent = 0;
    default_new_perms = 0755;
    generator_phase = 0;
    report_uptodate_text = 0;
    skipped_dir = dry_run_new_dir = nullptr;
    reset_delete_pass_state();
    last_parent_dir = "";
    free_fuzzy_lists();
    fuzzy_lists_stale = 0;
    generator_out_fd = -1;
    touch_up_counter = 0;
    free(requested_bits);
    requested_bits = nullptr;
    requested_bytes = 0;
}

// A fake super-user counts as one: it takes devices (stored as plain files)
// and owners, and never changes the modes of what it keeps.
static bool is_super_user()
{
    return am_root != 0;
}

// Called where an entry is given up without a data request. If it belonged to a hard-link group,
// the other members must not wait for it, so the next one is generated in its place.
void follow_on(file_entry* file, int itemizing, int code, int f_out)
{
    if (preserve_hard_links && (file->flags & FLAG_HLINKED))
        generate_next_hlink(file, itemizing, code, f_out);
}

void report_done(int ndx, int when_rsf)
{
    // With when_rsf 1 the setting must be exactly 1; with 0 a setting of 2 reports as well.
    // Symbolic links use 0, while devices and unchanged regular files use 1.
    if ((when_rsf ? remove_source_files == when_rsf : remove_source_files != 0) && !dry_run)
        send_msg_int(MSG_FILE_DONE, ndx);
}

const char* shown_name(const char* fname, const file_entry* file)
{
    return single_dest_name ? entry_full_name(file, nullptr) : fname;
}

// Relies on the order of the walk: the entries that follow a directory and lie deeper are its
// contents, until one at its own depth or above appears. Comparing depths is therefore enough, as
// long as the callers ask about entries after the directory.
int is_inside_dir(const file_entry* file, const file_entry* dir)
{
    if (!dir || entry_depth(file) <= entry_depth(dir))
        return 0;
    // When implied parents are left out of the list, a deeper entry can follow without its own
    // parent having been seen, so depth proves nothing and the names are compared.
    if (implied_dirs_absent)
        return entry_name_has_prefix(file, dir);
    return 1;
}

void print_list_only_line(const file_entry* file)
{
    if (!entry_is_active(file))
        return;
    char perms[11];
    mode_string(perms, file->mode);
    int width = human_readable ? 14 : 11;
    const char* size = format_big_int(entry_size(file), human_readable, nullptr);
    const char* when = format_timestamp((time_t)file->modtime);
    char* name = entry_full_name(file, nullptr);
    if (preserve_links && entry_is_link(file))
        log_printf(
            LOGCODE_INFO, "%s %*s %s %s -> %s\n", perms, width, size, when, name, entry_link_target(file));
    else if (!file->mode && missing_args == 2)
        log_printf(LOGCODE_INFO, "%-*s %s\n", width + 31, "*missing", name);
    else
        log_printf(LOGCODE_INFO, "%s %*s %s %s\n", perms, width, size, when, name);
}

// Makes a symlink if target is set, a hard link if hlink_source is, else a device or special file,
// and gives 1 on success. A non-zero del_for_flag says that something stands at fname. The new
// item is then made under a temporary name and renamed over it, so the old one stays until its
// successor exists.
int create_via_temp_name(file_entry* file, const char* fname, const char* target, const char* hlink_source,
    uint64_t rdev, stat_holder* sxp, uint16_t del_for_flag)
{
    char tmpname[MAXPATHLEN];
    // The order of the tests matters: the temporary name is made last, when nothing else already
    // rules it out. A directory cannot be replaced by renaming a non-directory over it, so that
    // case has to be cleared and created in place.
    bool in_place
        = !del_for_flag || S_ISDIR(sxp->st.st_mode) || temp_dir || !make_temp_name(tmpname, fname, 1);
    const char* create_name = in_place ? fname : tmpname;

    if (del_for_flag) {
        if (make_backups > 0 && !S_ISDIR(sxp->st.st_mode)) {
            // in_place is passed as the wish to move the old item: when the new one is created
            // directly under fname, the name must be free. With a temporary name the rename clears
            // it. A failed or unset backup stops the replacement.
            if (!make_backup_hook || !make_backup_hook(fname, in_place))
                return 0;
        } else if (in_place) {
            // delete_item takes a writable path, and fname is const here.
            char path[MAXPATHLEN];
            strlcpy(path, fname, sizeof path);
            uint16_t opts = uint16_t((delete_mode || force_delete ? DEL_RECURSIVE : 0) | del_for_flag);
            if (delete_item(path, sxp->st.st_mode, opts) != DEL_RESULT_DONE)
                return 0;
        }
    }

    if (target) {
        if (guarded_symlink(target, create_name) < 0) {
            log_syserr(
                LOGCODE_XFER_ERROR, errno, "symlink %s -> \"%s\" failed", full_fname(create_name), target);
            return 0;
        }
    } else if (hlink_source) {
        if (!make_hard_link(file, hlink_source, create_name, 0))
            return 0;
    } else if (guarded_mknod(create_name, file->mode, (dev_t)rdev) < 0) {
        log_syserr(LOGCODE_XFER_ERROR, errno, "mknod %s failed", full_fname(create_name));
        return 0;
    }

    if (!in_place && guarded_rename(create_name, fname) < 0) {
        int e = errno;
        // full_fname keeps one result: take a copy of the first name.
        char from[MAXPATHLEN + 32];
        strlcpy(from, full_fname(create_name), sizeof from);
        log_syserr(LOGCODE_XFER_ERROR, e, "rename %s -> \"%s\" failed", from, full_fname(fname));
        // Without this the finished item would stay behind under its temporary name.
        guarded_unlink(create_name);
        return 0;
    }
    return 1;
}

// An item that needs nothing but its attributes: report it, finish its
// hard-link group.
static void up_to_date_item(char* fname, file_entry* file, int ndx, stat_holder* sx, int itemizing, int code)
{
    apply_file_attrs(fname, file, sx, nullptr, report_uptodate_text);
    if (itemizing)
        itemize_changes(fname, file, ndx, 0, &sx->st, 0, 0, nullptr);
    if (preserve_hard_links && (file->flags & FLAG_HLINKED))
        finish_hard_link(file, fname, ndx, sx, itemizing, code, -1);
}

// A symbolic link, device or special file was made: attributes, item line,
// name line, hard-link group.
static void created_item(char* fname, const char* fnamecmp, file_entry* file, int ndx, int statret,
    stat_holder* sx, int itemizing, int code, const char* target)
{
    // No stat is passed on, because what sx holds describes the item that was replaced or the
    // basis, not the one just made.
    apply_file_attrs(fname, file, nullptr, nullptr, 0);
    if (itemizing)
        itemize_changes(fnamecmp, file, ndx, statret, &sx->st, ITEM_LOCAL | ITEM_CHANGED, 0, nullptr);
    if (code && INFO_GTE(NAME, 1)) {
        if (target)
            log_printf(code, "%s -> %s\n", fname, target);
        else
            log_printf(code, "%s\n", fname);
    }
    if (preserve_hard_links && (file->flags & FLAG_HLINKED))
        finish_hard_link(file, fname, ndx, nullptr, itemizing, code, -1);
}

// Slot 0 receives the listing of the destination directory, slot i that of the same directory
// below basis_dir[i - 1]; with fuzzy_basis 1 just the destination is read. The caller has to free
// the old lists first: an overlong path leaves its slot as it was.
static void refresh_fuzzy_lists(const char* dn)
{
    for (int i = 0; i < fuzzy_basis && i <= MAX_BASIS_DIRS; i++) {
        char dirbuf[MAXPATHLEN];
        size_t len;
        if (i == 0)
            len = strlcpy(dirbuf, dn, sizeof dirbuf);
        else
            len = join_path(dirbuf, sizeof dirbuf, basis_dir[i - 1], dn);
        if (len >= sizeof dirbuf)
            continue;
        file_list* fl = get_dirlist(dirbuf, (int)len, GET_DIRLIST_DAEMON_RULES_ONLY);
        // An empty listing is dropped, so a non-null slot has at least one entry to search.
        if (fl && fl->used == 0) {
            flist_destroy(fl);
            fl = nullptr;
        }
        fuzzy_dir_lists[i] = fl;
    }
    fuzzy_lists_stale = 0;
}

static void skip_failed_dir(file_entry* file)
{
    log_printf(LOGCODE_ERROR, "*** Skipping any contents from this failed directory ***\n");
    // The entries that follow are compared with this directory in recv_generator and passed over
    // while they lie inside it. The absent flag keeps deletion and the final touch-up away from
    // it.
    skipped_dir = file;
    file->flags |= FLAG_DIR_ABSENT;
}

// Looks for a missing symlink, device or special file in the alternate basis
// directories. False when the entry is settled there and nothing more is to
// be done; otherwise the item's reporting and basis are adjusted for what was
// found.
static bool try_alt_dests_non(file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sx,
    int& itemizing, int& code, int& statret, const char*& fnamecmp)
{
    int j = try_dests_non(file, fname, ndx, cmpbuf, sx, itemizing, code);
    if (j == BASIS_SEARCH_DONE) {
        // Without link or copy a match elsewhere means that the destination needs no item of its
        // own. Otherwise it is still created by the caller, but with itemizing and code cleared no
        // item or name line is written for it.
        if (!link_dest && !copy_dest)
            return false;
        itemizing = 0;
        code = 0;
    } else if (j >= 0) {
        // The value 1 stands between found and missing: there is a basis to compare with, but
        // nothing at the destination. Tests for statret == 0 still treat the place as empty.
        statret = 1;
        fnamecmp = cmpbuf;
    }
    return true;
}

// Settles one entry: first the reasons to pass it over, then the stat of the destination, then one
// branch per file type. Directories, links and devices are finished here, regular files in
// gen_regular_file. It can run again for the same entry in the redo phase, and can re-enter itself
// through follow_on, so file flags rather than locals carry what must last.
void recv_generator(char* fname, file_entry* file, int ndx, int itemizing, int code, int f_out)
{
    uint16_t del_opts = (delete_mode || force_delete) ? DEL_RECURSIVE : 0;
    int is_dir = 0;
    // With incremental recursion a directory is met twice: as a member of its parent's list,
    // giving -1, and as the head of its own list, giving 1. For a list with ndx_start 100 the head
    // comes in as 99, while a subdirectory inside it has 100 or more. Most work and messages wait
    // for the second meeting.
    if (entry_is_dir(file))
        is_dir = inc_recursive && cur_flist && ndx != cur_flist->ndx_start - 1 ? -1 : 1;

    if (DEBUG_GTE(GENR, 1))
        log_printf(LOGCODE_INFO, "recv_generator(%s,%d)\n", fname, ndx);

    if (list_only) {
        if (is_dir < 0 || (is_dir && (file->flags & FLAG_IMPLIED) && !implied_dirs))
            return;
        print_list_only_line(file);
        return;
    }

    // The first entry outside the directory ends the skipping. Entries inside still hand their
    // hard-link groups on, since other members may lie in places that can be written.
    if (skipped_dir) {
        if (is_inside_dir(file, skipped_dir)) {
            if (is_dir)
                file->flags |= FLAG_DIR_ABSENT;
            else
                follow_on(file, itemizing, code, f_out);
            return;
        }
        skipped_dir = nullptr;
    }

    if (daemon_filter_rules.head && strcmp(fname, ".") != 0
        && match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, fname, is_dir != 0) < 0) {
        // The refusal is reported when the directory comes up as the head of its own list, so it
        // is not logged twice.
        if (is_dir < 0)
            return;
        follow_on(file, itemizing, code, f_out);
        log_printf(LOGCODE_XFER_ERROR, "ERROR: daemon refused to receive %s \"%s\"\n",
            is_dir ? "directory" : "file", fname);
        if (is_dir)
            skip_failed_dir(file);
        return;
    }

    stat_holder sx;
    memset(&sx, 0, sizeof sx);
    init_stat_extras(&sx);
    int statret = -1;
    int stat_errno = ENOENT;
    // In a dry run a directory that would have been created does not exist, so nothing below it is
    // looked up. Such entries count as missing with ENOENT, as they would in a real run right
    // after the directory was made.
    bool parent_absent = dry_run > 1 || (dry_run_new_dir && is_inside_dir(file, dry_run_new_dir));
    if (!parent_absent) {
        const char* dn = file->dir_name ? file->dir_name : ".";
        dry_run_new_dir = nullptr;
        // Neighbours often share one directory string, so the pointers are compared before the
        // text. The work below is done once per change of directory.
        if (dn != last_parent_dir && strcmp(dn, last_parent_dir) != 0) {
            struct stat pst;
            if (relative_paths && !implied_dirs && path_stat(dn, &pst) < 0) {
                if (dry_run)
                    parent_absent = true;
                else {
                    char pathbuf[MAXPATHLEN];
                    strlcpy(pathbuf, fname, sizeof pathbuf);
                    if (make_path_dirs(pathbuf, MKPATH_DROP_NAME | MKPATH_SKIP_SLASH) < 0)
                        log_syserr(
                            LOGCODE_XFER_ERROR, errno, "recv_generator: mkdir %s failed", full_fname(dn));
                }
            }
            // The lists belong to the previous directory. They are freed now but read anew when a
            // regular file comes up, so directories holding nothing but links or subdirectories
            // cost no listing.
            if (!parent_absent && fuzzy_basis) {
                free_fuzzy_lists();
                fuzzy_lists_stale = 1;
            }
        }
        if (!parent_absent) {
            last_parent_dir = dn;
            if (fuzzy_lists_stale && entry_is_reg(file))
                refresh_fuzzy_lists(dn);
            statret = link_stat(fname, &sx.st, keep_dirlinks && is_dir);
            // errno has to be saved straight after the call, before another call replaces it. It
            // has a meaning only while statret is not 0.
            stat_errno = errno;
        }
    }
    if (parent_absent) {
        free_fuzzy_lists();
        // The empty name makes the next entry go through the parent check again, since nothing was
        // verified for this one.
        last_parent_dir = "";
        statret = -1;
        stat_errno = ENOENT;
    }

    // Mode 0 marks an argument missing at the source, and its counterpart here is deleted. An
    // exclude rule protects it, as it would in an ordinary deletion.
    if (missing_args == 2 && file->mode == 0) {
        if (filter_rules.head && match_filter_list(&filter_rules, LOGCODE_INFO, fname, 0) < 0)
            return;
        if (statret == 0)
            delete_item(fname, sx.st.st_mode, del_opts);
        return;
    }

    // Another error, such as a denied lookup, does not prove that the item is missing and
    // therefore goes on. A missing directory also takes its contents with it through skipped_dir.
    if (ignore_non_existing > 0 && statret == -1 && stat_errno == ENOENT) {
        if (is_dir) {
            if (is_dir < 0)
                return;
            skipped_dir = file;
            file->flags |= FLAG_DIR_ABSENT;
        } else
            follow_on(file, itemizing, code, f_out);
        if (INFO_GTE(SKIP, 1))
            log_printf(LOGCODE_INFO, "not creating new %s \"%s\"\n", is_dir ? "directory" : "file", fname);
        return;
    }

    // An ordinary user who owns a read-only item can change its mode, so deletion is told that it
    // may do so. For another owner's item the attempt would fail.
    if (statret == 0 && !(sx.st.st_mode & S_IWUSR) && !is_super_user() && sx.st.st_uid == my_uid)
        del_opts |= DEL_MAKE_WRITABLE;

    // An existing directory that stays a directory is let through, because files missing inside it
    // must still be created.
    if (ignore_existing > 0 && statret == 0 && !(is_dir && S_ISDIR(sx.st.st_mode))) {
        if (INFO_GTE(SKIP, 1) && is_dir >= 0)
            log_printf(LOGCODE_INFO, "%s exists\n", fname);
        follow_on(file, itemizing, code, f_out);
        goto cleanup;
    }

    {
        char cmpbuf[MAXPATHLEN];
        const char* fnamecmp = fname;

        if (is_dir) {
            if (!implied_dirs && (file->flags & FLAG_IMPLIED))
                goto cleanup;
            mode_t added_perms = am_root < 0 ? 0700 : 0;
            if (is_dir < 0) {
                // The early creation matters for directory times: a subdirectory made after its
                // parent was touched up would change the parent's time again. Without preserved
                // directory times it can wait for its own turn.
                if (!(preserve_times & PRESERVE_DIR_TIMES))
                    return;
                if (statret == 0 && !S_ISDIR(sx.st.st_mode)
                    && delete_item(fname, sx.st.st_mode, del_opts | DEL_MAKE_WAY_DIR) == DEL_RESULT_DONE)
                    statret = -1;
                // Only the owner bits are given at first, so the directory stays closed to others
                // until its full mode is applied. The flag lets the later call report it as new
                // although it then exists.
                if (statret != 0 && guarded_mkdir(fname, (file->mode & 0700) | added_perms) == 0)
                    file->flags |= FLAG_DIR_MADE;
                goto cleanup;
            }
            if (statret == 0 && !S_ISDIR(sx.st.st_mode)) {
                if (delete_item(fname, sx.st.st_mode, del_opts | DEL_MAKE_WAY_DIR) != DEL_RESULT_DONE) {
                    skip_failed_dir(file);
                    goto cleanup;
                }
                statret = -1;
            }
            if (dry_run && statret != 0) {
                if (!dry_run_new_dir)
                    dry_run_new_dir = file;
                file->flags |= FLAG_DIR_ABSENT;
            }
            // The search in the basis directories may overwrite sx and statret. These copies keep
            // the true state of the destination, which decides about mkdir and is what the
            // attributes are compared with.
            stat_holder real_sx = sx;
            int real_ret = statret;
            if (file->flags & FLAG_DIR_MADE)
                statret = -1;
            if (!preserve_perms)
                file->mode
                    = (uint16_t)compute_dest_mode(file->mode, sx.st.st_mode, default_new_perms, statret == 0);
            if (statret != 0 && basis_dir_cnt) {
                int j = try_dests_non(file, fname, ndx, cmpbuf, &sx, itemizing, code);
                if (j == BASIS_SEARCH_DONE) {
                    itemizing = 0;
                    code = 0;
                    statret = 1;
                } else if (j >= 0) {
                    statret = 1;
                    fnamecmp = cmpbuf;
                }
            }
            if (itemizing)
                itemize_changes(
                    fnamecmp, file, ndx, statret, &sx.st, statret ? (uint32_t)ITEM_LOCAL : 0u, 0, nullptr);
            // EEXIST is accepted, since the directory may have been made meanwhile. With relative
            // paths ENOENT means that a parent is missing: the parents are made and the mkdir is
            // tried once more before the directory counts as failed.
            if (real_ret != 0 && guarded_mkdir(fname, (file->mode & 07777) | added_perms) < 0
                && errno != EEXIST) {
                int e = errno;
                bool failed = !relative_paths || e != ENOENT;
                if (!failed) {
                    char pathbuf[MAXPATHLEN];
                    strlcpy(pathbuf, fname, sizeof pathbuf);
                    failed = make_path_dirs(pathbuf, MKPATH_DROP_NAME | MKPATH_SKIP_SLASH) < 0;
                    e = errno;
                    if (!failed && guarded_mkdir(fname, (file->mode & 07777) | added_perms) < 0
                        && errno != EEXIST) {
                        failed = true;
                        e = errno;
                    }
                }
                if (failed) {
                    log_syserr(LOGCODE_XFER_ERROR, e, "recv_generator: mkdir %s failed", full_fname(fname));
                    skip_failed_dir(file);
                    goto cleanup;
                }
            }
            // An ordinary user could not fill a directory without owner rwx:
            // it gets them now (never a mode without them, which would also
            // lock this process out of a directory it stands in) and its own
            // mode in the touch-up.
            const bool owner_rwx = !is_super_user() && (file->mode & S_IRWXU) != S_IRWXU && dir_perm_tweaks;
            if (apply_file_attrs(
                    fname, file, real_ret == 0 ? &real_sx : nullptr, nullptr, owner_rwx ? ATTRS_OWNER_RWX : 0)
                && INFO_GTE(NAME, 1) && code != 0)
                log_printf(code, "%s/\n", fname);
            if (owner_rwx)
                dir_perms_need_restore = 1;
            dev_t dir_dev = 0;
            // The stat taken earlier found nothing, so a directory just made is looked up for its
            // device. Deletion uses that number to stay on one file system.
            if (real_ret != 0 && one_file_system) {
                struct stat dst;
                if (path_stat(fname, &dst) == 0)
                    scan_root_dev = dst.st_dev;
            }
            if (one_file_system)
                dir_dev = (dev_t)scan_root_dev;
            if (inc_recursive && one_file_system)
                set_entry_dir_dev(file, dir_dev);
            // With incremental recursion generate_files does this step itself after the call. The
            // phase test keeps a redo from deleting in the same directory again. Where nothing is
            // to be deleted, the filter rules must still move on to this directory.
            if (!inc_recursive && delete_during && !generator_phase && !(file->flags & FLAG_DIR_ABSENT)) {
                if (file->flags & FLAG_DIR_CONTENTS)
                    delete_in_dir(fname, file, dir_dev);
                else
                    change_local_filter_dir(fname, (unsigned)strlen(fname), entry_depth(file));
            }
            goto cleanup;
        }

        // A directory standing in the way counts as no existing file, so its mode is not carried
        // over to the file that replaces it.
        if (!preserve_perms)
            file->mode = (uint16_t)compute_dest_mode(
                file->mode, sx.st.st_mode, default_new_perms, statret == 0 && !S_ISDIR(sx.st.st_mode));

        // The first member has nothing to link to and takes the ordinary path. For the others a
        // non-zero answer means that the entry is dealt with: linked, or waiting for another
        // member.
        if (preserve_hard_links && (file->flags & FLAG_HLINKED) && !(file->flags & FLAG_HL_FIRST)
            && hard_link_check(file, ndx, fname, statret, &sx, itemizing, code))
            goto cleanup;

        if (preserve_links && entry_is_link(file)) {
            const char* sl = entry_link_target(file);
            if (safe_links && symlink_escapes_tree(sl, entry_full_name(file, nullptr))) {
                if (INFO_GTE(NAME, 1))
                    log_printf(LOGCODE_INFO, "ignoring unsafe symlink \"%s\" -> \"%s\"\n",
                        shown_name(fname, file), sl);
                return;
            }
            if (statret == 0 && S_ISLNK(sx.st.st_mode)) {
                char lnk[MAXPATHLEN];
                ssize_t n = readlink(fname, lnk, MAXPATHLEN - 1);
                // readlink does not terminate its result, so n characters are compared and the
                // wanted target must end there too. A link to "ab" against the target "abc" passes
                // the comparison of 2 characters but fails on the third.
                if (n > 0 && strncmp(lnk, sl, (size_t)n) == 0 && sl[n] == '\0') {
                    up_to_date_item(fname, file, ndx, &sx, itemizing, code);
                    report_done(ndx, 0);
                    goto cleanup;
                }
            }
            if (statret != 0 && basis_dir_cnt
                && !try_alt_dests_non(file, fname, ndx, cmpbuf, &sx, itemizing, code, statret, fnamecmp))
                goto cleanup;
            if (create_via_temp_name(
                    file, fname, sl, nullptr, 0, &sx, statret == 0 ? DEL_MAKE_WAY_SYMLINK : 0)) {
                // Done after the creation, which needs to know that something was in the way. In
                // the item line a replaced file or device then counts as a new link rather than a
                // changed one.
                if (statret == 0 && !S_ISLNK(sx.st.st_mode))
                    statret = -1;
                created_item(fname, fnamecmp, file, ndx, statret, &sx, itemizing, code, sl);
                report_done(ndx, 0);
            }
            goto cleanup;
        }

        bool device = entry_is_device(file);
        if ((is_super_user() && preserve_devices && device)
            || (preserve_specials && entry_is_special(file))) {
            uint32_t rmaj = device ? entry_rdev_major(file) : 0;
            uint32_t rmin = device ? entry_rdev_minor(file) : 0;
            uint64_t rdev = device ? makedev(rmaj, rmin) : 0;
            // Kept apart from statret, which becomes -1 below when the old item is of another
            // kind. The item is then reported as new, yet del_for still says that something has to
            // be cleared away.
            uint16_t del_for = 0;
            if (statret == 0) {
                if (device) {
                    del_for = DEL_MAKE_WAY_DEVICE;
                    if (!S_ISCHR(sx.st.st_mode) && !S_ISBLK(sx.st.st_mode))
                        statret = -1;
                } else {
                    del_for = DEL_MAKE_WAY_SPECIAL;
                    if (!S_ISFIFO(sx.st.st_mode) && !S_ISSOCK(sx.st.st_mode))
                        statret = -1;
                }
            }
            // The number is compared for devices alone; for a fifo or socket the same type is
            // enough.
            if (statret == 0 && (sx.st.st_mode & S_IFMT) == (file->mode & S_IFMT)
                && (!device || sx.st.st_rdev == (dev_t)rdev)) {
                up_to_date_item(fname, file, ndx, &sx, itemizing, code);
                report_done(ndx, 1);
                goto cleanup;
            }
            if (statret != 0 && basis_dir_cnt
                && !try_alt_dests_non(file, fname, ndx, cmpbuf, &sx, itemizing, code, statret, fnamecmp))
                goto cleanup;
            if (DEBUG_GTE(GENR, 1))
                log_printf(LOGCODE_INFO, "mknod(%s, 0%o, [%ld,%ld])\n", fname, (unsigned)file->mode,
                    (long)rmaj, (long)rmin);
            if (create_via_temp_name(file, fname, nullptr, nullptr, rdev, &sx, del_for)) {
                created_item(fname, fnamecmp, file, ndx, statret, &sx, itemizing, code, nullptr);
                report_done(ndx, 1);
            }
            goto cleanup;
        }

        if (!entry_is_reg(file)) {
            log_printf(LOGCODE_INFO, "skipping non-regular file \"%s\"\n", shown_name(fname, file));
            goto cleanup;
        }

        // Cleared before the call so that a deferral of an earlier entry is not taken for one of
        // this entry.
        hlink_deferred = false;
        gen_regular_file(fname, file, ndx, itemizing, code, f_out, &sx, statret, stat_errno, del_opts);
        if (preserve_hard_links && (file->flags & FLAG_HLINKED) && !hlink_deferred
            && !(file->flags & (FLAG_TRANSFERRED | FLAG_HL_DONE | FLAG_HL_SKIPPED))) {
            // The member failed before its data was asked for. When it was to
            // carry its group, the member before it does; otherwise it waits
            // like a member without a basis and is linked (or reports its
            // own error) when the group's carrier is complete.
            if (file->flags & FLAG_HL_LAST)
                follow_on(file, itemizing, code, f_out);
            else if (cur_flist)
                cur_flist->pending++;
        }
    }

cleanup:
    free_stat_extras(&sx);
}

// Passes the group on from a member that will not carry it. mark_hlink_skipped names the next
// member and switches cur_flist to its list, because members may lie in different lists. The
// caller's list is put back on each way out.
void generate_next_hlink(file_entry* file, int itemizing, int code, int f_out)
{
    file_list* save = cur_flist;
    int ndx = mark_hlink_skipped(file, &cur_flist);
    if (ndx >= 0 && cur_flist) {
        file_entry* next = cur_flist->entries[ndx - cur_flist->ndx_start];
        // The member was counted as pending while it waited. That claim is given back before it is
        // generated, and a new data request or deferral raises the count again.
        cur_flist->pending--;
        // Past the redo phase the sender takes no more data requests (one
        // would end the run with a protocol error): the members still held
        // are reported at the end as not made.
        if (generator_phase >= 2) {
            cur_flist = save;
            return;
        }
        char fbuf[MAXPATHLEN];
        entry_full_name(next, fbuf);
        recv_generator(fbuf, next, ndx, itemizing, code, f_out);
    }
    cur_flist = save;
}

static void keepalive_or_flush()
{
    // With a timeout set the peer must hear something in time even when there is no data to send.
    // Without one it is enough to push out what has gathered while the output is idle.
    if (io_timeout)
        send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);
    else
        flush_output_if_idle(0);
}

static void restore_closed_dirs()
{
    if (!closed_dirs)
        return;
    // Parents were added before the directories below them, so the reverse order closes the
    // deepest first.
    for (auto it = closed_dirs->rbegin(); it != closed_dirs->rend(); ++it)
        guarded_chmod(it->name.c_str(), it->mode);
    delete closed_dirs;
    closed_dirs = nullptr;
}

// Sets the modes and times that filling the directories disturbed. A negative ndx covers the whole
// list at the end of the run, any other value one directory whose list is complete.
void touch_up_dirs(file_list* dir_list, int ndx)
{
    if (!dir_list)
        return;
    // All of them: from the last to the first, so that every directory is
    // done before the one that holds it (a parent sorts before its children).
    const int last = dir_list->used - 1;
    // An index past the end leaves start below end: with last 4 and ndx 7 the loop runs from 4
    // while i >= 7, so nothing is touched. An empty list gives -1 and 0 and is skipped likewise.
    const int start = ndx < 0 || ndx > last ? last : ndx;
    const int end = ndx < 0 ? 0 : ndx;
    for (int i = start; i >= end; i--, touch_up_counter++) {
        file_entry* file = dir_list->entries[i];
        if (!entry_is_active(file) || !entry_is_dir(file) || ((file->flags & FLAG_IMPLIED) && !implied_dirs))
            continue;
        if (DEBUG_GTE(TIME, 2)) {
            const char* n = entry_full_name(file, nullptr);
            log_printf(LOGCODE_INFO, "touch_up_dirs: %s (%d)\n", n ? n : "<NULL>", i);
        }
        bool fix_dir_perms = !is_super_user() && (file->mode & S_IRWXU) != S_IRWXU;
        if ((file->flags & FLAG_DIR_ABSENT) || !(fix_dir_perms || dir_times_need_restore))
            continue;
        char fname[MAXPATHLEN], dir_path[MAXPATHLEN];
        entry_full_name(file, fname);
        const char* target = kept_dirlink_path(fname, dir_path, sizeof dir_path);
        // During the walk directories below this one may still be unfinished, so its closing mode
        // is put on record instead of applied. The time is set now in both cases.
        if (fix_dir_perms && ndx >= 0) {
            if (!closed_dirs)
                closed_dirs = new std::vector<closed_dir>;
            closed_dirs->push_back({ target, (mode_t)(file->mode & 07777) });
        } else if (fix_dir_perms)
            guarded_chmod(target, file->mode & 07777);
        // Files made inside the directory within the second of its own
        // time leave the seconds alone but not the nanoseconds.
        struct stat st;
        uint32_t nsec = (file->flags & FLAG_HAS_NSEC) ? entry_nsec(file) : 0;
        if (dir_times_need_restore && link_stat(target, &st, 0) == 0
            && (compare_mtime(st.st_mtime, (time_t)file->modtime) != 0
                || ((file->flags & FLAG_HAS_NSEC)
                    && (st.st_mtime != (time_t)file->modtime || (uint32_t)st.st_mtim.tv_nsec != nsec))))
            set_file_mtime(target, file->modtime, nsec, file->mode);
        // A long run of directories produces no output of its own, so the connection is served
        // from here. The counter lives across calls, because during the walk a call handles a
        // single directory.
        if (touch_up_counter >= keepalive_check_step) {
            keepalive_or_flush();
            touch_up_counter = 0;
        }
    }
}

// Repeats three jobs until none has work left: complete hard-link groups, redo one failed file if
// redo is set, release the oldest list. After the second or third it starts over, as either can
// make new work for the others.
void check_for_finished_files(int itemizing, int code, int redo)
{
    char fbuf[MAXPATHLEN];
    int f_out = generator_out_fd >= 0 ? generator_out_fd : socket_out_fd;
    for (;;) {
        if (preserve_hard_links) {
            int ndx;
            while ((ndx = pop_hlink_index()) != -1) {
                // The value -2 is a prefix, not an index: the number after it belongs to a file
                // that the sender did not send. Its group then needs another carrier instead of
                // links to this file.
                bool not_sent = ndx == -2;
                if (not_sent)
                    ndx = pop_hlink_index();
                file_list* fl = flist_for_index(ndx, "check_for_finished_files.1");
                file_entry* file = fl->entries[ndx - fl->ndx_start];
                settle_late_hlink_request(ndx);
                assert(file->flags & FLAG_HLINKED);
                if (not_sent)
                    generate_next_hlink(file, itemizing, code, f_out);
                else
                    finish_hard_link(file, entry_full_name(file, fbuf), ndx, nullptr, itemizing, code, -1);
                // Lowered last, so the list cannot become free for release while its entry is
                // still in use.
                fl->pending--;
            }
        }

        int ndx = redo ? pop_redo_index() : -1;
        if (ndx >= 0) {
            file_list* fl = flist_for_index(ndx, "check_for_finished_files.2");
            file_entry* file = fl->entries[ndx - fl->ndx_start];
            int64_t save_max = max_size, save_min = min_size;
            // Options that would skip the file or trust the failed copy are switched off for this
            // one call. Negating them makes their > 0 tests fail yet keeps the value: 2 becomes -2
            // and then 2 again, and 0 stays 0. Negative backups also keep the bad copy from
            // replacing the good backup.
            max_size = min_size = -1;
            // The first pass used short strong sums and one of them may have matched falsely, so
            // the repeat uses the longest. The short length of 2 is set again afterwards.
            s2length_default = STRONG_SUM_MAX;
            ignore_existing = -ignore_existing;
            ignore_non_existing = -ignore_non_existing;
            update_only = -update_only;
            compare_by_checksum = -compare_by_checksum;
            size_only = -size_only;
            append_mode = -append_mode;
            make_backups = -make_backups;
            // Makes the quick check fail, since size and time of the failed copy may well equal
            // those of the source. It is a counter, so an option given by the user survives the
            // decrement.
            ignore_times++;
            file_list* save_list = cur_flist;
            cur_flist = fl;
            if (single_dest_name)
                strlcpy(fbuf, single_dest_name, sizeof fbuf);
            else
                entry_full_name(file, fbuf);
            recv_generator(fbuf, file, ndx, itemizing, code, f_out);
            // Lowered after the call, which has by then added its own pending count. The list is
            // thus held without a gap.
            fl->redo_count--;
            cur_flist = save_list;
            s2length_default = 2;
            max_size = save_max;
            min_size = save_min;
            ignore_existing = -ignore_existing;
            ignore_non_existing = -ignore_non_existing;
            update_only = -update_only;
            compare_by_checksum = -compare_by_checksum;
            size_only = -size_only;
            append_mode = -append_mode;
            make_backups = -make_backups;
            ignore_times--;
            continue;
        }

        // Lists are released strictly from the oldest, and the one being walked is exempt. The
        // index written next tells the sender that this list is done, so nothing in it may be
        // requested afterwards.
        if (cur_flist != first_flist && first_flist && !first_flist->pending && !first_flist->redo_count) {
            file_list* fl = first_flist;
            write_file_index(f_out, NDX_PHASE_END);
            if (!read_batch && !flist_eof) {
                // The sender lists further directories only once it reads
                // these done markers. When few listed entries remain, send
                // them now instead of when this process next waits for
                // input, so that the sender's walk overlaps ours.
                int64_t remaining = flist_entries_total;
                // Lists before the current one are behind the walk. With lists of 300, 400 and 200
                // entries and the third current, 900 - 700 leaves 200, which is under 500, so
                // waiting output is flushed.
                for (file_list* l = first_flist; l && l != cur_flist; l = l->next)
                    remaining -= l->used;
                if (remaining < 500 && iobuf.out.len > iobuf.out_header_len)
                    flush_output(FLUSH_NORMAL);
            }
            // Delayed deletions would change the directory times once more, so with them the
            // touch-up waits for the end of the run. It must come before the list is destroyed, as
            // fl supplies the index.
            if (delete_during != 2 && dir_perm_tweaks && fl->dir_ndx >= 0)
                touch_up_dirs(dir_flist, fl->dir_ndx);
            flist_destroy(fl);
            continue;
        }
        break;
    }
}

// Cleared at the start of generate_files and set once by the end of the delayed-update phase.
static bool delayed_phase_ended = false;

// Below protocol 29 there is no such phase and the answer stays true. From 29 on an item line sent
// after the phase ended would reach a sender that no longer reads requests.
bool item_lines_open()
{
    return protocol_version < 29 || !delayed_phase_ended;
}

// The -1 that ends the delayed-update phase: the sender's loop reads no
// request after it.
static void end_delayed_update_phase(int f_out)
{
    write_file_index(f_out, NDX_PHASE_END);
    delayed_phase_ended = true;
}

static void set_phase(int phase)
{
    generator_phase = phase;
    if (DEBUG_GTE(GENR, 1))
        log_printf(LOGCODE_INFO, "generate_files phase=%d\n", phase);
}

// Runs the whole generator: the walk over the lists, the redo phase, delayed updates, late
// deletions and the final touch-up. The markers it writes and the values of done_markers_read it
// waits for must match what the peers do at this protocol version, so neither their number nor
// their order can change alone.
void generate_files(int f_out, const char* local_name)
{
    int16_t save_info_flist = info_levels[INFO_FLIST];
    int16_t save_info_progress = info_levels[INFO_PROGRESS];
    int itemizing, code;
    // From protocol 29 item flags go with the requests in any case, so itemizing is on throughout.
    // Below it the role of the process and its log format decide. report_uptodate_text and code
    // control which name lines are written besides.
    if (protocol_version >= 29) {
        itemizing = 1;
        report_uptodate_text = out_format_has_i ? 0 : ATTRS_REPORT;
        code = log_file_format_has_i ? 0 : LOGCODE_LOG_ONLY;
    } else if (am_daemon) {
        itemizing = log_file_format_has_i && transfer_data;
        report_uptodate_text = ATTRS_REPORT;
        code = itemizing || !transfer_data ? LOGCODE_CLIENT_ONLY : LOGCODE_INFO;
    } else if (!am_server) {
        itemizing = out_format_has_i != 0;
        report_uptodate_text = out_format_has_i ? 0 : ATTRS_REPORT;
        code = itemizing ? 0 : LOGCODE_INFO;
    } else {
        itemizing = 0;
        report_uptodate_text = ATTRS_REPORT;
        code = LOGCODE_INFO;
    }
    single_dest_name = local_name;
    generator_out_fd = f_out;
    dir_perm_tweaks = !(list_only || local_name || dry_run);
    dir_times_need_restore = (preserve_times & PRESERVE_DIR_TIMES) != 0;
    dir_perms_need_restore = 0;
    // The step counts entries, not seconds: an interval of 30 gives a check about every 150
    // entries.
    keepalive_check_step = io_timeout && keepalive_interval > 0 ? 5 * int64_t(keepalive_interval) : 200;
    link_time_fail_item_bits = am_server && protocol_version < 30 ? ITEM_TIME : ITEM_TIME | ITEM_TIME_UNSET;
    implied_dirs_absent = relative_paths > 0 && !implied_dirs && protocol_version < 30;
    // Permissions for new items when the source modes are not kept: a umask of 022 gives 0755.
    default_new_perms = 0777 & ~startup_umask;
    generator_phase = 0;
    delayed_phase_ended = false;
    if (DEBUG_GTE(GENR, 1))
        log_printf(LOGCODE_INFO, "generator starting pid=%d\n", (int)getpid());

    if (delete_before && !local_name && cur_flist && cur_flist->used > 0)
        run_delete_pass();
    if (delete_during == 2 && !delete_delay_buf
        && !(delete_delay_buf = (char*)malloc(DELETE_DELAY_BUF_SIZE)))
        exit_out_of_memory("delete-delay");
    // Delete-delay may give up during the walk; the directories it kept
    // untouched are still touched up at the end.
    bool delete_delay_at_start = delete_during == 2;

    // Silenced while lists arrive during the walk, and restored once the phases are over.
    info_levels[INFO_FLIST] = 0;
    info_levels[INFO_PROGRESS] = 0;

    // A negative value means undecided and becomes 0 here, so that the later plain tests of
    // whole_file do not take it for yes. Appending builds on the existing data and rules out whole
    // files.
    if (append_mode > 0 || whole_file < 0)
        whole_file = 0;
    if (DEBUG_GTE(FLIST, 1))
        log_printf(LOGCODE_INFO, "delta-transmission %s\n",
            whole_file ? "disabled for local transfer or --whole-file" : "enabled");

    char fbuf[MAXPATHLEN];
    int64_t next_check = 0;
    for (file_list* fl = cur_flist; fl;) {
        cur_flist = fl;
        if (preserve_hard_links && inc_recursive) {
            // Looks ahead until 500 entries are known or the lists are complete, so that more
            // members of a hard-link group can be seen before one is chosen.
            while (!flist_eof && flist_entries_total < 500)
                read_receiver_input();
        }
        if (inc_recursive && fl->dir_ndx >= 0 && dir_flist && fl->dir_ndx < dir_flist->used) {
            file_entry* dir = dir_flist->entries[fl->dir_ndx];
            if (entry_is_active(dir)) {
                entry_full_name(dir, fbuf);
                // The index just before the list marks the directory as the head of its own list,
                // which gives is_dir the value 1. It has to be ready before its contents are
                // generated.
                recv_generator(fbuf, dir, fl->ndx_start - 1, itemizing, code, f_out);
                if (delete_during && dry_run < 2 && !list_only && !(dir->flags & FLAG_DIR_ABSENT)) {
                    if (dir->flags & FLAG_DIR_CONTENTS)
                        delete_in_dir(fbuf, dir, one_file_system ? entry_dir_dev(dir) : 0);
                    else
                        change_local_filter_dir(fbuf, (unsigned)strlen(fbuf), entry_depth(dir));
                }
            }
        }
        for (int i = fl->low; i <= fl->high && i < fl->used; i++) {
            file_entry* file = fl->sorted[i];
            if (!entry_is_active(file))
                continue;
            if (local_name)
                strlcpy(fbuf, local_name, sizeof fbuf);
            else
                entry_full_name(file, fbuf);
            recv_generator(fbuf, file, fl->ndx_start + i, itemizing, code, f_out);
            // Redo is off here so that the walk is not held up; failed files wait until the end of
            // the list.
            check_for_finished_files(itemizing, code, 0);
            if (fl->ndx_start + i >= next_check) {
                keepalive_or_flush();
                next_check += keepalive_check_step;
            }
        }
        if (!inc_recursive) {
            write_file_index(f_out, NDX_PHASE_END);
            break;
        }
        // Before waiting for input the finished work is dealt with, since a list that is not
        // released can hold back the sender. The loop ends when a next list has arrived or none
        // will come.
        for (;;) {
            check_for_finished_files(itemizing, code, 1);
            if (fl->next || flist_eof)
                break;
            read_receiver_input();
        }
        // Past the last list cur_flist becomes null, so that list too is
        // released (and its -1 written) once nothing in it is outstanding.
        fl = fl->next;
        cur_flist = fl;
    }

    // The call without a directory ends the deletions of the walk.
    if (delete_during)
        delete_in_dir(nullptr, nullptr, 0);
    set_phase(1);
    for (;;) {
        check_for_finished_files(itemizing, code, 1);
        // From protocol 30 a sender reports a file it could not send, so the
        // outcome of every late hard-link request is sure to come back.
        if (done_markers_read
            && !(preserve_hard_links && protocol_version >= 30 && late_hlink_requests_open()))
            break;
        read_receiver_input();
    }

    // Read once, because the markers written here and those near the end must agree on when the
    // deletion counts are sent.
    bool late_deletion = delete_during == 2 || delete_after;
    set_phase(2);
    write_file_index(f_out, NDX_PHASE_END);
    // Hard-linked files requested in the redo phase whose outcome is still
    // out (below protocol 30 nobody waits for them there): the delayed-update
    // phase stays open until the receiver confirms the redo phase, so that
    // the members linked when their data arrives still get their item lines
    // through to the sender.
    bool hold_delayed_end = delay_updates || (preserve_hard_links && late_hlink_requests_open());
    // Held back, the marker goes out in phase 3 instead. item_lines_open reports true until then.
    if (protocol_version >= 29 && !hold_delayed_end)
        end_delayed_update_phase(f_out);
    if (protocol_version >= 31 && !late_deletion) {
        if ((INFO_GTE(STATS, 2) && (delete_mode || force_delete)) || read_batch)
            send_deletion_stats(f_out);
        if (!hold_delayed_end)
            write_file_index(f_out, NDX_PHASE_END);
    }

    for (;;) {
        check_for_finished_files(itemizing, code, 0);
        // The second marker confirms the redo phase. Until it arrives files can still complete,
        // and their hard-link groups are finished in this loop.
        if (done_markers_read >= 2)
            break;
        read_receiver_input();
    }

    if (protocol_version >= 29) {
        set_phase(3);
        if (hold_delayed_end) {
            end_delayed_update_phase(f_out);
            if (protocol_version >= 31 && !late_deletion)
                write_file_index(f_out, NDX_PHASE_END);
        }
        while (done_markers_read == 2)
            read_receiver_input();
    }

    info_levels[INFO_FLIST] = save_info_flist;
    info_levels[INFO_PROGRESS] = save_info_progress;

    // Tested anew instead of using delete_delay_at_start, since delete-delay may have been given
    // up during the walk.
    if (delete_during == 2)
        run_delayed_deletions(fbuf);
    if (delete_after && !local_name && flist_entries_total > 0)
        run_delete_pass();

    if (max_delete >= 0 && deletions_skipped) {
        log_printf(LOGCODE_WARNING, "Deletions stopped due to --max-delete limit (%lld skipped)\n",
            (long long)deletions_skipped);
        io_error_flags |= IO_ERROR_MAX_DELETE;
    }

    if (protocol_version >= 31) {
        if (late_deletion) {
            if (INFO_GTE(STATS, 2) || read_batch)
                send_deletion_stats(f_out);
            // Late deletions are over by now, so this marker and the counts before it could not be
            // sent earlier.
            write_file_index(f_out, NDX_PHASE_END);
        }
        while (done_markers_read == 3)
            read_receiver_input();
    }

    // After the last marker no data can arrive, so members still waiting will not be linked any
    // more.
    if (preserve_hard_links && !list_only)
        report_unmade_hard_links();

    // With incremental recursion each directory was touched up when its list was released, except
    // where delete-delay put that off. Otherwise it is done here in one sweep, after the last
    // deletion or link that could change a directory's time.
    if ((dir_perms_need_restore || dir_times_need_restore) && dir_perm_tweaks
        && (!inc_recursive || delete_delay_at_start))
        touch_up_dirs(dir_flist ? dir_flist : first_flist, -1);
    // Comes after the sweep, which could not enter a directory already closed to its owner.
    restore_closed_dirs();

    if (DEBUG_GTE(GENR, 1))
        log_printf(LOGCODE_INFO, "generate_files finished\n");
}

// The basis search of the generator: alternate basis directories for every
// kind of entry, the local copy from one of them, and the fuzzy choice of a
// similar file.
#include "transfer/basis_search.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/make_file.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "transfer/attrs.h"
#include "transfer/backup.h"
#include "transfer/finish.h"
#include "transfer/generator.h"
#include "transfer/itemflags.h"
#include "transfer/itemize.h"
#include "transfer/receiver.h"
#include "transfer/hardlinks.h"

namespace {

// How far a candidate matched the entry.
enum {
    MATCH_NONE = 0,
    MATCH_KIND = 1, // an item of the right kind
    MATCH_CONTENT = 2, // equal in content
    MATCH_ALL = 3, // and its attributes are unchanged
};

// The candidate path of directory j; false when it does not fit.
bool candidate_path(char* cmpbuf, int j, const char* fname)
{
    return join_path(cmpbuf, MAXPATHLEN, basis_dir[j], fname) < MAXPATHLEN;
}

// Puts the best candidate's path back in cmpbuf when a later one was looked
// at, and its stat in st.
bool restat_best(char* cmpbuf, int best, int last, const char* fname, struct stat* st)
{
    if (best == last)
        return true;
    return candidate_path(cmpbuf, best, fname) && guarded_lstat(cmpbuf, st) == 0;
}

// Tries the alternate directories in order and gives the match level of the
// best match, the first directory that reached the highest level, whose index
// goes to *best, path to cmpbuf and stat to *sxp. check(cmpbuf, st) rates a
// candidate before its attributes are looked at: MATCH_NONE (another kind,
// passed over), MATCH_KIND or MATCH_CONTENT. At MATCH_NONE (also when the best
// one can no longer be stated) *sxp holds the destination's stat again.
template <typename Check>
int find_best_match(
    file_entry* file, const char* fname, char* cmpbuf, stat_holder* sxp, int* best, Check check)
{
    const struct stat real_st = sxp->st;
    int level = MATCH_NONE, j = 0;
    *best = -1;
    for (; j < basis_dir_cnt; j++) {
        if (!candidate_path(cmpbuf, j, fname) || guarded_lstat(cmpbuf, &sxp->st) < 0)
            continue;
        const int found = check(cmpbuf, &sxp->st);
        if (found == MATCH_NONE)
            continue;
        if (level < MATCH_KIND) {
            level = MATCH_KIND;
            *best = j;
        }
        if (found < MATCH_CONTENT)
            continue;
        if (level < MATCH_CONTENT) {
            level = MATCH_CONTENT;
            *best = j;
        }
        if (attrs_unchanged(cmpbuf, file, &sxp->st)) {
            level = MATCH_ALL;
            *best = j;
            break;
        }
    }
    if (j == basis_dir_cnt)
        j--;

    if (level == MATCH_NONE || !restat_best(cmpbuf, *best, j, fname, &sxp->st)) {
        sxp->st = real_st;
        return MATCH_NONE;
    }
    return level;
}

// Hard-links the destination to an identical file of a basis directory.
bool link_from_basis_dir(file_entry* file, const char* fname, const char* source)
{
    if (guarded_link(source, fname) < 0) {
        if (INFO_GTE(NAME, 1))
            log_syserr(LOGCODE_INFO, errno, "link %s => %s failed", full_fname(fname), source);
        return false;
    }
    if (file->flags & FLAG_HLINKED)
        file->flags |= FLAG_HL_DONE;
    return true;
}

// Removes the destination to make way for the identical basis file, backing
// it up first with --backup. False (errno set) when it is still there.
bool clear_destination(const char* fname)
{
    if (make_backups > 0) {
        int r = make_backup_hook ? make_backup_hook(fname, 1) : BACKUP_FAILED;
        if (r == BACKUP_FAILED) {
            errno = EIO;
            return false;
        }
        if (r == BACKUP_MOVED)
            return true;
    }
    return guarded_unlink(fname) == 0 || errno == ENOENT;
}

// Calls visit(fp, slot) for each file of the listings that may serve as a
// fuzzy basis, in slot and listing order, until it returns true.
template <typename Visit> void visit_fuzzy_candidates(file_list** dirlist_array, Visit visit)
{
    const int slots = fuzzy_basis <= MAX_BASIS_DIRS + 1 ? fuzzy_basis : MAX_BASIS_DIRS + 1;
    for (int i = 0; i < slots; i++) {
        file_list* dirlist = dirlist_array[i];
        if (!dirlist)
            continue;
        for (int k = 0; k < dirlist->used; k++) {
            file_entry* fp = dirlist->entries[k];
            if (entry_is_active(fp) && entry_is_reg(fp) && entry_size(fp) != 0 && !(fp->flags & FLAG_UPDATING)
                && visit(fp, i))
                return;
        }
    }
}

} // namespace

int copy_from_basis_dir(const char* source, const char* fname, file_entry* file)
{
    char tmpbuf[MAXPATHLEN];
    const char* copy_to = fname;
    int fd_w = -1;
    if (!inplace) {
        fd_w = open_temp_file(tmpbuf, fname, file);
        if (fd_w < 0)
            return -1;
        copy_to = tmpbuf;
    }
    cleanup_register(copy_to, nullptr, nullptr, -1, -1);
    if (copy_file(source, copy_to, fd_w, file->mode) < 0) {
        if (INFO_GTE(COPY, 1))
            log_syserr(LOGCODE_INFO, errno, "copy_file %s => %s", full_fname(source), copy_to);
        if (copy_to != fname)
            guarded_unlink(copy_to);
        cleanup_disarm();
        return -1;
    }
    const char* partialptr = partial_dir ? partial_dir_path(fname) : nullptr;
    int save_xattrs = preserve_xattrs;
    preserve_xattrs = 0;
    int ok = finish_received_file(fname, copy_to, source, partialptr, file, 1, 0);
    preserve_xattrs = save_xattrs;
    cleanup_disarm();
    return ok ? 0 : -1;
}

int try_dests_reg(file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sxp, int dest_exists,
    int itemizing, int code)
{
    const struct stat real_st = sxp->st;
    int j;
    auto check = [file](const char* path, const struct stat* st) {
        if (!S_ISREG(st->st_mode))
            return MATCH_NONE;
        return quick_check_unchanged(path, file, st) ? MATCH_CONTENT : MATCH_KIND;
    };
    const int level = find_best_match(file, fname, cmpbuf, sxp, &j, check);
    if (level == MATCH_NONE)
        return BASIS_SEARCH_NONE;

    // Set once the destination has been removed: from then on a failure
    // cannot fall back on it.
    bool dest_gone = false;
    if (level == MATCH_ALL && !copy_dest) {
        if (dest_exists) {
            if (link_dest && real_st.st_dev == sxp->st.st_dev && real_st.st_ino == sxp->st.st_ino) {
                sxp->st = real_st;
                return BASIS_SEARCH_NONE;
            }
            if (!clear_destination(fname)) {
                sxp->st = real_st;
                return BASIS_SEARCH_NONE;
            }
            dest_gone = true;
        }
        bool settled = true;
        if (link_dest) {
            if (!link_from_basis_dir(file, fname, cmpbuf))
                settled = false;
            else {
                if (preserve_hard_links && (file->flags & FLAG_HLINKED))
                    finish_hard_link(file, fname, ndx, sxp, itemizing, code, j);
                if (!report_uptodate_text && (INFO_GTE(NAME, 2) || out_format_has_i > 1))
                    itemize_changes(cmpbuf, file, ndx, 1, &sxp->st, ITEM_LOCAL | ITEM_HAS_ALT_NAME, 0, "");
            }
        } else if (itemizing)
            itemize_changes(cmpbuf, file, ndx, 0, &sxp->st, 0, 0, nullptr);
        if (settled) {
            if (INFO_GTE(NAME, 2) && report_uptodate_text)
                log_printf(LOGCODE_CLIENT_ONLY, "%s is uptodate\n", fname);
            return BASIS_SEARCH_DONE;
        }
    } else if (dest_exists) {
        // An existing destination is replaced only by an exact match.
        sxp->st = real_st;
        return BASIS_SEARCH_NONE;
    } else if (level == MATCH_KIND)
        return j;

    if (!dry_run && copy_from_basis_dir(cmpbuf, fname, file) < 0) {
        if (dest_gone)
            return BASIS_SEARCH_DEST_GONE;
        sxp->st = real_st;
        return BASIS_SEARCH_NONE;
    }
    if (itemizing)
        itemize_changes(cmpbuf, file, ndx, 0, &sxp->st, ITEM_LOCAL, 0, nullptr);
    if (report_uptodate_text
        && ((!itemizing && INFO_GTE(NAME, 1) && level == MATCH_CONTENT) || (INFO_GTE(NAME, 2) && level == MATCH_ALL))) {
        code = level == MATCH_ALL ? LOGCODE_CLIENT_ONLY : LOGCODE_INFO;
        log_printf(code, "%s%s\n", fname, level == MATCH_ALL ? " is uptodate" : "");
    }
    if (preserve_hard_links && (file->flags & FLAG_HLINKED))
        finish_hard_link(file, fname, ndx, sxp, itemizing, code, -1);
    return BASIS_SEARCH_DONE;
}

int try_dests_non(
    file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sxp, int itemizing, int /*code*/)
{
    const bool is_dir = entry_is_dir(file), is_special = entry_is_special(file);
    const bool is_device = entry_is_device(file), is_link = entry_is_link(file);
    if (!is_dir && !is_special && !is_device && !is_link) {
        log_printf(LOGCODE_ERROR, "internal: try_dests_non() called with invalid mode (%o)\n", (int)file->mode);
        exit_cleanup(EXIT_UNSUPPORTED);
    }

    int best;
    auto check = [&](const char* path, const struct stat* st) {
        bool same_kind = is_dir ? S_ISDIR(st->st_mode)
            : is_special        ? S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode)
            : is_device         ? S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)
                                : S_ISLNK(st->st_mode);
        if (!same_kind)
            return MATCH_NONE;
        if (is_device && st->st_rdev != makedev(entry_rdev_major(file), entry_rdev_minor(file)))
            return MATCH_KIND;
        if (is_link) {
            char lnk[MAXPATHLEN];
            ssize_t len = readlink(path, lnk, MAXPATHLEN - 1);
            if (len <= 0)
                return MATCH_KIND;
            lnk[len] = '\0';
            if (strcmp(lnk, entry_link_target(file)) != 0)
                return MATCH_KIND;
        }
        return MATCH_CONTENT;
    };
    const int level = find_best_match(file, fname, cmpbuf, sxp, &best, check);
    if (level == MATCH_NONE)
        return BASIS_SEARCH_NONE;
    if (level < MATCH_ALL)
        return best;

    // Up to date in the alternate directory; nothing of these kinds is linked.
    if (itemizing && out_format_has_i && (INFO_GTE(NAME, 2) || out_format_has_i > 1)) {
        uint32_t iflags = ITEM_ALT_MATCH | (compare_dest && !is_dir ? 0u : (uint32_t)ITEM_LOCAL);
        itemize_changes(cmpbuf, file, ndx, 0, &sxp->st, iflags, 0, nullptr);
    }
    if (INFO_GTE(NAME, 2) && report_uptodate_text)
        log_printf(LOGCODE_CLIENT_ONLY, "%s%s is uptodate\n", fname, is_dir ? "/" : "");
    return BASIS_SEARCH_DONE;
}

file_entry* find_fuzzy_basis(file_entry* file, file_list** dirlist_array, unsigned char* basis_type)
{
    const char* fname = entry_base_name(file);
    int fname_len = (int)strlen(fname), fname_suf_len;
    const char* fname_suf = filename_suffix(fname, fname_len, &fname_suf_len);
    const int64_t size = entry_size(file);

    file_entry* choice = nullptr;
    visit_fuzzy_candidates(dirlist_array, [&](file_entry* fp, int i) {
        if (entry_size(fp) != size || compare_mtime((time_t)fp->modtime, (time_t)file->modtime) != 0)
            return false;
        if (DEBUG_GTE(FUZZY, 2))
            log_printf(LOGCODE_INFO, "fuzzy size/modtime match for %s\n", entry_full_name(fp, nullptr));
        *basis_type = (unsigned char)(BASIS_FUZZY + i);
        choice = fp;
        return true;
    });
    if (choice)
        return choice;

    uint32_t lowest = 25u << 16;
    visit_fuzzy_candidates(dirlist_array, [&](file_entry* fp, int i) {
        const char* name = entry_base_name(fp);
        int len = (int)strlen(name), suf_len;
        const char* suf = filename_suffix(name, len, &suf_len);
        uint32_t dist = name_distance(name, (unsigned)len, fname, (unsigned)fname_len)
            + 10 * name_distance(suf, (unsigned)suf_len, fname_suf, (unsigned)fname_suf_len);
        if (DEBUG_GTE(FUZZY, 2))
            log_printf(LOGCODE_INFO, "fuzzy distance for %s = %d.%05d\n", entry_full_name(fp, nullptr),
                (int)(dist >> 16), (int)(dist & 0xFFFF));
        if (dist <= lowest) {
            lowest = dist;
            choice = fp;
            *basis_type = (unsigned char)(BASIS_FUZZY + i);
        }
        return false;
    });
    return choice;
}

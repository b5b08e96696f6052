/*
 * Joins the members of a hard-link group so that one of them gets the data and the others become
 * links to it. hard_link_check sends a later member one of three ways: linked to a finished
 * leader, chained behind a member whose data is coming, or handled as an ordinary file.
 * finish_hard_link later walks that chain, and mark_hlink_skipped hands the group on when its
 * carrier drops out. They share the group_prev field, whose meaning changes: the next waiting
 * index at first, then the leader's index in a linked member and the alternate basis index in the
 * leader.
 */
#include "transfer/hardlinks.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unordered_set>

#include "filelist/flist.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "protocol/io.h"
#include "protocol/wire.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "transfer/attrs.h"
#include "transfer/delete.h"
#include "transfer/gen_internal.h"
#include "transfer/generator.h"
#include "transfer/itemflags.h"
#include "transfer/itemize.h"

static std::unordered_set<int> late_requests;

void note_late_hlink_request(int ndx)
{
    // A set, so noting the same index twice still takes only one settle to close it.
    late_requests.insert(ndx);
}

void settle_late_hlink_request(int ndx)
{
    // Erasing an index that was not noted does nothing, so no check is needed first.
    late_requests.erase(ndx);
}

bool late_hlink_requests_open()
{
    return !late_requests.empty();
}

// Returns 1 when linked and 0 on failure. With quiet set, a failure is logged as information only,
// and not at all below NAME level 1. A null file is allowed and skips the flag.
int make_hard_link(file_entry* file, const char* existing_path, const char* new_path, int quiet)
{
    if (guarded_link(existing_path, new_path) == 0) {
        if (file)
            file->flags |= FLAG_HL_DONE;
        return 1;
    }
    // Saved first, because full_fname and the logging may overwrite errno.
    int e = errno;
    if (!quiet)
        log_syserr(LOGCODE_XFER_ERROR, e, "link %s => %s failed", full_fname(new_path), existing_path);
    else if (INFO_GTE(NAME, 1))
        log_syserr(LOGCODE_INFO, e, "link %s => %s failed", full_fname(new_path), existing_path);
    return 0;
}

// The item and name lines of a member just linked to its leader.
static void report_new_link(file_entry* file, int ndx, const char* fname, int statret, const struct stat* st,
    const char* leader_name, int itemizing, int code)
{
    if (itemizing && item_lines_open())
        itemize_changes(fname, file, ndx, statret, st, ITEM_LOCAL | ITEM_HAS_ALT_NAME, 0, leader_name);
    if (code && INFO_GTE(NAME, 1))
        log_printf(code, "%s => %s\n", fname, leader_name);
}

// Returns 0 when fname is a link to the leader and -1 when it could not be made. A statret of 0
// means sxp describes fname itself; 1 means it describes a match in a basis directory, while fname
// is still absent.
int link_to_leader(file_entry* file, int ndx, const char* fname, int statret, stat_holder* sxp,
    const char* leader_path, const struct stat* leader_st, const char* leader_name, int itemizing, int code)
{
    if (itemizing && !item_lines_open())
        itemizing = 0;
    // Same device and inode: the link already exists and nothing is made. A statret of 1 must not
    // pass here, since the matching inode was then seen under another name.
    if (statret == 0 && sxp->st.st_dev == leader_st->st_dev && sxp->st.st_ino == leader_st->st_ino) {
        if (itemizing)
            itemize_changes(fname, file, ndx, statret, &sxp->st, ITEM_LOCAL | ITEM_HAS_ALT_NAME, 0, "");
        if (INFO_GTE(NAME, 2) && report_uptodate_text)
            log_printf(LOGCODE_CLIENT_ONLY, "%s is uptodate\n", fname);
        file->flags |= FLAG_HL_DONE;
        return 0;
    }
    // Only a statret of 0 means that something occupies the name and has to make way.
    if (!create_via_temp_name(
            file, fname, nullptr, leader_path, 0, sxp, statret == 0 ? DEL_MAKE_WAY_FILE : 0))
        return -1;
    report_new_link(file, ndx, fname, statret, &sxp->st, leader_name, itemizing, code);
    return 0;
}

// With the destination absent, looks for the member in the alternate basis
// directories; a match becomes the destination's stat (statret 1).
static int find_in_alt_dests(file_entry* file, const char* fname, const struct stat* leader_st,
    stat_holder* sxp, int* itemizing, int* code)
{
    int statret = -1;
    for (int j = 0; j < basis_dir_cnt && basis_dir[j]; j++) {
        char cmp[MAXPATHLEN];
        // A joined name that does not fit passes over this directory instead of testing a
        // truncated path.
        if (join_path(cmp, sizeof cmp, basis_dir[j], fname) >= sizeof cmp)
            continue;
        struct stat alt;
        if (link_stat(cmp, &alt, 0) < 0 || !S_ISREG(alt.st_mode))
            continue;
        if (link_dest) {
            // With link_dest, only a name that is already the leader's own inode counts; equal
            // content does not.
            if (alt.st_dev != leader_st->st_dev || alt.st_ino != leader_st->st_ino)
                continue;
            sxp->st = alt;
            statret = 1;
            // Silences the report through the caller's variables. With out_format_has_i at 0 it is
            // always silent; at 1 the lines stay only from NAME level 2; at 2 they stay at any
            // level.
            if (!out_format_has_i || (!INFO_GTE(NAME, 2) && out_format_has_i < 2)) {
                *itemizing = 0;
                *code = 0;
                if (INFO_GTE(NAME, 2) && report_uptodate_text)
                    log_printf(LOGCODE_CLIENT_ONLY, "%s is uptodate\n", fname);
            }
            break;
        }
        if (!quick_check_unchanged(cmp, file, &alt))
            continue;
        sxp->st = alt;
        statret = 1;
        // A match with differing attributes is kept, but the search goes on. If directories 0 and
        // 1 both pass the quick check and only 1 has equal attributes, the stat of 1 replaces that
        // of 0.
        if (attrs_unchanged(cmp, file, &alt))
            break;
    }
    return statret;
}

// Returns 0 when the caller must treat the entry as an ordinary file, 1 when it is linked or
// waiting, and -1 when linking failed.
int hard_link_check(
    file_entry* file, int ndx, char* fname, int statret, stat_holder* sxp, int itemizing, int code)
{
    int gnum = inc_recursive ? entry_gnum(file) : -1;
    int prev_ndx;
    file_list* flist;
    const char* path = check_prior(file, gnum, &prev_ndx, &flist);
    if (!path && !flist) {
        if (DEBUG_GTE(HLINK, 2))
            log_printf(LOGCODE_INFO, "hlink for %d (%s,%d): virtual first\n", ndx, fname, gnum);
        return 0;
    }

    file_entry* prev_file = nullptr;
    if (flist) {
        // Indexes run across lists: with ndx_start 100, index 103 is entries[3].
        prev_file = flist->entries[prev_ndx - flist->ndx_start];
        if (!(prev_file->flags & FLAG_HL_DONE)) {
            if (prev_file->flags & FLAG_TRANSFERRED) {
                // Wait in the chain of the member whose data is coming.
                set_entry_group_prev(file, entry_group_prev(prev_file));
                // Inserts the entry right behind prev_file. If 5 pointed to 9 and 12 arrives, 12
                // takes over the 9 and 5 points to 12, giving 5, 12, 9.
                set_entry_group_prev(prev_file, ndx);
                file->flags |= FLAG_TRANSFERRED;
                if (cur_flist)
                    cur_flist->pending++;
                if (DEBUG_GTE(HLINK, 2))
                    log_printf(LOGCODE_INFO, "hlink for %d (%s,%d): waiting for %d\n", ndx, fname, gnum,
                        entry_group_prev(file));
                return 1;
            }
            if (DEBUG_GTE(HLINK, 2))
                log_printf(LOGCODE_INFO, "hlink for %d (%s,%d): looking for a leader\n", ndx, fname, gnum);
            return 0;
        }
        if (!(prev_file->flags & FLAG_HL_FIRST)) {
            // A linked member: its group_prev leads on to the leader.
            path = check_prior(prev_file, gnum, &prev_ndx, &flist);
            set_entry_group_prev(file, prev_ndx);
            prev_file = flist ? flist->entries[prev_ndx - flist->ndx_start] : nullptr;
            if (prev_file
                && (prev_file->flags & (FLAG_HL_DONE | FLAG_HL_FIRST)) != (FLAG_HL_DONE | FLAG_HL_FIRST))
                return 0; // no complete leader to link to: this one carries the group
        }
    }

    char leader_buf[MAXPATHLEN];
    char name_buf[MAXPATHLEN];
    const char* leader_path;
    const char* leader_name;
    if (!path) {
        if (!prev_file)
            hlink_bad_input("a member without a leader", ndx);
        // In a finished leader this field holds the basis index that finish_hard_link stored, no
        // longer a chain link.
        int alt = entry_group_prev(prev_file);
        if (DEBUG_GTE(HLINK, 2))
            log_printf(
                LOGCODE_INFO, "hlink for %d (%s,%d): found flist match (alt %d)\n", ndx, fname, gnum, alt);
        entry_full_name(prev_file, name_buf);
        leader_name = name_buf;
        // A dry run puts no file at the destination, so the leader is looked up in the basis
        // directory that matched.
        if (dry_run && alt >= 0 && alt < basis_dir_cnt && basis_dir[alt]) {
            join_path(leader_buf, sizeof leader_buf, basis_dir[alt], name_buf);
            leader_path = leader_buf;
        } else {
            leader_path = name_buf;
        }
    } else {
        leader_path = leader_name = path;
    }

    if (DEBUG_GTE(HLINK, 2))
        log_printf(LOGCODE_INFO, "hlink for %d (%s,%d): leader is %d (%s)\n", ndx, fname, gnum, prev_ndx,
            leader_path);
    struct stat leader_st;
    if (link_stat(leader_path, &leader_st, 0) < 0) {
        if (!dry_run || errno != ENOENT) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "stat %s failed", full_fname(leader_path));
            file->flags |= FLAG_HL_SKIPPED; // later members pass over it
            return -1;
        }
        // In a dry run a leader that does not exist yet is expected; zeros give the later
        // comparisons defined values.
        memset(&leader_st, 0, sizeof leader_st);
    }

    if (statret != 0 && basis_dir_cnt)
        statret = find_in_alt_dests(file, fname, &leader_st, sxp, &itemizing, &code);

    if (link_to_leader(file, ndx, fname, statret, sxp, leader_path, &leader_st, leader_name, itemizing, code)
        < 0) {
        file->flags |= FLAG_HL_SKIPPED;
        return -1;
    }
    if (remove_source_files == 1 && transfer_data)
        send_msg_int(MSG_FILE_DONE, ndx);
    return 1;
}

void finish_hard_link(
    file_entry* file, const char* fname, int fin_ndx, stat_holder* sxp, int itemizing, int code, int alt_dest)
{
    // fname may be a buffer the links below reuse.
    char leader_name[MAXPATHLEN];
    strlcpy(leader_name, fname, sizeof leader_name);
    // Read before the field is overwritten with alt_dest below; otherwise the chain of waiting
    // members would be lost.
    int ndx = entry_group_prev(file);
    stat_holder leader_sx;
    if (ndx >= 0 && !sxp) {
        if (link_stat(leader_name, &leader_sx.st, 0) < 0) {
            if (!dry_run) {
                log_syserr(LOGCODE_XFER_ERROR, errno, "stat %s failed", full_fname(leader_name));
                // The waiting members must not wait for ever: the first of
                // them takes the leader's role.
                if (file->flags & FLAG_TRANSFERRED)
                    generate_next_hlink(file, itemizing, code, generator_out_fd);
                return;
            }
            memset(&leader_sx.st, 0, sizeof leader_sx.st);
        }
        sxp = &leader_sx;
    }

    // Both flags together mark a complete leader, which hard_link_check demands before it links
    // through a member. The failure return above leaves them unset.
    file->flags |= FLAG_HL_DONE | FLAG_HL_FIRST;
    set_entry_group_prev(file, alt_dest);

    char source_buf[MAXPATHLEN];
    const char* source = leader_name;
    if (dry_run && alt_dest >= 0 && alt_dest < basis_dir_cnt && basis_dir[alt_dest]) {
        join_path(source_buf, sizeof source_buf, basis_dir[alt_dest], leader_name);
        source = source_buf;
    }

    while (ndx >= 0) {
        file_list* fl;
        file_entry* f = hlink_member_or_exit(ndx, &fl, "finish_hard_link");
        f->flags = (uint16_t)((f->flags & ~FLAG_HL_FIRST) | FLAG_HL_DONE);
        // The next index must be taken before this member's field is pointed at the leader.
        int next = entry_group_prev(f);
        set_entry_group_prev(f, fin_ndx);
        char name[MAXPATHLEN];
        entry_full_name(f, name);
        int r = 0;
        if (!dry_run && guarded_link(source, name) == 0) {
            // Most waiting members have no file yet: the link is made
            // without a look at the name first.
            struct stat none { };
            report_new_link(f, ndx, name, -1, &none, leader_name, itemizing, code);
        } else {
            stat_holder sx;
            int statret = link_stat(name, &sx.st, 0);
            r = link_to_leader(f, ndx, name, statret, &sx, source, &sxp->st, leader_name, itemizing, code);
        }
        // The member waits for nothing more, even if its link failed; a count left standing would
        // keep its list from being released.
        fl->pending--;
        if (remove_source_files == 1 && transfer_data && r == 0)
            send_msg_int(MSG_FILE_DONE, ndx);
        ndx = next;
    }

    // The leader's list may be released before later members arrive, so its path is also kept
    // under the group number.
    if (inc_recursive)
        store_prior_leader(entry_gnum(file), source, leader_name);
}

// Returns the index of the member that takes over the group, with its list in flist_slot, or -1
// with the slot untouched when there is none to take over.
int mark_hlink_skipped(file_entry* file, file_list** flist_slot)
{
    file->flags |= FLAG_HL_SKIPPED;
    if ((file->flags & FLAG_TRANSFERRED) && !(file->flags & FLAG_HL_DONE)) {
        // Its data did not come: the first member waiting for it carries the
        // group now, with the rest of the chain behind it.
        file->flags &= ~FLAG_TRANSFERRED;
        int w = entry_group_prev(file);
        if (w < 0)
            return -1;
        file_list* fl;
        file_entry* next = hlink_member_or_exit(w, &fl, "mark_hlink_skipped");
        // The new carrier is no longer waiting, so it loses the flag that marks it as such.
        next->flags = (uint16_t)((next->flags & ~FLAG_TRANSFERRED) | FLAG_HL_FIRST | FLAG_HL_LAST);
        *flist_slot = fl;
        return w;
    }
    if (!(file->flags & FLAG_HL_LAST))
        return -1;
    int gnum = inc_recursive ? entry_gnum(file) : -1;
    int prev_ndx;
    file_list* fl;
    check_prior(file, gnum, &prev_ndx, &fl);
    if (prev_ndx < 0 || !fl)
        return -1;
    file_entry* prev = fl->entries[prev_ndx - fl->ndx_start];
    // An earlier member that is done or has data coming already serves the group, so nothing has
    // to be generated again.
    if (prev->flags & (FLAG_HL_DONE | FLAG_TRANSFERRED))
        return -1;
    prev->flags |= FLAG_HL_LAST;
    *flist_slot = fl;
    return prev_ndx;
}

// Looks only at lists still held, and passes over members that are linked or were marked as
// skipped.
void report_unmade_hard_links()
{
    for (file_list* fl = first_flist; fl; fl = fl->next) {
        for (int i = 0; i < fl->used; i++) {
            file_entry* e = fl->entries[i];
            if (!(e->flags & FLAG_HLINKED) || (e->flags & (FLAG_HL_DONE | FLAG_HL_SKIPPED)))
                continue;
            char name[MAXPATHLEN];
            log_printf(LOGCODE_XFER_ERROR, "hard link %s was not made: no file of its group arrived\n",
                entry_full_name(e, name));
        }
    }
}

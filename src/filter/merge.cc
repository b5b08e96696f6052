// Per-directory merge files: saving, reading and restoring the lists of the
// active ":" rules while a tree is walked, and the parent-directory scan.
#include "filter/merge.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "filter/filter.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/output_words.h"

// Absolute path of the current directory with a closing "/", which filter_dir_len includes. Rule
// file names are written behind it for a moment and cut off again.
char filter_dir[MAXPATHLEN + 1];
unsigned int filter_dir_len = 0;
int filter_dir_depth = 0;
// While set, even a merge name without "/" is resolved against filter_dir.
int in_parent_dirscan = 0;
// Indexed by directory depth. A null entry means that nothing was saved there, so there is nothing
// to pop.
merge_list_snapshot* local_filter_stack[LOCAL_FILTER_STACK_SIZE];
int local_filter_depth = -1;

namespace {

// Holds the result of resolve_merge_file_name until its next call; callers that read files in
// between must copy it.
char merge_name_buf[MAXPATHLEN];

// Drops null slots at the end of the active-list array.
void trim_mergelist_parents()
{
    // Null slots in the middle stay, because moving later rules down would change their index.
    while (mergelist_cnt > 0 && !mergelist_parents[mergelist_cnt - 1])
        mergelist_cnt--;
}

void free_parent_dirscan(int index, filter_list* lp)
{
    if (!lp->parent_dirscan_head)
        return;
    if (DEBUG_GTE(FILTER, 2)) {
        log_printf(LOGCODE_INFO, "[%s] freeing parent_dirscan filters of mergelist #%d%s\n", role_name(),
            index, lp->label);
    }
    // The list lets go of the chain before it is freed, so no other path can reach and free it
    // again.
    filter_rule* chain = lp->parent_dirscan_head;
    lp->parent_dirscan_head = nullptr;
    free_rule_chain(chain);
}

// The files of a merge rule that came from the peer are read under the same
// limits as the rule itself.
int merge_file_options(const filter_rule* rule)
{
    return RP_ANCHOR_AT_MERGE_DIR | RP_REGULAR_FILES | (rule->rule_flags & FR_FROM_PEER ? RP_FROM_PEER : 0);
}

} // namespace

// Leaves an absolute, cleaned path with exactly one closing "/", whether dir is absolute or
// relative to current_dir.
void set_filter_base_dir(const char* dir, unsigned int len)
{
    size_t pos = 0;
    if (*dir != '/') {
        memcpy(filter_dir, current_dir, current_dir_len);
        filter_dir[current_dir_len] = '/';
        pos = current_dir_len + 1;
        // If the joined path would not fit, dir is dropped and the current directory alone becomes
        // the base.
        if (pos + len > MAXPATHLEN - 1)
            len = 0;
    } else if (len > MAXPATHLEN - 1)
        len = MAXPATHLEN - 1;
    memcpy(filter_dir + pos, dir, len);
    filter_dir[pos + len] = '\0';
    size_t n = (size_t)clean_path(filter_dir, CLEAN_RESOLVE_DOTDOT);
    // Removes a final "/.": "/a/." becomes "/a". For "/." the length drops to 0, and the slash
    // added below turns it back into "/".
    if (n > 1 && filter_dir[n - 1] == '.' && filter_dir[n - 2] == '/')
        n -= 2;
    while (n > 1 && filter_dir[n - 1] == '/')
        n--;
    if (n != 1)
        filter_dir[n++] = '/';
    filter_dir[n] = '\0';
    filter_dir_len = (unsigned int)n;
    // Depth below the module root, which resolve_merge_file_name hands to sanitize_path for
    // relative names.
    if (sanitize_paths)
        filter_dir_depth = count_path_elements(filter_dir + module_dir_len);
}

// Returns the name itself, the static buffer, or null when the path would be too long. With len_io
// the name need not end at a NUL; its length is read from there, and the length of a resolved path
// is written back.
const char* resolve_merge_file_name(const char* name, unsigned int* len_io, unsigned int prefix_skip)
{
    // Outside a parent scan a plain file name is not tied to a directory, so it comes back without
    // one.
    if (!in_parent_dirscan && *name != '/') {
        if (len_io) {
            if (!memchr(name, '/', *len_io)) {
                size_t n = *len_io < MAXPATHLEN - 1 ? *len_io : MAXPATHLEN - 1;
                memcpy(merge_name_buf, name, n);
                merge_name_buf[n] = '\0';
                return merge_name_buf;
            }
        } else if (!strchr(name, '/'))
            return name;
    }

    char work[MAXPATHLEN];
    char copy[MAXPATHLEN];
    // An absolute name is cleaned straight into the result buffer; a relative one goes to work
    // first, as it still has to be joined to filter_dir.
    char* fn = *name == '/' ? merge_name_buf : work;
    size_t fn_len;
    size_t given = len_io ? *len_io : strnlen(name, MAXPATHLEN - 1);
    if (given > MAXPATHLEN - 1)
        given = MAXPATHLEN - 1;
    if (sanitize_paths) {
        const char* root = prefix_skip ? "/" : nullptr;
        // sanitize_path takes no length, so a name that is followed by more text is copied and
        // ended first.
        if (len_io && name[*len_io]) {
            memcpy(copy, name, given);
            copy[given] = '\0';
            name = copy;
        }
        if (!sanitize_path(fn, name, root, filter_dir_depth, 0)) {
            log_printf(LOGCODE_ERROR, "merge-file name overflows: %s\n", name);
            return nullptr;
        }
        fn_len = strlen(fn);
    } else {
        memcpy(fn, name, given);
        fn[given] = '\0';
        fn_len = (size_t)clean_path(fn, CLEAN_RESOLVE_DOTDOT);
    }

    if (fn != merge_name_buf) {
        // A relative name: behind the anchor directory (minus the skipped
        // module prefix).
        size_t skip = prefix_skip < filter_dir_len ? prefix_skip : filter_dir_len;
        // Capping the skip at filter_dir_len keeps this subtraction from wrapping around.
        size_t d_len = filter_dir_len - skip;
        if (d_len + fn_len >= MAXPATHLEN) {
            log_printf(LOGCODE_ERROR, "merge-file name overflows: %s\n", fn);
            return nullptr;
        }
        memcpy(merge_name_buf, filter_dir + skip, d_len);
        memcpy(merge_name_buf + d_len, fn, fn_len + 1);
        // A leading ".." can only be resolved after the join: "/m/a/" and "../r" give "/m/r".
        fn_len = (size_t)clean_path(merge_name_buf, CLEAN_RESOLVE_DOTDOT);
    }
    if (len_io)
        *len_io = (unsigned int)fn_len;
    return merge_name_buf;
}

// Reads the rule's file in each directory from the one its pattern names down to the parent of
// filter_dir. For pattern "/a/.f" and filter_dir "/a/b/c/" it reads "/a/.f" and "/a/b/.f"; the
// caller reads the one in "/a/b/c/". Returns 0 when no scan applies and the pattern is unchanged.
int scan_parent_merge_files(int index, filter_rule* rule, filter_list* lp)
{
    const char* resolved = resolve_merge_file_name(rule->pattern, nullptr, 0);
    if (!resolved || *resolved != '/')
        return 0;

    if (DEBUG_GTE(FILTER, 2)) {
        log_printf(LOGCODE_INFO, "[%s] performing parent_dirscan for mergelist #%d%s\n", role_name(), index,
            lp->label);
    }

    // buf: the merge file's directory with a trailing "/", then the name of
    // the file being read behind each directory in turn.
    char buf[MAXPATHLEN];
    // A copy is needed because reading the files below can resolve further names into the same
    // static buffer.
    strlcpy(buf, resolved, sizeof buf);
    char* slash = strrchr(buf, '/');
    *slash = '\0';
    char* old_pattern = rule->pattern;
    // From now on the rule keeps only the file name, which later pushes append to each directory
    // they enter.
    rule->pattern = strdup(slash + 1);
    if (!rule->pattern)
        exit_out_of_memory("scan_parent_merge_files");
    // A file directly under the root leaves an empty directory part, which has to read as "/".
    if (!buf[0])
        strlcpy(buf, "/", sizeof buf);
    size_t len = (size_t)clean_path(buf, CLEAN_RESOLVE_DOTDOT);
    if (len != 1 && len < MAXPATHLEN - 1) {
        buf[len++] = '/';
        buf[len] = '\0';
    }

    // The merge file's directory must be a leading part of filter_dir.
    size_t common = 0;
    while (buf[common] && buf[common] == filter_dir[common])
        common++;
    size_t x = common; // end of the directory part in buf
    // A mismatch sets y to the full length, so the loop below does not run and no file is read.
    size_t y = buf[common] ? filter_dir_len : common; // end of the directory in filter_dir

    size_t base_len = strlen(rule->pattern);
    unsigned int saved_len = filter_dir_len;
    in_parent_dirscan = 1;
    while (y < saved_len) {
        // filter_dir is shortened to the directory being read, so that names in its file are
        // resolved from there. The overwritten character is put back before the next step.
        char saved_char = filter_dir[y];
        filter_dir[y] = '\0';
        filter_dir_len = (unsigned int)y;
        // A path that does not fit is passed over, while the walk goes on to the next directory.
        if (x + base_len < sizeof buf) {
            memcpy(buf + x, rule->pattern, base_len + 1);
            parse_filter_file(lp, buf, rule, merge_file_options(rule));
        }
        if (rule->rule_flags & FR_LOCAL_ONLY) {
            // Rules of a parent directory are not inherited: free them, and
            // with them any merge lists they activated.
            free_rule_chain(lp->head);
            lp->head = nullptr;
        }
        // A null tail turns the rules read so far into inherited ones before the next directory's
        // file is read.
        lp->tail = nullptr;
        filter_dir[y] = saved_char;
        // Step into the next directory along filter_dir.
        while (y < saved_len && x < sizeof buf - 1) {
            char c = filter_dir[y++];
            buf[x++] = c;
            if (c == '/')
                break;
        }
        buf[x] = '\0';
    }
    filter_dir_len = saved_len;
    filter_dir[filter_dir_len] = '\0';
    // Remembers the chain so that the pop undoing this push can free it; for FR_LOCAL_ONLY rules
    // it is null by now.
    lp->parent_dirscan_head = lp->head;
    in_parent_dirscan = 0;
    if (DEBUG_GTE(FILTER, 2)) {
        log_printf(LOGCODE_INFO, "[%s] completed parent_dirscan for mergelist #%d%s\n", role_name(), index,
            lp->label);
    }
    free(old_pattern);
    return 1;
}

// Enters a directory: saves each active list's header, turns its rules into inherited ones and
// reads the directory's own rule files. The result goes to pop_local_filters, in reverse order of
// the pushes; it is null when no list was active.
merge_list_snapshot* push_local_filters(const char* dir, unsigned int len)
{
    set_filter_base_dir(dir, len);
    if (DEBUG_GTE(FILTER, 2))
        log_printf(LOGCODE_INFO, "[%s] pushing local filters for %s\n", role_name(), filter_dir);
    if (!mergelist_cnt)
        return nullptr;

    // The saved headers follow the snapshot in the same block, one for each slot; calloc leaves
    // those of null slots zeroed.
    size_t size
        = sizeof(merge_list_snapshot) + (size_t)mergelist_cnt * sizeof(merge_list_snapshot::saved_list);
    merge_list_snapshot* snap = (merge_list_snapshot*)calloc(1, size);
    if (!snap)
        exit_out_of_memory("push_local_filters");
    snap->count = mergelist_cnt;
    // All headers are saved before any file is read, since reading can add rules to these lists
    // and activate new ones.
    for (int i = 0; i < mergelist_cnt; i++) {
        filter_rule* rule = mergelist_parents[i];
        if (!rule)
            continue;
        filter_list* lp = rule->u.mergelist;
        snap->lists[i] = { lp->head, lp->tail, lp->parent_dirscan_head, lp->label };
    }

    // The count is read again on every step: lists activated by the files
    // read here are handled in this same push.
    for (int i = 0; i < mergelist_cnt; i++) {
        filter_rule* rule = mergelist_parents[i];
        if (!rule)
            continue;
        filter_list* lp = rule->u.mergelist;
        if (DEBUG_GTE(FILTER, 2))
            log_printf(LOGCODE_INFO, "[%s] pushing mergelist #%d%s\n", role_name(), i, lp->label);
        // With no owned rules, the list still applies what it inherits through head. FR_LOCAL_ONLY
        // drops that too, and the snapshot brings it back on pop.
        lp->tail = nullptr;
        if (rule->rule_flags & FR_LOCAL_ONLY)
            lp->head = nullptr;
        // The flag is cleared first, so the parent scan runs once for a rule. As the scan moves
        // filter_dir through the parents, the base is set anew afterwards.
        if (rule->rule_flags & FR_SCAN_PENDING) {
            rule->rule_flags &= ~FR_SCAN_PENDING;
            if (scan_parent_merge_files(i, rule, lp))
                set_filter_base_dir(dir, len);
        }
        size_t room = MAXPATHLEN - filter_dir_len;
        // strlcpy returns the full length of the pattern, so a result of room or more means the
        // name was cut and must not be opened.
        if (strlcpy(filter_dir + filter_dir_len, rule->pattern, room) < room)
            parse_filter_file(lp, filter_dir, rule, merge_file_options(rule));
        else {
            filter_dir[filter_dir_len] = '\0';
            // The run goes on without this file's rules, but the error is recorded.
            io_error_flags |= IO_ERROR_GENERAL;
            log_printf(LOGCODE_ERROR, "cannot add local filter rules in long-named directory: %s\n",
                full_fname(filter_dir));
        }
        filter_dir[filter_dir_len] = '\0';
    }
    return snap;
}

// Undoes the latest push. Lists are visited from newest to oldest, because clearing an older one
// can free merge rules whose own lists were activated later; those slots turn null during the
// loop.
void pop_local_filters(merge_list_snapshot* snap)
{
    int old_count = snap ? snap->count : 0;
    if (DEBUG_GTE(FILTER, 2))
        log_printf(LOGCODE_INFO, "[%s] popping local filters\n", role_name());

    for (int i = mergelist_cnt; i-- > 0;) {
        filter_rule* rule = mergelist_parents[i];
        if (!rule)
            continue;
        filter_list* lp = rule->u.mergelist;
        if (DEBUG_GTE(FILTER, 2))
            log_printf(LOGCODE_INFO, "[%s] popping mergelist #%d%s\n", role_name(), i, lp->label);
        // Frees just the rules read for this directory; inherited ones lie behind tail and stay.
        clear_rule_list(lp);
        // A list activated since the push loses its parent-scan rules; so
        // does an older list whose scan ran in this push, since restoring
        // its saved header drops them (and the merge lists they activated
        // must end here too).
        if (i >= old_count || lp->parent_dirscan_head != snap->lists[i].parent_dirscan_head)
            free_parent_dirscan(i, lp);
    }

    trim_mergelist_parents();
    // Each list activated since the push must have ended with the rule that held it, or the saved
    // headers would no longer fit the slots.
    assert(mergelist_cnt == old_count);

    // Putting the old tail back also gives the list ownership of its former rules again.
    if (snap) {
        for (int i = 0; i < old_count && i < mergelist_cnt; i++) {
            filter_rule* rule = mergelist_parents[i];
            if (!rule)
                continue;
            filter_list* lp = rule->u.mergelist;
            lp->head = snap->lists[i].head;
            lp->tail = snap->lists[i].tail;
            lp->parent_dirscan_head = snap->lists[i].parent_dirscan_head;
            lp->label = snap->lists[i].label;
        }
        free(snap);
    }
}

// Makes dir the current directory at this depth, first popping whatever is as deep or deeper.
// Going from depth 3 to another directory at depth 2 pops 3 and 2, then pushes 2. A null dir
// unwinds the whole stack.
void change_local_filter_dir(const char* dir, unsigned int len, int depth)
{
    if (!dir) {
        while (local_filter_depth >= 0) {
            if (local_filter_stack[local_filter_depth])
                pop_local_filters(local_filter_stack[local_filter_depth]);
            local_filter_stack[local_filter_depth--] = nullptr;
        }
        return;
    }
    assert(depth >= 0 && depth < MAXPATHLEN / 2 + 1);
    while (local_filter_depth >= depth) {
        if (local_filter_stack[local_filter_depth])
            pop_local_filters(local_filter_stack[local_filter_depth]);
        local_filter_stack[local_filter_depth--] = nullptr;
    }
    // Depths skipped by a jump keep their null entries, which the loops above pass over.
    local_filter_depth = depth;
    local_filter_stack[depth] = push_local_filters(dir, len);
}

// Ends a per-directory merge rule's list and frees its slot; the rule itself is left to the
// caller. A rule without a list is ignored, so a second call does no harm.
void teardown_mergelist(filter_rule* rule)
{
    filter_list* lp = rule->u.mergelist;
    if (!lp)
        return;
    int index = -1;
    for (int i = mergelist_cnt; i-- > 0;) {
        if (mergelist_parents[i] == rule) {
            index = i;
            break;
        }
    }
    // A rule that has a list must still be in the active array.
    assert(index >= 0);
    if (DEBUG_GTE(FILTER, 2))
        log_printf(LOGCODE_INFO, "[%s] deactivating mergelist #%d%s\n", role_name(), index, lp->label);
    // In a normal walk the list is empty by now; whatever it still owns has
    // no other owner.
    clear_rule_list(lp);
    // Comes after the owned rules are cleared, as the scanned rules are the inherited end of the
    // same chain.
    free_parent_dirscan(index, lp);
    free((void*)lp->label);
    free(lp);
    rule->u.mergelist = nullptr;
    // The slot is emptied rather than closed up, so other rules keep their numbers and match the
    // indexes in saved snapshots.
    mergelist_parents[index] = nullptr;
    trim_mergelist_parents();
}

void reset_merge_state()
{
    // Must come first: popping frees the rules of each open directory and restores the saved lists
    // before the directory state is cleared.
    change_local_filter_dir(nullptr, 0, 0);
    filter_dir[0] = '\0';
    filter_dir_len = 0;
    filter_dir_depth = 0;
    in_parent_dirscan = 0;
}

// Per-directory merge files: the state of every active ":" (dir-merge) rule
// while a tree is walked.
//
// How to use:
//   1. A walk that moves level by level calls change_local_filter_dir(dir,
//      len, depth) for every directory it enters and change_local_filter_dir
//      (nullptr, 0, 0) at its end.
//   2. Code that handles one directory on its own pairs push_local_filters
//      (dir, len) with pop_local_filters(snapshot).
//   3. set_filter_base_dir anchors "/pattern" rules of merge files (the daemon
//      uses it to anchor module rules at the module directory).
//
// Invariants: filter_dir is absolute, cleaned, and ends in "/" (except "/"
// itself). Pushes and pops nest strictly; a pop restores exactly the lists in
// force before the matching push and deactivates every merge list activated
// since then.
#pragma once

#include "runtime/paths.h"

struct filter_rule;
struct filter_list;

extern char filter_dir[MAXPATHLEN + 1];
extern unsigned int filter_dir_len;
extern int filter_dir_depth; // elements below the module root (sanitized paths only)
extern int in_parent_dirscan; // set while the parent-directory scan reads files

// Saved state of the active merge lists (heap record).
struct merge_list_snapshot {
    int count;
    struct saved_list {
        filter_rule* head;
        filter_rule* tail;
        filter_rule* parent_dirscan_head;
        const char* label;
    } lists[1]; // `count` entries (at least one slot allocated)
};

constexpr int LOCAL_FILTER_STACK_SIZE = MAXPATHLEN / 2 + 1;
extern merge_list_snapshot* local_filter_stack[LOCAL_FILTER_STACK_SIZE];
extern int local_filter_depth; // deepest depth in use, -1 when none

void set_filter_base_dir(const char* dir, unsigned int len);
// Enters a directory; null when no per-directory merge rule is active.
merge_list_snapshot* push_local_filters(const char* dir, unsigned int len);
// Leaves the directory entered by the matching push (null is accepted).
void pop_local_filters(merge_list_snapshot* snapshot);
// Moves the walk to `dir` at `depth` (0 to 2048), popping deeper levels first;
// a null dir pops everything.
void change_local_filter_dir(const char* dir, unsigned int len, int depth);
// The path to open for a merge-file name (in a static buffer, or the name
// itself), or null after "merge-file name overflows: %s\n". `len_io` may be null.
const char* resolve_merge_file_name(const char* name, unsigned int* len_io, unsigned int prefix_skip);
// The parent-directory scan of a merge rule named with a path: 1 when it ran.
int scan_parent_merge_files(int index, filter_rule* rule, filter_list* list);
// Deactivates the merge list of a per-directory merge rule being freed.
void teardown_mergelist(filter_rule* rule);

// Tests: pops everything and resets the walk state.
void reset_merge_state();

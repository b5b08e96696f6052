// Stand-ins for the generator's side of hard-link groups (owned by the
// hard-link groups work, which replaces this file). --hard-links is refused
// at run time until then, so none of these is reached in a real run.
#pragma once

#include <cstdint>

struct file_entry;
struct stat_holder;
struct file_list;

// Non-zero when a non-leader member was handled (linked, or waits for its
// leader).
int hard_link_check(
    file_entry* file, int ndx, char* fname, int statret, stat_holder* sxp, int itemizing, int code);
// Links the waiting members of a group to its finished leader.
void finish_hard_link(file_entry* file, const char* fname, int fin_ndx, stat_holder* sxp, int itemizing,
    int code, int alt_dest);
// Marks file skipped; the index of the member that now ends its group, or -1
// (may make that member's list current).
int mark_hlink_skipped(file_entry* file, file_list** flist_slot);
// Makes fname a hard link to source; 1 on success.
int make_hard_link(file_entry* file, const char* fname, const char* source, int flags);

// Hard-link tables and the grouping of received lists.
//
// (device, inode) -> a 32-bit number, shared by the list writer (first
// member's index + 1) and, below protocol 30, the list reader (group number
// + 1). A node value of 0 means the node is new.
//
// A receiving side sorts each list's hard-linked entries by group number,
// flags the first member of each group (FLAG_HL_FIRST) and the last one so
// far (FLAG_HL_LAST) and chains every member to the one before it through its
// group_prev word. Under incremental recursion a group may span lists: the
// prior-group table remembers, per group number, either the index of the
// group's last member so far or, once its leader is complete, the leader's
// path, so that members in later lists join the group.
#pragma once

#include <cstdint>

struct file_entry;
struct file_list;

// Creates the tables the role and protocol need (first list only).
void create_hlink_tables();
// The 32-bit value of the node of (dev, ino), created when absent. dev + 1
// and ino must not be 0 (the table refuses key 0); callers check first.
uint32_t* find_dev_ino_node(int64_t dev, int64_t ino);
void free_dev_ino_tables();

// The list being matched.
extern file_list* hlink_flist;

// Groups the hard-linked entries of a received list (defined with the stream
// hooks). Entries that a sender's list makes inconsistent end the run with
// exit code 2.
void match_hard_links(file_list* flist);
// The matcher over the positions (in hlink_flist) of its hard-linked entries.
void match_gnums(int32_t* positions, int count);

// The member at global index ndx and its list; null (and *list_out null)
// when its list was released or ndx is outside every list.
file_entry* hlink_member(int ndx, file_list** list_out);
// As hlink_member, but a member that must exist and does not (a sender's
// list that is not consistent) ends the run with exit code 2; tag names the
// caller in the message.
file_entry* hlink_member_or_exit(int ndx, file_list** list_out, const char* tag);
// Ends the run (exit code 2) for hard-link data that cannot be right.
[[noreturn]] void hlink_bad_input(const char* what, int ndx);

// Finds the member of file's group to link to: walks group_prev past skipped
// members (moving file's group_prev past them); under incremental recursion
// falls back to the prior-group table. Returns the stored leader path (then
// *ndx_out is -1 and *list_out null), or null with the member's index and
// list, or null with -1 and null when there is none.
const char* check_prior(file_entry* file, int gnum, int* ndx_out, file_list** list_out);
// Records path as the complete leader of group gnum (incremental recursion);
// name is the entry's name for messages.
void store_prior_leader(int gnum, const char* path, const char* name);
// Frees the prior-group table (end of run, tests).
void free_prior_hlinks();

// The generator: the receiving side's parent process. It walks the received
// file lists in sorted order, compares every entry with the destination and
// decides its fate (create a directory, link, device or special file here,
// leave it as up to date, clear what stands in its way, or request its data
// from the sender with the block sums of a basis), then redoes the files the
// receiver could not verify and marks the end of each phase on the stream
// toward the sender.
//
// Phases: generator_phase is 0 while the lists are walked, 1 while failed
// files are redone (until the receiver's first -1), 2 until its second, and
// from protocol 29 3 for delayed updates. Each phase ends with a -1 index
// toward the sender; the receiver confirms each with a -1 of its own
// (done_markers_read).
//
// Invariants:
// - Entries come in sorted order, so every entry below a directory follows
//   it; skipped_dir and last_parent_dir rely on that.
// - A redo negates seven options (readers test them as > 0), raises
//   ignore_times, lifts the size limits and uses 16-byte strong sums; all of
//   it is put back before the next entry.
// - Under incremental recursion a list is released only when none of its
//   entries is pending or waiting for a redo.
//
// How to use (the receiving side's roles):
//  1. After the first list has arrived, generate_files(f_out, local_name).
//  2. It returns once the receiver has confirmed the deletion phase; the
//     end-of-run exchange follows.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_entry;
struct file_list;

// Per-run settings computed by generate_files (exposed for the roles and
// tests; generate_files sets them before the walk).
extern const char* single_dest_name; // the local name of a single-file destination, or null
extern int dir_perm_tweaks; // directories may be made owner-rwx during the run
extern int dir_times_need_restore;
extern int dir_perms_need_restore;
extern int64_t keepalive_check_step;
extern int implied_dirs_absent;
extern mode_t default_new_perms;
extern int generator_phase;
extern int report_uptodate_text; // ATTRS_REPORT when "is uptodate" is printed as text

// Per-entry state kept between recv_generator calls.
extern file_entry* skipped_dir;
extern file_entry* dry_run_new_dir;

// Runs the whole generator side toward the sender on f_out.
void generate_files(int f_out, const char* local_name);
// Decides one entry (fname: its full name or single_dest_name, MAXPATHLEN).
void recv_generator(char* fname, file_entry* file, int ndx, int itemizing, int code, int f_out);
// Drains the finished-hard-link queue, with redo set the redo queue, and frees
// finished lists, until nothing is left to do.
void check_for_finished_files(int itemizing, int code, int redo);
// Restores permissions and times of one directory of dir_list (or of all of
// them for a negative index).
void touch_up_dirs(file_list* dir_list, int ndx);
// After a hard-link member was skipped, generates the member that now carries
// its group (only while the sender still takes data requests: past the redo
// phase the member is left to the end-of-run report of unmade links).
void generate_next_hlink(file_entry* file, int itemizing, int code, int f_out);
// Creates a symbolic link (target), a hard link (hlink_source) or a device or
// special file (rdev) at fname, through a temporary name when something is in
// the way; 1 on success, 0 on a reported failure.
struct stat_holder;
int create_via_temp_name(file_entry* file, const char* fname, const char* target, const char* hlink_source,
    uint64_t rdev, stat_holder* sxp, uint16_t del_for_flag);
// Whether an item line may still be written: from protocol 29 item lines go
// to the sender, which reads them until the delayed-update phase has ended;
// below 29 they are printed here, at any time.
bool item_lines_open();
// The list-only line of an entry.
void print_list_only_line(const file_entry* file);
// 1 when file lies below the directory entry dir.
int is_inside_dir(const file_entry* file, const file_entry* dir);

// Requested indexes: the generator marks every index whose data it asks the
// sender for, so the receiver can refuse data it never requested.
void mark_index_requested(int ndx);
int index_was_requested(int ndx);
void clear_index_requested(int ndx);

// Tests: puts every generator global back to its start value.
void reset_generator_state();

// Building, sending and receiving file lists, whole or directory by directory.
//
// Sender: send_file_list scans the arguments (or the "--files-from" names) and
// writes the first list while it scans. Under incremental recursion the first
// list holds the top-level entries; every directory found goes into dir_flist
// with a dir_node, and send_extra_file_list later walks that tree depth first,
// sending one announced list per directory while the look-ahead (entries built
// beyond the list the transfer has reached) stays below the wanted value.
//
// Receiving side: recv_file_list reads one list, checks that every entry lies
// in the announced directory and never below a non-directory of this transfer,
// then sorts and cleans it; recv_extra_file_list reads one announcement.
//
// How the sender is driven under incremental recursion:
//   1. send_file_list(f, argc, argv) sends the first list (and at once the
//      second one when the first holds a single entry);
//   2. the sender loop calls send_extra_file_list(f, 1000) before it reads each
//      file index and after it has read one that names an entry;
//   3. the I/O engine calls send_extra_file_list(f, -1) when it would wait idle;
//   4. the walk ends by writing NDX_LISTS_END and setting flist_eof.
#pragma once

#include <cstdint>
#include <sys/stat.h>

struct file_entry;
struct file_list;

#if __has_include("protocol/wire.h")
#include "protocol/wire.h"
#else
// List-control file indexes.
enum : int32_t {
    NDX_LISTS_END = -2,
    NDX_DIR_LIST_BASE = -101,
};
// Message tag of the sender's I/O-error word (protocol 30 without safe lists).
enum { MSG_IO_ERROR_FLAGS = 22 };
#endif

// Name kinds of an argument (also the first byte of a cached relative name).
enum { NAME_NORMAL = 0, NAME_SLASH_ENDING = 1, NAME_DOT_DIR = 2, NAME_MISSING = 3 };

// get_dirlist options
enum { GET_DIRLIST_DAEMON_RULES_ONLY = 0x1 };

extern int walk_dir_index; // dir_flist index of the next directory list, -1 none
extern int walk_dir_depth; // -1 = walk not started
extern int flist_count_offset;

file_entry* add_and_send_entry(
    int f, file_list* flist, const char* path, const struct stat* given, uint32_t flags, int filter_level);
void send_directory(int f, file_list* flist, char* path, int len, uint32_t flags);
void recurse_into_dir(int f, file_list* flist, file_entry* e, char* path, int len, uint32_t flags);
void send_implied_dirs(
    int f, file_list* flist, char* path, char* start, char* limit, uint32_t flags, int name_kind);
file_list* send_file_list(int f, int argc, char* argv[]);
file_list* get_dirlist(char* dir, int len, int options);

void link_dirs_into_tree(int parent, file_list* flist, int dir_count);
void send_one_dir_list(int f, file_entry* dir, file_list* flist);
void send_extra_file_list(int f, int at_least);
file_list* recv_file_list(int f, int dir_ndx);
// Pulling client: the source words asked of the sender. The first list, and
// the list of every directory above a requested --relative path, are then
// checked against them, and every list against the client's own sending-side
// rules; a name outside them is refused (an error, and the entry is not
// created).
void set_pull_request_args(int argc, char** argv);
void recv_extra_file_list(int f);

bool flist_progress_wanted();
void flist_progress_begin(const char* label);
void flist_progress_tick(int count);
void flist_progress_end(const file_list* flist);
[[noreturn]] void die_on_unsafe_io_error();

// Tests: resets the walk, the implied-directory memory and the receiver's
// path checks.
void reset_flist_xfer_state();

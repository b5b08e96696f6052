// Entries from the disk: make_file and its stat helpers, the filter checks it
// applies, the change into an entry's source directory and the report of a
// failed stat.
//
// make_file leaves, for the entry it built last, the hard-link key (device -1
// = none), the device number and the whole-file checksum; send_file_entry
// reads them right away.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

struct file_entry;
struct file_list;

// Filter levels of make_file.
enum { FILTERS_NONE = 0, FILTERS_DAEMON = 1, FILTERS_ALL = 2 };

extern const char* current_source_dir; // NULL = start_dir
extern int current_source_dir_len;
extern char* start_dir;
extern dev_t scan_root_dev;

// What make_file left for the writer.
extern int64_t made_hlink_dev; // -1 = no key
extern int64_t made_hlink_ino;
extern uint64_t made_rdev; // system 32-bit form is built from major/minor
extern uint32_t made_rdev_major, made_rdev_minor;
extern unsigned char made_sum[16];

// Settings owned by other modules, read here.
extern int sender_stores_checksum; // the roles set it (sender keeps sums)
extern uid_t my_uid;
extern int dir_entries_kept; // the deletion code counts kept entries

// The directory being read, open: make_file looks up a name of path (the
// same buffer, not cleaned into another text) from fd by its last element
// (path + base) instead of walking every element of path again.
struct scan_dir_handle {
    int fd = -1;
    const char* path = nullptr;
    size_t base = 0;
};
extern scan_dir_handle scan_dir;

file_entry* make_file(
    const char* path, file_list* flist, const struct stat* given, uint32_t flags, int filter_level);
int readlink_stat(const char* path, struct stat* st, char* target);
int link_stat(const char* path, struct stat* st, int follow_dirlinks);
int daemon_excludes_name(const char* name, int is_dir);
int daemon_excludes_path(const char* path, int skip_last);
int name_is_excluded(const char* name, int is_dir, int filter_level);
// Changes into the entry's source directory or into dir (len < 0: copy it);
// 1 ok, 0 failed.
int enter_source_dir(const file_entry* e, const char* dir, int len);
void report_stat_error(const char* path, int is_dir);

// Tests: forgets the remembered directory texts and source directory.
void reset_make_file_state();

// Attribute comparison of a destination item with a file-list entry, the
// quick check that decides whether a regular file is up to date, and
// itemize_changes, which computes an entry's item flags and writes them
// toward the sender (or, below protocol 29, logs the item itself).
//
// Every time comparison honours the modify window (compare_mtime).
#pragma once

#include <cstdint>
#include <sys/stat.h>

struct file_entry;

// ITEM_TIME for a server below protocol 30, else ITEM_TIME | ITEM_TIME_UNSET:
// what a symbolic link whose time could not be set reports.
extern uint32_t link_time_fail_item_bits;

int mtime_differs(const file_entry* file, const struct stat* st);
// With --perms the low 12 mode bits; with --executability the presence of any
// execute bit; else 0.
int perms_differ(const file_entry* file, const struct stat* st);
int ownership_differs(const file_entry* file, const struct stat* st);
// 1 when nothing this run would set differs (the name is not used).
int attrs_unchanged(const char* fname, const file_entry* file, const struct stat* st);
// 1 when the destination is taken as unchanged: size, then the checksum
// (--checksum, regular files), --size-only, --ignore-times, the time.
int quick_check_unchanged(const char* fname, const file_entry* file, const struct stat* st);
// Computes the item flags for the entry against the destination (dest_status
// < 0: nothing exists; 0 or 1: st describes it) and, when they are worth it,
// writes index (unless negative), flags, basis type and alternate name to the
// sender. alt_name may be null.
void itemize_changes(const char* fnamecmp, file_entry* file, int ndx, int dest_status, const struct stat* st,
    uint32_t iflags, uint8_t basis_type, const char* alt_name);
// The flags itemize_changes would compute, without emitting anything.
uint32_t compute_item_flags(
    const file_entry* file, int dest_status, const struct stat* st, uint32_t iflags, const char* alt_name);

// Per-process run totals every layer counts into, and the progress of the
// file list that the I/O engine reads. The end-of-run exchange and the
// summary that print them: cli/stats.h.
#pragma once

#include <cstdint>
#include <ctime>

struct file_type_counts {
    int64_t total, dirs, symlinks, devices, specials;
};

struct transfer_stats {
    int64_t total_size;
    int64_t transferred_size;
    int64_t bytes_written;
    int64_t bytes_read;
    int64_t literal_bytes;
    int64_t matched_bytes;
    int64_t flist_build_ms;
    int64_t flist_transfer_ms;
    int64_t flist_bytes;
    file_type_counts files;
    file_type_counts created;
    file_type_counts deleted;
    int32_t transferred_files;
};

extern transfer_stats stats;
extern time_t end_time; // [0] set when the end totals are taken
extern int64_t total_read; // [0] the byte totals the summary prints
extern int64_t total_written; // [0]

// Progress of the file list (the file-list module keeps these).
extern int64_t flist_entries_total;
extern int64_t flist_entries_reached;
extern int flist_eof;

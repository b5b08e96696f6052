// Per-process run totals and waiting for child processes.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_type_counts {
    int32_t total, dirs, symlinks, devices, specials;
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

// Waits for a child. With nohang set returns at once: the pid when the child
// has ended (its wait status in *status), 0 while it runs, -1 on failure. A
// child that the SIGCHLD handler reaped first is found in reaped_children.
pid_t wait_for_child(pid_t pid, int* status, int nohang);
// Prints the end-of-run summary.
void print_transfer_summary();

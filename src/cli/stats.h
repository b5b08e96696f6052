// Per-process run totals, their end-of-run exchange, the summary, and waiting
// for child processes.
//
// Every process counts into its own `stats`. At the end of a run only the
// sender knows the byte totals the user cares about, so a sending server
// writes them to the client (a receiving client stores them with read and
// written swapped: the sender's writes are the client's reads). The deletion
// counts travel in the index stream behind NDX_DELETION_STATS. total_read and
// total_written are frozen by exchange_end_stats; the summary prints them.
#pragma once

#include <cstdint>
#include <ctime>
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
extern time_t end_time; // [0] set when the end totals are taken
extern int64_t total_read; // [0] the byte totals the summary prints
extern int64_t total_written; // [0]

// Takes the end totals and exchanges them as the role requires (fd -1: none).
void exchange_end_stats(int fd);
// send_deletion_stats and recv_deletion_stats: transfer/delstats.h.

void print_transfer_summary();
// "label: total (reg: n, dir: n, ...)" with only the non-zero kinds listed.
void print_count_breakdown(const char* label, const file_type_counts* counts);
void print_heap_stats();

// Numbers for the summary: grouped whenever human_readable is set, or at the
// human_readable level itself.
const char* format_num_grouped(int64_t num);
const char* format_dnum_grouped(double num, int fraction_digits);
const char* format_num_human(int64_t num);
const char* format_dnum_human(double num, int fraction_digits);

// A 64-bit total: a varlong with min_bytes from protocol 30, the compatible
// fixed form below.
void write_varlong_or_longint(int fd, int64_t value, int min_bytes);
int64_t read_varlong_or_longint(int fd, int min_bytes);

// Waits for a child. With nohang set returns at once: the pid when the child
// has ended (its wait status in *status), 0 while it runs, -1 on failure. A
// child that the SIGCHLD handler reaped first is found in reaped_children.
pid_t wait_for_child(pid_t pid, int* status, int nohang);
// Waits for the child, flushing output every 20 ms so a peer blocked on us can
// finish; stores the exit code its status maps to (exit_code_of_status).
void wait_child_with_flush(pid_t pid, int* exit_code);
// A wait status as an exit code: its exit status, 15 for a core dump, 16 for
// death by a signal, 21 otherwise.
int exit_code_of_status(int status);

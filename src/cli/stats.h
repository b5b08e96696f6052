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
#include <sys/types.h>

#include "settings/stats.h"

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

// wait_for_child: runtime/fileutil.h.
// Waits for the child, flushing output every 20 ms so a peer blocked on us can
// finish; stores the exit code its status maps to (exit_code_of_status).
void wait_child_with_flush(pid_t pid, int* exit_code);
// A wait status as an exit code: its exit status, 15 for a core dump, 16 for
// death by a signal, 21 otherwise.
int exit_code_of_status(int status);

/*
 * Defines the run totals and file-list progress counters, initially zero.
 */
#include "settings/stats.h"

transfer_stats stats;
time_t end_time;
int64_t total_read;
int64_t total_written;

int64_t flist_entries_total;
int64_t flist_entries_reached;
int flist_eof;

// Progress lines of the client process that moves file data: one line per
// file, rewritten in place with a carriage return at most once a second and
// finished when the file is done; at info PROGRESS level 2 the line describes
// the whole transfer instead. A server never prints progress.
//
// How to use:
//   1. note_progress_file_index(entry, index) when a file's transfer starts;
//   2. update_progress(offset, size) as its data goes by (cheap: it returns
//      at once unless a second has passed since the last sample);
//   3. finish_file_progress(size) when it is done.
#pragma once

#include <cstdint>

struct file_entry;

struct progress_sample {
    int64_t sec, usec; // system clock
    int64_t offset;
};

// A sample for the file in progress; prints a line at most once a second.
void update_progress(int64_t offset, int64_t size);
// The final line of the current file (at level 2: of the transfer so far).
void finish_file_progress(int64_t size);
// Records the file in progress; a null entry means the current list's last.
void note_progress_file_index(const file_entry* entry, int index);
// Formats and prints one line for the time now (sec, usec).
void print_progress_line(int64_t offset, int64_t size, int64_t now_sec, int64_t now_usec, bool final_line);
// Milliseconds from the earlier to the later time, as an unsigned 32-bit
// number (a clock that went backwards gives a huge value).
uint32_t elapsed_msecs(int64_t sec1, int64_t usec1, int64_t sec2, int64_t usec2);

// Tests: forgets every sample and the process group.
void reset_progress_state();

// Putting a received file into place.
#pragma once

#include <cstdint>

struct file_entry;

// Moves the temporary file into place with its attributes; 1 on success (also
// when the destination's backup failed and the file was left aside), 0 on
// failure.
int finish_received_file(const char* fname, const char* fnametmp, const char* fnamecmp,
                         const char* partialptr, file_entry* file, int ok_to_set_time,
                         int overwriting_basis);
// Sets an entry's modification time (a kept partial file gets time 0).
void set_entry_modtime(file_entry* file, int64_t mtime);

// Handler of SIGINT, SIGHUP and SIGTERM: ends the process with exit code 20,
// or defers the signal to the I/O engine while multiplexed output runs.
void on_exit_signal(int sig);

// Putting a received file into place, and setting a received entry's
// modification time.
//
// A received file is written to a temporary name beside the destination (or
// in --temp-dir, or into the destination itself with --inplace), given its
// attributes, then renamed over the destination. Across file systems it is
// copied instead: into the partial directory first when the partial name is
// relative (then renamed into place), else straight to the destination. The
// destination always holds either the old or the new file.
#pragma once

#include <cstdint>

struct file_entry;

// The backup calls (transfer/backup.h) that finishing, deletion and the
// generator use, through pointers so that tests can put failures in their
// place. make_backup gives 0 on failure, 1 when the file was moved away, 2
// when it was duplicated; get_backup_path the backup's name or null. Unset,
// a wanted backup fails.
extern int (*make_backup_hook)(const char* fname, int prefer_rename);
extern const char* (*backup_path_hook)(const char* fname);

// Moves the temporary file into place with its attributes: 1 on success, 0
// on failure. When the destination's backup fails the temporary file is
// removed, a transfer error is logged and the result is 0: the file is not
// done.
int finish_received_file(const char* fname, const char* fnametmp, const char* fnamecmp,
    const char* partialptr, file_entry* file, int ok_to_set_time, int overwriting_basis);
// Sets an entry's modification time (a kept partial file gets time 0).
void set_entry_modtime(file_entry* file, int64_t mtime);

// The handler main installs for SIGINT, SIGHUP and SIGTERM. After a 400 ms
// pause: the daemon listener (or a connection child not yet serving a
// module) ends with 0 on SIGTERM; while signals act at once (pending_signal
// -1), or when one is already deferred, the process ends with 20; while they
// are deferred a server or the receiver stores the signal in pending_signal
// for the I/O engine's next safe point, and any other process ends with 20.
void on_exit_signal(int sig);

// name's path in the partial directory, built in partial_path_buf, or null.
char* partial_dir_path(const char* fname);

// The receiver loop: rebuilds each file the sender sends and puts it in place.
//
// recv_files reads each request the sender echoes, opens the basis the
// generator used for its block sums, writes the new file into a temporary
// file beside the destination (or into the destination itself in place) from
// the token stream, verifies the whole-file checksum, and moves the file into
// place with its attributes or keeps it as a partial file. It reports to its
// generator over the pipe: MSG_FILE_DONE, MSG_REDO_FILE, MSG_NOT_SENT, and a
// plain 4-byte -1 at every phase end.
//
// Invariants:
// - Every block token is checked against the block count before use.
// - File data is taken only for an index the local generator requested
//   (the requested-index map, shared with the generator across the fork);
//   a batch replay keeps its own walk of the recorded requests instead.
// - A file being written is registered with the exit routine, so an exit in
//   the middle removes the temporary file (or keeps a partial file).
#pragma once

#include <cstdint>

struct file_entry;

// Returns 0 after the last phase.
int recv_files(int f_in, int f_out, char* local_name);
// 1 when the checksum matches (or nothing is written), 0 when it does not.
int receive_file_data(
    int f_in, const char* fname_r, int fd_r, int64_t size_r, const char* fname, int fd, int64_t total_size);
// Consumes one file's checksum header, tokens and checksum without writing.
void discard_file_data(int f_in, int64_t total_size);
// Creates the temporary file for fname: the descriptor, or -1.
int open_temp_file(char* fnametmp, const char* fname, file_entry* file);
void apply_delayed_updates(char* local_name);

// Batch replay: does the local generator want this index (of list list_no)?
int batch_gen_wants_ndx(int ndx, int list_no);
int batch_redo_wanted(int ndx);
void no_batched_update(int ndx, int is_redo);

// The requested-index map: anonymous shared memory created before the
// receiving side forks, one bit per file index. The generator marks an index
// before it writes the request; the receiver refuses data for any other.
// Without a map (never created) every index is accepted.
void create_requested_ndx_map();
void mark_requested_ndx(int32_t ndx);
int ndx_was_requested(int32_t ndx);
void free_requested_ndx_map();

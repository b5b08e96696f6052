// Deleting what the sender does not have (--delete and its timings).
//
// Timings: --delete-before runs run_delete_pass before the generator's walk,
// --delete-during calls delete_in_dir for each directory as the walk reaches
// it, --delete-after runs run_delete_pass after the transfer, and
// --delete-delay (delete_during 2) finds the deletions during the walk but
// only records them (remember_delayed_deletion), to carry them out after the
// transfer (run_delayed_deletions).
//
// Every listing of a destination directory and every removal goes through the
// guarded layer: names are reached beneath the destination without following
// a symbolic link (a directory link kept from before the run with
// --keep-dirlinks aside), so a directory swapped for a link is never
// descended.
//
// The delete-delay records sit in a 20480-byte buffer that spills into an
// unnamed temporary file (where the file system cannot make one, a named file
// unlinked as soon as it is made). One record is an optional
// "!" (make the item owner-writable first), the mode in lower-case hex, a
// space, the name relative to the destination and a NUL. A record may span
// two loads of the buffer when read back. When the spill file cannot be made
// or written, delete-delay turns into --delete-after (under incremental
// recursion, where that is not possible, the recorded deletions are lost);
// either way the failure is a transfer error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct file_entry;

constexpr size_t DELETE_DELAY_BUF_SIZE = 20480;

extern char* delete_delay_buf; // allocated by the generator ("delete-delay")
extern size_t delete_delay_buf_used; // bytes held
extern size_t delete_delay_read_pos; // next record when reading back
extern int delete_delay_fd; // the spill file, -1 none
extern int io_error_warned; // the I/O-error note was printed

// Deletes the entries of one destination directory that the current file
// list lacks; fbuf is a MAXPATHLEN buffer. A null fbuf only pops the
// per-directory filter state at the end of a walk.
void delete_in_dir(char* fbuf, file_entry* file, dev_t fs_dev);
// The whole-tree pass of --delete-before and --delete-after.
void run_delete_pass();

// Appends one record; 0 when the buffer could not be flushed.
int remember_delayed_deletion(const file_entry* file, const char* fname, uint16_t flags);
// The next record's mode with its name copied into fbuf (MAXPATHLEN bytes)
// and its flags in *flags_out; -1 at the end or on an error.
int read_delayed_deletion(char* fbuf, uint16_t* flags_out);
// Carries out every recorded deletion in order, then closes the spill file.
void run_delayed_deletions(char* fbuf);
// 1 on success, 0 on failure (delete-delay is then off).
int flush_delete_delay_buffer();
int open_delete_delay_file();

// Tests: frees the buffer, closes the spill file, clears the counters.
void reset_delete_pass_state();

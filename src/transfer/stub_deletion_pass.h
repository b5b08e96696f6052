// Stand-ins for the deletion of extraneous files (--delete and its timings),
// owned by the deletion work, which replaces this file. Every --delete form is
// refused at run time until then; make-way deletion (delete.h) is built.
#pragma once

#include <sys/types.h>

struct file_entry;

// Deletes what the sender does not have in one directory (null: pops the
// per-directory filter state at the end of the walk).
void delete_in_dir(char* fbuf, file_entry* file, dev_t fs_dev);
// The whole-tree deletion pass of --delete-before and --delete-after.
void run_delete_pass();
// Replays the deletions --delete-delay recorded.
void run_delayed_deletions();

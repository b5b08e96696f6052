// Stubs of the transfer engine that the protocol stream calls. The generator,
// sender and index-exchange modules build these later and replace this file.
#pragma once

struct file_list;

// The list that holds a global file index; with a tag a missing index ends the
// run (exit 2), without one the result is null.
file_list* flist_for_index(int ndx, const char* tag);
// Removes a source file the receiver confirmed ("--remove-source-files").
void successful_send(int ndx);
// Finishes hard-link groups, redoes queued files (with redo set) and frees
// finished lists.
void check_for_finished_files(int itemize_wanted, int name_log_code, int redo);

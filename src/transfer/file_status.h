// The generator's record of what its receiver reported for each file: the
// redo queue, the queue of finished hard-linked files and the
// "--remove-source-files" throttle (the queues and counters: protocol/messages.h).
#pragma once

// Books the outcome (FILE_STATUS_*) of the file with global index ndx; a
// status for a file that is not outstanding ends the run (exit 12).
void got_flist_entry_status(int status, int ndx);
// Counts one more request under --remove-source-files; from protocol 30 it
// first waits while 50 files (10 once they hold 128 KiB) are unanswered.
void wait_for_active_file_room(int ndx, int itemizing, int code);

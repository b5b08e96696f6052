// Incoming messages and the generator's feedback from its receiver.
//
// Whenever a reader of a multiplexed stream has no open data window, the next
// packet header is read and acted on here (read_a_msg): a data header opens a
// window, any other tag is a message whose payload is read at once. Each tag is
// accepted only by the roles that may receive it and only with its payload
// length; anything else ends the run with exit code 12 ("invalid
// multi-message", "multiplexing overflow", "unexpected tag"). An exit code that
// a peer sends is used only when it is a code of the exit table.
//
// The generator side keeps the redo queue, the queue of finished hard-linked
// files (a -2 ahead of an index: not transferred), the "--remove-source-files"
// throttle and the reader of its receiver's pipe.
#pragma once

#include <cstdint>

#include "runtime/containers.h"

enum { FILE_STATUS_DONE = 0, FILE_STATUS_REDO = 1, FILE_STATUS_NOT_SENT = 2 };

extern flist_ndx_list redo_queue;
extern flist_ndx_list hlink_done_queue;
extern int active_file_count; // files handed to the transfer, unanswered
extern int64_t active_byte_total; // their total size
extern int done_markers_read; // -1 markers read back from the receiver
extern int first_log_message_pending; // [1]

// Reads and handles exactly one packet header and its payload; only when no
// data window is open.
void read_a_msg();
// Handles every message left in the input ring, skipping data (before a
// process dies on an output failure, so the peer's errors are still shown).
void process_buffered_messages();
// got_flist_entry_status and wait_for_active_file_room: transfer/file_status.h.
int pop_redo_index();
int pop_hlink_index();
// Handles one message or one index from the receiver (generator only).
void read_receiver_input();
void hint_old_dirs_option(const char* text);

// Tests: empties the queues and resets the counters.
void reset_message_state();

// The sender loop: answers the generator's requests once the file list is out.
//
// For every index with item flags the generator writes, send_files echoes the
// request to the receiver; for a file whose data is wanted it first reads the
// block sums of the receiver's basis (receive_sums), maps the source file and
// runs the block matcher, which writes the token stream and the whole-file
// checksum. Phase ends are passed on; the loop ends after the last phase (1
// below protocol 29, else 2) with a final NDX_PHASE_END.
//
// Invariants:
// - A request that names data is always followed on the generator's stream
//   by a checksum set; the sender reads it even when it cannot serve the
//   file, so the stream stays in step. A request it cannot serve is answered
//   with MSG_NOT_SENT from protocol 30, never left open.
// - An entry with FLAG_TRANSFERRED is a redo: for it s2length_default is 16
//   and make_backups and append_mode are negated; they are set back at the
//   next first-time request.
#pragma once

#include <cstdint>

#include "protocol/numbers.h"

struct file_entry;

// Runs until the last phase has ended.
void send_files(int f_in, int f_out);
// Reads one checksum set; free it with free_sum_set (blocksums.h).
block_sum_header* receive_sums(int f);
// Removes the source of a file the receiver confirmed (--remove-source-files).
void successful_send(int ndx);
// Counts one created entry into stats.created by the entry's type.
void count_created_entry(const file_entry* file);

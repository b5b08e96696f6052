// The option-bit word at the head of a batch file: one bit per option that
// shapes the recorded stream, so that a replay parses the stream the way it
// was written.
//
// How to use:
//   1. Recording: write_batch_option_bits(fd) right after the batch file is
//      opened for writing, before the protocol header.
//   2. Replay: read_batch_option_bits(fd) right after the file is opened for
//      reading; apply_batch_option_bits() once the batch's protocol version
//      is known, before the protocol-dependent option adjustments.
#pragma once

#include <cstdint>

extern int32_t batch_option_bits; // [0] the word read from a replayed batch

// Bit numbers of the word.
enum : int {
    BATCH_BIT_RECURSE = 0,
    BATCH_BIT_OWNER,
    BATCH_BIT_GROUP,
    BATCH_BIT_LINKS,
    BATCH_BIT_DEVICES,
    BATCH_BIT_HARD_LINKS,
    BATCH_BIT_CHECKSUM,
    BATCH_BIT_DIRS,
    BATCH_BIT_COMPRESS,
    BATCH_BIT_ICONV,
    BATCH_BIT_ACLS,
    BATCH_BIT_XATTRS,
    BATCH_BIT_INPLACE,
    BATCH_BIT_APPEND,
    BATCH_BIT_APPEND_VERIFY,
    BATCH_BIT_COUNT,
};

// The word the current settings give (append_mode split into its two bits).
int32_t batch_option_word();
void write_batch_option_bits(int fd);
void read_batch_option_bits(int fd);
// Sets every compared option to its bit, logging each change at info MISC
// level 1; a batch that needs character-set conversion ends the run (exit 1).
void apply_batch_option_bits();

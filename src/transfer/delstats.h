// The deletion counts in the index stream: NDX_DELETION_STATS and five
// varints (regular files, directories, symbolic links, devices, specials).
#pragma once

// Writes the index (a plain 32-bit integer while a batch is read) and the
// counts of stats.deleted.
void send_deletion_stats(int f_out);
// Reads the five counts into stats.deleted; the total is their sum.
void recv_deletion_stats(int f_in);

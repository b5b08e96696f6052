// Protocol negotiation and batch stream recording.
//
// Both ends run negotiate_protocol once, right after the connection is set up
// and as a rule before buffering starts. The wire order is: the versions both
// ways (int32 each, unless the daemon greeting did it), the server's
// compatibility-flags byte (protocol 30 and later), the server's checksum seed
// (int32). A client replaying a batch runs the same routine against the batch
// file, which holds the same values in the same order (begin_batch_recording
// writes them there, then copies one direction's payload into the file).
#pragma once

void negotiate_protocol(int f_out, int f_in);
// Sets client_info and clears allow_inc_recursive when the options forbid
// incremental recursion.
void decide_inc_recursive();
// On a server, lowers protocol_version for a pre-release client.
void adjust_for_sub_protocol();
void begin_batch_recording(int fd);
void end_batch_recording();

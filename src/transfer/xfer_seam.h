// The stream services the transfer modules use from the protocol layer: the
// counted-string and block-sum-header encoders, the peer descriptor and
// payload totals, keep-alives and list forwarding, and the wire constants.
//
// With the protocol layer in the tree this header is its headers. Until then
// xfer_seam_fallback.cc provides weak stand-ins with the same byte forms on
// plain descriptors (no buffering, no multiplexing, no keep-alives), so the
// transfer modules and their tests build and run either way.
#pragma once

#include "filelist/flist_xfer.h"
#include "filelist/stream_seam.h"
#include "protocol/io.h"
#include "protocol/protocol_state.h"

#if __has_include("protocol/numbers.h")
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#else
#include <csignal>
#include <cstdint>
#define ZELBO_XFER_SEAM_FALLBACK 1

struct block_sum;

// One file's block checksums as the generator describes its basis; count,
// blength, s2length (from protocol 27) and rem travel as 32-bit integers.
struct block_sum_header {
    int64_t flength;
    block_sum* sums;
    int32_t count;
    int32_t blength;
    int32_t rem;
    int32_t s2length;
};

// A null header writes zeros for every field.
void write_block_sum_header(int fd, const block_sum_header* sum);
// 1 length byte below 128, else 2 (high byte | 0x80 first); longer than
// MAX_VSTRING_LEN ends the run (exit 2).
void send_vstring(int fd, const char* text, int len);
// Stores the text and a NUL; -1 (after an error message) when it does not fit.
int receive_vstring(int fd, char* buf, int bufsize);

constexpr int MAX_VSTRING_LEN = 32767;

extern int socket_out_fd; // [-1]
extern int64_t payload_read;
extern int64_t payload_written;
extern volatile sig_atomic_t pending_signal; // [-1]
extern int receiver_link_times; // [0]

enum { KEEPALIVE_ALLOW_FLUSH = 0x1 };
void send_keepalive_if_due(int64_t now, int flags);
int64_t monotonic_seconds();
void begin_flist_forwarding(int dir_ndx);
void end_flist_forwarding();

enum : int32_t { NDX_PHASE_END = -1, NDX_DELETION_STATS = -3 };
enum { MSG_DELETED_NAME = 101 };
#endif

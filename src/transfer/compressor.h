// History-keeping deflate compressor.
//
// Produces a raw deflate stream (RFC 1951, no zlib or gzip framing) with the
// classic deflate parameters and algorithms: a 2 x 32 KiB sliding window, hash
// chains over 3-byte strings, the fast matcher for levels 1-3 and the lazy
// matcher for levels 4-9, blocks cut when the symbol buffer fills, and for each
// block the cheapest of stored, fixed and dynamic Huffman coding. For the same
// parameters, input and flush sequence the bytes are those of the reference
// deflate implementation at levels 1-9.
//
// One flush value is added: Z_HISTORY_ONLY (7) puts the input into the window
// and the match index without emitting anything, so that data compressed later
// can refer back to bytes the receiver already has. Callers must sync-flush
// before a run of Z_HISTORY_ONLY calls and give each call output space; the
// receiver must put the same bytes into its inflate window (as stored data).
//
// The entry points mirror the zlib ones by name and result codes but take this
// module's own stream record, so they never collide with the zlib library that
// the receiving side links for inflate.
//
// How to use:
//   1. Zero a deflate_stream and call deflateInit2_(&strm, level, Z_DEFLATED,
//      -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, sizeof strm).
//   2. For each piece of input set next_in/avail_in and next_out/avail_out and
//      call deflate with a flush value; repeat while it fills the output.
//   3. deflateReset starts a new stream (level kept); deflateParams changes
//      the level; deflateEnd frees the state.
#pragma once

#include <cstdint>
#include <zlib.h> // result codes (Z_OK ...), flush values and strategies

// Flush value: enter the input into the history only, emit nothing.
constexpr int Z_HISTORY_ONLY = 7;

// Version text accepted by deflateInit2_ (the first character must match).
constexpr const char* COMPRESSOR_VERSION = "1.2.8";

struct deflate_state;

// The caller's side of a compression stream.
struct deflate_stream {
    const unsigned char* next_in; // next input byte
    unsigned avail_in; // bytes available at next_in
    uint64_t total_in; // input bytes read so far
    unsigned char* next_out; // next output byte goes here
    unsigned avail_out; // room left at next_out
    uint64_t total_out; // output bytes written so far
    const char* msg; // last error text, null when none
    deflate_state* state; // owned by the compressor
};

// Sets up a compressor. window_bits must be negative (-8..-15, raw stream;
// -8 is raised to -9); mem_level 1..9; level -1 (means 6) or 0..9; strategy
// 0..4. Z_VERSION_ERROR when the version text does not start with "1" or
// stream_size is not sizeof(deflate_stream); Z_STREAM_ERROR for a bad
// parameter; Z_MEM_ERROR when memory runs out.
int deflateInit2_(deflate_stream* strm, int level, int method, int window_bits, int mem_level, int strategy,
    const char* version, int stream_size);

// Starts a new raw stream with the same parameters (level included).
int deflateReset(deflate_stream* strm);

// New level and strategy. When input was taken and the block function or the
// strategy changes, what is buffered is first compressed as with Z_BLOCK.
int deflateParams(deflate_stream* strm, int level, int strategy);

// Compresses as much as input and output allow. flush: Z_NO_FLUSH,
// Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_FINISH, Z_BLOCK or
// Z_HISTORY_ONLY. Returns Z_OK, Z_STREAM_END (after Z_FINISH completed),
// Z_STREAM_ERROR or Z_BUF_ERROR (no progress possible).
int deflate(deflate_stream* strm, int flush);

// Frees the state; Z_DATA_ERROR when the stream was ended mid-way.
int deflateEnd(deflate_stream* strm);

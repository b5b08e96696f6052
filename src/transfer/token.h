// Token streams: one file's delta from the sender to the receiver.
//
// A file travels as literal data and block tokens (block i of the receiver's
// basis), ended by an end token. Callers see tokens as: i >= 0 block i, -1 the
// end of the file, -2 (sender only) "send the literal data so far, no token".
//
// Two encodings, chosen by compress_mode:
// - 0, the plain stream: int32 n (1..32768) and n literal bytes; int32 -(i+1)
//   for block i; int32 0 for the end.
// - 1 and 2, the compressed stream: flag bytes (TF_*). Literal data between
//   tokens is one piece of the file's continuous raw deflate stream, ended with
//   a sync flush whose closing 00 00 FF FF is not sent (the receiver puts it
//   back before the next flag), cut into frames of at most 16383 bytes. Block
//   tokens are coded as runs of consecutive blocks, relative to the previous
//   run's last token (0 at the start of each file) when that is 0..63 ahead.
//   In mode 1 the data of every matched block also enters the sender's
//   compressor history (Z_HISTORY_ONLY) and, through absorb_matched_data, the
//   receiver's inflate window as stored blocks, so both histories stay equal;
//   mode 2 leaves them out on both sides.
//
// Invariants: one compressor (sender) and one decompressor (receiver) per
// process, created on first use and reset at the start of every file, so no
// history crosses files. Run state lives from a file's first token to its end
// token. Malformed compressed input ends the process with exit code 12.
//
// The skip-compress lists (a trie of file-name suffixes and a list of wildcard
// patterns) are built once, on the first file, from "--skip-compress" and the
// module's "dont compress" words; a file that matches is sent at level 0.
//
// How to use:
//   sender:   choose_file_compression(name); send_token(...) for each token,
//             ending with token -1;
//   receiver: recv_token until it returns 0, calling absorb_matched_data for
//             the data of every block token it copies.
#pragma once

#include <cstddef>
#include <cstdint>

struct file_map;

// Flag bytes of the compressed stream.
enum : uint8_t {
    TF_END = 0x00, // end of file
    TF_ABS_TOKEN = 0x20, // int32 t: block t
    TF_ABS_RUN = 0x21, // int32 t, count low, count high: t .. t + count
    TF_DEFLATED = 0x40, // 0x40 | (n >> 8), n & 0xFF, n bytes of deflate output
    TF_REL_TOKEN = 0x80, // 0x80 + d: previous run's last token + d
    TF_REL_RUN = 0xC0, // 0xC0 + d, count low, count high
};

constexpr int32_t TOKEN_CHUNK_SIZE = 32768; // literal piece of either stream
constexpr int32_t MAX_DEFLATED_FRAME = 16383; // frame data bytes (14-bit length)
constexpr int32_t DEFLATE_BUF_SIZE = 32816; // sender buffer, receiver output buffer
constexpr int32_t MAX_TOKEN_RUN = 65536; // tokens in one run (count 0..65535)
constexpr int32_t MAX_HISTORY_PIECE = 65535; // matched data per history feed

// Node of the skip-compress suffix trie. Each level is a sibling list sorted
// by letter (as signed 8-bit values); a node ends a suffix when word_end is set.
struct suffix_node {
    suffix_node* sibling;
    suffix_node* child;
    char letter;
    char word_end;
};

extern suffix_node* suffix_trie; // [null] lower-cased suffixes that skip compression
extern char** skip_patterns; // [null] lower-cased wildcard patterns, skip_pattern_count of them
extern size_t skip_pattern_count; // [0]
extern int default_compress_level; // [-1] the run's level, set from compress_level
extern int file_compress_level; // [-1] the level of the next file

// Sender: writes one token (with the n literal bytes before it, taken from the
// window at offset) in the stream compress_mode selects. toklen is the
// matched block's length (0 for -1 and -2).
void send_token(int f, int32_t token, file_map* window, int64_t offset, int32_t n, int32_t toklen);
// Receiver: a literal length (> 0, the data at *data stays valid until the
// next call), 0 at the end of the file, or -(i + 1) for block i.
int32_t recv_token(int f, char** data);
// Receiver, compress_mode 1 only: puts a copied block's data into the inflate
// window as the sender put it into its compressor history. A receiver that
// discards the file and has no basis passes null data: len zero bytes keep
// the window the sender's length, so the stream can still be followed.
void absorb_matched_data(const char* data, int32_t len);

// The two encodings behind send_token and recv_token.
void simple_send_token(int f, int32_t token, file_map* window, int64_t offset, int32_t n);
int32_t simple_recv_token(int f, char** data);
void send_deflated_token(int f, int32_t token, file_map* window, int64_t offset, int32_t n, int32_t toklen);
int32_t recv_deflated_token(int f, char** data);

// Sender, before each file's tokens: sets file_compress_level (0 when the
// name's last element matches a skip pattern or suffix); builds the lists on
// first use. Does nothing while compression is off.
void choose_file_compression(const char* fname);
// Builds the skip lists once per process; later calls do nothing.
void set_compression();
// Scans space-separated words, lower-cased: "*" empties both lists and sets
// the default level to 0; "*.suffix" (no ".", "?" or "*" in the suffix) goes
// into the trie; any other word becomes a pattern.
void add_dont_compress_words(const char* words);
// Enters the "/"-separated words of text, lower-cased, into the suffix trie.
void add_nocompress_suffixes(const char* text);
// Adds the suffix letter + rest below *list; "[..]" adds one branch per member
// letter ("[" without a closing "]", or "[]", is a literal "[").
void add_suffix(suffix_node** list, char letter, const char* rest);

// Tests: frees the compressor, decompressor, buffers and skip lists and puts
// every token-stream global back to its start value (reset_skip_lists does
// the skip-list half).
void reset_token_state();
void reset_skip_lists();

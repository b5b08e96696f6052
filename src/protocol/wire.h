// Wire constants of the transfer protocol: message tags, file-index control
// values, compatibility-flag bits and the limits a reader checks.
//
// Byte layout, in one place:
// - Every multi-byte integer is little-endian, except the 2-byte length of a
//   counted string of 128 bytes or more and the 2-byte difference of a delta
//   file index, which go high byte first.
// - A multiplexed stream is a sequence of packets, each led by a 4-byte
//   little-endian header ((tag + MSG_TAG_OFFSET) << 24) + payload length, so in
//   bytes: len & 0xFF, (len >> 8) & 0xFF, (len >> 16) & 0xFF, tag + 7. Tag 0
//   (MSG_PAYLOAD) carries stream data; an empty data packet is a keep-alive.
// - Numeric message payloads are 4-byte little-endian integers, except
//   MSG_READ_TOTAL (8 bytes).
// - File indexes below 0 are list-control values; 0 and up name entries.
// - The server sends COMPAT_* as one byte after the versions (protocol 30 on),
//   then the 4-byte checksum seed.
#pragma once

#include <cstdint>

// Packet tags.
constexpr int MSG_TAG_OFFSET = 7;
enum msg_tag : int {
    MSG_PAYLOAD = 0, // stream data (any length; 0 = keep-alive)
    MSG_XFER_ERROR = 1, // log texts, below MAX_MSG_TEXT bytes: tags 1..8
    MSG_INFO = 2,
    MSG_ERROR = 3,
    MSG_WARNING = 4,
    MSG_SOCKET_ERROR = 5, // 5..8: receiver to its generator only
    MSG_LOG_ONLY = 6,
    MSG_CLIENT_ONLY = 7,
    MSG_UTF8_ERROR = 8,
    MSG_REDO_FILE = 9, // 4: file index
    MSG_READ_TOTAL = 10, // 8: 64-bit byte count
    MSG_IO_ERROR_FLAGS = 22, // 4: IO_ERROR_* bits
    MSG_TIMEOUT_VALUE = 33, // 4: seconds
    MSG_KEEPALIVE = 42, // 0 (accepted, never sent)
    MSG_ERROR_EXIT = 86, // 0, or 4: exit code
    MSG_FILE_DONE = 100, // 4: file index
    MSG_DELETED_NAME = 101, // name; a final NUL marks a directory
    MSG_NOT_SENT = 102, // 4: file index
};

// Text payloads (log lines, deleted names) must be shorter than this.
constexpr int MAX_MSG_TEXT = 5120;
// Payload length field of a packet header: low 24 bits.
constexpr uint32_t MSG_LEN_MASK = 0xFFFFFF;

// File-index control values.
enum : int32_t {
    NDX_PHASE_END = -1,
    NDX_LISTS_END = -2,
    NDX_DELETION_STATS = -3,
    NDX_DIR_LIST_BASE = -101, // -101 - d announces the list of directory d
};

// Compatibility-flag byte (server to client, protocol 30 and later).
enum : uint8_t {
    COMPAT_INC_RECURSIVE = 0x01,
    COMPAT_LINK_TIMES = 0x02,
    COMPAT_SAFE_LISTS = 0x08,
    COMPAT_NO_XATTR_OPTIM = 0x10,
};

// Counted strings: 1 length byte below 128, else 2 (high byte | 0x80 first).
constexpr int MAX_VSTRING_LEN = 32767;

// Block-sum header limits checked by the reader.
constexpr int32_t MAX_BLOCK_SIZE = 1 << 17; // protocol 30 and later
constexpr int32_t OLD_MAX_BLOCK_SIZE = 1 << 29; // older protocols
constexpr int32_t MAX_SUM_LENGTH = 16; // strong-sum bytes per block

// Stream ring sizes.
constexpr int IOBUF_IN_SIZE = 32768;
constexpr int IOBUF_OUT_SIZE = 65536;
constexpr int IOBUF_MSG_SIZE = 32768;

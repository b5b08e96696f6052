// File-list wire format: one entry is a transmit-flags value and the fields
// that the flags and the protocol call for, each compressed against the entry
// sent before it (name prefix, mode, time, owner, group, device). The
// remembered values live for the whole run on both sides and are never reset
// between lists, so lists are read in exactly the order they were written.
//
// The reader refuses, as protocol errors: name lengths that overflow, a
// shared prefix longer than the previous name, empty names, NUL bytes in names
// and link targets, unsafe paths, WF_LINKED on a directory, hard-link
// references that do not name an earlier hard-link candidate, hard-link keys
// of 0, bad link lengths and negative sizes.
//
// Below protocol 26 device and inode travel as 32-bit numbers; the writer
// sends per-run dense numbers for distinct (device, inode) pairs instead, so
// that inodes sharing their low 32 bits never become false hard links.
#pragma once

#include <cstdint>

struct file_entry;
struct file_list;

// Transmit flags (several bits mean different things by protocol/type).
enum : uint32_t {
    WF_TOPLEVEL = 0x0001,
    WF_MODE_REPEATED = 0x0002,
    WF_TWO_BYTES = 0x0004, // 28 and later
    WF_RDEV_REPEATED_OLD = 0x0004, // below 28
    WF_UID_REPEATED = 0x0008,
    WF_GID_REPEATED = 0x0010,
    WF_NAME_PREFIX = 0x0020,
    WF_NAME_LEN_WIDE = 0x0040,
    WF_MTIME_REPEATED = 0x0080,
    WF_MAJOR_REPEATED = 0x0100, // 28 and later, devices and specials
    WF_DIR_NOT_SCANNED = 0x0100, // 30 and later, directories
    WF_LINKED = 0x0200, // 28 and later
    WF_DEV_REPEATED_OLD = 0x0400, // 28 and 29
    WF_WITH_USER_NAME = 0x0400, // 30 and later
    WF_MINOR_BYTE_OLD = 0x0800, // 28 and 29
    WF_WITH_GROUP_NAME = 0x0800, // 30 and later
    WF_LINK_LEADER = 0x1000, // 30 and later
    WF_WITH_NSEC = 0x2000, // 31 and later
};
// Ends a list and carries the sender's io_error_flags (safe lists only).
constexpr uint32_t WF_END_WITH_IO_ERROR = 0x1004;

// Set by negotiation: incremental lists carry their own error word.
extern int safe_inc_lists;

// System 32-bit device number: major in bits 8-19, minor in 0-7 and 20-31.
inline uint32_t dev_join32(uint32_t major, uint32_t minor)
{
    return (minor & 0xFFu) | ((major & 0xFFFu) << 8) | ((minor & 0xFFF00u) << 12);
}
inline uint32_t dev_major32(uint32_t rdev)
{
    return (rdev >> 8) & 0xFFFu;
}
inline uint32_t dev_minor32(uint32_t rdev)
{
    return (rdev & 0xFFu) | ((rdev >> 12) & 0xFFF00u);
}

// Writes one entry; ndx is its position in the list, ndx_start the list's.
void send_file_entry(int f, const char* fname, const file_entry* file, const char* symlink_target,
    int symlink_len, int ndx, int ndx_start);
// Reads one entry whose flags were read already; the caller appends it.
file_entry* recv_file_entry(int f, file_list* flist, uint32_t xflags);
// Reads the flags of the next entry (one byte, or two from protocol 28); 0
// ends a list.
uint32_t read_entry_flags(int f);

// Tests: resets the compression state of both directions.
void reset_flist_wire_state();

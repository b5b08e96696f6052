// Item flags: what the generator found and will do for one entry.
//
// The low 16 bits travel with a file index from protocol 29 (2 bytes,
// little-endian), followed by a basis-type byte when ITEM_HAS_BASIS_TYPE is
// set and a counted alternate name when ITEM_HAS_ALT_NAME is set. Bits from
// 0x10000 up are internal and never sent. Bits 0x200 and 0x400 are unused.
#pragma once

#include <cstdint>

enum : uint32_t {
    ITEM_ATIME = 0x0001, // never set here; rendered when a peer sends it
    ITEM_CHANGED = 0x0002, // with XFER: the checksum differs; with LOCAL: (re)created
    ITEM_SIZE = 0x0004, // regular file: the size differs
    ITEM_TIME_UNSET = 0x0004, // symbolic link: its time could not be set
    ITEM_TIME = 0x0008,
    ITEM_PERMS = 0x0010,
    ITEM_OWNER = 0x0020,
    ITEM_GROUP = 0x0040,
    ITEM_ACL = 0x0080, // never set here
    ITEM_XATTR = 0x0100, // never set here
    ITEM_HAS_BASIS_TYPE = 0x0800,
    ITEM_HAS_ALT_NAME = 0x1000,
    ITEM_NEW = 0x2000,
    ITEM_LOCAL = 0x4000,
    ITEM_XFER = 0x8000,
    ITEM_NO_DETAIL = 0x10000, // internal: a peer below protocol 29 gave no detail
    ITEM_DELETION = 0x20000, // internal: a deletion line
    ITEM_ALT_MATCH = 0x40000, // internal: matched in an alternate basis directory
};

// Bits that make an item worth reporting on their own: all of the low 16 but
// ITEM_HAS_BASIS_TYPE, ITEM_HAS_ALT_NAME and ITEM_LOCAL.
constexpr uint32_t SIGNIFICANT_ITEM_FLAGS = 0xA7FF;

// Basis type: the byte after the item flags naming the file the generator
// made its block sums from.
enum : uint8_t {
    BASIS_ALT_DIR_LAST = 0x7F, // 0x00..0x7F: alternate basis directory n
    BASIS_DEST = 0x80,
    BASIS_PARTIAL_DIR = 0x81,
    BASIS_BACKUP = 0x82,
    BASIS_FUZZY = 0x83,
    BASIS_FUZZY_ALT_DIR = 0x84, // + j: fuzzy match below alternate directory j
};

// File entries and file lists.
//
// An entry is one block: its extra words (4 bytes each, extra word k lies k
// words before the fixed part), then the fixed part, the base name with its
// NUL and, for a symlink, the target with its NUL. The extra area is padded at
// its far end to 8 bytes so that the fixed part (which holds a pointer and the
// 64-bit modification time) stays aligned. Pointers never live in extra words:
// the sender's source directory and the relative-name cache travel as 32-bit
// handles into process tables (0 = none).
//
// Base words: word 1 (src_dir handle on the sender, depth in a received entry,
// extra_count in an unpooled entry, 0 in a local temporary listing), uid in
// uid_slot and gid in gid_slot. Optional words follow, nearest first: nsec
// (FLAG_HAS_NSEC), size_high (FLAG_SIZE64), the hard-link words (FLAG_HLINKED or
// FLAG_HL_DONE; two under incremental recursion), then at most one type block:
// device (minor, major), sum (16 bytes), dir_node (next_sibling, first_child,
// parent[, relnames]) or dir_dev (minor, major).
//
// Lists are chained oldest first; the first chained list starts at index 1
// under incremental recursion (0 otherwise) and each later list starts one
// index after the end of the previous one, leaving the gap for the directory
// whose contents it holds. A list's entries live in its pool and die with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "settings/stats.h"

struct extent_pool;

// Fixed part of an entry; the base name runs on past its declared size.
struct file_entry {
    const char* dir_name; // shared directory text, NULL at the top
    // Seconds, kept 64-bit. From protocol 30 the wire carries the whole value:
    // a time of 2^31 or later goes out as itself, where a sender with 32-bit
    // times sends it wrapped negative. Below 30 only the low 32 bits travel.
    int64_t modtime;
    uint32_t size_low; // low 32 bits of the size; backward skip in a cleared entry
    uint16_t mode; // type and permission bits, 0 for a missing entry
    uint16_t flags; // FLAG_* bits
    char base_name[1]; // NUL-terminated; a symlink's target follows its NUL
};

constexpr int FILE_STRUCT_LEN = (int)offsetof(file_entry, base_name);
constexpr int EXTRA_LEN = 4;

// FLAG_* bits of file_entry.flags (several share a value per entry type/role).
enum : uint32_t {
    FLAG_TOP_LEVEL = 0x0001, // sender/receiver directories
    FLAG_OWN_UID = 0x0001, // generator
    FLAG_TRANSFERRED = 0x0002,
    FLAG_DIR_MADE = 0x0002, // generator directories
    FLAG_UPDATING = 0x0002, // generator fuzzy lists
    FLAG_DIR_CONTENTS = 0x0004,
    FLAG_MOUNT_POINT = 0x0008,
    FLAG_HL_SKIPPED = 0x0008,
    FLAG_DUP_DIR = 0x0010,
    FLAG_DIR_ABSENT = 0x0010,
    FLAG_HLINKED = 0x0020,
    FLAG_IMPLIED = 0x0040,
    FLAG_HL_FIRST = 0x0040,
    FLAG_HL_LAST = 0x0080,
    FLAG_HL_DONE = 0x0100,
    FLAG_SIZE64 = 0x0200,
    FLAG_NO_GROUP = 0x0400,
    FLAG_MTIME_FAILED = 0x0800,
    FLAG_HAS_NSEC = 0x1000,
    FLAG_INTO_DIR_LIST = 0x10000, // make_file option only, never stored
};

// flist_create options
enum { FLIST_TEMPORARY = 0x2 };

struct file_list {
    file_list* next;
    file_list* prev; // first list: the last one; NULL for a temporary or unlinked list
    file_entry** entries;
    file_entry** sorted; // always the same array as entries
    extent_pool* pool;
    void* pool_mark;
    int32_t used, capacity;
    int32_t low, high;
    int32_t ndx_start;
    int32_t list_no;
    int32_t dir_ndx;
    int32_t pending;
    int32_t redo_count;
};

// Process-wide list state.
extern file_list* first_flist;
extern file_list* cur_flist;
extern file_list* dir_flist;
extern int flist_count;
// flist_entries_total, flist_entries_reached, flist_eof: settings/stats.h.
extern int flist_csum_len; // whole-file checksum bytes in a file list: 16 from protocol 21, else 2

// Entry layout, fixed once per process before the first entry is built (the
// protocol set-up owns these; setup_entry_layout computes the same values).
extern int extra_slot_count; // 1 + owners kept + groups kept
extern int uid_slot; // 0 = absent
extern int gid_slot; // 0 = absent
// Fixes the layout from preserve_owner / preserve_group.
void setup_entry_layout();

// Raw extra word k (1-based) of an entry.
inline uint32_t* entry_word(const file_entry* e, int k)
{
    return const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(e) - k);
}
inline char* entry_base_name(const file_entry* e)
{
    return const_cast<char*>(e->base_name);
}
inline bool entry_is_active(const file_entry* e)
{
    return e && entry_base_name(e)[0] != '\0';
}
inline bool entry_is_dir(const file_entry* e)
{
    return (e->mode & 0170000) == 0040000;
}
inline bool entry_is_reg(const file_entry* e)
{
    return (e->mode & 0170000) == 0100000;
}
inline bool entry_is_link(const file_entry* e)
{
    return (e->mode & 0170000) == 0120000;
}
inline bool entry_is_device(const file_entry* e)
{
    return (e->mode & 0170000) == 0020000 || (e->mode & 0170000) == 0060000;
}
inline bool entry_is_special(const file_entry* e)
{
    return (e->mode & 0170000) == 0140000 || (e->mode & 0170000) == 0010000;
}
// Symlink target (NUL-terminated), directly after the base name.
inline char* entry_link_target(const file_entry* e)
{
    char* b = entry_base_name(e);
    while (*b)
        b++;
    return b + 1;
}

inline int32_t entry_depth(const file_entry* e)
{
    return (int32_t)*entry_word(e, 1);
}
inline void set_entry_depth(file_entry* e, int32_t d)
{
    *entry_word(e, 1) = (uint32_t)d;
}
inline uint32_t entry_uid(const file_entry* e)
{
    return uid_slot ? *entry_word(e, uid_slot) : 0;
}
inline uint32_t entry_gid(const file_entry* e)
{
    return gid_slot ? *entry_word(e, gid_slot) : 0;
}
inline void set_entry_uid(file_entry* e, uint32_t v)
{
    if (uid_slot)
        *entry_word(e, uid_slot) = v;
}
inline void set_entry_gid(file_entry* e, uint32_t v)
{
    if (gid_slot)
        *entry_word(e, gid_slot) = v;
}

int64_t entry_size(const file_entry* e);
uint32_t entry_nsec(const file_entry* e);
// Number of hard-link words the entry carries (0, 1 or 2).
int entry_hlink_words(const file_entry* e);
int32_t entry_gnum(const file_entry* e);
void set_entry_gnum(file_entry* e, int32_t g);
int32_t entry_group_prev(const file_entry* e);
void set_entry_group_prev(file_entry* e, int32_t v);
// Type block (optional word q+1 and on); the caller knows that it exists.
uint32_t entry_rdev_major(const file_entry* e);
uint32_t entry_rdev_minor(const file_entry* e);
void set_entry_rdev(file_entry* e, uint32_t major, uint32_t minor);
unsigned char* entry_sum(const file_entry* e); // 16 bytes
// dir_node words of a sender directory in dir_flist (indexes, -1 none).
enum { DN_NEXT_SIBLING = 1, DN_FIRST_CHILD = 2, DN_PARENT = 3 };
int32_t* entry_dir_word(const file_entry* e, int which);
uint32_t* entry_relnames_word(const file_entry* e);
// dir_dev words of a received directory under incremental recursion with
// --one-file-system: the device of the destination directory, kept by the
// generator for the deletion pass of that directory.
dev_t entry_dir_dev(const file_entry* e);
void set_entry_dir_dev(file_entry* e, dev_t dev);

// Source-directory handles of the sender (word 1).
uint32_t src_dir_handle(const char* dir);
const char* src_dir_of_handle(uint32_t h);
inline const char* entry_src_dir(const file_entry* e)
{
    return src_dir_of_handle(*entry_word(e, 1));
}

// Allocates an entry block: `extras` extra words, `tail` bytes after the
// fixed part; everything zeroed. With a NULL pool the block is unpooled and
// word 1 records the extra count.
file_entry* alloc_entry(extent_pool* pool, int extras, size_t tail, const char* tag);

file_list* flist_create(int flags, const char* tag);
void flist_expand(file_list* flist, int extra);
void flist_mark_pool_end(file_list* flist);
void flist_destroy(file_list* flist);
void clear_entry(file_entry* e);
void free_unpooled_entry(file_entry* e);
// Full name into buf (MAXPATHLEN) or a rotating buffer; NULL when cleared.
char* entry_full_name(const file_entry* e, char* buf);
char* next_name_buffer();
void flist_debug_dump(const file_list* flist);
void flist_setup();
inline uint32_t mode_to_wire(uint32_t mode)
{
    return mode;
}
inline uint32_t mode_from_wire(uint32_t mode)
{
    return mode;
}
void flist_show_stats();

// The list holding a global index (a list's own directory index ndx_start-1
// belongs to it). With a tag a miss is fatal, without one it gives NULL.
file_list* flist_for_index(int ndx, const char* tag);
// Groups a received list's hard-linked entries (leaders, followers, chains);
// a stub until the hard-link groups work fills it in.
void match_hard_links(file_list* flist);

// A copy of len bytes of text (NUL added) that lives for the whole run:
// directory texts shared by entries, source directories. Never NULL.
char* keep_run_text(const char* text, size_t len);

// Tests: destroys every list and resets the process-wide list state (run
// texts are freed too).
void reset_flist_state();

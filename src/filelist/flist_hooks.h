// Stubs of the file-list module that the protocol stream calls: the entry and
// list records, the list globals, and the list readers and senders. The
// file-list module builds these later and replaces this file.
#pragma once

#include <cstdint>

// File entry: extra words lie in front of the fixed part (extra word k is k
// 32-bit words before it); base_name follows, NUL-terminated.
struct file_entry {
    const char* dir_name;
    int32_t modtime;
    uint32_t size_low;
    uint16_t mode;
    uint16_t flags;
    char base_name[1];
};

enum : uint16_t {
    FLAG_HLINKED = 0x0020,
    FLAG_SIZE64 = 0x0200,
    FLAG_HAS_NSEC = 0x1000,
};

struct file_list {
    file_list* next;
    file_list* prev;
    file_entry** entries;
    file_entry** sorted;
    void* pool;
    void* pool_mark;
    int32_t used;
    int32_t capacity;
    int32_t low;
    int32_t high;
    int32_t ndx_start;
    int32_t list_no;
    int32_t dir_ndx;
    int32_t pending;
    int32_t redo_count;
};

extern file_list* first_flist;
extern file_list* cur_flist;
extern file_list* dir_flist;
extern int flist_eof;
extern int flist_entries_total;
extern int flist_entries_reached;

// Size of an entry: size_low, plus size_high when FLAG_SIZE64 is set.
int64_t entry_size(const file_entry* file);
// Sends further incremental lists while the look-ahead is below the wanted
// value (negative: one more list).
void send_extra_file_list(int fd, int wanted_lookahead);
// Reads one list (dir index, -1 for the first), sorted and cleaned.
file_list* recv_file_list(int fd, int dir_ndx);
// Groups the list's hard-linked entries.
void match_hard_links(file_list* flist);

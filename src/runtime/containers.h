// Small containers: growable array, sparse bit set, FIFO of file indexes, and
// checked array allocation. Allocation failures end the process through
// exit_out_of_memory with the operation's name as tag; the checked allocators
// instead return null for a total of 1 GiB or more and leave the reaction to
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// Growable array; a zero-filled record is an empty list. The element size is
// given by the caller on each growth; items is owned (free() it).
struct item_list {
    void* items;
    size_t count; // elements in use
    size_t allocated; // elements allocated
};

// Returns a new, uninitialised element at the end (count grows by 1). When the
// array is full it grows by |increment| for a negative increment, to increment
// while it is smaller than that, else doubles. increment must not be 0. With
// debug FLIST at level 3 each growth is logged ("[role] expand DESC to N
// bytes, did[ not] move").
void* expand_item_list(item_list* list, size_t item_size, const char* desc, int increment);

// Sparse bit set: bit i lives in slot i / 131072, word (i % 131072) / 32, bit
// i % 32; a slot of 4096 words is allocated zeroed when it receives its first
// bit. Capacity: slot_count * 131072 bits for the maximum given at creation.
constexpr int BITBAG_SLOT_WORDS = 4096;
constexpr int BITBAG_SLOT_BITS = BITBAG_SLOT_WORDS * 32;
struct bitbag {
    uint32_t** slots;
    int slot_count;
};
bitbag* bitbag_create(int max_ndx);
// Indexes outside the capacity are ignored.
void bitbag_set_bit(bitbag* bb, int ndx);
// First set bit above `after` (pass -1 to start), -1 when none.
int bitbag_next_set_bit(bitbag* bb, int after);
// Frees the set and every slot.
void bitbag_free(bitbag* bb);

// FIFO of file indexes; a zero-filled record is an empty queue.
struct flist_ndx_item {
    flist_ndx_item* next;
    int32_t ndx;
};
struct flist_ndx_list {
    flist_ndx_item* head;
    flist_ndx_item* tail;
};
void flist_ndx_push(flist_ndx_list* lp, int ndx);
// Oldest index, -1 when empty.
int flist_ndx_pop(flist_ndx_list* lp);

// Set of 64-bit keys: open addressing with linear probing in a power-of-two
// array of bare keys (8 bytes a slot, at most half full), for sets of one key
// per file where a node per key would cost several times that. A
// zero-filled record is an empty set; slot value 0 marks a free slot, so key 0
// is kept in its own flag.
struct u64_set {
    uint64_t* slots;
    size_t size; // a power of two, or 0 before the first insert
    size_t count; // keys held, key 0 included
    bool has_zero;
};
// Adds key; true when it was not there yet.
bool u64_set_insert(u64_set* set, uint64_t key);
bool u64_set_contains(const u64_set* set, uint64_t key);
// Empties the set and frees its array.
void u64_set_clear(u64_set* set);

// Return nullptr for totals of 1 GiB or more (callers treat null as out of
// memory); realloc of nullptr is a plain allocation. A zero total still
// allocates, so null always means failure.
void* alloc_array_checked(size_t count, size_t item_size, int zero);
void* realloc_array_checked(void* ptr, size_t item_size, size_t count);

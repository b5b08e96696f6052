/*
 * Grows arrays, marks bits, queues indexes and stores 64-bit keys in plain records that hold all
 * of their state. The growable array, bit set and key set get their storage through the two
 * checked allocators, which test a total before multiplying. The containers turn a null from them
 * into a process exit, so their own callers have no failed growth to handle. There is no locking,
 * and an array growth can move the elements, so pointers into an item_list hold only until the
 * next expansion.
 */
#include "runtime/containers.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/output_words.h"

namespace {

constexpr size_t ALLOC_LIMIT = size_t(1) << 30;

bool too_large(size_t count, size_t item_size)
{
    // Dividing the limit avoids the overflow that count * item_size could produce. With 8-byte
    // items the quotient is 134217728, so that count is refused and 134217727 passes. An item size
    // above the limit gives quotient 0 and is refused for every count; item size 0 passes because
    // its total is 0.
    return item_size && count >= ALLOC_LIMIT / item_size;
}

} // namespace

void* alloc_array_checked(size_t count, size_t item_size, int zero)
{
    if (too_large(count, item_size))
        return nullptr;
    size_t bytes = count * item_size;
    // malloc(0) may return null, which a caller would take for a failure.
    if (bytes == 0)
        bytes = 1;
    return zero ? calloc(1, bytes) : malloc(bytes);
}

// On null the old block is untouched and still belongs to the caller, whether the size test or
// realloc itself refused.
void* realloc_array_checked(void* ptr, size_t item_size, size_t count)
{
    if (too_large(count, item_size))
        return nullptr;
    size_t bytes = count * item_size;
    // realloc(p, 0) frees p and returns null; keep a live block instead.
    return realloc(ptr, bytes ? bytes : 1);
}

void* expand_item_list(item_list* list, size_t item_size, const char* desc, int increment)
{
    assert(increment != 0);
    if (list->count >= list->allocated) {
        size_t old_size = list->allocated;
        size_t new_size;
        // With increment 100 the capacity runs 0, 100, 200, 400, and a capacity of 50 becomes 150.
        // With -100 it runs 0, 100, 200, 300. The value is widened before negation because the
        // lowest int has no positive counterpart in int.
        if (increment < 0)
            new_size = old_size + (size_t)(-(int64_t)increment);
        else if (old_size < (size_t)increment)
            new_size = old_size + (size_t)increment;
        else
            new_size = old_size * 2;
        // Catches a size_t sum or doubling that wrapped. It also stops an increment of 0 on an
        // empty list when asserts are compiled out, since 0 * 2 is still 0.
        if (new_size <= old_size)
            exit_buffer_overflow("expand_item_list");
        // Only the address is kept, as a number, to tell whether the block moved.
        uintptr_t old_addr;
        memcpy(&old_addr, &list->items, sizeof old_addr);
        void* grown = realloc_array_checked(list->items, item_size, new_size);
        if (!grown)
            exit_out_of_memory("expand_item_list");
        if (DEBUG_GTE(FLIST, 3)) {
            log_printf(LOGCODE_INFO, "[%s] expand %s to %s bytes, did%s move\n", role_name(), desc,
                format_num_plain((int64_t)(item_size * new_size)),
                (uintptr_t)grown == old_addr ? " not" : "");
        }
        list->items = grown;
        list->allocated = new_size;
    }
    // The address uses the count before the increment: with 5 elements of 16 bytes the result is
    // at offset 80 and count becomes 6.
    return static_cast<char*>(list->items) + item_size * list->count++;
}

bitbag* bitbag_create(int max_ndx)
{
    bitbag* bb = static_cast<bitbag*>(calloc(1, sizeof(bitbag)));
    if (!bb)
        exit_out_of_memory("bitbag_create");
    // Rounds up, so indexes 0 to max_ndx - 1 fit: 131072 gives one slot, 131073 gives two. The
    // 64-bit sum cannot overflow for a max_ndx near the top of int.
    int64_t slots = max_ndx > 0 ? ((int64_t)max_ndx + BITBAG_SLOT_BITS - 1) / BITBAG_SLOT_BITS : 0;
    bb->slot_count = (int)slots;
    // The pointers must start null, because a null slot means "no bits here" to the set, search
    // and free routines.
    bb->slots = static_cast<uint32_t**>(alloc_array_checked((size_t)slots, sizeof(uint32_t*), 1));
    if (!bb->slots)
        exit_out_of_memory("bitbag_create");
    return bb;
}

void bitbag_set_bit(bitbag* bb, int ndx)
{
    if (ndx < 0)
        return;
    int slot = ndx / BITBAG_SLOT_BITS;
    if (slot >= bb->slot_count)
        return;
    if (!bb->slots[slot]) {
        bb->slots[slot] = static_cast<uint32_t*>(alloc_array_checked(BITBAG_SLOT_WORDS, sizeof(uint32_t), 1));
        if (!bb->slots[slot])
            exit_out_of_memory("bitbag_set_bit");
    }
    // Index 131105 is slot 1, bit 33, which becomes word 1 with mask 1 << 1.
    int bit = ndx % BITBAG_SLOT_BITS;
    bb->slots[slot][bit / 32] |= uint32_t(1) << (bit % 32);
}

int bitbag_next_set_bit(bitbag* bb, int after)
{
    // Widened so that the largest int as `after` does not overflow; anything below -1 starts the
    // search at 0.
    int64_t start = (int64_t)after + 1;
    if (start < 0)
        start = 0;
    int64_t capacity = (int64_t)bb->slot_count * BITBAG_SLOT_BITS;
    if (start >= capacity)
        return -1;
    int slot = (int)(start / BITBAG_SLOT_BITS);
    int word = (int)(start % BITBAG_SLOT_BITS) / 32;
    // Hides the bits below start in the first word only. For after = 33, start is 34, word is 1
    // and the mask is 0xfffffffc; both loops restore a full mask when they advance, also when an
    // empty slot is skipped.
    uint32_t mask = ~uint32_t(0) << (start % 32);
    for (; slot < bb->slot_count; slot++, word = 0, mask = ~uint32_t(0)) {
        const uint32_t* words = bb->slots[slot];
        if (!words)
            continue;
        for (; word < BITBAG_SLOT_WORDS; word++, mask = ~uint32_t(0)) {
            uint32_t bits = words[word] & mask;
            // The zero test has to come first, as __builtin_ctz is undefined for 0.
            if (bits)
                return (slot * BITBAG_SLOT_WORDS + word) * 32 + __builtin_ctz(bits);
        }
    }
    return -1;
}

void bitbag_free(bitbag* bb)
{
    if (!bb)
        return;
    for (int i = 0; i < bb->slot_count; i++)
        free(bb->slots[i]);
    free(bb->slots);
    free(bb);
}

void flist_ndx_push(flist_ndx_list* lp, int ndx)
{
    flist_ndx_item* item = static_cast<flist_ndx_item*>(malloc(sizeof(flist_ndx_item)));
    if (!item)
        exit_out_of_memory("flist_ndx_push");
    item->next = nullptr;
    item->ndx = ndx;
    if (lp->tail)
        lp->tail->next = item;
    else
        lp->head = item;
    lp->tail = item;
}

int flist_ndx_pop(flist_ndx_list* lp)
{
    flist_ndx_item* item = lp->head;
    if (!item)
        return -1;
    int ndx = item->ndx;
    lp->head = item->next;
    // Without this the next push would link its item through a tail that has been freed.
    if (!lp->head)
        lp->tail = nullptr;
    free(item);
    return ndx;
}

namespace {

// Size must be a power of two for the mask to work. The shift leaves 32 hash bits, enough because
// the allocation limit stops the table at 2^26 slots.
size_t u64_slot(uint64_t key, size_t size)
{
    // Fibonacci hashing: keys that differ only in their low bits still spread.
    return (size_t)((key * 0x9e3779b97f4a7c15ull) >> 32) & (size - 1);
}

// Places a non-zero key known to be absent.
void u64_place(uint64_t* slots, size_t size, uint64_t key)
{
    size_t i = u64_slot(key, size);
    // Ends because the table is kept at most half full, so a free slot exists.
    while (slots[i])
        i = (i + 1) & (size - 1);
    slots[i] = key;
}

} // namespace

bool u64_set_insert(u64_set* set, uint64_t key)
{
    if (key == 0) {
        if (set->has_zero)
            return false;
        set->has_zero = true;
        set->count++;
        return true;
    }
    // Tested before the growth check, so adding a key twice never resizes the table.
    if (u64_set_contains(set, key))
        return false;
    // At size 64 the 32nd key still fits (64 > 64 is false) and the 33rd doubles the table to 128.
    // An empty set goes straight to 64 slots.
    if ((set->count + 1) * 2 > set->size) {
        size_t size = set->size ? set->size * 2 : 64;
        uint64_t* slots = (uint64_t*)alloc_array_checked(size, sizeof(uint64_t), 1);
        if (!slots)
            exit_out_of_memory("u64_set_insert");
        // Keys are placed afresh because their slot depends on the table size; a plain copy would
        // leave them where lookups do not probe.
        for (size_t i = 0; i < set->size; i++) {
            if (set->slots[i])
                u64_place(slots, size, set->slots[i]);
        }
        free(set->slots);
        set->slots = slots;
        set->size = size;
    }
    u64_place(set->slots, set->size, key);
    set->count++;
    return true;
}

bool u64_set_contains(const u64_set* set, uint64_t key)
{
    if (key == 0)
        return set->has_zero;
    if (!set->size)
        return false;
    for (size_t i = u64_slot(key, set->size);; i = (i + 1) & (set->size - 1)) {
        if (set->slots[i] == key)
            return true;
        // A free slot ends the probe run: keys are not removed singly, so an absent key cannot lie
        // beyond it.
        if (!set->slots[i])
            return false;
    }
}

void u64_set_clear(u64_set* set)
{
    free(set->slots);
    *set = u64_set {};
}

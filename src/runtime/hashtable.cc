/*
 * Open-addressing hash table that maps non-zero integer keys, 32 or 64 bits wide as chosen at
 * creation, to nodes in one flat array. A lookup hashes the key, masks the hash to a slot and
 * steps forward until it meets the key or a slot whose key is 0, which marks it free. Inserting
 * may first double the array and re-enter every node through the same lookup function. Running out
 * of memory ends the program, so callers get no error result for it.
 */
#include "runtime/hashtable.h"

#include <cstdlib>

#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/output_words.h"

namespace {

// Sizes start here and only ever double, so they stay powers of two, which the slot mask relies
// on.
constexpr int32_t HASHTABLE_MIN_SIZE = 16;

// k must be 1 to 31, since a shift by 32 is undefined.
inline uint32_t rot(uint32_t v, int k)
{
    return (v << k) | (v >> (32 - k));
}

// One-at-a-time hash over the key's 4 bytes, least significant first.
uint32_t hash32(uint32_t key)
{
    uint32_t h = 0;
    for (int i = 0; i < 4; i++) {
        h += (key >> (8 * i)) & 0xff;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Final mixing of the two key halves from a fixed start.
uint32_t hash64(uint64_t key)
{
    uint32_t a, b, c;
    a = b = c = 0xdeadbf0f;
    b += (uint32_t)(key >> 32);
    a += (uint32_t)key;
    c ^= b;
    c -= rot(b, 14);
    a ^= c;
    a -= rot(c, 11);
    b ^= a;
    b -= rot(a, 25);
    c ^= b;
    c -= rot(b, 16);
    a ^= c;
    a -= rot(c, 4);
    b ^= a;
    b -= rot(a, 14);
    c ^= b;
    c -= rot(b, 24);
    return c;
}

void* node_at(hashtable* tbl, int32_t i)
{
    // Widening before the multiplication keeps the byte offset of a large table from overflowing
    // 32 bits.
    return (char*)tbl->nodes + (size_t)i * tbl->node_size;
}

int key_bits(const hashtable* tbl)
{
    return tbl->key64 ? 64 : 32;
}

} // namespace

hashtable* hashtable_create(int32_t req, int key64)
{
    int32_t size = HASHTABLE_MIN_SIZE;
    // Rounds req up to a power of two: 100 gives 128, while 16 or less, negative values included,
    // gives 16.
    while (size < req) {
        if (size > INT32_MAX / 2)
            exit_out_of_memory("hashtable_create");
        size *= 2;
    }

    hashtable* tbl = (hashtable*)malloc(sizeof(hashtable));
    if (!tbl)
        exit_out_of_memory("hashtable_create");
    tbl->node_size = key64 ? (int32_t)sizeof(ht_node64) : (int32_t)sizeof(ht_node32);
    // Keys must start out as 0, or the probe loops would take unused slots for occupied ones.
    tbl->nodes = alloc_array_checked((size_t)size, (size_t)tbl->node_size, 1);
    if (!tbl->nodes)
        exit_out_of_memory("hashtable_create");
    tbl->size = size;
    tbl->entries = 0;
    tbl->key64 = key64 ? 1 : 0;

    if (DEBUG_GTE(HASH, 1)) {
        char buf[32];
        if (req != size)
            bounded_snprintf(buf, sizeof buf, "req: %d, ", req);
        else
            buf[0] = '\0';
        log_printf(LOGCODE_INFO, "[%s] created hashtable %lx (%ssize: %d, keys: %d-bit)\n", role_name(),
            (unsigned long)(uintptr_t)tbl, buf, size, key_bits(tbl));
    }
    return tbl;
}

void hashtable_destroy(hashtable* tbl)
{
    if (DEBUG_GTE(HASH, 1)) {
        log_printf(LOGCODE_INFO, "[%s] destroyed hashtable %lx (size: %d, keys: %d-bit)\n", role_name(),
            (unsigned long)(uintptr_t)tbl, tbl->size, key_bits(tbl));
    }
    free(tbl->nodes);
    free(tbl);
}

// With insert set, a missing key gets a node whose data this function does not set; without it the
// result is null. Node pointers last only until a later insert grows the table.
void* hashtable_node(hashtable* tbl, int64_t key, int insert)
{
    // A 32-bit table tests the truncated key, so 0x100000000 is refused there too.
    if (tbl->key64 ? key == 0 : (int32_t)key == 0) {
        log_printf(LOGCODE_ERROR, "Internal hashtable error: illegal key supplied!\n");
        exit_cleanup(EXIT_DIAGNOSTICS);
    }

    // Keeps free slots available, without which a search for an absent key would never end. With
    // 16 slots, the insert call that finds 13 entries grows the table to 32, even if its key is
    // already present.
    if (insert && tbl->entries > (int64_t)tbl->size * 3 / 4) {
        void* old_nodes = tbl->nodes;
        int32_t old_size = tbl->size;
        if (old_size > INT32_MAX / 2)
            exit_out_of_memory("hashtable_node");
        tbl->nodes = alloc_array_checked((size_t)old_size * 2, (size_t)tbl->node_size, 1);
        if (!tbl->nodes)
            exit_out_of_memory("hashtable_node");
        tbl->size = old_size * 2;
        // The re-insertions below count every entry again.
        tbl->entries = 0;

        if (DEBUG_GTE(HASH, 1)) {
            log_printf(LOGCODE_INFO, "[%s] growing hashtable %lx (size: %d, keys: %d-bit)\n", role_name(),
                (unsigned long)(uintptr_t)tbl, tbl->size, key_bits(tbl));
        }

        // These nested calls cannot grow the table again: 13 old entries are far below the new
        // limit of 24.
        for (int32_t i = old_size; i-- > 0;) {
            if (tbl->key64) {
                ht_node64* old = (ht_node64*)old_nodes + i;
                if (old->key)
                    ((ht_node64*)hashtable_node(tbl, old->key, 1))->data = old->data;
            } else {
                ht_node32* old = (ht_node32*)old_nodes + i;
                if (old->key)
                    ((ht_node32*)hashtable_node(tbl, old->key, 1))->data = old->data;
            }
        }
        free(old_nodes);
    }

    uint32_t mask = (uint32_t)tbl->size - 1;
    if (tbl->key64) {
        // The mask also wraps the step, so slot 15 of 16 is followed by slot 0.
        for (uint32_t i = hash64((uint64_t)key) & mask;; i = (i + 1) & mask) {
            ht_node64* node = (ht_node64*)node_at(tbl, (int32_t)i);
            if (node->key == key)
                return node;
            if (!node->key) {
                if (!insert)
                    return nullptr;
                node->key = key;
                tbl->entries++;
                return node;
            }
        }
    }
    // A 32-bit table works on the low 32 bits alone, so a key can never be
    // stored twice under different sign extensions.
    int32_t key32 = (int32_t)key;
    for (uint32_t i = hash32((uint32_t)key32) & mask;; i = (i + 1) & mask) {
        ht_node32* node = (ht_node32*)node_at(tbl, (int32_t)i);
        if (node->key == key32)
            return node;
        if (!node->key) {
            if (!insert)
                return nullptr;
            node->key = key32;
            tbl->entries++;
            return node;
        }
    }
}

// Hash table: non-zero integer keys mapped to one pointer each.
//
// Open addressing with linear probing in a power-of-two array of at least 16
// nodes; it only grows (doubling once it holds more than three quarters) and
// never deletes. Key 0 marks an empty node, so 0 is not a valid key. A table
// holds either 32-bit keys (compared as signed 32-bit values: a caller passes
// the sign extension of the stored key) or 64-bit keys.
#pragma once

#include <cstddef>
#include <cstdint>

// Nodes of the two key widths; the data pointer comes first in both.
struct ht_node32 {
    void* data;
    int32_t key;
};
struct ht_node64 {
    void* data;
    int64_t key;
};

struct hashtable {
    void* nodes; // zero-filled array of size nodes (owned)
    int32_t size; // a power of two, at least 16
    int32_t entries; // occupied nodes
    int32_t node_size; // sizeof(ht_node32) or sizeof(ht_node64)
    int32_t key64; // 1 for 64-bit keys
};

hashtable* hashtable_create(int32_t size, int key64);
void hashtable_destroy(hashtable* tbl);
// The node holding key (an ht_node32* or ht_node64* as the table's width
// says). Without insert: NULL when absent. With insert: a new node with a
// NULL data pointer when absent; the table may grow first, even when the key
// is present. Key 0 (its low 32 bits in a 32-bit table) is fatal.
void* hashtable_node(hashtable* tbl, int64_t key, int insert);

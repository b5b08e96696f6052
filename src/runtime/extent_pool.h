// Extent pool: many small blocks that die together.
//
// Blocks are carved from large extents, from the top of each extent
// downwards, so within one extent a later block lies at a lower address.
// Single blocks are never freed; whole extents leave only through
// extent_pool_release_before or extent_pool_delete. Whatever is left in an
// extent when a request does not fit is never used again.
//
// How to use checkpoints (one pool shared by lists that die oldest first):
//   1. when a list is complete, mark = extent_pool_checkpoint(pool, reserve);
//      every block allocated later lies below mark in the same extent or in
//      a newer one;
//   2. when that list dies, extent_pool_release_before(pool, mark) frees the
//      extents that hold only blocks allocated before mark; an extent that
//      still holds later blocks is kept.
// A checkpoint stays meaningful as long as the extent it points into exists.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    POOL_ZERO_FILL = 0x1, // new extents (and a reset newest extent) are zero-filled
    POOL_NO_ROUNDING = 0x2, // requests are not rounded to the quantum
    POOL_SIZE_INCLUDES_HEADER = 0x4, // the extent size counts the header; implies POOL_HEADER_IN_EXTENT
    POOL_HEADER_IN_EXTENT = 0x8, // the header sits at the front of the extent's allocation
    POOL_QUANTUM_POW2 = 0x10000, // set by the pool: rounding uses a mask
};

struct pool_extent {
    pool_extent* next; // the next older extent
    char* start; // first byte of the data area
    size_t avail; // bytes not yet carved; the next block ends at start + avail
    size_t released; // bytes given up by a checkpoint
};

struct extent_pool {
    size_t extent_size; // usable bytes per extent
    size_t quantum; // requests are raised to a multiple of it
    pool_extent* newest; // chain from newest to oldest
    void (*on_failure)(const char* tag); // called when a request cannot be served; may be null
    uint32_t flags; // POOL_* bits
};

// Size 0 means 32768, quantum 0 means 8. Null when the pool record itself
// cannot be allocated.
extent_pool* extent_pool_new(size_t size, size_t quantum, void (*on_failure)(const char*), uint32_t flags);
// Frees every extent and the pool; null is ignored.
void extent_pool_delete(extent_pool* pool);
// A block of len bytes (0 means one quantum), or null after on_failure(tag)
// for a request larger than an extent or a failed allocation.
void* extent_pool_alloc(extent_pool* pool, size_t len, const char* tag);
// An address below which every later block lies; when fewer than room bytes
// are left, the newest extent is closed so the next block starts a new one.
// Null when the pool has no extent yet.
void* extent_pool_checkpoint(extent_pool* pool, size_t room);
// Frees the extents older than the checkpoint's extent, and that extent
// itself (or resets it, when it is the newest) when nothing was carved from
// it after the checkpoint. Null arguments are ignored.
void extent_pool_release_before(extent_pool* pool, void* checkpoint);

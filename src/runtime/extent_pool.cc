/*
 * Serves small blocks by moving a position down through large extents, and gives memory back an
 * extent at a time. Allocation looks only at the newest extent and puts a new one in front when
 * the request does not fit, so the chain runs from newest to oldest. A checkpoint is simply the
 * current carving position; releasing finds the extent that contains it and frees what is older.
 * This works only if checkpoints come from the same pool and their extent is still in the chain.
 */
#include "runtime/extent_pool.h"

#include <cstdlib>
#include <cstring>

#include "runtime/containers.h"

namespace {

constexpr size_t POOL_DEFAULT_SIZE = 32768;
constexpr size_t POOL_DEFAULT_QUANTUM = 8;

// With quantum 8, 13 becomes (13 + 7) & ~7 = 16. With quantum 12 the mask would give wrong
// results, so the remainder is used: 13 % 12 = 1 and 13 + 11 = 24.
size_t round_to_quantum(const extent_pool* pool, size_t n)
{
    if (pool->flags & POOL_QUANTUM_POW2)
        return (n + pool->quantum - 1) & ~(pool->quantum - 1);
    size_t rem = n % pool->quantum;
    return rem ? n + (pool->quantum - rem) : n;
}

void free_extent(const extent_pool* pool, pool_extent* ext)
{
    // Here start points into the header's own allocation, so a single free covers both. Otherwise
    // the data goes first, because its address is read from the header.
    if (pool->flags & POOL_HEADER_IN_EXTENT) {
        free(ext);
    } else {
        free(ext->start);
        free(ext);
    }
}

void free_chain(const extent_pool* pool, pool_extent* ext)
{
    while (ext) {
        pool_extent* older = ext->next;
        free_extent(pool, ext);
        ext = older;
    }
}

// The callback may end the process; if it returns, the caller gets null.
void* fail(const extent_pool* pool, const char* tag)
{
    if (pool->on_failure)
        pool->on_failure(tag);
    return nullptr;
}

} // namespace

extent_pool* extent_pool_new(size_t size, size_t quantum, void (*on_failure)(const char*), uint32_t flags)
{
    extent_pool* pool = (extent_pool*)calloc(1, sizeof(extent_pool));
    if (!pool)
        return nullptr;

    if (!size)
        size = POOL_DEFAULT_SIZE;
    if (!quantum)
        quantum = POOL_DEFAULT_QUANTUM;
    if (flags & POOL_SIZE_INCLUDES_HEADER) {
        // A size no larger than the header would leave no room for data, so one quantum is used
        // instead.
        size = size > sizeof(pool_extent) ? size - sizeof(pool_extent) : quantum;
        flags |= POOL_HEADER_IN_EXTENT;
    }
    pool->quantum = quantum;
    if (quantum < 2) {
        flags |= POOL_NO_ROUNDING;
        flags &= ~POOL_QUANTUM_POW2;
    } else if (!(flags & POOL_NO_ROUNDING)) {
        // A caller's own setting of this bit is dropped and worked out again, since the mask is
        // right only for powers of two.
        flags &= ~POOL_QUANTUM_POW2;
        if (!(quantum & (quantum - 1)))
            flags |= POOL_QUANTUM_POW2;
        // Stored early because round_to_quantum reads the flags from the pool. Rounding the extent
        // size, such as 100 to 104 for quantum 8, keeps blocks carved from the top at multiples of
        // the quantum from start.
        pool->flags = flags;
        size = round_to_quantum(pool, size);
    }
    pool->extent_size = size;
    pool->on_failure = on_failure;
    pool->flags = flags;
    return pool;
}

void extent_pool_delete(extent_pool* pool)
{
    if (!pool)
        return;
    free_chain(pool, pool->newest);
    free(pool);
}

void* extent_pool_alloc(extent_pool* pool, size_t len, const char* tag)
{
    // Checked before rounding so that a huge len cannot wrap to a small one.
    if (len > pool->extent_size)
        return fail(pool, tag);
    if (!len)
        len = pool->quantum;
    else if (!(pool->flags & POOL_NO_ROUNDING))
        len = round_to_quantum(pool, len);
    // Needed for len 0 without rounding: an extent of 4 bytes cannot hold a quantum of 8.
    if (len > pool->extent_size)
        return fail(pool, tag);

    pool_extent* ext = pool->newest;
    if (!ext || ext->avail < len) {
        int zero = (pool->flags & POOL_ZERO_FILL) != 0;
        if (pool->flags & POOL_HEADER_IN_EXTENT) {
            ext = (pool_extent*)alloc_array_checked(1, sizeof(pool_extent) + pool->extent_size, zero);
            if (!ext)
                return fail(pool, tag);
            ext->start = (char*)(ext + 1);
        } else {
            char* data = (char*)alloc_array_checked(1, pool->extent_size, zero);
            if (!data)
                return fail(pool, tag);
            // This header is not zeroed even for a zero-filled pool, so every field is assigned
            // below.
            ext = (pool_extent*)malloc(sizeof(pool_extent));
            if (!ext) {
                free(data);
                return fail(pool, tag);
            }
            ext->start = data;
        }
        ext->avail = pool->extent_size;
        ext->released = 0;
        ext->next = pool->newest;
        pool->newest = ext;
    }

    // In a fresh 32768-byte extent a 16-byte block starts at offset 32752, and a 24-byte one after
    // it at 32728.
    ext->avail -= len;
    return ext->start + ext->avail;
}

void* extent_pool_checkpoint(extent_pool* pool, size_t room)
{
    pool_extent* ext = pool->newest;
    if (!ext)
        return nullptr;
    if (ext->avail < room) {
        // Closing the extent moves the position down to start, which becomes the checkpoint; any
        // later block then needs a new extent.
        ext->released += ext->avail;
        ext->avail = 0;
    }
    return ext->start + ext->avail;
}

void extent_pool_release_before(extent_pool* pool, void* checkpoint)
{
    if (!pool || !checkpoint)
        return;

    // Addresses of different allocations are compared as integers.
    uintptr_t addr = (uintptr_t)checkpoint;
    pool_extent* newer = nullptr;
    pool_extent* ext = pool->newest;
    for (; ext; newer = ext, ext = ext->next) {
        uintptr_t start = (uintptr_t)ext->start;
        if (addr >= start && addr < start + pool->extent_size)
            break;
    }
    if (!ext)
        return;

    // Every allocation lowers avail by at least one byte, so an unchanged position proves that
    // nothing was carved since the checkpoint.
    if (addr != (uintptr_t)(ext->start + ext->avail)) {
        // Blocks carved after the checkpoint live here: keep the extent.
        free_chain(pool, ext->next);
        ext->next = nullptr;
    } else if (!newer) {
        // Only the carved part can be dirty: with avail 32728 of 32768, the top 40 bytes are
        // cleared.
        if (pool->flags & POOL_ZERO_FILL)
            memset(ext->start + ext->avail, 0, pool->extent_size - ext->avail);
        ext->avail = pool->extent_size;
        ext->released = 0;
        free_chain(pool, ext->next);
        ext->next = nullptr;
    } else {
        // Detached before freeing, so the surviving chain ends at the newer extent and holds no
        // pointer to freed memory.
        newer->next = nullptr;
        free_chain(pool, ext);
    }
}

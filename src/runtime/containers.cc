#include "runtime/containers.h"

#include <cstdlib>

// Temporary minimal versions; replaced by the full containers.
void* alloc_array_checked(size_t count, size_t item_size, int zero)
{
    if (item_size && count >= (size_t(1) << 30) / item_size)
        return nullptr;
    size_t bytes = count * item_size;
    if (bytes == 0)
        bytes = 1;
    return zero ? calloc(1, bytes) : malloc(bytes);
}

void* realloc_array_checked(void* ptr, size_t item_size, size_t count)
{
    if (item_size && count >= (size_t(1) << 30) / item_size)
        return nullptr;
    size_t bytes = count * item_size;
    return realloc(ptr, bytes ? bytes : 1);
}

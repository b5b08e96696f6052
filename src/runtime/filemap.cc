/*
 * Serves random byte ranges of an open file from a single heap buffer. map_file fixes the
 * preferred window size, and map_ptr either answers from the bytes already held or picks a new
 * window, grows the buffer, shifts the overlap down and reads the rest. Every call shares the
 * state in file_map, so a returned pointer lasts only until the next call.
 */
#include "runtime/filemap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace {

constexpr int64_t ALIGN_BOUNDARY = 1024;

int64_t align_up(int64_t n)
{
    // Works because the boundary is a power of two: 1500 + 1023 = 2523, and clearing the low ten
    // bits gives 2048.
    return (n + ALIGN_BOUNDARY - 1) & ~(ALIGN_BOUNDARY - 1);
}

} // namespace

file_map* map_file(int fd, int64_t file_size, int32_t read_size, int32_t block_len)
{
    // Zeroed memory means an empty window and an fd_position of 0, so the descriptor must stand at
    // the start of the file.
    file_map* map = (file_map*)calloc(1, sizeof(file_map));
    if (!map)
        exit_out_of_memory("map_file");

    // Computed in 64 bits so rounding cannot wrap: read_size 3000 with block_len 700 becomes 3500,
    // then 4096.
    int64_t window = read_size;
    if (block_len > 0 && window % block_len)
        window += block_len - window % block_len;
    window = align_up(window);
    if (window > INT32_MAX - ALIGN_BOUNDARY + 1)
        exit_buffer_overflow("map_file");

    map->fd = fd;
    map->file_size = file_size;
    map->default_window = (int32_t)window;
    return map;
}

char* map_ptr(file_map* map, int64_t offset, int32_t len)
{
    if (len == 0)
        return nullptr;
    if (len < 0) {
        log_printf(LOGCODE_ERROR, "invalid len passed to map_ptr: %ld\n", (long)len);
        exit_cleanup(EXIT_FILE_IO);
    }

    if (offset >= map->window_start && offset + len <= map->window_start + map->window_len)
        return map->buffer + (offset - map->window_start);

    // Offset 5000 gives a fudge of 904 and a window start of 4096, so need must also cover those
    // 904 leading bytes.
    int64_t fudge = offset & (ALIGN_BOUNDARY - 1);
    int64_t window_start = offset - fudge;
    int64_t need = len + fudge;
    int64_t window_size = map->default_window;
    if (window_start + window_size > map->file_size)
        window_size = map->file_size - window_start;
    if (window_size < need) {
        // Round the window up to the alignment, but not past the end of the
        // file: reading beyond it would record a short read on a file that
        // did not shrink.
        window_size = align_up(need);
        if (window_start + window_size > map->file_size)
            window_size = need > map->file_size - window_start ? need : map->file_size - window_start;
    }
    if (window_size > INT32_MAX)
        exit_buffer_overflow("map_ptr");

    if (window_size > map->buffer_size) {
        char* grown = (char*)realloc_array_checked(map->buffer, 1, (size_t)window_size);
        if (!grown)
            exit_out_of_memory("map_ptr");
        map->buffer = grown;
        map->buffer_size = (int32_t)window_size;
    }

    int64_t read_start, read_offset;
    int64_t old_end = map->window_start + map->window_len;
    // Reuse needs the new window to start inside the old one and reach at least its end. Sliding
    // from 0..4096 to 2048..6144 keeps 2048 bytes and reads from 4096.
    if (window_start >= map->window_start && window_start < old_end
        && window_start + window_size >= old_end) {
        read_start = old_end;
        read_offset = old_end - window_start;
        memmove(map->buffer, map->buffer + (window_start - map->window_start), read_offset);
    } else {
        read_start = window_start;
        read_offset = 0;
    }
    int64_t read_size = window_size - read_offset;
    if (read_size <= 0) {
        log_printf(LOGCODE_ERROR, "invalid read_size of %ld in map_ptr\n", (long)read_size);
        exit_cleanup(EXIT_FILE_IO);
    }

    // Sequential reads skip the seek, which relies on nobody else moving the descriptor's
    // position.
    if (map->fd_position != read_start) {
        int64_t pos = lseek(map->fd, read_start, SEEK_SET);
        if (pos != read_start) {
            int errnum = errno;
            char reached[32], wanted[32];
            bounded_snprintf(reached, sizeof reached, "%lld", (long long)pos);
            bounded_snprintf(wanted, sizeof wanted, "%lld", (long long)read_start);
            log_syserr(LOGCODE_ERROR, errnum, "lseek returned %s, not %s", reached, wanted);
            exit_cleanup(EXIT_FILE_IO);
        }
        map->fd_position = read_start;
    }

    // Recorded at full size before reading, since a short read is filled with zeros.
    map->window_start = window_start;
    map->window_len = (int32_t)window_size;

    char* dest = map->buffer + read_offset;
    while (read_size > 0) {
        ssize_t got = read(map->fd, dest, (size_t)read_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (!map->read_status)
                map->read_status = got ? errno : ENODATA;
            // The file changed under us: the best we can give is zeros.
            memset(dest, 0, (size_t)read_size);
            break;
        }
        map->fd_position += got;
        dest += got;
        read_size -= got;
    }

    return map->buffer + fudge;
}

int release_file_map(file_map* map)
{
    free(map->buffer);
    // Must be read before the struct is wiped.
    int status = map->read_status;
    memset(map, 0, sizeof *map);
    free(map);
    return status;
}

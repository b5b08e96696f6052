/*
 * Describes an open basis file to the peer as a header followed by per-block sums, and can copy
 * the same bytes to a second descriptor in that single pass. The sizes are chosen first, the
 * header goes out next, and the mapped file is then walked block by block. A failing copy does not
 * interrupt the sums; it is remembered and reported at the end.
 */
#include "transfer/blocksums.h"

#include <cerrno>
#include <cstdlib>

#include "protocol/engine.h"
#include "runtime/checksum.h"
#include "runtime/filemap.h"
#include "runtime/fileutil.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "transfer/xfer_seam.h"

void choose_block_sizes(block_sum_header* sum, int64_t len)
{
    int32_t count = 0, blength = 0, rem = 0, s2length = 0;
    compute_block_sizes(len, &count, &blength, &rem, &s2length);
    // Stored before the length test, so a negative len leaves -1 here and the other fields
    // untouched.
    sum->count = count;
    if (len < 0)
        return;
    sum->flength = len;
    sum->blength = blength;
    sum->rem = rem;
    sum->s2length = s2length;
    if (count && DEBUG_GTE(DELTASUM, 2))
        log_printf(LOGCODE_INFO, "count=%lld rem=%ld blength=%ld s2length=%d flength=%lld\n",
            (long long)count, (long)rem, (long)blength, (int)s2length, (long long)len);
}

int send_block_sums(int fd, int64_t len, int f_out, int copy_fd)
{
    block_sum_header sum = {};
    choose_block_sizes(&sum, len);
    if (sum.count < 0)
        return -1;

    write_block_sum_header(f_out, &sum);
    // When appending, the header alone is sent. With a copy descriptor the loop must still run to
    // fill the backup, but it skips the sums.
    if (append_mode > 0 && copy_fd == -1)
        return 0;

    file_map* map = len > 0 ? map_file(fd, len, BLOCK_SUMS_READ_SIZE, sum.blength) : nullptr;
    int copy_failed = 0;
    int copy_errno = 0;
    int64_t offset = 0;
    int64_t remaining = len;
    for (int32_t i = 0; i < sum.count; i++) {
        // The last block may be short: 1500 bytes with blength 700 are read as 700, 700 and 100.
        int32_t n = remaining < sum.blength ? (int32_t)remaining : sum.blength;
        const char* data = map_ptr(map, offset, n);
        remaining -= n;
        if (copy_fd != -1 && !copy_failed) {
            // A backup that silently lost data would be worse than none:
            // every write is checked and the first failure kept.
            if (write_fully(copy_fd, data, (size_t)n) != (ssize_t)n) {
                copy_failed = 1;
                copy_errno = errno;
            }
        }
        if (copy_fd != -1 && append_mode > 0) {
            offset += n;
            continue;
        }
        uint32_t sum1 = get_rolling_checksum(data, n);
        unsigned char sum2[SUM_LENGTH];
        get_checksum2(data, n, sum2);
        if (DEBUG_GTE(DELTASUM, 3))
            log_printf(LOGCODE_INFO, "chunk[%lld] offset=%lld len=%ld sum1=%08lx\n", (long long)i,
                (long long)offset, (long)n, (unsigned long)sum1);
        write_int32(f_out, (int32_t)sum1);
        // Just the first s2length bytes of the digest are sent, the length announced in the
        // header.
        write_bytes(f_out, (const char*)sum2, (size_t)sum.s2length);
        offset += n;
        // Large blocks give few sum bytes per MiB of basis read.
        keepalive_while_busy(n);
    }

    if (map) {
        int status = release_file_map(map);
        // A nonzero status marks the copy as failed even if each write succeeded; an earlier write
        // error keeps precedence.
        if (copy_fd != -1 && status && !copy_failed) {
            copy_failed = 1;
            copy_errno = status;
        }
    }
    if (copy_failed) {
        // Calls made since the failure may have changed errno, so the saved value is put back for
        // the caller's message.
        errno = copy_errno;
        return 1;
    }
    return 0;
}

int send_block_sums_with_backup(int fd, int64_t len, int f_out, int copy_fd, const char* backup_name)
{
    int r = send_block_sums(fd, len, f_out, copy_fd);
    if (r == 1)
        log_syserr(LOGCODE_XFER_ERROR, errno, "write failed on %s", full_fname(backup_name));
    return r;
}

void free_sum_set(block_sum_header* sum)
{
    if (!sum)
        return;
    free(sum->sums);
    free(sum);
}

/*
 * Turns the peer's stream of items and tokens into updated files. recv_files reads one item at a
 * time, picks a basis file and an output, and has receive_file_data merge literal bytes with basis
 * blocks and check the result; then it renames, keeps or drops the output and reports to the
 * generator by message. File data in the stream has to be read to its end even when it is
 * unwanted, or the next item would be read from the middle of it. When a batch is replayed,
 * recorded items are also matched against the local generator's requests and a queue of failed
 * files.
 */
#include "transfer/receiver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/make_file.h"
#include "filter/filter.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/checksum.h"
#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/filemap.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "settings/stats.h"
#include "transfer/attrs.h"
#include "transfer/blocksums.h"
#include "transfer/exchange.h"
#include "transfer/fileio.h"
#include "transfer/finish.h"
#include "transfer/item_output.h"
#include "transfer/itemflags.h"
#include "transfer/match.h"
#include "transfer/progress.h"
#include "transfer/sender.h"
#include "transfer/tempname.h"
#include "transfer/token.h"

// Set per file by set_redo_state; decides which batch queue is asked and whether a failed check is
// a warning or an error.
static int receiving_redo;
// Nonzero when the output is written in place and the basis is that same file or its backup, so a
// block at an unchanged offset need not be written.
static int output_is_basis;
// Bits are positions within cur_flist, not transfer indexes: ndx_start is subtracted when one is
// set and added back when it is reported. Null when updates are not delayed.
static bitbag* delayed_files;
// Indexes that failed their check during a batch replay, pushed by recv_files and popped by
// batch_redo_wanted.
static flist_ndx_list batch_redo_list;

// One bit per possible file index (0 .. INT32_MAX). MAP_NORESERVE: only the
// pages that hold marked bits are ever backed by memory.
static constexpr size_t REQUESTED_MAP_BYTES = ((size_t)1 << 31) / 8;
// Null means that no record is kept, and ndx_was_requested then accepts every index.
static unsigned char* requested_map;

// The mapping is shared and anonymous, so it stays common to parent and child across a fork; for
// marks to pass between processes it has to exist before they split.
void create_requested_ndx_map()
{
    // A second call keeps the map and the marks already in it.
    if (requested_map)
        return;
    void* p = mmap(nullptr, REQUESTED_MAP_BYTES, PROT_READ | PROT_WRITE,
        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not a null pointer.
    if (p == MAP_FAILED)
        exit_out_of_memory("create_requested_ndx_map");
    requested_map = (unsigned char*)p;
}

// Eight indexes share a byte: index 13 sets bit 5 of byte 1. Without a map, or for a negative
// index, nothing is recorded.
void mark_requested_ndx(int32_t ndx)
{
    if (requested_map && ndx >= 0)
        requested_map[(uint32_t)ndx >> 3] |= (unsigned char)(1u << (ndx & 7));
}

// Reading a mark does not clear it, so a file sent a second time for the redo still passes.
int ndx_was_requested(int32_t ndx)
{
    if (!requested_map)
        return 1;
    // Converted to unsigned, a negative index would point past the end of the map.
    if (ndx < 0)
        return 0;
    return (requested_map[(uint32_t)ndx >> 3] >> (ndx & 7)) & 1;
}

void free_requested_ndx_map()
{
    if (requested_map)
        munmap(requested_map, REQUESTED_MAP_BYTES);
    // Back to null, so that a later create makes a new map and lookups do not touch unmapped
    // memory.
    requested_map = nullptr;
}

// Call it straight after the failed write, while errno still holds the cause. It does not return,
// so callers need no error path of their own.
[[noreturn]] static void write_failed(const char* fname)
{
    log_syserr(LOGCODE_XFER_ERROR, errno, "write failed on %s", full_fname(fname));
    exit_cleanup(EXIT_FILE_IO);
}

// want is the absolute position expected in both modes; step is used only for the relative seek. A
// relative move thus also checks where the descriptor stood: from 1400, a step of 700 must land on
// 2100, or the process exits.
static void seek_to(int fd, int64_t want, int whence_from_current, int64_t step, const char* fname)
{
    off_t got = whence_from_current ? lseek(fd, (off_t)step, SEEK_CUR) : lseek(fd, (off_t)want, SEEK_SET);
    if (got != (off_t)want) {
        log_syserr(LOGCODE_ERROR, errno, "lseek of %s returned %s, not %s", full_fname(fname),
            format_big_int((int64_t)got, 0, nullptr), format_big_int(want, 0, nullptr));
        exit_cleanup(EXIT_FILE_IO);
    }
}

// Returns 1 when the whole-file checksum matches and 0 when it does not; with fd below 0 nothing
// is written and the answer is 1 without a comparison. A failed write or seek, or a bad block
// token, ends the process instead of returning.
int receive_file_data(
    int f_in, const char* fname_r, int fd_r, int64_t size_r, const char* fname, int fd, int64_t total_size)
{
    block_sum_header sum {};
    read_block_sum_header(f_in, &sum);

    file_map* mapbuf = nullptr;
    // An empty or absent basis leaves mapbuf null; block tokens then only advance the offset and
    // the counters.
    if (fd_r >= 0 && size_r > 0) {
        // The window is two blocks, held between 16384 and INT32_MAX / 2: blocks of 700 bytes give
        // 1400, raised to 16384. The product is taken in 64 bits so that a large block length
        // cannot overflow it.
        int64_t read_size = (int64_t)sum.blength * 2;
        if (read_size < 16384)
            read_size = 16384;
        if (read_size > INT32_MAX / 2)
            read_size = INT32_MAX / 2;
        mapbuf = map_file(fd_r, size_r, (int32_t)read_size, sum.blength);
        if (DEBUG_GTE(DELTASUM, 2))
            log_printf(
                LOGCODE_INFO, "recv mapped %s of size %s\n", fname_r, format_big_int(size_r, 0, nullptr));
    }

    // Started before the append step, because the data already in the file may have to go into the
    // sum first.
    sum_stream_begin_sized(checksum_seed, total_size);
    int64_t offset = 0;

    if (append_mode > 0) {
        // Length described by the block header, whose last block may be short: 3 blocks of 700
        // with a remainder of 100 give 2100 - 600 = 1500.
        int64_t covered = (int64_t)sum.count * sum.blength;
        if (sum.rem)
            covered -= sum.blength - sum.rem;
        // Only mode 2 reads the existing data into the checksum; in mode 1 the final comparison
        // covers just the bytes that follow it.
        if (append_mode == 2 && mapbuf) {
            for (int64_t j = 0; j < covered; j += MATCH_CHUNK_SIZE) {
                int32_t n1 = covered - j < MATCH_CHUNK_SIZE ? (int32_t)(covered - j) : MATCH_CHUNK_SIZE;
                if (INFO_GTE(PROGRESS, 1))
                    update_progress(j, total_size);
                sum_stream_update(map_ptr(mapbuf, j, n1), n1);
            }
        }
        // Output continues after the data that is already there, so both the counter and the
        // descriptor move to that point.
        offset = covered;
        if (fd >= 0)
            seek_to(fd, offset, 0, 0, fname);
    }

    char* data;
    int32_t i;
    // A positive token is that many literal bytes at data, a negative one names a basis block, and
    // zero ends the file.
    while ((i = recv_token(f_in, &data)) != 0) {
        if (INFO_GTE(PROGRESS, 1))
            update_progress(offset, total_size);
        if (keepalive_interval)
            send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH | KEEPALIVE_ACTIVE_RECEIVER);
        if (i > 0) {
            if (DEBUG_GTE(DELTASUM, 3))
                log_printf(LOGCODE_INFO, "data recv %d at %s\n", i, format_big_int(offset, 0, nullptr));
            stats.literal_bytes += i;
            literal_data_received = 1;
            sum_stream_update(data, i);
            if (fd >= 0 && write_file(fd, data, i) != i)
                write_failed(fname);
            offset += i;
            continue;
        }

        // Block tokens come from the peer: range-check in 64 bits first.
        int64_t blk = -(int64_t)i - 1;
        // Token -1 is block 0 and token -5 is block 4. With a count of 0 no block token is valid.
        if (blk < 0 || blk >= sum.count) {
            log_printf(LOGCODE_ERROR, "Invalid block token %d [%s]\n", (int)blk, role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        int64_t offset2 = blk * sum.blength;
        int32_t len = sum.blength;
        // Only the last block can be short: with 3 blocks of 700 and a remainder of 100, block 2
        // starts at 1400 and is 100 bytes long.
        if (blk == sum.count - 1 && sum.rem != 0)
            len = sum.rem;
        stats.matched_bytes += len;
        if (DEBUG_GTE(DELTASUM, 3))
            log_printf(LOGCODE_INFO, "chunk[%d] of size %ld at %s offset=%s%s\n", (int)blk, (long)len,
                format_big_int(offset2, 0, nullptr), format_big_int(offset, 0, nullptr),
                output_is_basis && offset == offset2 ? " (seek)" : "");
        const char* map = nullptr;
        if (mapbuf) {
            map = map_ptr(mapbuf, offset2, len);
            // Matched bytes must enter the checksum in their place between the literals, even when
            // the block is not rewritten, or the final comparison would fail.
            absorb_matched_data(map, len);
            sum_stream_update(map, len);
        }
        // Buffered output belongs before this block, so it is flushed before the position moves;
        // otherwise it would land after the gap.
        if (output_is_basis && offset == offset2 && fd >= 0) {
            // The block is already in place: step over it.
            if (flush_write_buffer(fd) < 0)
                write_failed(fname);
            seek_to(fd, offset + len, 1, len, fname);
        } else if (fd >= 0 && map) {
            if (write_file(fd, map, len) != len)
                write_failed(fname);
        }
        offset += len;
    }

    if (fd >= 0 && flush_write_buffer(fd) < 0)
        write_failed(fname);
    // An in-place file may have been longer than its new contents: 5000 bytes updated to 3200
    // would keep 1800 old ones at its end. A failure here is logged but does not stop the
    // transfer.
    if (inplace && fd >= 0) {
        if (guarded_ftruncate(fd, offset) < 0)
            log_syserr(LOGCODE_XFER_ERROR, errno, "ftruncate failed on %s", full_fname(fname));
    }
    if (INFO_GTE(PROGRESS, 1))
        finish_file_progress(total_size);
    if (fd >= 0 && offset > 0 && finish_sparse_file(fd, offset) != 0)
        write_failed(fname);

    unsigned char file_sum1[SUM_LENGTH];
    // The read and the comparison below both use checksum_len bytes, so the computed sum must have
    // exactly that length.
    if (sum_stream_finish(file_sum1) != checksum_len)
        exit_buffer_overflow("checksum_len");
    if (mapbuf)
        release_file_map(mapbuf);

    // The peer's sum ends each file's data and is read even if there is no output, to leave the
    // stream at the next item.
    read_bytes(f_in, (char*)last_file_sum, (size_t)checksum_len);
    if (DEBUG_GTE(DELTASUM, 2))
        log_printf(LOGCODE_INFO, "got file_sum\n");
    if (fd < 0)
        return 1;
    return memcmp(file_sum1, last_file_sum, (size_t)checksum_len) == 0 ? 1 : 0;
}

// Reads the block header, all tokens and the closing sum without a basis or an output. The bytes
// still count in the transfer statistics.
void discard_file_data(int f_in, int64_t total_size)
{
    receive_file_data(f_in, nullptr, -1, 0, nullptr, -1, total_size);
}

// Fills fnametmp, which the caller needs later for the rename or unlink, and returns a descriptor
// or -1. Owner write is added so that a read-only entry can be written, and group and other bits
// are held back: mode 0444 is created as 0600.
int open_temp_file(char* fnametmp, const char* fname, file_entry* file)
{
    if (!make_temp_name(fnametmp, fname, 0))
        return -1;
    mode_t perms = (mode_t)(file->mode | S_IWUSR);
    if (am_root < 0)
        perms |= S_IRUSR;
    int fd = guarded_mkstemp(fnametmp, perms & 0700);
    if (fd < 0)
        log_syserr(LOGCODE_XFER_ERROR, errno, "mkstemp %s failed", full_fname(fnametmp));
    return fd;
}

// An index below the current list's start stands for the directory that the list belongs to. With
// ndx_start 101, index 105 is entry 4, while 100 gives the entry at dir_ndx in dir_flist.
static file_entry* entry_of(int ndx)
{
    if (ndx - cur_flist->ndx_start >= 0)
        return cur_flist->entries[ndx - cur_flist->ndx_start];
    return dir_flist->entries[cur_flist->dir_ndx];
}

// Moves the verified files from their partial directories to their final names. A file whose
// backup or rename fails is skipped, stays where it is, and does not stop the others.
void apply_delayed_updates(char* local_name)
{
    if (!delayed_files)
        return;
    char namebuf[MAXPATHLEN];
    // The search goes on after the given position, so -1 makes it begin at bit 0; a negative
    // result ends it.
    for (int ndx = -1; (ndx = bitbag_next_set_bit(delayed_files, ndx)) >= 0;) {
        file_entry* file = cur_flist->entries[ndx];
        const char* fname = local_name ? local_name : entry_full_name(file, namebuf);
        char* partialptr = partial_dir_path(fname);
        if (!partialptr)
            continue;
        if (make_backups > 0 && make_backup_hook && !make_backup_hook(fname, 1))
            continue;
        if (DEBUG_GTE(RECV, 1))
            log_printf(LOGCODE_INFO, "renaming %s to %s\n", partialptr, fname);
        if (guarded_rename(partialptr, fname) < 0) {
            log_syserr(
                LOGCODE_XFER_ERROR, errno, "rename failed for %s (from %s)", full_fname(fname), partialptr);
            continue;
        }
        // recv_files sent nothing for a delayed file, so the generator hears of it here, once it
        // has its final name.
        if (remove_source_files || (preserve_hard_links && (file->flags & FLAG_HLINKED)))
            send_msg_int(MSG_FILE_DONE, ndx + cur_flist->ndx_start);
        // Comes after the rename, since a directory cannot be removed while the file is still in
        // it.
        make_or_remove_partial_dir(partialptr, 0);
    }
}

// Batch replay: the local generator's requests arrive on a pipe as plain
// 32-bit values, ascending within each list, negative at list and phase ends.
static int batch_next_wanted = -1;
// List ends read from the pipe so far, compared with list_no; used only with incremental
// recursion.
static int batch_lists_ended;
// Set by the first negative value when there is a single list; the pipe is not read again after
// that.
static int batch_requests_ended;

// Steps through two ascending sequences together. If the pipe holds 3, 5, 9, asking for 5 reports
// 3 as missing from the batch and returns 1; asking for 7 then reads 9, returns 0 and keeps 9 for
// a later call. Callers must therefore ask in ascending order.
int batch_gen_wants_ndx(int ndx, int list_no)
{
    if (batch_requests_ended)
        return 0;
    // The read below can block on the generator, which may itself be waiting for messages still
    // buffered here.
    flush_output(FLUSH_NORMAL);
    while (batch_next_wanted < ndx) {
        // The end of this list has already been read, so it holds no further request, and reading
        // on would wait for those of a later list.
        if (inc_recursive && batch_lists_ended >= list_no)
            return 0;
        // The generator asked for this index, but the batch has already moved past it.
        if (batch_next_wanted >= 0)
            no_batched_update(batch_next_wanted, 0);
        batch_next_wanted = read_int32(batch_request_pipe_fd);
        if (batch_next_wanted < 0) {
            if (!inc_recursive) {
                batch_requests_ended = 1;
                return 0;
            }
            // The value stays negative, so the loop continues and its first test decides whether
            // to read on.
            batch_lists_ended++;
        }
    }
    if (batch_next_wanted == ndx) {
        // Marks the request as used, so that the next call reads a new one.
        batch_next_wanted = -1;
        return 1;
    }
    return 0;
}

// An index popped from the queue but not yet reached by the batch, or -1 when none is held.
static int batch_next_redo = -1;

// Works like batch_gen_wants_ndx, but on the local queue of failed files. An index beyond the
// remaining files, such as INT32_MAX, matches none of them and so reports and empties the queue.
int batch_redo_wanted(int ndx)
{
    while (batch_next_redo < ndx) {
        if (batch_next_redo >= 0)
            no_batched_update(batch_next_redo, 1);
        batch_next_redo = flist_ndx_pop(&batch_redo_list);
        if (batch_next_redo < 0)
            return 0;
    }
    if (batch_next_redo == ndx) {
        batch_next_redo = -1;
        return 1;
    }
    return 0;
}

// The list is looked up from the index, because a request being reported need not belong to the
// current list.
void no_batched_update(int ndx, int is_redo)
{
    file_list* flist = flist_for_index(ndx, "no_batched_update");
    file_entry* file = flist->entries[ndx - flist->ndx_start];
    char namebuf[MAXPATHLEN];
    log_printf(LOGCODE_XFER_ERROR, "(No batched update for%s \"%s\")\n", is_redo ? " resend of" : "",
        entry_full_name(file, namebuf));
    if (inc_recursive && !dry_run) {
        send_msg_int(MSG_NOT_SENT, ndx);
        // The generator finishes the list only once it hears of every
        // request, and this process may next wait on the generator's pipe.
        flush_output(FLUSH_NORMAL);
    }
}

// With --remove-source-files the generator waits for room until each request
// is answered, so a file that failed here is reported too; so is a
// hard-linked file, whose group's waiting members are then given another
// member to carry their data.
static void tell_not_sent(int ndx, const file_entry* file)
{
    if (inc_recursive || remove_source_files || (preserve_hard_links && (file->flags & FLAG_HLINKED)))
        send_msg_int(MSG_NOT_SENT, ndx);
}

// A file already flagged FLAG_TRANSFERRED is on its second attempt. It gets 16-byte block sums
// instead of 2, and settings are switched off by negation, which keeps their values: append_mode 2
// becomes -2, fails the "> 0" tests, and returns to 2 at the next unflagged file.
static void set_redo_state(const file_entry* file)
{
    const bool redo = file->flags & FLAG_TRANSFERRED;
    // A length other than 2 means that the redo settings are in force; if that already suits this
    // file, a flip would undo them.
    if (redo == (s2length_default != 2))
        return;
    // Entering the redo and leaving it flip the same settings.
    if (keep_partial && !partial_dir)
        make_backups = -make_backups;
    if (append_mode)
        sparse_files = -sparse_files;
    append_mode = -append_mode;
    s2length_default = redo ? 16 : 2;
    receiving_redo = redo;
}

// The basis the generator named by its type, or the destination itself.
static const char* choose_basis(int ndx_basis_type, const file_entry* file, const char* fname,
    const char* partialptr, const char* alt_name, char* buf, uint8_t* basis_type)
{
    const char* fnamecmp = fname;
    switch (ndx_basis_type) {
    case BASIS_DEST:
        break;
    case BASIS_PARTIAL_DIR:
        fnamecmp = partialptr;
        break;
    case BASIS_BACKUP:
        // Without a hook the name is null, and the check at the end falls back to the destination.
        fnamecmp = backup_path_hook ? backup_path_hook(fname) : nullptr;
        break;
    case BASIS_FUZZY:
        // alt_name is a sibling of the file: directory a/b and name x.old give a/b/x.old.
        if (file->dir_name) {
            join_path(buf, MAXPATHLEN, file->dir_name, alt_name);
            fnamecmp = buf;
        } else
            fnamecmp = alt_name;
        break;
    default:
        // These types carry a directory number above the base value: with two basis directories,
        // offsets 0 and 1 pass and offset 2 does not.
        if (ndx_basis_type >= BASIS_FUZZY_ALT_DIR
            && ndx_basis_type - BASIS_FUZZY_ALT_DIR + 1 <= basis_dir_cnt) {
            int j = ndx_basis_type - BASIS_FUZZY_ALT_DIR;
            if (file->dir_name)
                join_strings(buf, MAXPATHLEN, basis_dir[j], "/", file->dir_name, "/", alt_name, nullptr);
            else
                join_path(buf, MAXPATHLEN, basis_dir[j], alt_name);
        } else {
            // Other types index basis_dir directly, so the number must be below basis_dir_cnt
            // before it is used.
            if (ndx_basis_type >= basis_dir_cnt) {
                log_printf(LOGCODE_ERROR, "invalid basis_dir index: %d.\n", ndx_basis_type);
                exit_cleanup(EXIT_PROTOCOL);
            }
            join_path(buf, MAXPATHLEN, basis_dir[ndx_basis_type], fname);
        }
        fnamecmp = buf;
        break;
    }
    // Falls back to the destination when there is no name or the daemon's rules exclude it. The
    // type changes too, so that the caller's in-place test agrees with the file really used.
    if (!fnamecmp || (daemon_filter_rules.head && daemon_excludes_name(fnamecmp, 0))) {
        fnamecmp = fname;
        *basis_type = BASIS_DEST;
    }
    return fnamecmp;
}

// Runs until the last phase marker and returns 0; fatal conditions leave through exit_cleanup. One
// failed file does not end the loop: its data is consumed, the generator is told where it needs to
// know, and the next item is read.
int recv_files(int f_in, int f_out, char* local_name)
{
    const int itemizing = am_server ? log_file_format_has_i : out_format_has_i;
    // An item already shown before its data goes only to the log afterwards, so that it is not
    // shown twice.
    const int after_code = log_item_early ? LOGCODE_LOG_ONLY : LOGCODE_INFO;
    // From protocol 29 there is one more phase after the redo; it may carry item changes but no
    // file data.
    const int max_phase = protocol_version >= 29 ? 2 : 1;
    const mode_t dflt_perms = (ACCESSPERMS & ~startup_umask);
    int phase = 0;
    char fbuf[MAXPATHLEN], fnametmp[MAXPATHLEN], fnamecmpbuf[MAXPATHLEN], partialbuf[MAXPATHLEN];
    char alt_name[MAXPATHLEN];

    if (DEBUG_GTE(RECV, 1))
        log_printf(LOGCODE_INFO, "recv_files(%d) starting\n", cur_flist ? cur_flist->used : 0);
    if (delay_updates && cur_flist)
        delayed_files = bitbag_create(cur_flist->used + 1);

    for (;;) {
        cleanup_disarm();
        uint32_t iflags = 0;
        uint8_t ndx_type = BASIS_DEST;
        int alt_len = -1;
        int32_t ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &ndx_type, alt_name, &alt_len);

        if (ndx == NDX_PHASE_END) {
            if (!am_server && INFO_GTE(PROGRESS, 2) && cur_flist) {
                note_progress_file_index(nullptr, 0);
                finish_file_progress(0);
            }
            // With incremental recursion the marker first retires the oldest list. While another
            // list remains it ended only that list, and the phase goes on.
            if (inc_recursive && first_flist) {
                if (read_batch) {
                    // A resend of this list's files would have come before
                    // its end: the failed ones left are reported now, so that
                    // the generator can finish the list.
                    batch_redo_wanted(first_flist->ndx_start + first_flist->used);
                    batch_gen_wants_ndx(first_flist->ndx_start + first_flist->used, first_flist->list_no);
                }
                flist_destroy(first_flist);
                if (first_flist)
                    continue;
            } else if (read_batch && first_flist) {
                // One past the last index matches no request, so this call reads to the end of the
                // list and reports what the batch did not supply.
                batch_gen_wants_ndx(first_flist->used, 1);
            }
            // The redo phase is over: no recorded resend is still to come
            // for a file that failed its check, which is reported instead of
            // being left unmentioned.
            if (read_batch && phase == 1)
                batch_redo_wanted(INT32_MAX);
            // The count starts at 0, so with a maximum of 2 the third marker ends the loop, and
            // with a maximum of 1 the second does.
            if (++phase > max_phase)
                break;
            if (DEBUG_GTE(RECV, 1))
                log_printf(LOGCODE_INFO, "recv_files phase=%d\n", phase);
            if (phase == 2 && delay_updates)
                apply_delayed_updates(local_name);
            // Written after the delayed renames, so that whoever reads this marker finds them
            // done.
            write_int32(f_out, -1);
            continue;
        }

        file_entry* file = entry_of(ndx);
        const char* fname = local_name ? local_name : entry_full_name(file, fbuf);
        if (DEBUG_GTE(RECV, 1))
            log_printf(LOGCODE_INFO, "recv_files(%s)\n", fname);

        // Without ITEM_XFER no file data follows, so there is nothing to discard.
        if (!(iflags & ITEM_XFER)) {
            log_item_if_significant(file, iflags, itemizing, alt_len >= 0 ? alt_name : nullptr);
            if (iflags & ITEM_NEW)
                count_created_entry(file);
            continue;
        }
        if (phase == 2) {
            log_printf(LOGCODE_ERROR, "got transfer request in phase 2 [%s]\n", role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        // Data only for what our own generator asked for: a sender cannot
        // override the generator's decisions.
        if (!read_batch && !ndx_was_requested(ndx)) {
            log_printf(LOGCODE_ERROR, "unrequested file transfer of %s [%s]\n", fname, role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }

        // Has to come before the batch check below, which chooses its queue by receiving_redo.
        set_redo_state(file);
        // A redo carries the flag already, so a new file is counted as created once.
        if (!(file->flags & FLAG_TRANSFERRED) && (iflags & ITEM_NEW))
            stats.created.total++;
        if (!am_server && INFO_GTE(PROGRESS, 1))
            note_progress_file_index(file, ndx);
        stats.transferred_files++;
        stats.transferred_size += entry_size(file);
        literal_data_received = 0;

        if (daemon_filter_rules.head && daemon_excludes_name(fname, 0)) {
            log_printf(LOGCODE_ERROR, "attempt to hack zelbo failed.\n");
            exit_cleanup(EXIT_PROTOCOL);
        }

        if (read_batch) {
            int wanted
                = receiving_redo ? batch_redo_wanted(ndx) : batch_gen_wants_ndx(ndx, cur_flist->list_no);
            if (!wanted) {
                log_printf(LOGCODE_INFO, "(Skipping batched update for%s \"%s\")\n",
                    receiving_redo ? " resend of" : "", fname);
                discard_file_data(f_in, entry_size(file));
                // Should the batch hold this file again, that copy is then treated as a resend.
                file->flags |= FLAG_TRANSFERRED;
                continue;
            }
        }

        if (!log_item_early)
            note_initial_io_totals();
        // No file is changed in this mode; only a batch has recorded data here that must be read
        // past.
        if (!transfer_data) {
            log_transfer_item(LOGCODE_CLIENT_ONLY, file, iflags, nullptr);
            if (read_batch)
                discard_file_data(f_in, entry_size(file));
            continue;
        }
        if (write_batch < 0) {
            log_transfer_item(LOGCODE_CLIENT_ONLY, file, iflags, nullptr);
            if (!am_server)
                discard_file_data(f_in, entry_size(file));
            if (inc_recursive)
                send_msg_int(MSG_FILE_DONE, ndx);
            continue;
        }

        // A name in the partial directory stays in partial_dir_path's own
        // buffer: only a name there gets its partial directory made (here,
        // or by the exit routine when a signal ends the transfer mid-file)
        // or removed.
        char* partialptr = nullptr;
        if (partial_dir) {
            partialptr = partial_dir_path(fname);
        } else {
            // Without a partial directory, an incomplete file is kept under the destination's own
            // name.
            strlcpy(partialbuf, fname, sizeof partialbuf);
            partialptr = partialbuf;
        }

        uint8_t basis_type = ndx_type;
        const char* fnamecmp;
        // From protocol 29 the item names its basis. For older peers it is worked out here: the
        // backup or partial file first, then the destination, then the first basis directory.
        if (protocol_version >= 29) {
            fnamecmp = choose_basis(ndx_type, file, fname, partialptr, alt_name, fnamecmpbuf, &basis_type);
        } else if (inplace && make_backups > 0) {
            const char* b = backup_path_hook ? backup_path_hook(fname) : nullptr;
            fnamecmp = b ? b : fname;
            basis_type = b ? BASIS_BACKUP : BASIS_DEST;
        } else if (partial_dir && partialptr) {
            fnamecmp = partialptr;
        } else {
            fnamecmp = fname;
        }

        // A file our generator found missing has no basis to open: it asked
        // for the whole file. Replaying a batch is the exception, as its
        // item flags describe the destination it was recorded for.
        bool no_basis = (iflags & ITEM_NEW) && !read_batch && !inplace && !append_mode && fnamecmp == fname
            && basis_type == BASIS_DEST;
        int fd1 = no_basis ? -1 : open_regular_nofollow(fnamecmp, O_RDONLY);
        if (fd1 < 0 && protocol_version < 29) {
            if (fnamecmp != fname) {
                fnamecmp = fname;
                fd1 = open_regular_nofollow(fnamecmp, O_RDONLY);
            }
            if (fd1 < 0 && basis_dir_cnt > 0 && basis_dir[0]) {
                join_path(fnamecmpbuf, MAXPATHLEN, basis_dir[0], fname);
                fnamecmp = fnamecmpbuf;
                fd1 = open_regular_nofollow(fnamecmp, O_RDONLY);
            }
        }
        output_is_basis = inplace && (fnamecmp == fname || basis_type == BASIS_BACKUP);

        // Stays zeroed without a usable basis, so that size 0 and mode 0 are passed on below.
        struct stat st { };
        if (fd1 >= 0) {
            if (fstat(fd1, &st) < 0) {
                log_syserr(LOGCODE_XFER_ERROR, errno, "fstat %s failed", full_fname(fnamecmp));
                discard_file_data(f_in, entry_size(file));
                close(fd1);
                tell_not_sent(ndx, file);
                continue;
            }
            // A directory in the destination's place cannot be replaced by this file, so the item
            // fails. Any other non-regular basis is just closed and the file is built without one.
            if (S_ISDIR(st.st_mode) && fnamecmp == fname) {
                log_printf(LOGCODE_XFER_ERROR, "recv_files: %s is a directory\n", full_fname(fnamecmp));
                discard_file_data(f_in, entry_size(file));
                close(fd1);
                tell_not_sent(ndx, file);
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                close(fd1);
                fd1 = -1;
                st = {};
            }
        }

        // Done before open_temp_file, which derives the temporary file's mode from file->mode.
        if (!preserve_perms)
            file->mode = (uint16_t)compute_dest_mode(file->mode, st.st_mode, dflt_perms, fd1 >= 0);

        int fd2;
        if (inplace) {
            // Opened without O_TRUNC because the old contents may be the basis; receive_file_data
            // cuts any excess at the end.
            fd2 = guarded_open(fname, O_WRONLY | O_CREAT, 0600);
            if (fd2 < 0)
                log_syserr(LOGCODE_XFER_ERROR, errno, "open %s failed", full_fname(fname));
            else if (output_is_basis)
                cleanup_register(nullptr, partialptr, file, fd1, fd2);
        } else {
            fd2 = open_temp_file(fnametmp, fname, file);
            if (fd2 >= 0)
                cleanup_register(fnametmp, partialptr, file, fd1, fd2);
        }
        // With no output the data is still read through, and the generator is told where it waits
        // for an answer.
        if (fd2 < 0) {
            discard_file_data(f_in, entry_size(file));
            if (fd1 >= 0)
                close(fd1);
            tell_not_sent(ndx, file);
            continue;
        }

        if (log_item_early)
            log_transfer_item(LOGCODE_CLIENT_ONLY, file, iflags, nullptr);
        else if (!am_server && INFO_GTE(NAME, 1) && info_levels[INFO_PROGRESS] == 1)
            log_printf(LOGCODE_INFO, "%s\n", fname);

        int recv_ok = receive_file_data(f_in, fnamecmp, fd1, st.st_size, fname, fd2, entry_size(file));
        log_transfer_item(after_code, file, iflags, nullptr);
        if (fd1 >= 0)
            close(fd1);
        // Some file systems report a failed write only at close, so the file is not accepted
        // before this succeeds.
        if (close(fd2) < 0) {
            log_syserr(LOGCODE_ERROR, errno, "close failed on %s", full_fname(inplace ? fname : fnametmp));
            exit_cleanup(EXIT_FILE_IO);
        }

        // An in-place file is finished even after a failed check, as its data is already under the
        // final name. Otherwise only a verified file that is not delayed goes straight to its
        // destination.
        if ((recv_ok && (!delay_updates || !partialptr)) || inplace) {
            // Null when the partial name is the destination itself; the cleanup below would
            // otherwise unlink the file just finished.
            char* pp = partialptr && strcmp(partialptr, fname) == 0 ? nullptr : partialptr;
            if (!finish_received_file(fname, inplace ? nullptr : fnametmp, fnamecmp, pp, file, recv_ok, 1))
                recv_ok = -1;
            else if (pp && fnamecmp == pp) {
                guarded_unlink(pp);
                make_or_remove_partial_dir(pp, 0);
            }
        } else if (keep_partial && partialptr) {
            if (!make_or_remove_partial_dir(partialptr, 1)) {
                // The file is not updated and not asked for again: an error
                // of the transfer, so the run cannot end as a success.
                log_printf(LOGCODE_XFER_ERROR, "Unable to create partial-dir for %s -- discarding %s.\n",
                    local_name ? local_name : entry_full_name(file, fbuf),
                    recv_ok ? "completed file" : "partial file");
                guarded_unlink(fnametmp);
                recv_ok = -1;
            } else if (!finish_received_file(
                           partialptr, fnametmp, fnamecmp, nullptr, file, recv_ok, partial_dir == nullptr)) {
                recv_ok = -1;
            } else if (delay_updates && recv_ok) {
                bitbag_set_bit(delayed_files, ndx - cur_flist->ndx_start);
                // A value of its own, which the switch below passes over: the completion message
                // waits for apply_delayed_updates.
                recv_ok = 2;
            }
        } else {
            guarded_unlink(fnametmp);
        }

        // The temporary name has been renamed or removed and both descriptors are closed, so the
        // exit routine must no longer act on them.
        cleanup_disarm();
        // Set after success as well, unlike in a live run, so that a second copy in the batch
        // counts as a resend.
        if (read_batch)
            file->flags |= FLAG_TRANSFERRED;

        switch (recv_ok) {
        case 1:
            if (remove_source_files || inc_recursive || (preserve_hard_links && (file->flags & FLAG_HLINKED)))
                send_msg_int(MSG_FILE_DONE, ndx);
            break;
        case 0: {
            int code;
            const char* word;
            const char* tail;
            // The first failure is a warning because another attempt follows; a failure in the
            // redo is final and counts as a transfer error.
            if (receiving_redo) {
                code = LOGCODE_XFER_ERROR;
                word = "ERROR";
                tail = "";
            } else {
                code = LOGCODE_WARNING;
                word = "WARNING";
                tail = read_batch ? " (may try again)" : " (will try again)";
            }
            const char* kept = (keep_partial && partialptr) || inplace
                ? (partial_dir ? "put into partial-dir" : "retained")
                : "discarded";
            if (code == LOGCODE_XFER_ERROR || INFO_GTE(NAME, 1))
                log_printf(code, "%s: %s failed verification -- update %s%s.\n", word,
                    local_name ? entry_full_name(file, fbuf) : fname, kept, tail);
            if (!receiving_redo) {
                // A replay also keeps its own queue, since batch_redo_wanted later decides from it
                // whether a recorded resend is used.
                if (read_batch)
                    flist_ndx_push(&batch_redo_list, ndx);
                send_msg_int(MSG_REDO_FILE, ndx);
                // Makes set_redo_state switch to the redo settings when the file comes again.
                file->flags |= FLAG_TRANSFERRED;
            } else {
                tell_not_sent(ndx, file);
            }
            break;
        }
        case -1:
            tell_not_sent(ndx, file);
            break;
        default:
            break;
        }
    }

    // The loop can end with the redo settings in force. The sign is restored before the call
    // below, which makes backups only for a positive value.
    if (make_backups < 0)
        make_backups = -make_backups;
    // Older protocols leave the loop on the marker that makes phase 2, before the renames inside
    // it are reached, so they are done here.
    if (phase == 2 && delay_updates && protocol_version < 29)
        apply_delayed_updates(local_name);
    if (DEBUG_GTE(RECV, 1))
        log_printf(LOGCODE_INFO, "recv_files finished\n");
    return 0;
}

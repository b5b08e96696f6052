/*
 * Runs the sending side as one loop that turns each request read from f_in into an echo on f_out
 * and, where data is wanted, a block-sum header and the matcher's tokens. The steps depend on
 * their order: the redo settings come first because receive_sums branches on append_mode, then the
 * sums, the open, the echo and the data. FLAG_TRANSFERRED on an entry carries over to a later
 * request for the same file and makes that one a redo. A source that cannot be opened is noted in
 * io_error_flags and skipped. Source removal runs apart from the loop, through a callback set
 * during static initialisation.
 */
#include "transfer/sender.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/make_file.h"
#include "protocol/callbacks.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/wire.h"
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
#include "transfer/blocksums.h"
#include "transfer/exchange.h"
#include "transfer/item_output.h"
#include "transfer/itemflags.h"
#include "transfer/match.h"
#include "transfer/progress.h"
#include "transfer/token.h"

// The whole-file sum covers what was read, so a file rewritten while it was
// read arrives torn without any check failing. Its size and modification time
// against those it was opened with tell; the run then ends with the
// vanished-file code, which a later run clears.
static void warn_if_changed_while_sent(int fd, const struct stat* opened, const char* fname)
{
    // fstat asks about the open descriptor, so it sees the file that was read even if the name now
    // belongs to another one. The caller therefore has to run this before it closes fd.
    struct stat now;
    if (fstat(fd, &now) < 0)
        return;
    // Nanoseconds are compared as well, so a rewrite to the same size within one second still
    // shows where the file system records them.
    if (now.st_size == opened->st_size && now.st_mtim.tv_sec == opened->st_mtim.tv_sec
        && now.st_mtim.tv_nsec == opened->st_mtim.tv_nsec)
        return;
    io_error_flags |= IO_ERROR_VANISHED;
    log_printf(LOGCODE_WARNING, "file changed during transfer: %s\n", full_fname(fname));
}

// Block offsets and lengths are not read from the stream; they are built up here from blength and
// rem. In append mode, and for a count of zero, sums stays null, so a non-zero count alone does
// not prove that there are block records.
block_sum_header* receive_sums(int f)
{
    block_sum_header* s = (block_sum_header*)calloc(1, sizeof *s);
    if (!s)
        exit_out_of_memory("receive_sums");
    read_block_sum_header(f, s);
    s->sums = nullptr;
    if (DEBUG_GTE(DELTASUM, 3))
        log_printf(LOGCODE_INFO, "count=%s n=%ld rem=%ld\n", format_big_int(s->count, 0, nullptr),
            (long)s->blength, (long)s->rem);

    // No block records are read in append mode, so the basis length comes from the header alone:
    // count 3, blength 1000 and rem 200 give 3000 - 800 = 2200. A rem of zero means the last block
    // is full.
    if (append_mode > 0) {
        s->flength = (int64_t)s->count * s->blength;
        if (s->rem)
            s->flength -= s->blength - s->rem;
        return s;
    }
    if (s->count == 0)
        return s;

    s->sums = (block_sum*)alloc_array_checked((size_t)s->count, sizeof(block_sum), 0);
    if (!s->sums)
        exit_out_of_memory("receive_sums");
    int64_t offset = 0;
    for (int32_t i = 0; i < s->count; i++) {
        block_sum* b = &s->sums[i];
        b->sum1 = (uint32_t)read_int32(f);
        // Only s2length bytes are read into sum2; clearing it first leaves no uninitialised bytes
        // behind them.
        memset(b->sum2, 0, sizeof b->sum2);
        read_bytes(f, (char*)b->sum2, (size_t)s->s2length);
        b->offset = offset;
        b->flags = 0;
        b->chain = -1;
        // With count 3, blength 1000 and rem 200 the blocks start at 0, 1000 and 2000 and the last
        // is 200 long, so flength ends at 2200, the same as the append formula gives.
        b->len = (i == s->count - 1 && s->rem != 0) ? s->rem : s->blength;
        offset += b->len;
        // A long set could keep this loop busy past the keepalive time. An interval of 20 checks
        // at every 100th block, starting with block 0; testing the interval first also avoids a
        // modulo by zero.
        if (protocol_version < 31 && keepalive_interval && i % (5 * int64_t(keepalive_interval)) == 0)
            send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);
        if (DEBUG_GTE(DELTASUM, 3))
            log_printf(LOGCODE_INFO, "chunk[%d] len=%d offset=%s sum1=%08x\n", i, b->len,
                format_big_int(b->offset, 0, nullptr), b->sum1);
    }
    s->flength = offset;
    return s;
}

// A regular file matches none of the type tests, so it is counted in the total alone.
void count_created_entry(const file_entry* file)
{
    stats.created.total++;
    if (entry_is_dir(file))
        stats.created.dirs++;
    else if (entry_is_link(file))
        stats.created.symlinks++;
    else if (entry_is_device(file))
        stats.created.devices++;
    else if (entry_is_special(file))
        stats.created.specials++;
}

// Flips the redo settings when the request switches between a first send and
// a resend of a file that failed its check.
static void set_redo_state(const file_entry* file)
{
    // s2length_default doubles as the record of which state is active, so the signs flip once per
    // switch: of two redos in a row, the second changes nothing. Flipping on every call would turn
    // backups and append mode back on in the middle of the redos.
    if (file->flags & FLAG_TRANSFERRED) {
        if (s2length_default == 2) {
            make_backups = -make_backups;
            append_mode = -append_mode;
            s2length_default = 16;
        }
    } else if (s2length_default != 2) {
        make_backups = -make_backups;
        append_mode = -append_mode;
        s2length_default = 2;
    }
}

static void not_sent(int ndx)
{
    if (protocol_version >= 30)
        send_msg_int(MSG_NOT_SENT, ndx);
}

void send_files(int f_in, int f_out)
{
    const int max_phase = protocol_version >= 29 ? 2 : 1;
    const int itemizing = am_server ? log_file_format_has_i : out_format_has_i;
    const int after_code = log_item_early ? LOGCODE_LOG_ONLY : LOGCODE_INFO;
    const uint32_t save_io_error = io_error_flags;
    int phase = 0;
    char fname[MAXPATHLEN];
    char alt_name[MAXPATHLEN];

    if (DEBUG_GTE(SEND, 1))
        log_printf(LOGCODE_INFO, "send_files starting\n");

    for (;;) {
        // More of the file list goes out before the loop blocks on the next request.
        // extra_flist_pending tells the read whether lists are still to come, and is cleared as
        // soon as the read returns.
        if (inc_recursive) {
            send_extra_file_list(f_out, 1000);
            extra_flist_pending = !flist_eof;
        }
        uint32_t iflags = 0;
        uint8_t basis_type = BASIS_DEST;
        int alt_len = -1;
        int32_t ndx = read_ndx_and_attrs(f_in, f_out, &iflags, &basis_type, alt_name, &alt_len);
        extra_flist_pending = 0;

        if (ndx == NDX_PHASE_END) {
            if (!am_server && INFO_GTE(PROGRESS, 2) && cur_flist) {
                note_progress_file_index(nullptr, 0);
                finish_file_progress(0);
            }
            // With incremental recursion a phase end first retires the oldest list. While another
            // list remains, the marker is echoed and the phase does not advance: with three lists
            // left, the first two markers free one list each, and the third frees the last and
            // moves on to the next phase.
            if (inc_recursive && first_flist) {
                file_list* old = first_flist;
                flist_entries_reached -= old->used;
                flist_destroy(old);
                if (first_flist) {
                    if (first_flist == cur_flist)
                        flist_entries_reached = cur_flist->used;
                    write_file_index(f_out, NDX_PHASE_END);
                    continue;
                }
            }
            // From protocol 29 the phases are 0, 1 and 2, so the third counted marker ends the
            // loop. That one is not echoed here; the write after the loop answers it.
            if (++phase > max_phase)
                break;
            if (DEBUG_GTE(SEND, 1))
                log_printf(LOGCODE_INFO, "send_files phase=%d\n", phase);
            write_file_index(f_out, NDX_PHASE_END);
            continue;
        }

        if (inc_recursive)
            send_extra_file_list(f_out, 1000);

        file_entry* file;
        // An index below the start of the current list stands for the directory that list belongs
        // to, whose entry is kept in dir_flist.
        if (ndx - cur_flist->ndx_start >= 0)
            file = cur_flist->entries[ndx - cur_flist->ndx_start];
        else
            file = dir_flist->entries[cur_flist->dir_ndx];
        const char* src_dir = entry_src_dir(file);
        const char* prefix = src_dir ? src_dir : "";
        const char* slash = src_dir ? "/" : "";

        if (!enter_source_dir(file, nullptr, 0)) {
            // The generator still sends this request's block sums: read them
            // so the stream stays in step, and tell the receiver.
            io_error_flags |= IO_ERROR_GENERAL;
            if (iflags & ITEM_XFER) {
                if (transfer_data)
                    free_sum_set(receive_sums(f_in));
                not_sent(ndx);
            }
            continue;
        }
        entry_full_name(file, fname);
        if (DEBUG_GTE(SEND, 1))
            log_printf(LOGCODE_INFO, "send_files(%d, %s%s%s)\n", ndx, prefix, slash, fname);

        // Without ITEM_XFER there is no data to send: the item is logged and echoed, and no
        // checksum set is read.
        if (!(iflags & ITEM_XFER)) {
            log_item_if_significant(file, iflags, itemizing, alt_len >= 0 ? alt_name : nullptr);
            send_ndx_and_attrs(
                f_out, ndx, iflags, fname, file, basis_type, alt_len >= 0 ? alt_name : nullptr, alt_len);
            if (iflags & ITEM_NEW)
                count_created_entry(file);
            continue;
        }
        if (phase == 2) {
            log_printf(LOGCODE_ERROR, "got transfer request in phase 2 [%s]\n", role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }

        // This has to come before receive_sums: a negated append_mode makes it read full block
        // records for a redo. The created count below skips redos, so a new file that is sent
        // twice counts once.
        set_redo_state(file);
        if (!(file->flags & FLAG_TRANSFERRED) && (iflags & ITEM_NEW))
            stats.created.total++;

        // Below protocol 29 the answer is taken from backups being off instead of from the basis
        // type. The negative make_backups of a redo counts as off here.
        basis_updated_in_place
            = inplace && (protocol_version >= 29 ? basis_type == BASIS_DEST : make_backups <= 0);

        if (!am_server && INFO_GTE(PROGRESS, 1))
            note_progress_file_index(file, ndx);
        stats.transferred_files++;
        stats.transferred_size += entry_size(file);
        if (!log_item_early)
            note_initial_io_totals();

        // No checksum set is read when no data is transferred. The failed-directory path above
        // makes the same test, and the two must agree or the stream falls out of step.
        if (!transfer_data) {
            log_transfer_item(LOGCODE_CLIENT_ONLY, file, iflags, nullptr);
            send_ndx_and_attrs(
                f_out, ndx, iflags, fname, file, basis_type, alt_len >= 0 ? alt_name : nullptr, alt_len);
            continue;
        }

        // The sums are read before the open, so a file that cannot be opened leaves nothing unread
        // on f_in.
        block_sum_header* s = receive_sums(f_in);

        int fd = guarded_open(fname, O_RDONLY, 0);
        if (fd < 0) {
            // errno is saved at once because the calls before the log line may overwrite it.
            int err = errno;
            if (err == ENOENT) {
                io_error_flags |= IO_ERROR_VANISHED;
                int code = am_daemon && protocol_version < 28 ? LOGCODE_ERROR : LOGCODE_WARNING;
                log_printf(code, "file has vanished: %s\n", full_fname(fname));
            } else {
                io_error_flags |= IO_ERROR_GENERAL;
                log_syserr(LOGCODE_XFER_ERROR, err, "send_files failed to open %s", full_fname(fname));
            }
            free_sum_set(s);
            not_sent(ndx);
            continue;
        }

        struct stat st;
        if (fstat(fd, &st) < 0) {
            io_error_flags |= IO_ERROR_GENERAL;
            log_syserr(LOGCODE_XFER_ERROR, errno, "fstat failed");
            free_sum_set(s);
            close(fd);
            exit_cleanup(EXIT_FILE_IO);
        }

        file_map* map = nullptr;
        // The window is three blocks, but at least 262144 bytes and at most INT32_MAX / 2: a
        // blength of 700 gives 262144, one of 131072 gives 393216. The product is taken in 64 bits
        // so it cannot overflow before the cap. An empty file leaves map null, and match_sums is
        // then called with size 0.
        if (st.st_size > 0) {
            int64_t read_size = (int64_t)s->blength * 3;
            if (read_size < 262144)
                read_size = 262144;
            if (read_size > INT32_MAX / 2)
                read_size = INT32_MAX / 2;
            map = map_file(fd, st.st_size, (int32_t)read_size, s->blength);
            if (DEBUG_GTE(DELTASUM, 2))
                log_printf(LOGCODE_INFO, "send_files mapped %s%s%s of size %s\n", prefix, slash, fname,
                    format_big_int(st.st_size, 0, nullptr));
        }

        send_ndx_and_attrs(
            f_out, ndx, iflags, fname, file, basis_type, alt_len >= 0 ? alt_name : nullptr, alt_len);
        // Only recording a batch: the file's data goes to the batch file
        // alone; the receiver is told of the file and reads nothing of it.
        int f_xfer = write_batch < 0 && batch_fd >= 0 ? batch_fd : f_out;
        write_block_sum_header(f_xfer, s);
        if (DEBUG_GTE(DELTASUM, 2))
            log_printf(LOGCODE_INFO, "calling match_sums %s%s%s\n", prefix, slash, fname);

        if (log_item_early)
            log_transfer_item(LOGCODE_CLIENT_ONLY, file, iflags, nullptr);
        else if (!am_server && INFO_GTE(NAME, 1) && info_levels[INFO_PROGRESS] == 1)
            log_printf(LOGCODE_CLIENT_ONLY, "%s\n", fname);

        choose_file_compression(fname);
        match_sums(f_xfer, s, map, st.st_size);
        warn_if_changed_while_sent(fd, &st, fname);

        if (INFO_GTE(PROGRESS, 1))
            finish_file_progress(st.st_size);
        log_transfer_item(after_code, file, iflags, nullptr);

        // Read errors come to light here, after the tokens have gone out; they are logged and
        // flagged, and the loop goes on to the next request.
        if (map) {
            int err = release_file_map(map);
            if (err) {
                io_error_flags |= IO_ERROR_GENERAL;
                log_syserr(LOGCODE_XFER_ERROR, err, "read errors mapping %s", full_fname(fname));
            }
        }
        close(fd);
        free_sum_set(s);
        if (DEBUG_GTE(SEND, 1))
            log_printf(LOGCODE_INFO, "sender finished %s%s%s\n", prefix, slash, fname);
        // Set only after the data has been sent, so a request that was skipped or carried no data
        // does not turn the next one into a redo.
        file->flags |= FLAG_TRANSFERRED;
    }

    // The loop can end while the redo settings are active, which leaves make_backups negative.
    if (make_backups < 0)
        make_backups = -make_backups;
    // The flags are sent only if they differ from their value on entry.
    if (protocol_version >= 30 && io_error_flags != save_io_error)
        send_msg_int(MSG_IO_ERROR_FLAGS, (int)io_error_flags);
    if (DEBUG_GTE(SEND, 1))
        log_printf(LOGCODE_INFO, "send files finished\n");
    report_match_totals();
    write_file_index(f_out, NDX_PHASE_END);
}

// Removes the source only if its size and modification time still match the file list, so changes
// made since the list was built are not lost. It looks the entry up by index and enters its source
// directory again, because the loop may have moved on to other files by then.
void successful_send(int ndx)
{
    if (!remove_source_files)
        return;
    file_list* flist = flist_for_index(ndx, "successful_send");
    file_entry* file = flist->entries[ndx - flist->ndx_start];
    if (!enter_source_dir(file, nullptr, 0))
        return;
    char fname[MAXPATHLEN];
    entry_full_name(file, fname);

    struct stat st;
    const char* failed_op;
    if (lstat(fname, &st) < 0) {
        failed_op = "re-lstat";
    } else {
        // Nanoseconds count only if the entry carries them; otherwise a file with a fractional
        // time would look changed.
        if (st.st_size != entry_size(file) || st.st_mtime != (time_t)file->modtime
            || ((file->flags & FLAG_HAS_NSEC) && (uint32_t)st.st_mtim.tv_nsec != entry_nsec(file))) {
            log_printf(LOGCODE_XFER_ERROR, "ERROR: Skipping sender remove for changed file: %s\n", fname);
            return;
        }
        if (guarded_unlink(fname) == 0) {
            if (INFO_GTE(REMOVE, 1))
                log_printf(LOGCODE_INFO, "sender removed %s\n", fname);
            return;
        }
        failed_op = "remove";
    }
    // errno still belongs to the failed lstat or unlink here, so no call may be put in between. A
    // source that is already gone has reached the wanted state and is logged as information.
    if (errno == ENOENT)
        log_printf(LOGCODE_INFO, "sender file already removed: %s\n", fname);
    else
        log_syserr(LOGCODE_XFER_ERROR, errno, "sender failed to %s %s", failed_op, fname);
}

namespace {

// The sender's message reader passes each confirmed file to this.
[[maybe_unused]] const bool successful_send_callback_set = (successful_send_callback = successful_send, true);

} // namespace

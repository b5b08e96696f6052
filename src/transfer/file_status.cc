/*
 * Keeps the generator's account of files it has requested and the receiver has not yet answered
 * for. wait_for_active_file_room adds a file and its size, and got_flist_entry_status, installed
 * as a callback during static initialization, takes them off again and queues any follow-up work.
 * Both must use the same entry size, or the byte total drifts.
 */
#include "transfer/file_status.h"

#include "filelist/flist.h"
#include "protocol/callbacks.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "transfer/generator.h"

[[noreturn]] static void not_outstanding(int ndx)
{
    log_printf(LOGCODE_ERROR, "received a file status for index %d that is not outstanding [%s]\n", ndx,
        role_name());
    exit_cleanup(EXIT_PROTOCOL_STREAM);
}

void got_flist_entry_status(int status, int ndx)
{
    file_list* flist = flist_for_index(ndx, "got_flist_entry_status");
    // The list's own directory (ndx_start - 1) is not a file with an outcome.
    if (ndx < flist->ndx_start) {
        log_printf(LOGCODE_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", ndx, flist->ndx_start,
            flist->ndx_start + flist->used - 1, role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    file_entry* file = flist->entries[ndx - flist->ndx_start];

    if (remove_source_files) {
        if (active_file_count <= 0)
            not_outstanding(ndx);
        // Checked before the subtraction, so a surplus status ends the run instead of driving the
        // count below zero.
        active_file_count--;
        active_byte_total -= entry_size(file);
    }
    if (inc_recursive) {
        if (flist->pending <= 0)
            not_outstanding(ndx);
        flist->pending--;
    }

    switch (status) {
    case FILE_STATUS_REDO:
        // While a batch is read the file is not queued again, and the pending count lowered above
        // is restored.
        if (read_batch) {
            if (inc_recursive)
                flist->pending++;
            return;
        }
        if (inc_recursive)
            flist->redo_count++;
        flist_ndx_push(&redo_queue, ndx);
        return;
    case FILE_STATUS_DONE:
        if (remove_source_files)
            send_msg_int(MSG_FILE_DONE, ndx);
        [[fallthrough]];
    case FILE_STATUS_NOT_SENT:
        // A -2 queued ahead of an index marks it as not sent: file 7 gives -2, 7 in that case and
        // just 7 when done. The list's pending count goes back up because the queued entry still
        // has to be handled.
        if (preserve_hard_links && (file->flags & FLAG_HLINKED)) {
            if (status == FILE_STATUS_NOT_SENT)
                flist_ndx_push(&hlink_done_queue, -2);
            flist_ndx_push(&hlink_done_queue, ndx);
            if (inc_recursive)
                flist->pending++;
        }
        return;
    default:
        return;
    }
}

void wait_for_active_file_room(int ndx, int itemizing, int code)
{
    // Waiting needs an answer to every request: below protocol 30 a sender
    // cannot report a file it failed to send, so the files are only counted.
    while (protocol_version >= 30) {
        // Twelve files totalling 100000 bytes stay under the limit of 50; the same twelve at
        // 131072 bytes exceed the limit of 10.
        int limit = active_byte_total >= 131072 ? 10 : 50;
        if (active_file_count < limit)
            break;
        check_for_finished_files(itemizing, code, 0);
        // The limit is worked out afresh because handling finished files can change both totals.
        // More input is read only if there is still no room.
        if (active_file_count < (active_byte_total >= 131072 ? 10 : 50))
            break;
        read_receiver_input();
    }
    active_file_count++;
    active_byte_total += entry_size(cur_flist->entries[ndx - cur_flist->ndx_start]);
}

namespace {

// The generator's message reader books each reported outcome through this.
[[maybe_unused]] const bool file_status_callback_set = (file_status_callback = got_flist_entry_status, true);

} // namespace

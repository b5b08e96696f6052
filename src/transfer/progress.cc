/*
 * Shows transfer progress on the client as one terminal line that is redrawn in place.
 * update_progress takes offsets while a file is moving, keeps timed samples in a small ring and
 * prints at most about once a second; finish_file_progress prints the closing line. Both leave the
 * formatting to print_progress_line, which takes its rate from the ring for a running line and
 * from progress_start for a closing one. note_progress_file_index supplies the position behind the
 * remaining-files count. At PROGRESS level 2 the figures cover the whole run instead of one file.
 */
#include "transfer/progress.h"

#include <cstring>
#include <unistd.h>

#include "filelist/flist.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"
#include "settings/stats.h"

namespace {

const int ring_slots = 5;

progress_sample progress_start; // sec 0: no file in progress
progress_sample progress_ring[ring_slots];
int progress_newest = 0, progress_oldest = 0;
int progress_file_index = 0;
int progress_eol_len = 0;
// -1 until update_progress first asks for it.
pid_t progress_pgrp = -1;

uint32_t elapsed_since(const progress_sample& earlier, int64_t sec, int64_t usec)
{
    return elapsed_msecs(earlier.sec, earlier.usec, sec, usec);
}

} // namespace

uint32_t elapsed_msecs(int64_t sec1, int64_t usec1, int64_t sec2, int64_t usec2)
{
    // The microsecond part may be negative: from 1 s 900000 to 2 s 100000 gives 1000 - 800 = 200.
    return (uint32_t)((sec2 - sec1) * 1000 + (usec2 - usec1) / 1000);
}

void print_progress_line(int64_t offset, int64_t size, int64_t now_sec, int64_t now_usec, bool final_line)
{
    char eol[128];
    double rate;
    double seconds;
    if (final_line) {
        int total = stats.files.total;
        bounded_snprintf(eol, sizeof eol, " (xfr#%d, %s-chk=%d/%d)\n", stats.transferred_files,
            flist_eof ? "to" : "ir", total - progress_file_index - 1, total);
        // The run goes on, so the newline is cut and the line stays open for redrawing. Blanks
        // cover what a longer previous tail left: after 30 characters, a tail of 27 gets 3.
        if (INFO_GTE(PROGRESS, 2)) {
            int len = (int)strlen(eol) - 1;
            eol[len] = '\0';
            if (len < progress_eol_len) {
                int pad = progress_eol_len - len;
                if (len + pad >= (int)sizeof eol)
                    pad = (int)sizeof eol - 1 - len;
                memset(eol + len, ' ', (size_t)pad);
                eol[len + pad] = '\0';
            }
            progress_eol_len = len;
            final_line = false;
        }
        uint32_t ms = progress_start.sec ? elapsed_since(progress_start, now_sec, now_usec) : 0;
        // Avoids dividing by zero; a 1024-byte file done within a millisecond shows 1000.00kB/s.
        if (ms == 0)
            ms = 1;
        rate = (double)(offset - progress_start.offset) * 1000.0 / ms / 1024.0;
        seconds = ms / 1000.0;
    } else {
        strcpy(eol, "  ");
        const progress_sample& oldest = progress_ring[progress_oldest];
        uint32_t ms = elapsed_since(oldest, now_sec, now_usec);
        if (ms == 0)
            ms = 1;
        rate = (double)(offset - oldest.offset) * 1000.0 / ms / 1024.0;
        seconds = rate != 0.0 ? (double)(size - offset) / rate / 1000.0 : 0.0;
    }

    const char* units = "kB/s";
    if (rate > 1048576.0) {
        rate /= 1048576.0;
        units = "GB/s";
    } else if (rate > 1024.0) {
        rate /= 1024.0;
        units = "MB/s";
    }

    char when[64];
    // Negative when the offset has passed the size, so no time can be given.
    if (seconds < 0)
        strcpy(when, "  ??:??:??");
    else {
        int64_t t = (int64_t)seconds;
        bounded_snprintf(when, sizeof when, "%4d:%02d:%02d", (int)(t / 3600), (int)((t / 60) % 60), (int)(t % 60));
    }

    // A size of 0 (or an offset past a shrinking file's size) is complete.
    int pct;
    if (offset == size || size <= 0)
        pct = 100;
    else
        pct = (int)(100.0 * (double)offset / (double)size);

    newline_pending = 0;
    log_printf(LOGCODE_CLIENT_ONLY, "\r%15s %3d%% %7.2f%s %s%s", format_big_int(offset, human_readable, nullptr),
        pct, rate, units, when, eol);
    if (!final_line) {
        newline_pending = 1;
        flush_log_stream(LOGCODE_CLIENT_ONLY);
    }
}

void update_progress(int64_t offset, int64_t size)
{
    if (am_server)
        return;
    if (progress_pgrp == -1)
        progress_pgrp = getpgrp();
    int64_t sec, usec;
    time_of_day(&sec, &usec);

    if (INFO_GTE(PROGRESS, 2)) {
        // Counts on transferred_size already including this file: 500 in total with a file of 100
        // at offset 30 gives 430.
        offset = stats.transferred_size - size + offset;
        size = stats.total_size;
    }

    if (!progress_start.sec) {
        const progress_sample& newest = progress_ring[progress_newest];
        // A file starting within 1.5 s of the last sample is timed from that sample, so the gap
        // between files counts.
        if (newest.sec && elapsed_since(newest, sec, usec) <= 1500) {
            progress_start = newest;
            progress_start.offset = 0;
        } else
            progress_start = { sec, usec, offset };
        // With every slot equal, the ring positions need no reset.
        for (progress_sample& slot : progress_ring)
            slot = progress_start;
    } else {
        if (elapsed_since(progress_ring[progress_newest], sec, usec) < 1000)
            return;
        // The oldest slot is overwritten and the next becomes oldest, so a full ring spans four
        // intervals.
        progress_newest = progress_oldest;
        progress_oldest = (progress_oldest + 1) % ring_slots;
        progress_ring[progress_newest] = { sec, usec, offset };
    }

    // Prints only from the foreground process group, or when stdout is no terminal (-1); samples
    // are kept either way.
    pid_t owner = tcgetpgrp(STDOUT_FILENO);
    if (owner == progress_pgrp || owner == -1)
        print_progress_line(offset, size, sec, usec, false);
}

void finish_file_progress(int64_t size)
{
    if (am_server)
        return;
    int64_t sec, usec;
    time_of_day(&sec, &usec);
    if (INFO_GTE(PROGRESS, 2))
        print_progress_line(stats.transferred_size, stats.total_size, sec, usec, true);
    else {
        print_progress_line(size, size, sec, usec, true);
        // Makes the next update start a new file; the ring stays for its 1.5 s test.
        progress_start = {};
    }
}

void note_progress_file_index(const file_entry* entry, int index)
{
    if (!cur_flist)
        return;
    // Without an entry, the current list's last index is used.
    if (!entry)
        index = cur_flist->used + cur_flist->ndx_start - 1;
    progress_file_index = index - cur_flist->list_no;
}

void reset_progress_state()
{
    progress_start = {};
    for (progress_sample& slot : progress_ring)
        slot = {};
    progress_newest = progress_oldest = 0;
    progress_file_index = 0;
    progress_eol_len = 0;
    progress_pgrp = -1;
}

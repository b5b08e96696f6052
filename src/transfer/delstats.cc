/*
 * Passes the deletion counts of stats.deleted between processes, five numbers in one fixed order
 * that writer and reader must share. The reader expects the index in front of them to have been
 * consumed already.
 */
#include "transfer/delstats.h"

#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/stats.h"
#include "transfer/xfer_seam.h"

void send_deletion_stats(int f_out)
{
    if (read_batch)
        write_int32(f_out, NDX_DELETION_STATS);
    else
        write_file_index(f_out, NDX_DELETION_STATS);
    // The counts are 64-bit here; the wire carries 32-bit numbers, so a count
    // beyond them is sent as the largest one.
    const file_type_counts& d = stats.deleted;
    // Regular files have no field here, so their number is what the total leaves: total 10 with 2
    // directories and 1 symbolic link gives 7.
    const int64_t counts[] = { d.total - d.dirs - d.symlinks - d.devices - d.specials, d.dirs, d.symlinks,
        d.devices, d.specials };
    for (int64_t c : counts)
        write_varint(f_out, c > INT32_MAX ? INT32_MAX : c < 0 ? 0 : (int32_t)c);
}

void recv_deletion_stats(int f_in)
{
    int64_t counts[5];
    for (int64_t& c : counts) {
        c = read_varint(f_in);
        if (c < 0) {
            log_printf(
                LOGCODE_ERROR, "invalid deletion count from peer: %lld [%s]\n", (long long)c, role_name());
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
    }
    // Stored only after all five counts have passed the sign check.
    file_type_counts& d = stats.deleted;
    d.dirs = counts[1];
    d.symlinks = counts[2];
    d.devices = counts[3];
    d.specials = counts[4];
    d.total = counts[0] + d.dirs + d.symlinks + d.devices + d.specials;
}

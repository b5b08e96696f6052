#include "transfer/delstats.h"

#include "settings/option_settings.h"
#include "settings/stats.h"
#include "transfer/xfer_seam.h"

void send_deletion_stats(int f_out)
{
    if (read_batch)
        write_int32(f_out, NDX_DELETION_STATS);
    else
        write_file_index(f_out, NDX_DELETION_STATS);
    const file_type_counts& d = stats.deleted;
    write_varint(f_out, d.total - d.dirs - d.symlinks - d.devices - d.specials);
    write_varint(f_out, d.dirs);
    write_varint(f_out, d.symlinks);
    write_varint(f_out, d.devices);
    write_varint(f_out, d.specials);
}

void recv_deletion_stats(int f_in)
{
    file_type_counts& d = stats.deleted;
    // Sums in 64 bits: the counts come from the peer.
    int64_t files = read_varint(f_in);
    d.dirs = read_varint(f_in);
    d.symlinks = read_varint(f_in);
    d.devices = read_varint(f_in);
    d.specials = read_varint(f_in);
    int64_t total = files + d.dirs + d.symlinks + d.devices + d.specials;
    d.total = total > INT32_MAX ? INT32_MAX : total < INT32_MIN ? INT32_MIN : (int32_t)total;
}

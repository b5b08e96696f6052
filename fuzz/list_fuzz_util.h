// Shared state reset of the file-list fuzz targets (list reader, hard-link
// grouping, batch replay), on top of the stream's own (stream_fuzz_util.h).
#pragma once

#include "cli/stats.h"
#include "filelist/flist.h"
#include "filelist/flist_wire.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "filelist/stream_seam.h"
#include "filelist/uidlist.h"
#include "runtime/exit.h"
#include "stream_fuzz_util.h"

// The list families' state, beyond the stream's (reset by run_decoder).
static void reset_list_state()
{
    reset_flist_state();
    reset_flist_wire_state();
    reset_flist_xfer_state();
    reset_make_file_state();
    reset_id_lists();
    free_dev_ino_tables();
    free_prior_hlinks();
    stats = transfer_stats {};
    io_error_flags = 0;
}

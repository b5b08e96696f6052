// Fuzzes reading a batch file the way a replay does: the option-bit word
// (which sets the options that shape the stream), the protocol header, then
// the recorded file lists (incremental ones included).
//
// Bad input ends the process through the exit routine, which is a correct
// outcome here: an exit handler armed for one decode jumps back, so the
// fuzzer keeps running in-process.
#include <cstdint>
#include <cstdlib>

#include "list_fuzz_util.h"
#include "protocol/batch_bits.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/negotiate.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

// The batch replay's own state beyond the lists'.
static void reset_batch_state()
{
    reset_list_state();
    batch_option_bits = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run_decoder(data, size, [&](int fd) {
        reset_batch_state();
        // A client replaying "-a" into a local directory.
        read_batch = 1;
        local_server = 1;
        recursive = 1;
        transfer_dirs = 0;
        preserve_links = preserve_perms = preserve_times = 1;
        numeric_ids = 1;
        batch_fd = fd;
        read_batch_option_bits(fd);
        negotiate_protocol(-1, fd);
        flist_setup();
        recv_file_list(fd, -1);
        while (inc_recursive && !flist_eof)
            recv_extra_file_list(fd);
    });
    reset_batch_state();
    return 0;
}

// Fuzzes the file-list reader: the first byte picks the protocol (20 to 31),
// the second the preserved attributes and modes; the rest is the stream of
// one or more lists (incremental announcements included).
//
// Bad input ends the process through the exit routine, which is a correct
// outcome here: an exit handler armed for one decode jumps back, so the
// fuzzer keeps running in-process.
#include <cstdint>
#include <cstdlib>

#include "list_fuzz_util.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    run_decoder(data + 2, size - 2, [&](int fd) {
        reset_list_state();
        uint8_t o = data[1];
        protocol_version = 20 + data[0] % 12;
        preserve_owner = o & 0x01;
        preserve_group = (o >> 1) & 1;
        preserve_links = (o >> 2) & 1;
        preserve_devices = preserve_specials = (o >> 3) & 1;
        preserve_hard_links = (o >> 4) & 1;
        compare_by_checksum = (o >> 5) & 1;
        relative_paths = (o >> 6) & 1;
        numeric_ids = 1;
        recursive = 1;
        inc_recursive = protocol_version >= 30 && (o & 0x80);
        safe_inc_lists = protocol_version >= 31;
        flist_setup();
        recv_file_list(fd, -1);
        while (inc_recursive && !flist_eof)
            recv_extra_file_list(fd);
    });
    reset_list_state();
    return 0;
}

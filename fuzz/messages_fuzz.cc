// Fuzzes packet headers and messages of a multiplexed input stream, in each
// role (the first byte picks the role and the protocol).
#include "stream_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    run_decoder(data + 1, size - 1, [&](int fd) {
        parsing_options = 0;
        switch (data[0] % 4) {
        case 0:
            am_sender = 1;
            break;
        case 1:
            am_generator = 1;
            break;
        case 2:
            am_receiver = 1;
            break;
        default:
            break;
        }
        protocol_version = data[0] & 0x80 ? 31 : 29;
        inc_recursive = (data[0] >> 3) & 1;
        io_start_multiplex_in(fd);
        char buf[256];
        for (;;)
            read_bytes(fd, buf, 1 + (data[0] >> 4) % 7 * 40);
    });
    return 0;
}

// Fuzzes the number forms: each input byte selects the next form to read.
#include "stream_fuzz_util.h"

#include "protocol/numbers.h"
#include "settings/protocol_state.h"

// The first byte sets the protocol version, and the rest is a stream in which a selector byte
// precedes each of up to 64 reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    run_decoder(data + 1, size - 1, [&](int fd) {
        // Set inside the callback because run_decoder resets the protocol state just before
        // calling it; a first byte of 35 gives 20 + 11 = 31.
        protocol_version = 20 + data[0] % 12;
        char buf[64];
        block_sum_header h;
        for (int i = 0; i < 64; i++) {
            switch (read_u8(fd) % 8) {
            case 0:
                read_varint(fd);
                break;
            case 1:
                read_varlong(fd, 3);
                break;
            case 2:
                read_varlong(fd, 4);
                break;
            case 3:
                read_int64_compat(fd);
                break;
            case 4:
                receive_vstring(fd, buf, sizeof buf);
                break;
            case 5:
                read_file_index(fd);
                break;
            case 6:
                read_block_sum_header(fd, &h);
                break;
            default:
                // A further stream byte sets the argument to 1 through 8, so 15 gives 8.
                read_varlong(fd, 1 + read_u8(fd) % 8);
                break;
            }
        }
    });
    return 0;
}

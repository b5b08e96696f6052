// Fuzzes the block-sum header reader across protocol versions.
#include "stream_fuzz_util.h"

#include "protocol/numbers.h"
#include "settings/protocol_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    run_decoder(data + 1, size - 1, [&](int fd) {
        protocol_version = 20 + data[0] % 12;
        block_sum_header h;
        for (;;) {
            read_block_sum_header(fd, &h);
            if (h.count > 0 && h.blength <= 0)
                abort(); // refused by the reader
            if (h.rem > h.blength || (h.count == 0 && h.rem))
                abort();
        }
    });
    return 0;
}

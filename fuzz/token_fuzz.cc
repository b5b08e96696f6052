// Feeds arbitrary bytes to the token reader, as a receiver would: block tokens
// in compress mode 1 put a block of the basis into the inflate history. Bad
// input must end through the exit routine, never crash or hand out more data
// than a stream buffer holds.
//
// Input: one control byte (bits 0-1: compress mode 0, 1, 2 (3 counts as 1);
// bit 2: protocol 30 instead of 31), then the token stream of up to 4 files.
#include <cstdint>
#include <cstdlib>

#include "stream_fuzz_util.h"
#include "transfer/token.h"

namespace {

// Deterministic basis data: block i is (i % 4 + 1) x 100 bytes from here.
char basis[400];

void decode_tokens(int fd, int mode, int proto)
{
    reset_token_state();
    compress_mode = mode;
    protocol_version = proto;
    int32_t limit = mode ? DEFLATE_BUF_SIZE : TOKEN_CHUNK_SIZE;
    long tokens = 0;
    for (int file = 0; file < 4; file++) {
        char* data = nullptr;
        int32_t r;
        while ((r = recv_token(fd, &data)) != 0) {
            if (r > 0) {
                if (r > limit || !data)
                    abort();
                continue;
            }
            uint32_t block = uint32_t(-(int64_t(r) + 1));
            absorb_matched_data(basis, int32_t(block % 4 + 1) * 100);
            if (++tokens > 5000)
                return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (!basis[1])
        for (size_t i = 0; i < sizeof basis; i++)
            basis[i] = char((i * 7 + i / 251) & 0xFF);
    int mode = data[0] & 3;
    if (mode == 3)
        mode = 1;
    int proto = data[0] & 4 ? 30 : 31;
    run_decoder(data + 1, size - 1, [&](int fd) { decode_tokens(fd, mode, proto); });
    reset_token_state();
    return 0;
}

// Fuzzes the argument-list reader of protected and daemon arguments.
#include "stream_fuzz_util.h"

#include <cstdlib>

// The first byte's low three bits choose protect_args, a module name and the separator argument;
// the rest is the argument stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    run_decoder(data + 1, size - 1, [&](int fd) {
        protect_args = data[0] & 1;
        char line[64];
        char** argv = nullptr;
        int argc = 0;
        char* request = nullptr;
        read_args(fd, data[0] & 2 ? "mod" : nullptr, line, sizeof line, data[0] & 4, &argv, &argc, &request);
        if (argv[argc] != nullptr)
            abort();
        // Skipped when read_args exits, since the exit handler jumps straight back into
        // run_decoder.
        free_read_args(argv, argc, request);
    });
    return 0;
}

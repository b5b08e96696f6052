// Fuzzes what a client sends a daemon before the transfer: the greeting, the
// module line and the argument list, read as a daemon reads them.
#include "stream_fuzz_util.h"

#include "daemon/greeting.h"
#include "daemon/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int devnull = open("/dev/null", O_WRONLY);
    run_decoder(data, size, [&](int fd) {
        args_nul_separated = 0;
        protect_args = 0;
        static char line[DAEMON_LINE_SIZE];
        if (exchange_greeting(fd, devnull, line, sizeof line, 0) < 0)
            return;
        // The version is range-checked later, by the protocol set-up.
        if (protocol_version > 31)
            abort();
        if (!read_line_old(fd, line, sizeof line, 0))
            return;
        if (strlen(line) >= sizeof line)
            abort();
        if (!*line || *line == '#')
            return;
        static char arg_line[5120];
        char** argv = nullptr;
        int argc = 0;
        char* request = nullptr;
        read_args(fd, line, arg_line, sizeof arg_line, args_nul_separated, &argv, &argc, &request);
        if (argc < 1 || argv[argc] != nullptr || strcmp(argv[0], "vavoza") != 0)
            abort();
        free_read_args(argv, argc, request);
    });
    return 0;
}

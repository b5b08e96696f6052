// Fuzzes the client's side of the daemon handshake with what a daemon sends:
// the greeting, message-of-the-day and listing lines, login challenges,
// refusals and the start line.
#include "stream_fuzz_util.h"

#include "cli/server_options.h"
#include "daemon/callbacks.h"
#include "daemon/greeting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int sink = -1;
    if (sink < 0) {
        sink = open("/dev/null", O_WRONLY);
        setenv("ZELBO_PASSWORD", "secret", 1);
        server_options_callback = server_options;
        send_protected_arg_list_callback = send_protected_arg_list;
    }
    if (size < 1)
        return 0;
    run_decoder(data + 1, size - 1, [&](int fd) {
        // The local version and the options that change the conversation.
        protocol_version = 20 + data[0] % 12;
        args_nul_separated = 0;
        protect_args = data[0] & 0x40 ? 1 : 0;
        am_sender = data[0] & 0x80 ? 1 : 0;
        daemon_connection = -1;
        static char word[] = "mod/some/path";
        static char dash[] = "-leading-dash";
        char* argv[] = { word, dash, nullptr };
        int ret = start_inband_exchange(fd, sink, data[0] & 0x20 ? "alice" : nullptr, 2, argv);
        if (ret != 0 && ret != -1)
            abort();
        if (ret == 0 && remote_protocol == 0)
            abort();
    });
    return 0;
}

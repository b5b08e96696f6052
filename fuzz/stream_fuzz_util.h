// Shared runner of the stream-decoder fuzz targets.
//
// A decoder that meets bad input ends its process through the exit routine,
// which is a correct outcome here, not a finding. The runner catches that end:
// an exit handler registered for the duration of one decode jumps back into
// the runner, so the fuzzer keeps running in-process with its coverage. The
// input reaches the decoder through a pipe, as a stream would.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "link_callbacks.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/numbers.h"
#include "runtime/exit.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

static sigjmp_buf decode_jump;
static volatile sig_atomic_t decoding = 0;
static volatile sig_atomic_t handler_armed = 0;

static void jump_back_from_exit()
{
    handler_armed = 0; // exit() consumed this registration
    if (decoding)
        siglongjmp(decode_jump, 1);
}

static void reset_stream_state()
{
    reset_io_state();
    reset_engine_state();
    reset_protocol_state();
    reset_file_index_state();
    reset_message_state();
    reset_role_flags();
    reset_option_settings();
    reset_exit_state();
    set_socket_fds(-1, -1);
}

// Runs decode(fd) with the input in a pipe whose write end is closed.
template <typename Decode> void run_decoder(const uint8_t* data, size_t size, Decode decode)
{
    static int devnull = -1;
    if (devnull < 0) {
        devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO); // the decoders' error lines
    }
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    size_t off = 0;
    while (off < size) {
        ssize_t w = write(fds[1], data + off, size - off);
        if (w <= 0)
            abort();
        off += size_t(w);
    }
    close(fds[1]);
    reset_stream_state();
    if (!handler_armed) {
        handler_armed = 1;
        atexit(jump_back_from_exit);
    }
    int saved_stderr = dup(STDERR_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (sigsetjmp(decode_jump, 1) == 0) {
        decoding = 1;
        decode(fds[0]);
    }
    decoding = 0;
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(fds[0]);
    reset_stream_state();
}

// Frees what read_args returned.
static inline void free_read_args(char** argv, int argc, char* request)
{
    for (int i = 0; i < argc; i++)
        free(argv[i]);
    free(argv);
    free(request);
}

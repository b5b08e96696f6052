// Fuzzes reading a batch file the way a replay does: the option-bit word
// (which sets the options that shape the stream), the protocol header, then
// the recorded file lists (incremental ones included).
//
// Bad input ends the process through the exit routine, which is a correct
// outcome here: an exit handler armed for one decode jumps back, so the
// fuzzer keeps running in-process.
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "cli/stats.h"
#include "filelist/flist.h"
#include "filelist/flist_wire.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "filelist/stream_seam.h"
#include "filelist/uidlist.h"
#include "link_callbacks.h"
#include "protocol/batch_bits.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/negotiate.h"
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
    handler_armed = 0;
    if (decoding)
        siglongjmp(decode_jump, 1);
}

static void reset_state()
{
    reset_io_state();
    reset_engine_state();
    reset_message_state();
    reset_flist_state();
    reset_option_settings();
    reset_role_flags();
    reset_protocol_state();
    reset_flist_wire_state();
    reset_flist_xfer_state();
    reset_make_file_state();
    reset_id_lists();
    reset_file_index_state();
    free_dev_ino_tables();
    reset_exit_state();
    set_socket_fds(-1, -1);
    stats = transfer_stats {};
    io_error_flags = 0;
    batch_option_bits = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int devnull = -1;
    if (devnull < 0) {
        devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
    }
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    for (size_t off = 0; off < size;) {
        ssize_t w = write(fds[1], data + off, size - off);
        if (w <= 0)
            abort();
        off += (size_t)w;
    }
    close(fds[1]);
    reset_state();
    if (!handler_armed) {
        handler_armed = 1;
        atexit(jump_back_from_exit);
    }
    int saved_stderr = dup(STDERR_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (sigsetjmp(decode_jump, 1) == 0) {
        decoding = 1;
        // A client replaying "-a" into a local directory.
        read_batch = 1;
        local_server = 1;
        recursive = 1;
        transfer_dirs = 0;
        preserve_links = preserve_perms = preserve_times = 1;
        numeric_ids = 1;
        int fd = fds[0];
        batch_fd = fd;
        read_batch_option_bits(fd);
        negotiate_protocol(-1, fd);
        flist_setup();
        recv_file_list(fd, -1);
        while (inc_recursive && !flist_eof)
            recv_extra_file_list(fd);
    }
    decoding = 0;
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(fds[0]);
    reset_state();
    return 0;
}

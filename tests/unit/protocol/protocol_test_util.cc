/*
 * Supplies pipes that a test can fill or read within one process, and puts the stream, engine,
 * role and option globals back to their starting values between tests.
 */
#include "protocol_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include "cli/stats.h"
#include "protocol/batch_bits.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/numbers.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

capture_pipe::capture_pipe()
{
    int fds[2];
    if (pipe(fds) == 0) {
        rfd = fds[0];
        wfd = fds[1];
        // Non-blocking, so that drain() stops at an empty pipe even while the write end is still
        // open.
        fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) | O_NONBLOCK);
    }
}

capture_pipe::~capture_pipe()
{
    if (rfd >= 0)
        close(rfd);
    close_write();
}

void capture_pipe::close_write()
{
    if (wfd >= 0)
        close(wfd);
    // Makes a second call, such as the one from the destructor, do nothing.
    wfd = -1;
}

std::string capture_pipe::drain()
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(rfd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    return out;
}

int pipe_with(const std::string& bytes)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // Nobody reads yet, so bytes beyond the pipe's capacity would block the write below.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ssize_t w = write(fds[1], bytes.data(), bytes.size());
    (void)w;
    close(fds[1]);
    return fds[0];
}

void reset_all_protocol_state()
{
    reset_io_state();
    reset_engine_state();
    reset_protocol_state();
    reset_file_index_state();
    reset_message_state();
    reset_role_flags();
    reset_option_settings();
    set_socket_fds(-1, -1);
    stats = transfer_stats {};
    batch_option_bits = 0;
}

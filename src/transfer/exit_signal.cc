// The handler of the signals that end a run (declared with the finishing step).
#include "transfer/finish.h"

#include <csignal>

#include "protocol/io.h"
#include "runtime/exit.h"
#include "runtime/text.h"
#include "settings/roles.h"
#include "transfer/xfer_seam.h"

void on_exit_signal(int sig)
{
    sleep_ms(400);
    if (am_daemon && !am_server && sig == SIGTERM)
        exit_cleanup_from_signal(EXIT_OK);
    if (pending_signal != 0)
        exit_cleanup_from_signal(EXIT_SIGNAL);
    // A process that ends at once still waits when the signal caught it in
    // the middle of changing the stream's buffers: its exit routine may write
    // to the stream, and would repeat or corrupt what was half done.
    if (!am_server && !am_receiver && !io_busy)
        exit_cleanup_from_signal(EXIT_SIGNAL);
    pending_signal = sig;
}

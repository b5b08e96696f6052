// The handler of the signals that end a run (declared with the finishing step).
#include "transfer/finish.h"

#include <csignal>

#include "cli/roles.h"
#include "runtime/exit.h"
#include "runtime/text.h"
#include "transfer/xfer_seam.h"

void on_exit_signal(int sig)
{
    sleep_ms(400);
    if (am_daemon && !am_server && sig == SIGTERM)
        exit_cleanup(EXIT_OK);
    if (pending_signal != 0)
        exit_cleanup(EXIT_SIGNAL);
    if (!am_server && !am_receiver)
        exit_cleanup(EXIT_SIGNAL);
    pending_signal = sig;
}

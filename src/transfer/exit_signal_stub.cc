// Handler of the signals that end a run (SIGINT, SIGHUP, SIGTERM), until the
// index-exchange module that owns it is built.
#include <csignal>

#include "cli/roles.h"
#include "protocol/io.h"
#include "runtime/exit.h"
#include "runtime/text.h"
#include "transfer/finish.h"

void on_exit_signal(int sig)
{
    sleep_ms(400);
    if (am_daemon && !am_server && sig == SIGTERM)
        exit_cleanup(EXIT_OK);
    if (pending_signal != 0)
        exit_cleanup(EXIT_SIGNAL);
    // Signals are deferred while multiplexed output runs: a server or the
    // receiver lets the I/O engine end the process at a safe point.
    if (!am_server && !am_receiver)
        exit_cleanup(EXIT_SIGNAL);
    pending_signal = sig;
}

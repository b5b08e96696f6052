/*
 * Runs on_exit_signal() in a child process for each role and deferral state, since most cases end
 * the process, and compares exit codes.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/finish.h"
#include "transfer/xfer_seam.h"

namespace {

TEST(ExitSignal, OutcomesByRoleAndDeferral)
{
    const struct {
        const char* what;
        // For pending, -1 means signals act at once, 0 means deferral is on with nothing held, and
        // a signal number means one is already held.
        int daemon, server, receiver, pending, sig;
        int status; // -1: returns with the signal deferred
    } cases[] = {
        { "listener on SIGTERM", 1, 0, 0, -1, SIGTERM, 0 },
        { "listener on SIGINT", 1, 0, 0, -1, SIGINT, 20 },
        { "signals act at once", 0, 1, 0, -1, SIGINT, 20 },
        { "a second signal while one is deferred", 0, 1, 0, SIGINT, SIGINT, 20 },
        { "deferred in a server", 0, 1, 0, 0, SIGHUP, -1 },
        { "deferred in the receiver", 0, 0, 1, 0, SIGTERM, -1 },
        { "a client generator does not defer", 0, 0, 0, 0, SIGTERM, 20 },
    };
    for (const auto& c : cases) {
        child_result r = run_in_child(
            [&] {
                reset_all_globals();
                am_daemon = c.daemon;
                am_server = c.server;
                am_receiver = c.receiver;
                pending_signal = c.pending;
                on_exit_signal(c.sig);
                // Reached only if the handler returns: 77 says the signal was stored for later, 78
                // that it was lost.
                _exit(pending_signal == c.sig ? 77 : 78);
            },
            0);
        EXPECT_EQ(r.exit_status, c.status < 0 ? 77 : c.status) << c.what << ": " << r.err;
    }
}

} // namespace

// Placeholders until the daemon is built: each ends the run with a clear
// message and exit code 4.
#include "daemon/daemon_stubs.h"

#include "runtime/exit.h"
#include "runtime/log.h"

[[noreturn]] static void not_supported()
{
    log_printf(LOGCODE_ERROR, "the daemon is not supported yet\n");
    exit_cleanup(EXIT_UNSUPPORTED);
}

int start_daemon_service()
{
    not_supported();
}

int handle_daemon_connection(int, int)
{
    not_supported();
}

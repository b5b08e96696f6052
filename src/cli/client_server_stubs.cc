// Placeholder drivers until the client and server roles are built: each ends
// the run with a clear message and exit code 4.
#include "cli/client_server.h"

#include "runtime/exit.h"
#include "runtime/log.h"

[[noreturn]] static void not_supported(const char* what)
{
    log_printf(LOGCODE_ERROR, "%s: transfers are not supported yet\n", what);
    exit_cleanup(EXIT_UNSUPPORTED);
}

int client_run(int, int, int, int, char**)
{
    not_supported("client_run");
}

void server_sender(int, int, int, char**)
{
    not_supported("server_sender");
}

void server_recv(int, int, int, char**)
{
    not_supported("server_recv");
}

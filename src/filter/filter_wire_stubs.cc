// Placeholder until the rule exchange is built: ends the run with a clear
// message and exit code 4.
#include "filter/filter_wire_stubs.h"

#include "runtime/exit.h"
#include "runtime/log.h"

void recv_rules(int)
{
    log_printf(LOGCODE_ERROR, "receiving filter rules is not supported yet\n");
    exit_cleanup(EXIT_UNSUPPORTED);
}

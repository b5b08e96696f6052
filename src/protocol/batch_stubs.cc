// Placeholders until batch files are built: any use ends the run with a clear
// message and exit code 4.
#include "protocol/batch_stubs.h"

#include "runtime/exit.h"
#include "runtime/log.h"

[[noreturn]] static void not_supported()
{
    log_printf(LOGCODE_ERROR, "batch files are not supported yet\n");
    exit_cleanup(EXIT_UNSUPPORTED);
}

void write_batch_shell_script(int, char**, int)
{
    not_supported();
}

void read_batch_option_bits(int)
{
    not_supported();
}

void write_batch_option_bits(int)
{
    not_supported();
}

// Reached only while a batch is replayed, which the read above refuses.
void apply_batch_option_bits()
{
}

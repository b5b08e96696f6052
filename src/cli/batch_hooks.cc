// Stand-in until the batch-file module is built; it replaces this file.
#include "cli/batch_hooks.h"

void apply_batch_option_bits()
{
}

#include "transfer/fileio.h"

// No write buffering exists yet, so nothing is ever pending.
int flush_write_buffer(int) { return 0; }

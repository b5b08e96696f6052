#include "protocol/io.h"

// Buffered, multiplexed output does not exist yet: nothing is queued, nothing
// needs flushing or draining.
int send_msg(int, const char*, size_t, int) { return 0; }
int send_msg_int(int, int) { return 0; }
void flush_output(int) {}
void drain_input_until_exit() {}

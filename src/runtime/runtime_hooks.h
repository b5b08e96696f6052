// A report the protocol stream makes on behalf of the transfer engine, which
// defines it (transfer/item_output.cc): the stream itself never formats items.
#pragma once

#include <sys/types.h>

// Reports one deleted item (name, file type in the mode).
void log_deletion(const char* name, mode_t mode);

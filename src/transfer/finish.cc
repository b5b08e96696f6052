#include "transfer/finish.h"

// Placeholders until the receiving side exists: no file is ever received yet,
// so nothing reaches these.
int finish_received_file(const char*, const char*, const char*, const char*, file_entry*, int, int)
{
    return 0;
}
void set_entry_modtime(file_entry*, int64_t) {}

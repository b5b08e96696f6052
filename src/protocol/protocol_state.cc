#include "protocol/protocol_state.h"

// protocol_version and checksum_seed are option settings too; protocol_version
// is defined here because negotiation owns its later value.
int protocol_version = PROTOCOL_VERSION;
int remote_protocol = 0;
int compat_flags = 0;
int inc_recursive = 0;
int checksum_len = 16;

void reset_protocol_state()
{
    protocol_version = PROTOCOL_VERSION;
    remote_protocol = 0;
    compat_flags = 0;
    inc_recursive = 0;
    checksum_len = 16;
}

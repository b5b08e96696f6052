#include "settings/protocol_state.h"

// protocol_version and checksum_seed are option settings too; protocol_version
// is defined here because negotiation owns its later value.
int protocol_version = PROTOCOL_VERSION;
int remote_protocol = 0;
int compat_flags = 0;
int inc_recursive = 0;
int checksum_len = 16;
int safe_inc_lists = 0;
int receiver_link_times = 0;
int sender_input_multiplexed = 0;
int s2length_default = 2;
const char* client_info = "";
int extra_slot_count = 0;
int uid_slot = 0;
int gid_slot = 0;

void reset_protocol_state()
{
    protocol_version = PROTOCOL_VERSION;
    remote_protocol = 0;
    compat_flags = 0;
    inc_recursive = 0;
    checksum_len = 16;
    safe_inc_lists = 0;
    receiver_link_times = 0;
    sender_input_multiplexed = 0;
    client_info = "";
    extra_slot_count = uid_slot = gid_slot = 0;
}

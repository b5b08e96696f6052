// Protocol state agreed with the peer, plus the settings fixed from it.
#pragma once

constexpr int PROTOCOL_VERSION = 31;
constexpr int MIN_PROTOCOL_VERSION = 20;
constexpr int MAX_PROTOCOL_VERSION = 40;

extern int protocol_version;   // [31] lowered to the peer's by negotiation (an option too)
extern int remote_protocol;    // [0]
extern int compat_flags;       // [0] COMPAT_* bits
extern int inc_recursive;      // [0]
extern int checksum_len;       // [16] set once at start-up
extern int sender_input_multiplexed; // [0] the client's stream to a sending server is multiplexed

void reset_protocol_state();

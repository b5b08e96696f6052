// Protocol state agreed with the peer, plus the per-process settings fixed from
// it by negotiate_protocol (negotiate.h). allow_inc_recursive and
// checksum_seed are option settings (settings/option_settings.h).
#pragma once

constexpr int PROTOCOL_VERSION = 31;
constexpr int MIN_PROTOCOL_VERSION = 20;
constexpr int MAX_PROTOCOL_VERSION = 40;

extern int protocol_version; // [31] lowered to the peer's by negotiation (an option too)
extern int remote_protocol; // [0] the peer's version, 0 until known
extern int compat_flags; // [0] COMPAT_* bits (wire.h)
extern int inc_recursive; // [0]
extern int checksum_len; // [16] set once at start-up
extern int safe_inc_lists; // [0] incremental lists carry their own error word
extern int receiver_link_times; // [0] the receiving side sets symlink times
extern int sender_input_multiplexed; // [0] client-to-sending-server stream is multiplexed
// Strong-sum length: 2 normally, 16 while the generator redoes a file (sent
// in the sum header only from protocol 27).
extern int s2length_default; // [2]
extern const char* client_info; // [""] server: the client's "-e" text
// Extra-word layout of file entries, fixed once per process.
extern int extra_slot_count; // [0]
extern int uid_slot; // [0] absent
extern int gid_slot; // [0] absent

void reset_protocol_state();

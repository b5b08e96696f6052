// Filter rules on the wire: right after protocol set-up the client sends the
// rules of its main list that concern the server's side; each side keeps in
// its own list only the rules it uses.
//
// Record format (in the stream as data): a 4-byte length L (1 to 5119), then
// L bytes of rule text (prefix from format_rule_prefix, the pattern, "/" for a
// directory-only rule; no terminator); a length of 0 ends the list.
//
// How to use:
//   1. The client calls send_filter_rules(f_out) (-1 when it replays a batch).
//   2. A server calls recv_rules(f_in) before its role starts; in a local
//      copy it only adds the CVS rules and prunes its inherited list.
// A sending-side rule ("s", hide, show) is used only by the sending process,
// a receiving-side rule ("r", protect, risk) only by the receiving one; rules
// for the other side are unlinked from the local list.
#pragma once

#include <cstddef>

struct filter_list;
struct filter_rule;

// Rule records longer than this are refused.
constexpr int MAX_RULE_RECORD = 5119;
// A received list that would cost more than this ends the run, so a peer
// cannot make this side hold an unbounded list: each rule counts its length
// plus RULE_COST_OVERHEAD for its record (a million short rules fit).
constexpr long long MAX_RECEIVED_RULE_BYTES = 64LL << 20;
constexpr long long RULE_COST_OVERHEAD = 64;

// Writes the list's rules for the peer (nothing with a negative descriptor)
// and prunes the list: rules for the peer only are unlinked (and still sent),
// rules for this side only stay and are not sent. A rule the peer's protocol
// cannot express ends the run with "filter rules are too modern ..." (exit 2).
void send_rule_list(int f_out, filter_list* list);
// The client's side: decides whether the rules travel, adds the CVS rules,
// sends the list and its end record.
void send_filter_rules(int f_out);
// The server's side: reads the client's rules into filter_rules.
void recv_rules(int f_in);

// A receiving client's main list as it stood before the exchange pruned it,
// per-directory merge rules left out (the rules stay alive for the process):
// the static rules it checks received names against. Null, with *count 0, in
// every other process.
filter_rule* const* rules_before_exchange(size_t* count);

// Tests: forgets the saved list and frees the rules the exchange unlinked.
void reset_rule_wire_state();

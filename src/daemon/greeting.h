// The daemon greeting and the client's side of the handshake.
//
// Before any transfer with a daemon both sides hold a short line-oriented
// conversation on the descriptors that later carry the binary protocol (a TCP
// socket, or the pipes of a remote shell that started "--server --daemon"):
//   1. each side writes "@VAVOZA: %d.%d\n" (its protocol version and
//      sub-version 0) and reads the other's; the version is settled here and
//      the later 32-bit version exchange is skipped;
//   2. the client names the module ("%s\n"; an empty line asks for the list);
//   3. the daemon answers with message-of-the-day and listing lines, an
//      "@ERROR..." line, "@VAVOZA: AUTHREQD CHALLENGE" (answered with "USER
//      RESPONSE"), "@VAVOZA: EXIT" (end of a listing) or "@VAVOZA: OK";
//   4. after OK the client sends its argument vector: the server option
//      list, ".", then the paths (NUL-ended words and an empty word from
//      protocol 30, lines and an empty line below).
//
// Safety: every line is read into a fixed buffer (a longer one is a failed
// read), at most HANDSHAKE_LINES_MAX lines are taken before OK, one login
// challenge is answered (a second one fails the handshake), and
// "@VAVOZA: EXIT" ends the client with 0 only when it asked for the list: in
// a module request it is a failed handshake, so a daemon cannot make a
// request that never ran look done.
#pragma once

// Room of the client's line buffer.
constexpr int CLIENT_LINE_SIZE = 5120;
// Lines a daemon may send after the module line before "@VAVOZA: OK" or
// the end of a listing.
constexpr int HANDSHAKE_LINES_MAX = 100000;
// Slots of the argument vector sent to a daemon (the last one stays null).
constexpr int DAEMON_ARGS_MAX = 1000;

extern int args_nul_separated; // [0] the argument list travels as NUL-ended words

// Sets *version and *sub from a greeting line; *sub is -1 when the line
// gives none. False when not even the version parses, or it is below 1.
bool parse_greeting(const char* line, int* version, int* sub);
// Settles protocol_version against the peer's version and sub-version and
// sets args_nul_separated. False for the incompatible beta (30 without a
// sub-version).
bool settle_protocol_version(int remote, int sub);
// Writes this side's greeting, reads the peer's into buf and settles the
// version; 0, or -1 after logging why (am_client selects the messages: a
// daemon answers a bad greeting with an "@ERROR" line instead).
int exchange_greeting(int f_in, int f_out, char* buf, int bufsize, int am_client);
// The client's side once the descriptors exist; see above. 0 after OK and
// the arguments, -1 after a logged failure. Ends the process with 0 on the
// end of a listing that was asked for.
int start_inband_exchange(int f_in, int f_out, const char* user, int argc, char** argv);
// Client over TCP: connects, runs the handshake and the transfer. Returns the
// transfer's result or -1 (exit code 5); a failed connection ends the run with
// exit code 10.
int connect_to_daemon(char* host, int remote_argc, char** remote_argv, int local_argc, char** local_argv);

// Outgoing connections: how a client gets the one descriptor it reads and
// writes toward a daemon.
//
// open_socket_out_wrapped gives either
//   - a TCP connection, made directly or through an HTTP proxy that offers
//     CONNECT (ZELBO_PROXY: "HOST:PORT" or "USER:PASS@HOST:PORT"), or
//   - one end of a local socket pair whose other end is standard input and
//     output of a connect program (ZELBO_CONNECT_PROG, run by /bin/sh; "%H"
//     stands for the host, "%%" for "%").
// Every failure is logged and returned as -1; the caller ends the run with
// exit code 10. A --contimeout that runs out while a TCP connect waits ends
// the run at once with exit code 35.
//
// Safety: the host put into a connect program holds only letters, digits and
// ".-:_", so no host name can add shell words; the socket pair is an AF_UNIX
// pair that no other local process can join; the proxy's reply is read line
// by line within a fixed buffer and a bounded number of header lines.
#pragma once

#include <string>

// Longest "USER:PASS" that a proxy authorisation may carry.
constexpr size_t PROXY_AUTH_MAX = 765;
// Room for one line of the proxy's reply; longer lines are read in pieces.
constexpr size_t PROXY_LINE_SIZE = 1024;
// Header lines a proxy may send before the empty line that opens the tunnel.
constexpr int PROXY_HEADER_LINES_MAX = 1000;

// connect_timeout (settings/option_settings.h) is armed as an alarm around
// each TCP connect; its SIGALRM handler sets it to -1.

int open_socket_out_wrapped(const char* host, int port, const char* bind_addr, int af_hint);
int open_socket_out(const char* host, int port, const char* bind_addr, int af_hint);
// 0 when the proxy has opened the tunnel (nothing after its empty line has
// been read), -1 otherwise. user and pass are both null for no authorisation.
int establish_http_proxy_tunnel(int fd, const char* host, int port, const char* user, const char* pass);
// The socket when bound to the local address text, -1 otherwise.
int bind_local_address(int s, int family, int type, const char* addr);
// A connected AF_UNIX stream pair (close-on-exec); 0, or -1 with both -1.
int socketpair_local(int fd[2]);
// Runs command through /bin/sh with the other end of a socket pair as its
// standard input and output; returns this side's end, or -1.
int run_connect_program(const char* command);
// The connect program with "%H" replaced by host and "%%" by "%"; false (the
// reason logged) when host holds a byte outside letters, digits and ".-:_".
bool build_connect_command(const char* prog, const char* host, std::string* out);

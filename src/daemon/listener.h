// The daemon listener and the start of each connection.
//
// "--daemon" without "--server" makes the listener: it reads the global part
// of the configuration, detaches (or stays in the foreground with
// "--no-detach"), writes its pid file, binds and listens on the daemon port
// and forks one process per accepted connection. A socket already on standard
// input (handed over by a super-server) is served as one connection instead.
// A daemon started through a remote shell ("--server --daemon") serves its
// standard input and output through handle_daemon_connection directly.
//
// Each connection process reads the whole configuration afresh, greets,
// reads the module line and either lists the modules, refuses, or becomes the
// module's server (daemon/module_service.h).
//
// Safety: a detaching listener's parent ends only once the child reports that
// it listens and wrote its pid file, and with the child's start status; a
// failed accept (for example out of descriptors) pauses before the next try;
// every listening and connection socket is close-on-exec, so no command the
// daemon runs inherits one.
#pragma once

#include <sys/types.h>

// Room of the daemon's greeting and module-line buffer.
constexpr int DAEMON_LINE_SIZE = 1024;
// Seconds the listener waits after a failed accept or fork.
constexpr int ACCEPT_RETRY_PAUSE = 2;

int start_daemon_service();
// Returns -1 when the connection ends without a transfer; after a transfer
// starts the process ends inside the server role.
int handle_daemon_connection(int f_in, int f_out);

// The "--config" file, else "vavoza.conf" for a non-root daemon over a remote
// shell, else "/etc/vavoza.conf".
const char* daemon_config_name();
// load_config_file's result for daemon_config_name().
int load_daemon_config(int globals_only);
// Creates the pid file exclusively (nothing when "pid file" is empty); a
// failure ends the process with code 11.
void write_pid_file();
// Bound sockets for the address (null: all), ended by -1; null when none
// could be bound.
int* open_socket_in(int type, int port, const char* bind_addr, int af_hint);
// Whether the descriptor is a socket.
int fd_is_socket(int fd);
// Writes the listed modules and, from protocol 25, the end line.
void send_module_listing(int f_out);
// SIGCHLD handler of the listener: collects every ended child.
void reap_child_processes(int sig);

// The daemon entry points that start-up and the client side call: the
// listener, one connection on standard input and output, and the client's
// connection and in-band handshake. Placeholders until the daemon is built.
#pragma once

// The daemon listener; returns the process status.
int start_daemon_service();
// Serves one daemon connection on the two descriptors; returns its status.
int handle_daemon_connection(int f_in, int f_out);
// Connects to a daemon over TCP and runs the transfer; -1 when the
// connection could not be started.
int connect_to_daemon(char* host, int remote_argc, char** remote_argv, int local_argc, char** local_argv);
// Greets a daemon reached over a remote shell and requests the module;
// a negative result ends the client.
int start_inband_exchange(int f_in, int f_out, const char* user, int argc, char** argv);

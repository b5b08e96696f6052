// The daemon entry points that start-up calls: the listener and one
// connection on standard input and output. Placeholders until the daemon is
// built. The client's side of a daemon connection is daemon/greeting.h.
#pragma once

// The daemon listener; returns the process status.
int start_daemon_service();
// Serves one daemon connection on the two descriptors; returns its status.
int handle_daemon_connection(int f_in, int f_out);
// Applies the "--dparam" texts collected in dparam_args (cli/options.h); with
// check_only set it only checks that every name is a known parameter. 0 when a
// name is unknown.
int apply_daemon_param_overrides(int check_only);

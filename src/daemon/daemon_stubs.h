// The daemon entry points that start-up calls: the listener and one
// connection on standard input and output. Placeholders until the daemon is
// built. The client's side of a daemon connection is daemon/greeting.h.
#pragma once

// The daemon listener; returns the process status.
int start_daemon_service();
// Serves one daemon connection on the two descriptors; returns its status.
int handle_daemon_connection(int f_in, int f_out);

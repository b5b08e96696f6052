// The handler main installs for SIGINT, SIGHUP and SIGTERM.
//
// After a 400 ms pause: the daemon listener (or a connection child not yet
// serving a module) ends with 0 on SIGTERM; while signals act at once
// (pending_signal -1), or when one is already deferred, the process ends with
// 20; while they are deferred a server or the receiver stores the signal in
// pending_signal for the I/O engine's next safe point, and any other process
// ends with 20.
#pragma once

void on_exit_signal(int sig);

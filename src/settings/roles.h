// Role flags: which half of a transfer this process plays. Set once per
// process by main, the client side, the local child, do_recv and the option
// parser; each forked process has its own copy.
#pragma once

extern int am_server;          // 1 server, 2 a server whose exit began clean
extern int am_sender;
extern int am_daemon;
extern int am_generator;
extern int am_receiver;
extern int local_server;       // both ends on this machine
extern int daemon_connection;  // 0 none, 1 over a remote shell, -1 over TCP

void reset_role_flags();

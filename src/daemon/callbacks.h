// What the daemon layer calls in the command-line layer above it. The daemon
// layer includes none of it: the command-line layer sets these from a static
// initialiser in the file that defines the target, so they are in place when
// the program starts and every forked process inherits them.
#pragma once

// Runs the client's side of the transfer on the two descriptors
// (cli/client_server.cc, client_run).
extern int (*client_run_callback)(int f_in, int f_out, int pid, int argc, char** argv);
// Appends the server's option list to args (cli/server_options.cc).
extern void (*server_options_callback)(char** args, int* argc_p);
// Sends the protected part of an argument array (cli/server_options.cc).
extern void (*send_protected_arg_list_callback)(int fd, char** args);

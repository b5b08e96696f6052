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

// The module service's use of the option parser and the server role
// (cli/options.cc, cli/output_words.cc, cli/startup.cc).
// Parses the client's words as a server's: 1, or 0 with the reason saved.
extern int (*parse_arguments_callback)(int* argc_p, const char*** argv_p);
// The saved reason of the last failed parse, sent to the client.
extern void (*report_option_error_callback)();
extern void (*clear_output_levels_callback)();
extern void (*limit_verbosity_words_callback)(int max);
// The transfer's SIGCHLD handler, which records child statuses.
extern void (*on_sigchld_reap_callback)(int sig);
// Never returns: the server role ends the process.
extern void (*run_server_side_callback)(int f_in, int f_out, int argc, char** argv);

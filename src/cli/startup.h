// Start-up, signals and role dispatch.
//
// startup_main is the body of main in every process that starts as a new
// program: the client a user runs, a server started through a remote shell,
// and the daemon. It installs the signal handlers, records the process
// identity, parses the command line (protected arguments a second time, read
// from standard input), prepares batch files and hands the process to one of
// four roles: the daemon listener, a daemon connection on standard input and
// output, the server side of a transfer, or the client side.
//
// The client side splits its words into remote arguments (handed to the peer)
// and local ones (its sources or destination), decides between a pull, a push
// and a local copy, checks the words for consistency, starts the peer
// (do_cmd) and runs the transfer.
//
// The SIGCHLD handler records ended children in reaped_children, where
// wait_for_child finds a child the handler reaped first.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "runtime/fileutil.h"

// reaped_children and wait_for_child: runtime/fileutil.h.

extern time_t start_time;
extern uid_t my_uid;
extern gid_t my_gid;

// Result of splitting a client's words (classify_client_args).
struct client_args {
    char* host; // user@host text of the remote side, or null
    char** remote_argv; // words handed to the peer
    int remote_argc;
    char** local_argv; // the client's sources, or its destination
    int local_argc;
};

int startup_main(int argc, char** argv);

void on_sigusr1(int sig);
void on_sigusr2(int sig);
void on_sigchld_reap(int sig);
// Installs the three handlers main starts with (step 1 of start-up).
void install_startup_signals();
// Installs on_exit_signal for SIGINT, SIGHUP and SIGTERM, unblocks every
// handled signal, and ignores SIGPIPE and SIGXFSZ.
void install_run_signals();

// Replaces each string of the null-terminated vector by a heap copy: 0, or 22
// after the out-of-memory message.
int duplicate_args(char** argv);

// Sets am_sender, local_server, daemon_connection and tcp_port from the words
// and splits them (in place: argv must be the client's own copy). Ends the
// process with exit code 1 and the usage message on inconsistent words.
void classify_client_args(int argc, char** argv, client_args* out);
// Checks the options that need a daemon, splits the user from the host and
// starts the peer with do_cmd: its pid (or -1), *user_out the user or null.
pid_t start_client_peer(client_args* ca, char** user_out, int* f_in, int* f_out);
// Returns the transfer's exit code, -1 when a daemon connection could not be
// started, a negative handshake result, or 22.
int run_client_side(int argc, char** argv);
[[noreturn]] void run_server_side(int f_in, int f_out, int argc, char** argv);
// What the forked local server runs: the server side on descriptors 0 and 1.
int local_server_child(int argc, char** argv);

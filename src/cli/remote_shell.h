// Remote-shell command and child processes: how a client reaches its peer.
//
// do_cmd builds the peer's command line in an array of MAX_ARGS word slots:
// the remote-shell words (split by a small quoting grammar, never by a shell),
// "-l USER", the machine, the remote program, the server's option list, "."
// and the remote paths. It then starts the peer in one of three ways:
//   - a remote shell, run with execvp on two non-blocking pipes;
//   - a forked local server (local_child) for a local copy, which inherits
//     every setting instead of parsing an option list;
//   - no process at all when a batch file is replayed: the batch file is the
//     input and a pipe of our own the output.
//
// Safety: a machine or user that begins with "-" is refused before any shell
// starts (the shell would take it as one of its options). The remote shell
// inherits only descriptors 0, 1 and 2; the descriptors the parent keeps
// toward a child are close-on-exec.
#pragma once

#include <sys/types.h>

#include "protocol/io.h"

constexpr int MAX_ARGS = 1000;

// batch_request_pipe_fd: protocol/io.h.

// Splits a remote-shell command in place into words (quotes removed, words
// ended by NUL bytes) into words. The count must stay below max_words; the
// process ends (exit 1) on overflow or an unterminated quote. Returns the count.
int split_remote_shell_words(char* cmd, char** words, int max_words);
// Index of a word "-l" followed by a word that does not begin with "-", or -1.
int find_shell_user_option(char* const* words, int count);

// Starts the peer (see above). Returns its pid, or -1 when there is none;
// *f_in_p and *f_out_p receive the descriptors from and toward it.
pid_t do_cmd(
    char* cmd, char* machine, char* user, char** remote_argv, int remote_argc, int* f_in_p, int* f_out_p);
// Starts command (null-terminated) with two pipes; returns its pid.
pid_t spawn_piped_command(char** command, int* f_in, int* f_out);
// Forks the local server: the child becomes the receiving server and runs
// child_main(argc, argv), which never returns; the parent gets the pid.
pid_t local_child(int argc, char** argv, int* f_in, int* f_out, int (*child_main)(int, char**));

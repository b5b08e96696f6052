/*
 * Starts the process a client talks to and gives the caller one descriptor to read from it and one
 * to write to it. do_cmd fills one word array from front to back, then picks batch replay,
 * local_child or spawn_piped_command. Both fork paths run the same steps: create two pipes, fork,
 * move the child's ends onto descriptors 0 and 1, and keep the opposite ends in the parent. A
 * failed pipe, fork or dup2 is logged and ends the process, so callers get no error code for it.
 */
#include "cli/remote_shell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/server_options.h"
#include "cli/startup.h"
#include "filelist/chmod.h"
#include "protocol/io.h"
#include "protocol/negotiate.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"

[[noreturn]] static void args_overflow()
{
    log_printf(LOGCODE_ERROR, "internal: args[] overflowed in do_cmd()\n");
    exit_cleanup(EXIT_USAGE);
}

// Words point into cmd itself, so cmd must be writable and outlive them. Quotes may open in the
// middle of a word: a'b c'd becomes the single word "ab cd". A blank command gives 0 words.
int split_remote_shell_words(char* cmd, char** words, int max_words)
{
    int count = 0;
    char* f = cmd; // next character read
    char* t = cmd; // next character written; never ahead of f
    while (*f) {
        if (*f == ' ') {
            f++;
            continue;
        }
        // do_cmd passes 1000 - 140 = 860, so at most 859 words are accepted and the rest of the
        // array stays free for the user, machine, program and server options.
        if (count + 1 >= max_words)
            args_overflow();
        words[count++] = t;
        char quote = 0;
        while (*f) {
            if (!quote) {
                if (*f == ' ')
                    break;
                if (*f == '\'' || *f == '"') {
                    quote = *f++;
                    continue;
                }
            } else if (*f == quote) {
                // 'it''s' yields it's, while '' alone yields an empty word: its second quote is
                // not followed by a third, so it closes the word.
                if (f[1] == quote) {
                    // A doubled quote inside quotes is one literal quote.
                    *t++ = quote;
                    f += 2;
                    continue;
                }
                quote = 0;
                f++;
                continue;
            }
            *t++ = *f++;
        }
        if (quote) {
            log_printf(LOGCODE_ERROR, "Missing trailing-%c in remote-shell command.\n", quote);
            exit_cleanup(EXIT_USAGE);
        }
        // f must step over the space before the NUL is written. With no quotes removed t equals f,
        // and the NUL would land on the space and end the outer loop early. At the end of the text
        // f stays put, or the loop would read past it.
        if (*f)
            f++;
        *t++ = '\0';
    }
    return count;
}

// The loop stops one word early because it looks at the next one. "ssh -l bob" gives 1; the joined
// form "-lbob" is not recognised.
int find_shell_user_option(char* const* words, int count)
{
    for (int i = 0; i + 1 < count; i++) {
        if (strcmp(words[i], "-l") == 0 && words[i + 1][0] != '-')
            return i;
    }
    return -1;
}

// A name from the command line that would reach the remote shell as one of
// its own options.
static void refuse_dash_name(const char* what, const char* name)
{
    // A null name passes, since a command without a user is normal.
    if (name && name[0] == '-') {
        log_printf(LOGCODE_ERROR, "The remote %s may not begin with a dash: %s\n", what, name);
        exit_cleanup(EXIT_USAGE);
    }
}

static const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Order matters in args: words before the machine belong to the shell, and words after
// remote_program belong to the server. Besides starting the peer, this may settle blocking_io and
// whole_file when they are still negative (undecided), and it sets batch_request_pipe_fd for a
// replay.
pid_t do_cmd(
    char* cmd, char* machine, char* user, char** remote_argv, int remote_argc, int* f_in_p, int* f_out_p)
{
    // Static: the heap words that server_options adds stay reachable for the
    // process's life, however the process ends.
    static char* args[MAX_ARGS];
    char* cmd_copy = nullptr;
    int argc = 0;
    pid_t pid;

    // Batch replay and local copies run no shell, so their args hold just "." and the paths.
    if (!read_batch && !local_server) {
        refuse_dash_name("host name", machine);
        refuse_dash_name("user name", user);
        if (!cmd)
            cmd = getenv("ZELBO_RSH");
        if (!cmd)
            cmd = (char*)"ssh";
        // Splitting writes NULs into the text, which must not happen to the environment's string
        // or to the literal "ssh".
        cmd_copy = strdup(cmd);
        if (!cmd_copy)
            exit_out_of_memory("do_cmd");

        argc = split_remote_shell_words(cmd_copy, args, MAX_ARGS - MAX_SERVER_ARGS);
        int shell_words = argc;
        bool shell_has_user = find_shell_user_option(args, shell_words) >= 0;

        // With a daemon behind a shell command such as "ssh -l bob", bob stays the login and user
        // is left out here; run_client_side still passes user to the daemon exchange.
        if (user && !(daemon_connection > 0 && shell_has_user)) {
            args[argc++] = (char*)"-l";
            args[argc++] = user;
        }
        args[argc++] = machine;
        args[argc++] = (char*)remote_program;

        // An explicit blocking_io setting is kept. The shell_words test matters for a blank
        // command, where args[0] would be the machine name. Comparing the last path component lets
        // /usr/bin/rsh match.
        if (blocking_io < 0 && shell_words > 0) {
            const char* shell = base_name(args[0]);
            if (strcmp(shell, "rsh") == 0 || strcmp(shell, "remsh") == 0)
                blocking_io = 1;
        }

        server_options(args, &argc);
        // Leaves room for the "." and the closing null added below.
        if (argc >= MAX_ARGS - 2)
            args_overflow();
    }

    args[argc++] = (char*)".";

    // A daemon reached through a shell gets its paths from start_inband_exchange, not from the
    // command line.
    if (!(daemon_connection > 0)) {
        for (int i = 0; i < remote_argc; i++) {
            if (argc >= MAX_ARGS - 1)
                args_overflow();
            // "-x" becomes "./-x": the same file, but no longer readable as an option.
            if (remote_argv[i][0] == '-')
                args[argc++] = format_heap_word("do_cmd", "./%s", remote_argv[i]);
            else
                args[argc++] = remote_argv[i];
        }
    }

    // execvp and send_protected_arg_list both find the end of the words by this null.
    args[argc] = nullptr;

    if (DEBUG_GTE(CMD, 2)) {
        for (int i = 0; i < argc; i++)
            log_printf(LOGCODE_CLIENT_ONLY, "cmd[%d]=%s ", i, args[i]);
        log_printf(LOGCODE_CLIENT_ONLY, "\n");
    }

    // No process is started. server_options, which settles incremental recursion on the shell
    // path, was skipped, so that decision is made here. Requests written to *f_out_p go into our
    // own pipe, whose read end is batch_request_pipe_fd.
    if (read_batch) {
        int fds[2];
        decide_inc_recursive();
        if (pipe(fds) < 0) {
            log_syserr(LOGCODE_ERROR, errno, "pipe");
            exit_cleanup(EXIT_IPC);
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        batch_request_pipe_fd = fds[0];
        *f_out_p = fds[1];
        *f_in_p = batch_fd;
        pid = -1;
    } else if (local_server) {
        // An undecided local copy sends whole files, unless a batch is being recorded.
        if (whole_file < 0 && !write_batch)
            whole_file = 1;
        decide_inc_recursive();
        pid = local_child(argc, args, f_in_p, f_out_p, local_server_child);
    } else {
        pid = spawn_piped_command(args, f_in_p, f_out_p);
        // The visible command line stopped at the null placed by server_options, so the remaining
        // words must be the first bytes on the pipe. The daemon form has no such null.
        if (protect_args > 0 && !(daemon_connection > 0))
            send_protected_arg_list(*f_out_p, args);
    }

    // The shell words in args point into this copy, so it must last until the command is started
    // and the words are logged.
    free(cmd_copy);
    return pid;
}

static void make_pipes(int to_child[2], int from_child[2])
{
    if (make_pipe_pair(to_child) < 0 || make_pipe_pair(from_child) < 0) {
        log_syserr(LOGCODE_ERROR, errno, "pipe");
        exit_cleanup(EXIT_IPC);
    }
}

static pid_t fork_child()
{
    // Buffered output would otherwise be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork_recorded();
    if (pid < 0) {
        log_syserr(LOGCODE_ERROR, errno, "fork");
        exit_cleanup(EXIT_IPC);
    }
    return pid;
}

// In the child: the pipe ends become descriptors 0 and 1.
static void child_take_pipes(int to_child[2], int from_child[2])
{
    if (dup2(to_child[0], STDIN_FILENO) < 0 || close(to_child[1]) < 0 || close(from_child[0]) < 0
        || dup2(from_child[1], STDOUT_FILENO) < 0) {
        log_syserr(LOGCODE_ERROR, errno, "Failed to dup/close");
        exit_cleanup(EXIT_IPC);
    }
    // If the client was started with descriptor 0 closed, the pipe end may already be 0; closing
    // it would take away the child's input. The same holds for descriptor 1 below.
    if (to_child[0] != STDIN_FILENO)
        close(to_child[0]);
    if (from_child[1] != STDOUT_FILENO)
        close(from_child[1]);
}

// In the parent: keep our ends, close-on-exec, so that no later program the
// client starts inherits a channel to this peer.
static void parent_keep_pipes(int to_child[2], int from_child[2], int* f_in, int* f_out)
{
    // Holding on to from_child[1] would keep our own read end from ever seeing end of file.
    if (close(from_child[1]) < 0 || close(to_child[0]) < 0) {
        log_syserr(LOGCODE_ERROR, errno, "Failed to close");
        exit_cleanup(EXIT_IPC);
    }
    fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
    fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
    *f_in = from_child[0];
    *f_out = to_child[1];
}

// The remote shell gets only its two pipes and standard error: no batch,
// log, files-from or lock file, and no socket, whether or not the code that
// opened it asked for close-on-exec.
static void close_inherited_descriptors()
{
    if (close_range(STDERR_FILENO + 1, ~0U, 0) == 0)
        return;
    // Fallback when close_range fails: an unknown or very large limit is cut to 65536, so the loop
    // makes at most 65533 calls.
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;
    for (int fd = STDERR_FILENO + 1; fd < max_fd; fd++)
        close(fd);
}

pid_t spawn_piped_command(char** command, int* f_in, int* f_out)
{
    int to_child[2], from_child[2];

    if (DEBUG_GTE(CMD, 1))
        log_command_args("opening connection using:", command);

    make_pipes(to_child, from_child);
    pid_t pid = fork_child();
    if (pid == 0) {
        child_take_pipes(to_child, from_child);
        // The blocking mode belongs to each pipe end, so this leaves the parent's ends as they
        // were. Standard output becomes blocking only when blocking_io asks for it.
        set_fd_blocking(STDIN_FILENO);
        if (blocking_io > 0)
            set_fd_blocking(STDOUT_FILENO);
        // Must follow child_take_pipes: before it, this would close the pipe ends themselves.
        close_inherited_descriptors();
        execvp(command[0], command);
        log_syserr(LOGCODE_ERROR, errno, "Failed to exec %s", command[0]);
        exit_cleanup(EXIT_IPC);
    }
    parent_keep_pipes(to_child, from_child, f_in, f_out);
    return pid;
}

// The child works on its own copy of memory, so the settings changed below leave the parent's
// untouched.
pid_t local_child(int argc, char** argv, int* f_in, int* f_out, int (*child_main)(int, char**))
{
    int to_child[2], from_child[2];

    make_pipes(to_child, from_child);
    pid_t pid = fork_child();
    if (pid == 0) {
        // The local server is always the receiving side; settings that only
        // make sense where the user typed them are dropped.
        am_sender = 0;
        am_server = 1;
        files_from_fd = -1;
        munge_links = 0;
        free_chmod_rules(chmod_rules);
        chmod_rules = nullptr;
        if (log_file) {
            // Only the user's side writes the log file. Outside a daemon the
            // name is the option parser's own copy.
            if (!am_daemon)
                free(log_file);
            log_file = nullptr;
            suspend_logfile();
        }
        // Options meant for the server are parsed here, because a local copy has no command line
        // to carry them. Slot 0 stands where a program name would, hence the count plus one.
        if (remote_option_cnt > 0) {
            int rc = remote_option_cnt + 1;
            const char** rv = (const char**)remote_options;
            if (!parse_arguments(&rc, &rv)) {
                report_option_error();
                exit_cleanup(EXIT_USAGE);
            }
        }
        // Comes after the parse, so option errors are reported before descriptor 1 becomes the
        // protocol stream.
        child_take_pipes(to_child, from_child);
        child_main(argc, argv);
        exit_cleanup(EXIT_OK);
    }
    parent_keep_pipes(to_child, from_child, f_in, f_out);
    return pid;
}

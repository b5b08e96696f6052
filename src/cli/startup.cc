/*
 * Takes the process from its argument vector to its role as server, daemon or client. startup_main
 * installs handlers, parses the options, opens a batch file when one is named and then branches.
 * On the client path the words are split into local and remote ones, the peer is started and
 * client_run works over the two descriptors; the server path negotiates the protocol and then
 * sends or receives. The decisions travel in shared settings such as am_sender, local_server,
 * daemon_connection and tcp_port, so the words must be classified before a peer is started.
 */
#include "cli/startup.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/batch_script.h"
#include "cli/client_server.h"
#include "cli/host_args.h"
#include "cli/options.h"
#include "cli/remote_shell.h"
#include "cli/stats.h"
#include "cli/usage.h"
#include "daemon/callbacks.h"
#include "daemon/listener.h"
#include "daemon/greeting.h"
#include "filelist/flist_hooks.h"
#include "filelist/flist_xfer.h"
#include "filter/glob_expand.h"
#include "filter/rule_wire.h"
#include "protocol/batch_bits.h"
#include "protocol/direct_io.h"
#include "protocol/io.h"
#include "protocol/negotiate.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/finish.h"


time_t start_time;
// These are the effective ids, which decide what the process may do.
uid_t my_uid;
gid_t my_gid;

// Every signal given a handler, so that they can be unblocked together.
static sigset_t handled_signals;
// Flags and mask are filled in once by install_startup_signals and reused for each signal; only
// the handler changes.
static struct sigaction handler_action;

static void install_handler(int sig, void (*handler)(int))
{
    sigaddset(&handled_signals, sig);
    handler_action.sa_handler = handler;
    sigaction(sig, &handler_action, nullptr);
}

// Must run before install_run_signals, because it clears the set and the template both use.
// SA_NOCLDSTOP limits SIGCHLD to children that ended. SA_RESTART is not set, so blocking calls can
// return EINTR.
void install_startup_signals()
{
    sigemptyset(&handled_signals);
    memset(&handler_action, 0, sizeof handler_action);
    sigemptyset(&handler_action.sa_mask);
    handler_action.sa_flags = SA_NOCLDSTOP;
    install_handler(SIGUSR1, on_sigusr1);
    install_handler(SIGUSR2, on_sigusr2);
    install_handler(SIGCHLD, on_sigchld_reap);
}

void install_run_signals()
{
    install_handler(SIGINT, on_exit_signal);
    install_handler(SIGHUP, on_exit_signal);
    install_handler(SIGTERM, on_exit_signal);
    // A signal mask survives exec, so the parent may have left these blocked; this also frees the
    // three startup signals.
    sigprocmask(SIG_UNBLOCK, &handled_signals, nullptr);
    // A write to a closed pipe then fails with EPIPE, and one past the file size limit with EFBIG,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void on_sigusr1(int)
{
    exit_cleanup_from_signal(EXIT_SIGUSR1);
}

void on_sigusr2(int)
{
    // The generator ends its receiver this way: no orderly exit stages.
    if (!am_server)
        print_transfer_summary();
    pre_exit_hook();
    // _exit runs no atexit functions and does not flush stdio.
    _exit(transfer_error_seen ? EXIT_PARTIAL : EXIT_OK);
}

// Several children may end for one delivered signal, so it loops until none is left. Each status
// goes into the first slot whose pid is 0; when all slots are taken it is dropped. errno is
// restored because the last waitpid may change it under the interrupted code.
void on_sigchld_reap(int)
{
    int saved_errno = errno;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < REAPED_CHILD_SLOTS; i++) {
            if (reaped_children[i].pid == 0) {
                reaped_children[i].pid = pid;
                reaped_children[i].status = status;
                break;
            }
        }
    }
    errno = saved_errno;
}

// Replaces each pointer in the vector, which must end in null. If memory runs out, the words
// before the failure are already copies.
int duplicate_args(char** argv)
{
    for (int i = 0; argv[i]; i++) {
        char* copy = strdup(argv[i]);
        if (!copy) {
            log_printf(LOGCODE_ERROR, "out of memory at %s(%d)\n", __FILE__, __LINE__);
            return EXIT_NO_MEMORY;
        }
        argv[i] = copy;
    }
    return 0;
}

[[noreturn]] static void usage_error(const char* text)
{
    log_printf(LOGCODE_ERROR, "%s", text);
    exit_cleanup(EXIT_USAGE);
}

// A null or empty files_from_host passes; only a different, non-empty name stops the client. host
// must not be null.
static void check_files_from_host(const char* host)
{
    if (files_from_host && *files_from_host && strcmp(files_from_host, host) != 0)
        usage_error("--files-from hostname is not the same as the transfer hostname\n");
}

// Uses a throwaway port, so that merely asking does not change tcp_port.
static bool names_host(char* word)
{
    char* host = nullptr;
    int port = 0;
    char* path = find_host_spec(word, &host, &port);
    free(host);
    return path != nullptr;
}

// Needs at least one word. "h:a h:b dst" is a pull with two remote words and one local; "a b
// h:dst" is a push with two local and one remote; "a dst" sets local_server. Host prefixes are cut
// off by replacing words in argv, so the caller must pass a vector of its own.
void classify_client_args(int argc, char** argv, client_args* out)
{
    // Holds the destination of a push (or ".") as the single remote word.
    static char* dest_slot[2];
    char* host = nullptr;
    char* path;

    out->host = nullptr;
    // The last word serves as both the local and the remote list, since a replay has no peer.
    if (read_batch) {
        local_server = 1;
        if (names_host(argv[argc - 1]))
            usage_error("remote destination is not allowed with --read-batch\n");
        out->remote_argv = out->local_argv = argv + argc - 1;
        out->remote_argc = out->local_argc = 1;
    } else if ((path = find_host_spec(argv[0], &host, &tcp_port)) != nullptr) {
        am_sender = 0;
        argv[0] = path;
        out->remote_argv = argv;
        out->local_argv = argv + argc - 1;
        // A leading colon means the same host as before, so "h:a :b" names two sources and no
        // destination.
        if (argc == 1 || argv[argc - 1][0] == ':') {
            // Every word is a remote source; nothing names a destination.
            out->remote_argc = argc;
            out->local_argc = 0;
        } else {
            if (names_host(argv[argc - 1]))
                usage_error("The source and destination cannot both be remote.\n");
            out->remote_argc = argc - 1;
            out->local_argc = 1;
        }
        check_files_from_host(host);
        // The sign picks the route: 1 reaches the daemon through the given shell command, -1
        // through a direct connection. run_client_side branches on it.
        if (tcp_port)
            daemon_connection = shell_cmd ? 1 : -1;
    } else {
        am_sender = 1;
        out->local_argv = argv;
        // A single local word gets "." as its destination.
        if (argc > 1) {
            dest_slot[0] = argv[argc - 1];
            out->local_argc = argc - 1;
        } else {
            dest_slot[0] = (char*)".";
            out->local_argc = 1;
        }
        dest_slot[1] = nullptr;
        out->remote_argv = dest_slot;
        out->remote_argc = 1;
        // The host can only be in the destination here, because the first word has already been
        // found to be local.
        if ((path = find_host_spec(dest_slot[0], &host, &tcp_port)) != nullptr) {
            check_files_from_host(host);
            dest_slot[0] = path;
            if (tcp_port)
                daemon_connection = shell_cmd ? 1 : -1;
        } else {
            local_server = 1;
            if (files_from_host)
                usage_error("--files-from cannot be remote when the transfer is local\n");
            host = nullptr;
        }
    }

    // "h:" leaves an empty path, which becomes the current directory; with a daemon the word stays
    // empty.
    if (!tcp_port && !*out->remote_argv[0])
        out->remote_argv[0] = (char*)".";

    // Word 0 was checked when the direction was chosen, so both loops start at 1.
    if (am_sender) {
        for (int i = 1; i < out->local_argc; i++) {
            if (names_host(out->local_argv[i])) {
                log_printf(LOGCODE_ERROR, "Unexpected remote arg: %s\n", out->local_argv[i]);
                exit_cleanup(EXIT_USAGE);
            }
        }
    } else {
        int port = tcp_port;
        for (int i = 1; i < out->remote_argc; i++) {
            char* arg = out->remote_argv[i];
            char* arg_host = nullptr;
            char* arg_path = find_host_spec(arg, &arg_host, &port);
            if (!arg_path) {
                log_printf(LOGCODE_ERROR, "Unexpected local arg: %s\n", arg);
                log_printf(LOGCODE_ERROR, "If arg is a remote file/dir, prefix it with a colon (:).\n");
                exit_cleanup(EXIT_USAGE);
            }
            // An empty host, as in ":b", stands for the first word's host.
            if (*arg_host && strcmp(arg_host, host) != 0)
                usage_error("All source args must come from the same machine.\n");
            // Two different nonzero ports are a port conflict. If one is zero, a daemon word was
            // mixed with a shell word.
            if (port != tcp_port) {
                if (port && tcp_port)
                    usage_error("All source args must use the same port number.\n");
                usage_error("All source args must use the same hostspec format.\n");
            }
            free(arg_host);
            out->remote_argv[i] = *arg_path || tcp_port ? arg_path : (char*)".";
        }
    }
    out->host = host;
}

// Not reached for direct daemon connections, which is why a connect timeout is refused outright
// here, while a password file is accepted with a daemon behind a shell.
pid_t start_client_peer(client_args* ca, char** user_out, int* f_in, int* f_out)
{
    char* machine = ca->host;
    char* user = nullptr;

    if (password_file && !daemon_connection)
        usage_error("The --password-file option may only be used when accessing an zelbo daemon.\n");
    if (connect_timeout)
        usage_error("The --contimeout option may only be used when connecting to an zelbo daemon.\n");

    if (machine) {
        // Splits at the last @, so "a@b@h" gives user "a@b" and machine "h". The split is made
        // inside ca->host, so both names share that buffer and ca->host now reads as the user.
        if (char* at = strrchr(machine, '@')) {
            user = machine;
            *at = '\0';
            machine = at + 1;
        }
    }

    if (DEBUG_GTE(CMD, 2)) {
        log_printf(LOGCODE_INFO, "cmd=%s machine=%s user=%s path=%s\n", shell_cmd ? shell_cmd : "<NULL>",
            machine ? machine : "<NULL>", user ? user : "<NULL>",
            ca->remote_argc > 0 && ca->remote_argv[0] ? ca->remote_argv[0] : "<NULL>");
    }

    *user_out = user;
    return do_cmd(shell_cmd, machine, user, ca->remote_argv, ca->remote_argc, f_in, f_out);
}

// Returns an exit code, or a negative value when the daemon exchange fails, which startup_main
// translates.
int run_client_side(int argc, char** argv)
{
    // The words and their classification live until the process ends; they
    // are kept in statics so they stay reachable for as long as they are used.
    static client_args ca;
    static char** own;
    char* user;
    int f_in, f_out;

    // A vector of our own: the words are edited in place below, and the
    // parser's vector keeps what it handed out.
    own = (char**)malloc(((size_t)argc + 1) * sizeof(char*));
    if (!own)
        exit_out_of_memory("run_client_side");
    // The extra slot copies the closing null, which duplicate_args needs in order to stop.
    memcpy(own, argv, ((size_t)argc + 1) * sizeof(char*));
    int ret = duplicate_args(own);
    if (ret)
        return ret;

    classify_client_args(argc, own, &ca);
    if (!am_sender && !read_batch)
        set_pull_request_args(ca.remote_argc, ca.remote_argv);

    // A direct connection starts no child process, so it leaves before start_client_peer.
    if (daemon_connection < 0)
        return connect_to_daemon(ca.host, ca.remote_argc, ca.remote_argv, ca.local_argc, ca.local_argv);

    pid_t pid = start_client_peer(&ca, &user, &f_in, &f_out);

    // The daemon exchange uses the same two pipes and must be finished before client_run takes
    // them over.
    if (daemon_connection > 0) {
        int tmp = start_inband_exchange(f_in, f_out, user, ca.remote_argc, ca.remote_argv);
        if (tmp < 0)
            return tmp;
    }

    ret = client_run(f_in, f_out, pid, ca.local_argc, ca.local_argv);
    fflush(stdout);
    fflush(stderr);
    return ret;
}

// Control must not come back from server_sender: nothing stands between it and the receiving call
// below.
void run_server_side(int f_in, int f_out, int argc, char** argv)
{
    set_fd_nonblocking(f_in);
    set_fd_nonblocking(f_out);
    set_socket_fds(f_in, f_out);

    // protocol_version is settled here, and the tests below depend on it.
    negotiate_protocol(f_out, f_in);

    if (protocol_version >= 23)
        io_start_multiplex_out(f_out);
    // The timeout goes out as a message, so multiplexed output has to be running first.
    if (am_daemon && io_timeout && protocol_version >= 31)
        send_msg_int(MSG_TIMEOUT_VALUE, io_timeout);

    if (am_sender) {
        keep_dirlinks = 0;
        if (sender_input_multiplexed)
            io_start_multiplex_in(f_in);
        else
            io_start_buffering_in(f_in);
        // The filter rules come in through whichever input mode was just started, so this cannot
        // move above it.
        recv_rules(f_in);
        server_sender(f_in, f_out, argc, argv);
    }
    server_recv(f_in, f_out, argc, argv);
}

// Adapter for local_child, which has already put the pipes on descriptors 0 and 1.
int local_server_child(int argc, char** argv)
{
    run_server_side(STDIN_FILENO, STDOUT_FILENO, argc, argv);
}

[[noreturn]] static void option_error()
{
    report_option_error();
    exit_cleanup(EXIT_USAGE);
}

// Ends the process when the file cannot be opened. The script is written first, from the words as
// the user typed them.
static void open_batch_file(int received_argc, char** received_argv, int argc)
{
    int fd;
    if (write_batch)
        write_batch_shell_script(received_argc, received_argv, argc);
    if (read_batch && strcmp(batch_name, "-") == 0) {
        fd = STDIN_FILENO;
    } else {
        // Close-on-exec: no program this process starts inherits the batch.
        // A recording never writes through a symbolic link put in its place.
        int flags = write_batch ? O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW : O_RDONLY;
        fd = guarded_open(batch_name, flags | O_CLOEXEC, 0600);
        // The recording holds file data: owner-only also when it replaces a
        // file whose mode was looser.
        if (fd >= 0 && write_batch && fchmod(fd, 0600) < 0) {
            // close may change errno, and the shared error message below must show why fchmod
            // failed.
            int e = errno;
            close(fd);
            fd = -1;
            errno = e;
        }
    }
    if (fd < 0) {
        log_syserr(LOGCODE_ERROR, errno, "Batch file %s open error", full_fname(batch_name));
        exit_cleanup(EXIT_FILE_IO);
    }
    // The option bits are the first thing in the file, so they are handled before batch_fd is
    // published for the transfer's data.
    if (read_batch)
        read_batch_option_bits(fd);
    else
        write_batch_option_bits(fd);
    batch_fd = fd;
}

int startup_main(int argc, char** argv)
{
    // Parsing changes argc and the vector, but the batch script needs the original words.
    const int received_argc = argc;
    char** const received_argv = argv;

    install_startup_signals();

    start_time = time(nullptr);
    my_uid = geteuid();
    my_gid = getegid();
    // Set before parsing, so an option can still change it; server_options treats values above 1
    // as --super.
    am_root = my_uid == 0;

    memset(&stats, 0, sizeof stats);

    if (argc < 2) {
        print_usage(LOGCODE_ERROR);
        exit_cleanup(EXIT_USAGE);
    }

    // The mask can only be read by setting it, so it is put back at once.
    startup_umask = umask(0);
    umask(startup_umask);

    // Only character handling follows the user's locale; numbers keep the C format.
    setlocale(LC_CTYPE, "");

    const char** args = (const char**)argv;
    if (!parse_arguments(&argc, &args))
        option_error();
    argv = (char**)args;

    install_run_signals();

    change_dir(nullptr, 0);
    flist_setup();
    install_glob_expansion();

    // The first parse saw just the visible words. The others arrive on standard input as
    // send_protected_arg_list wrote them, up to an empty word, and are parsed as a second full
    // vector that replaces the first.
    if (am_server && protect_args > 0) {
        static char arg_buf[4096];
        char** new_argv = nullptr;
        int new_argc = 0;
        protect_args = 2;
        read_args(STDIN_FILENO, nullptr, arg_buf, sizeof arg_buf, 1, &new_argv, &new_argc, nullptr);
        args = (const char**)new_argv;
        argc = new_argc;
        if (!parse_arguments(&argc, &args))
            option_error();
        argv = (char**)args;
    }

    if ((write_batch || read_batch) && !am_server)
        open_batch_file(received_argc, received_argv, argc);
    // A negative value records the batch without changing the destination, so the run becomes a
    // dry one.
    if (write_batch < 0)
        dry_run = 1;

    // A daemon without --server is the listening service. It needs no path words, so this comes
    // before the argument count check.
    if (!am_server && am_daemon)
        return start_daemon_service();

    if (argc < 1) {
        print_usage(LOGCODE_ERROR);
        exit_cleanup(EXIT_USAGE);
    }

    if (am_server) {
        set_fd_nonblocking(STDIN_FILENO);
        set_fd_nonblocking(STDOUT_FILENO);
        // Both flags together are the "--server --daemon" pair that server_options sends for a
        // daemon behind a shell.
        if (am_daemon)
            return handle_daemon_connection(STDIN_FILENO, STDOUT_FILENO);
        run_server_side(STDIN_FILENO, STDOUT_FILENO, argc, argv);
    }

    int ret = run_client_side(argc, argv);
    // -1 is no exit code; it means the exchange with the daemon did not get going.
    if (ret == -1)
        exit_cleanup(EXIT_PROTOCOL_START);
    exit_cleanup(ret);
}

// What the daemon's module service calls to become a server.
[[maybe_unused]] static const bool daemon_server_callbacks_set
    = (on_sigchld_reap_callback = on_sigchld_reap, run_server_side_callback = run_server_side, true);

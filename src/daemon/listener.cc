/*
 * Turns a process into a network daemon and carries each client from accept to the point where a
 * module takes over. start_daemon_service reads the global settings, may fork away from the
 * terminal, binds sockets and enters a loop that does not return. Each accepted connection runs
 * handle_daemon_connection in a forked child, which trades greetings, reads one request line and
 * ends in a listing, a refusal or serve_module. The child inherits the listener's settings through
 * the fork and loads the full configuration itself. The pid file is written before the sockets are
 * bound, and a waiting start-up parent is released only after both.
 */
#include "daemon/listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/access.h"
#include "daemon/callbacks.h"
#include "daemon/config_params.h"
#include "daemon/greeting.h"
#include "daemon/module_service.h"
#include "daemon/socket_options.h"
#include "protocol/direct_io.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

#ifndef ZELBO_VERSION
#define ZELBO_VERSION "unknown"
#endif

const char* daemon_config_name()
{
    if (config_file)
        return config_file;
    if (am_server && am_root <= 0)
        return "vavoza.conf";
    return "/etc/vavoza.conf";
}

int load_daemon_config(int globals_only)
{
    return load_config_file(daemon_config_name(), globals_only);
}

int fd_is_socket(int fd)
{
    // SO_TYPE can be read only from a socket: on a pipe, a terminal or a closed descriptor
    // getsockopt fails and the answer is 0.
    int type;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

void write_pid_file()
{
    const char* name = daemon_pid_file();
    if (!*name)
        return;
    // The owner is recorded before the file exists, so an exit in between finds it already set.
    // O_EXCL makes an existing pid file a failure instead of overwriting it, and the owner is then
    // cleared again below.
    cleanup_set_pidfile_owner(getpid());
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
    int fd = guarded_open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int err = 0;
    // A short write need not set errno, so EIO stands in when it is zero. The first error wins: a
    // close failure counts only when the write went through.
    if (fd < 0 || write(fd, text, (size_t)len) != len)
        err = errno ? errno : EIO;
    if (fd >= 0 && close(fd) < 0 && !err)
        err = errno;
    if (err) {
        // Only a file this process made may be removed at its exit.
        if (fd < 0)
            cleanup_set_pidfile_owner(0);
        fprintf(stderr, "failed to create pid file %s: %s\n", name, strerror(err));
        log_syserr(LOGCODE_LOG_ONLY, err, "failed to create pid file %s", name);
        exit_cleanup(EXIT_FILE_IO);
    }
}

// Tries every address getaddrinfo yields and keeps those that bind, so one failing address family
// does not stop the others. The sockets are bound but not yet listening, and the caller owns the
// returned array.
int* open_socket_in(int type, int port, const char* bind_addr, int af_hint)
{
    char portbuf[16];
    snprintf(portbuf, sizeof portbuf, "%d", port);
    addrinfo hints {};
    hints.ai_family = af_hint;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* all = nullptr;
    int gai = getaddrinfo(bind_addr, portbuf, &hints, &all);
    if (gai) {
        log_printf(LOGCODE_ERROR, "zelbo: getaddrinfo: bind address %s: %s\n", bind_addr ? bind_addr : "<noaddr>",
            gai_strerror(gai));
        return nullptr;
    }
    int count = 0;
    for (addrinfo* r = all; r; r = r->ai_next)
        count++;
    // One slot more than there are addresses, so the -1 end mark fits even when every address
    // binds.
    int* socks = (int*)calloc((size_t)count + 1, sizeof(int));
    char** errs = (char**)calloc((size_t)count + 1, sizeof(char*));
    if (!socks || !errs)
        exit_out_of_memory("open_socket_in");
    int nsocks = 0, nerrs = 0;
    const char* opts = sockopts ? sockopts : daemon_socket_options();
    for (addrinfo* r = all; r; r = r->ai_next) {
        char msg[512];
        int s = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
        if (s < 0) {
            snprintf(msg, sizeof msg, "socket(%d,%d,%d) failed: %s\n", r->ai_family, r->ai_socktype,
                r->ai_protocol, strerror(errno));
            errs[nerrs++] = strdup(msg);
            continue;
        }
        int one = 1;
        // Lets a restarted daemon bind its port while connections of an earlier run are still in
        // TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        set_socket_options(s, opts);
        // An IPv6 wildcard socket that also takes IPv4 would occupy the port for both and make the
        // separate IPv4 bind fail. When the restriction cannot be set, the socket is given up
        // unless the caller asked for IPv6 alone.
        if (r->ai_family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0
            && af_hint != AF_INET6) {
            close(s);
            continue;
        }
        if (bind(s, r->ai_addr, r->ai_addrlen) < 0) {
            snprintf(msg, sizeof msg, "bind() failed: %s (address-family %d)\n", strerror(errno), r->ai_family);
            errs[nerrs++] = strdup(msg);
            close(s);
            continue;
        }
        socks[nsocks++] = s;
    }
    socks[nsocks] = -1;
    freeaddrinfo(all);
    // Failures are held back until the outcome is known. With IPv4 bound and IPv6 refused, nsocks
    // is 1 and the text shows only under bind debugging; with nothing bound, each one is logged.
    for (int i = 0; i < nerrs; i++) {
        if (errs[i] && (nsocks == 0 || DEBUG_GTE(BIND, 1)))
            log_printf(LOGCODE_LOG_ONLY, "%s", errs[i]);
        free(errs[i]);
    }
    free(errs);
    if (!nsocks) {
        log_printf(LOGCODE_ERROR, "unable to bind any inbound sockets on port %d\n", port);
        free(socks);
        return nullptr;
    }
    return socks;
}

// Pending SIGCHLDs merge, so one signal can stand for several ended children and the loop collects
// until none is left. The exit statuses are discarded. errno is restored because the interrupted
// code may be about to read it.
void reap_child_processes(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

static void set_sigchld(void (*handler)(int))
{
    // Without SA_RESTART a signal can end a blocking call with EINTR, so code around such calls
    // has to retry. Stopped children raise no signal.
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
}

// Binds and listens on every address of the port; ends the run with code 10
// when nothing listens.
static int* open_listening_sockets(int port)
{
    int* socks = open_socket_in(SOCK_STREAM, port, bind_address, preferred_family);
    if (!socks)
        exit_cleanup(EXIT_SOCKET_IO);
    for (int i = 0; socks[i] >= 0; i++) {
        if (listen(socks[i], daemon_listen_backlog()) < 0) {
            log_syserr(LOGCODE_ERROR, errno, "listen() on socket failed");
            exit_cleanup(EXIT_SOCKET_IO);
        }
    }
    return socks;
}

[[noreturn]] static void run_daemon_accept_loop(int* socks, int (*fn)(int f_in, int f_out))
{
    fd_set listen_set;
    FD_ZERO(&listen_set);
    int maxfd = -1;
    for (int i = 0; socks[i] >= 0; i++) {
        FD_SET(socks[i], &listen_set);
        if (socks[i] > maxfd)
            maxfd = socks[i];
    }
    set_sigchld(reap_child_processes);

    for (;;) {
        suspend_logfile();
        // select overwrites the set it is given, so each round starts from a fresh copy. A return
        // of -1 after a SIGCHLD just begins the next round.
        fd_set ready = listen_set;
        if (select(maxfd + 1, &ready, nullptr, nullptr, nullptr) <= 0)
            continue;
        // One listener is served per round; another that is ready too stays ready and is found by
        // the next select.
        int listener = -1;
        for (int i = 0; socks[i] >= 0; i++) {
            if (FD_ISSET(socks[i], &ready)) {
                listener = socks[i];
                break;
            }
        }
        if (listener < 0)
            continue;
        sockaddr_storage addr;
        socklen_t addrlen = sizeof addr;
        int fd = accept4(listener, (sockaddr*)&addr, &addrlen, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors (or memory) stays so for a while: wait
            // rather than spin on a connection that stays ready.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                sleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        set_sigchld(reap_child_processes);
        pid_t pid = fork();
        if (pid == 0) {
            // The child needs only the connection. A listening socket left open here would keep
            // the port taken after the listener itself had ended.
            for (int i = 0; socks[i] >= 0; i++)
                close(socks[i]);
            resume_logfile();
            int ret = fn(fd, fd);
            pre_exit_hook();
            _exit(ret);
        }
        if (pid < 0) {
            log_syserr(LOGCODE_ERROR, errno, "could not create child server process");
            close(fd);
            sleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        // The child has its own copy. Kept open here, the descriptor would be lost to the listener
        // and the client would see no end of stream when the child finishes.
        close(fd);
    }
}

// Reopens the three standard descriptors on /dev/null.
static void standard_fds_to_null(int from)
{
    // open takes the lowest free number, so it normally lands on i itself and dup2 is needed only
    // when a lower one was free. Callers pass 1 when standard input is the client's socket and
    // must survive.
    for (int i = from; i <= 2; i++) {
        close(i);
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != i) {
            dup2(fd, i);
            close(fd);
        }
    }
}

// Forks the listener away from the terminal. The parent waits on a pipe for
// the child's start: one byte once it listens and wrote its pid file, or the
// end of the pipe when it ended first, in which case the parent ends with the
// child's exit code.
static int detach_daemon()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0) {
        fprintf(stderr, "failed to fork: %s\n", strerror(errno));
        exit_cleanup(EXIT_FILE_IO);
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork: %s\n", strerror(errno));
        exit_cleanup(EXIT_FILE_IO);
    }
    if (pid > 0) {
        // The parent's own write end has to go, or the read below would wait forever for a child
        // that died without sending its byte.
        close(ready[1]);
        char c;
        ssize_t n;
        do
            n = read(ready[0], &c, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1)
            _exit(EXIT_OK);
        // The start-up SIGCHLD handler may reap the child first; the
        // wait finds it there.
        int status = 0;
        if (wait_for_child(pid, &status, 0) != pid)
            _exit(EXIT_FILE_IO);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FILE_IO);
    }
    close(ready[0]);
    // Written after the fork, so the file holds the id of the process that stays.
    write_pid_file();
    setsid();
    return ready[1];
}

int start_daemon_service()
{
    // Standard output and error are detached first, so stray text cannot reach the client through
    // the socket. No configuration is loaded here because handle_daemon_connection does it.
    if (fd_is_socket(STDIN_FILENO)) {
        standard_fds_to_null(1);
        return handle_daemon_connection(STDIN_FILENO, STDIN_FILENO);
    }

    if (!load_daemon_config(1)) {
        fprintf(stderr, "Failed to parse config file: %s\n", daemon_config_name());
        exit_cleanup(EXIT_USAGE);
    }
    if (!apply_daemon_param_overrides(0))
        exit_cleanup(EXIT_USAGE);

    int ready_fd = -1;
    if (no_detach)
        write_pid_file();
    else
        ready_fd = detach_daemon();

    // A port of 0 counts as not given: with tcp_port 0 and a configured port of 8730 the daemon
    // listens on 8730, and 873 applies only when both are 0.
    int port = tcp_port ? tcp_port : daemon_port() ? daemon_port() : 873;
    if (!bind_address && *daemon_bind_address())
        bind_address = strdup(daemon_bind_address());

    init_logging(0);
    log_printf(LOGCODE_LOG_ONLY, "vavoza version %s starting, listening on port %d\n", ZELBO_VERSION, port);
    int* socks = open_listening_sockets(port);

    // Until this point standard error still leads to the terminal, so start-up errors can be seen
    // there. A foreground daemon has ready_fd -1 and keeps its descriptors.
    if (ready_fd >= 0) {
        standard_fds_to_null(0);
        char c = 0;
        (void)!write(ready_fd, &c, 1);
        close(ready_fd);
    }
    run_daemon_accept_loop(socks, handle_daemon_connection);
}

void send_module_listing(int f_out)
{
    int n = module_count();
    for (int i = 0; i < n; i++) {
        if (module_list(i))
            io_printf(f_out, "%-15s\t%s\n", module_name(i), module_comment(i));
    }
    // Below protocol 25 the end of the connection marks the end of the list, which
    // start_inband_exchange allows for through eof_expectation.
    if (protocol_version >= 25)
        io_printf(f_out, "@VAVOZA: EXIT\n");
}

int handle_daemon_connection(int f_in, int f_out)
{
    static char line[DAEMON_LINE_SIZE];

    set_socket_fds(f_in, f_out);
    // Loaded once per connection, so an edited module section applies to the next client without
    // restarting the listener.
    if (!load_daemon_config(0))
        exit_cleanup(EXIT_USAGE);

    const char* addr = client_address(f_in);
    // host may be the undetermined_hostname pointer itself; serve_module compares against that
    // pointer to decide whether a lookup is still to be made.
    const char* host = module_reverse_lookup(-1) ? client_hostname(f_in) : undetermined_hostname;
    log_printf(LOGCODE_LOG_ONLY, "connect from %s (%s)\n", host, addr);

    // Skipped for a daemon under a remote shell, whose descriptors may be pipes.
    if (!am_server) {
        set_socket_options(f_in, "SO_KEEPALIVE");
        set_fd_nonblocking(f_in);
    }

    if (exchange_greeting(f_in, f_out, line, sizeof line, 0) < 0)
        return -1;
    if (!read_line_old(f_in, line, sizeof line, 0))
        return -1;

    if (!*line || strcmp(line, "#list") == 0) {
        log_printf(LOGCODE_LOG_ONLY, "module-list request from %s (%s)\n", host, addr);
        send_module_listing(f_out);
        return -1;
    }
    if (*line == '#') {
        io_printf(f_out, "@ERROR: Unknown command '%s'\n", line);
        return -1;
    }
    int i = find_module_by_name(line);
    if (i < 0) {
        log_printf(LOGCODE_LOG_ONLY, "unknown module '%s' tried from %s (%s)\n", line, host, addr);
        io_printf(f_out, "@ERROR: Unknown module '%s'\n", line);
        return -1;
    }
    // reap_child_processes throws exit statuses away, while serve_module judges its commands by
    // them, so the replacement has to be in place before that function forks.
    if (on_sigchld_reap_callback)
        set_sigchld(on_sigchld_reap_callback);
    return serve_module(f_in, f_out, i, addr, host);
}

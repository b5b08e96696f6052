/*
 * Opens the client's stream to a remote host and returns one descriptor that reads and writes it.
 * A command from ZELBO_CONNECT_PROG takes precedence and is run behind a socket pair; otherwise a
 * TCP socket is connected, through an HTTP proxy if ZELBO_PROXY is not empty. The TCP path
 * resolves the name, tries the addresses in turn and, for a proxy, exchanges the CONNECT request
 * and reply before handing the socket over. The connect code shares connect_timeout with the alarm
 * handler: a positive value is a limit in seconds, and -1 means that it ran out.
 */
#include "daemon/outgoing.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/auth.h"
#include "daemon/socket_options.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"

// Only sets a flag, since logging and cleanup are not fit for a signal handler. The interrupted
// connect or poll then returns, and the code around it sees the negative value and exits.
static void connect_timeout_alarm_handler(int)
{
    connect_timeout = -1;
}

// Expands %H to the host and %% to a single percent sign; another escape, or a lone % at the end,
// is kept as written. With host "example.org", "nc %H 873" becomes "nc example.org 873". On false,
// out may hold part of the command and must not be run.
bool build_connect_command(const char* prog, const char* host, std::string* out)
{
    out->clear();
    for (const char* p = prog; *p; p++) {
        if (*p != '%' || !p[1]) {
            *out += *p;
            continue;
        }
        p++;
        if (*p == '%') {
            *out += '%';
        } else if (*p == 'H') {
            // The command goes to a shell: a host name may only hold bytes
            // that the shell takes literally.
            for (const char* h = host; *h; h++) {
                unsigned char c = (unsigned char)*h;
                // The test for c < 128 comes first so that no locale can let isalnum accept bytes
                // beyond ASCII.
                if (!(c < 128 && (isalnum(c) || strchr(".-:_", c)))) {
                    log_printf(LOGCODE_ERROR,
                        "zelbo: the host name \"%s\" may not be given to a connect program: only letters, "
                        "digits and \".-:_\" are allowed\n",
                        host);
                    return false;
                }
            }
            *out += host;
        } else {
            *out += '%';
            *out += *p;
        }
    }
    return true;
}

int open_socket_out_wrapped(const char* host, int port, const char* bind_addr, int af_hint)
{
    const char* prog = getenv("ZELBO_CONNECT_PROG");
    std::string command;
    if (prog && !build_connect_command(prog, host, &command))
        return -1;
    if (DEBUG_GTE(CONNECT, 1)) {
        log_printf(LOGCODE_INFO, "%sopening tcp connection to %s port %d\n",
            prog ? "Using ZELBO_CONNECT_PROG instead of " : "", host, port);
    }
    // The program replaces the whole socket path: bind_addr, af_hint and ZELBO_PROXY play no part,
    // and the port reaches only the log line above.
    if (prog)
        return run_connect_program(command.c_str());
    return open_socket_out(host, port, bind_addr, af_hint);
}

// Waits for a connect that a signal interrupted to finish, and gives its
// result as connect would: 0, or -1 with errno. A second connect on such a
// socket would only report EALREADY or EISCONN.
static int finish_interrupted_connect(int s)
{
    for (;;) {
        if (connect_timeout < 0)
            exit_cleanup(EXIT_CONNECT_TIMEOUT);
        struct pollfd pfd = { s, POLLOUT, 0 };
        int n = poll(&pfd, 1, -1);
        if (n < 0) {
            // Going round again leads back to the timeout test, so an alarm ends the wait while
            // other signals just resume it.
            if (errno == EINTR)
                continue;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT reports a failed connect as well as a finished one; SO_ERROR tells them apart,
        // and its value goes into errno as connect would have left it.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return -1;
        if (err) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

static int connect_with_timeout(int s, const struct sockaddr* addr, socklen_t len)
{
    if (connect(s, addr, len) == 0)
        return 0;
    // Tested before errno, because an expired limit ends the process instead of counting as a
    // failure of this one address.
    if (connect_timeout < 0)
        exit_cleanup(EXIT_CONNECT_TIMEOUT);
    if (errno != EINTR)
        return -1;
    return finish_interrupted_connect(s);
}

static void numeric_address(const struct addrinfo* ai, char* buf, size_t size)
{
    int err = getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, (socklen_t)size, nullptr, 0, NI_NUMERICHOST);
    if (err)
        snprintf(buf, size, "*getnameinfo failure: %s*", gai_strerror(err));
}

// Returns the first socket that connects, which the caller then owns, or -1. With a proxy only the
// proxy's name is resolved here; host and port travel unresolved in the CONNECT request.
int open_socket_out(const char* host, int port, const char* bind_addr, int af_hint)
{
    char portbuf[10];
    char proxybuf[1024];
    const char* lookup_host = host;
    char *proxy_user = nullptr, *proxy_pass = nullptr;
    bool via_proxy = false;

    const char* proxy = getenv("ZELBO_PROXY");
    if (proxy && *proxy) {
        snprintf(proxybuf, sizeof proxybuf, "%s", proxy);
        char* hostpart = proxybuf;
        // The last @ ends the credentials and the first colon splits them, so a password may hold
        // both characters. "bob:p@ss@proxy:3128" gives user "bob", password "p@ss" and host part
        // "proxy:3128".
        if (char* at = strrchr(proxybuf, '@')) {
            *at = '\0';
            hostpart = at + 1;
            char* colon = strchr(proxybuf, ':');
            if (!colon) {
                log_printf(LOGCODE_ERROR, "invalid proxy specification: should be USER:PASS@HOST:PORT\n");
                return -1;
            }
            *colon = '\0';
            proxy_user = proxybuf;
            proxy_pass = colon + 1;
        }
        char* colon = strchr(hostpart, ':');
        if (!colon) {
            log_printf(LOGCODE_ERROR, "invalid proxy specification: should be HOST:PORT\n");
            return -1;
        }
        *colon = '\0';
        snprintf(portbuf, sizeof portbuf, "%.9s", colon + 1);
        lookup_host = hostpart;
        via_proxy = true;
        if (DEBUG_GTE(CONNECT, 1))
            log_printf(LOGCODE_INFO, "connection via http proxy %s port %s\n", lookup_host, portbuf);
    } else {
        snprintf(portbuf, sizeof portbuf, "%d", port);
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = af_hint;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int err = getaddrinfo(lookup_host, portbuf, &hints, &res);
    if (err) {
        log_printf(LOGCODE_ERROR, "zelbo: getaddrinfo: %s %s: %s\n", lookup_host, portbuf, gai_strerror(err));
        // The buffer may hold the proxy password. It is cleared after the message, because
        // lookup_host can point into it.
        explicit_bzero(proxybuf, sizeof proxybuf);
        return -1;
    }

    size_t count = 0;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next)
        count++;
    // Holds one errno per address, zero where no connect failed. At least one element is requested
    // because calloc may return null for none, which would look like lack of memory.
    int* errors = (int*)calloc(count ? count : 1, sizeof(int));
    if (!errors)
        exit_out_of_memory("open_socket_out");

    int s = -1;
    char addrbuf[2048];
    size_t i = 0;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next, i++) {
        s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0)
            continue;
        if (bind_addr && bind_local_address(s, ai->ai_family, ai->ai_socktype, bind_addr) < 0) {
            close(s);
            s = -1;
            continue;
        }
        bool armed = false;
        if (connect_timeout > 0) {
            // No SA_RESTART: the alarm has to interrupt the waiting connect.
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = connect_timeout_alarm_handler;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGALRM, &sa, nullptr);
            // Each address gets the full limit anew. With 10 seconds, a first address that refuses
            // at once leaves the second its own 10.
            alarm((unsigned)connect_timeout);
            armed = true;
        }
        // Set before connecting, since options such as buffer sizes can affect what TCP negotiates
        // in the handshake.
        set_socket_options(s, sockopts);
        int rc = connect_with_timeout(s, ai->ai_addr, ai->ai_addrlen);
        // Saved here because alarm and close below may change errno.
        int saved = errno;
        if (armed)
            alarm(0);
        if (rc != 0) {
            errors[i] = saved;
            close(s);
            s = -1;
            continue;
        }
        if (via_proxy && establish_http_proxy_tunnel(s, host, port, proxy_user, proxy_pass) != 0) {
            close(s);
            s = -1;
            continue;
        }
        if (DEBUG_GTE(CONNECT, 2)) {
            numeric_address(ai, addrbuf, sizeof addrbuf);
            log_printf(LOGCODE_INFO, "Connected to %s (%s)\n", lookup_host, addrbuf);
        }
        break;
    }

    // After a success, the addresses that failed earlier are reported only at the higher debug
    // level.
    if (s < 0 || DEBUG_GTE(CONNECT, 2)) {
        i = 0;
        for (struct addrinfo* ai = res; ai; ai = ai->ai_next, i++) {
            if (!errors[i])
                continue;
            numeric_address(ai, addrbuf, sizeof addrbuf);
            log_syserr(LOGCODE_ERROR, errors[i], "failed to connect to %s (%s)", lookup_host, addrbuf);
        }
    }
    // Must stay below the last use of lookup_host, proxy_user and proxy_pass, which may all point
    // into this buffer.
    explicit_bzero(proxybuf, sizeof proxybuf);
    freeaddrinfo(res);
    free(errors);
    return s;
}

// Returns s itself on success, not 0, and -1 when no address of the socket's family could be
// bound. The socket stays open either way; closing it is the caller's task.
int bind_local_address(int s, int family, int type, const char* addr)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo* res = nullptr;
    int err = getaddrinfo(addr, nullptr, &hints, &res);
    if (err) {
        log_printf(LOGCODE_ERROR, "zelbo: getaddrinfo %s: %s\n", addr, gai_strerror(err));
        return -1;
    }
    int result = -1;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            result = s;
            break;
        }
    }
    freeaddrinfo(res);
    return result;
}

// One line of the proxy's reply, read byte by byte so that nothing beyond
// the reply is taken from the tunnel. A line longer than the buffer comes
// back in pieces of PROXY_LINE_SIZE - 1 bytes (*whole false). The newline
// and a carriage return before it are removed. -1 when nothing could be read.
static int read_proxy_line(int fd, char* buf, bool* whole)
{
    size_t len = 0;
    *whole = false;
    while (len < PROXY_LINE_SIZE - 1) {
        // Input that ends or fails in mid-line also gives -1. The buffer then has no closing NUL,
        // so callers must not print it.
        ssize_t n = read(fd, buf + len, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return -1;
        }
        if (buf[len] == '\n') {
            *whole = true;
            break;
        }
        len++;
    }
    if (*whole && len && buf[len - 1] == '\r')
        len--;
    buf[len] = '\0';
    return (int)len;
}

// Returns 0 once the reply's empty line has been read, with fd at the first byte of the tunnel. On
// -1 the descriptor is left open for the caller to close.
int establish_http_proxy_tunnel(int fd, const char* host, int port, const char* user, const char* pass)
{
    std::string auth;
    if (user && pass) {
        std::string pair = std::string(user) + ":" + pass;
        if (pair.size() > PROXY_AUTH_MAX) {
            explicit_bzero(pair.data(), pair.size());
            log_printf(LOGCODE_ERROR, "authentication information is too long\n");
            return -1;
        }
        // Sized for the longest pair: the request never has to be cut.
        char encoded[(PROXY_AUTH_MAX + 2) / 3 * 4 + 1];
        encode_base64(pair.data(), pair.size(), encoded, 1);
        auth = std::string("\r\nProxy-Authorization: Basic ") + encoded;
        explicit_bzero(pair.data(), pair.size());
        explicit_bzero(encoded, sizeof encoded);
    }

    std::string request
        = "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.0" + auth + "\r\n\r\n";
    ssize_t n;
    do
        n = write(fd, request.data(), request.size());
    while (n < 0 && errno == EINTR);
    // Kept before the clearing calls. Clearing overwrites the bytes but not the length, so
    // request.size() still serves the check below.
    int saved = errno;
    explicit_bzero(request.data(), request.size());
    if (auth.size())
        explicit_bzero(auth.data(), auth.size());
    // A short write counts as a failure too and is reported as EIO, as errno means nothing then.
    if (n != (ssize_t)request.size()) {
        log_syserr(LOGCODE_ERROR, n < 0 ? saved : EIO, "failed to write to proxy");
        return -1;
    }

    char line[PROXY_LINE_SIZE];
    bool whole;
    int len = read_proxy_line(fd, line, &whole);
    if (len <= 0) {
        log_syserr(LOGCODE_ERROR, len < 0 ? errno : EPROTO, "failed to read from proxy");
        return -1;
    }
    const char* p = line;
    bool ok = strncmp(p, "HTTP/", 5) == 0;
    if (ok) {
        p += 5;
        while (isdigit((unsigned char)*p) || *p == '.')
            p++;
        while (*p == ' ')
            p++;
        // Any status in the 200 range will do: in "HTTP/1.1 200 OK" the version and the blank are
        // skipped and p stops at the 2, while a 407 is refused.
        ok = *p == '2';
    }
    if (!ok || !whole) {
        log_printf(LOGCODE_ERROR, "bad response from proxy -- %s\n", line);
        return -1;
    }

    // Header lines up to the empty one; a long line counts once per piece.
    for (int lines = 0;; lines++) {
        if (lines >= PROXY_HEADER_LINES_MAX) {
            log_printf(LOGCODE_ERROR, "bad response from proxy -- more than %d header lines\n",
                PROXY_HEADER_LINES_MAX);
            return -1;
        }
        len = read_proxy_line(fd, line, &whole);
        if (len < 0) {
            log_syserr(LOGCODE_ERROR, errno, "failed to read from proxy");
            return -1;
        }
        // Tested only at the start of a header line. A line that exactly fills the buffer is
        // followed by an empty last piece, which the loop below consumes so that it is not taken
        // for the end of the header.
        if (len == 0 && whole)
            return 0;
        while (!whole) {
            len = read_proxy_line(fd, line, &whole);
            if (len < 0) {
                log_syserr(LOGCODE_ERROR, errno, "failed to read from proxy");
                return -1;
            }
            // Leaving here lets the check at the top of the outer loop report the error. A line in
            // three pieces adds two here and one in the outer loop.
            if (++lines >= PROXY_HEADER_LINES_MAX)
                break;
        }
    }
}

int socketpair_local(int fd[2])
{
    // Close-on-exec keeps both ends out of programs started later; copies made with dup2 do not
    // carry the flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
        fd[0] = fd[1] = -1;
        return -1;
    }
    return 0;
}

// Returns the parent's end of the pair without waiting for the command. A command that cannot
// start therefore still yields a descriptor, and shows up as end of input on it. A failed fork
// ends the process.
int run_connect_program(const char* command)
{
    int pair[2];
    if (socketpair_local(pair) != 0) {
        log_syserr(LOGCODE_ERROR, errno, "socketpair failed");
        return -1;
    }
    if (DEBUG_GTE(CMD, 1))
        log_printf(LOGCODE_INFO, "Running socket program: \"%s\"\n", command);

    // Puts earlier messages ahead of what the command prints, and leaves no pending text to be
    // copied into the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        log_syserr(LOGCODE_ERROR, errno, "fork");
        exit_cleanup(EXIT_IPC);
    }
    if (pid == 0) {
        close(pair[0]);
        if (dup2(pair[1], STDIN_FILENO) < 0 || dup2(pair[1], STDOUT_FILENO) < 0) {
            fprintf(stderr, "Failed to run \"%s\"\n", command);
            _exit(1);
        }
        // When the descriptor is itself 0 or 1, closing it would take away the standard stream.
        if (pair[1] > STDOUT_FILENO)
            close(pair[1]);
        // The child waits for the shell and passes on its exit code, or 1 if it did not exit
        // normally. It leaves by _exit, so the parent's exit handlers do not run here.
        int status = system(command);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    // While the parent held this end too, it would never see end of input after the command
    // finished.
    close(pair[1]);
    return pair[0];
}

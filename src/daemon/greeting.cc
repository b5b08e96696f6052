#include "daemon/greeting.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "daemon/auth.h"
#include "daemon/callbacks.h"
#include "daemon/outgoing.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

int args_nul_separated = 0;

static const char GREETING_PREFIX[] = "@VAVOZA: ";
static const char AUTHREQD[] = "@VAVOZA: AUTHREQD ";

bool parse_greeting(const char* line, int* version, int* sub)
{
    *sub = -1;
    // A version of 0 would read later as "not known yet" and restart the
    // version exchange inside the binary stream: no version below 1 counts.
    return sscanf(line, "@VAVOZA: %d.%d", version, sub) >= 1 && *version > 0;
}

bool settle_protocol_version(int remote, int sub)
{
    if (sub < 0) {
        if (remote == 30)
            return false;
        sub = 0;
    }
    remote_protocol = remote;
    if (remote < protocol_version)
        protocol_version = sub ? remote - 1 : remote;
    else if (remote == protocol_version && sub)
        protocol_version--;
    if (protocol_version >= 30)
        args_nul_separated = 1;
    return true;
}

// The daemon's message of the day as it stands in its file, then an empty
// line (written even when the file cannot be read).
static void send_motd(int f_out, char* buf, int bufsize)
{
    const char* motd = daemon_motd_file();
    if (*motd) {
        if (FILE* f = fopen(motd, "re")) {
            size_t n;
            while ((n = fread(buf, 1, (size_t)bufsize - 1, f)) > 0)
                safe_write(f_out, buf, n);
            fclose(f);
        }
    }
    safe_write(f_out, "\n", 1);
}

int exchange_greeting(int f_in, int f_out, char* buf, int bufsize, int am_client)
{
    io_printf(f_out, "%s%d.%d\n", GREETING_PREFIX, protocol_version, 0);
    if (!am_client)
        send_motd(f_out, buf, bufsize);

    if (!read_line_old(f_in, buf, (size_t)bufsize, 0)) {
        if (am_client)
            log_printf(LOGCODE_ERROR, "zelbo: did not see server greeting\n");
        return -1;
    }
    int remote, sub;
    if (!parse_greeting(buf, &remote, &sub)) {
        if (am_client)
            log_printf(LOGCODE_ERROR, "zelbo: server sent \"%s\" rather than greeting\n", buf);
        else
            io_printf(f_out, "@ERROR: protocol startup error\n");
        return -1;
    }
    if (!settle_protocol_version(remote, sub)) {
        if (am_client)
            log_printf(LOGCODE_ERROR, "zelbo: server is speaking an incompatible beta of protocol 30\n");
        else
            io_printf(f_out, "@ERROR: your client is speaking an incompatible beta of protocol 30\n");
        return -1;
    }
    return 0;
}

[[noreturn]] static void args_overflow()
{
    log_printf(LOGCODE_ERROR, "internal: args[] overflowed in do_cmd()\n");
    exit_cleanup(EXIT_USAGE);
}

// Writes the vector up to its first null: NUL-ended words and an empty word,
// or lines and an empty line.
static void send_daemon_args(int f_out, char** args)
{
    char end = args_nul_separated ? '\0' : '\n';
    for (int i = 0; args[i]; i++) {
        safe_write(f_out, args[i], strlen(args[i]));
        safe_write(f_out, &end, 1);
    }
    safe_write(f_out, &end, 1);
}

// "./WORD": a path that begins with "-" is never read as an option.
static char* dot_slash_word(const char* word)
{
    size_t len = strlen(word);
    char* out = (char*)malloc(len + 3);
    if (!out)
        exit_out_of_memory("start_inband_exchange");
    memcpy(out, "./", 2);
    memcpy(out + 2, word, len + 1);
    return out;
}

int start_inband_exchange(int f_in, int f_out, const char* user, int argc, char** argv)
{
    // The words live until the process ends: statics keep them reachable.
    static char* sargs[DAEMON_ARGS_MAX];
    static char line[CLIENT_LINE_SIZE];
    static char* modname;
    [[gnu::used]] static char* replaced[DAEMON_ARGS_MAX]; // the words modname took the place of
    int sargc = 0;

    assert(argc > 0 && *argv != nullptr);

    if (*argv[0] == '/') {
        log_printf(LOGCODE_ERROR, "ERROR: The remote path must start with a module name\n");
        return -1;
    }
    const char* slash = strchr(argv[0], '/');
    size_t modlen = slash ? (size_t)(slash - argv[0]) : strlen(argv[0]);
    free(modname);
    modname = (char*)malloc(modlen + 2);
    if (!modname)
        exit_out_of_memory("start_inband_exchange");
    memcpy(modname, argv[0], modlen);
    modname[modlen] = '/';
    modname[modlen + 1] = '\0';
    const bool listing = modlen == 0;
    // The module list is what the empty name asks for only when no files
    // are to move: a push, or a pull into a destination, would otherwise
    // end as a success with nothing written.
    if (listing && (am_sender || !list_only)) {
        log_printf(LOGCODE_ERROR, "ERROR: The remote path must start with a module name\n");
        return -1;
    }

    if (!user)
        user = getenv("USER");
    if (!user)
        user = getenv("LOGNAME");

    if (exchange_greeting(f_in, f_out, line, sizeof line, 1) < 0)
        return -1;

    // The module gets the full option list, not the short one that starts a
    // daemon over a remote shell. The rest of the run still knows that its
    // paths begin with a module name.
    const int connection = daemon_connection;
    daemon_connection = 0;
    server_options_callback(sargs, &sargc);
    daemon_connection = connection;

    // server_options leaves a null behind the letter word when arguments are
    // protected; the words after it still count against the room.
    int end = sargc;
    if (end > DAEMON_ARGS_MAX - 3)
        args_overflow();
    sargs[end++] = (char*)".";
    for (int i = 0; i < argc; i++) {
        if (end > DAEMON_ARGS_MAX - 2)
            args_overflow();
        // The module alone is its top directory, for the request and for the
        // names this client accepts back.
        if (strlen(argv[i]) == modlen && strncmp(argv[i], modname, modlen) == 0) {
            replaced[i] = argv[i];
            sargs[end++] = argv[i] = modname;
        } else if (argv[i][0] == '-')
            sargs[end++] = dot_slash_word(argv[i]);
        else
            sargs[end++] = argv[i];
    }
    sargs[end] = nullptr;

    if (DEBUG_GTE(CMD, 1))
        log_command_args("sending daemon args:", sargs);

    io_printf(f_out, "%.*s\n", (int)modlen, modname);

    eof_expectation = list_only && protocol_version < 25 ? 1 : 0;

    bool answered = false;
    for (int count = 0;; count++) {
        if (count >= HANDSHAKE_LINES_MAX) {
            log_printf(LOGCODE_ERROR, "zelbo: daemon sent more than %d lines before its startup line\n",
                HANDSHAKE_LINES_MAX);
            return -1;
        }
        if (!read_line_old(f_in, line, sizeof line, 0)) {
            log_printf(LOGCODE_ERROR, "zelbo: didn't get server startup line\n");
            return -1;
        }
        if (strncmp(line, AUTHREQD, sizeof AUTHREQD - 1) == 0) {
            // A daemon checks a login once per connection; more challenges
            // would only collect answers (and prompts) for them.
            if (answered) {
                log_printf(LOGCODE_ERROR, "zelbo: daemon asked for a second login\n");
                return -1;
            }
            answered = true;
            send_auth_response(f_out, user, line + sizeof AUTHREQD - 1);
            continue;
        }
        if (strcmp(line, "@VAVOZA: OK") == 0)
            break;
        if (strcmp(line, "@VAVOZA: EXIT") == 0) {
            if (listing) {
                fflush(stdout);
                fflush(stderr);
                _exit(0);
            }
            log_printf(LOGCODE_ERROR,
                "zelbo: daemon ended the request for module \"%.*s\" without serving it\n", (int)modlen,
                modname);
            return -1;
        }
        if (strncmp(line, "@ERROR", 6) == 0) {
            log_printf(LOGCODE_ERROR, "%s\n", line);
            return -1;
        }
        if (show_motd)
            log_printf(LOGCODE_INFO, "%s\n", line);
    }

    eof_expectation = 0;
    send_daemon_args(f_out, sargs);
    if (protect_args > 0)
        send_protected_arg_list_callback(f_out, sargs);
    if (protocol_version < 23 && (protocol_version == 22 || !am_sender))
        io_start_multiplex_in(f_in);
    return 0;
}

int connect_to_daemon(char* host, int remote_argc, char** remote_argv, int local_argc, char** local_argv)
{
    if (*remote_argv[0] == '/') {
        log_printf(LOGCODE_ERROR, "ERROR: The remote path must start with a module name not a /\n");
        return -1;
    }
    char* user = nullptr;
    if (char* at = strrchr(host, '@')) {
        user = host;
        *at = '\0';
        host = at + 1;
    }
    int fd = open_socket_out_wrapped(host, tcp_port, bind_address, preferred_family);
    if (fd < 0)
        exit_cleanup(EXIT_SOCKET_IO);

    int ret = start_inband_exchange(fd, fd, user, remote_argc, remote_argv);
    if (ret)
        return ret < 0 ? -1 : ret;
    return client_run_callback(fd, fd, -1, local_argc, local_argv);
}

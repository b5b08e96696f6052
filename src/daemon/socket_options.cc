/*
 * Turns a text of option tokens into setsockopt calls on one socket. Each token is split into a
 * name and an optional number, the name is looked up in a table, and the row found supplies the
 * level, the option and, for some kinds, the value. A bad token costs only itself, so later
 * options still reach the socket.
 */
#include "daemon/socket_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "runtime/exit.h"
#include "runtime/log.h"

// The lookup stops at the null name, so that row must stay last.
const socket_option_def socket_options[] = {
    { "SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 0, SOCKOPT_BOOL },
    { "SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 0, SOCKOPT_BOOL },
    { "SO_BROADCAST", SOL_SOCKET, SO_BROADCAST, 0, SOCKOPT_BOOL },
    { "TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 0, SOCKOPT_BOOL },
    { "IPTOS_LOWDELAY", IPPROTO_IP, IP_TOS, IPTOS_LOWDELAY, SOCKOPT_ON },
    { "IPTOS_THROUGHPUT", IPPROTO_IP, IP_TOS, IPTOS_THROUGHPUT, SOCKOPT_ON },
    { "SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 0, SOCKOPT_INT },
    { "SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, 0, SOCKOPT_INT },
    { "SO_SNDLOWAT", SOL_SOCKET, SO_SNDLOWAT, 0, SOCKOPT_INT },
    { "SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, 0, SOCKOPT_INT },
    { "SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, 0, SOCKOPT_INT },
    { "SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, 0, SOCKOPT_INT },
    { nullptr, 0, 0, 0, SOCKOPT_BOOL },
};

void set_socket_options(int s, const char* options)
{
    if (!options || !*options)
        return;
    // strtok_r and the split at '=' write NULs into the text, so they work on a copy.
    char* text = strdup(options);
    if (!text)
        exit_out_of_memory("set_socket_options");
    char* save = nullptr;
    for (char* tok = strtok_r(text, " \t,", &save); tok; tok = strtok_r(nullptr, " \t,", &save)) {
        // A bare name means 1: "TCP_NODELAY" switches the option on and "TCP_NODELAY=0" switches
        // it off.
        int value = 1;
        bool got_value = false;
        if (char* eq = strchr(tok, '=')) {
            *eq = '\0';
            value = atoi(eq + 1);
            got_value = true;
        }
        const socket_option_def* row = socket_options;
        while (row->name && strcmp(row->name, tok) != 0)
            row++;
        if (!row->name) {
            log_printf(LOGCODE_ERROR, "Unknown socket option %s\n", tok);
            continue;
        }
        if (row->kind == SOCKOPT_ON) {
            if (got_value)
                log_printf(LOGCODE_ERROR, "syntax error -- %s does not take a value\n", tok);
            value = row->value;
        }
        if (setsockopt(s, row->level, row->option, &value, sizeof value) != 0)
            log_syserr(LOGCODE_ERROR, errno, "failed to set socket option %s", tok);
    }
    free(text);
}

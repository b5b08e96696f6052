/*
 * Decides whether an argument names a remote host and splits it into a heap string for user and
 * host and a pointer to the path within the argument. find_host_spec tries the URL form first, if
 * the caller gave a port pointer, and then the colon form; split_host_spec does the scanning for
 * both. The caller owns the returned host string, and the argument itself is not modified.
 */
#include "cli/host_args.h"

#include <cstdlib>
#include <cstring>

#include "runtime/exit.h"

constexpr int DEFAULT_DAEMON_PORT = 873;

// Only the text is folded to lower case, so prefix must be given in lower case. A text shorter
// than the prefix fails at its terminator.
static bool starts_with_nocase(const char* text, const char* prefix)
{
    for (; *prefix; text++, prefix++) {
        int c = (unsigned char)*text;
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        if (c != *prefix)
            return false;
    }
    return true;
}

char* split_host_spec(char* text, char** path_start, int* port_ptr)
{
    bool url = port_ptr != nullptr;
    const char* user_end = text; // the user part is text .. user_end
    const char* host_start = text;
    const char* host_end = nullptr; // set by a bracket literal
    char* p;
    for (p = text;; p++) {
        char c = *p;
        // A later "@" moves the start again, so the last one before the host ends the user part.
        if (c == '@' && !host_end) {
            user_end = host_start = p + 1;
            continue;
        }
        // A bracket counts only at the start of the host, must not be empty, and must be followed
        // by the end, ":" or "/". Jumping to "]" keeps the colons inside from ending the host.
        if (c == '[' && !host_end) {
            if (p != host_start)
                return nullptr;
            char* q = p + 1;
            while (*q && *q != ']' && *q != '/')
                q++;
            if (*q != ']' || q == p + 1 || (q[1] && q[1] != ':' && q[1] != '/'))
                return nullptr;
            host_start = p + 1;
            host_end = q;
            p = q;
            continue;
        }
        if (c == ':' || c == '/') {
            if (!host_end)
                host_end = p;
            // In colon form a slash before the first colon means a local path, so "./a:b" names no
            // host.
            if (!url) {
                if (c == '/')
                    return nullptr;
                *path_start = p + 1;
                break;
            }
            if (c == ':') {
                char* q = p + 1;
                long port = 0;
                while (*q >= '0' && *q <= '9') {
                    // Growth stops at six digits, which keeps the value within an int; "h:/x"
                    // gives port 0.
                    if (port < 100000)
                        port = port * 10 + (*q - '0');
                    q++;
                }
                if (*q && *q != '/')
                    return nullptr;
                *port_ptr = (int)port;
                *path_start = *q ? q + 1 : q;
            } else {
                *path_start = p + 1;
            }
            break;
        }
        if (!c) {
            if (!url)
                return nullptr;
            if (!host_end)
                host_end = p;
            *path_start = p;
            break;
        }
    }
    // "me@[::1]:dir" has a user part of 3 characters and a host of 3, giving "me@::1".
    size_t user_len = user_end - text, host_len = host_end - host_start;
    char* host = (char*)malloc(user_len + host_len + 1);
    if (!host)
        exit_out_of_memory("split_host_spec");
    memcpy(host, text, user_len);
    memcpy(host + user_len, host_start, host_len);
    host[user_len + host_len] = '\0';
    return host;
}

char* find_host_spec(char* word, char** host_out, int* port_ptr)
{
    char* path;
    char* host;
    if (port_ptr && starts_with_nocase(word, "zelbo://")) {
        host = split_host_spec(word + 8, &path, port_ptr);
        if (host) {
            if (!*port_ptr)
                *port_ptr = DEFAULT_DAEMON_PORT;
            *host_out = host;
            return path;
        }
    }
    host = split_host_spec(word, &path, nullptr);
    if (!host)
        return nullptr;
    *host_out = host;
    // A second colon marks the daemon form: "h::mod" leaves ":mod" here and returns "mod".
    if (*path == ':') {
        if (port_ptr && !*port_ptr)
            *port_ptr = DEFAULT_DAEMON_PORT;
        return path + 1;
    }
    if (port_ptr)
        *port_ptr = 0;
    return path;
}

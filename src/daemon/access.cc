/*
 * Works out a daemon client's address and host name and matches them against a module's allow and
 * deny lists. The address comes from the socket's peer or, in a server, from the environment; the
 * name comes from a reverse lookup of that address and must pass a forward lookup. Both are kept
 * in static buffers behind a flag, so later calls ignore their fd. An access check first stores
 * the module's forward-lookup setting in a global, then tries the tokens of a list, as a name and
 * then as an address, until one matches.
 */
#include "daemon/access.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>

#include "filter/wildcard.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/params.h"
#include "settings/roles.h"

const char undetermined_hostname[] = "UNDETERMINED";
int forward_lookup_enabled = 0;

namespace {

constexpr size_t IDENTITY_TEXT_SIZE = 100;
char client_addr_text[IDENTITY_TEXT_SIZE];
char client_name_text[IDENTITY_TEXT_SIZE];
// Separate flags mark a computed result because an empty text can be one: a REMOTE_HOST set to
// nothing gives an empty address.
bool client_addr_known = false;
bool client_name_known = false;

// Cuts src to size - 1 bytes and ends it with a NUL. size must be at least 1, or size - 1 wraps to
// a huge length.
void copy_bounded(char* dst, const char* src, size_t size)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// An IPv6-mapped IPv4 address becomes the plain IPv4 address it carries.
void unmap_ipv4(struct sockaddr_storage* ss, socklen_t* len)
{
    if (ss->ss_family != AF_INET6)
        return;
    const auto* sin6 = (const struct sockaddr_in6*)ss;
    if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr))
        return;
    // The IPv4 form is built in a local first, because sin6 points into ss and the memset below
    // wipes its source. Bytes 12 to 15 of the mapped address hold the IPv4 part, already in
    // network order.
    struct sockaddr_in sin { };
    sin.sin_family = AF_INET;
    sin.sin_port = sin6->sin6_port;
    memcpy(&sin.sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
    memset(ss, 0, sizeof *ss);
    memcpy(ss, &sin, sizeof sin);
    if (len)
        *len = sizeof sin;
}

// The numeric address of a text, IPv4-mapped forms unmapped; 0 or the
// resolver's error.
int numeric_address(const char* text, struct sockaddr_storage* ss, socklen_t* len)
{
    struct addrinfo hints { };
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Keeps the resolver from querying name servers: a host name given here is an error, not a
    // lookup.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    int err = getaddrinfo(text, nullptr, &hints, &res);
    if (err)
        return err;
    memset(ss, 0, sizeof *ss);
    memcpy(ss, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    unmap_ipv4(ss, len);
    return 0;
}

bool only_digits_and_dots(const char* s)
{
    for (; *s; s++) {
        if (!isdigit((unsigned char)*s) && *s != '.')
            return false;
    }
    return true;
}

}

// The caller must set *ss_len to the buffer's size first, as getpeername reads it as the capacity
// and then writes back the length used.
void get_peer_sockaddr(int fd, struct sockaddr_storage* ss, socklen_t* ss_len)
{
    memset(ss, 0, sizeof *ss);
    if (getpeername(fd, (struct sockaddr*)ss, ss_len) != 0) {
        log_syserr(LOGCODE_LOG_ONLY, errno, "getpeername on fd%d failed", fd);
        exit_cleanup(EXIT_SOCKET_IO);
    }
    unmap_ipv4(ss, ss_len);
}

const char* client_address(int fd)
{
    if (client_addr_known)
        return client_addr_text;
    client_addr_known = true;
    strcpy(client_addr_text, "0.0.0.0");
    if (am_server) {
        // The first variable that is set wins, even an empty one. The SSH values hold several
        // words separated by spaces, so the text is cut at the first space.
        for (const char* var : { "REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT", "SSH2_CLIENT" }) {
            const char* value = getenv(var);
            if (!value)
                continue;
            copy_bounded(client_addr_text, value, IDENTITY_TEXT_SIZE);
            if (char* space = strchr(client_addr_text, ' '))
                *space = '\0';
            break;
        }
        return client_addr_text;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    get_peer_sockaddr(fd, &ss, &len);
    int err = getnameinfo(
        (struct sockaddr*)&ss, len, client_addr_text, sizeof client_addr_text, nullptr, 0, NI_NUMERICHOST);
    if (err) {
        log_printf(LOGCODE_LOG_ONLY, "getnameinfo on fd%d failed: %s\n", fd, gai_strerror(err));
        strcpy(client_addr_text, "0.0.0.0");
    }
    return client_addr_text;
}

int reverse_lookup_name(int, struct sockaddr_storage* ss, socklen_t ss_len, char* name_buf, size_t name_size,
    char* port_buf, size_t port_size)
{
    // NI_NAMEREQD turns a missing name into an error; without it getnameinfo would return the
    // numeric address as if it were a name.
    return getnameinfo((struct sockaddr*)ss, ss_len, name_buf, (socklen_t)name_size, port_buf,
        (socklen_t)port_size, NI_NAMEREQD | NI_NUMERICSERV);
}

int compare_addrinfo_sockaddr(const struct addrinfo* ai, const struct sockaddr_storage* ss)
{
    if (ai->ai_family != ss->ss_family) {
        log_printf(LOGCODE_LOG_ONLY, "%s: response family %d != %d\n", "compare_addrinfo_sockaddr",
            ai->ai_family, ss->ss_family);
        return 1;
    }
    if (ss->ss_family == AF_INET) {
        const auto* a = (const struct sockaddr_in*)ai->ai_addr;
        const auto* b = (const struct sockaddr_in*)ss;
        return memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) != 0;
    }
    return 1;
}

// The holder of an address chooses its reverse name, so the name counts only once a forward lookup
// confirms it. The verdict is written over name_buf, which needs 8 bytes to hold "UNKNOWN" whole.
void verify_forward_lookup(int, struct sockaddr_storage* ss, char* name_buf, size_t name_size)
{
    struct addrinfo hints { };
    hints.ai_family = ss->ss_family;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int err = getaddrinfo(name_buf, nullptr, &hints, &res);
    if (err) {
        log_printf(LOGCODE_LOG_ONLY, "forward name lookup for %s failed: %s\n", name_buf, gai_strerror(err));
        copy_bounded(name_buf, "UNKNOWN", name_size);
        return;
    }
    const struct addrinfo* ai = res;
    while (ai && compare_addrinfo_sockaddr(ai, ss) != 0)
        ai = ai->ai_next;
    if (!res) {
        log_printf(LOGCODE_LOG_ONLY, "no known address for \"%s\": spoofed address?\n", name_buf);
        copy_bounded(name_buf, "UNKNOWN", name_size);
    } else if (!ai) {
        char addr[IDENTITY_TEXT_SIZE] = "";
        getnameinfo((struct sockaddr*)ss, sizeof *ss, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
        log_printf(
            LOGCODE_LOG_ONLY, "%s is not a known address for \"%s\": spoofed address?\n", addr, name_buf);
        copy_bounded(name_buf, "UNKNOWN", name_size);
    }
    if (res)
        freeaddrinfo(res);
}

const char* client_hostname(int fd)
{
    if (client_name_known)
        return client_name_text;
    client_name_known = true;
    // Stored before any lookup, so that each early return below leaves a usable cached answer.
    strcpy(client_name_text, "UNKNOWN");
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (am_server) {
        const char* addr = client_address(fd);
        if (strcmp(addr, "0.0.0.0") == 0)
            return client_name_text;
        int err = numeric_address(addr, &ss, &len);
        if (err) {
            log_printf(LOGCODE_LOG_ONLY, "malformed address %s: %s\n", addr, gai_strerror(err));
            return client_name_text;
        }
        if (ss.ss_family != AF_INET) {
            log_printf(LOGCODE_LOG_ONLY, "unknown family %u\n", (unsigned)ss.ss_family);
            exit_cleanup(EXIT_SOCKET_IO);
        }
    } else {
        get_peer_sockaddr(fd, &ss, &len);
    }
    char port[32];
    char name[IDENTITY_TEXT_SIZE];
    int err = reverse_lookup_name(fd, &ss, len, name, sizeof name, port, sizeof port);
    if (err) {
        char addr[IDENTITY_TEXT_SIZE] = "";
        getnameinfo((struct sockaddr*)&ss, len, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
        log_printf(LOGCODE_LOG_ONLY, "name lookup failed for %s: %s\n", addr, gai_strerror(err));
        return client_name_text;
    }
    verify_forward_lookup(fd, &ss, name, sizeof name);
    copy_bounded(client_name_text, name, sizeof client_name_text);
    return client_name_text;
}

// Bytes take 0xFF while 8 or more bits remain, and the next one takes the rest. 20 bits over 4
// bytes give FF FF, then 0xFF << 4 cut to F0; bits is then -4, the loop ends and the last byte
// stays 00.
void build_prefix_mask(unsigned char* mask, int bits, int len)
{
    memset(mask, 0, (size_t)len);
    for (int i = 0; i < len && bits > 0; i++, bits -= 8)
        mask[i] = bits >= 8 ? 0xFF : (unsigned char)(0xFF << (8 - bits));
}

int match_masked_bytes(const unsigned char* b1, const unsigned char* b2, const unsigned char* mask, int len)
{
    for (int i = 0; i < len; i++) {
        // XOR leaves the bits that differ and the mask drops those that do not count: 10 ^ 12 is
        // 6, so these two bytes match under 0xF0 but not under 0xFE.
        if ((b1[i] ^ b2[i]) & mask[i])
            return 0;
    }
    return 1;
}

int match_address(const char* addr, const char* token)
{
    if (!addr || !*addr)
        return 0;
    char address[256];
    const char* slash = strchr(token, '/');
    size_t address_len = slash ? (size_t)(slash - token) : strlen(token);
    if (address_len >= sizeof address)
        return 0;
    memcpy(address, token, address_len);
    address[address_len] = '\0';
    const char* mask_text = slash ? slash + 1 : nullptr;
    // access_match passes on each token that failed as a name, so host names and wildcards leave
    // here without a log line; only address-like tokens reach the logged errors below.
    if (!only_digits_and_dots(address) && !strchr(address, ':'))
        return 0;

    struct sockaddr_storage client, rule;
    socklen_t client_len, rule_len;
    if (numeric_address(addr, &client, &client_len) != 0)
        return 0;
    if (int err = numeric_address(address, &rule, &rule_len)) {
        log_printf(LOGCODE_LOG_ONLY, "error matching address %s: %s\n", token, gai_strerror(err));
        return 0;
    }
    if (client.ss_family != rule.ss_family)
        return 0;
    if (client.ss_family != AF_INET) {
        log_printf(LOGCODE_LOG_ONLY, "unknown family %u\n", (unsigned)client.ss_family);
        return 0;
    }
    const auto* a = (const unsigned char*)&((const struct sockaddr_in*)&client)->sin_addr;
    const auto* b = (const unsigned char*)&((const struct sockaddr_in*)&rule)->sin_addr;
    unsigned char mask[4];
    if (!mask_text) {
        build_prefix_mask(mask, 32, 4);
    } else if (inet_pton(AF_INET, mask_text, mask) != 1) {
        // The mask text is not dotted, so it is read as a prefix length. The loop stops once bits
        // passes 32, which keeps a long run of digits from overflowing: "333" stops at 33 with a
        // digit left and is refused, as are an empty text and "24x".
        int bits = 0;
        const char* p = mask_text;
        for (; isdigit((unsigned char)*p) && bits <= 32; p++)
            bits = bits * 10 + (*p - '0');
        if (!*mask_text || *p || bits > 32) {
            log_printf(LOGCODE_LOG_ONLY, "malformed mask in %s\n", token);
            return 0;
        }
        // A zero length matches every IPv4 client, as an all-zero mask would.
        if (bits == 0)
            return 1;
        build_prefix_mask(mask, bits, 4);
    }
    return match_masked_bytes(a, b, mask, 4);
}

int match_hostname(const char** host_p, const char* addr, const char* token)
{
    const char* host = *host_p;
    if (!host || !*host)
        return 0;
    if (wildcard_match_nocase(token, host))
        return 1;
    // Only a plain host name is worth resolving; addresses, masks and wildcard patterns stop here.
    if (!forward_lookup_enabled || only_digits_and_dots(token) || strpbrk(token, ":/*?["))
        return 0;
    struct addrinfo hints { };
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(token, nullptr, &hints, &res) != 0)
        return 0;
    bool found = false;
    for (const struct addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* sin = (const struct sockaddr_in*)ai->ai_addr;
        // Compares texts, so addr has to be in the plain dotted form that inet_ntop writes.
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) && strcmp(text, addr) == 0)
            found = true;
    }
    freeaddrinfo(res);
    if (!found)
        return 0;
    // Only the first such match replaces the name, since *host_p then no longer points at the
    // constant. If strdup fails, the old name stays and the match still counts.
    if (host == undetermined_hostname) {
        if (char* copy = strdup(token))
            *host_p = copy;
    }
    return 1;
}

int access_match(const char* list, const char* addr, const char** host_p)
{
    // Both the lowering and strtok_r write into the text, so they work on a copy.
    char* copy = strdup(list);
    if (!copy)
        exit_out_of_memory("access_match");
    for (char* p = copy; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    int found = 0;
    char* save = nullptr;
    for (char* tok = strtok_r(copy, " ,\t", &save); tok && !found; tok = strtok_r(nullptr, " ,\t", &save)) {
        if (match_hostname(host_p, addr, tok) || match_address(addr, tok))
            found = 1;
    }
    free(copy);
    return found;
}

int check_host_access(const char* addr, const char** host_p, int module)
{
    const char* allow = module_hosts_allow(module);
    const char* deny = module_hosts_deny(module);
    // match_hostname reads this global, so it must be set before either list is matched.
    forward_lookup_enabled = module_forward_lookup(module);
    // The allow list is tried first and wins over the deny list. With only an allow list, a client
    // outside it is refused; with only a deny list, a client outside it is let in. With both, a
    // client found in neither is let in, and with two empty lists everyone is.
    if (*allow && access_match(allow, addr, host_p))
        return 1;
    if (*allow && !*deny)
        return 0;
    if (*deny && access_match(deny, addr, host_p))
        return 0;
    return 1;
}

void reset_client_identity()
{
    // The texts are emptied in place, so pointers returned earlier now show an empty string.
    client_addr_known = client_name_known = false;
    client_addr_text[0] = client_name_text[0] = '\0';
    forward_lookup_enabled = 0;
}

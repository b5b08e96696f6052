// Who the daemon's client is, and whether a module's "hosts allow" and
// "hosts deny" lists let it in.
//
// The client's numeric address and its host name are computed once per
// process (a connection process serves one client) and reused by the
// connection log line, the module service and the log escapes. The host name
// is "UNKNOWN" unless a reverse lookup gave a name whose forward lookup leads
// back to the address. Addresses and masks are IPv4; an IPv4 address that
// arrives in its IPv6-mapped form ("::ffff:a.b.c.d") is treated as the IPv4
// address it carries, so no rule can be passed by that spelling.
//
// Access tokens are split at spaces, commas and tabs after the list is
// lowered: host-name wildcard patterns, or a dotted address with an optional
// "/" and a prefix length (0 to 32) or a dotted mask.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

// The host name a connection uses before any reverse lookup; recognised by
// its address, not its letters (a matching host token replaces it).
extern const char undetermined_hostname[];

// The client's numeric address: the peer of the socket, or, in a daemon
// started over a remote shell (a server), the first word of REMOTE_HOST,
// SSH_CONNECTION, SSH_CLIENT or SSH2_CLIENT ("0.0.0.0" when none is set).
const char* client_address(int fd);
// The client's confirmed host name, or "UNKNOWN".
const char* client_hostname(int fd);

// The socket's peer address; a failure ends the process with code 10.
void get_peer_sockaddr(int fd, struct sockaddr_storage* ss, socklen_t* ss_len);
// getnameinfo with a required name; 0 or the resolver's error.
int reverse_lookup_name(int fd, struct sockaddr_storage* ss, socklen_t ss_len, char* name_buf,
    size_t name_size, char* port_buf, size_t port_size);
// Replaces the name by "UNKNOWN" unless one of its addresses is ss.
void verify_forward_lookup(int fd, struct sockaddr_storage* ss, char* name_buf, size_t name_size);
// 0 when the resolver result names the same IPv4 address as ss.
int compare_addrinfo_sockaddr(const struct addrinfo* ai, const struct sockaddr_storage* ss);

// 1 when the client may use the module, 0 when it is refused. A host token
// that resolves to the address may replace an undetermined *host_p by a heap
// copy of the token, which the caller then owns.
int check_host_access(const char* addr, const char** host_p, int module);
// 1 when a token of the list matches the address or the host name.
int access_match(const char* list, const char* addr, const char** host_p);
int match_hostname(const char** host_p, const char* addr, const char* token);
int match_address(const char* addr, const char* token);
// Equal under the mask in the first len bytes.
int match_masked_bytes(const unsigned char* b1, const unsigned char* b2, const unsigned char* mask, int len);
// bits leading one bits, the rest of len bytes zero.
void build_prefix_mask(unsigned char* mask, int bits, int len);

// The module's "forward lookup" while its lists are matched.
extern int forward_lookup_enabled;

// Tests: forgets the computed address and name.
void reset_client_identity();

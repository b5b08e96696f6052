// Client identity and the host access lists, with the real resolver on
// 127.0.0.1 and localhost only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/access.h"
#include "daemon/config_params.h"
#include "daemon/daemon_test_util.h"
#include "runtime/log.h"
#include "settings/params.h"
#include "settings/roles.h"

namespace {

// Fixture for the client identity and host access tests. Some tests here set environment variables
// and log messages in the test process itself, so the fixture unsets the variables after each test
// and offers fresh_log to tests that check the log more than once.
class AccessTest : public daemon_log_test {
protected:
    void TearDown() override
    {
        for (const char* v : { "REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT", "SSH2_CLIENT" })
            unsetenv(v);
        daemon_log_test::TearDown();
    }
    // Lets a table row compare the log from its first byte. The logging state is reset as well as
    // the file unlinked, because an unlinked file lives on while it is open, and a logger still
    // holding it would write where the path no longer leads.
    void fresh_log()
    {
        reset_logging_state();
        unlink(log_path.c_str());
    }
};

TEST_F(AccessTest, AddressTokens)
{
    struct address_case {
        const char* addr;
        const char* token;
        int match;
        // The expected beginning of the log; an empty string means that nothing may be logged.
        const char* log;
    };
    const address_case cases[] = {
        { "10.1.2.3", "10.0.0.0/8", 1, "" },
        { "11.0.0.1", "10.0.0.0/8", 0, "" },
        { "10.1.2.3", "10.0.0.0/255.0.0.0", 1, "" },
        { "11.0.0.1", "10.0.0.0/255.0.0.0", 0, "" },
        { "192.168.1.5", "192.168.1.4/31", 1, "" },
        { "192.168.1.6", "192.168.1.4/31", 0, "" },
        { "192.168.1.6", "192.168.1.4/255.255.255.248", 1, "" },
        { "8.8.8.8", "1.2.3.4/0", 1, "" },
        { "127.0.0.1", "127.0.0.1", 1, "" },
        { "127.0.0.2", "127.0.0.1", 0, "" },
        { "10.0.0.1", "10.0.0.0/33", 0, "malformed mask in 10.0.0.0/33\n" },
        { "10.0.0.1", "10.0.0.0/8x", 0, "malformed mask in 10.0.0.0/8x\n" },
        { "10.0.0.1", "10.0.0.0/", 0, "malformed mask in 10.0.0.0/\n" },
        { "10.0.0.1", "10.0.0.0/-1", 0, "malformed mask in 10.0.0.0/-1\n" },
        { "10.0.0.1", "10.0.0.x", 0, "" },
        { "10.0.0.1", "1.2.3.4.5", 0, "error matching address 1.2.3.4.5: " },
        { "not-an-address", "10.0.0.0/8", 0, "" },
        { "", "10.0.0.0/8", 0, "" },
        // IPv4-mapped spellings stand for the IPv4 address on either side.
        { "::ffff:10.1.2.3", "10.0.0.0/8", 1, "" },
        { "::ffff:11.1.2.3", "10.0.0.0/8", 0, "" },
        { "10.1.2.3", "::ffff:10.1.2.3", 1, "" },
        { "10.1.2.3", "::ffff:10.0.0.0/8", 1, "" },
        { "::1", "::1", 0, "unknown family 10\n" },
        { "::1", "127.0.0.1", 0, "" },
    };
    for (const auto& c : cases) {
        fresh_log();
        EXPECT_EQ(match_address(c.addr, c.token), c.match) << c.addr << " " << c.token;
        std::string log = log_text();
        // rfind with position 0 is a prefix test, which leaves the resolver's own error text
        // unchecked. An empty prefix would match any log, so the silent rows need the exact
        // comparison below.
        if (*c.log)
            EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.token << ": " << log;
        else
            EXPECT_EQ(log, "") << c.token;
    }
}

TEST_F(AccessTest, PrefixMasks)
{
    struct mask_case {
        int bits;
        unsigned char mask[4];
    };
    // For 13 bits the first byte takes 8 and the second its top 5, 11111000, which is 0xF8. The
    // rows for 0 and 32 are the two ends of the range.
    const mask_case cases[] = {
        { 0, { 0, 0, 0, 0 } },
        { 1, { 0x80, 0, 0, 0 } },
        { 8, { 0xFF, 0, 0, 0 } },
        { 13, { 0xFF, 0xF8, 0, 0 } },
        { 32, { 0xFF, 0xFF, 0xFF, 0xFF } },
    };
    for (const auto& c : cases) {
        // Left uninitialised, so the zero bytes of the expected mask have to be written by the
        // call too.
        unsigned char mask[4];
        build_prefix_mask(mask, c.bits, 4);
        EXPECT_EQ(memcmp(mask, c.mask, 4), 0) << c.bits;
    }
}

TEST_F(AccessTest, AllowAndDenyLists)
{
    // The names module separates its tokens once with a tab and once with a comma between spaces,
    // and switches off the lookup so that its tokens are compared as text alone.
    write_file("zelbo.conf",
        "[allow]\nhosts allow = 10.0.0.0/8\n"
        "[deny]\nhosts deny = 10.0.0.0/8\n"
        "[both]\nhosts allow = 10.0.0.0/8\nhosts deny = 10.1.0.0/16, 11.0.0.0/8\n"
        "[names]\nhosts allow = *.EXAMPLE.org\tunknown , 192.168.0.0/16\nforward lookup = no\n"
        "[open]\nhosts allow =\n");
    ASSERT_EQ(load_config_file("zelbo.conf", 0), 1);
    struct host_case {
        const char* module;
        const char* addr;
        const char* host;
        int allowed;
    };
    // In the names module the pattern ignores case but must cover the whole name, so
    // example.org.evil is refused. A client whose host is UNKNOWN is let in there by the token
    // "unknown". An empty allow list, as in open, restricts nobody.
    const host_case cases[] = {
        { "allow", "10.1.2.3", "UNKNOWN", 1 },
        { "allow", "11.0.0.1", "UNKNOWN", 0 },
        { "deny", "11.0.0.1", "UNKNOWN", 1 },
        { "deny", "10.1.2.3", "UNKNOWN", 0 },
        { "both", "10.1.2.3", "UNKNOWN", 1 }, // both match: the allow list wins
        { "both", "11.0.0.1", "UNKNOWN", 0 },
        { "both", "12.0.0.1", "UNKNOWN", 1 }, // neither matches
        { "names", "8.8.8.8", "ws.Example.ORG", 1 },
        { "names", "8.8.8.8", "example.org.evil", 0 },
        { "names", "8.8.8.8", "UNKNOWN", 1 },
        { "names", "192.168.4.4", "other", 1 },
        { "open", "1.2.3.4", "UNKNOWN", 1 },
    };
    for (const auto& c : cases) {
        int module = find_module_by_name(c.module);
        // Stops the test rather than passing a negative module number on.
        ASSERT_GE(module, 0) << c.module;
        // The host goes in by address because the call may replace it; working on a copy of the
        // pointer keeps the table row intact for the comparison below.
        const char* host = c.host;
        EXPECT_EQ(check_host_access(c.addr, &host, module), c.allowed)
            << c.module << " " << c.addr << " " << c.host;
        EXPECT_STREQ(host, c.host);
    }
}

// A token that is a host name is resolved and its addresses compared with the client's. The same
// host variable passes through all three calls, so the two refusals must leave it at the constant
// for the last call to start from an undetermined name.
TEST_F(AccessTest, ForwardLookupOfATokenNamesAnUndeterminedHost)
{
    write_file("zelbo.conf",
        "[on]\nhosts allow = LOCALHOST\n"
        "[off]\nhosts allow = localhost\nforward lookup = no\n");
    ASSERT_EQ(load_config_file("zelbo.conf", 0), 1);
    const char* host = undetermined_hostname;
    EXPECT_EQ(check_host_access("127.0.0.1", &host, find_module_by_name("off")), 0);
    // EXPECT_EQ on two char pointers compares the addresses, not the text, so this checks that
    // host still points at the constant itself.
    EXPECT_EQ(host, undetermined_hostname);
    EXPECT_EQ(check_host_access("127.0.0.2", &host, find_module_by_name("on")), 0);
    EXPECT_EQ(host, undetermined_hostname);
    EXPECT_EQ(check_host_access("127.0.0.1", &host, find_module_by_name("on")), 1);
    EXPECT_STREQ(host, "localhost");
    // On a match the constant was replaced by an allocated name, which the caller now owns.
    free(const_cast<char*>(host));
    // A name spelled like the constant is not the constant.
    char copy[] = "UNDETERMINED";
    const char* look_alike = copy;
    // Access is still granted through the lookup, but the pointer stays as it was: only the
    // constant's own address marks a name to be filled in.
    EXPECT_EQ(check_host_access("127.0.0.1", &look_alike, find_module_by_name("on")), 1);
    EXPECT_EQ(look_alike, copy);
}

// A TCP connection on 127.0.0.1: the accepted end.
int accepted_loopback_socket(int* client_fd)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin { };
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // The port was left at 0, so bind picks a free one and getsockname writes it back into sin,
    // where the connect below finds it.
    if (lfd < 0 || bind(lfd, (struct sockaddr*)&sin, sizeof sin) != 0 || listen(lfd, 1) != 0
        || getsockname(lfd, (struct sockaddr*)&sin, &len) != 0)
        return -1;
    *client_fd = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake for a listening socket before accept is called, so one
    // thread can play both ends without blocking.
    if (connect(*client_fd, (struct sockaddr*)&sin, sizeof sin) != 0)
        return -1;
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    return fd;
}

TEST_F(AccessTest, IdentityFromASocketIsComputedOnce)
{
    int client_fd = -1;
    int fd = accepted_loopback_socket(&client_fd);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(client_address(fd), "127.0.0.1");
    EXPECT_STREQ(client_hostname(fd), "localhost");
    // Pointer equality shows that the stored address is returned. With -1 a second getpeername
    // would fail and end the process, as the next test shows.
    EXPECT_EQ(client_address(-1), client_address(fd));
    EXPECT_STREQ(client_hostname(-1), "localhost");
    close(fd);
    close(client_fd);
}

TEST_F(AccessTest, PeerAddressFailureEndsWithCode10)
{
    // The failure exits the process, so it has to happen in a child; the parent then reads the
    // message from the log file.
    child_result r = run_in_child([] { client_address(-1); });
    EXPECT_EQ(r.exit_status, 10);
    EXPECT_EQ(log_text().rfind("zelbo: getpeername on fd-1 failed: Bad file descriptor (9)\n", 0), 0u)
        << log_text();
}

TEST_F(AccessTest, IdentityOverARemoteShell)
{
    struct shell_case {
        const char* var;
        const char* value;
        const char* addr;
        const char* host;
        const char* log;
    };
    const shell_case cases[] = {
        { "SSH_CONNECTION", "127.0.0.1 5555 127.0.0.1 22", "127.0.0.1", "localhost", "" },
        { "SSH_CLIENT", "127.0.0.1 40000 22", "127.0.0.1", "localhost", "" },
        { "REMOTE_HOST", "127.0.0.1", "127.0.0.1", "localhost", "" },
        { nullptr, nullptr, "0.0.0.0", "UNKNOWN", "" },
        { "SSH2_CLIENT", "bogus! 1 2", "bogus!", "UNKNOWN", "malformed address bogus!: " },
    };
    for (const auto& c : cases) {
        // The identity is computed once and kept, so without this reset each row would see the
        // result of the first.
        reset_client_identity();
        fresh_log();
        for (const char* v : { "REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT", "SSH2_CLIENT" })
            unsetenv(v);
        if (c.var)
            setenv(c.var, c.value, 1);
        am_server = 1;
        EXPECT_STREQ(client_address(0), c.addr);
        EXPECT_STREQ(client_hostname(0), c.host);
        std::string log = log_text();
        if (*c.log)
            EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
        else
            EXPECT_EQ(log, "");
    }
    // Earlier variables win.
    reset_client_identity();
    setenv("REMOTE_HOST", "10.0.0.1", 1);
    // The last table row left SSH2_CLIENT set, so REMOTE_HOST has to win over that one as well.
    setenv("SSH_CONNECTION", "10.0.0.2 1 2 3", 1);
    EXPECT_STREQ(client_address(0), "10.0.0.1");
}

TEST_F(AccessTest, ForwardLookupThatMissesTheAddressIsSpoofed)
{
    struct sockaddr_storage ss { };
    auto* sin = (struct sockaddr_in*)&ss;
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &sin->sin_addr);
    char name[100] = "localhost";
    verify_forward_lookup(-1, &ss, name, sizeof name);
    EXPECT_STREQ(name, "UNKNOWN");
    EXPECT_EQ(log_text(), "127.0.0.2 is not a known address for \"localhost\": spoofed address?\n");

    fresh_log();
    inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
    // The first call overwrote the buffer, so the name has to be put back before the second.
    strcpy(name, "localhost");
    verify_forward_lookup(-1, &ss, name, sizeof name);
    EXPECT_STREQ(name, "localhost");
    EXPECT_EQ(log_text(), "");
}

TEST_F(AccessTest, AddressesOfAnotherFamilyNeverCompareEqual)
{
    struct addrinfo hints { };
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // A numeric host only, so the resolver is not asked and the result is an AF_INET address.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &res), 0);
    struct sockaddr_storage ss { };
    ss.ss_family = AF_INET6;
    // Zero would mean equal, as with memcmp. The 2 and 10 in the message are the Linux values of
    // AF_INET and AF_INET6.
    EXPECT_NE(compare_addrinfo_sockaddr(res, &ss), 0);
    freeaddrinfo(res);
    EXPECT_EQ(log_text(), "compare_addrinfo_sockaddr: response family 2 != 10\n");
}

}

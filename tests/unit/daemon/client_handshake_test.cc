// The client's pieces of a daemon connection: the greeting's version rule,
// Base64 and the login response, the connect program's host substitution, the
// HTTP proxy dialogue and socket options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "daemon/auth.h"
#include "daemon/greeting.h"
#include "daemon/outgoing.h"
#include "daemon/socket_options.h"
#include "settings/protocol_state.h"
#include "support/unit_support.h"

namespace {

// Fixture for tests whose subject reads and writes process-wide variables such as protocol_version
// and args_nul_separated. They are reset before and after each test, so a version settled in one
// test cannot change the digest or greeting rule seen by the next.
class DaemonClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        args_nul_separated = 0;
    }
    void TearDown() override
    {
        reset_all_globals();
        args_nul_separated = 0;
    }
};

// A peer with subprotocol 0 settles on the lower of the two versions: 32.0 against 31 gives 31,
// and 31.0 against 29 gives 29. In the rows at or below our own version, a nonzero subprotocol
// drops the result one further, so 30.5 gives 29. A bare "30" parses but is refused and leaves
// protocol_version at 31, while a bare "29" is accepted. NUL-separated arguments go with a settled
// version of 30 or more.
TEST_F(DaemonClient, GreetingSettlesTheVersion)
{
    struct {
        const char* line;
        int local;
        bool accepted;
        int settled;
        int nul_args;
    } cases[] = {
        { "@VAVOZA: 31.0", 31, true, 31, 1 },
        { "@VAVOZA: 31.1", 31, true, 30, 1 },
        { "@VAVOZA: 30.0", 31, true, 30, 1 },
        { "@VAVOZA: 30.5", 31, true, 29, 0 },
        { "@VAVOZA: 29", 31, true, 29, 0 },
        { "@VAVOZA: 32.0", 31, true, 31, 1 },
        { "@VAVOZA: 30", 31, false, 31, 0 },
        { "@VAVOZA: 31.0", 29, true, 29, 0 },
        { "@VAVOZA: 25.0 trailing words", 31, true, 25, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        protocol_version = c.local;
        // Cleared for each row, so that a 1 left by the row before cannot pass for this row's
        // result.
        args_nul_separated = 0;
        int version, sub;
        // ASSERT rather than EXPECT, because version and sub are uninitialised and mean nothing
        // unless the parse succeeded.
        ASSERT_TRUE(parse_greeting(c.line, &version, &sub));
        EXPECT_EQ(settle_protocol_version(version, sub), c.accepted);
        EXPECT_EQ(protocol_version, c.settled);
        EXPECT_EQ(args_nul_separated, c.nul_args);
        if (c.accepted) {
            // remote_protocol keeps the number the peer sent, not the settled one: after "32.0" it
            // is 32 while protocol_version is 31.
            EXPECT_EQ(remote_protocol, version);
        }
    }
    int version, sub;
    // Near misses of the greeting: no number, a letter in its place, another tag, a leading space,
    // version 0, a missing space and a negative version. They must fail in the parser, before any
    // version is settled.
    for (const char* bad : { "", "@VAVOZA:", "@VAVOZA: x.0", "@HELLO: 31.0", " @VAVOZA: 31.0", "@VAVOZA: 0.0",
             "@VAVOZA:0* 5.", "@VAVOZA: -31.0" })
        EXPECT_FALSE(parse_greeting(bad, &version, &sub)) << bad;
}

TEST_F(DaemonClient, Base64WithAndWithoutPadding)
{
    // Three input bytes make four characters. A rest of one byte makes two characters and a rest
    // of two makes three, filled up with '=' only when padding is asked for. The last row has
    // bytes above 127, which would come out wrong if they were sign-extended while being shifted:
    // ff fe fd splits into 63, 63, 59, 61, which is "//79".
    struct {
        const char* in;
        const char* padded;
        const char* bare;
    } cases[] = {
        { "", "", "" },
        { "f", "Zg==", "Zg" },
        { "fo", "Zm8=", "Zm8" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg==", "Zm9vYg" },
        { "fooba", "Zm9vYmE=", "Zm9vYmE" },
        { "foobar", "Zm9vYmFy", "Zm9vYmFy" },
        { "\xff\xfe\xfd", "//79", "//79" },
    };
    for (const auto& c : cases) {
        // The longest result here is 8 characters plus the terminator. The empty row also needs
        // that terminator, since out starts uninitialised.
        char out[32];
        encode_base64((const unsigned char*)c.in, strlen(c.in), out, 1);
        EXPECT_STREQ(out, c.padded) << c.in;
        encode_base64((const unsigned char*)c.in, strlen(c.in), out, 0);
        EXPECT_STREQ(out, c.bare) << c.in;
    }
}

// Expected values computed with Python's hashlib and base64.
TEST_F(DaemonClient, LoginResponseIsTheDigestOfPasswordAndChallenge)
{
    protocol_version = 31;
    // The text is unpadded Base64, 22 characters for a 16-byte digest, plus one byte for the
    // terminator.
    char out[AUTH_DIGEST_TEXT_LEN + 1];
    hash_password_response("pw1", "AbCdEfGhIjKlMnOpQrStUv", out);
    EXPECT_STREQ(out, "wsZ3qXg+fsw0Tg83WEKtMg");
    // A null password is allowed and still yields a full-length response.
    hash_password_response(nullptr, "AbCdEfGhIjKlMnOpQrStUv", out);
    EXPECT_STREQ(out, "FXAkqzvP9qkRVxTi7tkhoA");
    // Below protocol 30 the digest is another one (MD4 with seed bytes first).
    protocol_version = 29;
    // Only the length and the difference from the protocol 31 text are checked: this shows that
    // protocol_version selects the digest, without fixing the older digest's value.
    hash_password_response("pw1", "AbCdEfGhIjKlMnOpQrStUv", out);
    EXPECT_EQ(strlen(out), (size_t)AUTH_DIGEST_TEXT_LEN);
    EXPECT_STRNE(out, "wsZ3qXg+fsw0Tg83WEKtMg");
}

// Each %H becomes the host, %% becomes a single %, and other sequences such as %x or a final %
// stay as they are. The host is checked only when the program uses it, so "any;thing" passes with
// "plain command". Otherwise a character such as ';', '$' or a space would reach the shell as
// syntax. Letters outside ASCII are refused too.
TEST_F(DaemonClient, ConnectProgramTakesOnlyPlainHostNames)
{
    struct {
        const char* prog;
        const char* host;
        bool ok;
        const char* command;
    } cases[] = {
        { "socat - TCP:%H:873", "example.org", true, "socat - TCP:example.org:873" },
        { "nc %H 873 # %H", "a-b_c.d:1", true, "nc a-b_c.d:1 873 # a-b_c.d:1" },
        { "echo 100%% %x %", "h", true, "echo 100% %x %" },
        { "plain command", "any;thing", true, "plain command" },
        { "ssh %H nc localhost 873", "h;rm -rf ~", false, "" },
        { "ssh %H", "h$(id)", false, "" },
        { "ssh %H", "h`id`", false, "" },
        { "ssh %H", "h name", false, "" },
        { "ssh %H", "h\xc3\xa9", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string cmd;
        // The child keeps the refusal message apart in r.err. Status 1 stands for a refusal
        // whether the function returns false or ends the process with 1 itself.
        child_result r = run_in_child([&] { _exit(build_connect_command(c.prog, c.host, &cmd) ? 0 : 1); });
        EXPECT_EQ(r.exit_status, c.ok ? 0 : 1);
        if (c.ok) {
            // Built a second time because the string filled in the child is lost with the child.
            ASSERT_TRUE(build_connect_command(c.prog, c.host, &cmd));
            EXPECT_EQ(cmd, c.command);
        } else {
            EXPECT_NE(r.err.find("only letters, digits and \".-:_\" are allowed"), std::string::npos)
                << r.err;
        }
    }
}

// Runs the proxy dialogue against a scripted reply on a socket pair; returns
// the result, the request the proxy got and what the tunnel's reader sees
// next.
struct tunnel_outcome {
    int result;
    std::string request, after;
};

// Plays client and proxy in one process: sp[0] is the client's end and sp[1] the proxy's. This
// works without a second thread because the whole reply is queued before the dialogue starts and
// the request is collected after it ends.
tunnel_outcome run_tunnel(const std::string& reply, const char* user, const char* pass)
{
    int sp[2];
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // tunnel_outcome does not allow.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    // The reply must fit in the socket buffer, as nobody reads it yet and a larger one would block
    // here.
    EXPECT_EQ(write(sp[1], reply.data(), reply.size()), (ssize_t)reply.size());
    // Marks the end of the reply, so a script that stops early gives the client an end of file
    // instead of a hang. The proxy's end can still read the request.
    shutdown(sp[1], SHUT_WR);
    tunnel_outcome o;
    o.result = establish_http_proxy_tunnel(sp[0], "daemon.example", 873, user, pass);
    // Without this the loop below would wait for more request bytes after the last one. What was
    // already sent stays readable.
    shutdown(sp[0], SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = read(sp[1], buf, sizeof buf)) > 0)
        o.request.append(buf, (size_t)n);
    // Whatever is still unread on the client's end belongs to the tunnel. If the dialogue had read
    // beyond the blank line, the start of the payload would be missing here. After a failure
    // nothing is read and after stays empty.
    if (o.result == 0) {
        while ((n = read(sp[0], buf, sizeof buf)) > 0)
            o.after.append(buf, (size_t)n);
    }
    close(sp[0]);
    close(sp[1]);
    return o;
}

// Both 200 and 204 open the tunnel, and lines may end in a bare LF. A status line of over 3000
// characters is an error, but a header line of 5000 is skipped whole. An end of file before the
// blank line fails even after a 200.
TEST_F(DaemonClient, ProxyDialogue)
{
    struct {
        const char* name;
        std::string reply;
        int result;
        const char* error;
    } cases[] = {
        { "ok-with-headers", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\nDATA", 0,
            nullptr },
        { "ok-lf-only", "HTTP/1.1 204 fine\n\nDATA", 0, nullptr },
        { "refused-407", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", -1,
            "bad response from proxy -- HTTP/1.0 407 Proxy Authentication Required\n" },
        { "not-http", "SSH-2.0-OpenSSH\r\n\r\n", -1, "bad response from proxy -- SSH-2.0-OpenSSH\n" },
        { "no-reply", "", -1, "failed to read from proxy" },
        { "status-line-too-long", "HTTP/1.0 200 " + std::string(3000, 'x') + "\r\n\r\n", -1,
            "bad response from proxy -- HTTP/1.0 200 xxx" },
        { "ends-in-headers", "HTTP/1.0 200 OK\r\nA: b\r\n", -1, "failed to read from proxy" },
        { "long-header-line", "HTTP/1.0 200 OK\r\nA: " + std::string(5000, 'y') + "\r\n\r\nDATA", 0,
            nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel_outcome o;
        // Run in a child to capture its error output. The child's o is a copy, so the outcome
        // travels back through stdout as "result|request|after".
        child_result r = run_in_child([&] {
            o = run_tunnel(c.reply, nullptr, nullptr);
            printf("%d|%s|%s", o.result, o.request.c_str(), o.after.c_str());
            // _exit() does not flush stdio, so without this the printed fields would be lost.
            fflush(stdout);
            _exit(0);
        });
        EXPECT_EQ(r.out.substr(0, r.out.find('|')), std::to_string(c.result)) << r.err;
        // Checked for failing rows as well: the request goes out before the reply is judged, and
        // without a user it has no authorisation line.
        EXPECT_NE(r.out.find("|CONNECT daemon.example:873 HTTP/1.0\r\n\r\n|"), std::string::npos) << r.out;
        if (c.result == 0) {
            // The text after the last '|' is the unread rest. In the long-header row a leftover
            // piece would show up as y's before "DATA".
            EXPECT_EQ(r.out.substr(r.out.rfind('|') + 1), "DATA");
        } else {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

TEST_F(DaemonClient, ProxyAuthorisationAndItsLimit)
{
    tunnel_outcome o = run_tunnel("HTTP/1.0 200 OK\r\n\r\n", "puser", "ppass");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.request,
        "CONNECT daemon.example:873 HTTP/1.0\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n\r\n");

    // The longest pair fits whole; one byte more is refused before anything
    // is sent.
    std::string pass(PROXY_AUTH_MAX - 2, 'p');
    o = run_tunnel("HTTP/1.0 200 OK\r\n\r\n", "u", pass.c_str());
    EXPECT_EQ(o.result, 0);
    std::string pair = "u:" + pass;
    // Rounds up to whole groups of three and adds the terminator: 4 bytes would need (4 + 2) / 3 *
    // 4 + 1 = 9.
    std::string encoded((pair.size() + 2) / 3 * 4 + 1, '\0');
    encode_base64((const unsigned char*)pair.data(), pair.size(), encoded.data(), 1);
    // Drops the terminator and any spare bytes, which would otherwise end up inside the expected
    // request.
    encoded.resize(strlen(encoded.c_str()));
    EXPECT_EQ(o.request,
        "CONNECT daemon.example:873 HTTP/1.0\r\nProxy-Authorization: Basic " + encoded + "\r\n\r\n");

    pass += 'p';
    child_result r = run_in_child([&] {
        tunnel_outcome t = run_tunnel("HTTP/1.0 200 OK\r\n\r\n", "u", pass.c_str());
        // The empty request shows that the length is checked before the first write.
        _exit(t.result == -1 && t.request.empty() ? 0 : 1);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("authentication information is too long\n"), std::string::npos) << r.err;
}

// The command runs in a shell whose input and output are both the returned descriptor, a Unix
// stream socket.
TEST_F(DaemonClient, ConnectProgramRunsOnALocalSocketPair)
{
    int fd = run_connect_program("read line; echo \"got $line\"");
    ASSERT_GE(fd, 0);
    int type = 0;
    socklen_t len = sizeof type;
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    ASSERT_EQ(getsockname(fd, (struct sockaddr*)&ss, &sl), 0);
    EXPECT_EQ(ss.ss_family, AF_UNIX);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    // The newline completes the shell's read. After its echo the shell exits and closes its end,
    // which is what ends the read loop below.
    ASSERT_EQ(write(fd, "hello\n", 6), 6);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(got, "got hello\n");
    close(fd);
}

// Commas and spaces both separate options, and names are case-sensitive. A bare TCP_NODELAY means
// 1. The unknown so_keepalive is reported and skipped, leaving keep at 0. IPTOS_LOWDELAY stands
// for a fixed value: the "=3" is reported, yet the option is still set, giving 16.
TEST_F(DaemonClient, SocketOptionsByName)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // The child inherits the socket, so the options can be set and read back there while its
    // messages are captured.
    child_result r = run_in_child([&] {
        set_socket_options(s, "SO_SNDBUF=65536,TCP_NODELAY so_keepalive IPTOS_LOWDELAY=3");
        int nodelay = 0, tos = 0, keep = 0;
        socklen_t len = sizeof(int);
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &len);
        getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
        printf("%d %d %d", nodelay, tos, keep);
        fflush(stdout);
        _exit(0);
    });
    close(s);
    EXPECT_EQ(r.out, "1 16 0");
    EXPECT_NE(r.err.find("Unknown socket option so_keepalive\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("syntax error -- IPTOS_LOWDELAY does not take a value\n"), std::string::npos)
        << r.err;
}

// A listener whose queue is full leaves the next connect waiting for a
// retried SYN; a signal interrupts that wait, and the connection still comes
// up once the listener makes room (connecting again would only report
// EALREADY).
TEST_F(DaemonClient, InterruptedConnectWaitsForTheSocket)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa { };
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (struct sockaddr*)&sa, sizeof sa), 0);
    // The smallest backlog, so that a few pending connections are enough to fill the queue.
    ASSERT_EQ(listen(l, 0), 0);
    socklen_t len = sizeof sa;
    // The bind used port 0, so the port chosen by the kernel has to be asked for.
    ASSERT_EQ(getsockname(l, (struct sockaddr*)&sa, &len), 0);
    int fill[3];
    for (int& f : fill) {
        // Non-blocking, because these connects may not complete: they are only there to occupy the
        // queue, and their results are ignored.
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (struct sockaddr*)&sa, sizeof sa);
    }
    int port = ntohs(sa.sin_port);

    child_result r = run_in_child([&] {
        struct sigaction act { };
        // An empty handler is needed: the default action would kill the process, and an ignored
        // signal would not interrupt connect(). As sa_flags is zero, SA_RESTART is not set.
        act.sa_handler = [](int) {};
        sigaction(SIGALRM, &act, nullptr);
        // The helper makes room after 300 ms, while the alarm fires at 100 ms, so the signal comes
        // while the connect is still waiting.
        pid_t drain = fork();
        if (drain == 0) {
            usleep(300000);
            for (int i = 0; i < 4; i++)
                close(accept(l, nullptr, nullptr));
            // Stays around with its copy of the listener until killed below. The 30 seconds limit
            // its life should that kill not come.
            sleep(30);
            _exit(0);
        }
        struct itimerval once { };
        once.it_value.tv_usec = 100000;
        // Started after the fork, so only the connecting process gets the signal, and once, since
        // the interval is zero.
        setitimer(ITIMER_REAL, &once, nullptr);
        int fd = open_socket_out("127.0.0.1", port, nullptr, AF_INET);
        kill(drain, SIGKILL);
        _exit(fd >= 0 ? 0 : 1);
    });
    for (int f : fill)
        close(f);
    close(l);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("failed to connect"), std::string::npos) << r.err;
}

} // namespace

// The client's side of a daemon connection, against a scripted daemon
// (fake_daemon.py) that speaks the greeting and handshake and then serves the
// module with a real `zelbo --server`: listings, pulls and pushes in every
// address form, logins, refusals, odd greetings, an HTTP proxy (tinyproxy)
// and a connect program (socat).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string fake_script = std::string(ZELBO_SOURCE_DIR) + "/tests/e2e/fake_daemon.py";

// Tests the same absolute path that start() and the stdio wrapper run, so an interpreter found
// elsewhere on PATH does not count.
bool have_python()
{
    return access("/usr/bin/python3", X_OK) == 0;
}

// JSON string literal of a plain text.
std::string js(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        // The cast matters where char is signed: a byte from 0x80 up would be negative, compare as
        // less than 0x20 and be escaped wrongly.
        if ((unsigned char)c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The scripted daemon, with a module "mod" on a small tree, a module "sec"
// that wants alice's password "pw1" (and "twice", which asks for it twice),
// a module "ex" that answers a request with "@VAVOZA: EXIT" and a module
// "no" that refuses with an "@ERROR" line.
struct fake_daemon {
    // Everything the daemon uses lies below this directory. Members are destroyed after the
    // destructor's body, so the directory object outlives the process that the body stops.
    scratch_dir dir;
    std::string mod, config, log;
    int port = 0;
    background_run run;

    // Builds the tree and the config file but starts no process. Tests that reach the daemon
    // through a shell use the object as it is, and those that need a port call start(). An empty
    // greeting leaves the key out of the config. "sec" and "twice" serve the same path as "mod",
    // so a pull after a login can be compared with that one tree.
    explicit fake_daemon(const std::string& greeting = "")
    {
        mod = dir.path + "/mod";
        make_tree(mod, "f a.txt hello\nd sub\nf sub/b.txt world\nl sub/ln ../a.txt\n");
        log = dir.path + "/log";
        config = dir.path + "/config.json";
        std::string cfg = "{\"zelbo\": " + js(zelbo_binary()) + ", \"log\": " + js(log) + ", ";
        if (!greeting.empty())
            cfg += "\"greeting\": " + js(greeting) + ", ";
        cfg += "\"motd\": [\"Welcome to the test daemon\"], \"modules\": {"
               "\"mod\": {\"path\": "
            + js(mod)
            + ", \"comment\": \"the test tree\"}, "
              "\"sec\": {\"path\": "
            + js(mod)
            + ", \"users\": {\"alice\": \"pw1\"}}, "
              "\"twice\": {\"path\": "
            + js(mod)
            + ", \"users\": {\"alice\": \"pw1\"}, \"challenges\": 2}, "
              "\"ex\": {\"exit\": true}, "
              "\"no\": {\"error\": \"@ERROR: max connections (1) reached -- try again later\"}}}";
        write_file(config, cfg);
    }

    // The script picks the port and reports it through the port file, whose appearance is also the
    // signal that the daemon can be used. Until this has returned true, port is 0 and url() and
    // port_opt() give no usable address. When the wait fails, the destructor still ends the
    // process.
    bool start()
    {
        std::string port_file = dir.path + "/port";
        run = start_program("/usr/bin/python3", { fake_script, config, "--port-file", port_file });
        if (!wait_until([&] { return exists(port_file); }))
            return false;
        port = std::stoi(read_file(port_file));
        return true;
    }

    // A program that serves one connection on its standard input and output,
    // as the daemon started by a remote shell.
    std::string stdio_program()
    {
        // exec puts the interpreter in the shell's place, so the daemon holds the connection's
        // standard input and output directly. The wrapper names the same config as start() does,
        // so modules, passwords and log are the same either way.
        std::string path = dir.path + "/stdio-daemon";
        write_executable(
            path, "#!/bin/sh\nexec /usr/bin/python3 " + fake_script + " " + config + " --stdio\n");
        return path;
    }

    // The port is part of the address, so a URL needs no port_opt() beside it. An empty path
    // leaves just the final slash, which asks for the module listing.
    std::string url(const std::string& path) const
    {
        return "zelbo://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    std::string port_opt() const { return "--port=" + std::to_string(port); }

    ~fake_daemon()
    {
        // The negative pid signals the whole process group, so servers the daemon started in that
        // group end with it. The check comes first because a pid of 0 would signal the test's own
        // group.
        if (run.pid > 0) {
            kill(-run.pid, SIGTERM);
            finish_program(run, 10);
        }
    }
};

// A macro rather than a function, because GTEST_SKIP and ASSERT_TRUE work by returning from the
// function they stand in. Inside a helper they would leave only the helper, and the test would go
// on without a daemon.
#define START_FAKE(d)                                                                                        \
    if (!have_python())                                                                                      \
        GTEST_SKIP() << "python3 not available";                                                             \
    ASSERT_TRUE((d).start())

TEST(DaemonClient, ListsModulesInBothAddressFormsAndHonoursNoMotd)
{
    fake_daemon d;
    START_FAKE(d);
    struct {
        std::vector<std::string> args;
        bool motd;
    } cases[] = {
        { { d.port_opt(), "127.0.0.1::" }, true },
        { { d.url("") }, true },
        { { "--no-motd", d.url("") }, false },
    };
    for (const auto& c : cases) {
        run_result r = run_zelbo(c.args, {}, "", 30);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.code, 0) << r.err;
        // --no-motd drops every line the daemon shows before its end line,
        // the listing too.
        EXPECT_EQ(r.out.find("mod            \tthe test tree\n") != std::string::npos, c.motd) << r.out;
        // A module without a comment is still listed, with nothing after the tab.
        EXPECT_EQ(r.out.find("sec            \t\n") != std::string::npos, c.motd) << r.out;
        EXPECT_EQ(r.out.find("Welcome to the test daemon") != std::string::npos, c.motd) << r.out;
    }
    // The listing is asked for with an empty module line.
    EXPECT_NE(read_file(d.log).find("\"module\": \"\""), std::string::npos);
}

TEST(DaemonClient, PullsAndPushesInBothAddressForms)
{
    fake_daemon d;
    START_FAKE(d);
    // The name labels failures and is also the subdirectory of the module that the case works in,
    // which keeps the files of one case out of the comparison of the next.
    struct {
        const char* name;
        bool push;
        bool url;
        std::vector<std::string> extra;
    } cases[] = {
        { "pull-colons", false, false, {} },
        { "pull-url", false, true, {} },
        { "push-colons", true, false, {} },
        { "push-url", true, true, {} },
        { "pull-protocol-29", false, true, { "--protocol=29" } },
        { "pull-bound-address", false, false,
            { "--address=127.0.0.1", "--sockopts=TCP_NODELAY,SO_KEEPALIVE" } },
        { "push-protected-args", true, false, { "-s" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir w;
        std::vector<std::string> args = { "-a" };
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string remote_dir = std::string("mod/") + c.name + "/";
        std::string remote = c.url ? d.url(remote_dir) : "127.0.0.1::" + remote_dir;
        if (!c.url)
            args.push_back(d.port_opt());
        std::string local = w.path + "/tree";
        // The source tree is made on the local side for a push and inside the served module for a
        // pull. The other side does not exist yet, so the transfer has to create it.
        if (c.push) {
            make_tree(local, "f one.txt first\nd deep\nf deep/two.txt second\nl deep/ln ../one.txt\n");
            args.push_back(local + "/");
            args.push_back(remote);
        } else {
            make_tree(d.mod + "/" + c.name, "f one.txt first\nd deep\nf deep/two.txt second\n");
            args.push_back(remote);
            args.push_back(local + "/");
        }
        run_result r = run_zelbo(args, {}, "", 60);
        EXPECT_EQ(r.code, 0) << r.err;
        // One comparison serves both directions, since it sets the local tree against the module's
        // subdirectory whichever of them was the source.
        EXPECT_EQ(compare_trees(local, d.mod + "/" + c.name, TREE_ALL), "");
    }
    std::string log = read_file(d.log);
    // Below protocol 30 the words travel as lines; the fake reads them either way.
    EXPECT_NE(log.find("\"greeting\": \"@VAVOZA: 29.0\""), std::string::npos) << log;
    // Protected arguments follow the request as a list of their own.
    EXPECT_NE(log.find("\"protected\": [\"zelbo\", \".\", \"mod/push-protected-args/\"]"), std::string::npos)
        << log;
}

// The names a pulling client accepts back are those it asked for below the
// module: the module alone is its whole top directory, a path inside names
// that one item.
TEST(DaemonClient, ModuleNameAloneAndPathsInsideArePulled)
{
    fake_daemon d;
    START_FAKE(d);
    scratch_dir w;
    run_result r = run_zelbo({ "-a", d.port_opt(), "127.0.0.1::mod", w.path + "/got" }, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(w.path + "/got/a.txt"), "hello");
    // The address had no slash after the module name, but the request carries "mod/". That is why
    // a.txt lands directly in got/ and not in got/mod/.
    EXPECT_NE(read_file(d.log).find("\".\", \"mod/\"]"), std::string::npos) << read_file(d.log);

    // One run with two sources, one in each address form. Both must lead to the same host and
    // port, which is why the option and the URL carry the same number. b.txt arrives without its
    // "sub" folder, because a path inside the module gives just its last item.
    r = run_zelbo({ "-a", d.port_opt(), "127.0.0.1::mod/sub/b.txt", d.url("mod/a.txt"), w.path + "/files/" },
        {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(w.path + "/files"), "a.txt b.txt");
    r = run_zelbo({ "-a", d.url("mod/sub/b.txt"), w.path + "/one/" }, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(w.path + "/one"), "b.txt");
}

TEST(DaemonClient, LogsInWithEachPasswordSource)
{
    fake_daemon d;
    START_FAKE(d);
    scratch_dir w;
    std::string pwfile = w.path + "/pw";
    // The login succeeds only if the client passes over the empty first line, takes "pw1" without
    // its newline and leaves the third line alone.
    write_file(pwfile, "\npw1\nignored\n");
    // Needed for the login: a password file that others can read is refused, as the next test
    // shows with mode 0644.
    chmod(pwfile.c_str(), 0600);
    // The "file" case also puts a wrong password in the environment, so it passes only if the file
    // takes precedence. With "-" as the file name the password comes from the run's standard
    // input.
    struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string input;
    } cases[] = {
        { "env", {}, { "ZELBO_PASSWORD=pw1" }, "" },
        { "file", { "--password-file=" + pwfile }, { "ZELBO_PASSWORD=wrong" }, "" },
        { "stdin-file", { "--password-file=-" }, {}, "pw1\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dest = w.path + "/" + c.name;
        std::vector<std::string> args = { "-a", d.port_opt() };
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("alice@127.0.0.1::sec/");
        args.push_back(dest + "/");
        run_result r = run_zelbo(args, c.env, c.input, 60);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(d.mod, dest, TREE_ALL), "");
        // The password must not turn up on either output stream, whichever source it came from.
        EXPECT_EQ(r.err.find("pw1"), std::string::npos);
        EXPECT_EQ(r.out.find("pw1"), std::string::npos);
    }

    // Without a terminal the prompt reads standard input and says that the
    // text will be visible.
    if (access("/usr/bin/setsid", X_OK) == 0) {
        std::string dest = w.path + "/prompt";
        // setsid runs the client in a new session without a controlling terminal, even when the
        // tests are started from one, so the prompt has to fall back to standard input.
        run_result r = run_program("/usr/bin/setsid",
            { zelbo_binary(), "-a", d.port_opt(), "alice@127.0.0.1::sec/", dest + "/" }, { "ZELBO_PASSWORD" },
            "pw1\n", 60);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("(WARNING: will be visible) Password: "), std::string::npos) << r.err;
        EXPECT_EQ(compare_trees(d.mod, dest, TREE_ALL), "");
    }
}

TEST(DaemonClient, RefusalsEndWithExitCodeFiveAndWriteNothing)
{
    fake_daemon d;
    START_FAKE(d);
    scratch_dir w;
    // Both password files hold the right password. The mode of the first and the owner of the
    // second are therefore the only grounds on which the client can turn them down.
    std::string other = w.path + "/open-pw";
    write_file(other, "pw1\n");
    chmod(other.c_str(), 0644);
    // Checked only when the client runs as root: a file of another owner.
    std::string foreign = w.path + "/foreign-pw";
    write_file(foreign, "pw1\n");
    chmod(foreign.c_str(), 0600);
    // chown is tried only as root, and its failure counts as not being root. In both situations
    // the file still belongs to the user running the client, so the owner check would have nothing
    // to refuse and the loop leaves that case out.
    const bool as_root = geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0;
    // Code 5 stands for a request or login that failed with the daemon, code 1 for a password file
    // the client will not use. "second-challenge" gives the right password and fails because the
    // client answers one challenge per connection. The message for the missing file is matched
    // only up to its path, which leaves out whatever text follows.
    struct {
        const char* name;
        std::string remote;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string message;
    } cases[] = {
        { "wrong-password", "alice@127.0.0.1::sec/", {}, { "ZELBO_PASSWORD=nope" }, 5,
            "@ERROR: auth failed on module sec\n" },
        { "unknown-module", "127.0.0.1::nomod/", {}, {}, 5, "@ERROR: Unknown module 'nomod'\n" },
        { "second-challenge", "alice@127.0.0.1::twice/", {}, { "ZELBO_PASSWORD=pw1" }, 5,
            "zelbo: daemon asked for a second login\n" },
        { "daemon-error", "127.0.0.1::no/", {}, {}, 5,
            "@ERROR: max connections (1) reached -- try again later\n" },
        // A daemon may end a listing with EXIT, never a module request.
        { "exit-in-request", "127.0.0.1::ex/", {}, {}, 5,
            "zelbo: daemon ended the request for module \"ex\" without serving it\n" },
        { "absolute-path", "127.0.0.1::/etc/", {}, {}, 5,
            "ERROR: The remote path must start with a module name not a /\n" },
        { "open-password-file", "alice@127.0.0.1::sec/", { "--password-file=" + other }, {}, 1,
            "ERROR: password file must not be other-accessible\n" },
        { "foreign-password-file", "alice@127.0.0.1::sec/", { "--password-file=" + foreign }, {}, 1,
            "ERROR: password file must be owned by root when running as root\n" },
        { "missing-password-file", "alice@127.0.0.1::sec/", { "--password-file=" + w.path + "/none" }, {}, 1,
            "could not open password file " + w.path + "/none" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!as_root && std::string(c.name) == "foreign-password-file")
            continue;
        std::string dest = w.path + "/" + c.name;
        std::vector<std::string> args = { "-a", d.port_opt() };
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(c.remote);
        args.push_back(dest + "/");
        run_result r = run_zelbo(args, c.env, "", 60);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal has to come before the destination is created, so not even an empty directory
        // may be left.
        EXPECT_FALSE(exists(dest));
    }
    // The failed login was answered as alice, with a response that did not match.
    EXPECT_NE(read_file(d.log).find("\"user\": \"alice\", \"auth\": false"), std::string::npos);
}

TEST(DaemonClient, BadGreetingsAreRefused)
{
    // "over-long" sends 6000 bytes with no newline, so a full greeting line never arrives.
    // "nul-byte" is joined from pieces because a plain literal would be cut at the NUL: 11
    // characters, the NUL, then the rest. "beta-30" differs from a proper greeting in lacking the
    // part after the dot. "too-old" is well formed and gets past the greeting, which is why it
    // ends with code 2 instead of 5.
    struct {
        const char* name;
        std::string greeting;
        int code;
        std::string message;
    } cases[] = {
        { "over-long", std::string(6000, 'x'), 5, "zelbo: did not see server greeting\n" },
        { "nul-byte", std::string("@VAVOZA: 31", 11) + '\0' + ".0\n", 5,
            "zelbo: did not see server greeting\n" },
        { "garbage", "HELLO THERE\n", 5, "zelbo: server sent \"HELLO THERE\" rather than greeting\n" },
        { "beta-30", "@VAVOZA: 30\n", 5, "zelbo: server is speaking an incompatible beta of protocol 30\n" },
        // The version range is checked where the transfer's set-up starts.
        { "too-old", "@VAVOZA: 19.0\n", 2, "protocol version mismatch -- is your shell clean?\n" },
    };
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The greeting is fixed in the config when the object is built, so each case needs its own
        // daemon. It is stopped at the end of the loop's turn.
        fake_daemon d(c.greeting);
        ASSERT_TRUE(d.start());
        scratch_dir w;
        run_result r = run_zelbo({ "-a", d.port_opt(), "127.0.0.1::mod/", w.path + "/dest/" }, {}, "", 60);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(w.path + "/dest"));
    }
}

TEST(DaemonClient, OverRemoteShellPullPushAndList)
{
    fake_daemon d;
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    scratch_dir w;
    std::string rsh = write_stand_in_rsh(w);
    // Passed as --zelbo-path, the wrapper takes the place of the program the client would start on
    // the far side. The double colon in the address makes the client speak the daemon protocol
    // over that shell.
    std::string prog = d.stdio_program();
    make_tree(w.path + "/up", "f u.txt up\nd dd\nf dd/v.txt down\n");

    run_result r = run_zelbo(
        { "-a", "-e", rsh, "--zelbo-path=" + prog, "host::mod/", w.path + "/pulled/" }, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(d.mod, w.path + "/pulled", TREE_ALL), "");

    r = run_zelbo(
        { "-a", "-e", rsh, "--zelbo-path=" + prog, w.path + "/up/", "host::mod/pushed/" }, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    // The fresh "pushed" folder goes into the same tree the pull was compared with, so the pull
    // has to come first.
    EXPECT_EQ(compare_trees(w.path + "/up", d.mod + "/pushed", TREE_ALL), "");

    r = run_zelbo({ "-e", rsh, "--zelbo-path=" + prog, "host::" }, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("mod            \tthe test tree\n"), std::string::npos) << r.out;

    // A remote shell's daemon is asked the same way: EXIT in a request fails.
    r = run_zelbo({ "-a", "-e", rsh, "--zelbo-path=" + prog, "host::ex/", w.path + "/ex/" }, {}, "", 60);
    EXPECT_EQ(r.code, 5) << r.err;
}

TEST(DaemonClient, OverOpenSshPulls)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    // The server is started before the fake daemon is built, so a machine without sshd skips the
    // test early. The daemon itself is launched by sshd through the wrapper and needs no start().
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    fake_daemon d;
    std::string prog = d.stdio_program();
    scratch_dir w;
    run_result r = run_zelbo(
        { "-a", "-e", sshd.rsh(), "--zelbo-path=" + prog, "127.0.0.1::mod/", w.path + "/pulled/" }, {}, "",
        60);
    // The server's log is added to the failure text because a refused login leaves its reason
    // there and not in the client's output.
    EXPECT_EQ(r.code, 0) << r.err << read_file(sshd.log_path);
    EXPECT_EQ(compare_trees(d.mod, w.path + "/pulled", TREE_ALL), "");
}

// Tells whether something listens on the loopback port by opening a real connection and dropping
// it at once. If no socket can be had, connect fails on the invalid descriptor and the answer is
// false, which wait_until takes as "not yet".
bool port_accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa { };
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(s, (struct sockaddr*)&sa, sizeof sa) == 0;
    close(s);
    return up;
}

// tinyproxy on a free port with its own configuration, in the foreground.
struct http_proxy {
    scratch_dir dir;
    int port = 0;
    background_run run;

    // basic_auth is the user and the password with a space between them, as the proxy's config
    // wants it, and an empty text leaves the proxy open to all local clients. The result is false
    // both when the program is not installed and when its port never answers; the caller skips the
    // test for either.
    bool start(const std::string& basic_auth)
    {
        const char* bin
            = access("/usr/bin/tinyproxy", X_OK) == 0 ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
        if (access(bin, X_OK) != 0)
            return false;
        port = free_port();
        std::string cfg = "Port " + std::to_string(port)
            + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 8\nLogLevel Info\n";
        if (!basic_auth.empty())
            cfg += "BasicAuth " + basic_auth + "\n";
        write_file(dir.path + "/tinyproxy.conf", cfg);
        // -d keeps the proxy in the foreground. Without it the proxy would detach, and run.pid
        // would name a process that has already ended.
        run = start_program(bin, { "-d", "-c", dir.path + "/tinyproxy.conf" });
        // The proxy writes no ready file as the fake daemon does, so readiness is found by trying
        // the port.
        return wait_until([&] { return port_accepts(port); });
    }

    ~http_proxy()
    {
        if (run.pid > 0) {
            kill(-run.pid, SIGTERM);
            finish_program(run, 10);
        }
    }
};

TEST(DaemonClient, ThroughHttpProxyWithAndWithoutBasicAuth)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    fake_daemon d;
    ASSERT_TRUE(d.start());
    // Two proxies that differ only in asking for a login, so the same client command can be tried
    // with and without credentials against each kind.
    http_proxy open_proxy, auth_proxy;
    if (!open_proxy.start("") || !auth_proxy.start("puser ppass"))
        GTEST_SKIP() << "tinyproxy not available";
    std::string open_at = "127.0.0.1:" + std::to_string(open_proxy.port);
    std::string auth_at = "127.0.0.1:" + std::to_string(auth_proxy.port);
    // Credentials stand before the "@" as USER:PASS, the proxy's address after it. The wrong
    // password is matched only up to "40", so any status from 400 to 409 will do. The too-long
    // pair has 2 + 764 = 766 bytes, which base64 turns into 256 * 4 = 1024 characters. The last
    // two cases are malformed settings, refused with the same code 10 as a failed connection.
    struct {
        const char* name;
        std::string proxy;
        int code;
        std::string message;
    } cases[] = {
        { "open", open_at, 0, "" },
        { "basic-auth", "puser:ppass@" + auth_at, 0, "" },
        { "no-credentials", auth_at, 10, "bad response from proxy -- HTTP/1.0 407" },
        { "wrong-credentials", "puser:nope@" + auth_at, 10, "bad response from proxy -- HTTP/1.0 40" },
        { "too-long-credentials", "u:" + std::string(764, 'p') + "@" + auth_at, 10,
            "authentication information is too long\n" },
        { "no-port", "127.0.0.1", 10, "invalid proxy specification: should be HOST:PORT\n" },
        { "user-without-password", "puser@" + auth_at, 10,
            "invalid proxy specification: should be USER:PASS@HOST:PORT\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir w;
        // The port option still names the daemon's port, which the proxy is asked to connect to.
        // The proxy's own port comes from ZELBO_PROXY alone.
        run_result r = run_zelbo({ "-a", d.port_opt(), "127.0.0.1::mod/", w.path + "/dest/" },
            { "ZELBO_PROXY=" + c.proxy }, "", 60);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 0)
            EXPECT_EQ(compare_trees(d.mod, w.path + "/dest", TREE_ALL), "");
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(DaemonClient, ThroughConnectProgramWithHostSubstitution)
{
    if (access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat not available";
    fake_daemon d;
    START_FAKE(d);
    scratch_dir w;
    // %H is left for the client to fill in with the host from the address, and the debug line
    // checked below shows it as 127.0.0.1. The port is written into the command here, so the runs
    // need no port option.
    std::string prog = "/usr/bin/socat - TCP:%H:" + std::to_string(d.port);
    run_result r = run_zelbo({ "-a", "--debug=cmd", "127.0.0.1::mod/", w.path + "/dest/" },
        { "ZELBO_CONNECT_PROG=" + prog }, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(
        r.out.find("Running socket program: \"/usr/bin/socat - TCP:127.0.0.1:" + std::to_string(d.port)),
        std::string::npos)
        << r.out;
    EXPECT_EQ(compare_trees(d.mod, w.path + "/dest", TREE_ALL), "");

    // A push through the program too.
    make_tree(w.path + "/up", "f u.txt up\n");
    r = run_zelbo(
        { "-a", w.path + "/up/", "127.0.0.1::mod/via-prog/" }, { "ZELBO_CONNECT_PROG=" + prog }, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(d.mod + "/via-prog/u.txt"), "up");

    // A host that would add shell words never reaches the shell.
    // (A host holds no "/": the marker is made in the current directory.)
    std::string marker = "zelbo-connect-prog-injected";
    // A marker left by an earlier run would make the check below fail although nothing ran this
    // time.
    unlink(marker.c_str());
    // A shell would end the command at the semicolon and expand ${IFS} to white space, so this
    // host name, which holds no space itself, would run touch on the marker. The client has to
    // refuse the name before it starts the program.
    r = run_zelbo({ "-a", "127.0.0.1;touch${IFS}" + marker + "::mod/", w.path + "/dest2/" },
        { "ZELBO_CONNECT_PROG=" + prog }, "", 60);
    EXPECT_EQ(r.code, 10) << r.err;
    EXPECT_NE(r.err.find("may not be given to a connect program"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists(w.path + "/dest2"));
}

TEST(DaemonClient, RefusedConnectionEndsWithSocketError)
{
    // Nothing listens on a port that has just been found free, so the connection is refused at
    // once and no time-out is involved.
    int port = free_port();
    scratch_dir w;
    run_result r = run_zelbo(
        { "-a", "--port=" + std::to_string(port), "127.0.0.1::mod/", w.path + "/dest/" }, {}, "", 30);
    EXPECT_EQ(r.code, 10) << r.err;
    EXPECT_NE(r.err.find("failed to connect to 127.0.0.1 (127.0.0.1): Connection refused"), std::string::npos)
        << r.err;
}

// A listener whose queue is full never completes a connect: the connect
// time-out ends the run.
TEST(DaemonClient, ConnectTimeoutEndsWithCode35)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    scratch_dir w;
    std::string port_file = w.path + "/port";
    // The script never accepts, and its three unfinished connects use up the queue; they stay in
    // "held" because a dropped socket would be closed and free its place. The port is written
    // under a temporary name and then renamed, so the wait below cannot see a half-written number.
    // The final sleep keeps the listener open while the client tries.
    write_file(w.path + "/full.py",
        "import socket, sys, time\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(0)\n"
        "held = []\n"
        "for i in range(3):\n"
        "    c = socket.socket(); c.setblocking(False)\n"
        "    try: c.connect(s.getsockname())\n"
        "    except BlockingIOError: pass\n"
        "    held.append(c)\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
        "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "time.sleep(60)\n");
    background_run full = start_program("/usr/bin/python3", { w.path + "/full.py", port_file });
    ASSERT_TRUE(wait_until([&] { return exists(port_file); }));
    run_result r = run_zelbo(
        { "-a", "--contimeout=1", "--port=" + read_file(port_file), "127.0.0.1::mod/", w.path + "/dest/" },
        {}, "", 30);
    // No object with a destructor owns this process, so it is stopped by hand, ahead of the
    // checks.
    kill(-full.pid, SIGTERM);
    finish_program(full, 10);
    EXPECT_EQ(r.code, 35) << r.err;
    EXPECT_NE(r.err.find("timeout waiting for daemon connection (code 35)"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(w.path + "/dest"));
}

// An ordinary user's login with a password file of its own, pulling and
// pushing.
TEST(DaemonClient, NonRootClientLogsInWithItsOwnPasswordFile)
{
    // Only root can give the files to nobody and switch to that user with setpriv.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    fake_daemon d;
    START_FAKE(d);
    scratch_dir w;
    chmod(w.path.c_str(), 0777);
    std::string pw = w.path + "/pw";
    write_file(pw, "pw1\n");
    chmod(pw.c_str(), 0600);
    make_tree(w.path + "/up", "f mine.txt mine\n");
    // This runs after all files are made, so that it covers them. The password file has mode 0600,
    // so the client can read it only once nobody owns it.
    std::string cmd = "chown -R nobody " + w.path + " " + d.mod;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::vector<std::string> as_nobody
        = { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary() };

    std::vector<std::string> args = as_nobody;
    // -rlt instead of -a, because an ordinary user cannot give files to other owners. The
    // comparison below is limited to content and modification times for the same reason.
    args.insert(args.end(),
        { "-rlt", d.port_opt(), "--password-file=" + pw, "alice@127.0.0.1::sec/", w.path + "/got/" });
    run_result r = run_program("/usr/bin/setpriv", args, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(d.mod, w.path + "/got", TREE_CONTENT | TREE_MTIME), "");

    args = as_nobody;
    // This address names no user, so the login name has to come from the USER variable set for the
    // run. The pull above gave it in the address.
    args.insert(args.end(), { "-rlt", "--password-file=" + pw, w.path + "/up/", d.url("sec/pushed/") });
    r = run_program("/usr/bin/setpriv", args, { "USER=alice" }, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(d.mod + "/pushed/mine.txt"), "mine");
}

} // namespace

// The real daemon: `zelbo --daemon --no-detach` on 127.0.0.1 at a free port
// with a configuration written here, reached by the real client and by a
// small scripted client that speaks the line protocol byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <atomic>
#include <grp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "harness.h"

namespace {

// setpriv is the program start() uses to drop to nobody, and only root may switch to another user.
// Both are checked here so that a test can skip instead of failing on a machine that lacks either.
bool can_run_as_nobody()
{
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// A daemon with its configuration, pid file, log and lock file in a
// directory every user may pass. Modules are added as text before start().
struct real_daemon {
    scratch_dir dir;
    std::string config, pid_file, log, globals, modules;
    // Zero until start() picks a free port, or until a test that launches the daemon itself
    // assigns one. url() and port_opt() copy the current value, so text made from them earlier
    // would name port 0.
    int port = 0;
    background_run run;
    // When set, start() puts setpriv in front of the daemon, so everything it must read or write
    // has to be open to user nobody. That is why the directories made here get wide modes.
    bool as_nobody = false;
    // Without a log file the daemon writes to the system log.
    bool syslog = false;
    // Shell commands run as root in a mount namespace of the daemon's own
    // before it starts (see private_mounts()).
    std::string mounts;
    // Words of the form NAME=value. They become the first arguments of /usr/bin/env, which takes
    // assignments up to the first word that is not one and runs that word as the program.
    std::vector<std::string> env;
    // Further words for the daemon's command line.
    std::vector<std::string> extra_args;

    // mkdir filters its mode through the umask, so the chmod after it is what really gives 0777. A
    // daemon running as nobody has to create its pid file and log in run/, while the directory
    // above only needs to be passable.
    real_daemon()
    {
        chmod(dir.path.c_str(), 0755);
        config = dir.path + "/d.conf";
        pid_file = dir.path + "/run/d.pid";
        log = dir.path + "/run/d.log";
        mkdir((dir.path + "/run").c_str(), 0777);
        chmod((dir.path + "/run").c_str(), 0777);
    }

    // A module on a fresh tree below the daemon's directory.
    std::string add_module(const std::string& name, const std::string& params, const std::string& tree = "")
    {
        std::string path = dir.path + "/" + name;
        make_tree(path, tree.empty() ? "d ." : tree);
        chmod(path.c_str(), 0777);
        modules += "[" + name + "]\npath = " + path + "\nlock file = " + dir.path + "/run/" + name
            + ".lock\n" + params + "\n";
        return path;
    }

    // The globals stand before the modules because a "[name]" line opens a section and every
    // setting after it belongs to that module. With syslog set, the log file line is left out
    // entirely.
    std::string config_text() const
    {
        return "pid file = " + pid_file + "\n" + (syslog ? "" : "log file = " + log + "\n") + globals + "\n"
            + modules;
    }

    std::vector<std::string> daemon_args() const
    {
        std::vector<std::string> args
            = { "--daemon", "--no-detach", "--port=" + std::to_string(port), "--config=" + config };
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return args;
    }

    // Writes the configuration, picks a port and builds one long command for /usr/bin/env:
    // assignments, then optionally unshare with a shell, then optionally setpriv, then the daemon
    // with its options. It returns true once the pid file exists and the port accepts a
    // connection, and false if wait_until gives up first.
    bool start()
    {
        write_file(config, config_text());
        port = free_port();
        std::vector<std::string> args = env;
        if (!mounts.empty()) {
            // The "sh" after the script becomes the shell's $0, so "$@" starts with the next
            // program in the command. set -e stops before the exec when a mount command fails, so
            // the daemon cannot come up with the machine's real files in view.
            std::vector<std::string> pre = { "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                "-c", "set -e\n" + mounts + "\nexec \"$@\"", "sh" };
            args.insert(args.end(), pre.begin(), pre.end());
        }
        // This wrapper comes after the unshare one on purpose: making a namespace and mounting
        // need root, and setpriv gives root up for everything that runs after it.
        if (as_nobody) {
            std::vector<std::string> pre
                = { "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" };
            args.insert(args.end(), pre.begin(), pre.end());
        }
        args.push_back(zelbo_binary());
        for (const auto& a : daemon_args())
            args.push_back(a);
        run = start_program("/usr/bin/env", args);
        return wait_until([&] { return exists(pid_file) && connects(); });
    }

    // Opens a connection and drops it at once. The daemon sees it as a client that says nothing,
    // so this must not be used on a listener that serves a single connection; listening_on()
    // exists for that.
    bool connects() const
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, (sockaddr*)&sa, sizeof sa) == 0;
        close(s);
        return ok;
    }

    // Signals the pid from the pid file, not run.pid, and then collects the started program's
    // result. Setting run.pid to -1 afterwards keeps the destructor from stopping the same daemon
    // a second time.
    run_result stop()
    {
        if (exists(pid_file)) {
            int pid = std::stoi(read_file(pid_file));
            kill(pid, SIGTERM);
        }
        run_result r = finish_program(run, 20);
        run.pid = -1;
        return r;
    }

    ~real_daemon()
    {
        if (run.pid > 0)
            stop();
    }

    std::string url(const std::string& path) const
    {
        return "zelbo://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    std::string port_opt() const { return "--port=" + std::to_string(port); }
};

// Whether the daemon can get a mount namespace of its own, where the test
// may change what it sees (the user database, /dev) without touching the
// machine's.
bool private_mounts()
{
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0
        && run_program("/usr/bin/unshare", { "--mount", "--propagation", "private", "/bin/true" }).code == 0;
}

// Two statements, not one, so it must not be the body of an if without braces. Both the skip and
// the assertion return from the calling function, which therefore has to be the test body itself.
// The macro ends without a semicolon, so a caller can stream more text onto the failure message.
#define START(d)                                                                                             \
    if (geteuid() != 0)                                                                                      \
        GTEST_SKIP() << "the daemon tests run as root";                                                      \
    ASSERT_TRUE((d).start()) << read_file((d).log)

// Whether something listens on the port of 127.0.0.1 (without connecting,
// which would use up a one-connection listener).
bool listening_on(int port)
{
    // In /proc/net/tcp a socket's own port is in hexadecimal, followed by the peer and the state.
    // A listener has an all-zero peer and state 0A. For port 8730 the text searched for is ":221A
    // 00000000:0000 0A".
    char want[32];
    snprintf(want, sizeof want, ":%04X 00000000:0000 0A", port);
    return read_file("/proc/net/tcp").find(want) != std::string::npos;
}

// A scripted client on one connection.
struct raw_client {
    int fd = -1;
    explicit raw_client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Each recv gives up after 20 seconds without data, so a daemon that neither answers nor
        // closes fails a comparison instead of hanging the test run.
        timeval tv { 20, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr*)&sa, sizeof sa) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_client()
    {
        if (fd >= 0)
            close(fd);
    }
    // The daemon may close before everything is sent, which several tests provoke. MSG_NOSIGNAL
    // turns that into an ignored error where SIGPIPE would otherwise kill the test process.
    void send(const std::string& s) const { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Everything up to the end of the connection.
    std::string read_all() const
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    // Bytes up to and including the first line that starts with one of the
    // prefixes (or the end of the connection).
    std::string read_until_line(const std::vector<std::string>& prefixes) const
    {
        std::string out, line;
        char c;
        while (recv(fd, &c, 1, 0) == 1) {
            out += c;
            if (c != '\n') {
                line += c;
                continue;
            }
            for (const auto& p : prefixes)
                if (line.compare(0, p.size(), p) == 0)
                    return out;
            line.clear();
        }
        return out;
    }
};

// One conversation: what the client sends at once, and everything the daemon
// answers before it closes.
std::string converse(int port, const std::string& sent)
{
    raw_client c(port);
    c.send(sent);
    shutdown(c.fd, SHUT_WR);
    return c.read_all();
}

// Both sides use this line: the daemon opens every conversation with it, and the scripted clients
// send it back unless a case tries another version.
const std::string greeting = "@VAVOZA: 31.0\n";

// Compares whole answers byte for byte, so the order of the lines and the padding of names to 15
// columns before the tab count as well. "hidden" and "masked" stay out of the listing because of
// "list = no", while "shown" is listed although it refuses this host.
TEST(DaemonService, GreetingMotdListingAndModuleLineAnswers)
{
    real_daemon d;
    write_file(d.dir.path + "/motd", "Welcome\nto the daemon");
    d.globals = "motd file = " + d.dir.path + "/motd\n";
    d.add_module("pub", "comment = public files");
    d.add_module("hidden", "list = no");
    d.add_module("open", "");
    d.add_module("shown", "hosts deny = 127.0.0.0/8");
    d.add_module("masked", "list = no\nhosts allow = 10.0.0.0/255.0.0.0");
    START(d);
    // The message file has no newline at its end, but the expected text has one: the daemon adds a
    // line end after the message.
    const std::string head = greeting + "Welcome\nto the daemon\n";
    const std::string listing
        = "pub            \tpublic files\nopen           \t\nshown          \t\n@VAVOZA: EXIT\n";
    struct {
        std::string sent, answer;
    } cases[] = {
        { greeting + "\n", head + listing },
        { greeting + "#list\n", head + listing },
        { greeting + "\r\n", head + listing },
        { greeting + "#stats\n", head + "@ERROR: Unknown command '#stats'\n" },
        { greeting + "nosuch\n", head + "@ERROR: Unknown module 'nosuch'\n" },
        { greeting + "PUB\n", head + "@ERROR: Unknown module 'PUB'\n" },
        // An older client gets the listing without the end line.
        { "@VAVOZA: 24.0\n\n", head + "pub            \tpublic files\nopen           \t\nshown          \t\n" },
        // A module that refuses the host answers like one that does not
        // exist unless it is listed.
        { greeting + "masked\n", head + "@ERROR: Unknown module 'masked'\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(converse(d.port, c.sent), c.answer) << c.sent;
    // Between "from " and the address stands the client's host name, which differs between
    // machines. So only the fixed start and the address at the end are checked.
    std::string denied = converse(d.port, greeting + "shown\n");
    EXPECT_EQ(denied.rfind(head + "@ERROR: access denied to shown from ", 0), 0u) << denied;
    EXPECT_NE(denied.find(" (127.0.0.1)\n"), std::string::npos) << denied;
    EXPECT_EQ(d.stop().code, 0);
}

// A push to a daemon without a module name, or a pull from none into a
// destination, is refused: the empty module line would fetch the listing and
// end the run as a success with nothing transferred.
TEST(DaemonService, TransferWithoutAModuleIsRefusedNotTakenForAListing)
{
    real_daemon d;
    d.add_module("mod", "read only = no\nuse chroot = no");
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f up.txt up\n");
    const std::string src = w.path + "/src/", dst = w.path + "/dst";
    const std::string port = std::to_string(d.port);
    // Each pair is a source and a destination, covering both address forms and both directions.
    // The "::" form carries no port, which is why --port is passed for every case.
    const std::vector<std::vector<std::string>> cases = {
        { src, "127.0.0.1::" },
        { src, "zelbo://127.0.0.1:" + port + "/" },
        { src, "zelbo://127.0.0.1:" + port },
        { "127.0.0.1::", dst },
        { "zelbo://127.0.0.1:" + port + "/", dst },
    };
    for (const auto& words : cases) {
        std::vector<std::string> args = { "-r", d.port_opt() };
        args.insert(args.end(), words.begin(), words.end());
        run_result r = run_zelbo(args);
        const std::string what = words[0] + " " + words[1];
        EXPECT_EQ(r.code, 5) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("ERROR: The remote path must start with a module name\n"), std::string::npos)
            << what << "\n" << r.err;
        EXPECT_EQ(r.out.find("mod "), std::string::npos) << what << "\n" << r.out;
    }
    EXPECT_FALSE(exists(dst));
    // A "module-list request" line would show that the empty module name had reached the daemon.
    // This has to be read before the listing below, which is such a request itself.
    EXPECT_EQ(read_file(d.log).find("module-list request"), std::string::npos) << read_file(d.log);
    // Asking for the listing still works.
    run_result r = run_zelbo({ d.url("") });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("mod            \t"), std::string::npos) << r.out;
}

TEST(DaemonService, OverLongAndGarbageGreetingsAndLinesEndTheConnection)
{
    real_daemon d;
    d.add_module("mod", "");
    START(d);
    // With no message file the greeting is followed by a bare newline, and that is the start of
    // every answer here. The daemon sends it before it judges the client's line, so even a refused
    // greeting gets it.
    const std::string head = greeting + "\n";
    struct {
        std::string sent, answer;
    } cases[] = {
        { "hello\n", head + "@ERROR: protocol startup error\n" },
        { "@VAVOZA: 30\n", head + "@ERROR: your client is speaking an incompatible beta of protocol 30\n" },
        // A line that does not fit 1024 bytes, or holds a NUL, is no line.
        { "@VAVOZA: 31.0" + std::string(2000, 'x') + "\n", head },
        { std::string("@VAVOZA: 31.0\0\n", 15), head },
        { greeting + std::string(1500, 'm') + "\n", head },
        { greeting + std::string("mo\0d\n", 5), head },
        // The connection ends before a whole line.
        { "@VAVOZA: 31", head },
        { greeting + "mod", head },
        // An argument line that does not fit its buffer ends the request.
        { "@VAVOZA: 29.0\nmod\n--server\n" + std::string(6000, 'a') + "\n", head + "@VAVOZA: OK\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(converse(d.port, c.sent), c.answer) << c.sent.substr(0, 40);
    // The daemon still serves after all of them.
    EXPECT_EQ(converse(d.port, greeting + "\n"), head + "mod            \t\n@VAVOZA: EXIT\n");
}

const std::string small_tree = "f a.txt hello\nd sub\nf sub/b.txt world\nl sub/ln ../a.txt\n";

// Runs four passes, two modules times two address forms, each with a pull and then a push. Each
// push leaves a new directory in the module, so later pulls bring more files; that works because
// the pulled copy is compared with the module's tree as it is at that moment.
TEST(DaemonService, PullAndPushInBothAddressFormsWithAndWithoutChroot)
{
    real_daemon d;
    std::string plain = d.add_module("plain", "read only = false\nuse chroot = no", small_tree);
    std::string jail = d.add_module("jail", "read only = false\nuse chroot = yes", small_tree);
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f up.txt pushed\nd deep\nf deep/x.txt x\n");
    int n = 0;
    for (const std::string& mod : std::vector<std::string> { "plain", "jail" }) {
        const std::string path = mod == "plain" ? plain : jail;
        for (bool url_form : { false, true }) {
            // n is raised here and read again for the push below, so the first pass uses pull0 and
            // in1, the second pull1 and in2. No pass meets files left by another one.
            std::string dst = w.path + "/pull" + std::to_string(n++);
            std::vector<std::string> pull = { "-rlt" };
            if (url_form)
                pull.push_back(d.url(mod + "/"));
            else
                pull.insert(pull.end(), { d.port_opt(), "127.0.0.1::" + mod + "/" });
            pull.push_back(dst);
            run_result r = run_zelbo(pull);
            ASSERT_EQ(r.code, 0) << mod << r.err;
            EXPECT_EQ(compare_trees(path, dst, TREE_CONTENT), "") << mod;

            std::string sub = "in" + std::to_string(n);
            std::vector<std::string> push = { "-rlt", w.path + "/src/" };
            if (url_form)
                push.push_back(d.url(mod + "/" + sub + "/"));
            else
                push.insert(push.end(), { d.port_opt(), "127.0.0.1::" + mod + "/" + sub + "/" });
            r = run_zelbo(push);
            ASSERT_EQ(r.code, 0) << mod << r.err;
            EXPECT_EQ(compare_trees(w.path + "/src", path + "/" + sub, TREE_CONTENT), "") << mod;
            // A root daemon runs the transfer as nobody.
            struct stat st;
            ASSERT_EQ(stat((path + "/" + sub + "/up.txt").c_str(), &st), 0);
            EXPECT_NE(st.st_uid, 0u) << mod;
            // ... and as the system's group for nobody.
            struct group* g = getgrnam("nobody");
            if (!g)
                g = getgrnam("nogroup");
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(st.st_gid, g->gr_gid) << mod;
        }
    }
    std::string logged = read_file(d.log);
    EXPECT_NE(logged.find("zelbo on plain/ from "), std::string::npos) << logged;
    EXPECT_NE(logged.find("zelbo to jail/in"), std::string::npos) << logged;
}

// Only the daemon gives up root; the client still runs as the test's user. The first daemon shows
// that transfers work without any privilege when no chroot is asked for, the second that a module
// which does ask for one is refused.
TEST(DaemonService, DaemonRunAsNobodyServesPullAndPushWithoutChroot)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    real_daemon d;
    d.as_nobody = true;
    std::string mod = d.add_module("mod", "read only = false\nuse chroot = no", small_tree);
    START(d);
    scratch_dir w;
    chmod(w.path.c_str(), 0777);
    run_result r = run_zelbo({ "-rlt", d.url("mod/"), w.path + "/pulled" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(mod, w.path + "/pulled", TREE_CONTENT), "");
    make_tree(w.path + "/src", "f n.txt by nobody\n");
    r = run_zelbo({ "-rlt", w.path + "/src/", d.url("mod/up/") });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(mod + "/up/n.txt"), "by nobody");
    // A chroot needs root: the module refuses and says so.
    d.stop();
    real_daemon j;
    j.as_nobody = true;
    j.add_module("jail", "use chroot = yes", small_tree);
    START(j);
    r = run_zelbo({ "-r", j.url("jail/"), w.path + "/never" });
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("@ERROR: chroot failed"), std::string::npos) << r.err;
}

// The password reaches the client through ZELBO_PASSWORD, so no case stops at a prompt. Each case
// gets its own destination, and passwords are searched for in the client's error output and in the
// daemon's log.
TEST(DaemonService, LoginsWithTheSecretsFile)
{
    real_daemon d;
    std::string secrets = d.dir.path + "/secrets";
    write_file(secrets, "alice:pw1\nbob:pw2\n");
    chmod(secrets.c_str(), 0600);
    std::string mod = d.add_module("sec", "read only = no\nauth users = alice, bob:ro\nsecrets file = " + secrets,
        small_tree);
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f up.txt up\n");
    struct {
        std::string user, password;
        bool push;
        int code;
        std::string err;
    } cases[] = {
        { "alice", "pw1", false, 0, "" },
        { "alice", "pw1", true, 0, "" },
        { "alice", "wrong", false, 5, "@ERROR: auth failed on module sec" },
        { "carol", "pw1", false, 5, "@ERROR: auth failed on module sec" },
        // bob's rule makes the module read-only for him.
        { "bob", "pw2", false, 0, "" },
        { "bob", "pw2", true, 1, "ERROR: module is read only" },
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string where = "zelbo://" + c.user + "@127.0.0.1:" + std::to_string(d.port) + "/sec/";
        // The increment happens here, before the push target is built from n. The second case
        // therefore pushes into in2 and the sixth into in6, the two names checked after the loop.
        std::string dst = w.path + "/dst" + std::to_string(n++);
        run_result r = c.push ? run_zelbo({ "-r", w.path + "/src/", where + "in" + std::to_string(n) + "/" },
                                    { "ZELBO_PASSWORD=" + c.password })
                              : run_zelbo({ "-r", where, dst }, { "ZELBO_PASSWORD=" + c.password });
        EXPECT_EQ(r.code, c.code) << c.user << " " << c.password << "\n" << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else if (!c.push) {
            EXPECT_EQ(read_file(dst + "/a.txt"), "hello");
        }
        // The client must not repeat a password in its errors. For the case with a wrong one, the
        // search is for pw1, the right password of that user, which must not come back from the
        // daemon either.
        EXPECT_EQ(r.err.find(c.password == "wrong" ? "pw1" : c.password), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(mod + "/in2/up.txt"), "up");
    EXPECT_FALSE(exists(mod + "/in6"));
    std::string logged = read_file(d.log);
    EXPECT_EQ(logged.find("pw1"), std::string::npos);
    EXPECT_NE(logged.find("zelbo on sec/ from alice@"), std::string::npos) << logged;
}

// "ro" is added without any setting, so its refusal also shows that a module is read-only by
// default. "wo" has to switch that off before write only means anything for a push.
TEST(DaemonService, ReadOnlyAndWriteOnlyModulesRefuseTheirDirection)
{
    real_daemon d;
    std::string ro = d.add_module("ro", "", small_tree);
    d.add_module("wo", "read only = no\nwrite only = yes", small_tree);
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f new.txt new\n");
    run_result r = run_zelbo({ "-r", w.path + "/src/", d.url("ro/") });
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("ERROR: module is read only"), std::string::npos) << r.err;
    // The daemon's reason is the whole story: its leaving is no socket error.
    EXPECT_EQ(r.err.find("read error"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(ro + "/new.txt"));
    r = run_zelbo({ "-r", d.url("wo/"), w.path + "/got" });
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("ERROR: module is write only"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(w.path + "/got/a.txt"));
}

// "*.secret" has no slash and so applies at every depth, which keeps sub/c.secret out as well;
// "/private" is tied to the module's root and takes its contents with it. The modes are checked
// with -p, so the client would otherwise ask for the file's own mode.
TEST(DaemonService, ModuleRulesAndChmodApplyToClients)
{
    real_daemon d;
    std::string mod = d.add_module("mod",
        "read only = no\nexclude = *.secret /private\nincoming chmod = F600,D700\noutgoing chmod = F640",
        "f a.txt hello\nf b.secret hidden\nd private\nf private/p.txt p\nd sub\nf sub/c.secret hidden\n");
    START(d);
    scratch_dir w;
    run_result r = run_zelbo({ "-rp", d.url("mod/"), w.path + "/pulled" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(w.path + "/pulled"), "a.txt sub");
    struct stat st;
    ASSERT_EQ(stat((w.path + "/pulled/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A client cannot name an excluded file directly either.
    r = run_zelbo({ "-r", d.url("mod/b.secret"), w.path + "/direct" });
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(exists(w.path + "/direct"));
    // Source modes differ from the wanted ones on purpose: the file goes from 644 to 600 through
    // F600, and the directory from 755 to 700 through D700.
    make_tree(w.path + "/src", "f up.txt up\nm up.txt 644\nd dir\nm dir 755\n");
    r = run_zelbo({ "-rp", w.path + "/src/", d.url("mod/in/") });
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(stat((mod + "/in/up.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((mod + "/in/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DaemonService, MaxConnectionsServesTenOfFiftyAndFreesTheSlots)
{
    real_daemon d;
    d.add_module("busy", "max connections = 10");
    START(d);
    const std::string full = "@ERROR: max connections (10) reached -- try again later\n";
    // Opens all connections and sends all requests before it reads any answer, so the clients
    // really compete for the slots. The connections close when conns goes out of scope at the end
    // of the round, which is what lets the daemon free them.
    auto round = [&](int clients, int* served, int* refused) {
        std::vector<std::unique_ptr<raw_client>> conns;
        for (int i = 0; i < clients; i++) {
            conns.push_back(std::make_unique<raw_client>(d.port));
            conns.back()->send(greeting + "busy\n");
        }
        *served = *refused = 0;
        // Every connection holds its slot until all have their answer.
        for (auto& c : conns) {
            std::string got = c->read_until_line({ "@VAVOZA: OK", "@ERROR" });
            if (got == greeting + "\n@VAVOZA: OK\n")
                ++*served;
            else if (got == greeting + "\n" + full)
                ++*refused;
            else
                ADD_FAILURE() << got;
        }
    };
    int served, refused;
    round(50, &served, &refused);
    EXPECT_EQ(served, 10);
    EXPECT_EQ(refused, 40);
    // Once the processes that served the first round are gone, their slots
    // are free again: ten more clients are all served.
    std::string pid = std::to_string(std::stoi(read_file(d.pid_file)));
    std::string children = "/proc/" + pid + "/task/" + pid + "/children";
    // This file lists the process's children, and the daemon serves each connection in a child. It
    // reads empty once none is left. Starting the second round earlier could find slots still
    // taken and make the counts vary.
    ASSERT_TRUE(wait_until([&] { return read_file(children).empty(); }, 60)) << read_file(children);
    round(10, &served, &refused);
    EXPECT_EQ(served, 10);
    EXPECT_EQ(refused, 0);
    std::string logged = read_file(d.log);
    EXPECT_NE(logged.find("max connections (10) reached\n"), std::string::npos);
}

// "refuse options" takes names and patterns: "delete" matches by name and "c*" covers --checksum.
// The short form -c is caught as well and reported under its long name, so a client cannot get
// round a rule by its spelling.
TEST(DaemonService, RefusedOptionsEndTheRequestWithTheReason)
{
    real_daemon d;
    std::string mod = d.add_module("mod", "read only = no\nrefuse options = delete c*", small_tree);
    // Option aliases in the daemon's home are not the client's to use.
    std::string home = d.dir.path + "/home";
    // An alias file in HOME would turn --shortcut into --recursive for a program that reads it.
    // The daemon is started with this HOME, so the request further down would succeed if the
    // aliases were honoured.
    make_tree(home, "f .popt zelbo alias --shortcut --recursive\n");
    d.env = { "HOME=" + home };
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f x.txt x\n");
    struct {
        std::vector<std::string> opts;
        bool push;
        std::string refused;
    } cases[] = {
        { { "--delete" }, true, "--delete" },
        { { "--checksum" }, false, "--checksum" },
        { { "-c" }, true, "--checksum" },
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.opts;
        if (c.push)
            args.insert(args.end(), { "-r", w.path + "/src/", d.url("mod/") });
        else
            args.insert(args.end(), { "-r", d.url("mod/"), w.path + "/dst" });
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, 4) << c.refused;
        EXPECT_NE(r.err.find("The server is configured to refuse " + c.refused), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("read error"), std::string::npos) << r.err;
    }
    // Options that arrive as daemon options never switch the module's
    // process into a daemon.
    raw_client c(d.port);
    c.send(greeting + "mod\n");
    ASSERT_EQ(c.read_until_line({ "@VAVOZA: OK", "@ERROR" }), greeting + "\n@VAVOZA: OK\n");
    // After the module is accepted, the arguments follow as words that each end in a NUL, and an
    // empty word ends the list. The literal holds NULs, so its length is given: 9 + 9 + 21 + 2 + 5
    // + 1 = 47 bytes.
    c.send(std::string("--server\0--daemon\0--config=/etc/passwd\0.\0mod/\0\0", 47));
    std::string rest = c.read_all();
    EXPECT_NE(rest.find("Attempt to hack zelbo thwarted!"), std::string::npos) << rest;
    raw_client a(d.port);
    a.send(greeting + "mod\n");
    ASSERT_EQ(a.read_until_line({ "@VAVOZA: OK", "@ERROR" }), greeting + "\n@VAVOZA: OK\n");
    // The same framing with a shorter list: 9 + 9 + 11 + 2 + 5 + 1 = 37 bytes. The answer must
    // call --shortcut unknown, which shows that it was not expanded.
    a.send(std::string("--server\0--sender\0--shortcut\0.\0mod/\0\0", 37));
    rest = a.read_all();
    EXPECT_NE(rest.find("--shortcut: unknown option"), std::string::npos) << rest;
    // Without the refused option the same pull works.
    run_result r = run_zelbo({ "-r", d.url("mod/"), w.path + "/ok" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(w.path + "/ok/a.txt"), "hello");
}

TEST(DaemonService, PreAndPostTransferCommandsSeeTheirEnvironment)
{
    real_daemon d;
    std::string out = d.dir.path + "/run";
    // The command also prints 200000 bytes, more than a pipe normally holds. If the daemon did not
    // keep reading, the command would block on the write and the transfer would never start. Since
    // it exits with 0, the pull must go on.
    write_executable(d.dir.path + "/pre", "#!/bin/sh\nenv | grep ^ZELBO_ | sort > " + out + "/pre.env\n"
                                          "head -c 200000 /dev/zero | tr '\\0' x\nexit 0\n");
    write_executable(
        // Written aside and renamed, so the test never reads a half-written file.
        d.dir.path + "/post", "#!/bin/sh\nenv | grep ^ZELBO_ | sort > " + out + "/post.tmp && mv " + out +
            "/post.tmp " + out + "/post.env\n");
    // Exit code 3 appears in the message as the raw wait status, 3 * 256 = 768, followed by both
    // output lines. In the same way, exit code 1 of the "fds" module appears as 256.
    write_executable(d.dir.path + "/fail", "#!/bin/sh\necho not today\necho really not\nexit 3\n");
    // No chroot: the post-transfer command reports the transfer's own exit
    // status, and a sanitizer build's leak check cannot read /proc inside one.
    std::string mod = d.add_module("mod",
        "use chroot = no\npre-xfer exec = " + d.dir.path + "/pre\npost-xfer exec = " + d.dir.path + "/post",
        small_tree);
    d.add_module("shut", "pre-xfer exec = " + d.dir.path + "/fail", small_tree);
    // The shell that runs a command holds no descriptor of the daemon's.
    d.add_module("fds", "pre-xfer exec = ls /proc/$$/fd; exit 1", small_tree);
    // The daemon itself runs with this variable, whose prefix matches what the commands print. It
    // must be gone from both outputs, or a command could take an inherited value for one the
    // daemon set.
    d.env = { "ZELBO_INHERITED=secret" };
    START(d);
    scratch_dir w;
    run_result r = run_zelbo({ "-rt", d.url("mod/sub"), w.path + "/dst" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(w.path + "/dst/sub/b.txt"), "world");
    // The command runs after the transfer, so the client may be back before it has finished.
    // Waiting for the renamed file gives a complete one.
    ASSERT_TRUE(wait_until([&] { return exists(out + "/post.env"); }));
    std::string pre = read_file(out + "/pre.env");
    for (const std::string& want : std::vector<std::string> { "ZELBO_ARG0=vavoza\n", "ZELBO_ARG1=--server\n", "ZELBO_MODULE_NAME=mod\n",
             "ZELBO_MODULE_PATH=" + mod + "\n", "ZELBO_HOST_ADDR=127.0.0.1\n", "ZELBO_REQUEST=mod/sub\n",
             "ZELBO_USER_NAME=\n", "ZELBO_PID=" })
        EXPECT_NE(pre.find(want), std::string::npos) << want << "\n" << pre;
    EXPECT_EQ(pre.find("ZELBO_INHERITED"), std::string::npos) << pre;
    EXPECT_EQ(pre.find("ZELBO_EXIT_STATUS"), std::string::npos) << pre;
    std::string post = read_file(out + "/post.env");
    for (const std::string& want : std::vector<std::string> { "ZELBO_EXIT_STATUS=0\n", "ZELBO_RAW_STATUS=0\n", "ZELBO_MODULE_NAME=mod\n" })
        EXPECT_NE(post.find(want), std::string::npos) << want << "\n" << post;
    // The client's arguments are given to the first command only, while the exit status exists
    // only for the second, so each output is also checked for what must be absent.
    EXPECT_EQ(post.find("ZELBO_ARG"), std::string::npos) << post;
    EXPECT_EQ(post.find("ZELBO_INHERITED"), std::string::npos) << post;

    // A failing command ends the request with its status and output.
    r = run_zelbo({ "-r", d.url("shut/"), w.path + "/none" });
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("pre-xfer exec returned failure (768):\nnot today\nreally not\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(w.path + "/none/a.txt"));

    r = run_zelbo({ "-r", d.url("fds/"), w.path + "/fds" });
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("pre-xfer exec returned failure (256):\n1\n2\n"), std::string::npos) << r.err;
}

// The daemon is stopped before its log is read, so the file is complete when the lines are looked
// up. The 5 at the end of the transfer line is the size of a.txt, which holds "hello".
TEST(DaemonService, PidFileLogLinesAndEscapedClientNames)
{
    real_daemon d;
    d.add_module("mod", "transfer logging = yes", "f a.txt hello\n");
    START(d);
    scratch_dir w;
    run_result pulled = run_zelbo({ "-r", d.url("mod/"), w.path + "/dst" });
    EXPECT_EQ(pulled.code, 0) << pulled.err;
    int pid = std::stoi(read_file(d.pid_file));
    EXPECT_EQ(read_file(d.pid_file), std::to_string(pid) + "\n");
    // The client gets the strange bytes back unchanged, but the log must show them as octal
    // escapes: 0x01 becomes \#001 and 0x1b becomes \#033. Otherwise a client could write control
    // characters into the log.
    EXPECT_EQ(converse(d.port, greeting + "bad\x01\x1bname\n"),
        greeting + "\n@ERROR: Unknown module 'bad\x01\x1bname'\n");
    converse(d.port, greeting + "\n");
    // A second daemon on the same pid file refuses to start.
    run_result second = run_zelbo(d.daemon_args());
    EXPECT_EQ(second.code, 11);
    EXPECT_NE(second.err.find("failed to create pid file " + d.pid_file + ": File exists"), std::string::npos)
        << second.err;
    EXPECT_EQ(d.stop().code, 0);
    EXPECT_FALSE(exists(d.pid_file));
    std::string logged = read_file(d.log);
    for (const std::string& want : std::vector<std::string> { "] vavoza version ", " starting, listening on port " + std::to_string(d.port),
             "] connect from ", "] module-list request from ",
             "] unknown module 'bad\\#001\\#033name' tried from ", " [127.0.0.1] mod () a.txt 5\n" })
        EXPECT_NE(logged.find(want), std::string::npos) << want << "\n" << logged;
    EXPECT_EQ(logged.find("bad\x01"), std::string::npos);
}

// The daemon's own --log-file and --log-file-format beat the configuration:
// the lines of every module's transfers go to that file, also for a module
// that names a log file of its own.
TEST(DaemonService, LogFileNamedOnTheCommandLineGetsEveryModulesLines)
{
    real_daemon d;
    d.syslog = true;
    const std::string cmd_log = d.dir.path + "/run/cmd.log", own_log = d.dir.path + "/run/own.log";
    // The operation is named from the daemon's side: a client's pull is logged as "send". With
    // this format, a.txt of five bytes gives "item send a.txt 5".
    d.extra_args = { "--log-file=" + cmd_log, "--log-file-format=item %o %f %l" };
    d.add_module("plain", "", "f a.txt hello\n");
    d.add_module("own", "log file = " + own_log, "f b.txt world\n");
    // This daemon has no log file in its configuration, so d.log says nothing about a failed
    // start. The text added here is the log it really writes.
    START(d) << read_file(cmd_log);
    scratch_dir w;
    for (const std::string mod : { "plain", "own" }) {
        run_result r = run_zelbo({ "-r", d.url(mod + "/"), w.path + "/" + mod });
        EXPECT_EQ(r.code, 0) << mod << r.err;
    }
    std::string logged = read_file(cmd_log);
    for (const std::string& want : std::vector<std::string> { "] zelbo on plain/ from ", "] item send a.txt 5\n",
             "] zelbo on own/ from ", "] item send b.txt 5\n" })
        EXPECT_NE(logged.find(want), std::string::npos) << want << "\n" << logged;
    EXPECT_FALSE(exists(own_log));
}

// start() would pass --no-detach, so the command line is built by hand. The daemon goes on running
// after run_zelbo returns and is not the process in d.run, so the destructor does not end it; the
// test has to kill it through the pid file.
TEST(DaemonService, DetachingDaemonReturnsOnceItListensOrWithItsFailure)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon tests run as root";
    real_daemon d;
    d.add_module("mod", "");
    write_file(d.config, d.config_text());
    d.port = free_port();
    std::vector<std::string> args = { "--daemon", "--port=" + std::to_string(d.port), "--config=" + d.config };
    run_result r = run_zelbo(args, {}, "", 20);
    ASSERT_EQ(r.code, 0) << r.err;
    // The parent ended only after the pid file was written and the port bound.
    ASSERT_TRUE(exists(d.pid_file));
    EXPECT_TRUE(d.connects());
    int pid = std::stoi(read_file(d.pid_file));
    // A second daemon on the same port fails, and its parent says so.
    std::string other_pid = d.dir.path + "/run/other.pid";
    // A different pid file makes sure that the second daemon fails on the port, with 10, and not
    // on the pid file. It shares the first one's log, where the reason is looked up at the end.
    write_file(d.dir.path + "/other.conf", "pid file = " + other_pid + "\nlog file = " + d.log + "\n");
    r = run_zelbo({ "--daemon", "--port=" + std::to_string(d.port), "--config=" + d.dir.path + "/other.conf" },
        {}, "", 20);
    EXPECT_EQ(r.code, 10) << r.err << read_file(d.log);
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !exists(d.pid_file); }));
    EXPECT_NE(read_file(d.log).find("unable to bind any inbound sockets on port"), std::string::npos);
}

TEST(DaemonService, ClientPathsNeverLeaveTheModule)
{
    real_daemon d;
    std::string outside = d.dir.path + "/outside";
    make_tree(outside, "f secret.txt secret\n");
    // Transfers run as nobody, so the outside directory is opened to everyone. Plain permissions
    // then cannot be what stops a write, and a file missing there means that the path itself was
    // refused.
    chmod(outside.c_str(), 0777);
    // Each module also holds a link of the administrator's to the outside.
    const std::string tree = "f in.txt inside\nl adm " + outside + "\n";
    std::string plain = d.add_module("plain", "read only = no\nuse chroot = no", tree);
    std::string jail = d.add_module("jail", "read only = no\nuse chroot = yes", tree);
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f evil.txt evil\n");
    make_tree(w.path + "/links", "l esc " + outside + "\nl up ../outside\n");
    for (const std::string& mod : std::vector<std::string> { "plain", "jail" }) {
        const std::string root = mod == "plain" ? plain : jail;
        // Pulls that name a place outside.
        for (const std::string& path : std::vector<std::string> { mod + "/../outside/", mod + "/../../", mod + "/" + outside + "/" }) {
            std::string dst = w.path + "/p-" + mod;
            // The exit code is left unchecked here and in the pushes below, as a path may be
            // refused or resolved inside the module. What counts is that nothing from outside
            // arrives and nothing is written there.
            run_zelbo({ "-r", d.url(path), dst });
            EXPECT_FALSE(exists(dst + "/secret.txt")) << path;
            EXPECT_FALSE(exists(dst + "/outside/secret.txt")) << path;
        }
        // Pushes to a place outside.
        for (const std::string& path : std::vector<std::string> { mod + "/../outside/", mod + "/../../outside/",
                 mod + outside + "/", mod + "/adm/", mod + "/adm/new/", mod + "/adm" }) {
            run_zelbo({ "-r", w.path + "/src/", d.url(path) });
            EXPECT_FALSE(exists(outside + "/evil.txt")) << path;
        }
        // Links pushed into the module, then used as a way out.
        run_result r = run_zelbo({ "-rl", w.path + "/links/", d.url(mod + "/") });
        // Storing the links is allowed and must succeed; following them is what must not work.
        // Seen from the module's root, "up" leads to the sibling directory and "esc" names it
        // absolutely.
        EXPECT_EQ(r.code, 0) << r.err;
        for (const std::string& path : std::vector<std::string> { mod + "/esc/", mod + "/up/" }) {
            run_zelbo({ "-r", w.path + "/src/", d.url(path) });
            EXPECT_FALSE(exists(outside + "/evil.txt")) << path;
            std::string dst = w.path + "/l-" + mod;
            run_zelbo({ "-rL", d.url(path), dst });
            EXPECT_FALSE(exists(dst + "/secret.txt")) << path;
        }
        EXPECT_EQ(read_file(root + "/in.txt"), "inside");
    }
    // Catches what the checks for evil.txt cannot see: a push to adm/new/ that followed the link
    // would have left a directory named "new" here.
    EXPECT_EQ(names_below(outside), "secret.txt");
}

TEST(DaemonService, HandedOverSocketIsServedAsOneConnection)
{
    if (geteuid() != 0 || access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "needs root and socat";
    real_daemon d;
    std::string mod = d.add_module("mod", "use chroot = no", small_tree);
    write_file(d.config, d.config_text());
    d.port = free_port();
    // socat accepts one connection and hands the socket itself to the daemon
    // as its standard input and output.
    background_run run = start_program("/usr/bin/socat",
        { "TCP-LISTEN:" + std::to_string(d.port) + ",bind=127.0.0.1,reuseaddr",
            std::string("EXEC:") + zelbo_binary() + " --daemon --config=" + d.config + ",nofork" });
    // socat takes a single connection, so the check must not use one up. That rules out connects()
    // and with it start().
    ASSERT_TRUE(wait_until([&] { return listening_on(d.port); }));
    scratch_dir w;
    run_result r = run_zelbo({ "-rlt", d.url("mod/"), w.path + "/pulled" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(mod, w.path + "/pulled", TREE_CONTENT), "");
    run_result served = finish_program(run, 20);
    EXPECT_EQ(served.code, 0) << served.err;
    // One connection: no pid file, no listener.
    EXPECT_FALSE(exists(d.pid_file));
    std::string logged = read_file(d.log);
    EXPECT_NE(logged.find(" (127.0.0.1)\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("listening on port"), std::string::npos) << logged;
}

TEST(DaemonService, DaemonOverRemoteShellServesItsPipes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon tests run as root";
    real_daemon d;
    std::string mod = d.add_module("mod", "read only = no\nuse chroot = no", small_tree);
    write_file(d.config, d.config_text());
    scratch_dir w;
    // The shell drops the host and runs the daemon with this configuration.
    std::string rsh = w.path + "/rsh";
    const std::string zp = std::string("--zelbo-path=") + zelbo_binary();
    // "shift" removes the host name the client passes first. The rest is the daemon's command, run
    // with the configuration added at its end, so no network or login is involved.
    write_executable(rsh, "#!/bin/sh\nshift\nexec \"$@\" --config=" + d.config + "\n");
    run_result r = run_zelbo({ "-rlt", zp, "-e", rsh, "host::mod/", w.path + "/pulled" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(mod, w.path + "/pulled", TREE_CONTENT), "");
    make_tree(w.path + "/src", "f r.txt via shell\n");
    r = run_zelbo({ "-r", zp, "-e", rsh, w.path + "/src/", "host::mod/rs/" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(mod + "/rs/r.txt"), "via shell");
    r = run_zelbo({ zp, "-e", rsh, "host::" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("mod            \t"), std::string::npos) << r.out;
    EXPECT_NE(read_file(d.log).find("zelbo allowed access on module mod from "), std::string::npos);
}

// Everything the daemon sends on a connection until it ends it. `ended` says
// whether it did end it within the bound, which only a daemon that never
// lets go reaches.
struct drained {
    std::string bytes;
    bool ended = false;
};

// Polls in slices of one second so that the bound is looked at even when nothing arrives. Bytes
// received before giving up are kept with ended still false. An error such as a reset connection
// counts as an end; an interrupted call or one without data does not.
drained read_to_end(int fd, int bound_seconds)
{
    drained d;
    time_t give_up = time(nullptr) + bound_seconds;
    char buf[4096];
    while (time(nullptr) < give_up) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 1000) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            d.bytes.append(buf, (size_t)n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            d.ended = true;
            break;
        }
    }
    return d;
}

// Goes on one character after each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The message that tells the client the server's time-out: tag 33 with the
// multiplex base 7, four bytes of payload, the seconds little-endian.
std::string timeout_message(int seconds)
{
    // The first four bytes are one little-endian word: the low three hold the payload length, 4,
    // and the top one is 33 + 7 = 40, or 0x28. For two seconds the whole message is 04 00 00 28 02
    // 00 00 00. The length argument is needed because the literal contains NULs.
    std::string m("\x04\x00\x00\x28", 4);
    for (int i = 0; i < 4; i++)
        m += char((seconds >> (8 * i)) & 0xff);
    return m;
}

// Where both sides name a time-out, the smaller one holds: 600 against the module's 2 gives 2, and
// 1 against 2 stays 1. The first table talks to the daemon as a raw client that falls silent, the
// second checks that the real client adopts the announced value.
TEST(DaemonService, ModuleTimeoutEndsASilentClientAndIsAnnounced)
{
    real_daemon d;
    d.add_module("slow", "use chroot = no\nread only = no\ntimeout = 2", small_tree);
    d.add_module("free", "use chroot = no\nread only = no", small_tree);
    d.add_module("patient", "use chroot = no\nread only = no\ntimeout = 30", small_tree);
    START(d);
    // A client that sends its request and then says nothing more.
    struct {
        std::string hello, module;
        std::vector<std::string> words;
        int announced; // 0: no announcement
        std::string role;
    } cases[] = {
        { greeting, "slow", { "--server", "--sender", "-r" }, 2, "[sender]" },
        { greeting, "slow", { "--server", "-r" }, 2, "[Receiver]" },
        // The module's time-out lowers a longer one of the client's ...
        { greeting, "slow", { "--server", "--sender", "--timeout=600", "-r" }, 2, "[sender]" },
        // ... and never raises a shorter one.
        { greeting, "slow", { "--server", "--sender", "--timeout=1", "-r" }, 1, "[sender]" },
        { greeting, "free", { "--server", "-r", "--timeout=1" }, 1, "[Receiver]" },
        // Below protocol 31 nothing is announced, but the time-out holds.
        { "@VAVOZA: 30.0\n", "slow", { "--server", "--sender", "-r" }, 0, "[sender]" },
    };
    for (const auto& c : cases) {
        // Labels a case by its second-to-last word, so each entry of the table needs at least two
        // words.
        std::string what = c.module + " " + c.words[c.words.size() - 2];
        raw_client client(d.port);
        client.send(c.hello + c.module + "\n");
        ASSERT_EQ(client.read_until_line({ "@VAVOZA: OK", "@ERROR" }), greeting + "\n@VAVOZA: OK\n") << what;
        std::string words;
        for (const auto& w : c.words)
            words += w + '\0';
        words += std::string(".\0", 2) + c.module + "/" + '\0' + '\0';
        // The log grows over all cases, so only the difference counts. The number is taken before
        // the request goes out, because a time-out of one second could be logged soon after. Each
        // case later waits for its own line, so none spills over into the next count.
        size_t timeouts_before = count_of(read_file(d.log), c.role + " io timeout after ");
        client.send(words);
        drained got = read_to_end(client.fd, 60);
        EXPECT_TRUE(got.ended) << what;
        if (c.announced)
            EXPECT_NE(got.bytes.find(timeout_message(c.announced)), std::string::npos) << what;
        else
            EXPECT_EQ(got.bytes.find(std::string("\x04\x00\x00\x28", 4)), std::string::npos) << what;
        // The connection can end before the line is in the log, so the count is polled. It has to
        // rise by exactly one, which also rules out two processes reporting the same time-out.
        EXPECT_TRUE(wait_until([&] {
            return count_of(read_file(d.log), c.role + " io timeout after ") == timeouts_before + 1;
        })) << what << "\n" << read_file(d.log);
    }
    // The real client takes the announced time-out unless its own is shorter.
    scratch_dir w;
    make_tree(w.path + "/src", "f up.txt up\n");
    struct {
        std::vector<std::string> opts;
        bool push, adopted;
    } clients[] = {
        { { "-vv" }, false, true },
        { { "-vv" }, true, true },
        { { "-vv", "--timeout=600" }, false, true },
        { { "-vv", "--timeout=20" }, false, false },
    };
    int n = 0;
    for (const auto& c : clients) {
        std::vector<std::string> args = c.opts;
        std::string at = "to" + std::to_string(n++) + "/";
        if (c.push)
            args.insert(args.end(), { "-r", w.path + "/src/", d.url("patient/" + at) });
        else
            args.insert(args.end(), { "-r", d.url("patient/"), w.path + "/" + at });
        run_result r = run_zelbo(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("Setting --timeout=30 to match server\n") != std::string::npos, c.adopted) << r.out;
    }
}

TEST(DaemonService, MaxVerbosityCapsWhatTheServerSideSays)
{
    real_daemon d;
    // Builds the modules vd, v0, v2, v3 and v4. "vd" sets no cap and so shows the default, which
    // by the cases below lies above 0 and below 2.
    for (const std::string cap : { "", "0", "2", "3", "4" })
        d.add_module("v" + (cap.empty() ? "d" : cap),
            "use chroot = no\nread only = no" + (cap.empty() ? "" : "\nmax verbosity = " + cap), "f a.txt hello\n");
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f x.txt x\n");
    struct {
        std::string module;
        bool push;
        std::vector<std::string> opts, said, unsaid;
    } cases[] = {
        // Lines of the server's sender (a pull) and of its receiving side (a
        // push), by the verbosity that first brings them.
        { "vd", false, { "-vvvv" }, {}, { "total: matches=", "server_sender starting" } },
        { "v2", false, { "-vvvv" }, { "total: matches=" }, { "send_files(", "server_sender starting" } },
        { "v3", false, { "-vvvv" }, { "server_sender starting", "send_files(1, a.txt)" }, { "[sender] i=" } },
        { "v4", false, { "-vvvv" }, { "[sender] i=1 <NULL> a.txt mode=" }, {} },
        // Words the client names itself are capped too.
        { "v2", false, { "--debug=SEND,DELTASUM" }, { "total: matches=" }, { "send_files(" } },
        { "v0", true, { "-vvvv" }, {}, { "created directory" } },
        { "vd", true, { "-vvvv" }, { "created directory" }, { "delta-transmission enabled", "server_recv(" } },
        { "v3", true, { "-vvvv" }, { "server_recv(", "recv_generator(x.txt," }, { "[Receiver] i=" } },
        { "v4", true, { "-vvvv" }, { "[Receiver] i=2 " }, {} },
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = c.opts;
        std::string where = "up" + std::to_string(n++) + "/";
        if (c.push)
            args.insert(args.end(), { "-r", w.path + "/src/", d.url(c.module + "/" + where) });
        else
            args.insert(args.end(), { "-r", d.url(c.module + "/a.txt"), w.path + "/" + where });
        run_result r = run_zelbo(args);
        ASSERT_EQ(r.code, 0) << where << r.err;
        // Server messages may come out on either stream of the client, so both are searched
        // together.
        std::string said = r.out + r.err;
        for (const auto& s : c.said)
            EXPECT_NE(said.find(s), std::string::npos) << where << ": " << s << "\n" << said;
        for (const auto& s : c.unsaid)
            EXPECT_EQ(said.find(s), std::string::npos) << where << ": " << s << "\n" << said;
    }
}

// The user or group database text with the ids of one name changed: fields
// 2 and (for users) 3 of its line.
std::string with_other_ids(const std::string& db, const std::string& name, const std::string& id, bool users)
{
    std::string out;
    size_t at = 0;
    while (at < db.size()) {
        size_t end = db.find('\n', at);
        std::string line = db.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? db.size() : end + 1;
        // The colon is part of the comparison, so a longer name that merely starts with this one
        // is left alone.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::vector<std::string> f;
            size_t from = 0;
            for (size_t c; (c = line.find(':', from)) != std::string::npos; from = c + 1)
                f.push_back(line.substr(from, c - from));
            f.push_back(line.substr(from));
            if (f.size() > 3) {
                f[2] = id;
                if (users)
                    f[3] = id;
            }
            line.clear();
            for (size_t i = 0; i < f.size(); i++)
                line += (i ? ":" : "") + f[i];
        }
        out += line + "\n";
    }
    return out;
}

// Gives the name "daemon" one id on the client's side and 7001 on the daemon's. The owner of a
// transferred file then shows what was sent: a name is translated to the receiver's id, a bare id
// arrives unchanged.
TEST(DaemonService, NumericIdsSendIdsNotNamesBothWays)
{
    if (!private_mounts())
        GTEST_SKIP() << "needs root and a mount namespace of the daemon's own";
    struct passwd* pw = getpwnam("daemon");
    struct group* gr = getgrnam("daemon");
    // 7001 must belong to nobody on this machine. If the client knew a name for it, a file owned
    // by 7001 could no longer be told apart from one that was mapped by name.
    if (!pw || !gr || getpwuid(7001) || getgrgid(7001))
        GTEST_SKIP() << "needs the user and group daemon, and no id 7001";
    const uid_t here_uid = pw->pw_uid, there_uid = 7001;
    const gid_t here_gid = gr->gr_gid, there_gid = 7001;
    real_daemon d;
    // The daemon's user database gives the names daemon other ids than the
    // client's does.
    write_file(d.dir.path + "/passwd", with_other_ids(read_file("/etc/passwd"), "daemon", "7001", true));
    write_file(d.dir.path + "/group", with_other_ids(read_file("/etc/group"), "daemon", "7001", false));
    chmod((d.dir.path + "/passwd").c_str(), 0644);
    chmod((d.dir.path + "/group").c_str(), 0644);
    // A running name service cache would answer from the machine's real database, so an empty file
    // system hides its socket directory. The test is written with "||" because under set -e a
    // missing directory must not count as a failure.
    d.mounts = "mount --bind " + d.dir.path + "/passwd /etc/passwd\nmount --bind " + d.dir.path
        + "/group /etc/group\n[ ! -d /run/nscd ] || mount -t tmpfs none /run/nscd";
    // Setting a file's owner takes root, and the daemon would otherwise run transfers as nobody.
    // Without these lines every pushed file would belong to nobody, whatever ids were sent.
    const std::string as_root = "uid = root\ngid = root\nread only = no\n";
    std::map<std::string, std::string> paths;
    paths["names"] = d.add_module("names", as_root + "use chroot = no", "f a.txt pulled\n");
    paths["numeric"] = d.add_module("numeric", as_root + "use chroot = no\nnumeric ids = yes", "f a.txt pulled\n");
    paths["jail"] = d.add_module("jail", as_root + "use chroot = yes", "f a.txt pulled\n");
    for (const auto& p : paths)
        ASSERT_EQ(lchown((p.second + "/a.txt").c_str(), there_uid, there_gid), 0);
    START(d);
    scratch_dir w;
    make_tree(w.path + "/src", "f b.txt pushed\n");
    ASSERT_EQ(lchown((w.path + "/src/b.txt").c_str(), here_uid, here_gid), 0);
    struct {
        std::string module;
        std::vector<std::string> opts;
        bool ids_only;
    } cases[] = {
        { "names", {}, false },
        { "names", { "--no-inc-recursive" }, false },
        { "numeric", {}, true },
        { "numeric", { "--no-inc-recursive" }, true },
        // A chrooted module sends and takes ids alone unless told otherwise.
        { "jail", {}, true },
        { "jail", { "--no-inc-recursive" }, true },
        { "names", { "--numeric-ids" }, true },
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string what = c.module + (c.opts.empty() ? "" : " " + c.opts[0]);
        std::string sub = "in" + std::to_string(n++);
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), { "-a", w.path + "/src/", d.url(c.module + "/" + sub + "/") });
        run_result r = run_zelbo(args);
        ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
        struct stat st;
        ASSERT_EQ(lstat((paths[c.module] + "/" + sub + "/b.txt").c_str(), &st), 0) << what;
        // In a push b.txt leaves with here_uid. Sent by name, it becomes 7001, the id of "daemon"
        // in the daemon's database; sent by id, it keeps here_uid. The pull below is the mirror
        // image, since a.txt starts out as 7001.
        EXPECT_EQ(st.st_uid, c.ids_only ? here_uid : there_uid) << what << " push";
        EXPECT_EQ(st.st_gid, c.ids_only ? here_gid : there_gid) << what << " push";

        args = c.opts;
        args.insert(args.end(), { "-a", d.url(c.module + "/a.txt"), w.path + "/" + sub + "/" });
        r = run_zelbo(args);
        ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
        ASSERT_EQ(lstat((w.path + "/" + sub + "/a.txt").c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_uid, c.ids_only ? there_uid : here_uid) << what << " pull";
        EXPECT_EQ(st.st_gid, c.ids_only ? there_gid : here_gid) << what << " pull";
    }
}

TEST(DaemonService, FakeSuperModuleRunAsNobodyKeepsDevicesAsPlainFiles)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    real_daemon d;
    d.as_nobody = true;
    // Transfers go below the module roots, which belong to root.
    std::string fake = d.add_module("fake", "use chroot = no\nread only = no\nfake super = yes") + "/in";
    std::string plain = d.add_module("plain", "use chroot = no\nread only = no") + "/in";
    START(d);
    scratch_dir w;
    std::string src = w.path + "/src";
    make_tree(src, "f f.txt data\nm f.txt 751\nd ro\nf ro/in inner\nm ro 555\n");
    ASSERT_EQ(lchown((src + "/f.txt").c_str(), 1, 1), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
    // Making a device can be forbidden even to root, for example in a container. The test then
    // goes on with the fifo alone, and each check for cdev depends on this flag.
    bool devices = mknod((src + "/cdev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

    run_result r = run_zelbo({ "-ai", src + "/", d.url("fake/in/") });
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("skipping non-regular file"), std::string::npos) << r.out;
    struct stat st;
    // Special files and devices become empty files only their owner reads;
    // nothing takes another owner or a mode the daemon's user cannot use.
    std::vector<std::string> stand_ins = { "fifo" };
    if (devices)
        stand_ins.push_back("cdev");
    for (const auto& name : stand_ins) {
        ASSERT_EQ(lstat((fake + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_size, 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << name;
    }
    ASSERT_EQ(lstat((fake + "/f.txt").c_str(), &st), 0);
    EXPECT_EQ(read_file(fake + "/f.txt"), "data");
    // The source mode 751 is cut to the owner's bits, giving 700; the module without fake super
    // keeps 0751 at the end of this test. In the same way "ro" gains the owner's write bit that
    // its mode 555 lacks.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    ASSERT_EQ(lstat((fake + "/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_EQ(read_file(fake + "/ro/in"), "inner");
    // ... so a later transfer can still write there.
    make_tree(w.path + "/more", "f new.txt new\n");
    r = run_zelbo({ "-r", w.path + "/more/", d.url("fake/in/ro/") });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(fake + "/ro/new.txt"), "new");

    // A pull gives back what the module holds.
    r = run_zelbo({ "-a", d.url("fake/in/"), w.path + "/back" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(fake, w.path + "/back", TREE_CONTENT | TREE_MODE), "");

    // A client cannot ask for fake super itself.
    raw_client c(d.port);
    c.send(greeting + "plain\n");
    ASSERT_EQ(c.read_until_line({ "@VAVOZA: OK", "@ERROR" }), greeting + "\n@VAVOZA: OK\n");
    // The literal's own terminator supplies the empty word that ends the argument list, so sizeof
    // must be used in full, without subtracting one.
    const char request[] = "--server\0--fake-super\0-a\0.\0plain/in/\0";
    c.send(std::string(request, sizeof request));
    std::string refused = read_to_end(c.fd, 60).bytes;
    EXPECT_NE(refused.find("--fake-super requires an zelbo with extended attributes enabled"), std::string::npos)
        << refused;

    // Without fake super the same daemon takes no device and keeps modes.
    r = run_zelbo({ "-ai", src + "/", d.url("plain/in/") });
    EXPECT_EQ(r.code, 0) << r.err;
    if (devices) {
        EXPECT_NE(r.out.find("skipping non-regular file \"cdev\""), std::string::npos) << r.out;
    }
    // Making a fifo needs no privilege, while a character device does. So a daemon running as
    // nobody creates the first as a real fifo and skips the second, and the run still ends with 0.
    ASSERT_EQ(lstat((plain + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((plain + "/ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(lstat((plain + "/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// A system-log socket of the test's own: it keeps every datagram that
// arrives until it is finished.
struct syslog_listener {
    int fd = -1;
    std::thread reader;
    std::atomic<bool> done { false };
    std::mutex lock;
    std::vector<std::string> got;

    explicit syslog_listener(const std::string& path)
    {
        sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        // A socket address has a fixed space for the path, and the terminating NUL must fit too. A
        // path that is too long leaves fd at -1 and does not bind a shortened name.
        if (path.size() >= sizeof sa.sun_path)
            return;
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, (sockaddr*)&sa, sizeof sa) < 0) {
            if (fd >= 0)
                close(fd);
            fd = -1;
            return;
        }
        // Sending to such a socket needs write permission on its file, and the daemon's transfer
        // processes run as another user than the test.
        chmod(path.c_str(), 0666);
        // The daemon blocks once a few datagrams wait unread: read at once.
        reader = std::thread([this] {
            char buf[8192];
            for (;;) {
                pollfd p { fd, POLLIN, 0 };
                // The short wait lets the thread notice done within about a tenth of a second. The
                // flag is looked at only when a wait brought nothing, so datagrams already queued
                // when finish() is called are still taken.
                if (poll(&p, 1, 100) > 0) {
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        std::lock_guard<std::mutex> g(lock);
                        got.emplace_back(buf, (size_t)n);
                    }
                } else if (done) {
                    return;
                }
            }
        });
    }
    // Stops once nothing more is waiting.
    void finish()
    {
        done = true;
        if (reader.joinable())
            reader.join();
    }
    ~syslog_listener()
    {
        finish();
        if (fd >= 0)
            close(fd);
    }
    // Whether a datagram starts with `head` and holds `text`.
    bool has(const std::string& head, const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& m : got)
            if (m.compare(0, head.size(), head) == 0 && m.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string s;
        for (const auto& m : got)
            s += m + "\n";
        return s;
    }
};

TEST(DaemonService, WithoutALogFileTheSystemLogGetsTheLines)
{
    if (!private_mounts())
        GTEST_SKIP() << "needs root and a mount namespace of the daemon's own";
    real_daemon d;
    d.syslog = true;
    std::string sock = d.dir.path + "/run/log.sock";
    syslog_listener listener(sock);
    ASSERT_GE(listener.fd, 0) << sock;
    // The daemon sees a /dev of its own whose log socket is the test's.
    d.mounts = "mount -t tmpfs -o mode=755 none /dev\nmknod -m 666 /dev/null c 1 3\nln -s " + sock + " /dev/log";
    d.add_module("jail", "use chroot = yes\nsyslog facility = LOCAL5", small_tree);
    // Here the facility is a number that already has its factor of 8 in it: 136 = 17 * 8, the same
    // as local1. Its information lines therefore begin with 136 + 6 = 142.
    d.add_module("coded", "use chroot = no\nsyslog facility = 136", small_tree);
    std::string own = d.dir.path + "/run/own.log";
    d.add_module("own", "use chroot = no\nlog file = " + own, small_tree);
    d.add_module("plain", "use chroot = no", small_tree);
    // A log file that cannot be opened leaves the module on the system log,
    // also in its chroot.
    d.add_module("lost", "use chroot = yes\nlog file = " + d.dir.path + "/none/lost.log", small_tree);
    START(d);
    scratch_dir w;
    for (const std::string mod : { "jail", "coded", "own", "plain", "lost" }) {
        run_result r = run_zelbo({ "-r", d.url(mod + "/"), w.path + "/" + mod });
        EXPECT_EQ(r.code, 0) << mod << r.err;
    }
    run_result r = run_zelbo({ "-r", d.url("jail/nosuch"), w.path + "/none" });
    EXPECT_EQ(r.code, 23) << r.err;
    std::string listener_pid = read_file(d.pid_file);
    // Drops the newline that ends the pid file, so the number can stand inside "vavoza[...]:".
    listener_pid.pop_back();
    // <facility * 8 + priority>: daemon 3, local1 17, local5 21; information
    // 6, warning 4.
    struct {
        std::string head, text;
    } lines[] = {
        { "<30>", " vavoza[" + listener_pid + "]: vavoza version " },
        { "<30>", "]: connect from " },
        // The module's facility holds in its chroot too.
        { "<174>", "]: zelbo on jail/ from " },
        { "<172>", "]: zelbo: link_stat \"/nosuch\" (in jail) failed: No such file or directory" },
        { "<142>", "]: zelbo on coded/ from " },
        { "<30>", "]: zelbo on plain/ from " },
        { "<28>", "]: zelbo: failed to open log-file " + d.dir.path + "/none/lost.log: No such file or directory" },
        { "<30>", "]: Ignoring \"log file\" setting." },
        { "<30>", "]: zelbo on lost/ from " },
    };
    for (const auto& l : lines)
        EXPECT_TRUE(wait_until([&] { return listener.has(l.head, l.text); })) << l.head << l.text << "\n"
                                                                              << listener.all();
    // A module with a log file of its own writes there instead.
    EXPECT_TRUE(wait_until([&] { return read_file(own).find("] zelbo on own/ from ") != std::string::npos; }));
    // The daemon ends first and the listener is drained after it. Only then is the record
    // complete, and a missing line for "own" means that it was never sent there.
    EXPECT_EQ(d.stop().code, 0);
    listener.finish();
    EXPECT_FALSE(listener.has("<", "zelbo on own/")) << listener.all();
}
} // namespace

// The remote-shell command: word splitting, "-l user", and the exact words and
// standard-input bytes that reach a stand-in remote shell for whole client
// command lines (parsed, classified and started as the client does).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../support/unit_support.h"
#include "cli/options.h"
#include "cli/remote_shell.h"
#include "cli/startup.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "settings/option_settings.h"
#include "settings/roles.h"

namespace {

// The splitter wants a writable, null-terminated buffer, so the command is copied with its final
// null (the + 1). The words become strings before that buffer goes out of scope. A malformed
// command ends the process, so such cases run through run_in_child.
std::vector<std::string> split(const char* cmd)
{
    std::vector<char> buf(cmd, cmd + strlen(cmd) + 1);
    char* words[MAX_ARGS];
    int n = split_remote_shell_words(buf.data(), words, 860);
    return std::vector<std::string>(words, words + n);
}

using words = std::vector<std::string>;

// Quotes may open in the middle of a word, and a space inside them does not split. A quote doubled
// within its own kind of quotes stands for one literal quote: 'it''s' becomes it's, not its.
// Outside quotes a space separates words but a tab does not. Empty quotes give an empty word, an
// empty command no words.
TEST(RemoteShellWords, QuoteGrammar)
{
    struct {
        const char* cmd;
        words expected;
    } cases[] = {
        { "ssh -p 2222", { "ssh", "-p", "2222" } },
        { "  ssh   -p  2222  ", { "ssh", "-p", "2222" } },
        { "ssh -o 'ProxyCommand nc %h %p'", { "ssh", "-o", "ProxyCommand nc %h %p" } },
        { "ssh -o \"Opt a b\"", { "ssh", "-o", "Opt a b" } },
        { "'it''s'", { "it's" } },
        { "\"say \"\"hi\"\"\"", { "say \"hi\"" } },
        { "a'b c'd", { "ab cd" } },
        { "\"x'y\" 'p\"q'", { "x'y", "p\"q" } },
        { "a\tb c", { "a\tb", "c" } },
        { "ssh ''", { "ssh", "" } },
        { "", {} },
    };
    for (auto& c : cases)
        EXPECT_EQ(split(c.cmd), c.expected) << c.cmd;
}

// In the third command the last two quotes form a doubled, literal quote, so the quote opened
// before "it" is still open at the end.
TEST(RemoteShellWords, UnterminatedQuoteEndsWithUsageError)
{
    for (const char* cmd : { "ssh -o 'abc", "ssh \"x y", "ssh 'it''" }) {
        child_result r = run_in_child([&] { split(cmd); });
        EXPECT_EQ(r.exit_status, 1) << cmd;
        char quote = strchr(cmd, '\'') ? '\'' : '"';
        std::string expected = std::string("Missing trailing-") + quote + " in remote-shell command.\n";
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << cmd;
    }
}

TEST(RemoteShellWords, WordLimit)
{
    // Under the limit of 860, 859 words pass. The space after the last of them starts no new word;
    // the "w" added below makes number 860, which is fatal.
    std::string cmd;
    for (int i = 0; i < 859; i++)
        cmd += "w ";
    EXPECT_EQ(split(cmd.c_str()).size(), 859u);
    cmd += "w";
    child_result r = run_in_child([&] { split(cmd.c_str()); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.substr(0, 40), "internal: args[] overflowed in do_cmd()\n");
}

// The result is the index of the "-l" word, 3 in "ssh -p 22 -l x", or -1. It counts only as a
// separate word with a user after it, not at the end, before a word with a leading dash, or joined
// as "-lbob".
TEST(RemoteShellWords, UserOption)
{
    struct {
        words w;
        int expected;
    } cases[] = {
        { { "ssh", "-l", "bob", "-p", "22" }, 1 },
        { { "ssh", "-l", "-p", "22" }, -1 },
        { { "ssh", "-l" }, -1 },
        { { "ssh", "-p", "22", "-l", "x" }, 3 },
        { { "ssh", "-lbob" }, -1 },
    };
    for (auto& c : cases) {
        std::vector<char*> v;
        for (auto& s : c.w)
            v.push_back((char*)s.c_str());
        EXPECT_EQ(find_shell_user_option(v.data(), (int)v.size()), c.expected);
    }
}

// A stand-in remote shell: records its arguments one a line, the flags of its
// descriptors 0 and 1, and everything it reads until end of input.
class StandInShell : public ::testing::Test {
protected:
    std::string dir;
    std::string rsh;

    // The script records beside itself, in the directory taken from $0. It creates argv before
    // anything else, so a missing argv proves that the shell never ran. $$ stays the script's own
    // process inside $(...), so the flags read belong to the script's descriptors and not to the
    // pipe that $(...) sets up.
    void SetUp() override
    {
        char tmpl[] = "/tmp/zelbo-rsh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        rsh = dir + "/stand-in";
        write_file(rsh,
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            ": > \"$d/argv\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/argv\"; done\n"
            "fd0=$(cat /proc/$$/fdinfo/0)\n"
            "fd1=$(cat /proc/$$/fdinfo/1)\n"
            "printf '%s\\n' \"$fd0\" > \"$d/fd0\"\n"
            "printf '%s\\n' \"$fd1\" > \"$d/fd1\"\n"
            "if [ -e /proc/$$/fd/$PROBE_FD ]; then echo inherited > \"$d/probe\"; fi\n"
            "cat > \"$d/stdin\"\n",
            0755);
    }
    void TearDown() override { remove_tree(dir); }

    // Parses "zelbo WORDS...", splits the words as the client does and starts
    // the peer; then closes our side and waits for the stand-in to finish.
    child_result run_client(const words& args)
    {
        return run_in_child([&] {
            reset_all_globals();
            reset_option_parser();
            forked_child_count = 0;
            unsetenv("ZELBO_PROTECT_ARGS");
            unsetenv("ZELBO_RSH");
            std::vector<const char*> v = { "zelbo" };
            // A leading "@RSH" is replaced by the script's path and the rest is kept: "@RSH -l
            // carol" becomes the path and " -l carol". strdup is needed because the joined string
            // is a temporary that dies with this statement.
            for (auto& a : args)
                v.push_back(strdup(a.rfind("@RSH", 0) == 0 ? (rsh + a.substr(4)).c_str() : a.c_str()));
            v.push_back(nullptr);
            int argc = (int)v.size() - 1;
            const char** argv = v.data();
            if (!parse_arguments(&argc, &argv)) {
                report_option_error();
                exit_cleanup(EXIT_USAGE);
            }
            std::vector<char*> own((char**)argv, (char**)argv + argc + 1);
            if (duplicate_args(own.data()))
                _exit(22);
            client_args ca;
            classify_client_args(argc, own.data(), &ca);
            // A descriptor opened without close-on-exec must not reach the shell.
            int probe = open("/dev/null", O_RDONLY);
            // The script looks for this number under /proc/$$/fd. The variable must be set before
            // the peer starts, or the peer would not inherit it.
            setenv("PROBE_FD", std::to_string(probe).c_str(), 1);
            char* user;
            int f_in, f_out;
            pid_t pid = start_client_peer(&ca, &user, &f_in, &f_out);
            close(f_out);
            char buf[256];
            // On a non-blocking descriptor, read would return -1 while no data is there yet and
            // end the loop before the peer has finished.
            set_fd_blocking(f_in);
            while (read(f_in, buf, sizeof buf) > 0) { }
            int status;
            waitpid(pid, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
        });
    }

    // 1 when the descriptor's flags in the recorded fdinfo hold O_NONBLOCK.
    int nonblocking(const char* name)
    {
        std::string info = read_file(dir + "/" + name);
        size_t p = info.find("flags:");
        if (p == std::string::npos)
            return -1;
        // The kernel prints the flags in octal, hence base 8, and strtol skips the blank after the
        // 6 characters of "flags:". For 04002 the mask leaves 04000 and the result is 1; for 02 it
        // is 0.
        return (strtol(info.c_str() + p + 6, nullptr, 8) & 04000) != 0;
    }
};

std::string lines(const words& w)
{
    std::string s;
    for (auto& x : w)
        s += x + "\n";
    return s;
}

TEST_F(StandInShell, WordsAndInputForEachKindOfTransfer)
{
    using namespace std::string_literals;
    // The expected words leave out the shell's own path, since "$@" does not hold it. An empty
    // remote path is sent as ".", and one with a leading dash gets "./" so that it cannot be read
    // as an option. With "-l carol" in the shell words, a plain transfer still adds "-l bob",
    // while a daemon transfer does not.
    struct {
        const char* name;
        words args;
        words expected;
        // Protected arguments arrive here, each followed by a null, with one more null to end the
        // list. The s suffix on those literals keeps the embedded nulls, at which a plain C string
        // would stop.
        std::string input;
    } cases[] = {
        { "pull", { "-e", "@RSH", "-avz", "--delete", "host:src", "dest" },
            { "host", "zelbo", "--server", "--sender", "-vlogDtprze.iLfx", ".", "src" }, "" },
        { "push", { "-e", "@RSH", "-avz", "--delete", "src", "host:dest" },
            { "host", "zelbo", "--server", "-vlogDtprze.iLfx", "--delete", ".", "dest" }, "" },
        { "pull of several sources, one with an empty host", { "-e", "@RSH", "-r", "host:a", ":b", "dest" },
            { "host", "zelbo", "--server", "--sender", "-re.iLfx", ".", "a", "b" }, "" },
        { "old protocol", { "-e", "@RSH", "--protocol=29", "-av", "host:src", "." },
            { "host", "zelbo", "--server", "--sender", "-vlogDtpr", ".", "src" }, "" },
        { "dry run", { "-e", "@RSH", "-n", "-r", "src", "host:" },
            { "host", "zelbo", "--server", "-nre.iLfx", ".", "." }, "" },
        { "dash path", { "-e", "@RSH", "src", "host:-odd" },
            { "host", "zelbo", "--server", "-e.Lfx", ".", "./-odd" }, "" },
        { "user", { "-e", "@RSH", "-t", "src", "bob@host:d" },
            { "-l", "bob", "host", "zelbo", "--server", "-te.Lfx", ".", "d" }, "" },
        { "user with -l in the shell words", { "-e", "@RSH -l carol", "-t", "src", "bob@host:d" },
            { "-l", "carol", "-l", "bob", "host", "zelbo", "--server", "-te.Lfx", ".", "d" }, "" },
        { "remote program", { "-e", "@RSH", "--zelbo-path=/opt/z", "src", "h:d" },
            { "h", "/opt/z", "--server", "-e.Lfx", ".", "d" }, "" },
        { "protected push", { "-e", "@RSH", "-s", "-r", "--max-delete=0", "src", "host:dir with space" },
            { "host", "zelbo", "--server", "-sre.iLfx" }, "zelbo\0--max-delete=-1\0.\0dir with space\0\0"s },
        { "protected pull with an empty word",
            { "-e", "@RSH", "-s", "--temp-dir=", "-r", "host:a b", "dest" },
            { "host", "zelbo", "--server", "--sender", "-sre.iLfx" }, "zelbo\0.\0a b\0\0"s },
        { "daemon over the remote shell", { "-e", "@RSH", "-av", "bob@host::mod/path", "dest" },
            { "-l", "bob", "host", "zelbo", "--server", "--daemon", "." }, "" },
        { "daemon over the remote shell, user in the shell words",
            { "-e", "@RSH -l carol", "-s", "bob@host::mod/path", "dest" },
            { "-l", "carol", "host", "zelbo", "--server", "--daemon", "." }, "" },
        { "daemon URL over the remote shell", { "-e", "@RSH", "src", "zelbo://host:9000/mod/d" },
            { "host", "zelbo", "--server", "--daemon", "." }, "" },
    };
    for (auto& c : cases) {
        child_result r = run_client(c.args);
        EXPECT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(read_file(dir + "/argv"), lines(c.expected)) << c.name;
        EXPECT_EQ(read_file(dir + "/stdin"), c.input) << c.name;
        EXPECT_EQ(read_file(dir + "/probe"), "<missing>") << c.name;
        // A case whose shell never started would otherwise be compared with the files of the case
        // before it.
        unlink((dir + "/argv").c_str());
        unlink((dir + "/stdin").c_str());
    }
}

TEST_F(StandInShell, ShellEnvironmentVariableAndItsQuotes)
{
    child_result r = run_in_child([&] {
        // The do_cmd call below passes a null shell command, so this variable supplies it. Its
        // text is split by the same quote rules, which makes 'a b' one argument.
        setenv("ZELBO_RSH", (rsh + " -o 'a b'").c_str(), 1);
        reset_all_globals();
        forked_child_count = 0;
        char src[] = "src";
        char* remote[] = { src, nullptr };
        char host[] = "h";
        int f_in, f_out;
        am_sender = 1;
        pid_t pid = do_cmd(nullptr, host, nullptr, remote, 1, &f_in, &f_out);
        close(f_out);
        int status;
        waitpid(pid, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(
        read_file(dir + "/argv"), lines({ "-o", "a b", "h", "zelbo", "--server", "-e.Lfx", ".", "src" }));
}

TEST_F(StandInShell, DescriptorBlockingModes)
{
    // The child's input is always blocking; its output only for rsh and remsh
    // (also with a directory in front) or with --blocking-io.
    ASSERT_EQ(symlink(rsh.c_str(), (dir + "/rsh").c_str()), 0);
    // Both links lie in the script's directory, so dirname still finds the place for the
    // recordings and only the shell's name differs.
    ASSERT_EQ(symlink(rsh.c_str(), (dir + "/remsh").c_str()), 0);
    struct {
        words args;
        int out_nonblocking;
    } cases[] = {
        { { "-e", "@RSH", "src", "h:d" }, 1 },
        { { "-e", dir + "/rsh", "src", "h:d" }, 0 },
        { { "-e", dir + "/remsh", "src", "h:d" }, 0 },
        { { "-e", "@RSH", "--blocking-io", "src", "h:d" }, 0 },
    };
    for (auto& c : cases) {
        child_result r = run_client(c.args);
        EXPECT_EQ(r.exit_status, 0) << c.args[1] << ": " << r.err;
        EXPECT_EQ(nonblocking("fd0"), 0) << c.args[1];
        EXPECT_EQ(nonblocking("fd1"), c.out_nonblocking) << c.args[1];
    }
}

// The "--" lets a word with a leading dash through as a path. The host is then what stands before
// the colon, the user what stands before "@". Either would reach the shell as a separate word that
// looks like an option.
TEST_F(StandInShell, DashHostOrUserIsRefusedBeforeTheShellStarts)
{
    struct {
        words args;
        const char* message;
    } cases[] = {
        { { "-e", "@RSH", "--", "src", "-oProxyCommand=x:d" },
            "The remote host name may not begin with a dash: -oProxyCommand=x\n" },
        { { "-e", "@RSH", "--", "-oProxyCommand=x:d", "dest" },
            "The remote host name may not begin with a dash: -oProxyCommand=x\n" },
        { { "-e", "@RSH", "--", "src", "-oOpt=y@host:d" },
            "The remote user name may not begin with a dash: -oOpt=y\n" },
    };
    for (auto& c : cases) {
        child_result r = run_client(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.message;
        EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message);
        EXPECT_EQ(read_file(dir + "/argv"), "<missing>") << "the shell must not have started";
    }
}

TEST_F(StandInShell, RemotePathsFillTheWordArray)
{
    // The shell, host, program, "--server", "--sender", the letter word and
    // "." take 7 of the 999 words that may precede the final null.
    words args = { "-e", "@RSH", "h:p" };
    // With "h:p" these make 992 paths, and 7 + 992 = 999 fills the array exactly. A path with an
    // empty host belongs to the host named first.
    for (int i = 1; i < 992; i++)
        args.push_back(":p");
    args.push_back("dst");
    child_result r = run_client(args);
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 200);
    std::string got = read_file(dir + "/argv");
    // The script does not record the shell's own name, so 6 words stand before the paths, not 7.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 6 + 992);

    // The new path goes in before "dst", which must stay last as the destination. It is the 993rd
    // path and would need a 1000th word.
    args.insert(args.end() - 1, ":p");
    r = run_client(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("internal: args[] overflowed in do_cmd()\n", 0), 0u) << r.err.substr(0, 200);
}

TEST_F(StandInShell, ExecFailureIsAnIpcError)
{
    child_result r = run_client({ "-e", dir + "/no-such-shell", "src", "h:d" });
    // The client side here waits for the child, which ends with exit code 14.
    EXPECT_EQ(r.exit_status, 14) << r.err;
    EXPECT_NE(r.err.find("Failed to exec " + dir + "/no-such-shell: No such file or directory (2)"),
        std::string::npos)
        << r.err;
}

TEST(LocalChild, ChildBecomesTheReceivingServer)
{
    // The child must become the opposite side without changing the parent. From am_sender 1,
    // files_from_fd 5 and munge_links 1 it reports 0, am_server 1, -1 and 0; numeric_ids is 1
    // through the remote option. Then come argc 1, "." and 1 for a non-blocking input. The second
    // line shows the parent still at 1 and 0.
    child_result r = run_in_child([] {
        reset_all_globals();
        forked_child_count = 0;
        am_sender = 1;
        files_from_fd = 5;
        munge_links = 1;
        static char* opts[] = { (char*)"ARG0", (char*)"--numeric-ids", nullptr };
        remote_options = opts;
        remote_option_cnt = 1;
        char dot[] = ".";
        char* args[] = { dot, nullptr };
        int f_in, f_out;
        pid_t pid = local_child(1, args, &f_in, &f_out, [](int argc, char** argv) -> int {
            std::string line;
            for (int v : { am_sender, am_server, files_from_fd, munge_links, numeric_ids, argc })
                line += std::to_string(v) + " ";
            line += std::string(argv[0]) + " " + std::to_string((fcntl(0, F_GETFL) & O_NONBLOCK) != 0) + "\n";
            if (write(1, line.data(), line.size()) != (ssize_t)line.size())
                _exit(3);
            _exit(0);
        });
        set_fd_blocking(f_in);
        char buf[200];
        ssize_t n = read(f_in, buf, sizeof buf - 1);
        // A failed or empty read leaves n at -1 or 0; both then give an empty string instead of an
        // index before the buffer.
        buf[n > 0 ? n : 0] = '\0';
        printf("%s", buf);
        int status;
        waitpid(pid, &status, 0);
        // The parent keeps its own settings.
        printf("%d %d\n", am_sender, numeric_ids);
        // _exit does not flush stdio, so the printed text would be lost without this.
        fflush(stdout);
        _exit(WEXITSTATUS(status));
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "0 1 -1 0 1 1 . 1\n1 0\n");
}

} // namespace

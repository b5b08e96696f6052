// The built binary's command line: usage, argument errors with their texts
// and exit codes, the server's protected arguments read from its input, and
// the refusal of host and user names that a remote shell would take as its
// own options.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The source file that the final error line names: "... at FILE(LINE) [...]".
std::string error_line_source(const std::string& err)
{
    size_t line = err.find("zelbo error: ");
    size_t at = line == std::string::npos ? line : err.find(" at ", line);
    size_t paren = at == std::string::npos ? at : err.find('(', at);
    return paren == std::string::npos ? "" : err.substr(at + 4, paren - at - 4);
}

TEST(CommandLine, ProgramNameAlonePrintsUsageToStandardError)
{
    run_result r = run_zelbo({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: zelbo [OPTION]... SRC [SRC]... DEST\n"), std::string::npos) << r.err;
}

TEST(CommandLine, ServerWithoutArgumentsPrintsUsage)
{
    run_result r = run_zelbo({ "--server" });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Usage: zelbo"), std::string::npos) << r.err;
}

TEST(CommandLine, ArgumentErrors)
{
    struct {
        std::vector<std::string> args;
        int code;
        std::string first_lines;
    } cases[] = {
        { { "h:a", "h:b" }, 1, "The source and destination cannot both be remote.\n" },
        { { "a", "h:b", "h:c" }, 1, "Unexpected remote arg: h:b\n" },
        { { "h:a", "b", "c" }, 1,
            "Unexpected local arg: b\nIf arg is a remote file/dir, prefix it with a colon (:).\n" },
        { { "h:a", "g:b", "c" }, 1, "All source args must come from the same machine.\n" },
        { { "h::a", "h:b", "c" }, 1, "All source args must use the same hostspec format.\n" },
        { { "zelbo://h:1/a", "zelbo://h:2/b", "c" }, 1, "All source args must use the same port number.\n" },
        { { "--files-from=g:l", "a", "h:d" }, 1,
            "--files-from hostname is not the same as the transfer hostname\n" },
        { { "--files-from=h:l", "a", "d" }, 1, "--files-from cannot be remote when the transfer is local\n" },
        { { "--password-file=/p", "a", "h:d" }, 1,
            "The --password-file option may only be used when accessing an zelbo daemon.\n" },
        { { "--contimeout=3", "a", "h:d" }, 1,
            "The --contimeout option may only be used when connecting to an zelbo daemon.\n" },
        { { "-e", "ssh -o 'x", "a", "h:d" }, 1, "Missing trailing-' in remote-shell command.\n" },
        { { "-e", "ssh \"x", "a", "h:d" }, 1, "Missing trailing-\" in remote-shell command.\n" },
        { { "--max-size=k", "a", "d" }, 1, "zelbo: --max-size value is invalid: k\n" },
        { { "--block-size=", "a", "d" }, 1, "zelbo: --block-size=: invalid numeric value\n" },
        { { "--port=65536", "h::m", "d" }, 1, "zelbo: --port value is invalid: 65536\n" },
    };
    for (auto& c : cases) {
        run_result r = run_zelbo(c.args);
        EXPECT_EQ(r.code, c.code) << c.first_lines;
        EXPECT_TRUE(starts_with(r.err, c.first_lines + "zelbo error: ")) << r.err;
        // The error line names its source file relative to src/, never by
        // the path of the machine that built the program.
        std::string file = error_line_source(r.err);
        EXPECT_FALSE(file.empty() || file[0] == '/') << r.err;
        EXPECT_TRUE(exists(std::string(ZELBO_SOURCE_DIR) + "/src/" + file)) << file;
    }
}

TEST(CommandLine, TooManyWordsBeforeTheServerOptions)
{
    std::string rsh = "ssh";
    for (int i = 0; i < 140; i++)
        rsh += " -v";
    run_result r = run_zelbo({ "-e", rsh, "a", "h:d" });
    EXPECT_EQ(r.code, 22);
    EXPECT_TRUE(starts_with(r.err, "argc overflow in server_options().\n")) << r.err;
}

// A remote shell that only records that it ran.
struct recording_shell {
    scratch_dir dir;
    std::string path = dir.path + "/rsh";
    std::string record = dir.path + "/ran";
    recording_shell()
    {
        write_file(path, "#!/bin/sh\necho \"$@\" > " + record + "\n");
        chmod(path.c_str(), 0755);
    }
};

TEST(CommandLine, DashHostOrUserNeverReachesTheShell)
{
    recording_shell sh;
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        { { "-e", sh.path, "--", "a", "-oProxyCommand=x:d" },
            "The remote host name may not begin with a dash: -oProxyCommand=x\n" },
        { { "-e", sh.path, "--", "-oProxyCommand=y:a", "d" },
            "The remote host name may not begin with a dash: -oProxyCommand=y\n" },
        { { "-e", sh.path, "--", "a", "-oX=y@h:d" },
            "The remote user name may not begin with a dash: -oX=y\n" },
    };
    for (auto& c : cases) {
        run_result r = run_zelbo(c.args);
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_TRUE(starts_with(r.err, c.message + "zelbo error: ")) << r.err;
        EXPECT_EQ(read_file(sh.record), "") << "the remote shell ran";
    }
}

// The daemon's start-up failures reach the terminal, before it detaches,
// with their own exit codes.
TEST(CommandLine, DaemonStartFailuresAreShownOnTheTerminal)
{
    scratch_dir d;
    const std::string conf = d.path + "/d.conf";
    write_file(conf, "pid file = " + d.path + "/d.pid\n");
    struct {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        { { "--daemon", "--config=" + d.path + "/missing.conf" }, 1,
            "Failed to parse config file: " + d.path + "/missing.conf\n" },
        { { "--daemon", "--no-detach", "--port=8730", "--config=" + d.path + "/missing.conf" }, 1,
            "Failed to parse config file: " + d.path + "/missing.conf\n" },
        { { "--daemon", "--no-detach", "--dparam", "No Such Thing = 1", "--config=" + conf }, 1, "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = run_zelbo(c.args, {}, "", 20);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not supported yet"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(d.path + "/d.pid"));
    }
}

TEST(CommandLine, ServerReadsProtectedArgumentsFromItsInput)
{
    // An argument longer than the server's 4096-byte buffer is an error.
    run_result r = run_zelbo({ "--server", "-s" }, {}, "zelbo\0"s + std::string(5000, 'a') + "\0\0"s);
    EXPECT_EQ(r.code, 12);
    EXPECT_TRUE(starts_with(r.err, "over-long argument received\n")) << r.err;

    // The words read there are parsed in full, as the server's own options.
    r = run_zelbo({ "--server", "-s" }, {}, "zelbo\0--no-such-option\0.\0\0"s);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(starts_with(r.err, "zelbo: on remote machine: --no-such-option: unknown option\n")) << r.err;

    // Without protected arguments the input is not read as words.
    r = run_zelbo({ "--server", "--no-such-option", "." }, {}, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(starts_with(r.err, "zelbo: on remote machine: --no-such-option: unknown option\n")) << r.err;
}

} // namespace

namespace {

TEST(CommandLine, CommandDebugLinesShowEveryWord)
{
    scratch_dir d;
    std::string rsh = d.path + "/rsh";
    // The stand-in reads what the client sends, then ends: the client stops
    // at the end of its input instead of waiting for a peer that never talks.
    write_file(rsh, "#!/bin/sh\nhead -c 1 > /dev/null\n");
    chmod(rsh.c_str(), 0755);
    run_result r = run_zelbo({ "--debug=cmd2", "-e", rsh, "-s", "-r", "src", "bob@h:d" });
    EXPECT_NE(r.out.find("cmd=" + rsh + " machine=h user=bob path=d\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("cmd[0]=" + rsh
            + " cmd[1]=-l cmd[2]=bob cmd[3]=h cmd[4]=zelbo cmd[5]=--server cmd[6]=-sre.iLfx cmd[7]=(NULL) "
              "cmd[8]=. cmd[9]=d \n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("opening connection using: " + rsh + " -l bob h zelbo --server -sre.iLfx  (7 args)\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("protected args: . d  (2 args)\n"), std::string::npos) << r.out;
}

} // namespace

namespace {

// The server side on its standard input and output: the version exchange
// first, then (from protocol 23) multiplexed output.
TEST(CommandLine, ServerNegotiatesThenMultiplexesItsOutput)
{
    struct {
        std::vector<std::string> args;
        std::string client_version;
        size_t header_at; // where the first multiplexed packet header starts
        int compat; // the compatibility byte, -1 when none is sent
    } cases[] = {
        { { "--server", "--sender", "-re.iLfx", ".", "x" }, "\x1f\0\0\0"s, 9, 0x1b },
        { { "--server", "--sender", "-r", ".", "x" }, "\x1f\0\0\0"s, 9, 0x02 },
    };
    for (auto& c : cases) {
        // After the version the client sends its (empty) rule list, in one
        // multiplexed data packet.
        run_result r = run_zelbo(c.args, {}, c.client_version + "\x04\0\0\x07\0\0\0\0"s);
        ASSERT_GT(r.out.size(), c.header_at + 4) << r.err;
        EXPECT_EQ(r.out.substr(0, 4), "\x1f\0\0\0"s);
        if (c.compat >= 0) {
            EXPECT_EQ((unsigned char)r.out[4], c.compat);
        }
        // The header's last byte is the message tag plus 7.
        EXPECT_GE((unsigned char)r.out[c.header_at + 3], 7) << r.err;
    }
}

} // namespace

namespace {

// One multiplexed data packet holding the given bytes.
std::string data_packet(const std::string& payload)
{
    size_t n = payload.size();
    return std::string{ (char)(n & 0xff), (char)((n >> 8) & 0xff), (char)((n >> 16) & 0xff), '\x07' } + payload;
}

std::string le32(int32_t v)
{
    uint32_t u = (uint32_t)v;
    return std::string{ (char)(u & 0xff), (char)((u >> 8) & 0xff), (char)((u >> 16) & 0xff), (char)(u >> 24) };
}

// A rule record longer than the server's rule buffer, or of a negative
// length, ends the run with the overflow report before anything is read into
// the buffer, and the report reaches the client at every protocol; the
// longest record that fits is taken. Both server roles read the rules (the
// receiving one here because it prunes empty directories).
TEST(CommandLine, ServerRefusesRuleRecordsThatDoNotFitItsBuffer)
{
    scratch_dir d;
    const std::string overflow = "ERROR: buffer overflow in recv_rules [";
    const std::vector<std::string> sender = { "--server", "--sender", "-re.iLfx", ".", d.path + "/none" };
    struct {
        std::vector<std::string> args;
        int protocol; // the client's input is framed from 30
        int32_t length;
        bool refused;
    } cases[] = {
        { sender, 31, 5120, true },
        { sender, 31, -1, true },
        { sender, 31, INT32_MIN, true },
        { sender, 31, 0x7fffffff, true },
        { sender, 29, 5120, true },
        { sender, 29, -1, true },
        { { "--server", "-mre.iLfx", ".", d.path + "/dst" }, 31, 5120, true },
        { { "--server", "-mr", ".", d.path + "/dst" }, 29, 5120, true },
        { sender, 31, 5119, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.length) + " " + c.args[1]);
        std::string rules = le32(c.length);
        if (!c.refused)
            rules += "- " + std::string((size_t)c.length - 2, 'a') + le32(0);
        std::string input = le32(c.protocol) + (c.protocol >= 30 ? data_packet(rules) : rules);
        run_result r = run_zelbo(c.args, {}, input, 30);
        if (c.refused) {
            EXPECT_EQ(r.code, 22) << r.err;
            EXPECT_NE(r.out.find(overflow), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.code, 22) << r.err;
            EXPECT_EQ(r.out.find(overflow), std::string::npos) << r.out;
        }
        EXPECT_FALSE(exists(d.path + "/dst"));
    }
}

} // namespace

// Message routing writes to the process's own standard streams and log, so
// each case runs in a forked child whose stdout and stderr come back through
// pipes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"

namespace {


// A client after option parsing.
void fresh_state()
{
    // Called inside the child, which inherits the parent's globals through fork; resetting them
    // there leaves the parent's copy alone.
    reset_all_globals();
}

// The length is passed explicitly, so a NUL inside the text is handed on with the bytes after it.
void send_text(int code, const std::string& text)
{
    rwrite(code, text.data(), (int)text.size(), 0);
}

// A file that cannot be opened reads as an empty string, so a missing log fails the comparison
// with the expected text.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Strips the "%Y/%m/%d %H:%M:%S [pid] " prefix of every line of a log file;
// a line without the prefix is returned unchanged so the mismatch shows.
std::string log_bodies(const std::string& log, pid_t pid)
{
    // The pid is part of the pattern, so a line stamped by another process keeps its prefix and
    // fails the comparison.
    std::regex prefix("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[" + std::to_string(pid) + "\\] ");
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        // The last line may lack a newline, as when a message ended at a NUL; it then runs to the
        // end of the log.
        size_t end = nl == std::string::npos ? log.size() : nl + 1;
        std::string line = log.substr(pos, end - pos);
        std::smatch m;
        // match_continuous ties the match to the start of the line, so a date and pid inside a
        // message are not taken for the prefix.
        if (std::regex_search(line, m, prefix, std::regex_constants::match_continuous))
            line = line.substr(m.length(0));
        out += line;
        pos = end;
    }
    return out;
}

// Gives each test a new directory, so no log is left over from another. path names a log in it
// that does not exist yet; the code under test has to create it.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the Xs, so it needs a writable array rather than a
        // string literal.
        char tmpl[] = "/tmp/zelbo-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/run.log";
    }
    void TearDown() override
    {
        // Removing the whole directory also takes the renamed and per-case logs that tests put
        // beside path.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir;
    std::string path;
};

// An escape is a backslash, a hash and the byte as three octal digits: byte 27 becomes \#033. A
// backslash is itself escaped, as \#134, when a hash and three digits follow, since the text would
// otherwise read as an escape. TAB, a final newline and a carriage return at either end pass
// unchanged.
TEST(TerminalOutput, EscapesUnsafeBytes)
{
    struct {
        const char* name;
        // A std::string rather than a char pointer, so that the NUL case keeps all its 4 bytes.
        std::string text;
        int eight_bit;
        std::string want;
    } cases[] = {
        { "TAB passes", "a\tb\n", 0, "a\tb\n" },
        { "byte 1",
            "a\x01"
            "b\n",
            0, "a\\#001b\n" },
        { "escape sequence", "x\x1b[31m\n", 0, "x\\#033[31m\n" },
        { "inner newline", "a\nb\n", 0, "a\\#012b\n" },
        { "backslash that reads as an escape", "x\\#123y\n", 0, "x\\#134#123y\n" },
        { "backslash, hash, two digits", "x\\#12y\n", 0, "x\\#12y\n" },
        { "digits run past the end", "x\\#12", 0, "x\\#12" },
        { "three digits at the very end", "x\\#123", 0, "x\\#134#123" },
        { "byte 0xE9", "caf\xe9\n", 0, "caf\\#351\n" },
        { "byte 0xE9 with --8-bit-output", "caf\xe9\n", 1, "caf\xe9\n" },
        { "DEL", "a\x7f\n", 0, "a\\#177\n" },
        { "control byte even with --8-bit-output", "a\x01\n", 1, "a\\#001\n" },
        { "leading and final carriage return", "\r 50%\r", 0, "\r 50%\r" },
        { "carriage return inside", "a\rb\n", 0, "a\\#015b\n" },
        { "NUL byte", std::string("a\0b\n", 4), 0, "a\\#000b\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block returns instead of calling _exit, because some cases have no line end and
        // _exit would drop text still in the stream buffer.
        child_result r = run_in_child([&] {
            fresh_state();
            eight_bit_output = c.eight_bit;
            send_text(LOGCODE_INFO, c.text);
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, "");
    }
}

// By default info and client-only messages go to stdout and errors and warnings to stderr, while a
// log-only message vanishes when there is no log. quiet silences what would go to stdout, so it
// has no effect once msgs2stderr has moved info to stderr.
TEST(TerminalOutput, RoutesByLogcode)
{
    struct {
        const char* name;
        int code;
        int quiet;
        int to_stderr; // --msgs2stderr
        int server;
        const char* want_out;
        const char* want_err;
        // Compared with the child's exit status: the flag is set in the child's own memory, so the
        // status carries it to the parent. A plain error must leave it 0.
        int want_xfer_error;
    } cases[] = {
        { "transfer error", LOGCODE_XFER_ERROR, 0, 0, 0, "", "m\n", 1 },
        { "info", LOGCODE_INFO, 0, 0, 0, "m\n", "", 0 },
        { "error", LOGCODE_ERROR, 0, 0, 0, "", "m\n", 0 },
        { "warning", LOGCODE_WARNING, 0, 0, 0, "", "m\n", 0 },
        { "socket error", LOGCODE_SOCKET_ERROR, 0, 0, 0, "", "m\n", 0 },
        { "log only without a log", LOGCODE_LOG_ONLY, 0, 0, 0, "", "", 0 },
        { "client only", LOGCODE_CLIENT_ONLY, 0, 0, 0, "m\n", "", 0 },
        { "utf8 error", LOGCODE_UTF8_ERROR, 0, 0, 0, "", "m\n", 0 },
        { "quiet drops info", LOGCODE_INFO, 1, 0, 0, "", "", 0 },
        { "quiet drops client-only info", LOGCODE_CLIENT_ONLY, 1, 0, 0, "", "", 0 },
        { "quiet keeps errors", LOGCODE_ERROR, 1, 0, 0, "", "m\n", 0 },
        { "quiet keeps warnings", LOGCODE_WARNING, 1, 0, 0, "", "m\n", 0 },
        { "msgs2stderr: info on stderr", LOGCODE_INFO, 0, 1, 0, "", "m\n", 0 },
        { "msgs2stderr: quiet does not apply", LOGCODE_INFO, 1, 1, 0, "", "m\n", 0 },
        { "msgs2stderr: log only dropped", LOGCODE_LOG_ONLY, 0, 1, 0, "", "", 0 },
        { "server without multiplexing: info on stderr", LOGCODE_INFO, 0, 0, 1, "", "m\n", 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_in_child([&] {
            fresh_state();
            quiet = c.quiet;
            msgs2stderr = c.to_stderr;
            am_server = c.server;
            send_text(c.code, "m\n");
            // _exit does not flush stdio, so both streams are emptied by hand first.
            fflush(stdout);
            fflush(stderr);
            _exit(transfer_error_seen);
        });
        EXPECT_EQ(r.out, c.want_out);
        EXPECT_EQ(r.err, c.want_err);
        EXPECT_EQ(r.exit_status, c.want_xfer_error);
    }
}

TEST(TerminalOutput, PendingNewlineAndUnflushedPartialLine)
{
    child_result r = run_in_child([] {
        fresh_state();
        // With this flag set the next message starts with a line end; here that newline comes out
        // on stderr, ahead of the error text.
        newline_pending = 1;
        send_text(LOGCODE_ERROR, "oops\n");
        send_text(LOGCODE_INFO, "partial");
        // Without a line end the text stays in the stream buffer.
        _exit(0);
    });
    EXPECT_EQ(r.err, "\noops\n");
    EXPECT_EQ(r.out, "");
}

TEST(TerminalOutput, EachMessageIsOneWrite)
{
    // The processes of one run share standard error: a line written in
    // pieces can be cut by another's. On a packet socket every write is its
    // own packet, so the packets show how the line left.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child keeps just the writing end, which dup2 then puts in place of its stderr.
        close(sv[0]);
        dup2(sv[1], 2);
        fresh_state();
        newline_pending = 1;
        // The literal is split after \x01 because a hex escape takes every hex digit that follows,
        // and b is one.
        send_text(LOGCODE_ERROR, "chgrp \"a\x01" "b\" failed\n");
        _exit(0);
    }
    // The parent must drop its copy of the writing end, or read would never report the end and the
    // loop would hang once the child is gone.
    close(sv[1]);
    std::vector<std::string> packets;
    // A read returns one packet and discards what does not fit, so the buffer must be larger than
    // the expected line.
    char buf[256];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0)
        packets.emplace_back(buf, n);
    close(sv[0]);
    int status;
    waitpid(pid, &status, 0);
    // A single packet has to hold the pending newline, the escaped byte and the line end together.
    EXPECT_EQ(packets, std::vector<std::string> { "\nchgrp \"a\\#001b\" failed\n" });
}

// At protocol 29 an error is tagged as a transfer error and a warning as info, while at 30 both
// keep their own codes. The rows for 29 and 30 pin the two sides of that border.
TEST(PeerTags, ServerMapsErrorsAndWarningsBelowProtocol30)
{
    struct {
        int protocol;
        int code;
        int want;
    } cases[] = {
        { 29, LOGCODE_ERROR, LOGCODE_XFER_ERROR },
        { 29, LOGCODE_WARNING, LOGCODE_INFO },
        { 29, LOGCODE_XFER_ERROR, LOGCODE_XFER_ERROR },
        { 29, LOGCODE_INFO, LOGCODE_INFO },
        { 30, LOGCODE_ERROR, LOGCODE_ERROR },
        { 30, LOGCODE_WARNING, LOGCODE_WARNING },
        { 31, LOGCODE_CLIENT_ONLY, LOGCODE_CLIENT_ONLY },
    };
    for (auto& c : cases) {
        // This global is set in the test process itself, without a child, so it has to be reset
        // after the loop.
        protocol_version = c.protocol;
        EXPECT_EQ(peer_tag_for_logcode(c.code), c.want) << c.protocol << " " << c.code;
    }
    reset_protocol_state();
}

TEST(RouteErrors, UnknownCodeAndNegativeLengthEndWith13)
{
    // What follows "at " is not fixed here, so stderr is compared only up to the end of this head.
    const std::string final_head = "zelbo error: errors with program diagnostics (code 13) at ";
    for (int code : { 0, 9 }) {
        SCOPED_TRACE(code);
        child_result r = run_in_child([&] {
            fresh_state();
            send_text(code, "m\n");
        });
        EXPECT_EQ(r.exit_status, 13);
        std::string head
            = "Unknown logcode in rwrite(): " + std::to_string(code) + " [client]\n" + final_head;
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The code is known this time and the length is -1: stderr must start with the exit line, with
    // no complaint about the logcode before it.
    child_result r = run_in_child([] {
        fresh_state();
        rwrite(LOGCODE_INFO, "m\n", -1, 0);
    });
    EXPECT_EQ(r.exit_status, 13);
    EXPECT_EQ(r.err.compare(0, final_head.size(), final_head), 0) << r.err;
    EXPECT_EQ(r.out, "");
}

// The longest message that passes whole is 5119 bytes: 5118 letters and a newline. One byte more
// and the text is cut to 5113 letters plus "[...]", with the newline put back, which makes 5113 +
// 5 + 1 = 5119. Without a newline the cut is at 5113 all the same.
TEST(LogPrintf, CutsAt5120Bytes)
{
    const std::string big(6000, 'a');
    struct {
        const char* name;
        const char* format;
        std::string arg;
        std::string want;
    } cases[] = {
        { "with newline", "%s\n", big, std::string(5113, 'a') + "[...]\n" },
        { "without newline", "%s", big, std::string(5113, 'a') + "[...]" },
        { "5119 bytes fit", "%s\n", std::string(5118, 'a'), std::string(5118, 'a') + "\n" },
        { "5120 bytes are cut", "%s\n", std::string(5119, 'a'), std::string(5113, 'a') + "[...]\n" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_in_child([&] {
            fresh_state();
            log_printf(LOGCODE_INFO, c.format, c.arg.c_str());
        });
        EXPECT_EQ(r.out.size(), c.want.size());
        EXPECT_EQ(r.out, c.want);
    }
}

TEST(LogSyserr, AppendsErrorTextOrEndsWith13)
{
    child_result r = run_in_child([] {
        fresh_state();
        log_syserr(LOGCODE_ERROR, ENOENT, "open %s", "x/y");
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "zelbo: open x/y: No such file or directory (2)\n");

    // The prefix "zelbo: " takes 7 bytes and the error text with its newline 25, so the line is
    // 5032 bytes and still fits. The 13 in it is the errno value, not an exit code.
    std::string fits(5000, 'b');
    r = run_in_child([&] {
        fresh_state();
        log_syserr(LOGCODE_ERROR, EACCES, "%s", fits.c_str());
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "zelbo: " + fits + ": Permission denied (13)\n");

    // 5113 letters reach 5120 with the 7-byte prefix alone. 5100 letters make 5107, which fits
    // until the 32 bytes of error text bring it to 5139. Both ways of running over must end the
    // process.
    for (size_t n : { (size_t)5113, (size_t)5100 }) {
        SCOPED_TRACE(n);
        std::string too_long(n, 'c');
        r = run_in_child([&] {
            fresh_state();
            log_syserr(LOGCODE_ERROR, ENOENT, "%s", too_long.c_str());
        });
        EXPECT_EQ(r.exit_status, 13);
        // Not even a part of the message may be printed, unlike log_printf, which prints the cut
        // text.
        EXPECT_EQ(r.err.find("ccc"), std::string::npos);
        std::string head = "zelbo error: errors with program diagnostics (code 13) at ";
        EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    }
}

TEST_F(LogFileTest, LineFormatAndWhatReachesTheLog)
{
    child_result r = run_in_child([&] {
        fresh_state();
        // log_file is a plain char pointer into the test's own string, so that string has to
        // outlive the logging calls.
        log_file = const_cast<char*>(path.c_str());
        log_printf(LOGCODE_INFO, "info %d\n", 1);
        log_printf(LOGCODE_LOG_ONLY, "log only\n");
        log_printf(LOGCODE_CLIENT_ONLY, "client only\n");
        log_printf(LOGCODE_ERROR, "error\n");
        // quiet holds a message back from the terminal but not from the log, so the last line is
        // expected only there.
        quiet = 1;
        log_printf(LOGCODE_INFO, "quiet info\n");
    });
    EXPECT_EQ(r.out, "info 1\nclient only\n");
    EXPECT_EQ(r.err, "error\n");
    std::string log = read_file(path);
    std::regex first_line(
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[" + std::to_string(r.pid) + "\\] info 1\n");
    // The first line is matched with its prefix still on, because log_bodies removes it below. If
    // the log had no newline, npos + 1 would wrap to 0 and the empty string would fail the match.
    EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n') + 1), first_line)) << log;
    EXPECT_EQ(log_bodies(log, r.pid), "info 1\nlog only\nerror\nquiet info\n");
}

TEST_F(LogFileTest, ControlBytesAreEscapedAndCutLinesKeepTheirNewline)
{
    // Log lines follow other rules than terminal lines: high bytes stay, a carriage return is
    // escaped even before the final newline, and a NUL ends the text. A line holds at most 2047
    // bytes, newline included. An escape takes 5 bytes, so after 2043 letters it would reach 2048;
    // it is dropped whole and the newline kept.
    struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        { "forged line", "recv a\n2026/01/01 00:00:00 [1] deleting b\n",
            "recv a\\#0122026/01/01 00:00:00 [1] deleting b\n" },
        { "terminal sequence and DEL", "x\x1b]0;t\x07y\x7f\n", "x\\#033]0;t\\#007y\\#177\n" },
        { "TAB and UTF-8 stay", "caf\xc3\xa9\tn\xe9\n", "caf\xc3\xa9\tn\xe9\n" },
        { "carriage return", "a\rb\r\n", "a\\#015b\\#015\n" },
        { "text ends at NUL", std::string("ab\0cd\n", 6), "ab" },
        { "long line keeps newline", std::string(3000, 'a') + "\n", std::string(2046, 'a') + "\n" },
        { "long line without newline", std::string(3000, 'a'), std::string(2047, 'a') },
        { "2047 bytes pass whole", std::string(2046, 'a') + "\n", std::string(2046, 'a') + "\n" },
        { "an escape is never split", std::string(2043, 'a') + "\x01\x01" + "\n",
            std::string(2043, 'a') + "\n" },
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate log for each case, so that every file holds the lines of one child and its
        // pid.
        std::string one = dir + "/" + std::to_string(n++) + ".log";
        child_result r = run_in_child([&] {
            fresh_state();
            log_file = const_cast<char*>(one.c_str());
            send_text(LOGCODE_LOG_ONLY, c.text);
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(log_bodies(read_file(one), r.pid), c.want);
    }
}

// A daemon's own stdout and stderr stay empty throughout, whether it is listening or already
// serving, so the log is the one place its messages can be found.
TEST_F(LogFileTest, DaemonMessagesBeforeServingGoOnlyToTheLog)
{
    child_result r = run_in_child([&] {
        fresh_state();
        am_daemon = 1;
        log_file = const_cast<char*>(path.c_str());
        log_printf(LOGCODE_ERROR, "listener error\n");
        log_printf(LOGCODE_INFO, "listener info\n");
        am_server = 1; // serving a transfer, multiplexing not yet running
        log_printf(LOGCODE_ERROR, "server error\n");
        // Even msgs2stderr does not bring a daemon's messages to stderr.
        msgs2stderr = 1;
        log_printf(LOGCODE_INFO, "debug info\n");
        // Client-only text is kept out of the log too, so this message appears nowhere.
        log_printf(LOGCODE_CLIENT_ONLY, "client only\n");
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        log_bodies(read_file(path), r.pid), "listener error\nlistener info\nserver error\ndebug info\n");
}

TEST_F(LogFileTest, OpenFailureFallsBackWithTwoMessages)
{
    std::string bad = dir + "/missing/run.log";
    child_result r = run_in_child([&] {
        fresh_state();
        log_file = const_cast<char*>(bad.c_str());
        // The log is opened up front with no message under way, so both complaints are printed:
        // the error on stderr, the notice on stdout.
        init_logging(0);
    });
    EXPECT_EQ(r.err, "zelbo: failed to open log-file " + bad + ": No such file or directory (2)\n");
    EXPECT_EQ(r.out, "Ignoring \"log file\" setting.\n");

    // Opened lazily while a line is written, the complaints are dropped; the
    // message itself still reaches the terminal.
    r = run_in_child([&] {
        fresh_state();
        log_file = const_cast<char*>(bad.c_str());
        log_printf(LOGCODE_INFO, "hello\n");
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "hello\n");
}

TEST_F(LogFileTest, CreatedWithoutGroupOrOtherWriteAndUmaskRestored)
{
    child_result r = run_in_child([&] {
        fresh_state();
        // With an empty mask, the mode of the new file shows which bits the logging code removes
        // by itself; a usual mask of 022 would hide that.
        umask(0);
        startup_umask = 0;
        log_file = const_cast<char*>(path.c_str());
        log_printf(LOGCODE_LOG_ONLY, "x\n");
        // umask returns the mask it replaces, so a result of 0 proves that the earlier value was
        // put back after the log was created.
        _exit(umask(0) == 0 ? 0 : 1);
    });
    EXPECT_EQ(r.exit_status, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogFileTest, SuspendClosesAndNextLineReopens)
{
    std::string old = path + ".old";
    child_result r = run_in_child([&] {
        fresh_state();
        log_file = const_cast<char*>(path.c_str());
        log_printf(LOGCODE_LOG_ONLY, "one\n");
        suspend_logfile();
        // The different exit codes 2, 3 and 4 tell which step failed, since the child's globals
        // cannot be read from the parent.
        if (logfile_fp || !logfile_suspended)
            _exit(2);
        // The log is closed at this point, so the next line opens path afresh and creates a new
        // file; a stream left open would have followed the renamed one.
        rename(path.c_str(), old.c_str());
        log_printf(LOGCODE_LOG_ONLY, "two\n");
        if (!logfile_fp || logfile_suspended)
            _exit(3);
        // This time no message is written between the two calls, so resume_logfile has to reopen
        // the log by itself.
        suspend_logfile();
        resume_logfile();
        _exit(logfile_fp ? 0 : 4);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(log_bodies(read_file(old), r.pid), "one\n");
    EXPECT_EQ(log_bodies(read_file(path), r.pid), "two\n");
}

TEST_F(LogFileTest, RestartForgetsALogFileTheModuleDoesNotName)
{
    child_result r = run_in_child([&] {
        fresh_state();
        log_file = const_cast<char*>(path.c_str());
        // Writing a line first makes sure logging is initialised and the log open before
        // init_logging is called.
        log_printf(LOGCODE_LOG_ONLY, "before\n");
        init_logging(0); // already initialised: nothing changes
        if (!logfile_fp)
            _exit(2);
        init_logging(1); // outside a module the "log file" parameter is empty
        _exit(log_file == nullptr && logfile_fp == nullptr ? 0 : 3);
    });
    EXPECT_EQ(r.exit_status, 0);
    // Forgetting the log must not remove or empty it: the line written before the restart is still
    // there.
    EXPECT_EQ(log_bodies(read_file(path), r.pid), "before\n");
}

} // namespace

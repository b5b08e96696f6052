// The exit routine ends the process, so every case runs in a forked child
// whose standard output and error come back through pipes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/stats.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/log.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"

namespace {

// A case whose code returns instead of ending the process is reported as 200.
child_result run_in_child_200(const std::function<void()>& fn) { return run_in_child(fn, 200); }

// Comes from the build as a macro. error_line puts it into the text it expects, so the exact
// matches follow the version without edits here.
const std::string version = ZELBO_VERSION;


// A sender after option parsing, with nothing else set.
void fresh_state()
{
    // A forked child starts with a copy of the test process's globals, so the reset drops whatever
    // earlier tests left there. It has to come before the role is set, and callers set their own
    // globals only after fresh_state returns.
    reset_all_globals();
    parsing_options = 0;
    am_sender = 1;
}

// Builds the whole final line as the child should print it, newline included. error_line("error",
// "error in file IO", 11, "main.cc(42)") gives "zelbo error: error in file IO (code 11) at
// main.cc(42) [sender=...]". The role is fixed to sender, so the result fits only children that
// keep the role set by fresh_state.
std::string error_line(const char* form, const char* text, int code, const char* where)
{
    return std::string("zelbo ") + form + ": " + text + " (code " + std::to_string(code) + ") at " + where
        + " [sender=" + version + "]\n";
}

// Returns the file's full contents. A file that can't be opened gives an empty string, just like
// an empty file, so a check against "" holds in both cases.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own scratch directory. It is made in the test process before any fork, so
// the child writes there and the parent can still read the results after the child has ended.
class ExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zelbo-exit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir;
};

// Codes without a table entry give a null pointer rather than a fallback text. The wording
// "unexplained error" appears only in the final line, as the case with code 99 in the next test
// shows.
TEST(ExitCodeName, TableTextsAndMisses)
{
    EXPECT_STREQ(error_code_name(1), "syntax or usage error");
    EXPECT_STREQ(error_code_name(12), "error in zelbo protocol data stream");
    EXPECT_STREQ(error_code_name(23), "some files/attrs were not transferred (see previous errors)");
    EXPECT_STREQ(error_code_name(35), "timeout waiting for daemon connection");
    EXPECT_STREQ(error_code_name(127), "remote command not found");
    EXPECT_EQ(error_code_name(0), nullptr);
    EXPECT_EQ(error_code_name(6), nullptr);
    EXPECT_EQ(error_code_name(99), nullptr);
}

// One run of the exit routine: the globals and arguments to set, then the status and the complete
// standard error expected from it.
struct final_line_case {
    const char* name;
    int server;
    int code;
    // A negative value marks an exit made in answer to the peer's error exit. Its absolute value
    // is the source line.
    int line;
    // Bit 0x1 is the general error, 0x2 a vanished file and 0x4 the max-delete limit.
    uint32_t io_flags;
    int transfer_error;
    int want_exit;
    std::string want_err;
};

// The bits count only when the caller passes code 0. Then a general bit or a logged transfer error
// gives 23, otherwise a vanished bit gives 24, otherwise the max-delete bit gives 25. So 0x6
// (vanished and max-delete) ends with 24, while code 11 with 0x7 stays 11.
TEST(ExitCleanup, CodeDerivationAndFinalLine)
{
    const char* partial = "some files/attrs were not transferred (see previous errors)";
    const char* vanished = "some files vanished before they could be transferred";
    const final_line_case cases[] = {
        { "general and vanished bits give 23", 0, 0, 42, 0x3, 0, 23,
            error_line("error", partial, 23, "main.cc(42)") },
        { "vanished and max-delete bits give 24", 0, 0, 42, 0x6, 0, 24,
            error_line("warning", vanished, 24, "main.cc(42)") },
        { "general and max-delete bits give 23", 0, 0, 42, 0x5, 0, 23,
            error_line("error", partial, 23, "main.cc(42)") },
        { "transfer error outranks the vanished bit", 0, 0, 42, 0x2, 1, 23,
            error_line("error", partial, 23, "main.cc(42)") },
        { "vanished bit alone gives 24, warning form", 0, 0, 42, 0x2, 0, 24,
            error_line("warning", vanished, 24, "main.cc(42)") },
        { "max-delete bit alone gives 25", 0, 0, 42, 0x4, 0, 25,
            error_line("error", "the --max-delete limit stopped deletions", 25, "main.cc(42)") },
        { "logged transfer error counts as general", 0, 0, 42, 0, 1, 23,
            error_line("error", partial, 23, "main.cc(42)") },
        { "caller's code is never replaced by the bits", 0, 11, 42, 0x7, 1, 11,
            error_line("error", "error in file IO", 11, "main.cc(42)") },
        { "code 24 from the caller uses the warning form", 0, 24, 42, 0, 0, 24,
            error_line("warning", vanished, 24, "main.cc(42)") },
        { "code outside the table", 0, 99, 42, 0, 0, 99,
            error_line("error", "unexplained error", 99, "main.cc(42)") },
        { "clean client exit writes nothing", 0, 0, 42, 0, 0, 0, "" },
        { "answer to the peer's error exit writes nothing", 0, 11, -42, 0, 0, 11, "" },
        { "server clean exit with a vanished file: 24 and no line", 1, 0, 42, 0x2, 0, 24, "" },
        { "server failing exit writes its line", 1, 11, 42, 0, 0, 11,
            error_line("error", "error in file IO", 11, "main.cc(42)") },
    };
    for (const final_line_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing by reference works because the child has a copy of the parent's memory.
        // Nothing the lambda assigns comes back; only the exit status and the two output streams
        // do.
        child_result r = run_in_child_200([&] {
            fresh_state();
            am_server = c.server;
            io_error_flags = c.io_flags;
            transfer_error_seen = c.transfer_error;
            _exit_cleanup(c.code, "main.cc", c.line);
        });
        EXPECT_EQ(r.exit_status, c.want_exit);
        EXPECT_EQ(r.err, c.want_err);
        EXPECT_EQ(r.out, "");
    }
}

// The higher of the caller's code and the peer child's exit status wins: 2 against 12 gives 12,
// and 20 against 12 stays 20.
TEST(ExitCleanup, PeerChildStatusRaisesTheCode)
{
    struct {
        int code;
        int want;
    } cases[] = { { 2, 12 }, { 0, 12 }, { 20, 20 } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        child_result r = run_in_child_200([&] {
            fresh_state();
            pid_t shell = fork();
            if (shell == 0)
                _exit(12);
            siginfo_t info;
            // Waiting makes sure the status exists before the exit routine looks for it. WNOWAIT
            // leaves the child waitable; a plain wait would use up the status and the routine
            // would have nothing to collect.
            waitid(P_PID, shell, &info, WEXITED | WNOWAIT); // ended, not yet reaped
            peer_child_pid = shell;
            _exit_cleanup(c.code, "main.cc", 42);
        });
        EXPECT_EQ(r.exit_status, c.want);
        // The final line must name the raised code too: a call with 0 would write no line by
        // itself, but here it reports 12.
        if (c.code == 0) {
            EXPECT_EQ(r.err, error_line("error", "error in zelbo protocol data stream", 12, "main.cc(42)"));
        }
    }
}

// The byte-count line goes to the log for a server at either level tried here, but for a client
// only at STATS 0.
TEST_F(ExitTest, ClientWithLogFileWritesByteCountsOnlyWithoutStats)
{
    struct {
        const char* name;
        int server;
        int stats_level;
        bool want_line;
    } cases[] = {
        { "client, STATS 0", 0, 0, true },
        { "client, STATS 1", 0, 1, false },
        { "server, STATS 1", 1, 1, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two numbers make the name unique for each case (00.log, 01.log, 11.log), so no case
        // reads a line written by another.
        std::string path = dir + "/" + std::to_string(c.server) + std::to_string(c.stats_level) + ".log";
        child_result r = run_in_child_200([&] {
            fresh_state();
            am_server = c.server;
            info_levels[INFO_STATS] = c.stats_level;
            log_file = const_cast<char*>(path.c_str());
            stats.bytes_written = 1234567;
            stats.bytes_read = 89;
            // Larger than 2147483647, so the total would come out wrong if it passed through a
            // signed 32-bit integer.
            stats.total_size = 4000000000LL;
            _exit_cleanup(0, "main.cc", 42);
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::string log = read_file(path);
        if (c.want_line) {
            // The bracket holds the pid of the child that wrote the line. regex_match must cover
            // the whole log, so a second line or extra text fails the case.
            std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[" + std::to_string(r.pid)
                + "\\] sent 1234567 bytes  received 89 bytes  total size 4000000000\n");
            EXPECT_TRUE(std::regex_match(log, line)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// A client stays silent when it answers the peer's error exit, but a daemon with a log file still
// records it. The line passed as -77 appears as 77.
TEST_F(ExitTest, DaemonAnsweringPeerErrorExitLogsWithAbsoluteLine)
{
    std::string path = dir + "/daemon.log";
    child_result r = run_in_child_200([&] {
        fresh_state();
        am_daemon = 1;
        log_file = const_cast<char*>(path.c_str());
        _exit_cleanup(11, "io.cc", -77);
    });
    EXPECT_EQ(r.exit_status, 11);
    EXPECT_EQ(r.err, "");
    std::string log = read_file(path);
    std::string want = error_line("error", "error in file IO", 11, "io.cc(77)");
    // The log entry has a prefix before the expected text, so only the tail is compared. This
    // check must stop the test first, since the unsigned subtraction below would wrap around on a
    // shorter log.
    ASSERT_GE(log.size(), want.size());
    EXPECT_EQ(log.substr(log.size() - want.size()), want);
}

TEST(ExitCleanup, DebugLinesAndPendingNewline)
{
    child_result r = run_in_child_200([] {
        fresh_state();
        debug_levels[DEBUG_EXIT] = 2;
        dry_run = 1;
        // Produces the newline at the start of the expected output. It appears once, ahead of the
        // first debug line, and not on standard error.
        newline_pending = 1;
        _exit_cleanup(11, "main.cc", 42);
    });
    EXPECT_EQ(r.exit_status, 11);
    EXPECT_EQ(r.out,
        "\n[sender] _exit_cleanup(code=11, file=main.cc, line=42): entered\n"
        "[sender] _exit_cleanup(code=11, file=main.cc, line=42): about to call exit(11) (DRY RUN)\n");
    EXPECT_EQ(r.err, error_line("error", "error in file IO", 11, "main.cc(42)"));
}

// Sending is observed through the debug line that level 3 prints. A receiver sends from protocol
// 30 on, while a sender at 30 does not and at 31 does. The remaining rows each break one other
// condition.
TEST(ExitCleanup, ErrorExitMessageConditions)
{
    struct {
        const char* name;
        int receiver;
        int protocol;
        int code;
        int line;
        int exchange_begun;
        bool want_sent;
    } cases[] = {
        { "receiver at 30 sends", 1, 30, 11, 42, 0, true },
        { "sender at 30 does not", 0, 30, 11, 42, 0, false },
        { "sender at 31 sends", 0, 31, 11, 42, 0, true },
        { "code 10 never", 0, 31, 10, 42, 0, false },
        { "code 12 never", 1, 31, 12, 42, 0, false },
        { "code 19 never", 0, 31, 19, 42, 0, false },
        { "code 30 never", 0, 31, 30, 42, 0, false },
        { "clean exit never", 0, 31, 0, 42, 0, false },
        { "not once the end exchange began", 0, 31, 11, 42, 1, false },
        { "not in answer to the peer's own", 0, 31, 11, -42, 0, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_in_child_200([&] {
            fresh_state();
            // Both role flags are set, because fresh_state has already made the child a sender.
            am_sender = !c.receiver;
            am_receiver = c.receiver;
            protocol_version = c.protocol;
            end_exchange_begun = c.exchange_begun;
            debug_levels[DEBUG_EXIT] = 3;
            _exit_cleanup(c.code, "main.cc", c.line);
        });
        EXPECT_EQ(r.exit_status, c.code);
        std::string line = std::string("[") + (c.receiver ? "receiver" : "sender")
            + "] sending MSG_ERROR_EXIT with exit_code " + std::to_string(c.code) + "\n";
        // Level 3 prints other debug lines as well, so the output is searched for this line and
        // not compared as a whole.
        EXPECT_EQ(r.out.find(line) != std::string::npos, c.want_sent) << r.out;
    }
}

// Stage 0's debug line goes to a broken stdout; the write failure re-enters
// the routine with code 13, which goes on from stage 1: the clean call's code
// gives way to the inner failure, and the final line is written once.
TEST(ExitCleanup, FailingStageOfCleanExitResumesWithInnerCode)
{
    child_result r = run_in_child_200([] {
        fresh_state();
        // Without this, the first write to the broken pipe would kill the child by signal.
        // Ignored, the signal turns into a failed write that the logging code can report.
        signal(SIGPIPE, SIG_IGN);
        int p[2];
        if (pipe(p) != 0)
            _exit(99);
        // With the only read end closed, every write to the pipe fails. The dup2 that follows puts
        // this pipe in place of the one leading back to the test, so nothing is checked on r.out.
        close(p[0]);
        dup2(p[1], 1);
        debug_levels[DEBUG_EXIT] = 2;
        _exit_cleanup(0, "main.cc", 42);
    });
    EXPECT_EQ(r.exit_status, 13);
    // Only the start is fixed text. The location after it lies in the logging source, where the
    // line number may move, so just the file name is looked for.
    std::string head = "zelbo error: errors with program diagnostics (code 13) at ";
    ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    EXPECT_NE(r.err.find("log.cc("), std::string::npos) << r.err;
    // The search starts at position 1 to skip the line's own beginning; any hit would be a second
    // final line.
    EXPECT_EQ(r.err.find("zelbo error", 1), std::string::npos) << r.err;
}

// The final line is already out when the debug write fails, and the inner code 13 does not replace
// 11. Both the status and the line keep the first code.
TEST(ExitCleanup, FailingStageKeepsFirstNonZeroCode)
{
    child_result r = run_in_child_200([] {
        fresh_state();
        signal(SIGPIPE, SIG_IGN);
        int p[2];
        if (pipe(p) != 0)
            _exit(99);
        close(p[0]);
        dup2(p[1], 1);
        debug_levels[DEBUG_EXIT] = 1; // only stage 5 writes to stdout, after the final line
        _exit_cleanup(11, "main.cc", 42);
    });
    EXPECT_EQ(r.exit_status, 11);
    EXPECT_EQ(r.err, error_line("error", "error in file IO", 11, "main.cc(42)"));
}

TEST(ExitCleanup, OutOfMemoryAndOverflowEndWith22)
{
    child_result r = run_in_child_200([] {
        fresh_state();
        exit_out_of_memory("glob_expand");
    });
    EXPECT_EQ(r.exit_status, 22);
    // The text stops before the source location, which the comparison leaves open.
    std::string head = "ERROR: out of memory in glob_expand [sender]\n"
                       "zelbo error: error allocating core memory buffers (code 22) at ";
    EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;

    r = run_in_child_200([] {
        fresh_state();
        exit_buffer_overflow("join_path");
    });
    EXPECT_EQ(r.exit_status, 22);
    head = "ERROR: buffer overflow in join_path [sender]\n";
    EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
}

// A recorded child reports whether SIGUSR1 reached it before its parent ended.
TEST(ExitCleanup, ChildrenGetSigusr1OnlyWhenCodeWasAlreadyNonZero)
{
    // The report is 'U' when the signal arrived and 'N' when the parent ended without sending it.
    // The middle row separates the code passed in from the final one: bit 0x1 turns 0 into 23, yet
    // no signal is sent.
    struct {
        const char* name;
        int code;
        uint32_t io_flags;
        int want_exit;
        char want_report;
    } cases[] = {
        { "failing exit signals", 11, 0, 11, 'U' },
        { "code from the error bits does not", 0, 0x1, 23, 'N' },
        { "clean exit does not", 0, 0, 0, 'N' },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        // Created outside the child so that the test process still holds the read end after the
        // child has gone.
        ASSERT_EQ(pipe(report), 0);
        child_result r = run_in_child_200([&] {
            fresh_state();
            close(report[0]);
            int ready[2], hold[2];
            if (pipe(ready) != 0 || pipe(hold) != 0)
                _exit(99);
            // A signal handler must be a plain function pointer, so its lambda can't capture
            // anything. The static variable is how it reaches the descriptor.
            static int report_fd;
            report_fd = report[1];
            pid_t kid = fork_recorded();
            if (kid == 0) {
                close(ready[0]);
                // The recorded child must drop its own copy of the write end, or its read on hold
                // would never see end of file, even after the parent is gone.
                close(hold[1]);
                struct sigaction sa { };
                sa.sa_handler = [](int) {
                    if (write(report_fd, "U", 1) != 1)
                        _exit(98);
                    _exit(0);
                };
                // Installed before the "R" is written. The parent waits for that byte before it
                // exits, so the signal can't arrive while the default action would still kill the
                // child without a report.
                sigaction(SIGUSR1, &sa, nullptr);
                if (write(ready[1], "R", 1) != 1)
                    _exit(98);
                char b;
                while (read(hold[0], &b, 1) > 0) { } // EOF when the parent has ended
                if (write(report_fd, "N", 1) != 1)
                    _exit(98);
                _exit(0);
            }
            close(report[1]);
            close(ready[1]);
            close(hold[0]);
            char b;
            if (read(ready[0], &b, 1) != 1)
                _exit(97);
            io_error_flags = c.io_flags;
            _exit_cleanup(c.code, "main.cc", 42);
        });
        // Once the test's own write end is closed, the read below returns 0 if the recorded child
        // dies without reporting, so the test fails instead of hanging.
        close(report[1]);
        char got = 0;
        // The recorded child may outlive its parent, so this blocks until its byte arrives.
        ASSERT_EQ(read(report[0], &got, 1), 1);
        close(report[0]);
        EXPECT_EQ(r.exit_status, c.want_exit);
        EXPECT_EQ(got, c.want_report);
    }
}

// The recorded child answers the SIGUSR1 of stage 4 with SIGUSR1 and SIGUSR2
// while its parent, a failing server, pauses in stage 7: both are ignored by
// then, so the handlers that would end the parent with 77 never run.
TEST(ExitCleanup, Sigusr1AndSigusr2IgnoredOnceExitBegins)
{
    child_result r = run_in_child_200([] {
        fresh_state();
        am_server = 1;
        int ready[2];
        if (pipe(ready) != 0)
            _exit(99);
        pid_t kid = fork_recorded();
        if (kid == 0) {
            struct sigaction sa { };
            // Runs when the parent signals its recorded children. The signals sent back arrive
            // while the parent is still inside the exit routine.
            sa.sa_handler = [](int) {
                kill(getppid(), SIGUSR1);
                kill(getppid(), SIGUSR2);
                _exit(0);
            };
            sigaction(SIGUSR1, &sa, nullptr);
            if (write(ready[1], "R", 1) != 1)
                _exit(98);
            for (;;)
                pause();
        }
        struct sigaction sa { };
        // Status 77 stands for a signal that got through; the check at the end would then see it
        // in place of the expected code.
        sa.sa_handler = [](int) { _exit(77); };
        sigaction(SIGUSR1, &sa, nullptr);
        sigaction(SIGUSR2, &sa, nullptr);
        char b;
        // The byte shows that the child's handler is in place. The parent's own handlers are set
        // before this read, so both sides are ready when the exit starts.
        if (read(ready[0], &b, 1) != 1)
            _exit(97);
        _exit_cleanup(EXIT_FILE_IO, "main.cc", 42);
    });
    EXPECT_EQ(r.exit_status, EXIT_FILE_IO);
}

TEST_F(ExitTest, FileBeingReceivedIsRemovedOrKept)
{
    struct {
        const char* name;
        int keep;
        int literal;
        bool disarm;
        bool want_data_kept;
    } cases[] = {
        { "removed without --partial", 0, 1, false, false },
        { "kept with --partial once literal data arrived", 1, 1, false, true },
        { "removed with --partial before any literal data", 1, 0, false, false },
        { "left alone after disarm", 0, 1, true, true },
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is used here and raised only in the next statement, so the temporary and
        // final names share a number, such as .file0.XXXXXX and file0.
        std::string tmp = dir + "/.file" + std::to_string(n) + ".XXXXXX";
        std::string dest = dir + "/file" + std::to_string(n++);
        child_result r = run_in_child_200([&] {
            fresh_state();
            am_sender = 0;
            am_receiver = 1;
            protocol_version = 30;
            int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || write(fd, "data", 4) != 4)
                _exit(99);
            keep_partial = c.keep;
            // Registers the temporary and final names with only the write descriptor; -1 means
            // that no source file is open for reading.
            cleanup_register(tmp.c_str(), dest.c_str(), nullptr, -1, fd);
            literal_data_received = c.literal;
            if (c.disarm)
                cleanup_disarm();
            _exit_cleanup(EXIT_SIGNAL, "main.cc", 42);
        });
        EXPECT_EQ(r.exit_status, EXIT_SIGNAL);
        struct stat st;
        // Data that is kept may sit under either name, so finding one of the two is enough.
        // Removal means that both are gone.
        bool kept = stat(tmp.c_str(), &st) == 0 || stat(dest.c_str(), &st) == 0;
        EXPECT_EQ(kept, c.want_data_kept);
    }
}

// Nothing here ends the process, so this test runs without a child and changes the test process's
// own globals. The resets at both ends keep it independent of other tests.
TEST(ExitCleanup, RegistrationAndDisarm)
{
    reset_exit_state();
    cleanup_register("a.tmp", "a", nullptr, 3, 4);
    literal_data_received = 1;
    EXPECT_STREQ(cleanup_fname, "a.tmp");
    EXPECT_STREQ(cleanup_new_fname, "a");
    EXPECT_EQ(cleanup_fd_r, 3);
    EXPECT_EQ(cleanup_fd_w, 4);
    cleanup_disarm();
    EXPECT_EQ(cleanup_fname, nullptr);
    EXPECT_EQ(cleanup_new_fname, nullptr);
    EXPECT_EQ(cleanup_fd_r, -1);
    EXPECT_EQ(cleanup_fd_w, -1);
    EXPECT_EQ(literal_data_received, 0);
    reset_exit_state();
}

} // namespace

// Direct descriptor I/O, text lines and argument lists.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_peer.h"
#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol_test_util.h"
#include "settings/option_settings.h"

namespace {

using DirectIo = ProtocolTest;

void free_args(char** argv, int argc)
{
    for (int i = 0; i < argc; i++)
        free(argv[i]);
    free(argv);
}

// A pipe whose writer (a child) writes the given chunks with pauses between.
int delayed_pipe(std::vector<std::string> chunks, int pause_ms, bool nonblocking_reader)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (const std::string& c : chunks) {
            usleep(pause_ms * 1000);
            ssize_t w = write(fds[1], c.data(), c.size());
            (void)w;
        }
        _exit(0);
    }
    close(fds[1]);
    if (nonblocking_reader)
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return fds[0];
}

TEST_F(DirectIo, SafeReadReturnsShortCountAtEndOfFile)
{
    int in = pipe_with("abc");
    char buf[8];
    EXPECT_EQ(safe_read(in, buf, 8), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(in);
}

TEST_F(DirectIo, NonBlockingDescriptorsWaitInsteadOfFailing)
{
    // EAGAIN on a non-blocking pipe is retried through the wait.
    int in = delayed_pipe({ "he", "llo" }, 50, true);
    char buf[5];
    EXPECT_EQ(safe_read(in, buf, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    close(in);
    while (wait(nullptr) > 0) { }

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string big(300000, 'w');
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        size_t total = 0;
        char b[4096];
        ssize_t n;
        usleep(50000);
        while ((n = read(fds[0], b, sizeof b)) > 0)
            total += size_t(n);
        _exit(total == 300000 ? 0 : 1);
    }
    close(fds[0]);
    safe_write(fds[1], big.data(), big.size());
    close(fds[1]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DirectIo, SafeWriteToAClosedReaderEndsTheRun)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            safe_write(fds[1], "x", 1);
        },
        ::testing::ExitedWithCode(12), "safe_write failed to write 1 bytes to fd [0-9]+ \\[client\\]");
    close(fds[1]);
}

TEST_F(DirectIo, DescribeFd)
{
    set_socket_fds(5, 6);
    batch_fd = 9;
    EXPECT_STREQ(describe_fd(6), "socket");
    EXPECT_STREQ(describe_fd(9), "batch file");
    EXPECT_STREQ(describe_fd(5), "fd 5");
}

TEST_F(DirectIo, TextLinesDropWhatDoesNotFit)
{
    int in = pipe_with("abcdefg\nxy\r\n");
    char buf[5];
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, 0), 0); // the LF after the CR
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, 0), 0); // end of file
    close(in);
}

TEST_F(DirectIo, TextLinesSkipCommentsAndEmptyLines)
{
    int in = pipe_with("\n#comment\n;other\nz\n");
    char buf[20];
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, LINE_SKIP_COMMENTS), 1);
    EXPECT_STREQ(buf, "z");
    close(in);
    in = pipe_with(std::string("one\0two\0", 8));
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, LINE_NUL_ENDS), 3);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(read_text_line(in, buf, sizeof buf, LINE_NUL_ENDS), 3);
    EXPECT_STREQ(buf, "two");
    close(in);
}

TEST_F(DirectIo, OldStyleLines)
{
    const struct {
        std::string input;
        int eof_ok;
        int result;
        const char* stored;
    } cases[] = {
        { "hello\r\n", 0, 1, "hello" },
        { "toolongline\n", 0, 0, "toolong" },
        { std::string("ab\0c\n", 5), 0, 0, "ab" },
        { "last", 0, 0, "last" },
        { "last", 1, 1, "last" },
    };
    for (const auto& c : cases) {
        int in = pipe_with(c.input);
        char buf[8];
        EXPECT_EQ(read_line_old(in, buf, sizeof buf, c.eof_ok), c.result) << c.input;
        EXPECT_STREQ(buf, c.stored);
        close(in);
    }
}

TEST_F(DirectIo, ArgumentsOfAModuleRequest)
{
    int in = pipe_with("--server\n.\nsub/path\nother\n\n");
    char line[100];
    char** argv = nullptr;
    int argc = 0;
    char* request = nullptr;
    read_args(in, "mod", line, sizeof line, 0, &argv, &argc, &request);
    close(in);
    ASSERT_EQ(argc, 5);
    EXPECT_STREQ(argv[0], "vavoza");
    EXPECT_STREQ(argv[1], "--server");
    EXPECT_STREQ(argv[2], ".");
    EXPECT_STREQ(argv[3], "sub/path");
    EXPECT_STREQ(argv[4], "other");
    EXPECT_EQ(argv[5], nullptr);
    EXPECT_STREQ(request, "sub/path other");
    free(request);
    free_args(argv, argc);
}

TEST_F(DirectIo, ProtectedArgumentsAreNulEndedAndHaveNoProgramName)
{
    protect_args = 1;
    int in = pipe_with(std::string("--sender\0.\0a b\0\0", 16));
    char line[100];
    char** argv = nullptr;
    int argc = 0;
    read_args(in, "mod", line, sizeof line, 1, &argv, &argc, nullptr);
    close(in);
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "--sender");
    EXPECT_STREQ(argv[2], "a b");
    free_args(argv, argc);
}

TEST_F(DirectIo, OverLongArgumentIsRefusedNotCut)
{
    int in = pipe_with("--server\n.\n" + std::string(200, 'p') + "\n\n");
    char line[100];
    char** argv;
    int argc;
    EXPECT_EXIT(read_args(in, nullptr, line, sizeof line, 0, &argv, &argc, nullptr),
        ::testing::ExitedWithCode(12), "over-long argument received");
    close(in);
}

TEST_F(DirectIo, TooManyArgumentsAreRefused)
{
    std::string many;
    for (int i = 0; i <= MAX_ARGS_READ; i++)
        many += "w\n";
    many += "\n";
    int in = pipe_with(many);
    char line[100];
    char** argv;
    int argc;
    EXPECT_EXIT(read_args(in, nullptr, line, sizeof line, 0, &argv, &argc, nullptr),
        ::testing::ExitedWithCode(12), "too many arguments received \\(more than 100000\\)");
    close(in);
}

TEST_F(DirectIo, ManyArgumentsGrowTheVector)
{
    std::string many = "--server\n.\n";
    for (int i = 0; i < 2500; i++)
    {
        many += 'f';
        many += std::to_string(i);
        many += '\n';
    }
    many += "\n";
    int in = pipe_with(many);
    char line[100];
    char** argv;
    int argc;
    read_args(in, nullptr, line, sizeof line, 0, &argv, &argc, nullptr);
    close(in);
    ASSERT_EQ(argc, 2502);
    EXPECT_STREQ(argv[2501], "f2499");
    EXPECT_EQ(argv[2502], nullptr);
    free_args(argv, argc);
}

TEST_F(DirectIo, FormattedLinesAreNeverCut)
{
    capture_pipe out;
    fcntl(out.wfd, F_SETPIPE_SZ, 1 << 20);
    std::string text(5119, 't');
    io_printf(out.wfd, "%s", text.c_str());
    EXPECT_EQ(out.drain(), text);
    std::string more(5120, 't');
    EXPECT_EXIT(io_printf(out.wfd, "%s", more.c_str()), ::testing::ExitedWithCode(2),
        "io_printf\\(\\) was too long for the buffer.");
}

} // namespace

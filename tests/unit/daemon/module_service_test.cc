// The module service's helpers: connection slots, the pre-transfer command's
// verdict and output, the default group, log formats.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/module_service.h"

namespace {

std::string temp_dir_path()
{
    char tmpl[] = "/tmp/zelbo-unit-XXXXXX";
    return mkdtemp(tmpl);
}

TEST(ModuleService, ConnectionSlotsAreHeldPerProcessAndFreedAtItsEnd)
{
    std::string dir = temp_dir_path();
    std::string lock = dir + "/lock";
    // No limit: the lock file is never made.
    EXPECT_EQ(claim_connection_slot(lock.c_str(), 0), 1);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);

    // Two processes hold the two slots; a third finds none, with errno 0.
    pid_t holders[2];
    for (int i = 0; i < 2; i++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        holders[i] = fork();
        if (holders[i] == 0) {
            char c = (char)claim_connection_slot(lock.c_str(), 2);
            (void)!write(ready[1], &c, 1);
            pause();
            _exit(0);
        }
        char got = 0;
        ASSERT_EQ(read(ready[0], &got, 1), 1);
        EXPECT_EQ(got, 1);
        close(ready[0]);
        close(ready[1]);
    }
    auto claim_in_child = [&] {
        pid_t p = fork();
        if (p == 0) {
            int r = claim_connection_slot(lock.c_str(), 2);
            _exit(r == 1 ? 1 : errno == 0 ? 0 : 2);
        }
        int status;
        waitpid(p, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(claim_in_child(), 0);
    // The first holder ends: its slot is free again.
    int status;
    kill(holders[0], SIGKILL);
    waitpid(holders[0], &status, 0);
    EXPECT_EQ(claim_in_child(), 1);
    kill(holders[1], SIGKILL);
    waitpid(holders[1], &status, 0);

    // A lock file that cannot be made fails with errno set.
    errno = 0;
    EXPECT_EQ(claim_connection_slot((dir + "/no/such/lock").c_str(), 3), 0);
    EXPECT_EQ(errno, ENOENT);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Runs a shell command as the pre-transfer command process would, fed
// through finish_pre_exec; returns its verdict and what it was sent.
std::string pre_exec_verdict(const std::string& script, const char* request, char** early, char** argv)
{
    int req[2], out[2];
    if (pipe(req) || pipe(out))
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(req[1]);
        close(out[0]);
        dup2(req[0], 0);
        dup2(out[1], 1);
        execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(req[0]);
    close(out[1]);
    char* msg = finish_pre_exec(pid, req[1], out[0], request, early, argv);
    std::string text = msg ? msg : "(success)";
    free(msg);
    return text;
}

TEST(ModuleService, PreExecVerdictCarriesStatusAndOutput)
{
    // As in the program: a command that stops reading is no signal to us.
    signal(SIGPIPE, SIG_IGN);
    char w0[] = "vavoza", w1[] = "--server", w2[] = ".", w3[] = "mod/";
    char* argv[] = { w0, w1, w2, w3, nullptr };
    // What the command reads: the request, the words and an empty word.
    std::string seen = pre_exec_verdict("tr '\\0' '|'; exit 1", "mod/", nullptr, argv);
    EXPECT_EQ(seen, "pre-xfer exec returned failure (256):\nmod/|vavoza|--server|.|mod/||");
    seen = pre_exec_verdict("tr '\\0' '|'; exit 1", nullptr, nullptr, argv);
    EXPECT_EQ(seen, "pre-xfer exec returned failure (256):\n(NONE)|vavoza|--server|.|mod/||");
    // With protected arguments the second vector follows without its first word.
    char e0[] = "vavoza", e1[] = "-s";
    char* early[] = { e0, e1, nullptr };
    seen = pre_exec_verdict("tr '\\0' '|'; exit 1", "r", early, argv);
    EXPECT_EQ(seen, "pre-xfer exec returned failure (256):\nr|vavoza|-s|--server|.|mod/||");

    struct {
        std::string script, verdict;
    } cases[] = {
        { "cat >/dev/null; exit 0", "(success)" },
        { "cat >/dev/null; exit 3", "pre-xfer exec returned failure (768)\n" },
        { "cat >/dev/null; printf 'one\\r\\n'; exit 2", "pre-xfer exec returned failure (512):\none\n" },
        { "cat >/dev/null; kill -9 $$", "pre-xfer exec returned failure (9)\n" },
        // A command that never reads its input still gets its verdict.
        { "exit 0", "(success)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(pre_exec_verdict(c.script, "mod/", nullptr, argv), c.verdict) << c.script;

    // A chatty command is read to its end (it never fails on a closed pipe);
    // the first 5119 bytes are kept.
    seen = pre_exec_verdict("cat >/dev/null; head -c 300000 /dev/zero | tr '\\0' x; echo; exit 4", "mod/",
        nullptr, argv);
    std::string head = "pre-xfer exec returned failure (1024):\n";
    EXPECT_EQ(seen, head + std::string(PRE_EXEC_OUTPUT_SIZE - 1, 'x'));
}

TEST(ModuleService, DefaultGroupExistsOnThisSystem)
{
    const char* g = default_module_group();
    EXPECT_TRUE(strcmp(g, "nobody") == 0 || strcmp(g, "nogroup") == 0) << g;
    EXPECT_NE(getgrnam(g), nullptr) << g;
}

TEST(ModuleService, LogFormatEscapes)
{
    struct {
        const char* format;
        int has_i, has_o_or_i;
    } cases[] = {
        { "%o %h [%a] %m (%u) %f %l", 0, 1 },
        { "%i %n%L", 1, 1 },
        { "%-10i %n", 1, 1 },
        { "%'o", 0, 1 },
        { "%%i %%o %n", 0, 0 },
        { "%f %l", 0, 0 },
        { "", 0, 0 },
    };
    for (const auto& c : cases) {
        int has_i = -1, has_o_or_i = -1;
        scan_log_format(c.format, &has_i, &has_o_or_i);
        EXPECT_EQ(has_i, c.has_i) << c.format;
        EXPECT_EQ(has_o_or_i, c.has_o_or_i) << c.format;
    }
}

} // namespace

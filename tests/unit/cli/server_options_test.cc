// The server option list: whole client command lines are parsed and split as
// the client does, and the words built for the server are compared exactly.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../support/unit_support.h"
#include "cli/options.h"
#include "cli/remote_shell.h"
#include "cli/server_options.h"
#include "cli/startup.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/roles.h"

#include "cli_test_util.h"

namespace {

using words = std::vector<std::string>;

// The words server_options appends for "zelbo ARGS...", one a line; a null
// word shows as "<null>".
child_result server_words(const words& args)
{
    // Option errors end the process and parsing changes global settings, so each command line gets
    // its own child. The count n includes null words, which is why the loop runs by count and does
    // not stop at the first null.
    return run_in_child([&] {
        client_args ca;
        parse_and_classify(args, &ca);
        char* out[MAX_ARGS];
        int n = 0;
        server_options(out, &n);
        for (int i = 0; i < n; i++)
            printf("%s\n", out[i] ? out[i] : "<null>");
        fflush(stdout);
        _exit(0);
    });
}

std::string lines(const words& w)
{
    std::string s;
    for (auto& x : w)
        s += x + "\n";
    return s;
}

// Words are compared in order and in full, so a change in the order in which options are appended
// fails here even if the set stays the same. With -s a null follows the letter word: what stands
// before it goes on the remote command line, and what stands after it is left for
// send_protected_arg_list.
TEST(ServerOptions, WordsForCommandLines)
{
    // In this table the "i" after "e." appears only with recursion, and even then not with
    // --delete-after, --delete-delay or a pull with -m. Options go only to the side that needs
    // them: -K, -m, -O, -J, -y, -E and the deletion options are passed when the server receives,
    // -L and -k when it sends. That is why many options appear twice, once as a push and once as a
    // pull, with different words expected.
    struct {
        words args;
        // Some options are not passed on as typed. --max-delete=0 becomes -1, --append-verify
        // becomes --append twice, and --out-format=%n becomes --log-format=X, or nothing when -v
        // is given too. The suffix "~" is left out when no backup directory is named. A list named
        // h:list loses its host; a local list becomes "-" with --from0 on a pull and is not
        // mentioned on a push, where only -R remains of it.
        words expected;
    } cases[] = {
        // Pull and push of an archive with compression and deletion.
        { { "-avz", "--delete", "h:src", "dst" }, { "--server", "--sender", "-vlogDtprze.iLfx" } },
        { { "-avz", "--delete", "src", "h:dst" }, { "--server", "-vlogDtprze.iLfx", "--delete" } },
        { { "-av", "--delete-during", "src", "h:dst" },
            { "--server", "-vlogDtpre.iLfx", "--delete-during" } },
        { { "-a", "--delete-delay", "src", "h:dst" }, { "--server", "-logDtpre.iLfx", "--delete-delay" } },
        { { "-a", "--delete-after", "src", "h:dst" }, { "--server", "-logDtpre.iLfx", "--delete-after" } },
        // A receiver that prunes directories cannot take incremental lists.
        // Old protocols leave the capability group out.
        { { "--protocol=29", "-av", "h:src", "dst" }, { "--server", "--sender", "-vlogDtpr" } },
        { { "--protocol=30", "-r", "h:src", "dst" }, { "--server", "--sender", "-re.iLfx" } },
        { { "-n", "-r", "src", "h:dst" }, { "--server", "-nre.iLfx" } },
        { { "-s", "-r", "src", "h:dst" }, { "--server", "-sre.iLfx", "<null>" } },
        { { "-s", "-r", "--timeout=9", "src", "h:dst" },
            { "--server", "-sre.iLfx", "<null>", "--timeout=9" } },
        // Letters that only matter on one side.
        { { "-KmOJy", "-r", "src", "h:d" }, { "--server", "-KmOJyre.iLfx" } },
        { { "-KmOJy", "-r", "h:s", "d" }, { "--server", "--sender", "-re.Lfx" } },
        { { "-Lk", "h:s", "d" }, { "--server", "--sender", "-Lke.Lfx" } },
        { { "-Lk", "s", "h:d" }, { "--server", "-e.Lfx" } },
        { { "-E", "s", "h:d" }, { "--server", "-Ee.Lfx" } },
        { { "-E", "h:s", "d" }, { "--server", "--sender", "-e.Lfx" } },
        { { "-WHocCIRxxSu", "s", "h:d" }, { "--server", "-uWHocCIRxxSe.Lfx" } },
        // Directories without recursion.
        { { "-d", "--delete", "s", "h:d" }, { "--server", "-de.Lfx", "--no-r", "--delete" } },
        { { "-d", "--delete", "h:s", "d" }, { "--server", "--sender", "-de.Lfx" } },
        { { "--delete", "-r", "--no-r", "--dirs", "h:s", "d" }, { "--server", "--sender", "-de.Lfx" } },
        { { "h:s" }, { "--server", "--sender", "-de.Lfx" } },
        { { "--list-only", "-r", "h:s" }, { "--server", "--sender", "-re.iLfx", "--list-only" } },
        // Long options in their order.
        { { "-z", "--compress-level=3", "s", "h:d" }, { "--server", "-ze.Lfx", "--compress-level=3" } },
        { { "--devices", "s", "h:d" }, { "--server", "-De.Lfx", "--no-specials" } },
        { { "--specials", "s", "h:d" }, { "--server", "-e.Lfx", "--specials" } },
        { { "-B", "2048", "--timeout=30", "--bwlimit=100", "s", "h:d" },
            { "--server", "-e.Lfx", "-B2048", "--timeout=30", "--bwlimit=100" } },
        { { "-b", "--backup-dir=bk", "s", "h:d" }, { "--server", "-be.Lfx", "--backup-dir", "bk" } },
        { { "-b", "--suffix=.old", "s", "h:d" }, { "--server", "-be.Lfx", "--suffix=.old" } },
        { { "-b", "--suffix=~", "s", "h:d" }, { "--server", "-be.Lfx" } },
        { { "-i", "s", "h:d" }, { "--server", "-e.Lfx", "--log-format=%i" } },
        { { "--out-format=%n", "s", "h:d" }, { "--server", "-e.Lfx", "--log-format=X" } },
        { { "-v", "--out-format=%n", "s", "h:d" }, { "--server", "-ve.Lfx" } },
        { { "--out-format=%o", "s", "h:d" }, { "--server", "-e.Lfx", "--log-format=%o" } },
        { { "-i", "h:s", "d" }, { "--server", "--sender", "-e.Lfx" } },
        { { "--max-delete=0", "-r", "--delete", "s", "h:d" },
            { "--server", "-re.iLfx", "--max-delete=-1", "--delete" } },
        { { "--max-delete=5", "s", "h:d" }, { "--server", "-e.Lfx", "--max-delete=5" } },
        { { "--max-delete=5", "h:s", "d" }, { "--server", "--sender", "-e.Lfx" } },
        { { "--min-size=1k", "--max-size=2M", "s", "h:d" },
            { "--server", "-e.Lfx", "--min-size", "1k", "--max-size", "2M" } },
        { { "-r", "--delete-excluded", "--force", "--size-only", "--stats", "s", "h:d" },
            { "--server", "-re.iLfx", "--delete-excluded", "--force", "--size-only", "--stats" } },
        { { "--skip-compress=gz/jpg", "h:s", "d" },
            { "--server", "--sender", "-e.Lfx", "--skip-compress=gz/jpg" } },
        { { "--delete-missing-args", "s", "h:d" }, { "--server", "-e.Lfx", "--delete-missing-args" } },
        { { "--ignore-missing-args", "h:s", "d" },
            { "--server", "--sender", "-e.Lfx", "--ignore-missing-args" } },
        { { "--ignore-missing-args", "s", "h:d" }, { "--server", "-e.Lfx" } },
        { { "--modify-window=2", "--checksum-seed=7", "s", "h:d" },
            { "--server", "-e.Lfx", "--modify-window=2", "--checksum-seed=7" } },
        // Only the default partial directory object is implied on the server.
        { { "--delay-updates", "s", "h:d" }, { "--server", "-e.Lfx", "--delay-updates" } },
        { { "--partial-dir=.~tmp~", "--delay-updates", "s", "h:d" },
            { "--server", "-e.Lfx", "--partial-dir", ".~tmp~", "--delay-updates" } },
        { { "--partial", "s", "h:d" }, { "--server", "-e.Lfx", "--partial" } },
        { { "--partial", "h:s", "d" }, { "--server", "--sender", "-e.Lfx" } },
        { { "--ignore-errors", "--copy-unsafe-links", "--safe-links", "--numeric-ids", "s", "h:d" },
            { "--server", "-e.Lfx", "--ignore-errors", "--copy-unsafe-links", "--safe-links",
                "--numeric-ids" } },
        { { "--existing", "--ignore-existing", "-T", "/t", "--link-dest=/l", "s", "h:d" },
            { "--server", "-e.Lfx", "--ignore-existing", "--existing", "--temp-dir", "/t", "--link-dest",
                "/l" } },
        { { "--append-verify", "s", "h:d" }, { "--server", "-e.Lfx", "--append", "--append" } },
        { { "--append", "s", "h:d" }, { "--server", "-e.Lfx", "--append" } },
        { { "--inplace", "s", "h:d" }, { "--server", "-e.Lfx", "--inplace" } },
        { { "--files-from=h:list", "-0", "s", "h:d" },
            { "--server", "-Re.Lfx", "--files-from", "list", "--from0" } },
        { { "--files-from=h:list", "--no-relative", "s", "h:d" },
            { "--server", "-e.Lfx", "--files-from", "list", "--no-relative" } },
        { { "--files-from=/dev/null", "h:s", "d" },
            { "--server", "--sender", "-Re.Lfx", "--files-from=-", "--from0" } },
        { { "--files-from=/dev/null", "s", "h:d" }, { "--server", "-Re.Lfx" } },
        { { "-R", "--no-implied-dirs", "s", "h:d" }, { "--server", "-Re.Lfx", "--no-implied-dirs" } },
        { { "-R", "--no-implied-dirs", "--protocol=29", "s", "h:d" }, { "--server", "-R" } },
        { { "-R", "--no-implied-dirs", "--protocol=29", "h:s", "d" },
            { "--server", "--sender", "-R", "--no-implied-dirs" } },
        { { "--remove-source-files", "s", "h:d" }, { "--server", "-e.Lfx", "--remove-source-files" } },
        { { "--remove-sent-files", "s", "h:d" }, { "--server", "-e.Lfx", "--remove-sent-files" } },
        { { "--preallocate", "s", "h:d" }, { "--server", "-e.Lfx", "--preallocate" } },
        { { "--new-compress", "s", "h:d" }, { "--server", "-e.Lfx", "--new-compress" } },
        { { "-M--numeric-ids", "-M", "--no-motd", "s", "h:d" },
            { "--server", "-e.Lfx", "--numeric-ids", "--no-motd" } },
        // A daemon over the remote shell gets its real list later.
        { { "-e", "ssh", "-av", "s", "h::mod/d" }, { "--server", "--daemon" } },
    };
    for (auto& c : cases) {
        std::string cmd;
        for (auto& a : c.args)
            cmd += a + " ";
        child_result r = server_words(c.args);
        EXPECT_EQ(r.exit_status, 0) << cmd << r.err;
        EXPECT_EQ(r.out, lines(c.expected)) << cmd;
    }
}

TEST(ServerOptions, LetterWordOverflowIsFatal)
{
    // Protocol 29 leaves out the capability group, so the letter word holds nothing but the dash
    // and one "v" for each -v. With 62 of them it is 63 characters long and still fits.
    words args = { "--protocol=29" };
    for (int i = 0; i < 62; i++)
        args.push_back("-v");
    args.push_back("s");
    args.push_back("h:d");
    child_result r = server_words(args); // "-" and 62 letters fit
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The 63rd letter makes the word 64 characters long, which ends the process with status 22,
    // unlike the status 1 for too many remote options below.
    args.insert(args.begin() + 1, "-v");
    r = server_words(args);
    EXPECT_EQ(r.exit_status, 22);
    EXPECT_EQ(r.err.rfind("argstr overflow in server_options().\nzelbo error: ", 0), 0u) << r.err;
}

TEST(ServerOptions, TooManyRemoteOptions)
{
    // Each -M passes its option to the server as a word of its own. Repeats are neither merged nor
    // dropped, so the same option can be used to fill the list up to its limit.
    words args;
    for (int i = 0; i < 138; i++)
        args.push_back("-M--numeric-ids");
    args.push_back("s");
    args.push_back("h:d");
    // "--server", the letter word and 138 remote options make 140 words.
    child_result r = server_words(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // This makes 139 remote options and 141 words in all, one more than is accepted.
    args.insert(args.begin(), "-M--numeric-ids");
    r = server_words(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("too many remote options specified.\nzelbo error: ", 0), 0u) << r.err;
}

TEST(ServerOptions, ProtectedArgumentsOnTheWire)
{
    int fds[2];
    // The whole list is written before anything is read. That works without a second process
    // because its 27 bytes fit easily into the pipe's buffer.
    ASSERT_EQ(pipe(fds), 0);
    // The null at index 5 divides the list: the words before it belong to the remote command line
    // and are not sent, those after it go through the pipe. The null at the end closes the second
    // part. The array must be writable, because the dividing null is overwritten.
    char* args[] = { (char*)"ssh", (char*)"h", (char*)"zelbo", (char*)"--server", (char*)"-s", nullptr,
        (char*)"--timeout=5", (char*)".", (char*)"", (char*)"a b", nullptr };
    send_protected_arg_list(fds[1], args);
    // While a writing end is open, read would wait for more data and not return 0, so the loop
    // below would not end.
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(fds[0]);
    using namespace std::string_literals;
    // An empty word is sent as ".", since an empty string, the second null in a row, marks the end
    // of the list. "a b" goes as it is, without quoting, because no shell splits it on this path.
    EXPECT_EQ(got, "zelbo\0--timeout=5\0.\0.\0a b\0\0"s);
    // The first word sent is the program name, which the call stores in the slot that held the
    // dividing null.
    EXPECT_STREQ(args[5], "zelbo");
}

} // namespace

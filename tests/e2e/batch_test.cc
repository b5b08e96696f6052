// Batch files: a local copy, a push or a pull recorded with --write-batch (or
// only recorded with --only-write-batch), replayed with --read-batch and with
// the NAME.sh script into another copy of the old tree, and the safe ways the
// two files are created.
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// Text that compresses and repeats, so that a changed copy is sent as
// matched blocks and deflated literal data that refers back to them.
std::string words(size_t count, unsigned seed)
{
    static const char* const w[] = { "alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf " };
    std::string p = pattern(count, seed), s;
    for (size_t i = 0; i < count; i++)
        s += w[(unsigned char)p[i] % 7];
    return s;
}

// The old tree that each destination starts as, and the new source.
void make_trees(const std::string& src, const std::string& old)
{
    make_tree(old, "f keep.txt same\nf sub/old.txt old text\nt sub/old.txt 1000000\nt keep.txt 1000000\n");
    std::string big = words(60000, 1);
    write_file(old + "/big", big);
    for (size_t off = 1000; off + 40 < big.size(); off += 25000)
        big.replace(off, 40, std::string(40, 'Z'));
    make_tree(
        src, "f keep.txt same\nf sub/old.txt new text\nf new.txt fresh\nf skip.o object\nl ln keep.txt\n");
    write_file(src + "/big", big);
    make_tree(src, "t big 2000000\nt keep.txt 1000000\n");
    make_tree(old, "t big 1000000\n");
}

void copy_tree(const std::string& from, const std::string& to)
{
    ASSERT_EQ(run_program("/bin/cp", { "-a", from, to }).code, 0);
}

const int compared = TREE_CONTENT | TREE_MODE | TREE_MTIME;

TEST(Batch, RecordedTransferReplaysIntoAnotherCopyOfTheOldTree)
{
    scratch_dir d;
    const std::string src = d.path + "/src", old = d.path + "/old";
    make_trees(src, old);
    for (const transfer_way& w : transfer_ways) {
        for (const char* proto : { "31", "30", "29" }) {
            for (const char* z : { "", "-z", "-zz" }) {
                std::string tag = std::string(w.name) + "-" + proto + z;
                SCOPED_TRACE(tag);
                const std::string batch = d.path + "/b" + tag;
                const std::string dst = d.path + "/dst" + tag, again = d.path + "/again" + tag,
                                  by_script = d.path + "/script" + tag;
                copy_tree(old, dst);
                copy_tree(old, again);
                copy_tree(old, by_script);
                std::vector<std::string> opts = { "-a", "--no-whole-file", "--exclude=*.o",
                    std::string("--protocol=") + proto, "--write-batch=" + batch };
                if (*z)
                    opts.push_back(z);
                run_result r = run_zelbo(transfer_args(d, w, opts, src, dst));
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_FALSE(exists(dst + "/skip.o"));
                EXPECT_EQ(read_file(dst + "/big"), read_file(src + "/big"));

                // The bits of the batch give -z back; -zz is given again, as
                // the script does.
                std::vector<std::string> replay = { "-a", "--read-batch=" + batch, again };
                if (std::string(z) == "-zz")
                    replay.insert(replay.begin(), "-zz");
                r = run_zelbo(replay, {}, "", 60);
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(compare_trees(dst, again, compared), "");

                r = run_program("/bin/sh", { batch + ".sh", by_script }, {}, "", 60);
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(compare_trees(dst, by_script, compared), "");
            }
        }
    }
}

TEST(Batch, OnlyWriteBatchLeavesTheDestinationUntouched)
{
    scratch_dir d;
    const std::string src = d.path + "/src", old = d.path + "/old";
    make_trees(src, old);
    for (const transfer_way& w : transfer_ways) {
        SCOPED_TRACE(w.name);
        const std::string batch = d.path + "/b-" + w.name;
        const std::string dst = d.path + "/dst-" + w.name, replayed = d.path + "/replayed-" + w.name;
        copy_tree(old, dst);
        copy_tree(old, replayed);
        run_result r = run_zelbo(transfer_args(d, w, { "-a", "--only-write-batch=" + batch }, src, dst));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(old, dst, TREE_ALL), "");
        EXPECT_TRUE(exists(batch + ".sh"));

        // Replayed from standard input.
        r = run_program("/bin/sh",
            { "-c", std::string(zelbo_binary()) + " -a --read-batch=- " + replayed + " <" + batch }, {}, "",
            60);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, replayed, compared), "");
    }
}

// A replay whose output reader goes away ends at once with the write error:
// the receiver has no peer to wait for, only the recorded file.
TEST(Batch, ReplayWhoseOutputIsClosedEndsWithoutWaiting)
{
    scratch_dir d;
    const std::string src = d.path + "/src", batch = d.path + "/b", replayed = d.path + "/replayed";
    make_tree(src, "f a one\nf b two\nf c three\n");
    run_result r = run_zelbo({ "-r", "--only-write-batch=" + batch, src + "/", d.path + "/dst" });
    ASSERT_EQ(r.code, 0) << r.err;
    // Standard output is a pipe whose reader is already gone, so the first
    // item line meets a broken pipe.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const std::string err_path = d.path + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(p[1], 1);
        dup2(err, 2);
        execl(zelbo_binary(), zelbo_binary(), "-r", "-i", ("--read-batch=" + batch).c_str(), replayed.c_str(),
            (char*)nullptr);
        _exit(127);
    }
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    r.err = read_file(err_path);
    ASSERT_TRUE(WIFEXITED(status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(status), 13) << r.err;
    EXPECT_EQ(r.err.find("io timeout"), std::string::npos) << r.err;
}

// A recording whose stream is read the wrong way (a protocol-28 batch made
// with -z, which does not record that, replayed without -z) runs past its
// end: the replay fails instead of waiting for input that cannot come.
TEST(Batch, ReplayReadingPastTheRecordingsEndFails)
{
    scratch_dir d;
    const std::string src = d.path + "/src", batch = d.path + "/b";
    make_tree(src, "");
    for (const char* name : { "f1", "f2", "f3" })
        write_file(src + "/" + name, pattern(100000, name[1]));
    run_result r
        = run_zelbo({ "-a", "-z", "--protocol=28", "--write-batch=" + batch, src + "/", d.path + "/dst" });
    ASSERT_EQ(r.code, 0) << r.err;
    r = run_zelbo({ "-a", "--read-batch=" + batch, d.path + "/replayed" }, {}, "", 60);
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.code, 12) << r.err;
    r = run_zelbo({ "-a", "-z", "--read-batch=" + batch, d.path + "/again" }, {}, "", 60);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, d.path + "/again", TREE_CONTENT), "");
}

TEST(Batch, ScriptCarriesOptionsRulesAndTheDestination)
{
    scratch_dir d;
    const std::string src = d.path + "/src", old = d.path + "/old";
    make_trees(src, old);
    const std::string rsh = write_stand_in_rsh(d);
    const std::string batch = d.path + "/b1", dst = d.path + "/it's dst";
    copy_tree(old, dst);
    run_result r = run_zelbo({ "--write-batch=" + batch, "--exclude=*.o", "--exclude", "new.txt", "-a", "-e",
        rsh, "--zelbo-path=" + std::string(zelbo_binary()), src + "/", "host:" + dst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(batch + ".sh"),
        std::string(zelbo_binary()) + " --filter=._- --read-batch=" + batch + " -a -e " + rsh
            + " --zelbo-path=" + zelbo_binary() + " ${1:-'" + d.path
            + "/it'\\''s dst'} <<'#E#'\n- *.o\n- new.txt\n#E#\n");
    struct stat st;
    ASSERT_EQ(stat((batch + ".sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(batch.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The quoted default destination reaches the program unchanged.
    const std::string again = d.path + "/it's dst";
    ASSERT_EQ(run_program("/bin/rm", { "-rf", again }).code, 0);
    copy_tree(old, again);
    r = run_program("/bin/sh", { batch + ".sh" }, {}, "", 60);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(again + "/big"), read_file(src + "/big"));
    EXPECT_FALSE(exists(again + "/new.txt"));
}

// Names are read NUL-separated under --from0, but a here-document cannot
// carry a NUL: the rules go one a line and the script leaves --from0 out.
TEST(Batch, From0RulesAreWrittenOneALine)
{
    scratch_dir d;
    const std::string src = d.path + "/src", old = d.path + "/old";
    make_trees(src, old);
    write_file(d.path + "/rules", std::string("*.o\0new.txt\0", 12));
    for (const char* from0 : { "--from0", "-0a" }) {
        SCOPED_TRACE(from0);
        const std::string tag = from0[1] == '-' ? "long" : "short";
        const std::string batch = d.path + "/b" + tag, dst = d.path + "/dst" + tag,
                          again = d.path + "/again" + tag;
        copy_tree(old, dst);
        copy_tree(old, again);
        std::vector<std::string> args = { "-a", from0, "--exclude-from=" + d.path + "/rules",
            "--write-batch=" + batch, src + "/", dst };
        run_result r = run_zelbo(args);
        ASSERT_EQ(r.code, 0) << r.err;
        std::string script = read_file(batch + ".sh");
        EXPECT_EQ(script.find('\0'), std::string::npos);
        EXPECT_EQ(script.find("from0"), std::string::npos) << script;
        EXPECT_EQ(script.find(" -0"), std::string::npos) << script;
        EXPECT_NE(script.find("<<'#E#'\n- *.o\n- new.txt\n#E#\n"), std::string::npos) << script;

        r = run_program("/bin/sh", { batch + ".sh", again }, {}, "", 60);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(dst, again, compared), "");
        EXPECT_FALSE(exists(again + "/new.txt"));
    }
}

// A replay into a tree that is not a copy of the recorded run's old tree
// cannot rebuild every file: it says which, ends with code 23, and does not
// wait for a resend that the batch does not hold.
TEST(Batch, ReplayIntoAnotherTreeReportsWhatItCouldNotUpdate)
{
    scratch_dir d;
    const std::string src = d.path + "/src", old = d.path + "/old";
    make_trees(src, old);
    for (const char* ir : { "--inc-recursive", "--no-inc-recursive" }) {
        SCOPED_TRACE(ir);
        const std::string tag = ir;
        const std::string batch = d.path + "/b" + tag, dst = d.path + "/dst" + tag;
        copy_tree(old, dst);
        run_result r = run_zelbo({ "-a", ir, "--no-whole-file", "--write-batch=" + batch, src + "/", dst });
        ASSERT_EQ(r.code, 0) << r.err;
        struct {
            const char* what;
            const char* tree; // the tree replayed into, made from old
            const char* message;
        } cases[] = {
            // The delta is applied to another basis and fails its check.
            { "other basis", "f big other content\nt big 1000000\n",
                "(No batched update for resend of \"big\")\n" },
            // A file the recording found up to date differs here.
            { "file not in batch", "f keep.txt changed\nt keep.txt 1000000\n",
                "(No batched update for \"keep.txt\")\n" },
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string other = d.path + "/other" + tag + c.what;
            copy_tree(old, other);
            make_tree(other, c.tree);
            r = run_zelbo({ "-a", ir, "--read-batch=" + batch, other }, {}, "", 60);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.code, 23) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

// A line break in a rule would end the here-document early and run the rest
// of the rule as shell commands.
TEST(Batch, RuleWithALineBreakIsRefused)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f a hello\n");
    std::string rules = "x\n#E#\ntouch " + d.path + "/ran";
    write_file(d.path + "/rules", rules + std::string(1, '\0'));
    const std::string batch = d.path + "/b";
    run_result r = run_zelbo({ "-r", "-0", "--exclude-from=" + d.path + "/rules", "--write-batch=" + batch,
        d.path + "/src/", d.path + "/dst" });
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("a filter rule that holds a line break cannot be written to \"" + batch + ".sh\"\n"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(batch + ".sh"));
    EXPECT_FALSE(exists(batch));
    EXPECT_FALSE(exists(d.path + "/dst"));
    EXPECT_FALSE(exists(d.path + "/ran"));
}

TEST(Batch, FilesAreNotWrittenThroughSymlinksAndGetOwnerOnlyModes)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f a hello\nf target precious\n");
    const std::string target = d.path + "/src/target";
    struct {
        const char* what;
        std::string link; // made a symbolic link to target
        int code;
        std::string message;
    } cases[] = {
        { "script", d.path + "/b.sh", 3, "Batch file \"" + d.path + "/b.sh\" open error: " },
        { "data file", d.path + "/b", 11, "Batch file \"" + d.path + "/b\" open error: " },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((d.path + "/b").c_str());
        unlink((d.path + "/b.sh").c_str());
        ASSERT_EQ(symlink(target.c_str(), c.link.c_str()), 0);
        run_result r
            = run_zelbo({ "-r", "--write-batch=" + d.path + "/b", d.path + "/src/", d.path + "/dst" });
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(target), "precious");
        EXPECT_FALSE(exists(d.path + "/dst"));
    }

    // Files already there with looser modes are tightened.
    unlink((d.path + "/b").c_str());
    unlink((d.path + "/b.sh").c_str());
    write_file(d.path + "/b", "old");
    write_file(d.path + "/b.sh", "old");
    chmod((d.path + "/b").c_str(), 0666);
    chmod((d.path + "/b.sh").c_str(), 0777);
    run_result r = run_zelbo({ "-r", "--write-batch=" + d.path + "/b", d.path + "/src/", d.path + "/dst" });
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((d.path + "/b.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((d.path + "/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Batch, PullThroughOpenSshReplays)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    const std::string src = d.path + "/src", old = d.path + "/old";
    make_trees(src, old);
    const std::string dst = d.path + "/dst", again = d.path + "/again", batch = d.path + "/b";
    copy_tree(old, dst);
    copy_tree(old, again);
    run_result r = run_zelbo({ "-az", "--write-batch=" + batch, "-e", sshd.rsh(),
        "--zelbo-path=" + std::string(zelbo_binary()), "127.0.0.1:" + src + "/", dst });
    ASSERT_EQ(r.code, 0) << r.err;
    r = run_program("/bin/sh", { batch + ".sh", again }, {}, "", 60);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, again, compared), "");
}

} // namespace

/*
 * Runs the path, copy, rename, time, logging, descriptor, fork and lock helpers on real files in a
 * scratch directory, then checks both what they return and what is left on disk. Failures are
 * staged with guarded_inject: its third argument is how many calls fail, the optional fourth how
 * many pass first. Injected faults, dry_run, rename_counter, mtime_set_step and the level tables
 * outlive a single call, so the order of steps inside a test matters. Where a helper prints,
 * OutputCapture diverts stdout and stderr to a temporary file so that the text can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/paths.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "support/unit_support.h"
#include "transfer/finish.h"

namespace {


// Leaves out the two dot entries and sorts the rest, so a test can compare a whole directory with
// a literal list and notice leftover temporary files. A directory that cannot be opened gives the
// same empty list as an empty one.
std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Collects what the process writes to stdout and stderr meanwhile.
class OutputCapture {
public:
    OutputCapture()
    {
        // Text still buffered from before the capture would otherwise be flushed into the file
        // later.
        fflush(stdout);
        fflush(stderr);
        file_ = tmpfile();
        // The duplicates keep the original targets open while 1 and 2 point at the file, so that
        // finish() can put them back.
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        // Both descriptors share one file offset, so stdout and stderr text line up one after the
        // other instead of overwriting each other.
        dup2(fileno(file_), 1);
        dup2(fileno(file_), 2);
    }
    // Call this once per object. No destructor restores the descriptors, and the call closes
    // everything a second one would need. An expectation that fails before it is reported into the
    // captured text.
    std::string finish()
    {
        // Flush while 1 and 2 still lead to the file, or the tail of the text would go to the real
        // output.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        std::string out;
        // The writes left the shared offset at the end of the file.
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        fclose(file_);
        return out;
    }

private:
    FILE* file_;
    int saved_out_, saved_err_;
};

class FileUtilTest : public scratch_cwd_test {};

// The result is the number of directories made, 0 when all were there, or the complement of that
// number on failure. The path is passed as a writable array, and the string checks demand that its
// text is whole again afterwards.
TEST_F(FileUtilTest, MakePathDirsCountsWhatItMade)
{
    char p1[] = "a/b/c";
    EXPECT_EQ(make_path_dirs(p1, 0), 3);
    EXPECT_STREQ(p1, "a/b/c");
    EXPECT_TRUE(exists("a/b/c"));

    ASSERT_EQ(system("rm -rf a/b/c"), 0);
    char p2[] = "a/b/c";
    // a and a/b are still there, so just c is counted.
    EXPECT_EQ(make_path_dirs(p2, 0), 1);
    char p3[] = "a/b/c";
    EXPECT_EQ(make_path_dirs(p3, 0), 0); // all there

    write_file("plain", "x");
    char p4[] = "plain/b/c";
    // A regular file cannot be a parent. Nothing was made before the failure, and ~0 is -1.
    EXPECT_EQ(make_path_dirs(p4, 0), -1);

    char p5[] = "file";
    // The flag treats the last element as a file name; with no directory part in front of it
    // nothing is left to make.
    EXPECT_EQ(make_path_dirs(p5, MKPATH_DROP_NAME), 0);
    EXPECT_FALSE(exists("file"));
    char p6[] = "./x//y/file";
    // The leading "." and the doubled slash add nothing to the count: x and x/y are the two.
    EXPECT_EQ(make_path_dirs(p6, MKPATH_DROP_NAME), 2);
    EXPECT_STREQ(p6, "./x//y/file");
    EXPECT_TRUE(exists("x/y"));
    EXPECT_FALSE(exists("x/y/file"));

    std::string abs = top + "/abs/one/";
    // top exists already and the trailing slash adds no element, which leaves abs and abs/one.
    EXPECT_EQ(make_path_dirs(abs.data(), 0), 2);
    EXPECT_TRUE(exists(top + "/abs/one"));
    char skipped[] = "///s1/s2"; // made relative to the current directory
    EXPECT_EQ(make_path_dirs(skipped, MKPATH_SKIP_SLASH), 2);
    EXPECT_STREQ(skipped, "///s1/s2");
    EXPECT_TRUE(exists("s1/s2"));

    // A failure half way down is the complement of what was made before it.
    ASSERT_EQ(mkdir("m", 0755), 0);
    // Upwards: m/n/o/p and m/n/o fail with ENOENT, m/n is made; then m/n/o fails.
    guarded_inject(GUARD_OP_MKDIR, EACCES, 1, 3);
    char p7[] = "m/n/o/p";
    // ~1 is -2, so a failure after one directory differs from -1, where none was made.
    EXPECT_EQ(make_path_dirs(p7, 0), ~1);
    EXPECT_TRUE(exists("m/n"));
    EXPECT_FALSE(exists("m/n/o"));
}

TEST_F(FileUtilTest, MakePathDirsTrialRunReportsWhatARealRunWould)
{
    write_file("plain", "x");
    ASSERT_EQ(mkdir("have", 0755), 0);
    // One table serves both loops, so a trial run and a real run are held to the same numbers.
    const struct {
        const char* path;
        int flags;
        int ret;
    } cases[] = {
        { "new/b/c", 0, 3 },
        { "have/b/c", 0, 2 },
        { "have", 0, 0 },
        { "plain/b", 0, -1 },
        { "plain", 0, 0 }, // mkdir says EEXIST for any entry
        { "have/x/file", MKPATH_DROP_NAME, 1 },
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        dry_run = 1;
        EXPECT_EQ(make_path_dirs(p.data(), c.flags), c.ret) << c.path;
        dry_run = 0;
    }
    // Just the two entries from the setup: the trial runs counted directories without making them.
    EXPECT_EQ(list_dir("."), (std::vector<std::string> { "have", "plain" }));
    EXPECT_TRUE(list_dir("have").empty());
    // The same table made for real gives the same numbers.
    for (const auto& c : cases) {
        if (c.ret == 3)
            continue; // would create "new", checked above
        // Room enough for the short paths of the table; a longer case needs a larger buffer.
        char copy[64];
        strcpy(copy, c.path);
        EXPECT_EQ(make_path_dirs(copy, c.flags), c.ret) << c.path;
        // Empties have again, so that each case starts from the state its count assumes.
        ASSERT_EQ(system("rm -rf have/b have/x"), 0);
    }
}

// Covers both ways to name the target. With -1 the copy makes the file itself and replaces
// whatever holds the name; with a descriptor it writes there and closes it.
TEST_F(FileUtilTest, CopyFileCopiesAndCreatesExclusively)
{
    std::string data(20000, 'd');
    // A running alphabet instead of one repeated letter lets the comparison notice blocks that
    // land in the wrong order.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i % 26);
    write_file("src", data, 0755);
    write_file("victim", "untouched");
    ASSERT_EQ(symlink("victim", "dst"), 0); // a link where the copy goes
    EXPECT_EQ(copy_file("src", "dst", -1, 0754), 0);
    struct stat st;
    ASSERT_EQ(lstat("dst", &st), 0);
    // The link itself was replaced; had it been followed, victim would hold the data.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Of the requested 0754 just the owner bits are kept: 0754 & 0700 is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file("dst"), data);
    EXPECT_EQ(read_file("victim"), "untouched");
    EXPECT_EQ(list_dir("."), (std::vector<std::string> { "dst", "src", "victim" }));

    int ofd = open("given", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(ofd, 0);
    EXPECT_EQ(copy_file("src", "given", ofd, 0644), 0);
    EXPECT_EQ(read_file("given"), data);
    EXPECT_EQ(fcntl(ofd, F_GETFD), -1); // closed by the copy
}

// An existing target must keep its old contents until the copy is complete, and a failure must
// leave no extra file. Each fault lets one call pass and fails the second, so some data has
// already moved when the copy breaks off.
TEST_F(FileUtilTest, FailedCopyNeverLeavesATruncatedFile)
{
    // Large enough that the copy needs a second read and a second write; with a single one the
    // fault would not fire.
    std::string data(30000, 'n');
    write_file("src", data);
    write_file("dst", "old contents");
    const struct {
        int op;
        int err;
        const char* word;
    } faults[] = { { GUARD_OP_WRITE, ENOSPC, "write " }, { GUARD_OP_READ, EIO, "read " } };
    for (const auto& f : faults) {
        guarded_inject(f.op, f.err, 1, 1);
        OutputCapture cap;
        errno = 0;
        int ret = copy_file("src", "dst", -1, 0644);
        // Saved before finish(), whose stdio and close calls may change errno.
        int e = errno;
        std::string out = cap.finish();
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(e, f.err);
        EXPECT_NE(out.find(f.word), std::string::npos) << out;
        EXPECT_NE(out.find(strerror(f.err)), std::string::npos) << out;
        EXPECT_EQ(read_file("dst"), "old contents");
        EXPECT_EQ(list_dir("."), (std::vector<std::string> { "dst", "src" }));
    }

    // Nothing at the final name before: nothing there after a failure.
    guarded_inject(GUARD_OP_WRITE, ENOSPC, 1, 2);
    OutputCapture cap;
    EXPECT_EQ(copy_file("src", "fresh", -1, 0644), -1);
    // The text is not needed, but stdout and stderr have to be back in place before cap2 saves
    // them.
    cap.finish();
    EXPECT_FALSE(exists("fresh"));
    EXPECT_EQ(list_dir("."), (std::vector<std::string> { "dst", "src" }));

    // A missing source is logged as an open failure.
    OutputCapture cap2;
    errno = 0;
    EXPECT_EQ(copy_file("missing", "dst", -1, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string out = cap2.finish();
    // The beginning and the end of the quoted name are matched separately, so a directory in front
    // of it does not matter.
    EXPECT_NE(out.find("open \""), std::string::npos) << out;
    EXPECT_NE(out.find("missing\""), std::string::npos) << out;
}

// When unlink reports ETXTBSY, the file is renamed to .zelboNNN in its own directory instead, and
// the call still succeeds.
TEST_F(FileUtilTest, BusyFileIsMovedAsideWithACounter)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/prog", "busy");
    write_file("d/.zelbo001", "earlier");
    guarded_inject(GUARD_OP_UNLINK, ETXTBSY, 1);
    EXPECT_EQ(unlink_busy_safe("d/prog"), 0);
    EXPECT_FALSE(exists("d/prog"));
    EXPECT_EQ(read_file("d/.zelbo002"), "busy");
    EXPECT_EQ(read_file("d/.zelbo001"), "earlier");
    // The counter holds the next number to try: 001 was taken, 002 was used, 3 comes next. It is
    // shared between directories, which is why the next file, in another directory, becomes
    // .zelbo003.
    EXPECT_EQ(rename_counter, 3);

    write_file("next", "again");
    guarded_inject(GUARD_OP_UNLINK, ETXTBSY, 1);
    // Turns on the message about the renaming; the level goes back to 0 after the capture.
    info_levels[INFO_MISC] = 1;
    OutputCapture cap;
    EXPECT_EQ(unlink_busy_safe("next"), 0);
    std::string out = cap.finish();
    info_levels[INFO_MISC] = 0;
    EXPECT_EQ(read_file(".zelbo003"), "again");
    EXPECT_NE(out.find("renaming "), std::string::npos);
    EXPECT_NE(out.find(" to .zelbo003 because of text busy\n"), std::string::npos) << out;

    // The counter wraps after 999.
    rename_counter = 999;
    write_file("w", "w");
    guarded_inject(GUARD_OP_UNLINK, ETXTBSY, 1);
    EXPECT_EQ(unlink_busy_safe("w"), 0);
    EXPECT_TRUE(exists(".zelbo999"));
    // After 999 the count goes on with 1, which keeps the names at three digits.
    EXPECT_EQ(rename_counter, 1);

    // A failed busy rename reports ETXTBSY.
    guarded_inject(GUARD_OP_UNLINK, ETXTBSY, 1);
    errno = 0;
    // The rename aside finds no such file either, but the caller sees the error of the unlink, not
    // ENOENT from the rename.
    EXPECT_EQ(unlink_busy_safe("absent"), -1);
    EXPECT_EQ(errno, ETXTBSY);
    // Other results come back unchanged.
    errno = 0;
    // The injected fault is used up, so this is the answer of a real unlink.
    EXPECT_EQ(unlink_busy_safe("absent"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// EXDEV turns the rename into a copy. The result is 1 when the copy worked and the source was
// removed, and -2 when the copy failed.
TEST_F(FileUtilTest, RenameRobustlyAcrossDevicesCopiesIntoThePartialDir)
{
    partial_dir = (char*)".~tmp~";
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("tmpfile", "payload");
    char* partial = partial_dir_path("d/f");
    // The test never creates d/.~tmp~ itself, yet the copy must arrive there.
    ASSERT_NE(partial, nullptr);
    guarded_inject(GUARD_OP_RENAME, EXDEV, 1);
    EXPECT_EQ(rename_robustly("tmpfile", "d/f", partial, 0644), 1);
    EXPECT_FALSE(exists("tmpfile"));
    // With a partial path the data stops there: the final name is not filled by this call.
    EXPECT_FALSE(exists("d/f"));
    EXPECT_EQ(read_file("d/.~tmp~/f"), "payload");
    EXPECT_EQ(list_dir("d/.~tmp~"), (std::vector<std::string> { "f" }));

    write_file("tmp2", "second");
    guarded_inject(GUARD_OP_RENAME, EXDEV, 1);
    // Without a partial path the copy goes straight to the final name.
    EXPECT_EQ(rename_robustly("tmp2", "d/g", nullptr, 0600), 1);
    EXPECT_EQ(read_file("d/g"), "second");
    EXPECT_FALSE(exists("tmp2"));

    // A failed copy: the source stays and nothing appears under the name.
    write_file("tmp3", std::string(20000, 'x'));
    // Two faults are armed together: the rename is refused as cross-device, then the second write
    // of the copy fails.
    guarded_inject(GUARD_OP_RENAME, EXDEV, 1);
    guarded_inject(GUARD_OP_WRITE, ENOSPC, 1, 1);
    OutputCapture cap;
    EXPECT_EQ(rename_robustly("tmp3", "d/h", nullptr, 0600), -2);
    cap.finish();
    EXPECT_TRUE(exists("tmp3"));
    // Both entries come from the two successful cases; h and temporary files are absent.
    EXPECT_EQ(list_dir("d"), (std::vector<std::string> { ".~tmp~", "g" }));
}

// A rename refused with ETXTBSY clears the target out of the way and is tried again. The old
// target is unlinked or, if that is busy too, moved aside under a counter name.
TEST_F(FileUtilTest, RenameRobustlyRetriesBusyTargets)
{
    write_file("new", "new");
    write_file("target", "old");
    EXPECT_EQ(rename_robustly("new", "target", nullptr, 0644), 0);
    EXPECT_EQ(read_file("target"), "new");

    write_file("new", "newer");
    // The first rename and the unlink each fail once. The old target then moves to .zelbo001, and
    // the repeated rename succeeds.
    guarded_inject(GUARD_OP_RENAME, ETXTBSY, 1);
    guarded_inject(GUARD_OP_UNLINK, ETXTBSY, 1);
    EXPECT_EQ(rename_robustly("new", "target", nullptr, 0644), 0);
    EXPECT_EQ(read_file("target"), "newer");
    EXPECT_EQ(read_file(".zelbo001"), "new");

    write_file("new", "x");
    guarded_inject(GUARD_OP_RENAME, ETXTBSY, 1);
    errno = 0;
    // There is no target to clear away, so the ETXTBSY of the first rename is what the caller
    // gets.
    EXPECT_EQ(rename_robustly("new", "nothing-there", nullptr, 0644), -1);
    EXPECT_EQ(errno, ETXTBSY);

    // Ten failures of each kind also block the move aside, so the call gives up and the source
    // stays.
    guarded_inject(GUARD_OP_RENAME, ETXTBSY, 10);
    guarded_inject(GUARD_OP_UNLINK, ETXTBSY, 10);
    EXPECT_EQ(rename_robustly("new", "target", nullptr, 0644), -1); // the busy rename fails
    EXPECT_TRUE(exists("new"));

    // Whatever remains of the ten armed failures would disturb the EACCES case below.
    reset_guarded_state();
    guarded_inject(GUARD_OP_RENAME, EACCES, 1);
    errno = 0;
    // EACCES is neither busy nor cross-device, so it is passed on with errno intact.
    EXPECT_EQ(rename_robustly("new", "target", nullptr, 0644), -1);
    EXPECT_EQ(errno, EACCES);
}

// Times are set with the no-follow nanosecond call until that reports ENOSYS; from then on the
// microsecond call is used without trying the first again.
TEST_F(FileUtilTest, SetFileMtimeFallsBackToMicrosecondsForGood)
{
    write_file("f", "x");
    ASSERT_EQ(symlink("f", "l"), 0);
    struct stat st;
    EXPECT_EQ(set_file_mtime("f", 1600000000, 987654321, S_IFREG), 0);
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

    guarded_inject(GUARD_OP_SET_TIMES_NOFOLLOW, EACCES, 1);
    errno = 0;
    EXPECT_EQ(set_file_mtime("f", 1, 0, S_IFREG), -1);
    EXPECT_EQ(errno, EACCES);
    // An ordinary error does not move on to the fallback; the step stays at 0.
    EXPECT_EQ(mtime_set_step, 0);

    preserve_times = PRESERVE_FILE_TIMES | PRESERVE_LINK_TIMES;
    guarded_inject(GUARD_OP_SET_TIMES_NOFOLLOW, ENOSYS, 1);
    // The fallback cannot set the time of a link, so the result is 1 and the link bit is cleared
    // from preserve_times.
    EXPECT_EQ(set_file_mtime("l", 1600000001, 0, S_IFLNK), 1);
    EXPECT_EQ(preserve_times, PRESERVE_FILE_TIMES);
    unsigned nofollow_calls = guarded_call_count(GUARD_OP_SET_TIMES_NOFOLLOW);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(set_file_mtime("f", 1700000000 + i, 123456789, S_IFREG), 0);
    EXPECT_EQ(guarded_call_count(GUARD_OP_SET_TIMES_NOFOLLOW), nofollow_calls);
    // Exactly the three calls on f: the link above did not reach the following call, which would
    // have changed f.
    EXPECT_EQ(guarded_call_count(GUARD_OP_SET_TIMES), 3u);
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000002);
    // 123456789 ns is cut to 123456 µs, which reads back as 123456000 ns.
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
}

TEST_F(FileUtilTest, SetFileMtimeTimeDebugLine)
{
    write_file("f", "x");
    debug_levels[DEBUG_TIME] = 1;
    OutputCapture cap;
    EXPECT_EQ(set_file_mtime("f", 0, 0, S_IFREG), 0);
    std::string out = cap.finish();
    time_t t = 0;
    struct tm tm;
    char when[64];
    // Computed in the local time zone, since a literal date would depend on the machine. The text
    // from asctime_r ends in a newline and so completes the expected line.
    asctime_r(localtime_r(&t, &tm), when);
    EXPECT_EQ(out, std::string("set modtime of f to (0) ") + when);
}

TEST_F(FileUtilTest, LogCommandArgsQuotesOnlyUnusualArguments)
{
    // No count is passed along, so the null pointer at the end is what stops the logging.
    const char* args[] = { "ssh", "two words", "host:path", "a,b.c-d_e=f+g@h/i", nullptr };
    OutputCapture cap;
    log_command_args("cmd=", (char**)args);
    // The space and the colon bring on quotes, while the punctuation in the last argument does
    // not. Two spaces stand before the count.
    EXPECT_EQ(cap.finish(), "cmd= ssh \"two words\" \"host:path\" a,b.c-d_e=f+g@h/i  (4 args)\n");
    const char* three[] = { "x", "y z", "w", nullptr };
    OutputCapture cap2;
    log_command_args("p", (char**)three);
    EXPECT_EQ(cap2.finish(), "p x \"y z\" w  (3 args)\n");
}

TEST_F(FileUtilTest, DescriptorModesAndPipes)
{
    int fds[2];
    ASSERT_EQ(make_pipe_pair(fds), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    char c;
    errno = 0;
    // An empty non-blocking pipe is reported at once and not retried.
    EXPECT_EQ(read_retrying(fds[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Asking for zero bytes succeeds even on the empty pipe.
    EXPECT_EQ(read_retrying(fds[0], &c, 0), 0);
    set_fd_blocking(fds[0]);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    set_fd_nonblocking(fds[0]);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(write_fully(fds[1], "hello", 5), 5);
    char buf[8] = {};
    // Eight bytes are asked for and five come back: a short read is returned as it is.
    EXPECT_EQ(read_retrying(fds[0], buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    close(fds[0]);
    close(fds[1]);
    // The numbers are closed by now, so changing their mode must fail.
    EXPECT_EQ(set_fd_nonblocking(fds[0]), -1);
    EXPECT_EQ(set_fd_blocking(fds[0]), -1);

    guarded_inject(GUARD_OP_WRITE, EPIPE, 1);
    // /dev/null accepts every write, so EPIPE can come from the injected fault alone.
    int devnull = open("/dev/null", O_WRONLY);
    errno = 0;
    EXPECT_EQ(write_fully(devnull, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(devnull);
}

TEST_F(FileUtilTest, ForkedChildrenAreRecordedAndSignalled)
{
    // Starts from an empty table, so the new child lands in slot 0.
    forked_child_count = 0;
    pid_t pid = fork_recorded();
    if (pid == 0) {
        // The child waits for the signal; _exit keeps it from running on into the rest of the
        // tests.
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(forked_child_count, 1);
    EXPECT_EQ(forked_children[0], pid);
    forked_children[1] = getpid(); // as a child would inherit it: skipped
    // kill() with pid 0 would signal the whole process group, this test included, so such a slot
    // has to be skipped.
    forked_children[2] = 0;
    forked_child_count = 3;
    signal_forked_children(SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Pretends the table is full: the fork is then refused with EAGAIN.
    forked_child_count = MAX_FORKED_CHILDREN;
    errno = 0;
    EXPECT_EQ(fork_recorded(), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Forgets the made-up entries before other code can signal them.
    forked_child_count = 0;
}

TEST_F(FileUtilTest, LockFileRange)
{
    int fd = open("lock", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lock_file_range(fd, 0, 10), 1);
    pid_t pid = fork();
    if (pid == 0) {
        // Another process with its own open of the file shares the first lock neither by process
        // nor by descriptor.
        int cfd = open("lock", O_RDWR);
        // Bytes 0 to 9 are held: 5 to 14 overlaps and gives 0, 20 to 29 is free and gives 1.
        int overlapping = lock_file_range(cfd, 5, 10);
        int apart = lock_file_range(cfd, 20, 10);
        // The exit status carries both results, since expectations failing in the child would not
        // reach the parent's test result.
        _exit(overlapping == 0 && apart == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(fd);
}

} // namespace

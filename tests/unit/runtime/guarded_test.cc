#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/guarded.h"
#include "runtime/made_links.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "support/unit_support.h"

namespace {


// Every entry below dir with its type, mode, size and mtime: equal
// snapshots mean nothing there was touched.
std::string snapshot(const std::string& dir)
{
    static std::string* acc;
    std::string out;
    acc = &out;
    nftw(
        dir.c_str(),
        [](const char* p, const struct stat* st, int, struct FTW*) {
            *acc += std::string(p) + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size)
                + " " + std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec) + " "
                + std::to_string(st->st_uid) + "\n";
            return 0;
        },
        16, FTW_PHYS);
    return out;
}

class GuardedTest : public scratch_cwd_test {};

TEST_F(GuardedTest, TrialRunSkipsChangesAndCreatingCallsFailWithErrnoZero)
{
    write_file("f", "data");
    dry_run = 1;
    EXPECT_EQ(guarded_unlink("missing"), 0);
    EXPECT_EQ(guarded_unlink("f"), 0);
    EXPECT_EQ(guarded_rename("f", "g"), 0);
    char dir[] = "d";
    EXPECT_EQ(guarded_mkdir(dir, 0755), 0);
    EXPECT_EQ(guarded_symlink("f", "l"), 0);
    EXPECT_EQ(guarded_chmod("f", 0600), 0);
    EXPECT_EQ(guarded_set_times_nofollow("f", 1000, 0), 0);

    errno = EINVAL;
    EXPECT_EQ(guarded_open("new", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, 0);
    char tmpl[] = "tXXXXXX";
    errno = EINVAL;
    EXPECT_EQ(guarded_mkstemp(tmpl, 0600), -1);
    EXPECT_EQ(errno, 0);

    int fd = guarded_open("f", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file("f"), "data");
    EXPECT_FALSE(exists("g") || exists("d") || exists("l") || exists("new"));
    EXPECT_EQ(guarded_call_count(GUARD_OP_UNLINK), 0u);
}

TEST_F(GuardedTest, ReadOnlyAndListOnlyFailChangesWithErofs)
{
    write_file("f", "data");
    for (int mode = 0; mode < 2; mode++) {
        reset_option_settings();
        reset_module_state();
        if (mode == 0)
            read_only = 1;
        else
            list_only = 1;
        errno = 0;
        EXPECT_EQ(guarded_rename("f", "g"), -1);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_EQ(guarded_unlink("f"), -1);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_EQ(guarded_open("f", O_WRONLY | O_TRUNC, 0), -1);
        EXPECT_EQ(errno, EROFS);
        char tmpl[] = "tXXXXXX";
        errno = 0;
        EXPECT_EQ(guarded_mkstemp(tmpl, 0600), -1);
        EXPECT_EQ(errno, EROFS);
        struct stat st;
        EXPECT_EQ(path_stat("f", &st), 0);
        EXPECT_EQ(st.st_size, 4);
    }
    EXPECT_EQ(read_file("f"), "data");
    EXPECT_FALSE(exists("g"));
}

// With the kernel's no-follow chmod, and without it (an older kernel, or a
// filter that refuses the unknown call) where a look comes first.
class ChmodTest : public GuardedTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChmodTest, ChmodLeavesSymbolicLinksAlone)
{
    if (GetParam())
        guarded_inject(GUARD_OP_FCHMODAT2, GetParam(), 1000);
    write_file("f", "x", 0644);
    ASSERT_EQ(symlink("f", "l"), 0);
    EXPECT_EQ(guarded_chmod("l", 0600), 0);
    preserve_perms = 1;
    EXPECT_EQ(guarded_chmod("l", 0600), 1);
    struct stat st;
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    EXPECT_EQ(guarded_chmod("f", 04755 | S_IFREG), 0);
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);

    // A failure is reported only when permissions are being kept.
    errno = 0;
    EXPECT_EQ(guarded_chmod("missing", 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    preserve_perms = 0;
    EXPECT_EQ(guarded_chmod("missing", 0600), 0);

    // Once the fallback is known to be needed, the call is not tried again.
    EXPECT_EQ(guarded_call_count(GUARD_OP_FCHMODAT2), GetParam() == ENOSYS ? 1u : GetParam() ? 3u : 5u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ChmodTest, ::testing::Values(0, ENOSYS, EPERM));

TEST_F(GuardedTest, MknodMakesSocketsFifosAndFakeSuperFiles)
{
    std::string long_name(108 - top.size() - 1, 's');
    std::string long_path = top + "/" + long_name;
    ASSERT_EQ(long_path.size(), 108u);
    errno = 0;
    EXPECT_EQ(guarded_mknod(long_path.c_str(), S_IFSOCK | 0600, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    write_file("sock", "plain file");
    EXPECT_EQ(guarded_mknod("sock", S_IFSOCK | 0640, 0), 0);
    struct stat st;
    ASSERT_EQ(lstat("sock", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_EQ(guarded_mknod("fifo", S_IFIFO | 0600, 0), 0);
    ASSERT_EQ(lstat("fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    am_root = -1;
    EXPECT_EQ(guarded_mknod("dev", S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(lstat("dev", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(GuardedTest, MkdirStripsTrailingSlashesFromTheCallersText)
{
    char path[] = "newdir///";
    EXPECT_EQ(guarded_mkdir(path, 0755), 0);
    EXPECT_STREQ(path, "newdir");
    struct stat st;
    ASSERT_EQ(stat("newdir", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(GuardedTest, StripTrailingSlashes)
{
    const struct {
        const char* in;
        const char* out;
    } cases[]
        = { { "a//", "a" }, { "/", "/" }, { "//", "/" }, { "a/b", "a/b" }, { "", "" }, { "a/b/", "a/b" } };
    for (const auto& c : cases) {
        std::string s = c.in;
        strip_trailing_slashes(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
}

TEST_F(GuardedTest, FtruncateTakesTheFull64BitLength)
{
    int fd = open("big", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    int64_t len = 5LL << 30;
    EXPECT_EQ(guarded_ftruncate(fd, len), 0);
    struct stat st;
    ASSERT_EQ(fd_stat(fd, &st), 0);
    EXPECT_EQ(st.st_size, len);
    EXPECT_EQ(fd_seek(fd, 0, SEEK_END), len);
    close(fd);
}

TEST_F(GuardedTest, SetTimesKeepsNanosecondsOrMicroseconds)
{
    write_file("f", "x");
    ASSERT_EQ(symlink("f", "l"), 0);
    struct stat st;
    EXPECT_EQ(guarded_set_times_nofollow("f", 1234567890, 123456789), 0);
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

    // The no-follow form changes the link itself.
    EXPECT_EQ(guarded_set_times_nofollow("l", 1000000000, 5), 0);
    ASSERT_EQ(lstat("l", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

    EXPECT_EQ(guarded_set_times("f", 1500000000, 123456789), 0);
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
}

TEST_F(GuardedTest, MkstempCreatesAUniqueFileWithOwnerWrite)
{
    char tmpl[] = "tmp.XXXXXX";
    int fd = guarded_mkstemp(tmpl, 0400);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_STRNE(tmpl, "tmp.XXXXXX");
    struct stat st;
    ASSERT_EQ(stat(tmpl, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char bad[] = "tmp.XXXXX";
    errno = 0;
    EXPECT_EQ(guarded_mkstemp(bad, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Names come from random bytes drawn in batches: a forked child draws its
// own, so parent and child never pick the same names in turn.
TEST_F(GuardedTest, NameTemplatesDifferAcrossAFork)
{
    char first[] = "t.XXXXXX";
    ASSERT_EQ(fill_name_template(first), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string all;
        for (int i = 0; i < 8; i++) {
            char t[] = "t.XXXXXX";
            fill_name_template(t);
            all += t;
        }
        _exit(write(fds[1], all.data(), all.size()) == (ssize_t)all.size() ? 0 : 1);
    }
    close(fds[1]);
    std::string child(64, '\0');
    EXPECT_EQ(read(fds[0], child.data(), child.size()), 64);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    std::string mine;
    for (int i = 0; i < 8; i++) {
        char t[] = "t.XXXXXX";
        ASSERT_EQ(fill_name_template(t), 0);
        mine += t;
    }
    EXPECT_NE(child, mine);
}

TEST_F(GuardedTest, InjectionFailsTheChosenCallsOnly)
{
    guarded_inject(GUARD_OP_OPEN, ENOSPC, 1, 1);
    int fd = guarded_open("a", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(guarded_open("b", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(exists("b"));
    fd = guarded_open("c", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(guarded_call_count(GUARD_OP_OPEN), 3u);

    guarded_inject(GUARD_OP_RENAME, EXDEV, 2);
    EXPECT_EQ(guarded_rename("a", "z"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(guarded_rename("a", "z"), -1);
    EXPECT_EQ(guarded_rename("a", "z"), 0);
    EXPECT_TRUE(exists("z"));
}

// --- Confinement ---

// dest/ is the destination; out/ lies outside it and holds the victim.
class ConfinedTest : public GuardedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        GuardedTest::SetUp();
        ASSERT_EQ(mkdir("dest", 0755), 0);
        ASSERT_EQ(mkdir("out", 0755), 0);
        ASSERT_EQ(mkdir("out/sub", 0755), 0);
        write_file("out/victim", "secret", 0644);
        ASSERT_EQ(mkdir("dest/real", 0755), 0);
        write_file("dest/plain", "plain");
        write_file("dest/real/file", "file");
        ASSERT_EQ(symlink("../out", "dest/evil"), 0);
        ASSERT_EQ(symlink(("" + top + "/out").c_str(), "dest/real/evil"), 0);
        ASSERT_EQ(chdir("dest"), 0);
        ASSERT_EQ(guarded_confine("."), 0);
        if (GetParam()) {
            // The kernel has no openat2: the element walk takes over for good.
            guarded_inject(GUARD_OP_OPENAT2, ENOSYS, 1000);
        }
    }
};

TEST_P(ConfinedTest, LinkInAParentElementStopsEveryChangingCall)
{
    preserve_perms = 1;
    const std::string before = snapshot(top + "/out");
    char tmpl[] = "evil/tXXXXXX";
    char mkdir_name[] = "evil/newdir";
    char mkdir_deep[] = "real/evil/newdir";
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        { "unlink", [] { return guarded_unlink("evil/victim"); } },
        { "unlink deep", [] { return guarded_unlink("real/evil/victim"); } },
        { "symlink", [] { return guarded_symlink("x", "evil/new"); } },
        { "link into", [] { return guarded_link("plain", "evil/new"); } },
        { "link from", [] { return guarded_link("evil/victim", "stolen"); } },
        { "lchown", [] { return guarded_lchown("evil/victim", 1, 1); } },
        { "mknod fifo", [] { return guarded_mknod("evil/fifo", S_IFIFO | 0600, 0); } },
        { "mknod socket", [] { return guarded_mknod("evil/sock", S_IFSOCK | 0600, 0); } },
        { "rmdir", [] { return guarded_rmdir("evil/sub"); } },
        { "open create", [] { return guarded_open("evil/new", O_WRONLY | O_CREAT, 0644); } },
        { "open truncate", [] { return guarded_open("evil/victim", O_WRONLY | O_TRUNC, 0); } },
        { "chmod", [] { return guarded_chmod("evil/victim", 0777); } },
        { "rename into", [] { return guarded_rename("plain", "evil/moved"); } },
        { "rename from", [] { return guarded_rename("evil/victim", "stolen"); } },
        { "rename onto", [] { return guarded_rename("plain", "evil/victim"); } },
        { "mkdir", [&] { return guarded_mkdir(mkdir_name, 0755); } },
        { "mkdir deep", [&] { return guarded_mkdir(mkdir_deep, 0755); } },
        { "mkstemp", [&] { return guarded_mkstemp(tmpl, 0600); } },
        { "set times", [] { return guarded_set_times_nofollow("evil/victim", 1, 0); } },
        { "set times follow", [] { return guarded_set_times("evil/victim", 1, 0); } },
        { "climb out", [] { return guarded_unlink("real/../../out/victim"); } },
        { "final dotdot", [] { return guarded_chmod("real/..", 0700); } },
    };
    for (const auto& [what, call] : calls) {
        errno = 0;
        EXPECT_EQ(call(), -1) << what;
        EXPECT_TRUE(errno == ELOOP || errno == EXDEV || errno == ENOTDIR) << what << ": " << strerror(errno);
    }
    EXPECT_EQ(snapshot(top + "/out"), before);
    EXPECT_EQ(read_file(top + "/out/victim"), "secret");
    EXPECT_TRUE(exists("plain"));
    EXPECT_FALSE(exists("stolen"));
    if (GetParam()) {
        EXPECT_EQ(guarded_call_count(GUARD_OP_OPENAT2), 1u);
    }
}

TEST_P(ConfinedTest, FinalLinkIsHandledAsTheCallItselfWould)
{
    ASSERT_EQ(symlink("../out/victim", "lnk"), 0);
    const std::string before = snapshot(top + "/out");
    EXPECT_EQ(guarded_chmod("lnk", 0777), 0);
    EXPECT_EQ(guarded_set_times_nofollow("lnk", 1000, 0), 0);
    EXPECT_EQ(guarded_lchown("lnk", 0, 0), 0);
    EXPECT_EQ(guarded_rename("lnk", "real/lnk2"), 0);
    EXPECT_EQ(guarded_unlink("real/lnk2"), 0);
    EXPECT_FALSE(exists("real/lnk2"));
    EXPECT_EQ(snapshot(top + "/out"), before);
    // A directory link as the final element: unlink removes the link.
    EXPECT_EQ(guarded_unlink("evil"), 0);
    EXPECT_FALSE(exists("evil"));
    EXPECT_EQ(snapshot(top + "/out"), before);
}

TEST_P(ConfinedTest, ChangesThroughRealDirectoriesWork)
{
    char d1[] = "a";
    char d2[] = "a/b/";
    ASSERT_EQ(guarded_mkdir(d1, 0755), 0);
    ASSERT_EQ(guarded_mkdir(d2, 0755), 0);
    int fd = guarded_open("a/b/f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hi", 2), 2);
    close(fd);
    EXPECT_EQ(guarded_rename("a/b/f", "a/b/g"), 0);
    EXPECT_EQ(guarded_link("a/b/g", "a/h"), 0);
    EXPECT_EQ(guarded_symlink("b/g", "a/s"), 0);
    EXPECT_EQ(guarded_chmod("a/b/g", 0600), 0);
    EXPECT_EQ(guarded_set_times_nofollow("a/b/g", 77, 0), 0);
    EXPECT_EQ(guarded_mknod("a/sock", S_IFSOCK | 0600, 0), 0);
    EXPECT_EQ(read_file("a/h"), "hi");
    EXPECT_EQ(read_file("a/s"), "hi");
    struct stat st;
    ASSERT_EQ(stat("a/b/g", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 77);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat("a/sock", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), top + "/dest"); // the socket bind went back
    EXPECT_EQ(guarded_rename("a/b/../h", "real/./h"), 0); // ".." that stays below the root
    EXPECT_EQ(read_file("real/h"), "hi");
    EXPECT_EQ(guarded_rename("real/h", "a/h"), 0);
    EXPECT_EQ(guarded_unlink("a/b/g"), 0);
    EXPECT_EQ(guarded_rmdir("a/b"), 0);
    EXPECT_FALSE(exists("a/b"));
    // Names are relative to the root even after the working directory moved.
    ASSERT_EQ(chdir(top.c_str()), 0);
    EXPECT_EQ(guarded_unlink("a/h"), 0);
    EXPECT_FALSE(exists("dest/a/h"));
}

TEST_P(ConfinedTest, ParentDescriptorIsCachedAndDroppedWhenItsDirectoryGoes)
{
    char d[] = "d";
    ASSERT_EQ(guarded_mkdir(d, 0755), 0);
    unsigned walks = guarded_call_count(GUARD_OP_WALK);
    for (int i = 0; i < 50; i++) {
        std::string name = "d/f" + std::to_string(i);
        int fd = guarded_open(name.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(guarded_set_times_nofollow(name.c_str(), 5, 0), 0);
    }
    EXPECT_EQ(guarded_call_count(GUARD_OP_WALK), walks + 1);

    // Removed and made again behind the layer's back: the next call walks anew.
    ASSERT_EQ(system("rm -rf d && mkdir d"), 0);
    int fd = guarded_open("d/new", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists("d/new"));

    // The same for the calls on two names, with either parent remade.
    ASSERT_EQ(system("rm -rf d && mkdir d && touch d/a"), 0);
    EXPECT_EQ(guarded_rename("d/a", "d/b"), 0);
    EXPECT_TRUE(exists("d/b"));
    ASSERT_EQ(system("rm -rf d && mkdir d && touch d/a"), 0);
    EXPECT_EQ(guarded_link("d/a", "d/c"), 0);
    EXPECT_TRUE(exists("d/c"));
    // A name that is simply missing still fails with ENOENT.
    errno = 0;
    EXPECT_EQ(guarded_rename("d/missing", "d/e"), -1);
    EXPECT_EQ(errno, ENOENT);

    // A directory renamed through the layer is forgotten as well.
    ASSERT_EQ(guarded_rename("d", "old"), 0);
    char d2[] = "d";
    ASSERT_EQ(guarded_mkdir(d2, 0755), 0);
    fd = guarded_open("d/other", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists("d/other"));
    EXPECT_FALSE(exists("old/other"));

    // A parent swapped for a link after it was cached is not followed.
    ASSERT_EQ(system("rm -rf d && ln -s ../out d"), 0);
    EXPECT_EQ(guarded_open("d/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_FALSE(exists(top + "/out/x"));
}

// A call on two names where resolving the second closes a stale
// descriptor (here a user directory removed and made again): the first name
// is reached anew and the call lands in the directories now at the names.
TEST_P(ConfinedTest, CallsOnTwoNamesSurviveASecondNameThatDropsDescriptors)
{
    ASSERT_EQ(mkdir("bk", 0755), 0);
    ASSERT_EQ(guarded_add_user_dir("bk"), 0);
    char d[] = "d";
    ASSERT_EQ(guarded_mkdir(d, 0755), 0);
    write_file("d/a", "a");
    write_file("d/b", "b");
    int fd = guarded_open("bk/first", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    ASSERT_EQ(system("rm -rf bk && mkdir bk"), 0);
    EXPECT_EQ(guarded_rename("d/a", "bk/a"), 0);
    EXPECT_EQ(read_file("bk/a"), "a");
    EXPECT_FALSE(exists("d/a"));

    ASSERT_EQ(system("rm -rf bk && mkdir bk"), 0);
    EXPECT_EQ(guarded_link("d/b", "bk/b"), 0);
    EXPECT_EQ(read_file("bk/b"), "b");
    EXPECT_TRUE(exists("d/b"));

    // And the other way round: the first name lies in the remade directory.
    ASSERT_EQ(system("rm -rf bk && mkdir bk && echo c > bk/c"), 0);
    EXPECT_EQ(guarded_rename("bk/c", "d/c"), 0);
    EXPECT_EQ(read_file("d/c"), "c\n");
}

TEST_P(ConfinedTest, UserDirectoriesAreUsedAsGivenAndTheRestIsConfined)
{
    // --backup-dir=bk where bk is the user's own link to a directory outside.
    ASSERT_EQ(mkdir((top + "/backups").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../backups", "bk"), 0);
    ASSERT_EQ(mkdir((top + "/backups/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../out", (top + "/backups/evil").c_str()), 0);
    ASSERT_EQ(guarded_add_user_dir("./bk/"), 0);
    char d[] = "bk/a";
    EXPECT_EQ(guarded_mkdir(d, 0755), 0);
    EXPECT_TRUE(exists(top + "/backups/a"));
    EXPECT_EQ(guarded_rename("plain", "bk/sub/plain~"), 0);
    EXPECT_EQ(read_file(top + "/backups/sub/plain~"), "plain");
    errno = 0;
    EXPECT_EQ(guarded_rename("real/file", "bk/evil/file"), -1);
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
    EXPECT_TRUE(exists("real/file"));

    // An absolute user directory, itself reached through a link.
    std::string abs = top + "/abs";
    ASSERT_EQ(symlink("backups", abs.c_str()), 0);
    ASSERT_EQ(guarded_add_user_dir(abs.c_str()), 0);
    int fd = guarded_open((abs + "/sub/x").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(top + "/backups/sub/x"));
    EXPECT_EQ(guarded_open((abs + "/evil/x").c_str(), O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_FALSE(exists(top + "/out/x"));

    // An absolute name outside every registered directory is used as given.
    fd = guarded_open((top + "/dest/evil/given").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(top + "/out/given"));
}

// Once confined, reading opens and lstat reach a name as changing calls do:
// not through a link in a parent element, below the root or below a user
// directory; a name outside every base is used as given.
TEST_P(ConfinedTest, ReadsDoNotGoThroughALinkInAParentElement)
{
    ASSERT_EQ(mkdir((top + "/basis").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../out", (top + "/basis/evil").c_str()), 0);
    write_file(top + "/basis/own", "own");
    ASSERT_EQ(guarded_add_user_dir((top + "/basis").c_str()), 0);
    const struct {
        std::string name;
        bool reached;
    } cases[] = {
        { "real/file", true },
        { "evil/victim", false },
        { "real/evil/victim", false },
        { top + "/basis/own", true },
        { top + "/basis/evil/victim", false },
        { top + "/out/victim", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = guarded_open(c.name.c_str(), O_RDONLY, 0);
        EXPECT_EQ(fd >= 0, c.reached);
        if (fd >= 0)
            close(fd);
        struct stat st;
        EXPECT_EQ(guarded_lstat(c.name.c_str(), &st) == 0, c.reached);
    }
}

// A registered directory that is removed during the run and replaced by a
// symbolic link is not followed when it is opened again, whether it was in
// use already or not yet; one replaced by a real directory is used.
TEST_P(ConfinedTest, AUserDirectoryReplacedByALinkIsNotFollowed)
{
    for (bool used_before : { true, false }) {
        SCOPED_TRACE(used_before ? "in use" : "not used yet");
        ASSERT_EQ(system("rm -rf bk && mkdir bk"), 0);
        ASSERT_EQ(guarded_add_user_dir("bk"), 0);
        if (used_before) {
            int fd = guarded_open("bk/first", O_WRONLY | O_CREAT, 0600);
            EXPECT_GE(fd, 0);
            close(fd);
        }
        ASSERT_EQ(system("rm -rf bk && ln -s ../out bk"), 0);
        EXPECT_EQ(guarded_open("bk/x", O_WRONLY | O_CREAT, 0644), -1);
        EXPECT_EQ(guarded_rename("plain", "bk/victim"), -1);
        EXPECT_FALSE(exists(top + "/out/x"));
        EXPECT_EQ(read_file(top + "/out/victim"), "secret");

        ASSERT_EQ(system("rm -f bk && mkdir bk"), 0);
        int fd = guarded_open("bk/y", O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_TRUE(exists("bk/y"));
        guarded_unconfine();
        ASSERT_EQ(guarded_confine("."), 0);
    }
}

// The inodes of the links a keep-dirlinks hook in these tests refuses.
std::vector<ino_t> refused_links;
int refuse_listed_links(const struct stat* st)
{
    for (ino_t i : refused_links)
        if (st->st_ino == i)
            return 0;
    return 1;
}

int names_with_prefix(const char* dir, const std::string& prefix)
{
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (struct dirent* e = readdir(d))
            n += std::string(e->d_name).rfind(prefix, 0) == 0;
        closedir(d);
    }
    return n;
}

ino_t link_inode(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

TEST_P(ConfinedTest, KeepDirlinkHookJudgesEveryLinkOnTheWay)
{
    keep_dirlinks = 1;
    EXPECT_EQ(guarded_open("evil/new", O_WRONLY | O_CREAT, 0644), -1) << "no hook: no link is followed";
    keep_dirlink_hook = refuse_listed_links;
    refused_links.clear();
    int fd = guarded_open("evil/new", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(top + "/out/new"));

    // A link whose target runs through another link: both are judged.
    ASSERT_EQ(symlink("real/evil/sub", "hop"), 0);
    refused_links = { link_inode("real/evil") };
    EXPECT_EQ(guarded_open("hop/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(exists(top + "/out/sub/x"));
    refused_links = { link_inode("hop") };
    EXPECT_EQ(guarded_open("hop/x", O_WRONLY | O_CREAT, 0644), -1);
    refused_links.clear();
    fd = guarded_open("hop/x", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(top + "/out/sub/x"));

    // A link is a step only when it ends at a directory; a loop ends.
    ASSERT_EQ(symlink("plain", "tofile"), 0);
    EXPECT_EQ(guarded_open("tofile/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(symlink("loop", "loop"), 0);
    EXPECT_EQ(guarded_open("loop/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ELOOP);
    refused_links.clear();
}

// While the run's links are tracked, the ones it makes (by symlink or as a
// new name of a link) are never followed; links from before still are.
TEST_P(ConfinedTest, LinksMadeByTheRunAreNeverFollowed)
{
    keep_dirlinks = 1;
    made_links_create();
    keep_dirlink_hook = link_kept_from_before;
    ASSERT_EQ(guarded_symlink("../out", "planted"), 0);
    struct stat st;
    ASSERT_EQ(lstat("planted", &st), 0);
    EXPECT_TRUE(link_made_by_run(&st));
    ASSERT_EQ(lstat("evil", &st), 0);
    EXPECT_FALSE(link_made_by_run(&st));
    EXPECT_EQ(names_with_prefix(".", ".zelbo-link."), 0) << "no temporary name left";

    EXPECT_EQ(guarded_open("planted/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ELOOP);
    // Reached through a kept link as well.
    EXPECT_EQ(guarded_symlink("/", "evil/sub/root"), 0);
    EXPECT_EQ(guarded_open("evil/sub/root/tmp/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_FALSE(exists(top + "/out/x"));

    // symlink still refuses an existing name, and leaves nothing behind.
    EXPECT_EQ(guarded_symlink("x", "plain"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(top + "/dest/plain"), "plain");
    EXPECT_EQ(names_with_prefix(".", ".zelbo-link."), 0);

    // The other half of the receiving side, forked after the area was
    // made, sees the links this half makes.
    pid_t pid = fork();
    if (pid == 0)
        _exit(guarded_symlink("../out", "from_child") == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lstat("from_child", &st), 0);
    EXPECT_TRUE(link_made_by_run(&st));
    EXPECT_EQ(guarded_open("from_child/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_FALSE(exists(top + "/out/x"));

    int fd = guarded_open("evil/kept", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(top + "/out/kept"));

    // A new name of an old link shares its inode: from then on neither name
    // is followed (on a fresh walk: the descriptor of evil is still cached).
    ASSERT_EQ(guarded_link("evil", "second"), 0);
    ASSERT_EQ(guarded_confine("."), 0);
    EXPECT_EQ(guarded_open("second/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(guarded_open("evil/x", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_FALSE(exists(top + "/out/x"));
}

TEST_P(ConfinedTest, UnconfinedCallsUseNamesAsGiven)
{
    guarded_unconfine();
    EXPECT_FALSE(guarded_is_confined());
    int fd = guarded_open("evil/new", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(top + "/out/new"));
}

TEST_P(ConfinedTest, ConfineBeneathWalksTheClientsPartWithoutLinks)
{
    ASSERT_EQ(chdir(top.c_str()), 0);
    errno = 0;
    EXPECT_EQ(guarded_confine_beneath((top + "/dest").c_str(), "evil"), -1);
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
    EXPECT_FALSE(guarded_is_confined());

    ASSERT_EQ(guarded_confine_beneath((top + "/dest").c_str(), "/real"), 0);
    ASSERT_EQ(fchdir(guarded_root_fd()), 0);
    EXPECT_EQ(guarded_unlink("file"), 0);
    EXPECT_FALSE(exists(top + "/dest/real/file"));
    // Absolute names below the module are confined too.
    EXPECT_EQ(guarded_unlink((top + "/dest/evil/victim").c_str()), -1);
    EXPECT_EQ(guarded_unlink((top + "/dest/plain").c_str()), 0);
    EXPECT_EQ(read_file(top + "/out/victim"), "secret");
}

INSTANTIATE_TEST_SUITE_P(Walks, ConfinedTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ElementWalk" : "Openat2"; });

} // namespace

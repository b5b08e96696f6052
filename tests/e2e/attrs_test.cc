// Attributes that a transfer restores after its own writes have disturbed
// them, and the item lines that describe what was changed, on local copies,
// pushes and pulls.
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

void set_time(const std::string& path, time_t sec, long nsec)
{
    struct timespec ts[2] = { { sec, nsec }, { sec, nsec } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A directory whose time lies in the current second gets files written into
// it after its time was set; the change that makes to its time stays inside
// that second, so only the nanoseconds show it. Each run is repeated (with a
// fresh destination) when it ended in a later second, where the disturbance
// would not have been seen.
TEST(Attributes, DirectoryTimesKeepTheirNanoseconds)
{
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    const std::string src = d.path + "/src";
    make_tree(src, "f top one\nf sub/inner two\nf sub/deeper/last three\n");
    if (geteuid() == 0) {
        ASSERT_EQ(system(("chown -R nobody " + d.path).c_str()), 0);
    }
    int n = 0;
    for (const attr_way& w : ways_with_nobody()) {
        SCOPED_TRACE(std::string(w.how->name) + (w.as_nobody ? " as nobody" : ""));
        for (int attempt = 0; attempt < 5; attempt++) {
            const time_t now = time(nullptr);
            for (const char* dir : { "", "/sub", "/sub/deeper" })
                set_time(src + dir, now, 123456789);
            const std::string dst = d.path + "/dst" + std::to_string(n++);
            run_result r = run_way(w, transfer_args(d, *w.how, { "-a" }, src, dst));
            ASSERT_EQ(r.code, 0) << r.err;
            for (const char* dir : { "", "/sub", "/sub/deeper" }) {
                struct stat st = stat_of(dst + dir);
                EXPECT_EQ(st.st_mtim.tv_sec, now) << dir;
                EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << dir;
            }
            if (time(nullptr) == now)
                break;
        }
    }
}

// An owner change clears the set-id bits of a file, which are then set again;
// the item line names the owner and group that differed, not the permissions
// that were equal before the change, and a second run has nothing to report.
TEST(Attributes, OwnerChangeOfASetIdFileIsItemizedAsOwnerAndGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user";
    scratch_dir d;
    const std::string src = d.path + "/src";
    make_tree(src, "f su one\nf sg two\nt su 1600000000\nt sg 1600000000\nt . 1600000000\n");
    ASSERT_EQ(chown((src + "/su").c_str(), 1234, 4321), 0);
    ASSERT_EQ(chown((src + "/sg").c_str(), 1234, 4321), 0);
    ASSERT_EQ(chmod((src + "/su").c_str(), 04755), 0);
    ASSERT_EQ(chmod((src + "/sg").c_str(), 02755), 0);
    for (const transfer_way& w : transfer_ways) {
        SCOPED_TRACE(w.name);
        const std::string dst = d.path + "/dst-" + w.name;
        run_result r = run_zelbo(transfer_args(d, w, { "-a" }, src, dst));
        ASSERT_EQ(r.code, 0) << r.err;
        for (const char* name : { "/su", "/sg" })
            ASSERT_EQ(chown((dst + name).c_str(), 0, 0), 0);
        ASSERT_EQ(chmod((dst + "/su").c_str(), 04755), 0);
        ASSERT_EQ(chmod((dst + "/sg").c_str(), 02755), 0);

        r = run_zelbo(transfer_args(d, w, { "-ai" }, src, dst));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, ".f....og... sg\n.f....og... su\n");
        struct stat st = stat_of(dst + "/su");
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
        EXPECT_EQ(stat_of(dst + "/sg").st_mode & 07777, 02755u);

        r = run_zelbo(transfer_args(d, w, { "-ai" }, src, dst));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// An ordinary user receiving directories whose own mode shuts out their
// owner (no write or no search) still fills them, and each ends with the
// source's mode, with and without incremental lists: the modes of the
// directories asked for with --chmod, and those of a source read by the
// super-user and pushed to a server run as nobody.
TEST(Attributes, DirectoriesClosedToTheirOwnerAreFilledByAnOrdinaryUser)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs the super-user and setpriv";
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    const std::string src = d.path + "/src", rsh = d.path + "/rsh-nobody";
    make_tree(src, "f top/a one\nf top/sub/b two\nf top/sub/deep/c three\nd top/sub/deep/last\n");
    ASSERT_EQ(system(("chown -R nobody " + src).c_str()), 0);
    write_file(rsh, "#!/bin/sh\nshift\nexec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups \"$@\"\n");
    chmod(rsh.c_str(), 0755);
    const char* const dirs[] = { "", "/top", "/top/sub", "/top/sub/deep", "/top/sub/deep/last" };
    int n = 0;
    for (const char* lists : { "--inc-recursive", "--no-inc-recursive" }) {
        for (const char* mode : { "0500", "0600", "0" }) {
            for (const transfer_way& w : transfer_ways) {
                SCOPED_TRACE(std::string(w.name) + " as nobody, --chmod=D" + mode + ", " + lists);
                const std::string dst = d.path + "/dst" + std::to_string(n++);
                run_result r = run_way({ &w, true },
                    transfer_args(d, w, { "-a", lists, std::string("--chmod=D") + mode }, src, dst));
                EXPECT_EQ(r.code, 0) << r.err;
                for (const char* dir : dirs)
                    EXPECT_EQ(stat_of(dst + dir).st_mode & 07777, strtoul(mode, nullptr, 8)) << dir;
                EXPECT_EQ(read_file(dst + "/top/sub/deep/c"), "three");
            }
            SCOPED_TRACE(std::string("push from the super-user to nobody, source directories ") + mode + ", "
                + lists);
            for (const char* dir : dirs)
                chmod((src + dir).c_str(), strtoul(mode, nullptr, 8));
            const std::string dst = d.path + "/dst" + std::to_string(n++);
            run_result r = run_zelbo({ "-a", lists, "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()),
                src + "/", "host:" + dst });
            EXPECT_EQ(r.code, 0) << r.err;
            for (const char* dir : dirs)
                EXPECT_EQ(stat_of(dst + dir).st_mode & 07777, strtoul(mode, nullptr, 8)) << dir;
            EXPECT_EQ(read_file(dst + "/top/sub/deep/c"), "three");
            for (const char* dir : dirs)
                chmod((src + dir).c_str(), 0755);
        }
    }
}

} // namespace

// Groups kept by a receiving side that is not the super-user. Such a user can
// give a file only one of its own groups: a file whose source group it is not
// in keeps the group it got when it was made, silently, and every other
// attribute is still set. Where a group change is tried and fails (--super
// asks to change what only the super-user may), the permissions and times
// are set all the same: no file keeps the private mode of its temporary.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

struct group_ids {
    gid_t nogroup = 0, daemon = 0;
};

bool find_groups(group_ids& ids)
{
    struct group* g = getgrnam("nogroup");
    if (!g)
        return false;
    ids.nogroup = g->gr_gid;
    g = getgrnam("daemon");
    if (!g)
        return false;
    ids.daemon = g->gr_gid;
    return true;
}

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// The run as nobody, with nogroup as its group and `groups` ("--clear-groups"
// or "--groups=daemon") as its supplementary groups.
run_result run_as_nobody(const std::string& groups, const std::vector<std::string>& args)
{
    std::vector<std::string> words
        = { "60", "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", groups, zelbo_binary() };
    words.insert(words.end(), args.begin(), args.end());
    return run_program("/usr/bin/timeout", words);
}

const char* const source_tree = "f a hello\nf b world\nf sub/c more\n"
                                "m a 0640\nm b 0604\nm sub 0750\n"
                                "t a 1600000000\nt b 1600000100\nt sub/c 1600000200\nt sub 1600000300\n";

// a and sub belong to daemon, b to nogroup, sub/c to root (id 0, which
// travels without a name).
void give_source_groups(const std::string& src)
{
    std::string cmd = "chown -R nobody:daemon " + src + " && chown nobody:nogroup " + src + "/b && chown nobody:root "
        + src + "/sub/c";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(Groups, NonRootReceiverKeepsTheGroupsItCannotSet)
{
    group_ids gid;
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !find_groups(gid))
        GTEST_SKIP() << "needs root, setpriv and the groups nogroup and daemon to run as nobody";
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    const std::string src = d.path + "/src";
    make_tree(src, source_tree);
    give_source_groups(src);
    const std::string rsh = write_stand_in_rsh(d);
    const std::string zpath = "--zelbo-path=" + std::string(zelbo_binary());

    struct {
        const char* what;
        std::string groups;
        std::vector<std::string> opts;
        int code;
        gid_t a_and_sub; // the group a and sub get; b and c always get nogroup
    } cases[] = {
        { "no group of the source", "--clear-groups", {}, 0, gid.nogroup },
        { "a member of daemon", "--groups=daemon", {}, 0, gid.daemon },
        // Without incremental lists the names come after the file list.
        { "a member of daemon, protocol 29", "--groups=daemon", { "--protocol=29" }, 0, gid.daemon },
        { "numeric ids", "--clear-groups", { "--numeric-ids" }, 0, gid.nogroup },
        // Told to act as the super-user, it tries every change and fails.
        { "--super", "--clear-groups", { "--super" }, 23, gid.nogroup },
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const char* direction : { "local", "push", "pull" }) {
            SCOPED_TRACE(std::string(c.what) + ", " + direction);
            const std::string dst = d.path + "/dst" + std::to_string(n++);
            std::vector<std::string> args = { "-a" };
            args.insert(args.end(), c.opts.begin(), c.opts.end());
            if (std::string(direction) == "local")
                args.insert(args.end(), { src + "/", dst });
            else if (std::string(direction) == "push")
                args.insert(args.end(), { "-e", rsh, zpath, src + "/", "host:" + dst });
            else
                args.insert(args.end(), { "-e", rsh, zpath, "host:" + src + "/", dst });
            run_result r = run_as_nobody(c.groups, args);
            EXPECT_EQ(r.code, c.code) << r.err;
            if (c.code == 0) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_NE(r.err.find("zelbo: chgrp \"" + dst + "/sub\" failed: Operation not permitted (1)\n"),
                    std::string::npos)
                    << r.err;
            }
            EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
            EXPECT_EQ(stat_of(dst + "/sub").st_mtime, 1600000300);
            EXPECT_EQ(stat_of(dst + "/a").st_gid, c.a_and_sub);
            EXPECT_EQ(stat_of(dst + "/sub").st_gid, c.a_and_sub);
            EXPECT_EQ(stat_of(dst + "/b").st_gid, gid.nogroup);
            EXPECT_EQ(stat_of(dst + "/sub/c").st_gid, gid.nogroup);
        }
    }
}

// Over the real OpenSSH server, the receiving server runs as nobody.
TEST(Groups, NonRootReceiverOverOpenSsh)
{
    group_ids gid;
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !find_groups(gid))
        GTEST_SKIP() << "needs root, setpriv and the groups nogroup and daemon to run as nobody";
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    const std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, source_tree);
    give_source_groups(src);
    run_result r = run_zelbo({ "-a", "-e", sshd.rsh(),
        "--zelbo-path=/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups " + std::string(zelbo_binary()),
        src + "/", "127.0.0.1:" + dst });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const char* name : { "a", "b", "sub", "sub/c" }) {
        EXPECT_EQ(stat_of(dst + "/" + name).st_uid, nobody->pw_uid) << name;
        EXPECT_EQ(stat_of(dst + "/" + name).st_gid, gid.nogroup) << name;
    }
}

} // namespace

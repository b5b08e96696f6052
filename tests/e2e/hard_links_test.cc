// Hard-link groups (-H): names that share one inode on the sending side are
// made one file with several names on the receiving side, and the data of
// each group travels once. The groups here span directories, which under
// incremental recursion are separate file lists.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

nlink_t links_of(const std::string& path)
{
    struct stat st { };
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_nlink;
}

ino_t inode_of(const std::string& path)
{
    struct stat st { };
    lstat(path.c_str(), &st);
    return st.st_ino;
}

const size_t big_size = 100000, small_size = 5000, solo_size = 3;

// A group of four names in three directories (two of them deeper), a group
// of two, and a file of its own.
void make_linked_tree(const std::string& src)
{
    make_tree(src, "d a\nd b\nd c/d\nf b/solo abc\n");
    write_file(src + "/a/f1", pattern(big_size, 1));
    write_file(src + "/c/d/g1", pattern(small_size, 2));
    make_tree(src,
        "h a/f2 a/f1\nh b/f3 a/f1\nh c/d/f4 a/f1\nh a/g2 c/d/g1\n"
        "t a/f1 1600000000\nt c/d/g1 1600000100\n");
}

const int tree_checks = TREE_CONTENT | TREE_MODE | TREE_MTIME | TREE_HARDLINKS;

struct direction {
    const char* name;
    bool push, pull;
};
const direction directions[]
    = { { "local", false, false }, { "push", true, false }, { "pull", false, true } };

// The arguments for one run in one direction through the stand-in shell.
std::vector<std::string> run_args(const direction& dir, const std::string& rsh, std::vector<std::string> opts,
    const std::string& src, const std::string& dst)
{
    if (dir.push || dir.pull) {
        opts.push_back("-e");
        opts.push_back(rsh);
        opts.push_back("--zelbo-path=" + std::string(zelbo_binary()));
    }
    opts.push_back(dir.pull ? "host:" + src + "/" : src + "/");
    opts.push_back(dir.push ? "host:" + dst : dst);
    return opts;
}

TEST(HardLinks, GroupsAreRecreatedAndTheirDataSentOnce)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_linked_tree(src);
    struct {
        const char* protocol;
        const char* recursion;
    } modes[] = {
        { "31", "--inc-recursive" },
        { "31", "--no-inc-recursive" },
        { "30", "--inc-recursive" },
        { "30", "--no-inc-recursive" },
        { "29", "--inc-recursive" },
        { "28", "--inc-recursive" },
    };
    int n = 0;
    for (const auto& m : modes) {
        for (const auto& dir : directions) {
            SCOPED_TRACE(std::string(m.protocol) + " " + m.recursion + " " + dir.name);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            run_result r = run_zelbo(
                run_args(dir, rsh, { "-aH", "--stats", "--protocol=" + std::string(m.protocol), m.recursion },
                    src, dst),
                {}, "", 60);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(compare_trees(src, dst, tree_checks), "");
            EXPECT_EQ(links_of(dst + "/a/f1"), 4u);
            EXPECT_EQ(links_of(dst + "/c/d/g1"), 2u);
            EXPECT_EQ(links_of(dst + "/b/solo"), 1u);
            // Only one member of each group is sent.
            EXPECT_EQ(summary_number(r.out, "Literal data: "), (long long)(big_size + small_size + solo_size))
                << r.out;
        }
    }
}

TEST(HardLinks, ASecondRunFindsTheGroupsUpToDate)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_linked_tree(src);
    run_result first = run_zelbo({ "-aHi", src + "/", dst });
    ASSERT_EQ(first.code, 0) << first.err;
    // Each name made as a link has its item line, with the name it links to.
    int link_lines = 0;
    for (size_t at = 0; (at = first.out.find("\nhf+++++++++ ", at)) != std::string::npos; at++)
        link_lines++;
    EXPECT_EQ(link_lines, 4) << first.out;
    EXPECT_NE(first.out.find("hf+++++++++ a/g2 => c/d/g1\n"), std::string::npos) << first.out;
    ino_t before = inode_of(dst + "/a/f1");
    run_result r = run_zelbo({ "-aHi", "--stats", src + "/", dst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Number of regular files transferred: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("=>"), std::string::npos) << r.out;
    EXPECT_EQ(inode_of(dst + "/a/f1"), before);
    EXPECT_EQ(compare_trees(src, dst, tree_checks), "");
}

TEST(HardLinks, ADryRunChangesNothingAndShowsTheLinks)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_linked_tree(src);
    run_result r = run_zelbo({ "-aHin", src + "/", dst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(exists(dst));
    EXPECT_NE(r.out.find("hf+++++++++ a/f2 => "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hf+++++++++ a/g2 => c/d/g1\n"), std::string::npos) << r.out;
}

// Files already at the destination join the groups: an unchanged copy of a
// group's first member is kept and the others are linked to it, a changed or
// separate copy is replaced by a link, and no group data is sent again.
TEST(HardLinks, ExistingDestinationFilesJoinTheGroup)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_linked_tree(src);
    int n = 0;
    for (const char* proto : { "31", "29" }) {
        for (const auto& dir : directions) {
            SCOPED_TRACE(std::string(proto) + " " + dir.name);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            make_tree(dst, "d a\nd b\nf b/f3 an older text\nd c/d\nf c/d/g1 other\n");
            ASSERT_EQ(run_zelbo({ "-a", src + "/a/f1", src + "/a/g2", dst + "/a/" }).code, 0);
            ino_t kept = inode_of(dst + "/a/f1");
            run_result r = run_zelbo(
                run_args(dir, rsh, { "-aH", "--stats", "--protocol=" + std::string(proto) }, src, dst), {},
                "", 60);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(compare_trees(src, dst, tree_checks), "");
            EXPECT_EQ(inode_of(dst + "/a/f1"), kept);
            EXPECT_EQ(links_of(dst + "/a/f1"), 4u);
            EXPECT_EQ(links_of(dst + "/a/g2"), 2u);
            EXPECT_EQ(summary_number(r.out, "Literal data: "), (long long)solo_size) << r.out;
        }
    }
}

// The member that would carry a group's data cannot be made (a non-empty
// directory stands in its way): another member carries it, the rest are
// linked to that one, and the run ends with a partial-transfer code instead
// of waiting for the lost member.
TEST(HardLinks, AMemberInTheWayDoesNotHoldUpItsGroup)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_linked_tree(src);
    int n = 0;
    for (const char* recursion : { "--inc-recursive", "--no-inc-recursive" }) {
        for (const auto& dir : directions) {
            SCOPED_TRACE(std::string(recursion) + " " + dir.name);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            make_tree(dst, "f c/d/f4/keep x\n");
            run_result r = run_zelbo(run_args(dir, rsh, { "-aH", recursion }, src, dst), {}, "", 60);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.code, 23) << r.err;
            EXPECT_NE(r.err.find("could not make way for new regular file: c/d/f4"), std::string::npos)
                << r.err;
            for (const char* name : { "a/f1", "a/f2", "b/f3" }) {
                EXPECT_EQ(read_file(dst + "/" + name), pattern(big_size, 1)) << name;
                EXPECT_EQ(links_of(dst + "/" + name), 3u) << name;
            }
            EXPECT_EQ(links_of(dst + "/a/g2"), 2u);
        }
    }
}

// A snapshot made against an earlier one with --link-dest: every name of a
// group, and the earlier snapshot's names, are one inode; no data is sent.
TEST(HardLinks, ASnapshotWithLinkDestSharesTheEarlierInodes)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src", first = d.path + "/snap0";
    make_linked_tree(src);
    ASSERT_EQ(run_zelbo({ "-aH", src + "/", first }).code, 0);
    int n = 1;
    for (const auto& dir : directions) {
        SCOPED_TRACE(dir.name);
        std::string snap = d.path + "/snap" + std::to_string(n++);
        run_result r = run_zelbo(
            run_args(dir, rsh, { "-aH", "--stats", "--link-dest=" + first }, src, snap), {}, "", 60);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, snap, tree_checks), "");
        for (const char* name : { "a/f1", "a/f2", "b/f3", "c/d/f4" })
            EXPECT_EQ(inode_of(snap + "/" + name), inode_of(first + "/a/f1")) << name;
        EXPECT_EQ(inode_of(snap + "/a/g2"), inode_of(first + "/c/d/g1"));
        EXPECT_EQ(summary_number(r.out, "Literal data: "), 0) << r.out;
    }
}

bool can_run_as_nobody()
{
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// The linked tree under d, readable by everyone.
std::string nobody_source(const scratch_dir& d)
{
    chmod(d.path.c_str(), 0755);
    std::string src = d.path + "/src";
    make_linked_tree(src);
    if (system(("chmod -R a+rX " + src).c_str()) != 0)
        return "";
    return src;
}

// A run of "zelbo -rtH ARGS SRC/ DST" as nobody, the given way, into dst
// (given to nobody).
run_result run_as_nobody(const direction& dir, const std::string& rsh, const std::vector<std::string>& args,
    const std::string& src, const std::string& dst)
{
    std::vector<std::string> words = { "60", "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
        "--clear-groups", zelbo_binary(), "-rtH" };
    for (const std::string& w : run_args(dir, rsh, args, src, dst))
        words.push_back(w);
    if (system(("chown nobody " + dst).c_str()) != 0)
        return {};
    return run_program("/usr/bin/timeout", words);
}

// The output line (with -iv) that tells of name being made a link to
// leader: the item line, with the leader's name in pulls too; below
// protocol 29 a generator that is the server prints no item lines, only the
// name line.
std::string link_line(const direction& dir, int protocol, const std::string& name, const std::string& leader)
{
    if (protocol < 29 && !dir.pull)
        return "\n" + name + " => " + leader + "\n";
    return "\nhf+++++++++ " + name + " => " + leader + "\n";
}

// Run as nobody, the member that carries a group's data cannot be written
// (its directory belongs to root): once the receiver reports it, the next
// member is sent and the others are linked to it, each with its line. Below
// protocol 30 the generator cannot hold the redo phase open for that next
// member, so the links are made later, and their lines must come out all the
// same. With the next member's directory root's too, a third member is sent
// from 30; below 30 the sender may no longer take data requests by the time
// the second failure comes back, and then the rest are reported as not made
// instead of ending in a protocol error.
TEST(HardLinks, AFailedLeaderHandsItsGroupOnAsNobody)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    scratch_dir d;
    std::string src = nobody_source(d);
    ASSERT_NE(src, "");
    std::string rsh = write_stand_in_rsh(d);
    int n = 0;
    for (bool second_fails : { false, true }) {
        for (int proto : { 31, 30, 29, 28 }) {
            for (const char* recursion : { "--inc-recursive", "--no-inc-recursive" }) {
                for (const auto& dir : directions) {
                    SCOPED_TRACE(std::to_string(proto) + " " + recursion + " " + dir.name
                        + (second_fails ? " second member fails too" : ""));
                    std::string dst = d.path + "/dst" + std::to_string(n++);
                    make_tree(dst, second_fails ? "d c/d\nd b\n" : "d c/d\n");
                    run_result r = run_as_nobody(
                        dir, rsh, { "-iv", "--protocol=" + std::to_string(proto), recursion }, src, dst);
                    EXPECT_FALSE(r.timed_out);
                    EXPECT_EQ(r.code, 23) << r.err;
                    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
                    EXPECT_EQ(read_file(dst + "/a/g2"), pattern(small_size, 2));
                    EXPECT_FALSE(exists(dst + "/c/d/f4"));
                    if (!second_fails) {
                        for (const char* name : { "a/f1", "a/f2", "b/f3" }) {
                            EXPECT_EQ(read_file(dst + "/" + name), pattern(big_size, 1)) << name;
                            EXPECT_EQ(links_of(dst + "/" + name), 3u) << name;
                        }
                        for (const char* name : { "a/f1", "a/f2" })
                            EXPECT_NE(r.out.find(link_line(dir, proto, name, "b/f3")), std::string::npos)
                                << r.out;
                    } else if (proto >= 30 || exists(dst + "/a/f2")) {
                        // Below 30 the third member is still sent when the
                        // second one's failure comes back before the redo
                        // phase has ended, which depends on timing.
                        for (const char* name : { "a/f1", "a/f2" }) {
                            EXPECT_EQ(read_file(dst + "/" + name), pattern(big_size, 1)) << name;
                            EXPECT_EQ(links_of(dst + "/" + name), 2u) << name;
                        }
                        EXPECT_NE(r.out.find(link_line(dir, proto, "a/f1", "a/f2")), std::string::npos)
                            << r.out;
                    } else {
                        for (const char* name : { "a/f1", "a/f2" }) {
                            EXPECT_FALSE(exists(dst + "/" + name)) << name;
                            EXPECT_NE(r.err.find(std::string("hard link ") + name
                                          + " was not made: no file of its group arrived\n"),
                                std::string::npos)
                                << r.err;
                        }
                    }
                }
            }
        }
    }
}

// A group the sender cannot read at all (run as nobody): from protocol 30
// the sender says so for each member it is asked for and the next member is
// tried; below 30 it cannot say so, and each name left unmade is reported at
// the end. Either way the run ends with a partial-transfer code, not a wait.
TEST(HardLinks, AnUnreadableGroupEndsInErrorsNotAStall)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    scratch_dir d;
    std::string src = nobody_source(d);
    ASSERT_NE(src, "");
    ASSERT_EQ(chmod((src + "/a/f1").c_str(), 0), 0);
    const struct {
        const char* protocol;
        const char* recursion;
        int open_failures, unmade_lines;
    } cases[] = {
        { "31", "--inc-recursive", 4, 0 },
        { "31", "--no-inc-recursive", 4, 0 },
        { "30", "--inc-recursive", 4, 0 },
        { "29", "--no-inc-recursive", 1, 4 },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.recursion);
        std::string dst = d.path + "/dst" + std::to_string(n++);
        make_tree(dst, "d a\n");
        ASSERT_EQ(system(("chown nobody " + dst + "/a").c_str()), 0);
        run_result r = run_as_nobody(
            directions[0], "", { "--protocol=" + std::string(c.protocol), c.recursion }, src, dst);
        EXPECT_EQ(r.code, 23) << r.err;
        auto count = [&](const std::string& what) {
            int k = 0;
            for (size_t at = 0; (at = r.err.find(what, at)) != std::string::npos; at += what.size())
                k++;
            return k;
        };
        EXPECT_EQ(count("send_files failed to open"), c.open_failures) << r.err;
        EXPECT_EQ(count("was not made: no file of its group arrived"), c.unmade_lines) << r.err;
        EXPECT_FALSE(exists(dst + "/a/f1"));
        EXPECT_FALSE(exists(dst + "/c/d/f4"));
        EXPECT_EQ(read_file(dst + "/a/g2"), pattern(small_size, 2));
    }
}

TEST(HardLinks, PullThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_linked_tree(src);
    run_result r
        = run_zelbo({ "-aH", "--stats", "-e", sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()),
                        "127.0.0.1:" + src + "/", dst },
            {}, "", 60);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, dst, tree_checks), "");
    EXPECT_EQ(links_of(dst + "/a/f1"), 4u);
    EXPECT_EQ(summary_number(r.out, "Literal data: "), (long long)(big_size + small_size + solo_size))
        << r.out;
}

} // namespace

// Alternate basis directories and the fuzzy basis: snapshots made with
// --link-dest, --compare-dest leaving out what the other tree already has,
// --copy-dest copying locally instead of sending, several directories tried
// in order, and -y finding a renamed file to send the changes against; on
// local copies, pushes and pulls, across protocols, with and without
// incremental recursion.
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"

namespace {

// The previous state of the tree: what the basis directory holds.
const char* const old_tree = "f d/same same-content\n"
                             "f d/changed old\n"
                             "f top top-file\n"
                             "l d/link same\n"
                             "t d/same 1500000000\n"
                             "t d/changed 1500000000\n"
                             "t top 1500000000\n"
                             "t d/link 1500000000\n";
// The source: d/changed has new content and d/new is new.
const char* const new_tree = "f d/same same-content\n"
                             "f d/changed new content\n"
                             "f d/new brand-new\n"
                             "f top top-file\n"
                             "l d/link same\n"
                             "t d/same 1500000000\n"
                             "t d/changed 1600000000\n"
                             "t d/new 1600000000\n"
                             "t top 1500000000\n"
                             "t d/link 1500000000\n";
// Bytes the unchanged files would cost if they were sent.
const long long changed_bytes = 11 + 9; // "new content", "brand-new"

run_result sync(const scratch_dir& d, const transfer_way& w, const std::vector<std::string>& opts,
    const std::string& src, const std::string& dst)
{
    return run_zelbo(transfer_args(d, w, opts, src, dst));
}

ino_t inode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The protocol and recursion variants every option is run under.
struct variant {
    std::string name;
    std::vector<std::string> opts;
};
std::vector<variant> variants()
{
    std::vector<variant> v;
    for (int proto : { 28, 29, 30, 31 })
        v.push_back({ "protocol " + std::to_string(proto), { "--protocol=" + std::to_string(proto) } });
    v.push_back({ "protocol 31 without incremental recursion", { "--no-inc-recursive" } });
    return v;
}

// One copy of new_tree to dst with prev holding old_tree.
struct snapshot_run {
    scratch_dir d;
    std::string src = d.path + "/src", prev = d.path + "/prev", dst = d.path + "/dst";
    run_result r;
};

// Copies with opts ("PREV" stands for the basis directory's absolute path)
// each way and in each variant, and runs check on the outcome.
void for_every_way(const std::vector<std::string>& opts, const std::function<void(const snapshot_run&)>& check)
{
    for (const transfer_way& w : transfer_ways) {
        for (const variant& v : variants()) {
            SCOPED_TRACE(std::string(w.name) + ", " + v.name);
            snapshot_run s;
            make_tree(s.src, new_tree);
            make_tree(s.prev, old_tree);
            std::vector<std::string> args = v.opts;
            args.insert(args.end(), { "-a", "--stats" });
            for (const std::string& o : opts)
                args.push_back(o.find("PREV") == std::string::npos ? o
                                                                     : o.substr(0, o.find("PREV")) + s.prev);
            s.r = sync(s.d, w, args, s.src, s.dst);
            ASSERT_EQ(s.r.code, 0) << s.r.err;
            check(s);
        }
    }
}

TEST(BasisDir, LinkDestSnapshotSharesUnchangedFiles)
{
    for (const char* opt : { "--link-dest=../prev", "--link-dest=PREV" }) {
        SCOPED_TRACE(opt);
        for_every_way({ opt }, [](const snapshot_run& s) {
            EXPECT_EQ(compare_trees(s.src, s.dst, TREE_ALL), "");
            EXPECT_EQ(inode(s.dst + "/d/same"), inode(s.prev + "/d/same"));
            EXPECT_EQ(inode(s.dst + "/top"), inode(s.prev + "/top"));
            EXPECT_NE(inode(s.dst + "/d/changed"), inode(s.prev + "/d/changed"));
            EXPECT_NE(inode(s.dst + "/d/link"), inode(s.prev + "/d/link")) << "symbolic links are made, not linked";
            EXPECT_EQ(read_file(s.prev + "/d/changed"), "old") << "the basis directory is never written";
            EXPECT_EQ(summary_number(s.r.out, "Literal data: "), changed_bytes) << s.r.out;
        });
    }
}

TEST(BasisDir, CompareDestLeavesOutWhatIsUnchanged)
{
    for_every_way({ "--compare-dest=../prev" }, [](const snapshot_run& s) {
        EXPECT_FALSE(exists(s.dst + "/d/same"));
        EXPECT_FALSE(exists(s.dst + "/top"));
        EXPECT_FALSE(exists(s.dst + "/d/link"));
        EXPECT_EQ(read_file(s.dst + "/d/changed"), "new content");
        EXPECT_EQ(read_file(s.dst + "/d/new"), "brand-new");
        EXPECT_EQ(summary_number(s.r.out, "Literal data: "), changed_bytes) << s.r.out;
    });
}

TEST(BasisDir, CopyDestCopiesLocallyWithoutSendingData)
{
    for_every_way({ "--copy-dest=PREV" }, [](const snapshot_run& s) {
        EXPECT_EQ(compare_trees(s.src, s.dst, TREE_ALL), "");
        EXPECT_NE(inode(s.dst + "/d/same"), inode(s.prev + "/d/same")) << "a copy, not a link";
        EXPECT_EQ(summary_number(s.r.out, "Literal data: "), changed_bytes) << s.r.out;
        EXPECT_EQ(summary_number(s.r.out, "Matched data: "), 0) << s.r.out;
    });
}

// A link inside a basis directory (say one a peer made in an earlier run
// that left the directory behind) to a directory elsewhere is not gone
// through: the file there, identical in size and time to the one sent, is
// neither linked, copied nor taken as the basis, so the sent content lands.
TEST(BasisDir, NothingIsTakenThroughALinkInsideABasisDirectory)
{
    for (const char* option : { "--link-dest", "--copy-dest", "--compare-dest" })
        for (const transfer_way& w : transfer_ways)
            for (const char* whole : { "-W", "--no-W" }) {
                SCOPED_TRACE(std::string(option) + " " + w.name + " " + whole);
                scratch_dir d;
                std::string src = d.path + "/src", dst = d.path + "/dst", prev = d.path + "/prev";
                make_tree(d.path + "/outside", "f secret SECRET-DATA\nt secret 1500000000\n");
                make_tree(src, "f sub/secret sent-data!!\nt sub/secret 1500000000\n");
                make_tree(prev, "l sub " + d.path + "/outside\n");
                run_result r = sync(d, w, { "-rt", whole, std::string(option) + "=" + prev }, src, dst);
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(read_file(dst + "/sub/secret"), "sent-data!!");
                EXPECT_NE(inode(dst + "/sub/secret"), inode(d.path + "/outside/secret"));
            }
}

// With several directories the first one holding an identical file is
// used; a same-named file of another size in an earlier one is passed over.
TEST(BasisDir, SeveralDirectoriesInOrder)
{
    for (const transfer_way& w : transfer_ways) {
        SCOPED_TRACE(w.name);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst";
        make_tree(src, new_tree);
        make_tree(d.path + "/p1", "f top other size!\nt top 1500000000\n");
        make_tree(d.path + "/p2", old_tree);
        make_tree(d.path + "/p3", old_tree);
        run_result r = sync(d, w, { "-a", "--link-dest=../p1", "--link-dest=../p2", "--link-dest=../p3" }, src, dst);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, dst, TREE_ALL), "");
        EXPECT_EQ(inode(dst + "/top"), inode(d.path + "/p2/top"));
        EXPECT_EQ(inode(dst + "/d/same"), inode(d.path + "/p2/d/same"));
    }
}

// An existing destination file that the source no longer matches, where a
// basis directory holds the source's version: --link-dest replaces it with
// the link, --compare-dest removes it (the other tree has that version), and
// with --backup it is kept under its backup name first.
TEST(BasisDir, ReplacedDestinationIsBackedUpFirst)
{
    for (const transfer_way& w : transfer_ways) {
        for (const char* opt : { "--link-dest=", "--compare-dest=" }) {
            for (bool backup : { false, true }) {
                SCOPED_TRACE(std::string(w.name) + " " + opt + (backup ? " with --backup" : ""));
                scratch_dir d;
                std::string src = d.path + "/src", prev = d.path + "/prev", dst = d.path + "/dst";
                make_tree(src, old_tree);
                make_tree(prev, old_tree);
                make_tree(dst, "f top stale!\nt top 1700000000\n");
                std::vector<std::string> opts = { "-a", opt + prev };
                if (backup)
                    opts.push_back("-b");
                run_result r = sync(d, w, opts, src, dst);
                ASSERT_EQ(r.code, 0) << r.err;
                if (std::string(opt) == "--link-dest=") {
                    EXPECT_EQ(inode(dst + "/top"), inode(prev + "/top"));
                    EXPECT_EQ(read_file(dst + "/top"), "top-file");
                } else
                    EXPECT_FALSE(exists(dst + "/top"));
                EXPECT_EQ(read_file(prev + "/top"), "top-file");
                EXPECT_EQ(exists(dst + "/top~"), backup);
                if (backup) {
                    EXPECT_EQ(read_file(dst + "/top~"), "stale!");
                }
            }
        }
    }
}

// A renamed file is found by its size and time, and a renamed and changed
// one by its name: the changes are sent against it. With -yy the similar
// file may also lie in a basis directory.
TEST(BasisDir, FuzzyFindsARenamedFileAsBasis)
{
    const std::string data = pattern(200000, 7);
    for (const transfer_way& w : transfer_ways) {
        for (int proto : { 29, 31 }) {
            for (bool in_basis_dir : { false, true }) {
                SCOPED_TRACE(std::string(w.name) + " protocol " + std::to_string(proto)
                    + (in_basis_dir ? " -yy from a basis directory" : " -y"));
                scratch_dir d;
                std::string src = d.path + "/src", dst = d.path + "/dst", prev = d.path + "/prev";
                make_tree(src, "d sub\n");
                make_tree(dst, "d sub\n");
                make_tree(prev, "d sub\n");
                write_file(src + "/sub/report-2024.dat", data + "appended");
                write_file((in_basis_dir ? prev : dst) + "/sub/report-2023.dat", data);
                std::vector<std::string> opts
                    = { "-rt", "--no-whole-file", "--stats", "--protocol=" + std::to_string(proto) };
                if (in_basis_dir)
                    opts.insert(opts.end(), { "-yy", "--compare-dest=" + prev });
                else
                    opts.push_back("-y");
                run_result r = sync(d, w, opts, src, dst);
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(read_file(dst + "/sub/report-2024.dat"), data + "appended");
                EXPECT_GT(summary_number(r.out, "Matched data: "), 190000) << r.out;
                EXPECT_LT(summary_number(r.out, "Literal data: "), 10000) << r.out;
            }
        }
    }
}

TEST(BasisDir, FuzzyNeedsProtocol29)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f a x\n");
    run_result r = run_zelbo({ "-r", "-y", "--protocol=28", d.path + "/src/", d.path + "/dst" });
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("--fuzzy requires protocol 29 or higher"), std::string::npos) << r.err;
}

TEST(BasisDir, LinkDestPullThroughOpenSshAndAsAnOrdinaryUser)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", prev = d.path + "/prev", dst = d.path + "/snap";
    make_tree(src, new_tree);
    make_tree(prev, old_tree);
    run_result r = run_zelbo({ "-a", "--stats", "--link-dest=../prev", "-e", sshd.rsh(),
        "--zelbo-path=" + std::string(zelbo_binary()), "127.0.0.1:" + src + "/", dst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, dst, TREE_ALL), "");
    EXPECT_EQ(inode(dst + "/d/same"), inode(prev + "/d/same"));
    EXPECT_EQ(summary_number(r.out, "Literal data: "), changed_bytes) << r.out;

    scratch_dir u;
    std::string usrc = u.path + "/src", uprev = u.path + "/prev", udst = u.path + "/snap";
    make_tree(usrc, new_tree);
    make_tree(uprev, old_tree);
    chmod(u.path.c_str(), 0777);
    std::string cmd = "chown -R nobody " + u.path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    r = run_program("/usr/bin/setpriv", { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(),
        "-rlt", "--link-dest=" + uprev, usrc + "/", udst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(inode(udst + "/d/same"), inode(uprev + "/d/same"));
    EXPECT_NE(inode(udst + "/d/changed"), inode(uprev + "/d/changed"));
    EXPECT_EQ(read_file(udst + "/d/changed"), "new content");
}

} // namespace

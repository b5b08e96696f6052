// Backups of replaced files: by suffix beside the file, into a backup
// directory (relative to the destination, or absolute) whose directories get
// the destination's attributes, on local copies, pushes and pulls.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"

namespace {

const char* const old_tree = "d dir\n"
                             "m dir 0750\n"
                             "f dir/changed old-content\n"
                             "f dir/same same\n"
                             "l dir/link old-target\n"
                             "f top old-top\n"
                             "t dir/changed 1500000000\n"
                             "t dir/same 1500000000\n"
                             "t top 1500000000\n";
const char* const new_tree = "d dir\n"
                             "m dir 0750\n"
                             "f dir/changed new-content!\n"
                             "f dir/same same\n"
                             "l dir/link new-target\n"
                             "f top new-top!\n"
                             "t dir/changed 1600000000\n"
                             "t dir/same 1500000000\n"
                             "t top 1600000000\n";

std::string link_text(const std::string& path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, (size_t)n);
}

run_result sync(const scratch_dir& d, const transfer_way& w, const std::vector<std::string>& opts,
    const std::string& src, const std::string& dst)
{
    return run_zelbo(transfer_args(d, w, opts, src, dst));
}

TEST(Backup, SuffixBesideTheReplacedItems)
{
    for (const transfer_way& w : transfer_ways) {
        for (const char* suffix : { "", ".bak" }) {
            for (const char* protocol : { "--protocol=31", "--protocol=29" }) {
                SCOPED_TRACE(std::string(w.name) + " suffix " + suffix + " " + protocol);
                scratch_dir d;
                std::string src = d.path + "/src", dst = d.path + "/dst";
                make_tree(src, new_tree);
                make_tree(dst, old_tree);
                std::vector<std::string> opts = { "-rlt", "-b", protocol };
                if (*suffix)
                    opts.push_back(std::string("--suffix=") + suffix);
                std::string sfx = *suffix ? suffix : "~";
                run_result r = sync(d, w, opts, src, dst);
                ASSERT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(read_file(dst + "/dir/changed"), "new-content!");
                EXPECT_EQ(read_file(dst + "/dir/changed" + sfx), "old-content");
                EXPECT_EQ(read_file(dst + "/top" + sfx), "old-top");
                EXPECT_EQ(link_text(dst + "/dir/link"), "new-target");
                EXPECT_EQ(link_text(dst + "/dir/link" + sfx), "old-target");
                EXPECT_FALSE(exists(dst + "/dir/same" + sfx)); // unchanged: nothing to keep
                struct stat st;
                ASSERT_EQ(stat((dst + "/dir/changed" + sfx).c_str(), &st), 0);
                EXPECT_EQ(st.st_mtime, 1500000000); // the backup keeps the old file's time
            }
        }
    }
}

TEST(Backup, IntoABackupDirectory)
{
    for (const transfer_way& w : transfer_ways) {
        for (bool absolute : { false, true }) {
            SCOPED_TRACE(std::string(w.name) + (absolute ? " absolute" : " relative"));
            scratch_dir d;
            std::string src = d.path + "/src", dst = d.path + "/dst";
            make_tree(src, new_tree);
            make_tree(dst, old_tree);
            std::string bdir = absolute ? d.path + "/keep" : dst + "/.keep";
            run_result r = sync(
                d, w, { "-rlt", "--backup-dir=" + (absolute ? bdir : std::string(".keep")) }, src, dst);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read_file(dst + "/dir/changed"), "new-content!");
            EXPECT_EQ(read_file(bdir + "/dir/changed"), "old-content");
            EXPECT_EQ(read_file(bdir + "/top"), "old-top");
            EXPECT_EQ(link_text(bdir + "/dir/link"), "old-target");
            EXPECT_FALSE(exists(bdir + "/dir/same"));
            EXPECT_FALSE(exists(dst + "/dir/changed~"));
            // The made directory has the attributes of the destination's.
            struct stat st;
            ASSERT_EQ(stat((bdir + "/dir").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u);

            // A second run with other changes adds to the same directory
            // and replaces an older backup of the same name.
            make_tree(src, "f dir/changed third!\nt dir/changed 1700000000\n");
            r = sync(d, w, { "-rlt", "--backup-dir=" + (absolute ? bdir : std::string(".keep")) }, src, dst);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read_file(bdir + "/dir/changed"), "new-content!");
        }
    }
}

// A backup directory inside the destination that the sender's tree turns
// into a symbolic link to elsewhere (the empty directory made for the run
// gives way to the link) receives no backup through that link: the backup
// fails, and the file it would have kept is not replaced.
TEST(Backup, NoBackupThroughABackupDirectoryTheSenderTurnedIntoALink)
{
    for (const transfer_way& w : transfer_ways) {
        SCOPED_TRACE(w.name);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst", out = d.path + "/out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        make_tree(src, "f top new-top!\nt top 1600000000\nl bk " + out + "\n");
        make_tree(dst, "f top old-top\nt top 1500000000\n");
        run_result r = sync(d, w, { "-rlt", "--backup-dir=bk" }, src, dst);
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_EQ(names_below(out), "");
        EXPECT_EQ(read_file(dst + "/top"), "old-top");
        EXPECT_EQ(link_text(dst + "/bk"), out);
    }
}

TEST(Backup, ThroughOpenSshAsAnOrdinaryUser)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, new_tree);
    make_tree(dst, old_tree);
    run_result r = run_zelbo({ "-rlt", "-b", "-e", sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()),
        src + "/", "127.0.0.1:" + dst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(dst + "/dir/changed~"), "old-content");

    scratch_dir u;
    std::string usrc = u.path + "/src", udst = u.path + "/dst";
    make_tree(usrc, new_tree);
    make_tree(udst, old_tree);
    chmod(u.path.c_str(), 0777);
    std::string cmd = "chown -R nobody " + u.path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    r = run_program("/usr/bin/setpriv",
        { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(), "-rlt",
            "--backup-dir=" + u.path + "/keep", usrc + "/", udst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(u.path + "/keep/dir/changed"), "old-content");
}

TEST(Backup, AnOverLongBackupNameFailsThatFileOnly)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, "f a new-a!\nt a 1600000000\n");
    make_tree(dst, "f a old-a\nt a 1500000000\n");
    // "a" and the suffix make a backup name of 4096 bytes: too long to be
    // a path, so the file is not replaced (and no shortened name is made).
    run_result r = run_zelbo({ "-rt", "-b", "--suffix=" + std::string(4095, 's'), src + "/", dst });
    EXPECT_EQ(r.code, 23) << r.err;
    EXPECT_NE(r.err.find("backup filename too long"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dst + "/a"), "old-a");
}

} // namespace

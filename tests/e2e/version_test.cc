/*
 * Checks the harness itself before other tests rely on it: the binary runs directly and over a
 * local OpenSSH server, and the tree builder and comparison agree on equal trees and notice a
 * changed file.
 */
#include <gtest/gtest.h>

#include "harness.h"

TEST(Version, PrintsProgramNameAndVersion)
{
    run_result r = run_zelbo({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("zelbo"), std::string::npos) << r.out;
}

// The OpenSSH fixture itself: later transfer tests push and pull through it.
TEST(SshFixture, RunsTheBinaryOnTheFarSide)
{
    ssh_server sshd;
    ASSERT_TRUE(sshd.start()) << read_file(sshd.log_path);
    std::vector<std::string> args;
    std::string rsh = sshd.rsh();
    std::string word;
    // The added space ends the last word, so "ssh -p 22" yields three words without a flush after
    // the loop. Quotes get no special treatment, so an argument containing a space would be split.
    for (char c : rsh + " ") {
        if (c == ' ') {
            if (!word.empty())
                args.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    std::string prog = args[0];
    args.erase(args.begin());
    args.push_back("127.0.0.1");
    // The remote command travels as one argument, and the far side's shell splits it.
    args.push_back(std::string(zelbo_binary()) + " --version");
    run_result r = run_program(prog, args);
    EXPECT_EQ(r.code, 0) << r.err << read_file(sshd.log_path);
    EXPECT_NE(r.out.find("zelbo"), std::string::npos);
}

TEST(Harness, BuildsAndComparesTrees)
{
    scratch_dir d;
    // The doubled backslash keeps the entry on one line; make_tree turns it into a real newline,
    // as the read below confirms.
    const char* desc = "f a.txt hello\\nworld\nd sub\nl sub/ln ../a.txt\nh b.txt a.txt\nm a.txt 0640\n";
    make_tree(d.path + "/x", desc);
    make_tree(d.path + "/y", desc);
    EXPECT_EQ(compare_trees(d.path + "/x", d.path + "/y", TREE_CONTENT | TREE_MODE | TREE_HARDLINKS), "");
    EXPECT_EQ(read_file(d.path + "/x/a.txt"), "hello\nworld");
    write_file(d.path + "/y/a.txt", "changed");
    std::string diff = compare_trees(d.path + "/x", d.path + "/y", TREE_CONTENT);
    EXPECT_NE(diff.find("content differs: a.txt"), std::string::npos) << diff;
}

// --chmod rules change the permissions a transfer gives to what it creates,
// on a local copy, a push and a pull (through the stand-in shell and OpenSSH),
// and for an ordinary user.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"

namespace {

// The tree holds the three kinds of entry the rules tell apart: a directory, a file without
// execute bits and a file with them. The modes are spelled out so that the expected results do not
// depend on the umask of the test run.
const char* const chmod_tree = "d dir\n"
                               "m dir 0755\n"
                               "f dir/plain text\n"
                               "m dir/plain 0644\n"
                               "f dir/tool #!/bin/sh\n"
                               "m dir/tool 0755\n";

// The permission bits of path itself, not of a link's target. The mask drops the file type and
// keeps set-id and sticky bits, so a result is at most 07777 and the failure value -1 cannot match
// an expected mode.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

void expect_chmod_result(const std::string& dst)
{
    // Dg+s,ug+w,Fo-w,+X: directories get set-group-id and group write, files
    // group write, and +X adds nothing to a file without execute bits.
    EXPECT_EQ(mode_of(dst + "/dir"), 02775u);
    // 0644 with ug+w gives 0664. The tool goes from 0755 to 0775, and the directory's 0755 gains
    // both the group write bit and 02000.
    EXPECT_EQ(mode_of(dst + "/dir/plain"), 0664u);
    EXPECT_EQ(mode_of(dst + "/dir/tool"), 0775u);
}

TEST(Chmod, RulesApplyToLocalCopiesPushesAndPulls)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, chmod_tree);
    for (const transfer_way& w : transfer_ways) {
        for (const char* protocol : { "--protocol=31", "--protocol=29" }) {
            SCOPED_TRACE(std::string(w.name) + " " + protocol);
            // Each way and protocol gets a destination of its own, so modes left by an earlier run
            // cannot make a later one pass.
            std::string dst = d.path + "/dst-" + w.name + protocol;
            run_result r
                = run_zelbo(transfer_args(d, w, { "-rp", protocol, "--chmod=Dg+s,ug+w,Fo-w,+X" }, src, dst));
            EXPECT_EQ(r.code, 0) << r.err;
            expect_chmod_result(dst);
            EXPECT_EQ(mode_of(src + "/dir/plain"), 0644u); // the source is left alone
        }
    }
}

TEST(Chmod, OctalRulesThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/pulled";
    make_tree(src, chmod_tree);
    // D700 applies to directories and F600 to files. Octal rules replace the whole mode, so the
    // tool drops from 0755 to 0600 and loses its execute bits.
    run_result r = run_zelbo({ "-rp", "--chmod=D700,F600", "-e", sshd.rsh(),
        "--zelbo-path=" + std::string(zelbo_binary()), "127.0.0.1:" + src + "/", dst });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(mode_of(dst + "/dir"), 0700u);
    EXPECT_EQ(mode_of(dst + "/dir/plain"), 0600u);
    EXPECT_EQ(mode_of(dst + "/dir/tool"), 0600u);
}

TEST(Chmod, AnOrdinaryUserGetsTheRulesModes)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, chmod_tree);
    chmod(d.path.c_str(), 0777);
    // The client below runs as nobody and has to read src and create dst in this directory. Giving
    // files away needs root, and the assertion ends the test here if it fails.
    std::string cmd = "chown -R nobody " + d.path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    run_result r = run_program("/usr/bin/setpriv",
        { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(), "-rp",
            "--chmod=Dg+s,ug+w,Fo-w,+X", src + "/", dst });
    EXPECT_EQ(r.code, 0) << r.err;
    expect_chmod_result(dst);
}

TEST(Chmod, ABadRuleTextIsAnOptionError)
{
    scratch_dir d;
    // In order: a comma with no rule after it, no rule at all, an unknown permission letter, an
    // octal value above 07777, and D and F in one rule. The missing destination shows that the
    // text is refused before anything is created.
    for (const char* text : { "a+x,", "", "u+q", "17777", "DF+x" }) {
        run_result r = run_zelbo({ "-r", std::string("--chmod=") + text, d.path + "/", d.path + "/out" });
        EXPECT_EQ(r.code, 1) << text;
        EXPECT_NE(
            r.err.find(std::string("Invalid argument passed to --chmod (") + text + ")"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(d.path + "/out")) << text;
    }
}

} // namespace

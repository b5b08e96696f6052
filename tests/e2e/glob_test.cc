// Wildcards in a server's arguments: with -s no remote shell expands them, so
// the server does, for pulls (the sender's names) and pushes (the
// destination), through the stand-in shell and a real OpenSSH.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const glob_tree = "f a.txt one\n"
                              "f b.txt two\n"
                              "f c.c code\n"
                              "d sub\n"
                              "f sub/d.txt three\n"
                              "f sub/e.c more\n";

TEST(ServerWildcards, PullsExpandOnTheSendingServer)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, glob_tree);
    std::string rsh = write_stand_in_rsh(d);
    struct glob_case {
        std::vector<std::string> sources;
        std::string expected;
        int code;
    };
    const glob_case cases[] = {
        { { src + "/*.txt" }, "a.txt b.txt", 0 },
        { { src + "/*/*.c", src + "/?.c" }, "c.c e.c", 0 },
        { { src + "/[a-b].txt" }, "a.txt b.txt", 0 },
        // Nothing matches: the pattern itself is reported as missing.
        { { src + "/*.none" }, "", 23 },
    };
    int n = 0;
    for (const glob_case& c : cases) {
        std::string dst = d.path + "/dst" + std::to_string(n++);
        std::vector<std::string> args = { "-rt", "-s", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
        for (const std::string& s : c.sources)
            args.push_back("host:" + s);
        args.push_back(dst + "/");
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, c.code) << c.sources[0] << "\n" << r.err;
        EXPECT_EQ(names_below(dst), c.expected) << c.sources[0];
        if (c.code) {
            EXPECT_NE(r.err.find("*.none"), std::string::npos) << r.err;
        }
    }
}

TEST(ServerWildcards, APushedDestinationPatternNamesAnExistingDirectory)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, glob_tree);
    make_tree(d.path + "/backup-2026", "d .\n");
    run_result r = run_zelbo({ "-rt", "-s", "-e", write_stand_in_rsh(d),
        "--zelbo-path=" + std::string(zelbo_binary()), src + "/", "host:" + d.path + "/backup-20[0-9][0-9]/" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(d.path + "/backup-2026/sub/d.txt"), "three");
}

TEST(ServerWildcards, ThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, glob_tree);
    run_result r = run_zelbo({ "-rt", "-s", "-e", sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()),
        "127.0.0.1:" + src + "/*.txt", dst + "/" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(dst), "a.txt b.txt");
}

} // namespace

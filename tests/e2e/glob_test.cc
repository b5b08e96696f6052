// Wildcards in a server's arguments: with -s no remote shell expands them, so
// the server does, for pulls (the sender's names) and pushes (the
// destination), through the stand-in shell and a real OpenSSH.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Each test copies this small tree, or names picked from it, into a fresh scratch directory by
// running zelbo with -s and a pattern inside a host argument. No local shell expands the pattern,
// since run_zelbo gets it as one word of an argument vector. The exit code and the names found
// below the destination then show what the pattern became. The first two tests repeat this for
// each entry of the protocol list; the OpenSSH one uses the default protocol only.
const char* const glob_tree = "f a.txt one\n"
                              "f b.txt two\n"
                              "f c.c code\n"
                              "d sub\n"
                              "f sub/d.txt three\n"
                              "f sub/e.c more\n";

// The default protocol, and one old enough to have neither incremental
// recursion nor the capability letters in the server's options.
const std::vector<std::vector<std::string>> protocols = { {}, { "--protocol=29" } };

// An empty option list stands for the default protocol, so it is checked before the first element
// is read.
std::string protocol_name(const std::vector<std::string>& opts)
{
    return opts.empty() ? "default protocol" : opts[0];
}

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
    // Counts on across both loops, so no run finds names left by an earlier one, which would break
    // the exact comparison.
    int n = 0;
    for (const auto& proto : protocols) {
        for (const glob_case& c : cases) {
            SCOPED_TRACE(protocol_name(proto) + " " + c.sources[0]);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            std::vector<std::string> args
                = { "-rt", "-s", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
            args.insert(args.end(), proto.begin(), proto.end());
            for (const std::string& s : c.sources)
                args.push_back("host:" + s);
            args.push_back(dst + "/");
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(names_below(dst), c.expected);
            if (c.code) {
                EXPECT_NE(r.err.find("*.none"), std::string::npos) << r.err;
            }
        }
    }
}

TEST(ServerWildcards, APushedDestinationPatternNamesAnExistingDirectory)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, glob_tree);
    std::string rsh = write_stand_in_rsh(d);
    int n = 0;
    for (const auto& proto : protocols) {
        SCOPED_TRACE(protocol_name(proto));
        std::string target = d.path + "/t" + std::to_string(n++);
        // The only directory the pattern can match: "20" is literal and the two digit classes take
        // "26".
        make_tree(target + "/backup-2026", "d .\n");
        std::vector<std::string> args
            = { "-rt", "-s", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
        args.insert(args.end(), proto.begin(), proto.end());
        args.push_back(src + "/");
        args.push_back("host:" + target + "/backup-20[0-9][0-9]/");
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // Listing the parent instead of backup-2026 also exposes a directory created under the
        // unexpanded pattern.
        EXPECT_EQ(names_below(target),
            "backup-2026 backup-2026/a.txt backup-2026/b.txt backup-2026/c.c "
            "backup-2026/sub backup-2026/sub/d.txt backup-2026/sub/e.c");
        EXPECT_EQ(read_file(target + "/backup-2026/sub/d.txt"), "three");
    }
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
    // sub/d.txt stays out because "*" does not cross a slash.
    EXPECT_EQ(names_below(dst), "a.txt b.txt");
}

} // namespace

// Filter rules that the client sends to the server: each side applies only
// the rules meant for it (hide/show and "s" on the sending side, protect/risk
// and "r" on the receiving side), at every protocol, pushing and pulling; the
// CVS-style ignore rules of -C; a pull through a real OpenSSH.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"

namespace {

// Sending-side rules hide names; receiving-side rules must not (they would
// if the sender applied them) and, with -m, protect empty directories from
// being pruned on the receiving side.
const char* const side_tree = "f keep x\n"
                              "f hid x\n"
                              "f sx x\n"
                              "f ex.tmp x\n"
                              "f prot x\n"
                              "f rx x\n"
                              "d e1\n"
                              "d e2\n"
                              "d e3\n"
                              "f sub/hid x\n"
                              "f sub/keep2 x\n";

const std::vector<std::string> side_rules = { "-f", "H hid", "-f", "-s sx", "-f", "- *.tmp", "-f", "P prot",
    "-f", "-r rx", "-f", "P e1/", "-f", "-r e2/" };

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Pushes and pulls `src` through the stand-in shell with the options; both
// copies must hold exactly the names `expected`.
void expect_push_and_pull(const scratch_dir& d, const std::string& rsh, std::vector<std::string> opts,
    const std::string& src, const std::string& tag, const std::string& expected,
    const std::vector<std::string>& env = {})
{
    opts = with(opts, { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
    std::string pushed = d.path + "/pushed" + tag, pulled = d.path + "/pulled" + tag;
    run_result r = run_zelbo(with(opts, { src + "/", "host:" + pushed }), env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(pushed), expected) << "push";
    r = run_zelbo(with(opts, { "host:" + src + "/", pulled }), env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(pulled), expected) << "pull";
}

TEST(RulesOnTheWire, EachSideAppliesItsOwnRules)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, side_tree);
    const std::string pruned = "e1 e2 keep prot rx sub sub/keep2";
    const std::string unpruned = "e1 e2 e3 keep prot rx sub sub/keep2";

    run_result r = run_zelbo(with({ "-rm" }, with(side_rules, { src + "/", d.path + "/local" })));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(d.path + "/local"), pruned);

    for (const char* proto : { "28", "29", "30", "31" }) {
        SCOPED_TRACE(proto);
        // Pruning empty directories needs protocol 29; without it a push
        // sends no rules at all.
        bool prune = std::string(proto) != "28";
        std::vector<std::string> opts = { "-r", "--protocol=" + std::string(proto) };
        if (prune)
            opts.push_back("-m");
        expect_push_and_pull(d, rsh, with(opts, side_rules), src, proto, prune ? pruned : unpruned);
    }
}

// What the peer's protocol cannot express ends the run before anything is
// written.
TEST(RulesOnTheWire, TooModernRulesEndTheRun)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, "f a x\n");
    run_result r
        = run_zelbo({ "-r", "--protocol=28", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()), "-f",
            ": .rules", "host:" + src + "/", d.path + "/pulled" });
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("filter rules are too modern for remote zelbo.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d.path + "/pulled/a"));
}

// -C: the built-in list, ~/.cvsignore, CVSIGNORE, and each directory's own
// .cvsignore (for that directory only), the same on every road.
TEST(RulesOnTheWire, CvsExcludeOnEveryRoad)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src,
        "f keep.c x\n"
        "f a.o x\n"
        "f core x\n"
        "f x.tmp x\n"
        "f homeign x\n"
        "f secret.txt x\n"
        "f .git/config x\n"
        "f sub/.cvsignore secret.txt\\nlocal.*\n"
        "f sub/secret.txt x\n"
        "f sub/local.c x\n"
        "f sub/ok x\n"
        "f sub/deeper/secret.txt x\n");
    make_tree(d.path + "/home", "f .cvsignore homeign\n");
    const std::vector<std::string> env = { "HOME=" + d.path + "/home", "CVSIGNORE=*.tmp" };
    const std::string expected
        = "keep.c secret.txt sub sub/.cvsignore sub/deeper sub/deeper/secret.txt sub/ok";

    run_result r = run_zelbo({ "-rC", src + "/", d.path + "/local" }, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(d.path + "/local"), expected);

    for (const char* proto : { "28", "29", "30", "31" }) {
        SCOPED_TRACE(proto);
        std::vector<std::string> opts = { "-rC", "--protocol=" + std::string(proto) };
        // With -m the rules travel on a push too (":C" and the expanded list).
        if (std::string(proto) != "28")
            opts.push_back("-m");
        expect_push_and_pull(d, rsh, opts, src, proto, expected, env);
    }
}

// -F names its file with a leading "/"; a server reads such files only
// inside the transfer, which keeps every directory's own file in force.
TEST(RulesOnTheWire, PerDirectoryFilterFilesOfDashF)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src,
        "f .zelbo-filter - top-junk\n"
        "f top-junk x\n"
        "f junk x\n"
        "f sub/.zelbo-filter - junk\n"
        "f sub/junk x\n"
        "f sub/deep/junk x\n"
        "f sub/deep/top-junk x\n"
        "f sub/ok x\n");
    const std::string expected = ".zelbo-filter junk sub sub/.zelbo-filter sub/deep sub/ok";
    for (const char* proto : { "29", "31" }) {
        SCOPED_TRACE(proto);
        expect_push_and_pull(d, rsh, { "-rF", "--protocol=" + std::string(proto) }, src, proto, expected);
    }
}

// A rule from the client never makes the server read a file the client
// names: a dir-merge name that climbs out is refused before anything is
// written, and a per-directory file that is a symbolic link to a rule file
// outside is not followed (the user's own rule in a local copy follows it).
TEST(RulesOnTheWire, ServerReadsNoRuleFileOutsideTheTransfer)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, "f sub/f x\nl sub/.rules ../../outside-rules\n");
    make_tree(d.path, "f outside-rules - f\n");
    std::vector<std::string> base = { "-r", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };

    run_result r = run_zelbo(with(base, { "-f", ": ../.rules", "host:" + src + "/", d.path + "/refused" }));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("refusing a filter rule from the peer that names a file to read: ../.rules"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(d.path + "/refused"));

    r = run_zelbo(with(base, { "-f", ": .rules", "host:" + src + "/", d.path + "/pulled" }));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(d.path + "/pulled"), "sub sub/f");
    r = run_zelbo({ "-r", "-f", ": .rules", src + "/", d.path + "/local" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(d.path + "/local"), "sub");
}

// A pulling client's own per-directory rule file in the destination may be a
// link the sender planted. Here the link's target is an empty file on the
// sender's side and a FIFO on the client's (one name, two places): the
// client does not read the FIFO (which would block it for good) and goes on
// as if there were no rule file, at every deletion timing.
TEST(RulesOnTheWire, APlantedRuleFileThatIsNoRegularFileIsNotRead)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    make_tree(d.path + "/server", "f trap \nf src/f x\nl src/.zelbo-filter ../trap\n");
    ASSERT_EQ(mkdir((d.path + "/client").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((d.path + "/client/trap").c_str(), 0600), 0);
    int n = 0;
    for (const char* timing : { "--delete-before", "--delete-during", "--delete-after" }) {
        SCOPED_TRACE(timing);
        std::string dst = d.path + "/client/dst" + std::to_string(n++);
        // The second run meets the link made by the first.
        for (int run = 0; run < 2; run++) {
            make_tree(dst, "f extra x\n");
            run_result r
                = run_zelbo({ "-rl", timing, "-F", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()),
                                "host:" + d.path + "/server/src/", dst },
                    {}, "", 60);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(names_below(dst), ".zelbo-filter f");
        }
    }
}

TEST(RulesOnTheWire, PullThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, std::string(side_tree) + "f a.o x\nf sub/.cvsignore keep2\n");
    run_result r = run_zelbo(with({ "-rmC", "-e", sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()) },
        with(side_rules, { "127.0.0.1:" + src + "/", d.path + "/pulled" })));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(d.path + "/pulled"), "e1 e2 keep prot rx sub sub/.cvsignore");
}

} // namespace

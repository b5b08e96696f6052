// Progress lines: per file with --progress and -P, for the whole transfer with
// --info=progress2, printed by the client on local copies, pushes and pulls,
// and never by a server.
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// A finished per-file line: bytes, 100%, rate, time, transfer number and the
// files still to check.
const std::regex final_line(
    R"(\r +[0-9,]+ 100% +[0-9]+\.[0-9]{2}[kMG]B/s +[0-9]+:[0-9]{2}:[0-9]{2} \(xfr#([0-9]+), to-chk=([0-9]+)/([0-9]+)\)\n)");
// A whole-transfer line (left open: no newline of its own).
const std::regex total_line(
    R"(\r +[0-9,]+ +[0-9]+% +[0-9]+\.[0-9]{2}[kMG]B/s +[0-9]+:[0-9]{2}:[0-9]{2} \(xfr#([0-9]+), to-chk=([0-9]+)/([0-9]+)\) *)");

int count_matches(const std::string& text, const std::regex& re)
{
    return (int)std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// The default protocol, and one below incremental recursion, whose totals
// are final from the start.
const std::vector<std::vector<std::string>> protocols = { {}, { "--protocol=29" } };

std::string protocol_name(const std::vector<std::string>& opts)
{
    return opts.empty() ? "default protocol" : opts[0];
}

std::vector<std::string> with(std::vector<std::string> opts, const std::vector<std::string>& more)
{
    opts.insert(opts.end(), more.begin(), more.end());
    return opts;
}

TEST(Progress, OneFinishedLinePerFile)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a.txt hello\nf empty\nd sub\nf sub/c.txt more text\n");
    write_file(src + "/big", pattern(600000, 3));
    int n = 0;
    for (const auto& proto : protocols) {
        for (const transfer_way& w : transfer_ways) {
            for (const char* opt : { "--progress", "-P" }) {
                SCOPED_TRACE(protocol_name(proto) + " " + w.name + " " + opt);
                std::string dst = d.path + "/dst" + std::to_string(n++);
                run_result r = run_zelbo(transfer_args(d, w, with({ "-r", opt }, proto), src, dst));
                ASSERT_EQ(r.code, 0) << r.err;
                if (!proto.empty()) {
                    EXPECT_EQ(r.out.find("ir-chk"), std::string::npos) << r.out;
                }
                EXPECT_EQ(count_matches(r.out, final_line), 4) << r.out;
                // Each file's name comes before its progress, and the last file
                // leaves nothing to check.
                for (const char* name : { "a.txt\n", "big\n", "empty\n", "sub/c.txt\n" })
                    EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("to-chk=0/6)\n"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("      600,000 100%"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("            0 100%"), std::string::npos) << r.out; // the empty file
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

TEST(Progress, WholeTransferLinesStayOpen)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a.txt hello\nf b.txt world\n");
    write_file(src + "/big", pattern(300000, 5));
    int n = 0;
    for (const auto& proto : protocols) {
        for (const transfer_way& w : transfer_ways) {
            SCOPED_TRACE(protocol_name(proto) + " " + w.name);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            run_result r
                = run_zelbo(transfer_args(d, w, with({ "-r", "--info=progress2" }, proto), src, dst));
            ASSERT_EQ(r.code, 0) << r.err;
            if (!proto.empty()) {
                EXPECT_EQ(r.out.find("ir-chk"), std::string::npos) << r.out;
            }
            EXPECT_GE(count_matches(r.out, total_line), 3) << r.out;
            EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out; // no names without -v
            // The last line shows the whole size at 100% and is ended once, at the end.
            EXPECT_NE(r.out.find("      300,010 100%"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.back(), '\n');
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        }
    }
}

TEST(Progress, ThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/pulled";
    make_tree(src, "f a.txt hello\n");
    run_result r = run_zelbo({ "-r", "--progress", "-e", sshd.rsh(),
        "--zelbo-path=" + std::string(zelbo_binary()), "127.0.0.1:" + src + "/", dst });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_matches(r.out, final_line), 1) << r.out;
}

} // namespace

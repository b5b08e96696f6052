// How whole runs end and what they report: the statistics block, the exit
// codes of both ends when a source is missing, and --relative pulls of
// absolute remote paths.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"

namespace {

// A remote shell that drops the host argument, runs the rest here and
// appends the far side's exit code to `codes_file` ("" to skip that).
std::string write_recording_rsh(const scratch_dir& d, const std::string& codes_file)
{
    std::string rsh = d.path + "/rsh";
    std::string body = "#!/bin/sh\nshift\n";
    if (codes_file.empty())
        body += "exec \"$@\"\n";
    else
        body += "\"$@\"\nrc=$?\necho $rc >>'" + codes_file + "'\nexit $rc\n";
    write_file(rsh, body);
    chmod(rsh.c_str(), 0755);
    return rsh;
}

std::string path_opt()
{
    return "--zelbo-path=" + std::string(zelbo_binary());
}

// The number after "label: " on its own line of `text`, or -1.
long long figure(const std::string& text, const std::string& label)
{
    size_t at = text.find("\n" + label + ": ");
    if (at == std::string::npos)
        return -1;
    return std::atoll(text.c_str() + at + label.size() + 3);
}

// The file list's size is what it took in the stream: the sending end counts
// what it wrote and the receiving end what it read, and without incremental
// lists both count the same bytes.
TEST(RunOutcome, StatisticsCountTheFileListOnTheWire)
{
    scratch_dir d;
    std::string rsh = write_recording_rsh(d, "");
    std::string src = d.path + "/src";
    make_tree(src, "f a hello\nf sub/b world\nf sub/deep/c more\nl ln a\n");
    for (const char* proto : { "31", "29", "27" }) {
        SCOPED_TRACE(proto);
        std::string p = "--protocol=" + std::string(proto);
        std::string tag = proto;
        run_result local = run_zelbo({ "-a", "--stats", p, src + "/", d.path + "/local" + tag });
        run_result push = run_zelbo(
            { "-a", "--stats", p, "-e", rsh, path_opt(), src + "/", "host:" + d.path + "/push" + tag });
        run_result pull = run_zelbo(
            { "-a", "--stats", p, "-e", rsh, path_opt(), "host:" + src + "/", d.path + "/pull" + tag });
        ASSERT_EQ(local.code, 0) << local.err;
        ASSERT_EQ(push.code, 0) << push.err;
        ASSERT_EQ(pull.code, 0) << pull.err;
        long long sent = figure(push.out, "File list size");
        long long received = figure(pull.out, "File list size");
        EXPECT_GT(sent, 20) << push.out;
        EXPECT_EQ(figure(local.out, "File list size"), sent) << local.out;
        if (tag == "31") {
            // Only the sender counts the announcements of the incremental lists.
            EXPECT_GT(received, 20) << pull.out;
            EXPECT_LT(received, sent) << pull.out;
        } else {
            EXPECT_EQ(received, sent) << pull.out;
        }
        // A pulling client shows the sender's list times from protocol 29 on.
        bool times = pull.out.find("File list generation time: ") != std::string::npos
            && pull.out.find("File list transfer time: ") != std::string::npos;
        EXPECT_EQ(times, tag != "27") << pull.out;
        EXPECT_EQ(figure(pull.out, "Number of files"), 7) << pull.out;
        EXPECT_EQ(figure(pull.out, "Total file size"), 15) << pull.out;
    }
}

// A pull whose source is missing: the sender reports it, both ends exit with
// 23, and the client shows only the real error lines.
TEST(RunOutcome, PullOfAMissingSourceEndsWith23OnBothEnds)
{
    scratch_dir d;
    std::string codes = d.path + "/codes";
    std::string rsh = write_recording_rsh(d, codes);
    make_tree(d.path + "/src", "f here present\n");
    for (const char* proto : { "31", "30", "29" }) {
        SCOPED_TRACE(proto);
        std::string p = "--protocol=" + std::string(proto);
        std::string dst = d.path + "/dst" + proto;
        write_file(codes, "");
        run_result r = run_zelbo({ "-a", p, "-e", rsh, path_opt(), "host:" + d.path + "/none", dst + "/" });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_EQ(read_file(codes), "23\n");
        std::string first
            = "zelbo: link_stat \"" + d.path + "/none\" failed: No such file or directory (2)\n";
        std::string last
            = "zelbo error: some files/attrs were not transferred (see previous errors) (code 23)";
        ASSERT_EQ(r.err.compare(0, first.size(), first), 0) << r.err;
        size_t second = r.err.find('\n', first.size());
        EXPECT_EQ(r.err.compare(first.size(), last.size(), last), 0) << r.err;
        EXPECT_EQ(second, r.err.size() - 1) << "only two lines:\n" << r.err;

        // With something to send besides the missing name.
        write_file(codes, "");
        r = run_zelbo({ "-a", p, "-e", rsh, path_opt(), "host:" + d.path + "/none",
            "host:" + d.path + "/src/here", dst + "b/" });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_EQ(read_file(codes), "23\n");
        EXPECT_EQ(read_file(dst + "b/here"), "present");
        EXPECT_EQ(r.err.find("Broken pipe"), std::string::npos) << r.err;
    }
}

// --relative with absolute remote paths keeps the whole path below the
// destination, for one deep name and for several sharing leading directories.
TEST(RunOutcome, RelativePullOfAbsolutePaths)
{
    scratch_dir d;
    std::string rsh = write_recording_rsh(d, "");
    std::string src = d.path + "/src";
    make_tree(src, "f sub/b bee\nf p/q/r/f eff\nf p/q/s/g gee\n");
    for (const char* proto : { "31", "29" }) {
        SCOPED_TRACE(proto);
        std::string p = "--protocol=" + std::string(proto);
        std::string one = d.path + "/one" + proto, many = d.path + "/many" + proto;
        run_result r = run_zelbo({ "-aR", p, "-e", rsh, path_opt(), "host:" + src + "/sub/b", one + "/" });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(one + src + "/sub/b"), "bee");
        r = run_zelbo({ "-aR", p, "-e", rsh, path_opt(), "host:" + src + "/p/q/r/f", "host:" + src + "/p/q/s",
            "host:" + src + "/sub", many + "/" });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(many + src + "/p/q/r/f"), "eff");
        EXPECT_EQ(read_file(many + src + "/p/q/s/g"), "gee");
        EXPECT_EQ(read_file(many + src + "/sub/b"), "bee");
    }
    // A "/./" split deeper than one directory, pushed and copied locally too.
    for (const std::vector<std::string>& ends : std::vector<std::vector<std::string>> {
             { "host:" + src + "/./p/q/r/f", d.path + "/pulled" },
             { src + "/./p/q/r/f", "host:" + d.path + "/pushed" },
             { src + "/./p/q/r/f", d.path + "/copied" },
         }) {
        SCOPED_TRACE(ends[0] + " " + ends[1]);
        run_result r = run_zelbo({ "-aR", "-e", rsh, path_opt(), ends[0], ends[1] });
        EXPECT_EQ(r.code, 0) << r.err;
        std::string dst = ends[1].rfind("host:", 0) == 0 ? ends[1].substr(5) : ends[1];
        EXPECT_EQ(read_file(dst + "/p/q/r/f"), "eff");
    }
}

} // namespace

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

} // namespace

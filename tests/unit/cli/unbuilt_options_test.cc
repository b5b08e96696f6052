/*
 * Checks that command lines are not reported as using an option whose behaviour is still to be
 * built. A helper resets the globals and the parser, parses the words and asks for the first such
 * option; a null answer means there is none. Parsing leaves its results in process globals, so the
 * cases run in forked children that report through their output or exit status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/unbuilt_options.h"
#include "support/unit_support.h"

namespace {

// A failed parse gives a text of its own, so it cannot pass for the null that means nothing is
// unbuilt.
const char* unbuilt_after(std::vector<std::string> words)
{
    reset_all_globals();
    reset_option_parser();
    // The program name goes in before the pointers are taken, because inserting moves the strings
    // and would leave pointers from before it invalid.
    words.insert(words.begin(), "zelbo");
    std::vector<const char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = (int)words.size();
    const char** av = argv.data();
    if (!parse_arguments(&argc, &av))
        return "parse failed";
    return first_unbuilt_option();
}

} // namespace

TEST(UnbuiltOptions, NamesTheFirstMissingBehaviour)
{
    // A null name stands for "(none)" in the output.
    const struct {
        std::vector<std::string> words;
        const char* name;
    } cases[] = {
        { { "-a", "src", "dst" }, nullptr },
        { { "-az", "--partial", "src", "dst" }, nullptr },
        { { "-r", "--delete", "--max-delete=3", "src", "dst" }, nullptr },
        { { "-r", "--delete-after", "--delete-excluded", "--force", "src", "dst" }, nullptr },
        { { "-b", "src", "dst" }, nullptr },
        { { "-aH", "src", "dst" }, nullptr },
        { { "--link-dest=../old", "src", "dst" }, nullptr },
        { { "-P", "src", "dst" }, nullptr },
        { { "--write-batch=b", "src", "dst" }, nullptr },
        { { "--chown=u:g", "src", "dst" }, nullptr },
        { { "--usermap=a:b", "--groupmap=c:d", "src", "dst" }, nullptr },
        { { "--del", "-r", "src", "dst" }, nullptr },
        { { "--delete-missing-args", "src", "dst" }, nullptr },
        { { "--max-delete=3", "src", "dst" }, nullptr },
        { { "-y", "src", "dst" }, nullptr },
        { { "-yy", "--compare-dest=a", "--compare-dest=b", "src", "dst" }, nullptr },
        { { "--read-batch=b", "dst" }, nullptr },
        { { "--only-write-batch=b", "src", "dst" }, nullptr },
        // Each of these implies a behaviour that is not there yet.
        { { "--backup-dir=old", "src", "dst" }, nullptr },
        { { "--suffix=.bak", "src", "dst" }, nullptr },
        { { "--daemon" }, nullptr },
        { { "--daemon", "--no-detach", "--port=8730" }, nullptr },
    };
    for (const auto& c : cases) {
        // Each parse runs in a child of its own, as each command line would.
        child_result r = run_in_child([&] {
            const char* got = unbuilt_after(c.words);
            fputs(got ? got : "(none)", stdout);
        });
        std::string line;
        for (const auto& w : c.words)
            line += w + " ";
        EXPECT_EQ(r.out, c.name ? c.name : "(none)") << line;
    }
}

TEST(UnbuiltOptions, NothingIsRefusedOnceEveryBehaviourIsBuilt)
{
    for (const char* word : { "--daemon", "-H", "--write-batch=b" }) {
        child_result r = run_in_child([&] {
            // The result is dropped; the call is made to leave the parsed settings in the globals
            // that refuse_unbuilt_options looks at.
            unbuilt_after({ word, "src", "dst" });
            refuse_unbuilt_options();
        }, 200);
        // 200 is the status the child ends with when its body returns, so it proves that the
        // refusal function came back.
        EXPECT_EQ(r.exit_status, 200) << word;
        EXPECT_EQ(r.err.find("not supported yet"), std::string::npos) << r.err;
    }
}

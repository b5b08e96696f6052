// The replay script: how arguments are quoted for the shell, which options of
// the recording run it keeps, and its here-document of filter rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/batch_script.h"
#include "filter/filter.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

namespace {

// The forms expected here keep plain words bare, wrap others in single quotes and give an option's
// value its own quotes.
TEST(BatchScript, QuotesWhatTheShellWouldChange)
{
    // Inside single quotes the shell changes nothing, but a single quote can't stand there. So
    // it's closes the quotes, adds an escaped quote and opens them again: 'it'\''s'.
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        { "plain/path-1.txt", "plain/path-1.txt" },
        { "a b", "'a b'" },
        { "it's", "'it'\\''s'" },
        { "$HOME*?[x]", "'$HOME*?[x]'" },
        { "a\\b;c|d&e", "'a\\b;c|d&e'" },
        { "#!^()\"", "'#!^()\"'" },
        // An option's name and "=" stay bare; only the value is quoted.
        { "--rsh=ssh -p 2222", "--rsh='ssh -p 2222'" },
        { "--out-format=%n", "--out-format=%n" },
        // Not an option: the "=" is part of the text.
        { "x=a b", "'x=a b'" },
        { "", "" },
    };
    for (const auto& c : cases) {
        std::string out;
        append_shell_quoted_arg(out, c.arg);
        // Streaming the argument names the failing row, since the loop has no trace of its own.
        EXPECT_EQ(out, c.quoted) << c.arg;
    }
}

// The shell reads every quoted form back as the same single word.
TEST(BatchScript, ShellReadsQuotedWordsBack)
{
    for (const char* arg : { "it's", "a 'b' c", "$x `y` \\z", "*", "--opt=it's x", "\"\"''" }) {
        // printf reuses its format for each further word, so an argument that the shell split in
        // two would come back as two lines and fail the comparison.
        std::string cmd = "printf '%s\\n' ";
        append_shell_quoted_arg(cmd, arg);
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        EXPECT_EQ(std::string(buf, n), std::string(arg) + "\n") << cmd;
    }
}

// Writes the script for "zelbo ARGS" in a fresh directory and returns it.
std::string script_for(std::vector<std::string> args, int file_args)
{
    char dir[] = "/tmp/zelbo-batch-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/b";
    batch_name = name.data();
    // The program name goes in before argv is filled, because inserting moves the strings and
    // would leave earlier pointers stale.
    args.insert(args.begin(), "zelbo");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    write_batch_shell_script(int(argv.size()), argv.data(), file_args);
    FILE* f = fopen((name + ".sh").c_str(), "r");
    std::string text;
    if (f) {
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        fclose(f);
    }
    // The script has to go first, since rmdir removes an empty directory and nothing else.
    unlink((name + ".sh").c_str());
    rmdir(dir);
    // batch_name points into the local name, so it is cleared before that string dies.
    batch_name = nullptr;
    return text;
}

TEST(BatchScript, KeepsTheOptionsOfTheRunButItsRulesAndFiles)
{
    // The sources vanish and the last word becomes the default of $1 without its host: host:/dst
    // gives ${1:-/dst}. A cluster loses just the refused letter, so -0av becomes -av.
    const struct {
        std::vector<std::string> args;
        int file_args;
        const char* script;
    } cases[] = {
        { { "--write-batch=b1", "-av", "src/", "host:/dst" }, 2, "zelbo --read-batch=b1 -av ${1:-/dst}\n" },
        { { "--only-write-batch", "b 2", "-r", "src", "dst" }, 2, "zelbo --read-batch 'b 2' -r ${1:-dst}\n" },
        // Rule options with "=" drop one word, without it two; -f drops two.
        { { "--exclude=*.o", "--exclude", "x", "-f", "- y", "--include-from", "f", "--files-from=l",
              "--filter=+ z", "--write-batch=b", "-r", "src", "dst" },
            2, "zelbo --read-batch=b -r ${1:-dst}\n" },
        // Names travel as lines in the script, so --from0 and -0 go.
        { { "--from0", "-0", "-0av", "-B1024", "--write-batch=b", "s", "d" }, 2,
            "zelbo -av -B1024 --read-batch=b ${1:-d}\n" },
        { { "-e", "ssh -p 1", "--write-batch=b", "s", "h:it's" }, 2,
            "zelbo -e 'ssh -p 1' --read-batch=b ${1:-'it'\\''s'}\n" },
    };
    for (const auto& c : cases) {
        reset_option_settings();
        reset_filter_state();
        EXPECT_EQ(script_for(c.args, c.file_args), c.script) << c.args[0];
    }
}

TEST(BatchScript, RulesGoToAHereDocument)
{
    // The rules come from filter_rules, not from argv. Protocol 31 names them with --filter=._-,
    // 28 with --exclude-from=-, and "P prot" is written out as "-r prot".
    struct {
        int proto;
        std::vector<const char*> rules;
        const char* script;
    } cases[] = {
        { 31, { "- *.o", "+ /keep/", ":C .ign", "P prot" },
            "zelbo --filter=._- --read-batch=b ${1:-d} <<'#E#'\n- *.o\n+ /keep/\n:C .ign\n-r prot\n#E#\n" },
        { 28, { "- *.o" }, "zelbo --exclude-from=- --read-batch=b ${1:-d} <<'#E#'\n- *.o\n#E#\n" },
    };
    for (auto& c : cases) {
        reset_option_settings();
        reset_filter_state();
        protocol_version = c.proto;
        for (const char* rule : c.rules)
            parse_filter_str(&filter_rules, rule, template_rule(0), 0);
        EXPECT_EQ(script_for({ "--write-batch=b", "s", "d" }, 2), c.script) << c.proto;
    }
    // Leaves no rules or protocol number behind for later tests.
    reset_filter_state();
    reset_option_settings();
}

TEST(BatchScript, RuleWithALineBreakEndsTheRunBeforeAnythingIsWritten)
{
    char dir[] = "/tmp/zelbo-batch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/b";
    // All state is set inside the lambda, so it changes in the process that EXPECT_EXIT ends and
    // not in the test itself.
    auto write = [&] {
        reset_option_settings();
        reset_filter_state();
        // The middle line equals the here-document's end mark. Written out, it would close the
        // document early and the shell would run the text after it as a command.
        parse_filter_str(&filter_rules, "- a\n#E#\nrm -rf x", template_rule(0), 0);
        batch_name = name.data();
        char arg0[] = "zelbo", s[] = "s", d[] = "d";
        char* argv[] = { arg0, s, d };
        write_batch_shell_script(3, argv, 2);
    };
    EXPECT_EXIT(
        write(), ::testing::ExitedWithCode(1), "a filter rule that holds a line break cannot be written to");
    // A missing file shows that the rules are checked before the script is created.
    EXPECT_NE(access((name + ".sh").c_str(), F_OK), 0);
    rmdir(dir);
}

} // namespace

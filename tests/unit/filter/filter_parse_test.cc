// Rule syntax: rule texts and the rules they become, every error text, rule
// files and the CVS-style ignore list.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filter/filter.h"
#include "filter/merge.h"
#include "filter_test_util.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

using namespace filter_test;

namespace {

// The parser reads and changes global settings, so each test starts from reset state and resets it
// again for the next.
class FilterParse : public ::testing::Test {
protected:
    void SetUp() override { fresh_filter_state(); }
    void TearDown() override { fresh_filter_state(); }
};

// One rule text together with the settings it is parsed under and the list it must produce.
struct parse_case {
    const char* text;
    // Flags of the template rule, which supplies the defaults for what the text itself does not
    // say: "foo" becomes "+ foo" under FR_IS_INCLUDE.
    uint32_t tmpl;
    int options;
    // The resulting rules in list order, joined by "|". An empty string stands for an empty list,
    // which is what a clearing rule leaves.
    const char* rules;
};

constexpr int LEGACY = RP_LEGACY_PREFIXES;
constexpr int MODULE_WORDS = RP_LEGACY_PREFIXES | RP_SLASH_ANCHORS | RP_DIR_MATCHES_CONTENTS;

// Long names, short letters and modifiers all reduce to one normal form, so "hide foo", "H foo"
// and "exclude,s foo" each give "-s foo". Exactly one space or underscore separates the rule from
// its pattern. The "e" modifier puts an exclude of the rule file's base name in front: ":e
// sub/.rules" gives "- .rules" and then ": sub/.rules".
TEST_F(FilterParse, RuleTexts)
{
    const parse_case cases[] = {
        { "- foo", 0, 0, "- foo" },
        { "+ foo", 0, 0, "+ foo" },
        { "exclude foo", 0, 0, "- foo" },
        { "include foo", 0, 0, "+ foo" },
        { "exclude,s foo", 0, 0, "-s foo" },
        { "-,s foo", 0, 0, "-s foo" },
        { "include_foo", 0, 0, "+ foo" },
        { "+_foo", 0, 0, "+ foo" },
        { "+  foo", 0, 0, "+  foo" }, // one separator only: the pattern is " foo"
        { "hide foo", 0, 0, "-s foo" },
        { "show foo", 0, 0, "+s foo" },
        { "protect foo", 0, 0, "-r foo" },
        { "risk foo", 0, 0, "+r foo" },
        { "H foo", 0, 0, "-s foo" },
        { "S foo", 0, 0, "+s foo" },
        { "P foo", 0, 0, "-r foo" },
        { "R foo", 0, 0, "+r foo" },
        { "-/ foo", 0, 0, "-/ foo" },
        { "-! foo", 0, 0, "-! foo" },
        { "-p foo", 0, 0, "-p foo" },
        { "-rs foo", 0, 0, "-sr foo" },
        { "+/!p foo", 0, 0, "+/!p foo" },
        { ": .rules", 0, 0, ": .rules" },
        { "dir-merge .rules", 0, 0, ": .rules" },
        { "dir-merge,n- .rules", 0, 0, ":n- .rules" },
        { ":n- .ex", 0, 0, ":n- .ex" },
        { ":w+ .in", 0, 0, ":w+ .in" },
        { ":C", 0, 0, ":C .cvsignore" },
        { ":e .rules", 0, 0, "- .rules|: .rules" },
        { ":e sub/.rules", 0, 0, "- .rules|: sub/.rules" },
        { "dir/", 0, LEGACY, "- dir/" },
        { "- /", 0, 0, "- /" },
        { "- a/b/", 0, 0, "- a/b/" },
        { "- foo", FR_SENDING_SIDE, 0, "-s foo" },
        { "- foo", FR_WHOLE_PATH | FR_IGNORE_FOR_DELETE, 0, "-/p foo" },
        // Legacy prefixes: only "- ", "+ " and "!".
        { "foo", 0, LEGACY, "- foo" },
        { "foo", FR_IS_INCLUDE, LEGACY, "+ foo" },
        { "+ foo", 0, LEGACY, "+ foo" },
        { "- - x", FR_IS_INCLUDE, LEGACY, "- - x" },
        { "!foo", 0, LEGACY, "- !foo" },
        { "-foo", 0, LEGACY, "- -foo" },
        { "hide foo", 0, LEGACY, "- hide foo" },
        // Split words.
        { "- a + b", FR_SPLIT_WORDS, 0, "- a|+ b" },
        { "  - a\t\n+ b  ", FR_SPLIT_WORDS, 0, "- a|+ b" },
        { "- a clear - c", FR_SPLIT_WORDS, 0, "- c" },
        { "- a ! + c", FR_SPLIT_WORDS, 0, "+ c" },
        { "-C\t- x", FR_SPLIT_WORDS, 0, "-C |- x" },
        { "a b/", FR_SPLIT_WORDS, MODULE_WORDS, "- a|- b/***" },
        { "a b/", FR_SPLIT_WORDS | FR_IS_INCLUDE, MODULE_WORDS, "+ a|+ b/" },
        { "a/b", FR_SPLIT_WORDS, MODULE_WORDS, "-/ a/b" },
        // Bare patterns in CVS mode: a lone "!" clears, "!x" is a pattern.
        { "a !x", FR_SPLIT_WORDS | FR_BARE_PATTERNS | FR_CVS_MODE, 0, "- a|- !x" },
        { "a ! b", FR_SPLIT_WORDS | FR_BARE_PATTERNS | FR_CVS_MODE, 0, "- b" },
        { "! b", FR_SPLIT_WORDS | FR_BARE_PATTERNS, 0, "- !|- b" },
        { "a", FR_BARE_PATTERNS | FR_IS_INCLUDE, 0, "+ a" },
        { "!", 0, 0, "" },
        { "clear", 0, 0, "" },
        { "clear,", 0, 0, "" },
        { "!", 0, LEGACY, "" },
    };
    for (const parse_case& c : cases) {
        // The checker and the parser must agree: a text accepted here with 1 is parsed in this
        // very process, where a syntax error would end the whole test run.
        EXPECT_EQ(check_filter_str(c.text, template_rule(c.tmpl), c.options, nullptr), 1) << c.text;
        EXPECT_EQ(parse_and_describe(c.text, c.tmpl, c.options), c.rules) << "'" << c.text << "'";
    }
}

// These flags are worked out from the pattern when the rule is stored, and matching depends on
// them. A final slash becomes FR_DIRS_ONLY and is not counted, so "/a/b/" has a slash count of 2.
// The pattern "***" is at once leading and trailing and gets both star flags.
TEST_F(FilterParse, StoredFlagsAndSlashCounts)
{
    struct flag_case {
        const char* text;
        uint32_t flags;
        int slash_count;
    };
    const flag_case cases[] = {
        { "- *.o", FR_HAS_WILDCARDS, 0 },
        { "- a/b?", FR_HAS_WILDCARDS, 1 },
        { "- x[ab]", FR_HAS_WILDCARDS, 0 },
        { "- **/foo", FR_HAS_WILDCARDS | FR_HAS_DOUBLE_STAR | FR_LEADING_DOUBLE_STAR, 1 },
        { "- a/**/b", FR_HAS_WILDCARDS | FR_HAS_DOUBLE_STAR, 2 },
        { "- dir/***", FR_HAS_WILDCARDS | FR_HAS_DOUBLE_STAR | FR_TRAILING_TRIPLE_STAR, 1 },
        { "- ***", FR_HAS_WILDCARDS | FR_HAS_DOUBLE_STAR | FR_LEADING_DOUBLE_STAR | FR_TRAILING_TRIPLE_STAR,
            0 },
        { "- /a/b/", FR_DIRS_ONLY, 2 },
        { "- foo", 0, 0 },
        { "-C", FR_CVS_MODE | FR_BARE_PATTERNS | FR_SPLIT_WORDS | FR_LOCAL_ONLY, 0 },
    };
    for (const flag_case& c : cases) {
        filter_list list = { nullptr, nullptr, nullptr, "" };
        parse_filter_str(&list, c.text, template_rule(0), 0);
        // An assertion, not an expectation, because the following lines read through the pointer.
        ASSERT_NE(list.head, nullptr) << c.text;
        EXPECT_EQ(list.head->rule_flags, c.flags) << c.text;
        EXPECT_EQ(list.head->u.slash_count, c.slash_count) << c.text;
        clear_rule_list(&list);
    }
    filter_list list = { nullptr, nullptr, nullptr, "" };
    parse_filter_str(&list, ": .rules", template_rule(0), 0);
    ASSERT_NE(list.head, nullptr);
    // A per-directory rule holds a list of its own in place of a slash count, and it starts out
    // marked as still to be scanned.
    EXPECT_EQ(list.head->rule_flags, FR_MERGE | FR_DIR_MERGE | FR_SCAN_PENDING);
    ASSERT_NE(list.head->u.mergelist, nullptr);
    EXPECT_STREQ(list.head->u.mergelist->label, " [per-dir .rules]");
    EXPECT_EQ(mergelist_cnt, 1);
    clear_rule_list(&list);
    // Clearing the outer list also takes the nested list out of the global count, which would
    // otherwise grow with each such rule.
    EXPECT_EQ(mergelist_cnt, 0);
}

// The option only fills in a side where none was named: "- foo" becomes "-s foo", whereas "P foo"
// keeps its "r" and a per-directory merge rule stays as it is.
TEST_F(FilterParse, DeleteExcludedMakesPlainRulesSendingSide)
{
    delete_excluded = 1;
    EXPECT_EQ(parse_and_describe("- foo", 0, 0), "-s foo");
    EXPECT_EQ(parse_and_describe("P foo", 0, 0), "-r foo");
    EXPECT_EQ(parse_and_describe(": .rules", 0, 0), ": .rules");
}

TEST_F(FilterParse, AnchoringAtTheMergeDirectory)
{
    // The second argument is the length of the path; "/base/sub" has nine characters.
    set_filter_base_dir("/base/sub", 9);
    // A leading slash in a merge file means the directory of that file, so the base directory is
    // put in front and the rule becomes whole-path.
    EXPECT_EQ(parse_and_describe("- /x", 0, RP_ANCHOR_AT_MERGE_DIR), "-/ /base/sub/x");
    EXPECT_EQ(parse_and_describe("- a/x", 0, RP_ANCHOR_AT_MERGE_DIR), "- a/x");
    // This option makes any pattern with a slash whole-path, but without a leading slash nothing
    // is prepended.
    EXPECT_EQ(parse_and_describe("- a/x", 0, RP_SLASH_ANCHORS), "-/ a/x");
    EXPECT_EQ(parse_and_describe("-/ /x", 0, RP_ANCHOR_AT_MERGE_DIR), "-/ /x"); // already whole-path
    // Below a module directory only the part past the module root is kept.
    module_dir_len = 5; // "/base"
    filter_list list = { nullptr, nullptr, nullptr, "" };
    parse_filter_str(&list, "- /x/y", template_rule(0), RP_ANCHOR_AT_MERGE_DIR);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->pattern, "/sub/x/y");
    // The count has to be taken from the finished pattern: "/x/y" has two slashes, "/sub/x/y" has
    // three. A stale count would compare the wrong number of path elements.
    EXPECT_EQ(list.head->u.slash_count, 3);
    clear_rule_list(&list);
    // A base directory that does not reach past the module root adds nothing.
    set_filter_base_dir("/base", 5);
    module_dir_len = 5;
    EXPECT_EQ(parse_and_describe("- /x", 0, RP_SLASH_ANCHORS), "-/ /x");
}

// A rule meant for the other side has no effect here, so it is left out while a merge file is
// read. This depends on the role and on the anchoring options; a text parsed with options 0 keeps
// it.
TEST_F(FilterParse, OtherSideRulesAreDroppedFromMergeFiles)
{
    am_sender = 1;
    EXPECT_EQ(parse_and_describe("P a", 0, RP_ANCHOR_AT_MERGE_DIR), "");
    EXPECT_EQ(parse_and_describe("H a", 0, RP_ANCHOR_AT_MERGE_DIR), "-s a");
    // The rule names both sides, so it concerns this one as well and stays.
    EXPECT_EQ(parse_and_describe("-sr a", 0, RP_SLASH_ANCHORS), "-sr a");
    EXPECT_EQ(parse_and_describe("P a", 0, 0), "-r a");
    am_sender = 0;
    EXPECT_EQ(parse_and_describe("H a", 0, RP_ANCHOR_AT_MERGE_DIR), "");
    EXPECT_EQ(parse_and_describe("P a", 0, RP_ANCHOR_AT_MERGE_DIR), "-r a");
}

// The limit counts the pattern without its "- " prefix: 4095 characters are kept, 4096 are not.
// Going over it drops the rule with a message but does not end the run.
TEST_F(FilterParse, PatternLengthLimit)
{
    std::string kept = "- " + std::string(4095, 'k');
    EXPECT_EQ(parse_and_describe(kept.c_str(), 0, 0), kept);
    std::string longer = "- " + std::string(4096, 'x');
    child_result r = run_in_child([&] {
        fresh_filter_state();
        // The brackets make an empty list visible in the captured output.
        printf("[%s]\n", parse_and_describe(longer.c_str(), 0, 0).c_str());
    });
    EXPECT_EQ(r.exit_code, 200);
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_EQ(r.err, "discarding over-long filter: " + std::string(4096, 'x') + "\n");
}

// Per-directory rules are told apart by the base name of their file. "sub/.rules" ends in the same
// ".rules" as the first rule, so it is dropped and two nested lists remain from three texts.
TEST_F(FilterParse, DuplicateMergeBaseNameIsDropped)
{
    filter_list list = { nullptr, nullptr, nullptr, "" };
    parse_filter_str(&list, ": .rules", template_rule(0), 0);
    parse_filter_str(&list, ": sub/.rules", template_rule(0), 0);
    parse_filter_str(&list, ": .other", template_rule(0), 0);
    EXPECT_EQ(describe(&list), ": .rules|: .other");
    EXPECT_EQ(mergelist_cnt, 2);
    clear_rule_list(&list);
    EXPECT_EQ(mergelist_cnt, 0);
}

struct error_case {
    const char* text;
    uint32_t tmpl;
    int options;
    // The first line expected on standard error, with its newline.
    const char* message;
};

// Positions count from 0 at the start of the rule. In "hide,s foo" the comma is at 4 and the
// rejected "s" at 5. When words are split, the count and the quoted text start at the current
// rule, so "- a -foo" reports position 1 of "-foo".
TEST_F(FilterParse, SyntaxErrorsEndTheRunWithTheirText)
{
    const error_case cases[] = {
        { "-foo", 0, 0, "invalid modifier 'f' at position 1 in filter rule: -foo\n" },
        { "hide,s foo", 0, 0, "invalid modifier 's' at position 5 in filter rule: hide,s foo\n" },
        { "Hr foo", 0, 0, "invalid modifier 'r' at position 1 in filter rule: Hr foo\n" },
        { "SC foo", 0, 0, "invalid modifier 'C' at position 1 in filter rule: SC foo\n" },
        { "-e foo", 0, 0, "invalid modifier 'e' at position 1 in filter rule: -e foo\n" },
        { "-n foo", 0, 0, "invalid modifier 'n' at position 1 in filter rule: -n foo\n" },
        { "-w foo", 0, 0, "invalid modifier 'w' at position 1 in filter rule: -w foo\n" },
        { "-+ foo", 0, 0, "invalid modifier '+' at position 1 in filter rule: -+ foo\n" },
        { ".! foo", 0, 0, "invalid modifier '!' at position 1 in filter rule: .! foo\n" },
        { "merge,-+ x", 0, 0, "invalid modifier '+' at position 7 in filter rule: merge,-+ x\n" },
        { ":C- x", 0, 0, "invalid modifier '-' at position 2 in filter rule: :C- x\n" },
        { "-x foo", 0, 0, "invalid modifier 'x' at position 1 in filter rule: -x foo\n" },
        { "exclude\tfoo", 0, 0, "invalid modifier '\t' at position 7 in filter rule: exclude\tfoo\n" },
        { "a -foo", FR_SPLIT_WORDS, 0, "Unknown filter rule: `a -foo'\n" },
        { "- a -foo", FR_SPLIT_WORDS, 0, "invalid modifier 'f' at position 1 in filter rule: -foo\n" },
        { "e foo", 0, 0, "Unknown filter rule: `e foo'\n" },
        { "color", 0, 0, "Unknown filter rule: `color'\n" },
        { "excludes foo", 0, 0, "Unknown filter rule: `excludes foo'\n" },
        { "x foo", 0, 0, "Unknown filter rule: `x foo'\n" },
        { "! x", 0, 0, "'!' rule has trailing characters: ! x\n" },
        { "clear x", 0, 0, "'!' rule has trailing characters: clear x\n" },
        { "clear_x", 0, 0, "'!' rule has trailing characters: clear_x\n" },
        { "-", 0, 0, "unexpected end of filter rule: -\n" },
        { "include", 0, 0, "unexpected end of filter rule: include\n" },
        { "- ", 0, 0, "unexpected end of filter rule: - \n" },
        { "-\tfoo", FR_SPLIT_WORDS, 0, "unexpected end of filter rule: -\tfoo\n" },
        { "-s foo", FR_SENDING_SIDE, 0,
            "specified-side merge file contains specified-side filter: -s foo\n" },
        { "P foo", FR_SENDING_SIDE, 0, "specified-side merge file contains specified-side filter: P foo\n" },
    };
    for (const error_case& c : cases) {
        // The checker returns 0 for a bad text and the process lives on, so it can be called
        // directly; the parser exits with code 1 and needs a child.
        EXPECT_EQ(check_filter_str(c.text, template_rule(c.tmpl), c.options, nullptr), 0) << c.text;
        child_result r = run_in_child([&] {
            fresh_filter_state();
            parse_and_describe(c.text, c.tmpl, c.options);
        });
        EXPECT_EQ(r.exit_code, 1) << c.text;
        // Only the first line is compared, whatever follows it. Without a newline, find() gives
        // npos, adding 1 wraps to 0, and the empty text fails the comparison.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message) << c.text;
    }
}

// Adds a temporary directory of its own to each test, so rule files of different tests cannot
// meet.
class RuleFiles : public FilterParse {
protected:
    std::string dir;
    void SetUp() override
    {
        // Overriding hides the base version, which has to be called by name or the filter state
        // would not be reset.
        FilterParse::SetUp();
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        FilterParse::TearDown();
    }
    // Reads a file into a new list and returns its description. The text is made before the list
    // is cleared, and the result is empty both for a file without rules and for one that was not
    // opened.
    std::string read_rules(const std::string& name, uint32_t tmpl, int options)
    {
        filter_list list = { nullptr, nullptr, nullptr, "" };
        parse_filter_file(&list, name.c_str(), template_rule(tmpl), options);
        std::string s = describe(&list);
        clear_rule_list(&list);
        return s;
    }
};

TEST_F(RuleFiles, LineEndsAndComments)
{
    // The NUL is added as a separate character because a string built from a literal would stop at
    // it. Everything after it on that line, here "x", is lost.
    write_file(dir + "/r", std::string("- a\r+ b\n# comment\n; other\n\n\r\n- c\n-  d") + '\0' + "x");
    // Without --from0 a NUL is no line end; the rule text ends there.
    EXPECT_EQ(read_rules(dir + "/r", 0, 0), "- a|+ b|- c|-  d");
    // Now NUL is the only separator: the newline stays inside the pattern "a\nb", the empty item
    // between two NULs is skipped, and "#x" is still a comment.
    from0 = 1;
    write_file(dir + "/z", std::string("- a\nb") + '\0' + "+ c" + '\0' + '\0' + "#x" + '\0');
    EXPECT_EQ(read_rules(dir + "/z", 0, 0), "- a\nb|+ c");
}

TEST_F(RuleFiles, SplitWordsAndLegacyPrefixes)
{
    write_file(dir + "/w", "a b\tc\n#d\n");
    // When a file is split into words there are no comment lines, so "#d" becomes a pattern.
    EXPECT_EQ(read_rules(dir + "/w", FR_SPLIT_WORDS | FR_BARE_PATTERNS, 0), "- a|- b|- c|- #d");
    write_file(dir + "/l", "a\n+ b\n- c\n!\nd\n");
    // The lone "!" discards the three rules read before it. "d" has no prefix and takes its
    // include from the template.
    EXPECT_EQ(read_rules(dir + "/l", FR_IS_INCLUDE, LEGACY), "+ d");
}

TEST_F(RuleFiles, MissingFile)
{
    EXPECT_EQ(read_rules(dir + "/none", 0, 0), "");
    // An empty name is accepted quietly, even with the option that makes a failed open fatal.
    EXPECT_EQ(read_rules("", 0, RP_OPEN_FAILURE_FATAL), "");
    std::string missing = dir + "/none";
    child_result r = run_in_child([&] {
        fresh_filter_state();
        filter_list list = { nullptr, nullptr, nullptr, "" };
        // The template also decides the wording: an include template gives "include file" in the
        // message, other templates "exclude file".
        parse_filter_file(&list, missing.c_str(), template_rule(FR_IS_INCLUDE), RP_OPEN_FAILURE_FATAL);
    });
    EXPECT_EQ(r.exit_code, 11);
    EXPECT_NE(r.err.find("failed to open include file " + missing + ": No such file or directory (2)"),
        std::string::npos)
        << r.err;
    r = run_in_child([&] {
        fresh_filter_state();
        filter_list list = { nullptr, nullptr, nullptr, "" };
        // A merge rule makes a failed open fatal by itself, although the options passed here are
        // 0.
        parse_filter_str(&list, (". " + missing).c_str(), template_rule(0), 0);
    });
    EXPECT_EQ(r.exit_code, 11);
    EXPECT_NE(r.err.find("failed to open exclude file " + missing), std::string::npos) << r.err;
}

// This limit is on the whole item as read from the file, prefix included, and applies before the
// text is parsed. The rules on either side of the long line must survive.
TEST_F(RuleFiles, OverLongItemIsReportedAndSkipped)
{
    std::string item = "- " + std::string(6000, 'q');
    write_file(dir + "/long", "- a\n" + item + "\n- b\n");
    std::string name = dir + "/long";
    child_result r = run_in_child([&] {
        fresh_filter_state();
        printf("[%s]\n", read_rules(name, 0, 0).c_str());
    });
    EXPECT_EQ(r.exit_code, 200);
    EXPECT_EQ(r.out, "[- a|- b]\n");
    // The message itself is longer than a log message and is cut by the log.
    std::string message = "discarding over-long filter: " + item.substr(0, 5119) + "...\n";
    // The full message has 29 + 5119 + 3 + 1 = 5152 characters. The log keeps 5113 of them and
    // adds its own mark and a newline, 5119 in all.
    EXPECT_EQ(r.err, message.substr(0, 5113) + "[...]\n");
    // 5119 characters are kept whole.
    std::string fits = "- " + std::string(4000, 'f');
    write_file(dir + "/fits", fits);
    // The file has no newline at its end, so this also shows that the end of the file completes
    // the last item.
    EXPECT_EQ(read_rules(dir + "/fits", 0, 0), fits);
}

TEST_F(RuleFiles, MergeRuleReadsTheFileIntoTheSameList)
{
    write_file(dir + "/inc", "+ kept\n: .per\n");
    filter_list list = { nullptr, nullptr, nullptr, "" };
    parse_filter_str(&list, "- first", template_rule(0), 0);
    parse_filter_str(&list, ("merge " + dir + "/inc").c_str(), template_rule(0), 0);
    parse_filter_str(&list, "- last", template_rule(0), 0);
    // The merge rule leaves no entry of its own; the file's rules stand where it was. A
    // per-directory rule from that file does stay in the list.
    EXPECT_EQ(describe(&list), "- first|+ kept|: .per|- last");
    // The result is 2 instead of 1 when the text includes a merge rule that names a file.
    EXPECT_EQ(check_filter_str(("- a\n. " + dir + "/inc").c_str(), template_rule(FR_SPLIT_WORDS), 0, nullptr), 2);
    clear_rule_list(&list);
    // The merge rule's modifiers are the template of the file's rules.
    write_file(dir + "/bare", "a b\n");
    // "w" splits the file into words and "+" makes them bare include patterns, so "a b" gives two
    // includes.
    EXPECT_EQ(parse_and_describe((".w+ " + dir + "/bare").c_str(), 0, 0), "+ a|+ b");
    // The side reaches both kinds of rule in the file: "+ kept" becomes "+s kept" and ": .per"
    // becomes ":s .per".
    EXPECT_EQ(parse_and_describe((".s " + dir + "/inc").c_str(), 0, 0), "+s kept|:s .per");
}

// Each reading of the file starts another one, so only a limit on nesting ends the recursion.
// Reaching it is fatal with code 1, not the 11 of a failed open.
TEST_F(RuleFiles, SelfMergingFileIsStopped)
{
    std::string name = dir + "/self";
    write_file(name, "- x\n. " + name + "\n");
    child_result r = run_in_child([&] {
        fresh_filter_state();
        parse_and_describe((". " + name).c_str(), 0, 0);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "merge files nested too deeply: " + name + "\n");
}

TEST_F(RuleFiles, DashIsStandardInputExceptInAServer)
{
    // A real file named "-" shows which of the two sources was read.
    write_file(dir + "/-", "- from-file\n");
    std::string d = dir;
    child_result r = run_in_child([&] {
        fresh_filter_state();
        int fds[2];
        // A failed preparation leaves with 3, which cannot be taken for the 200 of a completed
        // body.
        if (pipe(fds) != 0)
            _exit(3);
        if (write(fds[1], "- from-stdin\n+ two", 18) != 18)
            _exit(3);
        // The reader sees the end of input only when no write end is open. Left open, this
        // descriptor would make the parser wait for ever after "+ two".
        close(fds[1]);
        dup2(fds[0], 0);
        // Both the new directory and the replaced standard input belong to the child alone; the
        // test process keeps its own.
        if (chdir(d.c_str()) != 0)
            _exit(3);
        filter_list list = { nullptr, nullptr, nullptr, "" };
        parse_filter_file(&list, "-", template_rule(0), RP_OPEN_FAILURE_FATAL);
        printf("%s\n", describe(&list).c_str());
        // In a server "-" is an ordinary file name, so the same call now opens the file in the
        // current directory.
        am_server = 1;
        filter_list server_list = { nullptr, nullptr, nullptr, "" };
        parse_filter_file(&server_list, "-", template_rule(0), RP_OPEN_FAILURE_FATAL);
        printf("%s\n", describe(&server_list).c_str());
    });
    EXPECT_EQ(r.exit_code, 200);
    EXPECT_EQ(r.out, "- from-stdin|+ two\n- from-file\n");
}

TEST_F(RuleFiles, DaemonRulesGuardRuleFileNames)
{
    write_file(dir + "/secret", "- s\n");
    write_file(dir + "/open", "- o\n");
    // The daemon's rules are applied to the names of rule files, not only to files being
    // transferred.
    parse_filter_str(&daemon_filter_rules, "- secret", template_rule(0), 0);
    EXPECT_EQ(read_rules(dir + "/open", 0, 0), "- o");
    // Without the fatal option an excluded file gives an empty list, just as a missing one does.
    EXPECT_EQ(read_rules(dir + "/secret", 0, 0), "");
    EXPECT_EQ(read_rules(dir + "/x/../secret", 0, 0), "");
    std::string name = dir + "/secret";
    child_result r = run_in_child([&] {
        fresh_filter_state();
        // The reset at the start of the child comes first, so the daemon rule has to be added
        // again after it.
        parse_filter_str(&daemon_filter_rules, "- secret", template_rule(0), 0);
        filter_list list = { nullptr, nullptr, nullptr, "" };
        parse_filter_file(&list, name.c_str(), template_rule(0), RP_OPEN_FAILURE_FATAL);
    });
    // The file exists, yet the error is the one for a missing file, so the message does not reveal
    // that it was excluded.
    EXPECT_EQ(r.exit_code, 11);
    EXPECT_NE(
        r.err.find("failed to open exclude file " + name + ": No such file or directory"), std::string::npos)
        << r.err;
}

TEST_F(RuleFiles, DebugLines)
{
    std::string name = dir + "/dbg";
    write_file(name, "+ a/\n!\n");
    child_result r = run_in_child([&] {
        fresh_filter_state();
        // Level 1 reports matches; the lines about adding rules, reading files and clearing lists
        // are expected at level 2.
        debug_levels[DEBUG_FILTER] = 2;
        // The directory flag comes from the template, not from the text, and still shows up as the
        // final slash in "x/".
        parse_filter_str(&filter_rules, "-/ x", template_rule(FR_DIRS_ONLY), 0);
        parse_filter_file(&filter_rules, name.c_str(), template_rule(0), 0);
        parse_filter_str(&filter_rules, ": .per", template_rule(0), 0);
    });
    EXPECT_EQ(r.exit_code, 200);
    EXPECT_EQ(r.out,
        "[sender] add_rule(-/ x/)\n"
        "[sender] parse_filter_file("
            + name
            + ",0,0)\n"
              "[sender] add_rule(+ a/)\n"
              "[sender] clearing filter list\n"
              "[sender] add_rule(: .per)\n"
              "[sender] activating mergelist #0 [per-dir .per]\n");
}

// The CVS list is filled in a fixed order: built-in patterns, then the file in the home directory,
// then the environment variable. The order matters because a lone "!" in a later source removes
// what came before it.
TEST_F(FilterParse, CvsDefaultsHomeFileAndEnvironment)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/.cvsignore", "home1 home2\n");
    // Loading happens once in a process and reads the environment, so each variant needs a new
    // child, which also keeps setenv() away from other tests.
    child_result r = run_in_child([&] {
        fresh_filter_state();
        setenv("HOME", dir.c_str(), 1);
        setenv("CVSIGNORE", "env1 !x", 1);
        protocol_version = 30;
        parse_filter_str(&filter_rules, "-C", template_rule(0), 0);
        // The main list keeps just the "-C" placeholder; the patterns themselves are in a separate
        // global list.
        printf("%s\n%s\n", describe(&filter_rules).c_str(), describe(&cvs_filter_rules).c_str());
        // Loaded once per process.
        parse_filter_str(&filter_rules, "-C", template_rule(0), 0);
        printf("%s\n", describe(&cvs_filter_rules).c_str());
    });
    std::string defaults
        = "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state .nse_depinfo *~ #* .#* ,* _$* "
          "*$ *.old *.bak *.BAK *.orig *.rej .del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln "
          "core .svn/ .git/ .hg/ .bzr/";
    std::string expect;
    size_t start = 0;
    while (start < defaults.size()) {
        size_t end = defaults.find(' ', start);
        if (end == std::string::npos)
            end = defaults.size();
        // Each built-in word becomes a perishable exclude, so "RCS SCCS" turns into "-p RCS|-p
        // SCCS". The last word has no space after it and ends at the end of the string.
        expect += (expect.empty() ? "-p " : "|-p ") + defaults.substr(start, end - start);
        start = end + 1;
    }
    // Words from the home file and the environment are not perishable. "!x" is a pattern here,
    // since only a "!" standing alone clears.
    expect += "|- home1|- home2|- env1|- !x";
    EXPECT_EQ(r.exit_code, 200);
    EXPECT_EQ(r.out, "-C \n" + expect + "\n" + expect + "\n");

    // Before protocol 30 the built-in rules are not perishable; a lone "!"
    // in CVSIGNORE clears everything loaded before it.
    r = run_in_child([&] {
        fresh_filter_state();
        unsetenv("HOME");
        setenv("CVSIGNORE", "zz ! last", 1);
        protocol_version = 29;
        // Called directly with the same four flags that a parsed "-C" rule carries, so no
        // placeholder rule is needed.
        load_cvs_ignore_rules(FR_CVS_MODE | FR_BARE_PATTERNS | FR_SPLIT_WORDS | FR_LOCAL_ONLY);
        printf("%s\n", describe(&cvs_filter_rules).c_str());
        unsetenv("CVSIGNORE");
    });
    EXPECT_EQ(r.out, "- last\n");
    std::filesystem::remove_all(dir);
}

} // namespace

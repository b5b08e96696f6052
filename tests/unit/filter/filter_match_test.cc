// Rule matching: which part of a path a rule compares, anchoring,
// directory-only rules, negation, the list walk and its debug line.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "filter/filter.h"
#include "filter_test_util.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/module_state.h"
#include "settings/output_words.h"
#include "settings/roles.h"

using namespace filter_test;

namespace {

// Filter state is global, so it is reset on both sides of a test: a rule or flag set by one test
// must not decide a name in the next.
class FilterMatch : public ::testing::Test {
protected:
    void SetUp() override { fresh_filter_state(); }
    void TearDown() override
    {
        fresh_filter_state();
        // The current directory is set by hand in one of the tests. Its text and its length are
        // separate globals, so both are emptied together.
        current_dir[0] = '\0';
        current_dir_len = 0;
    }
};

// Decision of a one-rule list for a name.
int decide(const char* rules, const char* name, int is_dir)
{
    // The fourth member is the label that ends up at the end of debug lines; an empty one adds
    // nothing to them.
    filter_list list = { nullptr, nullptr, nullptr, "" };
    // Splitting into words lets one string hold several rules: "+ *.c - *" becomes an include
    // followed by an exclude. No pattern in these tests may therefore contain a space.
    parse_filter_str(&list, rules, template_rule(FR_SPLIT_WORDS), 0);
    int r = match_filter_list(&list, LOGCODE_INFO, name, is_dir);
    clear_rule_list(&list);
    return r;
}

struct match_case {
    const char* rules; // split into words
    const char* name;
    int is_dir;
    // -1 means excluded, 1 included, and 0 that no rule in the list decided.
    int result;
};

TEST_F(FilterMatch, Table)
{
    const match_case cases[] = {
        { "- *.o", "src/x.o", 0, -1 },
        { "- *.o", "x.o", 0, -1 },
        { "- *.o", "src/x.c", 0, 0 },
        { "- src/*.o", "a/src/x.o", 0, -1 },
        { "- src/*.o", "src/x.o", 0, -1 },
        { "- src/*.o", "src/sub/x.o", 0, 0 },
        { "- /src/*.o", "src/x.o", 0, -1 },
        { "- /src/*.o", "a/src/x.o", 0, 0 },
        { "- /src/*.o", "/src/x.o", 0, -1 },
        { "- src/", "a/src", 1, -1 },
        { "- src/", "a/src", 0, 0 },
        { "- src/", "src", 1, -1 },
        { "- foo", "a/foo", 0, -1 },
        { "- foo", "foo", 0, -1 },
        { "- foo", "afoo", 0, 0 },
        { "- foo", "foo/x", 0, 0 },
        { "- /foo", "foo", 0, -1 },
        { "- /foo", "a/foo", 0, 0 },
        { "- a/foo", "x/a/foo", 0, -1 },
        { "- a/foo", "xa/foo", 0, 0 },
        { "- **/foo", "foo", 0, -1 },
        { "- **/foo", "a/b/foo", 0, -1 },
        { "- **/foo", "a/b/xfoo", 0, 0 },
        { "- a/**/b", "x/a/y/b", 0, -1 },
        { "- a/**/b", "a/y/z/b", 0, -1 },
        { "- a/**/b", "xa/y/b", 0, 0 },
        { "- dir/***", "dir", 1, -1 },
        { "- dir/***", "dir", 0, 0 },
        { "- dir/***", "dir/x", 0, -1 },
        { "- dir/***", "dir/x/y", 1, -1 },
        { "- dir/***", "up/dir/x", 0, -1 },
        { "- /dir/***", "up/dir/x", 0, 0 },
        { "- *", "a/b", 0, -1 },
        { "- a*", "x/abc", 0, -1 },
        { "- ?", "a/b", 0, -1 },
        { "- [ab]/c", "x/a/c", 0, -1 },
        { "- [ab]/c", "x/d/c", 0, 0 },
        { "-! *.c", "x.o", 0, -1 },
        { "-! *.c", "x.c", 0, 0 },
        { "-! *.c + *", "x.c", 0, 1 },
        { "-! dir/", "f", 0, -1 },
        { "-! dir/", "dir", 1, 0 },
        { "-! dir/", "other", 1, -1 },
        { "- *", "", 0, 0 },
        { "- *", "/", 0, 0 },
        { "-! x", "", 0, 0 },
        { "+ *.c - *", "a.c", 0, 1 },
        { "+ *.c - *", "a.h", 0, -1 },
        { "- /", "/", 1, 0 },
    };
    for (const match_case& c : cases) {
        EXPECT_EQ(decide(c.rules, c.name, c.is_dir), c.result)
            << "rules '" << c.rules << "' name '" << c.name << "' dir " << c.is_dir;
    }
}

TEST_F(FilterMatch, WholePathRulesSeeTheCurrentDirectoryBelowTheModule)
{
    strcpy(current_dir, "/mod/top/sub");
    current_dir_len = (unsigned int)strlen(current_dir);
    // Cutting four characters off "/mod/top/sub" leaves "/top/sub", so the name "x" is compared as
    // "/top/sub/x".
    module_dir_len = 4; // "/mod"
    EXPECT_EQ(decide("-/ top/sub/x", "x", 0), -1);
    EXPECT_EQ(decide("-/ top/sub/x", "/x", 0), 0); // already rooted: no prefix
    EXPECT_EQ(decide("-/ /x", "/x", 0), -1);
    EXPECT_EQ(decide("-/ top/*/x", "x", 0), -1);
    EXPECT_EQ(decide("-/ sub/x", "x", 0), -1); // unanchored: the last two elements
    // The leading slash demands a match from the module root, and "/top/sub/x" does not begin with
    // "/sub/x".
    EXPECT_EQ(decide("-/ /sub/x", "x", 0), 0);
    EXPECT_EQ(decide("-/ /top/sub/x", "x", 0), -1);
    // At the module root itself there is nothing to prepend.
    strcpy(current_dir, "/mod");
    // Now the directory is exactly as long as the module prefix, so the part left to prepend is
    // empty.
    current_dir_len = 4;
    EXPECT_EQ(decide("-/ x", "x", 0), -1);
}

TEST_F(FilterMatch, PerDirectoryAndCvsPlaceholders)
{
    // A per-directory list without a decision lets the walk go on.
    filter_list list = { nullptr, nullptr, nullptr, "" };
    parse_filter_str(&list, ": .rules", template_rule(0), 0);
    parse_filter_str(&list, "+ keep", template_rule(0), 0);
    filter_rule* merge = list.head;
    // The placeholder rule owns a list of its own, which is filled here by hand instead of from a
    // ".rules" file.
    filter_list* per_dir = merge->u.mergelist;
    parse_filter_str(per_dir, "- a*", template_rule(0), 0);
    // "abc" is decided inside the nested list, "keep" gets past it to the second outer rule, and
    // "zzz" falls through both.
    EXPECT_EQ(match_filter_list(&list, LOGCODE_INFO, "abc", 0), -1);
    EXPECT_EQ(match_filter_list(&list, LOGCODE_INFO, "keep", 0), 1);
    EXPECT_EQ(match_filter_list(&list, LOGCODE_INFO, "zzz", 0), 0);
    // The nested list is reached through a rule of the outer one, so it is emptied while that rule
    // still exists.
    clear_rule_list(per_dir);
    clear_rule_list(&list);

    // "-C" consults the CVS list at its place.
    unsetenv("HOME");
    // Both variables can add patterns to the CVS list. They have to be gone before "-C" is parsed,
    // as that is when the list is loaded.
    unsetenv("CVSIGNORE");
    parse_filter_str(&filter_rules, "+ x.o", template_rule(0), 0);
    parse_filter_str(&filter_rules, "-C", template_rule(0), 0);
    parse_filter_str(&filter_rules, "+ *", template_rule(0), 0);
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "x.o", 0), 1);
    // "+ x.o" does not apply, so the placeholder is asked next and "*.o" excludes the name before
    // "+ *" is reached.
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "y.o", 0), -1);
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "d/.git", 1), -1);
    // The built-in ".git/" is for directories only, so a plain file of that name goes on to "+ *".
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "d/.git", 0), 1);
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "y.c", 0), 1);
    // The built-in rules are perishable from protocol 30 on.
    skip_perishable_rules = 1;
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "y.o", 0), 1);
}

TEST_F(FilterMatch, PerishableRulesArePassedOverForDeletion)
{
    EXPECT_EQ(decide("-p foo", "foo", 0), -1);
    skip_perishable_rules = 1;
    EXPECT_EQ(decide("-p foo", "foo", 0), 0);
    // Only the perishable rule is skipped; the walk continues and the plain rule after it still
    // excludes.
    EXPECT_EQ(decide("-p foo - foo", "foo", 0), -1);
}

TEST_F(FilterMatch, DebugLines)
{
    // The lines go to standard output, so the matching runs in a child whose output is captured.
    // Exit code 200 shows that the body ran to its end.
    child_result r = run_in_child([] {
        fresh_filter_state();
        debug_levels[DEBUG_FILTER] = 1;
        // The role picks the verb for the same rule: an exclude is "hiding" on the sender and
        // "protecting" on the generator, an include "showing" and "risking".
        am_sender = 1;
        decide("- *.o", "x.o", 0);
        decide("+ src/", "src", 1);
        am_sender = 0;
        am_generator = 1;
        decide("- *.o", "x.o", 0);
        decide("+ *.o", "d/x.o", 0);
        filter_list list = { nullptr, nullptr, nullptr, " [daemon]" };
        parse_filter_str(&list, "- secret", template_rule(0), 0);
        match_filter_list(&list, LOGCODE_INFO, "secret", 0);
        // With the level back at 0 the last match is silent, so six matches give five lines.
        debug_levels[DEBUG_FILTER] = 0;
        match_filter_list(&list, LOGCODE_INFO, "secret", 0);
    });
    EXPECT_EQ(r.exit_code, 200);
    EXPECT_EQ(r.out,
        "[sender] hiding file x.o because of pattern *.o\n"
        "[sender] showing directory src because of pattern src/\n"
        "[generator] protecting file x.o because of pattern *.o\n"
        "[generator] risking file d/x.o because of pattern *.o\n"
        "[generator] protecting file secret because of pattern secret [daemon]\n");
}

} // namespace

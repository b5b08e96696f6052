/*
 * Checks wildcard expansion of path arguments against a small real tree in a scratch working
 * directory. The fixture builds the tree and owns one growing argument array, to which the
 * expansion calls append; its helper returns just the names added by the latest call, sorted. The
 * tests cover plain matching, daemon rules that hide entries, paths confined to a module, and
 * splitting of module arguments. The limits on names end the process, so those cases run in a
 * forked child and are judged by exit status and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filter/filter.h"
#include "filter/glob_expand.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "support/unit_support.h"

namespace {

class GlobExpand : public scratch_cwd_test {
protected:
    void SetUp() override
    {
        scratch_cwd_test::SetUp();
        // Parents come before their children in this list, since mkdir creates one level at a
        // time.
        for (const char* d : { "src", "src/sub", "src/other", "src/sub/deep" })
            mkdir(d, 0755);
        for (const char* f : { "src/a.txt", "src/b.txt", "src/c.c", "src/.hidden.txt", "src/sub/d.txt",
                 "src/other/e.txt", "src/sub/deep/f.txt", "top.txt" })
            write_file(f, "x");
    }
    void TearDown() override
    {
        // The fixture owns both the strings and the array, and releases them with free, so
        // whatever fills them must use malloc or a relative of it. With no expansion done, argc is
        // 0 and free accepts the null array.
        for (int i = 0; i < argc; i++)
            free(argv[i]);
        free(argv);
        glob_expand(nullptr, nullptr, nullptr, &maxargs);
        scratch_cwd_test::TearDown();
    }
    // The expansions of one argument, sorted (directories list their entries
    // in their own order), and the function's result.
    std::vector<std::string> expand(const char* arg, int* result = nullptr, const char* module = nullptr)
    {
        // Names from earlier calls stay in argv, so the slice returned below starts at the old
        // count.
        int first = argc;
        // The module variant takes a writable buffer, which a string literal is not.
        std::string copy = arg;
        int r = module ? glob_expand_module(module, copy.data(), &argv, &argc, &maxargs)
                       : glob_expand(arg, &argv, &argc, &maxargs);
        if (result)
            *result = r;
        std::vector<std::string> got(argv + first, argv + argc);
        std::sort(got.begin(), got.end());
        return got;
    }
    char** argv = nullptr;
    int argc = 0;
    int maxargs = 0;
};

using names = std::vector<std::string>;

TEST_F(GlobExpand, ExpandsEachElementAgainstTheDisk)
{
    struct glob_case {
        const char* pattern;
        names expected;
        int result;
    };
    const glob_case cases[] = {
        { "src/*.txt", { "src/.hidden.txt", "src/a.txt", "src/b.txt" }, 1 },
        { "src/?.c", { "src/c.c" }, 1 },
        { "src/[ab].txt", { "src/a.txt", "src/b.txt" }, 1 },
        { "src/*/*.txt", { "src/other/e.txt", "src/sub/d.txt" }, 1 },
        { "src/*/deep/f.txt", { "src/sub/deep/f.txt" }, 1 },
        // A wildcard element stops at entries that are not directories
        // when more of the pattern follows.
        { "src/*/", { "src/other/", "src/sub/" }, 1 },
        { "*.txt", { "top.txt" }, 1 },
        { "src/sub", { "src/sub" }, 1 },
        // Nothing matches: the cleaned argument goes on unchanged.
        { "src/*.none", { "src/*.none" }, 0 },
        { "src//nothing*/x", { "src/nothing*/x" }, 0 },
        { "missing/dir", { "missing/dir" }, 0 },
        // "./" prefixes stay in the results.
        { "./src/*.c", { "./src/c.c" }, 1 },
        { "src/sub/../*.c", { "src/c.c" }, 1 },
    };
    for (const glob_case& c : cases) {
        // Neither expected result is -2, so a call that fails to store its result is noticed.
        int r = -2;
        EXPECT_EQ(expand(c.pattern, &r), c.expected) << c.pattern;
        EXPECT_EQ(r, c.result) << c.pattern;
    }
}

TEST_F(GlobExpand, TheDaemonsRulesHideEntries)
{
    parse_filter_str(&daemon_filter_rules, "- b.txt", template_rule(0), 0);
    parse_filter_str(&daemon_filter_rules, "- /src/sub/", template_rule(0), 0);
    EXPECT_EQ(expand("src/*.txt"), (names { "src/.hidden.txt", "src/a.txt" }));
    EXPECT_EQ(expand("src/*/*.txt"), (names { "src/other/e.txt" }));
    // The rules see the path without its "./" pairs.
    EXPECT_EQ(expand("./src/*/*.txt"), (names { "./src/other/e.txt" }));
}

TEST_F(GlobExpand, ConfinedPathsStayBelowTheModule)
{
    sanitize_paths = 1;
    // With sanitize_paths set, the leading ".." elements are dropped, and the leading "/" in the
    // next case stands for the working directory.
    EXPECT_EQ(expand("../../*.txt"), (names { "top.txt" }));
    EXPECT_EQ(expand("/src/?.c"), (names { "src/c.c" }));
}

TEST_F(GlobExpand, AModuleArgumentIsSplitAtEachRepeatedModuleName)
{
    sanitize_paths = 1;
    protect_args = 0;
    EXPECT_EQ(expand("mod/src/a.txt mod/src/*.c", nullptr, "mod"), (names { "src/a.txt", "src/c.c" }));
    EXPECT_EQ(expand("", nullptr, "mod"), names {});
    // The module name alone names the module's top.
    names top = expand("mod", nullptr, "mod");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_TRUE(top[0] == "" || top[0] == ".") << top[0];
    // With this value the blank is part of the name, so the whole text stays one argument and only
    // the first "mod/" is removed.
    protect_args = 2;
    EXPECT_EQ(expand("mod/src/a.txt mod/b", nullptr, "mod"), (names { "src/a.txt mod/b" }));
}

TEST_F(GlobExpand, TooManyNamesEndTheRun)
{
    mkdir("many", 0755);
    // The loop bound is inclusive, which makes one file more than the limit allows.
    for (int i = 0; i <= MAX_GLOB_NAMES; i++) {
        std::string name = "many/" + std::to_string(i);
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    child_result r = run_in_child([&] { expand("many/*"); });
    EXPECT_EQ(r.exit_status, 12);
    EXPECT_NE(r.err.find("wildcard expansion gives too many names"), std::string::npos) << r.err;
}

TEST_F(GlobExpand, ALinkLoopCannotMakeTheWalkEndless)
{
    // Links back to their own directory multiply the walk at every "*/":
    // 20 links and six elements are 64 million paths without a bound on what
    // the expansion looks at.
    mkdir("loop", 0755);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(symlink(".", ("loop/" + std::to_string(i)).c_str()), 0);
    // No entry starts with "x", so the list of results stays empty. The limit therefore has to
    // count the entries looked at and not the names found.
    child_result r = run_in_child([&] { expand("loop/*/*/*/*/*/x*"); });
    EXPECT_EQ(r.exit_status, 12);
    EXPECT_NE(r.err.find("wildcard expansion looks at too many names (more than 1,000,000)"), std::string::npos)
        << r.err;
}

} // namespace

/*
 * Pins the results of the path helpers: cleaning, joining and counting on plain text first, then
 * the calls that depend on the current directory, module settings or files on disk. The table
 * tests compare strings and return values for literal inputs. The directory tests go through
 * change_dir, which keeps current_dir, its length and its depth as a record that normalize_path
 * and full_fname build on. Settings such as module_dir_len, partial_dir and sanitize_paths are
 * globals, so the order of assignments and calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filter/filter.h"
#include "runtime/guarded.h"
#include "runtime/paths.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "support/unit_support.h"
#include "transfer/finish.h"

namespace {


// Used by the tests that change the recorded directory, create files or set path globals. They
// take `top` as the absolute path of the directory they start in.
class PathsTest : public scratch_cwd_test {};

TEST(CleanPath, LexicalResults)
{
    // With CLEAN_RESOLVE_DOTDOT an ordinary element cancels the ".." after it, and a ".." with
    // nothing left to cancel stays in a relative path but vanishes at "/". So "../a/../../b" keeps
    // its first "..", drops "a/..", keeps the next ".." and ends as "../../b".
    const struct {
        const char* in;
        int flags;
        const char* out;
        int ret; // 0: the output's length
    } cases[] = {
        { "a//b/./c/", 0, "a/b/c", 0 },
        { "./a", 0, "a", 0 },
        { "./a", CLEAN_KEEP_DOTS, "./a", 0 },
        { "a/b/", CLEAN_KEEP_SLASH, "a/b/", 0 },
        { "a/.", 0, "a/.", 0 },
        { "a/.", CLEAN_DROP_FINAL_DOT, "a", 0 },
        { "a/b/../c", CLEAN_RESOLVE_DOTDOT, "a/c", 0 },
        { "/../a", CLEAN_RESOLVE_DOTDOT, "/a", 0 },
        { "../a/../../b", CLEAN_RESOLVE_DOTDOT, "../../b", 0 },
        { "a/../..", CLEAN_RESOLVE_DOTDOT, "..", 0 },
        { "", 0, ".", 0 },
        { "", CLEAN_KEEP_DOTS | CLEAN_RESOLVE_DOTDOT, ".", 0 },
        { "a/../b", CLEAN_REJECT_DOTDOT, nullptr, -1 },
        { "../b", CLEAN_REJECT_DOTDOT, nullptr, -1 },
        // Not resolved without the flag; "." kept with KEEP_DOTS.
        { "a/../b", 0, "a/../b", 0 },
        { "a/./b", CLEAN_KEEP_DOTS, "a/./b", 0 },
        { "/", 0, "/", 0 },
        { "//a//", 0, "/a", 0 },
        { "/a/../..", CLEAN_RESOLVE_DOTDOT, "/", 0 },
        { "a/b/../../..", CLEAN_RESOLVE_DOTDOT, "..", 0 },
        { ".", CLEAN_DROP_FINAL_DOT, ".", 0 },
        { "x/y/", CLEAN_RESOLVE_DOTDOT | CLEAN_DROP_FINAL_DOT, "x/y", 0 },
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // Cleaning happens in the string's own buffer, and "" grows to ".", so there must be room
        // beyond the current size. The string does not learn of its new length, which is why the
        // result is read through c_str() up to the NUL.
        s.reserve(16);
        int ret = clean_path(s.data(), c.flags);
        // For a rejected path only the return value is checked; what is left in the buffer is not
        // part of the contract tested here.
        if (c.ret < 0) {
            EXPECT_EQ(ret, -1) << c.in;
            continue;
        }
        EXPECT_STREQ(s.c_str(), c.out) << c.in << " flags " << c.flags;
        EXPECT_EQ(ret, (int)strlen(c.out)) << c.in;
    }
    EXPECT_EQ(clean_path(nullptr, 0), 0);
}

TEST(SanitizePath, ConfinesBelowTheRoot)
{
    // The depth is the number of leading ".." elements that may survive when the path is relative.
    // For "../../../a/.." with depth 2, two are kept, the third is dropped and "a/.." cancels out,
    // which leaves "../../".
    const struct {
        const char* root;
        int depth;
        const char* path;
        const char* out;
    } cases[] = {
        { "/srv/m", 0, "/etc/passwd", "/srv/m/etc/passwd" }, { "", 0, "/etc/passwd", "etc/passwd" },
        { "", 1, "../../x", "../x" }, { "", 0, "a/../../b", "b" }, { "", 0, "./a/./b/.", "a/b/" },
        { "/", 0, "/x", "/x" }, { "", 2, "../../../a/..", "../../" }, { "", 1, "a/../../x", "../x" },
        { "", 0, "..", "." }, { "/srv/m", 3, "/../../x", "/srv/m/x" }, // absolute: the depth does not apply
    };
    for (const auto& c : cases) {
        char buf[MAXPATHLEN];
        ASSERT_EQ(sanitize_path(buf, c.path, c.root, c.depth, 0), buf);
        EXPECT_STREQ(buf, c.out) << c.root << " " << c.depth << " " << c.path;
        // A null destination makes the function allocate the result, which the caller must free.
        // It has to match the text written to a supplied buffer.
        char* alloc = sanitize_path(nullptr, c.path, c.root, c.depth, 0);
        EXPECT_STREQ(alloc, c.out);
        free(alloc);
    }
}

TEST(SanitizePath, NeverClimbsAboveTheAllowedDepth)
{
    const char* paths[] = { "../../../../x", "a/../../../../../y", "../a/../../b/../..", "x/../../.." };
    for (int depth = 0; depth < 3; depth++) {
        for (const char* p : paths) {
            char buf[MAXPATHLEN];
            sanitize_path(buf, p, nullptr, depth, 0);
            int ups = 0;
            // The names in these inputs are single letters, so each ".." found is a climbing
            // element. Stepping by 2 moves past the pair just counted.
            for (const char* q = buf; (q = strstr(q, "..")); q += 2)
                ups++;
            EXPECT_LE(ups, depth) << p << " -> " << buf;
        }
    }
}

TEST(SanitizePath, EmptyPathGetsRoomForTheDot)
{
    // The allocation must hold "." and its NUL (the sanitizer build checks).
    char* p = sanitize_path(nullptr, "", nullptr, 0, 0);
    EXPECT_STREQ(p, ".");
    free(p);
}

TEST(SanitizePath, DotsInPlaceAndTooLong)
{
    // SANITIZE_KEEP_DOTS has an effect only while relative_paths is set; the same call with it
    // cleared drops the "." elements.
    relative_paths = 1;
    char buf[MAXPATHLEN];
    EXPECT_STREQ(sanitize_path(buf, "./a/./b", "", 0, SANITIZE_KEEP_DOTS), "./a/./b");
    relative_paths = 0;
    EXPECT_STREQ(sanitize_path(buf, "./a/./b", "", 0, SANITIZE_KEEP_DOTS), "a/b");
    reset_option_settings();

    // Source and destination may be the same buffer. In that case the root is not put in front,
    // and the leading slash goes as well, so the result is the relative "y/z".
    char in_place[] = "/x/../../y/./z";
    EXPECT_EQ(sanitize_path(in_place, in_place, "/ignored", 0, 0), in_place);
    EXPECT_STREQ(in_place, "y/z");

    // The root has 3001 characters and the path 1201. Their 4202 characters do not fit in
    // MAXPATHLEN, which is 4096 on Linux, so the answer is null and not a shortened path.
    std::string root(3000, 'r');
    root.insert(0, "/");
    std::string path = "/" + std::string(1200, 'p');
    EXPECT_EQ(sanitize_path(buf, path.c_str(), root.c_str(), 0, 0), nullptr);

    // A null root stands for module_dir, unlike "", which means no prefix at all. The reset keeps
    // this setting from reaching later tests.
    module_dir = (char*)"/mod";
    EXPECT_STREQ(sanitize_path(buf, "/etc", nullptr, 0, 0), "/mod/etc");
    reset_module_state();
}

TEST(JoinPath, LengthRules)
{
    char buf[8];
    // The return value is the length the full result would need, here 7 + 1 + 1 = 9, so a value
    // not below the buffer size tells the caller that the text was cut. The buffer is still
    // terminated: these three cases cut before the slash, inside the second part and just after
    // the slash.
    EXPECT_EQ(join_path(buf, 8, "abcdefg", "x"), 9u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(join_path(buf, 8, "abc", "defgh"), 9u);
    EXPECT_STREQ(buf, "abc/def");
    EXPECT_EQ(join_path(buf, 8, "abcdef", "xy"), 9u);
    EXPECT_STREQ(buf, "abcdef/");

    char big[64];
    const struct {
        const char* a;
        const char* b;
        const char* out;
    } cases[] = { { "a", "b", "a/b" }, { "a/", "b", "a/b" }, { "", "b", "b" }, { "a", "/b", "a//b" },
        { "/", "x", "/x" } };
    // A slash is added unless the first part is empty or already ends in one. A leading slash on
    // the second part is not removed, so "a" and "/b" give "a//b".
    for (const auto& c : cases) {
        EXPECT_EQ(join_path(big, sizeof big, c.a, c.b), strlen(c.out));
        EXPECT_STREQ(big, c.out);
    }
}

TEST(JoinStrings, BoundedConcatenation)
{
    char buf[6];
    // As with join_path, the full length comes back: 8 characters are wanted and 5 fit beside the
    // NUL. The list of arguments ends at a null that must be cast to char*, since a variadic call
    // does not convert it.
    EXPECT_EQ(join_strings(buf, sizeof buf, "abc", "def", "gh", (char*)nullptr), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(join_strings(buf, sizeof buf, "ab", "", "c", (char*)nullptr), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(join_strings(buf, 1, "abc", (char*)nullptr), 3u);
    EXPECT_STREQ(buf, "");
}

TEST(CountPathElements, Table)
{
    // A "." counts only as the first element: "./a" gives 2, but "a/." gives 1. A ".." counts like
    // a name, and empty elements between slashes do not count.
    const struct {
        const char* p;
        int n;
    } cases[] = { { "./a", 2 }, { "a/./b", 2 }, { "a/../b", 3 }, { "", 0 }, { "/", 0 }, { "a//b/", 2 },
        { "/a/b", 2 }, { ".", 1 }, { "a/.", 1 }, { "a/.b", 2 } };
    for (const auto& c : cases)
        EXPECT_EQ(count_path_elements(c.p), c.n) << c.p;
}

TEST(SymlinkEscapesTree, Table)
{
    // The directories in the link's own path set how many leading ".." the target may use. For
    // "a/link" that is one, so "../x" stays inside and "../../x" escapes. A "." among the leading
    // ".." elements does not end that run, and names such as "..." or "a..b" are ordinary.
    const struct {
        const char* target;
        const char* link;
        int unsafe;
    } cases[] = {
        { "../x", "a/link", 0 },
        { "../../x", "a/link", 1 },
        { "/etc", "a/link", 1 },
        { "b/../../x", "link", 1 },
        { "", "link", 1 },
        { "..", "link", 1 },
        // A ".." after an ordinary element may climb through a link: with
        // d/y -> "." the target y/../../OUT of d/z leaves the tree.
        { "y/../../OUT", "d/z", 1 },
        { "a/../b", "link", 1 },
        { "x/..", "link", 1 },
        { "a/./../b", "x/y/link", 1 },
        { ".../../x", "a/link", 1 },
        { "../../a/b", "x/y/link", 0 },
        { ".././../x", "a/b/link", 0 },
        { "a/b/c", "link", 0 },
        { ".../x", "link", 0 },
        { "a..b/c", "link", 0 },
        { "../x", "a/../link", 1 }, // ".." in the link's path resets its depth
        { "../x", "a//b/link", 0 },
        { "./../x", "a/./link", 0 },
        { "../../x", "a/./link", 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(symlink_escapes_tree(c.target, c.link), c.unsafe) << c.target << " in " << c.link;
    // A missing target is treated like an empty one and reported as escaping.
    EXPECT_EQ(symlink_escapes_tree(nullptr, "link"), 1);
}

TEST_F(PathsTest, ChangeDirKeepsTheRecordAndDepth)
{
    ASSERT_EQ(mkdir("u", 0755), 0);
    ASSERT_EQ(mkdir("u/v", 0755), 0);
    // A null directory returns 0, yet the call still fills in the record, which the next two
    // checks rely on.
    EXPECT_EQ(change_dir(nullptr, 0), 0);
    EXPECT_EQ(std::string(current_dir), top);
    EXPECT_EQ(current_dir_len, top.size());

    // With sanitize_paths set, the depth is counted below the first module_dir_len bytes of the
    // directory. The module is placed at `top`, so "u/./v" gives depth 2 because the "." is
    // cleaned away.
    sanitize_paths = 1;
    module_dir_len = top.size();
    ASSERT_EQ(change_dir("u/./v", 0), 1);
    EXPECT_EQ(std::string(current_dir), top + "/u/v");
    EXPECT_EQ(current_dir_depth, 2u);
    ASSERT_EQ(change_dir("..", 0), 1);
    EXPECT_EQ(std::string(current_dir), top + "/u");
    EXPECT_EQ(current_dir_len, top.size() + 2);
    EXPECT_EQ(current_dir_depth, 1u);
    char cwd[MAXPATHLEN];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), top + "/u");

    // The module prefix is lowered when the directory climbs above it.
    ASSERT_EQ(change_dir("../..", 0), 1);
    EXPECT_EQ(module_dir_len, current_dir_len);
    EXPECT_EQ(current_dir_depth, 0u);
}

TEST_F(PathsTest, ChangeDirRecordOnlyThenDot)
{
    ASSERT_EQ(mkdir("w", 0755), 0);
    ASSERT_EQ(change_dir(top.c_str(), 0), 1);
    // A second argument of 1 updates the record without moving the process, so current_dir and
    // getcwd() differ from here on until a real change is made.
    ASSERT_EQ(change_dir("w", 1), 1);
    EXPECT_EQ(chdir_skipped, 1);
    EXPECT_EQ(std::string(current_dir), top + "/w");
    char cwd[MAXPATHLEN];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), top);
    // Recording "." adds nothing and must not trigger the postponed move.
    EXPECT_EQ(change_dir(".", 1), 1);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), top);
    // A real "." after recording goes to the recorded directory.
    EXPECT_EQ(change_dir(".", 0), 1);
    EXPECT_EQ(chdir_skipped, 0);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), top + "/w");
    EXPECT_EQ(change_dir(".", 0), 1);
}

TEST_F(PathsTest, ChangeDirFailures)
{
    ASSERT_EQ(change_dir(top.c_str(), 0), 1);
    // errno is cleared before each checked failure so that a value from an earlier call cannot
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(change_dir("missing", 0), 0);
    EXPECT_EQ(errno, ENOENT);
    // The separating slash added for the attempt stays.
    EXPECT_EQ(std::string(current_dir), top + "/");
    EXPECT_EQ(current_dir_len, top.size() + 1);

    std::string long_abs = "/" + std::string(MAXPATHLEN, 'a');
    errno = 0;
    EXPECT_EQ(change_dir(long_abs.c_str(), 1), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // This name and the recorded directory add up to MAXPATHLEN - 1 characters, and that is
    // already expected to be refused.
    std::string long_rel(MAXPATHLEN - current_dir_len - 1, 'b');
    errno = 0;
    EXPECT_EQ(change_dir(long_rel.c_str(), 1), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(change_dir("/nonexistent-dir-for-test", 0), 0);
    // Recording does not look the directory up, so a name that a real change refuses is accepted
    // here.
    EXPECT_EQ(change_dir("/nonexistent-dir-for-test", 1), 1);
    EXPECT_EQ(std::string(current_dir), "/nonexistent-dir-for-test");
}

TEST_F(PathsTest, NormalizePath)
{
    // Recording `top` gives normalize_path the prefix it puts before relative names.
    ASSERT_EQ(change_dir(top.c_str(), 1), 1);
    char rel[] = "a/./b/../c/.";
    unsigned len = 0;
    char* n = normalize_path(rel, 0, &len);
    ASSERT_NE(n, nullptr);
    EXPECT_NE(n, rel);
    EXPECT_EQ(std::string(n), top + "/a/c");
    EXPECT_EQ(len, top.size() + 4);
    free(n);

    // An absolute path is cleaned in place and the same pointer comes back, so it must not be
    // freed. With a second argument of 1 the result is a new allocation and the input stays as it
    // was.
    char abs[] = "/x//y/../z";
    EXPECT_EQ(normalize_path(abs, 0, nullptr), abs);
    EXPECT_STREQ(abs, "/x/z");
    char abs2[] = "/p/./q";
    n = normalize_path(abs2, 1, nullptr);
    EXPECT_NE(n, abs2);
    EXPECT_STREQ(n, "/p/q");
    EXPECT_STREQ(abs2, "/p/./q");
    free(n);

    std::string long_rel(MAXPATHLEN - top.size() - 1, 'c');
    EXPECT_EQ(normalize_path(long_rel.data(), 0, nullptr), nullptr);
}

TEST_F(PathsTest, FullFnameDisplayForms)
{
    ASSERT_EQ(change_dir("/srv/m/sub", 1), 1);
    EXPECT_STREQ(full_fname("f"), "\"/srv/m/sub/f\"");
    EXPECT_STREQ(full_fname("/abs/f"), "\"/abs/f\"");
    // The value 6 is the length of "/srv/m", which is cut from the displayed name. At the module's
    // top the display is just "f", without a leading slash.
    module_dir_len = 6;
    module_id = 0;
    std::string suffix = std::string(" (in ") + module_name(0) + ")";
    EXPECT_EQ(std::string(full_fname("f")), "\"/sub/f\"" + suffix);
    ASSERT_EQ(change_dir("/srv/m", 1), 1);
    EXPECT_EQ(std::string(full_fname("f")), "\"f\"" + suffix);
    // Back outside any module, the root directory must not produce a doubled slash.
    ASSERT_EQ(change_dir("/", 1), 1);
    module_dir_len = 0;
    module_id = -1;
    EXPECT_STREQ(full_fname("f"), "\"/f\"");
}

TEST_F(PathsTest, PartialDirPath)
{
    partial_dir = (char*)".~tmp~";
    EXPECT_STREQ(partial_dir_path("a/b/f"), "a/b/.~tmp~/f");
    EXPECT_STREQ(partial_dir_path("f"), ".~tmp~/f");
    // An absolute partial directory takes the place of the file's own directory, so only the last
    // element of the name is kept.
    partial_dir = (char*)"/var/partial";
    EXPECT_STREQ(partial_dir_path("a/b/f"), "/var/partial/f");
    // The name alone is 5 characters below MAXPATHLEN, and "/var/partial/" adds 13, so the joined
    // path cannot fit.
    std::string long_name(MAXPATHLEN - 5, 'n');
    EXPECT_EQ(partial_dir_path(long_name.c_str()), nullptr);

    // A daemon's rules may exclude the partial directory or the file in it.
    parse_filter_str(&daemon_filter_rules, "- blocked/", template_rule(0), 0);
    parse_filter_str(&daemon_filter_rules, "- hidden", template_rule(0), 0);
    partial_dir = (char*)"pd";
    EXPECT_STREQ(partial_dir_path("x/f"), "x/pd/f");
    EXPECT_EQ(partial_dir_path("x/hidden"), nullptr);
    partial_dir = (char*)"blocked";
    EXPECT_EQ(partial_dir_path("x/f"), nullptr);
    // The same name works again once the rules are cleared, which shows that the null above came
    // from them.
    clear_rule_list(&daemon_filter_rules);
    EXPECT_STREQ(partial_dir_path("x/f"), "x/blocked/f");
}

TEST_F(PathsTest, MakeOrRemovePartialDir)
{
    partial_dir = (char*)".~tmp~";
    // This buffer does not come from partial_dir_path, although its text looks the same. The call
    // then reports success and creates nothing, unlike the last case, where a path from
    // partial_dir_path with a missing parent fails.
    char other[] = "d/.~tmp~/f";
    EXPECT_EQ(make_or_remove_partial_dir(other, 1), 1);
    struct stat st;
    EXPECT_NE(lstat("d", &st), 0);

    ASSERT_EQ(mkdir("d", 0755), 0);
    int fd = open("d/.~tmp~", O_WRONLY | O_CREAT, 0644); // a file in the way
    ASSERT_GE(fd, 0);
    close(fd);
    char* p = partial_dir_path("d/f");
    ASSERT_NE(p, nullptr);
    // The file in the way is replaced by a directory with mode 0700. The path passed in must read
    // the same afterwards, since the caller goes on to use it.
    EXPECT_EQ(make_or_remove_partial_dir(p, 1), 1);
    EXPECT_STREQ(p, "d/.~tmp~/f");
    ASSERT_EQ(lstat("d/.~tmp~", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(make_or_remove_partial_dir(p, 1), 1); // already there

    fd = open("d/.~tmp~/keep", O_WRONLY | O_CREAT, 0644);
    close(fd);
    // A second argument of 0 asks for removal. A directory that still holds a file is left alone,
    // and that still counts as success.
    EXPECT_EQ(make_or_remove_partial_dir(p, 0), 1); // not empty: stays
    EXPECT_EQ(lstat("d/.~tmp~", &st), 0);
    unlink("d/.~tmp~/keep");
    EXPECT_EQ(make_or_remove_partial_dir(p, 0), 1);
    EXPECT_NE(lstat("d/.~tmp~", &st), 0);

    // A name without a directory part puts the partial directory in the current directory.
    char* q = partial_dir_path("nodir");
    EXPECT_EQ(make_or_remove_partial_dir(q, 1), 1);
    EXPECT_EQ(lstat(".~tmp~", &st), 0);

    // Failure: the partial directory's parent is missing.
    char* r = partial_dir_path("gone/f");
    EXPECT_EQ(make_or_remove_partial_dir(r, 1), 0);
}

} // namespace

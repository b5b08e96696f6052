// Per-directory merge files on a small fixture tree: inheritance, "n" rules,
// nested activation, the parent-directory scan, and restoring state on leave.
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "filter/filter.h"
#include "filter/merge.h"
#include "filter_test_util.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/module_state.h"
#include "settings/output_words.h"

using namespace filter_test;

namespace {

// Each test gets its own tree and walks it with enter, which moves the filter code and the current
// directory together, then asks check for decisions. Walks made in the test process end with
// change_local_filter_dir(nullptr, 0, 0), so that no per-directory rules outlive the test.
class MergeFiles : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        fresh_filter_state();
        io_error_flags = 0;
        // Links in the temporary path are resolved first, because root goes into rule texts and
        // into expected log lines that are compared byte for byte.
        root = std::filesystem::canonical(make_temp_dir()).string();
        //  root/.rules       - *.tmp
        //  root/a/.rules     - a-only, - /anch
        //  root/a/b/.rules   + a-only
        //  root/a/c/         (no rules)
        //  root/d/           (no rules)
        make_dir(root + "/a");
        make_dir(root + "/a/b");
        make_dir(root + "/a/c");
        make_dir(root + "/d");
        write_file(root + "/.rules", "- *.tmp\n");
        write_file(root + "/a/.rules", "- a-only\n- /anch\n");
        write_file(root + "/a/b/.rules", "+ a-only\n");
    }
    void TearDown() override
    {
        // The globals go back to their starting values here as well, since tests write current_dir
        // and raise error flags that a later test in the same process would otherwise inherit.
        fresh_filter_state();
        io_error_flags = 0;
        current_dir[0] = '\0';
        current_dir_len = 0;
        std::filesystem::remove_all(root);
    }

    // Moves the walk into root/rel at the depth of rel.
    void enter(const std::string& rel)
    {
        std::string path = rel.empty() ? root : root + "/" + rel;
        // The depth is the number of elements below root: "" gives 0, "a" gives 1, and "a/b" with
        // its one slash gives 2. Going from "a/b" to "a/c" thus stays at depth 2 and replaces that
        // level.
        int depth = rel.empty() ? 0 : 1 + (int)std::count(rel.begin(), rel.end(), '/');
        change_local_filter_dir(path.c_str(), (unsigned int)path.size(), depth);
        // Anchored rules are compared with the full path of a name, so the current directory must
        // follow the walk or "/anch" would be tested against the wrong place.
        strcpy(current_dir, path.c_str());
        current_dir_len = (unsigned int)path.size();
    }
    int check(const char* name, int is_dir = 0)
    {
        // The result is -1 for an exclude, 1 for an include and 0 when no rule matches.
        return match_filter_list(&filter_rules, LOGCODE_INFO, name, is_dir);
    }
};

TEST_F(MergeFiles, InheritedRulesAndTheirOrder)
{
    parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
    enter("");
    EXPECT_EQ(check("x.tmp"), -1);
    EXPECT_EQ(check("a-only"), 0);
    enter("a");
    EXPECT_EQ(check("x.tmp"), -1);
    EXPECT_EQ(check("a-only"), -1);
    enter("a/b");
    EXPECT_EQ(check("a-only"), 1); // a/b's own rule is consulted first
    EXPECT_EQ(check("x.tmp"), -1);
    // Depth 2 is entered again, which drops the rules of a/b. Without its include, the exclude
    // inherited from root/a decides once more.
    enter("a/c");
    EXPECT_EQ(check("a-only"), -1);
    enter("d");
    EXPECT_EQ(check("a-only"), 0);
    EXPECT_EQ(check("x.tmp"), -1);
    // A null directory ends the walk: the depth returns to -1 and the loaded rules are gone, but
    // the dir-merge rule itself stays registered, so the count of merge lists is still 1.
    change_local_filter_dir(nullptr, 0, 0);
    EXPECT_EQ(local_filter_depth, -1);
    EXPECT_EQ(check("x.tmp"), 0);
    EXPECT_EQ(mergelist_cnt, 1);
}

TEST_F(MergeFiles, NoInheritRules)
{
    parse_filter_str(&filter_rules, ":n .rules", template_rule(0), 0);
    enter("");
    EXPECT_EQ(check("x.tmp"), -1);
    enter("a");
    // The "n" modifier stops inheritance, so the "*.tmp" rule read at root has no effect in
    // root/a.
    EXPECT_EQ(check("x.tmp"), 0);
    EXPECT_EQ(check("a-only"), -1);
    enter("a/b");
    EXPECT_EQ(check("a-only"), 1);
    enter("a/c");
    // There is no .rules in a/c and nothing comes down from root/a, so no rule is left to match.
    EXPECT_EQ(check("a-only"), 0);
    change_local_filter_dir(nullptr, 0, 0);
}

TEST_F(MergeFiles, RulesAnchoredAtTheirDirectory)
{
    parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
    enter("");
    enter("a");
    EXPECT_EQ(check("anch"), -1);
    enter("a/b");
    // The rule is still inherited here, but it is anchored at root/a. The name now stands for
    // root/a/b/anch, which it does not match.
    EXPECT_EQ(check("anch"), 0);
    change_local_filter_dir(nullptr, 0, 0);
}

// A per-directory file may have come with the transfer: it is read only as
// a regular file (a link to one is followed), and so is a file it merges;
// a device there ends the run instead of being read.
TEST_F(MergeFiles, PerDirectoryFilesAndTheirMergesAreReadOnlyWhenRegular)
{
    write_file(root + "/elsewhere", "- linked\n");
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/d/.rules").c_str()), 0);
    write_file(root + "/a/c/.rules", "merge /dev/null\n");
    parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
    enter("");
    enter("d");
    EXPECT_EQ(check("linked"), -1);
    enter("a");
    // The statement runs in a child process, so this process stays in "a" and can leave the walk
    // normally below.
    EXPECT_EXIT(
        enter("a/c"), ::testing::ExitedWithCode(EXIT_FILE_IO), "failed to open exclude file /dev/null");
    change_local_filter_dir(nullptr, 0, 0);
}

TEST_F(MergeFiles, LeavingRestoresTheListsEvenWhenAFileActivatedANewOne)
{
    // Reading this file adds a second dir-merge rule in the middle of the walk, so the number of
    // merge lists differs between entering root/a and leaving it.
    write_file(root + "/a/.rules", "- a-only\n: .more\n");
    write_file(root + "/a/b/.more", "- from-more\n");
    parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
    enter("");
    // This pointer is to the list inside the rule, which pushes and pops change in place. That
    // makes it possible to compare the list before and after.
    filter_list* lp = filter_rules.head->u.mergelist;
    merge_list_snapshot* outer = push_local_filters(root.c_str(), (unsigned int)root.size());
    // A copy of the list's pointers, taken once root is loaded and before root/a adds to it.
    filter_list before = *lp;
    std::string a = root + "/a";
    merge_list_snapshot* snap = push_local_filters(a.c_str(), (unsigned int)a.size());
    EXPECT_EQ(mergelist_cnt, 2);
    std::string ab = root + "/a/b";
    merge_list_snapshot* inner = push_local_filters(ab.c_str(), (unsigned int)ab.size());
    EXPECT_EQ(check("from-more"), -1);
    EXPECT_EQ(check("a-only"), 1);
    // Snapshots are popped in the reverse order of their pushes, because each one holds the state
    // from just before its own push.
    pop_local_filters(inner);
    pop_local_filters(snap);
    EXPECT_EQ(mergelist_cnt, 1);
    // The pointers themselves must be equal: the pop has to bring back the same rule nodes, not a
    // list with the same contents.
    EXPECT_EQ(lp->head, before.head);
    EXPECT_EQ(lp->tail, before.tail);
    EXPECT_EQ(lp->parent_dirscan_head, before.parent_dirscan_head);
    EXPECT_EQ(check("from-more"), 0);
    EXPECT_EQ(check("x.tmp"), -1);
    pop_local_filters(outer);
    change_local_filter_dir(nullptr, 0, 0);
}

TEST_F(MergeFiles, ParentDirectoryScan)
{
    // An absolute name above the entered directory starts the scan. For a walk that begins in
    // root/a/b, the files of root and root/a are read first, then the directory's own.
    std::string rule = ": " + root + "/.rules";
    child_result r = run_in_child([&] {
        fresh_filter_state();
        // The log lines are the evidence for the order in which files are read. They go to
        // standard output, so the child's captured output holds them.
        debug_levels[DEBUG_FILTER] = 2;
        parse_filter_str(&filter_rules, rule.c_str(), template_rule(0), 0);
        std::string ab = root + "/a/b";
        change_local_filter_dir(ab.c_str(), (unsigned int)ab.size(), 0);
        printf("decisions %d %d %d\n", check("x.tmp"), check("a-only"), check("none"));
        printf("pattern %s\n", filter_rules.head->pattern);
        change_local_filter_dir(nullptr, 0, 0);
    });
    EXPECT_EQ(r.exit_code, 200) << r.err;
    std::string expect = "[sender] add_rule(: " + root
        + "/.rules)\n"
          "[sender] activating mergelist #0 [per-dir .rules]\n"
          "[sender] pushing local filters for "
        + root
        + "/a/b/\n"
          "[sender] pushing mergelist #0 [per-dir .rules]\n"
          "[sender] performing parent_dirscan for mergelist #0 [per-dir .rules]\n"
          "[sender] parse_filter_file("
        + root
        + "/.rules,c00,4)\n"
          "[sender] add_rule(- *.tmp) [per-dir .rules]\n"
          "[sender] parse_filter_file("
        + root
        + "/a/.rules,c00,4)\n"
          "[sender] add_rule(- a-only) [per-dir .rules]\n"
          "[sender] add_rule(- /anch) [per-dir .rules]\n"
          "[sender] completed parent_dirscan for mergelist #0 [per-dir .rules]\n"
          "[sender] parse_filter_file("
        + root
        + "/a/b/.rules,c00,4)\n"
          "[sender] add_rule(+ a-only) [per-dir .rules]\n";
    // Just the start is compared, because the decisions and the cleanup add further log lines
    // after it.
    EXPECT_EQ(r.out.substr(0, expect.size()), expect);
    // The include in a/b wins over the exclude from root/a, hence the 1 for "a-only". The pattern
    // has shrunk from the absolute path to its last element, the name looked up per directory.
    EXPECT_NE(r.out.find("decisions -1 1 0\npattern .rules\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[sender] freeing parent_dirscan filters of mergelist #0 [per-dir .rules]\n"),
        std::string::npos);
}

// A merge file met by the parent-directory scan that itself names a
// per-directory merge file: leaving the walk ends that second list too.
TEST_F(MergeFiles, MergeRuleInsideAParentScanFile)
{
    write_file(root + "/.rules", "- *.tmp\n: .inner\n");
    write_file(root + "/.inner", "- top-inner\n");
    write_file(root + "/a/b/.inner", "- own-inner\n");
    std::string rule = ": " + root + "/.rules";
    child_result r = run_in_child([&] {
        fresh_filter_state();
        parse_filter_str(&filter_rules, rule.c_str(), template_rule(0), 0);
        std::string ab = root + "/a/b";
        change_local_filter_dir(ab.c_str(), (unsigned int)ab.size(), 0);
        // The "top-inner" rule comes from root/.inner, read during the scan, and "own-inner" from
        // the entered directory. Both decisions being -1 shows that the second list takes part in
        // both stages.
        printf("lists %d decisions %d %d %d\n", mergelist_cnt, check("top-inner"), check("own-inner"),
            check("x.tmp"));
        change_local_filter_dir(nullptr, 0, 0);
        // One list is left, the one the user's rule created; the list started by root/.rules has
        // ended with the walk. Clearing the main list then removes the last one.
        printf("after %d %d\n", mergelist_cnt, check("top-inner"));
        clear_rule_list(&filter_rules);
        printf("cleared %d\n", mergelist_cnt);
    });
    EXPECT_EQ(r.exit_code, 200) << r.err;
    EXPECT_EQ(r.out, "lists 2 decisions -1 -1 -1\nafter 1 0\ncleared 0\n");
}

TEST_F(MergeFiles, ChangeDirectoryPopsDeeperLevels)
{
    parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
    child_result r = run_in_child([&] {
        // The same directory is pushed at six depths, 0 to 5, since the depth and not the path
        // decides what is popped.
        for (int depth = 0; depth <= 5; depth++)
            change_local_filter_dir(root.c_str(), (unsigned int)root.size(), depth);
        // Logging is on for this one call alone, so the pops of the final cleanup are not counted.
        debug_levels[DEBUG_FILTER] = 2;
        change_local_filter_dir(root.c_str(), (unsigned int)root.size(), 2);
        printf("depth %d\n", local_filter_depth);
        for (int d = 3; d <= 5; d++) {
            if (local_filter_stack[d])
                printf("slot %d still set\n", d);
        }
        debug_levels[DEBUG_FILTER] = 0;
        change_local_filter_dir(nullptr, 0, 0);
        printf("end %d\n", local_filter_depth);
    });
    EXPECT_EQ(r.exit_code, 200) << r.err;
    size_t pops = 0;
    for (size_t at = r.out.find("popping local filters"); at != std::string::npos;
         at = r.out.find("popping local filters", at + 1))
        pops++;
    // Going to depth 2 pops 5, 4, 3 and also the old 2, which makes four; depth 2 is then filled
    // anew.
    EXPECT_EQ(pops, 4u) << r.out;
    EXPECT_NE(r.out.find("depth 2\nend -1\n"), std::string::npos) << r.out;
    change_local_filter_dir(nullptr, 0, 0);
}

TEST_F(MergeFiles, CvsIgnoreFilesPerDirectory)
{
    // The words are separated by blanks as well as line ends. The "!" standing alone clears what
    // came before it, so "x1" no longer matches while "z1" and "*.log" do.
    write_file(root + "/.cvsignore", "x1 !y ! z1\n*.log\n");
    write_file(root + "/a/.cvsignore", "a1\n");
    parse_filter_str(&filter_rules, ":C", template_rule(0), 0);
    enter("");
    EXPECT_EQ(check("x1"), 0);
    EXPECT_EQ(check("z1"), -1);
    EXPECT_EQ(check("p.log"), -1);
    enter("a");
    EXPECT_EQ(check("a1"), -1);
    EXPECT_EQ(check("z1"), 0); // not inherited
    change_local_filter_dir(nullptr, 0, 0);
}

TEST_F(MergeFiles, HiddenMergeFile)
{
    // With "e" the merge file's own name is excluded too, in addition to the rules read from it.
    parse_filter_str(&filter_rules, ":e .rules", template_rule(0), 0);
    enter("a");
    EXPECT_EQ(check(".rules"), -1);
    EXPECT_EQ(check("a-only"), -1);
    change_local_filter_dir(nullptr, 0, 0);
}

TEST_F(MergeFiles, BaseDirectory)
{
    // The length is passed apart from the text. Its 13 bytes clean to "/x/z", and the added slash
    // makes the stored length 5.
    set_filter_base_dir("/x/./y/../z/.", 13);
    EXPECT_STREQ(filter_dir, "/x/z/");
    EXPECT_EQ(filter_dir_len, 5u);
    set_filter_base_dir("/", 1);
    EXPECT_STREQ(filter_dir, "/");
    strcpy(current_dir, "/cur");
    current_dir_len = 4;
    set_filter_base_dir("rel/d", 5);
    EXPECT_STREQ(filter_dir, "/cur/rel/d/");
    // A directory that fills the path to its last byte still gets its "/".
    std::string fill(MAXPATHLEN - 1 - 5, 'f');
    // "/cur/" takes 5 bytes and the name MAXPATHLEN - 6, so the joined path has MAXPATHLEN - 1
    // bytes and the closing slash brings it to exactly MAXPATHLEN.
    set_filter_base_dir(fill.c_str(), (unsigned int)fill.size());
    EXPECT_EQ(filter_dir_len, (unsigned int)MAXPATHLEN);
    EXPECT_EQ(std::string(filter_dir), "/cur/" + fill + "/");
    // A relative directory too long to join is ignored.
    std::string big(MAXPATHLEN - 4, 'r');
    // Here 5 + MAXPATHLEN - 4 is one byte more than MAXPATHLEN, so the base falls back to the
    // current directory.
    set_filter_base_dir(big.c_str(), (unsigned int)big.size());
    EXPECT_STREQ(filter_dir, "/cur/");
}

TEST_F(MergeFiles, OverlongNames)
{
    // The directory has 4,089 bytes, 4,090 with its slash. Adding "sub/rules" gives 4,099 and
    // adding ".rules" gives 4,096, and both are refused with a message while the run goes on.
    std::string deep = "/" + std::string(4088, 'd');
    child_result r = run_in_child([&] {
        set_filter_base_dir(deep.c_str(), (unsigned int)deep.size());
        parse_filter_str(&filter_rules, ". sub/rules", template_rule(0), 0);
        printf("rules [%s]\n", describe(&filter_rules).c_str());
        parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
        merge_list_snapshot* snap = push_local_filters(deep.c_str(), (unsigned int)deep.size());
        printf("io_error %u\n", io_error_flags);
        pop_local_filters(snap);
    });
    EXPECT_EQ(r.exit_code, 200) << r.err;
    EXPECT_EQ(r.out, "rules []\nio_error 1\n");
    // The expected text goes through full_fname as well, so it holds whichever definition of that
    // function is linked.
    EXPECT_EQ(r.err,
        "merge-file name overflows: sub/rules\n"
        "cannot add local filter rules in long-named directory: "
            + std::string(full_fname((deep + "/").c_str())) + "\n");
}

} // namespace

/*
 * Exercises item deletion against real files in a scratch directory: plain and recursive removal,
 * making way for a new item, the deletion limit, filter rules and backups. Tests mostly build a
 * small tree, set option globals, and call delete_item() through del(), then compare the result
 * code, the captured output, the counters and what is left on disk. Options, counters, injected
 * failures and the backup hook are process-wide state, so the fixture resets them before and after
 * each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/stats.h"
#include "filter/filter.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "support/unit_support.h"
#include "transfer/backup.h"
#include "transfer/delete.h"
#include "transfer/finish.h"

namespace {

class DeleteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_guarded_state();
        // Cleared by hand beside the general resets, because MaxDeleteStopsAndCounts expects
        // exactly 1 and would otherwise depend on which tests ran before it.
        deletions_skipped = 0;
        make_backup_hook = make_backup;
        char tmpl[] = "/tmp/zelbo-delete-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        remove_tree(dir);
        reset_guarded_state();
        make_backup_hook = make_backup;
        reset_all_globals();
    }
    // Builds the absolute name in the member buffer and passes that writable buffer on, so each
    // call overwrites the path left by the previous one. The mode is the caller's claim about the
    // item; nothing here checks it against the disk.
    int del(const std::string& rel, mode_t mode, uint16_t flags)
    {
        strlcpy(path, (dir + "/" + rel).c_str(), sizeof path);
        return delete_item(path, mode, flags);
    }
    // Lays out d with a file, a symlink and a subdirectory that holds one more file, five items in
    // all. The subdirectory can only go after its file, which makes recursion and its order
    // observable.
    void make_tree()
    {
        ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/d/sub").c_str(), 0755), 0);
        write_file(dir + "/d/a", "a");
        write_file(dir + "/d/sub/b", "b");
        ASSERT_EQ(symlink("a", (dir + "/d/l").c_str()), 0);
    }
    std::string dir;
    char path[MAXPATHLEN];
};

// With max_delete at 0 an ordinary deletion would be refused, and INFO_DEL at 1 would log it. A
// make-way reason bypasses both, and leaves the total and the skipped count at 0.
TEST_F(DeleteTest, MakeWayIsSilentUncountedAndUnlimited)
{
    write_file(dir + "/f", "x");
    max_delete = 0;
    info_levels[INFO_DEL] = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(del("f", S_IFREG | 0644, DEL_MAKE_WAY_DIR), DEL_RESULT_DONE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(exists(dir + "/f"));
    EXPECT_EQ(stats.deleted.total, 0);
    EXPECT_EQ(deletions_skipped, 0);
}

TEST_F(DeleteTest, ANonEmptyDirectoryNeedsRecursion)
{
    make_tree();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No DEL_RECURSIVE here, so the directory's contents must survive. The note about the
    // non-empty directory goes to stdout while the make-way error goes to stderr, hence the two
    // separate captures.
    EXPECT_EQ(del("d", S_IFDIR | 0755, DEL_MAKE_WAY_FILE), DEL_RESULT_NOT_EMPTY);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "cannot delete non-empty directory: " + dir + "/d\n");
    EXPECT_EQ(err, "could not make way for new regular file: " + dir + "/d\n");
    EXPECT_TRUE(exists(dir + "/d/sub/b"));
    EXPECT_EQ(transfer_error_seen, 1);
}

// Runs the same call twice on one tree: refused with default options, then allowed once
// force_delete is set. The first refusal must leave the tree in place, or the second half would
// have nothing to delete.
TEST_F(DeleteTest, MakeWayRecursesOnlyWithDeleteOrForce)
{
    make_tree();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    strlcpy(path, (dir + "/d").c_str(), sizeof path);
    EXPECT_EQ(delete_make_way(path, S_IFDIR | 0755, S_IFREG | 0644), DEL_RESULT_NOT_EMPTY);
    // The text is dropped on purpose, but the capture still has to be ended so the stream is
    // restored.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(dir + "/d"));

    force_delete = 1;
    EXPECT_EQ(delete_make_way(path, S_IFDIR | 0755, S_IFLNK | 0777), DEL_RESULT_DONE);
    EXPECT_FALSE(exists(dir + "/d"));
    EXPECT_STREQ(path, (dir + "/d").c_str()); // the buffer comes back whole
}

TEST_F(DeleteTest, DeletionsAreLoggedAndCountedByType)
{
    make_tree();
    ASSERT_EQ(mkfifo((dir + "/d/p").c_str(), 0644), 0);
    // Without this level the run would succeed silently and the output checks below would fail.
    info_levels[INFO_DEL] = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(del("d", S_IFDIR | 0755, DEL_RECURSIVE), DEL_RESULT_DONE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(dir + "/d"));
    EXPECT_NE(out.find("deleting " + dir + "/d/sub/b\n"), std::string::npos) << out;
    EXPECT_NE(out.find("deleting " + dir + "/d/sub/\n"), std::string::npos) << out;
    // The top directory must be reported last, after its contents. The suffix length is 9 for
    // "deleting ", the length of dir, and 4 for "/d/" with its newline, so dir.size() + 13.
    EXPECT_EQ(out.substr(out.size() - (dir.size() + 13)), "deleting " + dir + "/d/\n");
    EXPECT_EQ(stats.deleted.total, 6); // a, b, l, p, sub, d
    EXPECT_EQ(stats.deleted.dirs, 2);
    EXPECT_EQ(stats.deleted.symlinks, 1);
    EXPECT_EQ(stats.deleted.specials, 1);
    EXPECT_EQ(stats.deleted.devices, 0);
}

// An excluded file is not deleted, so its directory stays (named in the note).
TEST_F(DeleteTest, AnExcludedFileKeepsItsDirectory)
{
    make_tree();
    // The rule matches only the nested file b. Its survival keeps sub, and sub keeps d, so two
    // notes are expected, while the siblings a and l still go.
    parse_filter_str(&filter_rules, "- b", template_rule(0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(del("d", S_IFDIR | 0755, DEL_RECURSIVE), DEL_RESULT_NOT_EMPTY);
    std::string out = testing::internal::GetCapturedStdout();
    clear_rule_list(&filter_rules);
    EXPECT_TRUE(exists(dir + "/d/sub/b"));
    EXPECT_FALSE(exists(dir + "/d/a"));
    EXPECT_FALSE(exists(dir + "/d/l"));
    EXPECT_NE(out.find("cannot delete non-empty directory: " + dir + "/d/sub\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot delete non-empty directory: " + dir + "/d\n"), std::string::npos) << out;
}

// The limit of 2 is used up by a and b. The third call returns DEL_RESULT_AT_LIMIT, leaves c on
// disk and raises deletions_skipped to 1, while the total stays at 2.
TEST_F(DeleteTest, MaxDeleteStopsAndCounts)
{
    for (const char* n : { "a", "b", "c" })
        write_file(dir + "/" + n, n);
    max_delete = 2;
    EXPECT_EQ(del("a", S_IFREG | 0644, 0), DEL_RESULT_DONE);
    EXPECT_EQ(del("b", S_IFREG | 0644, 0), DEL_RESULT_DONE);
    EXPECT_EQ(del("c", S_IFREG | 0644, 0), DEL_RESULT_AT_LIMIT);
    EXPECT_TRUE(exists(dir + "/c"));
    EXPECT_EQ(deletions_skipped, 1);
    EXPECT_EQ(stats.deleted.total, 2);
}

TEST_F(DeleteTest, MissingItemsCountAsDoneAndFailuresAreReported)
{
    // An item that is already gone is the desired end state, so a missing name yields DONE rather
    // than FAILED.
    EXPECT_EQ(del("none", S_IFREG | 0644, 0), DEL_RESULT_DONE);
    write_file(dir + "/f", "x");
    // Injecting the error makes the failure independent of the user running the test; file
    // permissions would not stop root.
    guarded_inject(GUARD_OP_UNLINK, EPERM, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(del("f", S_IFREG | 0644, 0), DEL_RESULT_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "zelbo: delete_file: unlink(" + dir + "/f) failed: Operation not permitted (1)\n");
}

TEST_F(DeleteTest, DeletedItemsAreBackedUpInstead)
{
    char suffix[] = "~";
    make_backups = 1;
    backup_suffix = suffix;
    backup_suffix_len = 1;
    write_file(dir + "/f", "x");
    // The backup takes the item away from its name, so f is gone and its content is found under
    // f~.
    EXPECT_EQ(del("f", S_IFREG | 0644, 0), DEL_RESULT_DONE);
    EXPECT_FALSE(exists(dir + "/f"));
    EXPECT_EQ(read_file(dir + "/f~"), "x");
    // A failed backup keeps the item, and it is not counted as gone even
    // when the last error number left behind says "no such file".
    write_file(dir + "/h", "y");
    make_backup_hook = [](const char*, int) {
        errno = ENOENT;
        return 0;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(del("h", S_IFREG | 0644, 0), DEL_RESULT_FAILED);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(dir + "/h"));
    // A name that already carries the suffix is simply unlinked.
    write_file(dir + "/g~", "x");
    EXPECT_EQ(del("g~", S_IFREG | 0644, 0), DEL_RESULT_DONE);
    EXPECT_FALSE(exists(dir + "/g~"));
}

// Only the file type bits matter, so the modes carry no permissions. Both device types share one
// reason, as do FIFOs and sockets.
TEST(DeleteReason, ForEachType)
{
    EXPECT_EQ(del_reason_for_mode(S_IFREG), DEL_MAKE_WAY_FILE);
    EXPECT_EQ(del_reason_for_mode(S_IFDIR), DEL_MAKE_WAY_DIR);
    EXPECT_EQ(del_reason_for_mode(S_IFLNK), DEL_MAKE_WAY_SYMLINK);
    EXPECT_EQ(del_reason_for_mode(S_IFCHR), DEL_MAKE_WAY_DEVICE);
    EXPECT_EQ(del_reason_for_mode(S_IFBLK), DEL_MAKE_WAY_DEVICE);
    EXPECT_EQ(del_reason_for_mode(S_IFIFO), DEL_MAKE_WAY_SPECIAL);
    EXPECT_EQ(del_reason_for_mode(S_IFSOCK), DEL_MAKE_WAY_SPECIAL);
    // A mode without a type ends the process with status 4, so the call runs in a child to keep
    // the test program alive.
    child_result r = run_in_child([] { del_reason_for_mode(0); });
    EXPECT_EQ(r.exit_status, 4);
}

} // namespace

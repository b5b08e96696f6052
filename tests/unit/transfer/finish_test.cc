/*
 * Checks the last step of receiving a file: moving the temporary into place, setting its
 * attributes, and what remains on disk when the rename or the backup fails. Each test starts with
 * an old destination, a new temporary and an entry holding the wanted attributes, and calls
 * finish_received_file() through finish(). Failures come from injected rename errors or a replaced
 * backup hook, both global, so the fixture restores them afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "support/unit_support.h"
#include "transfer/backup.h"
#include "transfer/finish.h"

namespace {

class FinishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_guarded_state();
        make_backup_hook = make_backup;
        backup_path_hook = get_backup_path;
        char tmpl[] = "/tmp/zelbo-finish-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        dest = dir + "/file";
        tmp = dir + "/.file.AbCdEf";
        // Destination, temporary and entry have three different modes, 0644, 0600 and 0640, so a
        // final 0640 can only have come from the entry.
        write_file(dest, "old", 0644);
        write_file(tmp, "new", 0600);
        setup_entry_layout();
        // Allocated without a pool, so TearDown() has to free it individually.
        e = alloc_entry(nullptr, extra_slot_count, 8, "test");
        e->mode = S_IFREG | 0640;
        e->modtime = 1500000000;
    }
    void TearDown() override
    {
        free_unpooled_entry(e);
        remove_tree(dir);
        make_backup_hook = make_backup;
        backup_path_hook = get_backup_path;
        reset_guarded_state();
        reset_all_globals();
    }
    // The destination serves as both first and third argument. By default the time may be set and
    // nothing is being overwritten, so no backup is involved.
    int finish(const char* partial, int set_time = 1, int overwriting = 0)
    {
        return finish_received_file(
            dest.c_str(), tmp.c_str(), dest.c_str(), partial, e, set_time, overwriting);
    }
    std::string dir, dest, tmp;
    file_entry* e = nullptr;
};

TEST_F(FinishTest, RenamesIntoPlaceWithAttributes)
{
    preserve_times = PRESERVE_FILE_TIMES;
    preserve_perms = 1;
    EXPECT_EQ(finish(nullptr), 1);
    EXPECT_EQ(read_file(dest), "new");
    EXPECT_FALSE(exists(tmp));
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1500000000);
}

TEST_F(FinishTest, WithoutTimePermissionTheTimeIsLeftAlone)
{
    preserve_times = PRESERVE_FILE_TIMES;
    EXPECT_EQ(finish(nullptr, 0), 1);
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    // The entry's time is far in the past, while the temporary was written just now, so any other
    // value shows that it was not applied.
    EXPECT_NE(st.st_mtime, 1500000000);
}

TEST_F(FinishTest, AcrossDevicesCopiesThroughThePartialDirectory)
{
    preserve_perms = 1;
    // EXDEV is what rename() reports between file systems; injecting it forces the copying path
    // without a second device.
    guarded_inject(GUARD_OP_RENAME, EXDEV, 1);
    static char pdir[] = ".~tmp~";
    partial_dir = pdir;
    // The partial directory name is relative, so the test works from inside the scratch directory
    // and uses relative names for dest and tmp as well.
    ASSERT_EQ(change_dir(dir.c_str(), 0), 1);
    dest = "file";
    tmp = ".file.AbCdEf";
    const char* partial = partial_dir_path("file");
    ASSERT_STREQ(partial, ".~tmp~/file");
    EXPECT_EQ(finish(partial), 1);
    EXPECT_EQ(read_file(dir + "/file"), "new");
    EXPECT_FALSE(exists(dir + "/.file.AbCdEf"));
    EXPECT_FALSE(exists(dir + "/.~tmp~")); // emptied partial directory removed
    struct stat st;
    ASSERT_EQ(stat((dir + "/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Leaves the scratch directory before TearDown() removes it, so later tests don't run from a
    // deleted directory.
    ASSERT_EQ(change_dir("/", 0), 1);
}

TEST_F(FinishTest, AFailedRenameKeepsThePartialFile)
{
    guarded_inject(GUARD_OP_RENAME, EACCES, 1);
    std::string partial = dir + "/file.partial";
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish(partial.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind() with position 0 matches only at the start, so text after the message is tolerated.
    EXPECT_EQ(err.rfind("zelbo: rename \"" + tmp + "\" -> \"" + dest + "\": Permission denied (13)", 0), 0u)
        << err;
    EXPECT_EQ(read_file(dest), "old");
    // The received data is kept under the partial name, while the old destination stays untouched.
    EXPECT_EQ(read_file(partial), "new");
    EXPECT_FALSE(exists(tmp));
}

TEST_F(FinishTest, AFailedRenameWithoutPartialNameRemovesTheTemporary)
{
    guarded_inject(GUARD_OP_RENAME, EACCES, 1);
    testing::internal::CaptureStderr();
    // With no partial name there is nowhere to keep the data, so the temporary is dropped and the
    // error is recorded.
    EXPECT_EQ(finish(nullptr), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(transfer_error_seen, 1);
}

// A failed backup must not count as a finished file, or the run could end
// with 0 and --remove-source-files could delete the source.
TEST_F(FinishTest, AFailedBackupIsATransferErrorAndNotDone)
{
    make_backups = 1;
    make_backup_hook = [](const char*, int) { return 0; };
    testing::internal::CaptureStderr();
    // The last argument marks an existing file as being replaced, which is what brings the backup
    // hook into play.
    EXPECT_EQ(finish(nullptr, 1, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "backup of \"" + dest + "\" failed, not updating it\n");
    EXPECT_EQ(transfer_error_seen, 1);
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_FALSE(exists(tmp));
}

TEST_F(FinishTest, InPlaceOnlySetsAttributes)
{
    inplace = 1;
    preserve_perms = 1;
    EXPECT_EQ(finish(nullptr), 1);
    // In-place mode never touches the temporary: the destination keeps its content and both files
    // remain, only the mode changes.
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_TRUE(exists(tmp));
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace

/*
 * Runs make_backup and get_backup_path on real files in a scratch working directory. SetUp selects
 * suffix mode with "~", and a test that wants a backup directory calls use_backup_dir afterwards,
 * which overwrites the same settings. Failures of link, rename and mkdir are injected per
 * operation to force the fallbacks. The result code, the file contents and the inode numbers
 * together tell a hard link, a rename and a copy apart.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/option_settings.h"
#include "filelist/flist.h"
#include "runtime/guarded.h"
#include "runtime/text.h"
#include "support/unit_support.h"
#include "transfer/backup.h"

namespace {

class BackupTest : public scratch_cwd_test {
protected:
    void SetUp() override
    {
        scratch_cwd_test::SetUp();
        setup_entry_layout();
        make_backups = 1;
        preserve_links = 1;
        backup_suffix = suffix;
        backup_suffix_len = 1;
    }
    void use_backup_dir(const char* dir)
    {
        backup_dir = const_cast<char*>(dir);
        // strlcpy returns the full length of dir, so "keep" gives 4, the slash goes to index 4 and
        // the prefix length becomes 5. The name must leave two bytes spare for the slash and the
        // NUL.
        backup_dir_len = (int)strlcpy(backup_path_buf, dir, sizeof backup_path_buf);
        backup_path_buf[backup_dir_len++] = '/';
        backup_path_buf[backup_dir_len] = '\0';
        backup_dir_room = (int)sizeof backup_path_buf - backup_dir_len;
        backup_suffix = empty;
        backup_suffix_len = 0;
    }
    static ino_t inode(const char* path)
    {
        struct stat st;
        // lstat gives the inode of a symlink itself, not of its target; 0 stands for a path that
        // cannot be examined.
        return lstat(path, &st) == 0 ? st.st_ino : 0;
    }
    char suffix[2] = "~";
    char empty[1] = "";
};

TEST_F(BackupTest, AFileThatStaysIsHardLinked)
{
    write_file("f", "data");
    ino_t before = inode("f");
    EXPECT_EQ(make_backup("f", 0), BACKUP_DUPLICATED);
    EXPECT_EQ(inode("f~"), before);
    EXPECT_EQ(make_backup("g", 0), BACKUP_MOVED); // nothing there: nothing to keep
}

TEST_F(BackupTest, ARefusedLinkFallsBackToRenameThenCopy)
{
    write_file("f", "data");
    guarded_inject(GUARD_OP_LINK, EPERM, 1);
    EXPECT_EQ(make_backup("f", 0), BACKUP_MOVED);
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(read_file("f~"), "data");

    write_file("g", "more");
    guarded_inject(GUARD_OP_LINK, EPERM, 1);
    guarded_inject(GUARD_OP_RENAME, EXDEV, 1);
    // With link and rename both refused, only copying is left, so the original stays and the
    // result is the same as for a hard link; the differing inodes below show the copy.
    EXPECT_EQ(make_backup("g", 0), BACKUP_DUPLICATED);
    EXPECT_EQ(read_file("g"), "more");
    EXPECT_EQ(read_file("g~"), "more");
    EXPECT_NE(inode("g"), inode("g~"));
}

TEST_F(BackupTest, ALinkIsRecreatedOrRenamedNeverHardLinked)
{
    ASSERT_EQ(symlink("target", "l"), 0);
    ASSERT_EQ(symlink("older", "l~"), 0); // an old backup in the way
    EXPECT_EQ(make_backup("l", 0), BACKUP_DUPLICATED);
    EXPECT_NE(inode("l"), inode("l~"));
    char buf[64] = {};
    ASSERT_GT(readlink("l~", buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "target");

    // The l~ made by the first call is in the way again, so this rename also has to replace an
    // existing backup.
    EXPECT_EQ(make_backup("l", 1), BACKUP_MOVED);
    EXPECT_FALSE(exists("l"));
}

TEST_F(BackupTest, AnOldBackupDirectoryInTheWayIsRemoved)
{
    write_file("f", "new");
    ASSERT_EQ(mkdir("f~", 0755), 0);
    // A directory with contents cannot be removed by rmdir alone, so its contents have to go
    // first.
    write_file("f~/inside", "x");
    EXPECT_EQ(make_backup("f", 1), BACKUP_MOVED);
    EXPECT_EQ(read_file("f~"), "new");
}

TEST_F(BackupTest, BackupDirectoryTreeIsMadeWithTheDestinationsModes)
{
    ASSERT_EQ(mkdir("a", 0750), 0);
    ASSERT_EQ(mkdir("a/b", 0700), 0);
    write_file("a/b/f", "data");
    use_backup_dir("keep");
    ASSERT_EQ(mkdir("keep", 0755), 0);
    write_file("keep/a", "a file where a directory must go");
    EXPECT_EQ(make_backup("a/b/f", 1), BACKUP_MOVED);
    EXPECT_EQ(read_file("keep/a/b/f"), "data");
    struct stat st;
    ASSERT_EQ(stat("keep/a", &st), 0);
    // The modes of a and a/b differ from each other and from that of keep, so one default mode for
    // new directories would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat("keep/a/b", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A second backup below known directories does not look at them again.
    write_file("a/b/g", "more");
    guarded_inject(GUARD_OP_MKDIR, EIO, 5);
    EXPECT_EQ(make_backup("a/b/g", 1), BACKUP_MOVED);
    EXPECT_EQ(read_file("keep/a/b/g"), "more");
}

TEST_F(BackupTest, TooLongANameGivesNoBackupPath)
{
    std::string name(4094, 'n'); // with "~" and the NUL: 4096 bytes
    EXPECT_NE(get_backup_path(name.c_str()), nullptr);
    std::string longer(4095, 'n');
    EXPECT_EQ(get_backup_path(longer.c_str()), nullptr);
    use_backup_dir("keep");
    std::string fits(4096 - 5 - 1, 'n'); // "keep/", the name and its NUL
    EXPECT_NE(get_backup_path(fits.c_str()), nullptr);
    std::string beyond(4096 - 5, 'n');
    EXPECT_EQ(get_backup_path(beyond.c_str()), nullptr);
}

TEST_F(BackupTest, AFailedMkdirFailsTheBackup)
{
    ASSERT_EQ(mkdir("a", 0755), 0);
    write_file("a/f", "data");
    use_backup_dir("keep");
    guarded_inject(GUARD_OP_MKDIR, EACCES, 10);
    EXPECT_EQ(make_backup("a/f", 1), BACKUP_FAILED);
    EXPECT_EQ(read_file("a/f"), "data");
}

} // namespace

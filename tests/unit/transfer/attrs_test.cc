/*
 * Checks how a file's mode, times and ownership are worked out and applied. The mode calculation
 * is tested as a plain table; the other cases set the preserve options, build an entry with the
 * wanted attributes, apply it to a real file in a temporary directory and read the result back
 * with lstat. A return value of 1 from apply_file_attrs goes with a change and 0 with nothing
 * done. Failure cases make one guarded operation fail with a chosen errno, then look at the
 * message, the error flag and the attributes that were still set.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "support/unit_support.h"
#include "transfer/attrs.h"

namespace {

// Gives each case a new directory holding one file of mode 0644, and owns the entries the case
// creates until TearDown frees them.
class AttrsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_guarded_state();
        char tmpl[] = "/tmp/zelbo-attrs-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/f";
        write_file(path, "data", 0644);
    }
    void TearDown() override
    {
        // These entries were allocated without a pool, so no pool release covers them and each is
        // freed singly.
        for (file_entry* e : entries)
            free_unpooled_entry(e);
        remove_tree(dir);
        reset_guarded_state();
        reset_all_globals();
    }
    // An entry for the current layout, with room for the nanosecond word.
    file_entry* entry(mode_t mode, int64_t mtime, uint32_t uid = 0, uint32_t gid = 0)
    {
        setup_entry_layout();
        // The layout is set up just above because extra_slot_count sizes this allocation. The
        // additional slot is the nanosecond word, and the 8 bytes are room for a name.
        file_entry* e = alloc_entry(nullptr, extra_slot_count + 1, 8, "test");
        e->mode = (uint16_t)mode;
        e->modtime = mtime;
        set_entry_uid(e, uid);
        set_entry_gid(e, gid);
        entries.push_back(e);
        return e;
    }
    struct stat lstat_of(const std::string& p)
    {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        return st;
    }
    std::string dir, path;
    std::vector<file_entry*> entries;
};

TEST(ComputeDestMode, Table)
{
    reset_option_settings();
    // For a new file the default acts as a mask: 0666 with 0644 gives 0644. For an existing file
    // with executability on, its read bits decide where execute goes: 0640 is readable by user and
    // group, so it becomes 0750.
    const struct {
        int executability;
        mode_t entry_mode, existing, dflt;
        int exists;
        mode_t result;
    } cases[] = {
        { 0, S_IFREG | 0644, S_IFREG | 0600, 0755, 1, S_IFREG | 0600 }, // existing bits stay
        { 1, S_IFREG | 0644, S_IFREG | 0755, 0755, 1, S_IFREG | 0644 }, // source has no x: all go
        { 1, S_IFREG | 0755, S_IFREG | 0640, 0755, 1, S_IFREG | 0750 }, // x for each r
        { 1, S_IFREG | 0755, S_IFREG | 0711, 0755, 1, S_IFREG | 0711 }, // already executable
        { 1, S_IFDIR | 0644, S_IFDIR | 0755, 0755, 1, S_IFDIR | 0755 }, // only regular files
        { 0, S_IFREG | 04755, 0, 0755, 0, S_IFREG | 0755 }, // new: special bits dropped
        { 0, S_IFREG | 0666, 0, 0644, 0, S_IFREG | 0644 },
        { 0, S_IFDIR | 02775, 0, 07777, 0, S_IFDIR | 02775 }, // unless the default keeps them
    };
    for (const auto& c : cases) {
        preserve_executability = c.executability;
        EXPECT_EQ(compute_dest_mode(c.entry_mode, c.existing, c.dflt, c.exists), c.result)
            << std::oct << c.entry_mode << " over " << c.existing;
    }
}

TEST_F(AttrsTest, DryRunWithoutStatHolderChangesNothing)
{
    dry_run = 1;
    preserve_perms = 1;
    preserve_times = PRESERVE_FILE_TIMES;
    file_entry* e = entry(S_IFREG | 0600, 1000000);
    // The call still returns 1 in a dry run, even though the checks below find the mode and time
    // untouched.
    EXPECT_EQ(apply_file_attrs(path.c_str(), e, nullptr, nullptr, 0), 1);
    struct stat st = lstat_of(path);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(st.st_mtime, 1000000);
}

TEST_F(AttrsTest, SetsTimeAndPermissions)
{
    preserve_times = PRESERVE_FILE_TIMES;
    file_entry* e = entry(S_IFREG | 0600, 1000000);
    // The flag says that the nanosecond word is present; its value goes into the additional slot
    // that entry() reserved.
    e->flags |= FLAG_HAS_NSEC;
    *entry_word(e, extra_slot_count + 1) = 123456789;
    EXPECT_EQ(apply_file_attrs(path.c_str(), e, nullptr, nullptr, 0), 1);
    struct stat st = lstat_of(path);
    // The mode is applied here although this case does not turn on preserve_perms.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // Nothing left to change.
    EXPECT_EQ(apply_file_attrs(path.c_str(), e, nullptr, nullptr, 0), 0);
}

TEST_F(AttrsTest, SkipMtimeAndUntimedDirectories)
{
    preserve_times = PRESERVE_FILE_TIMES;
    file_entry* e = entry(S_IFREG | 0644, 1000000);
    // The entry's mode equals the file's, so the time is the only difference and skipping it
    // leaves nothing to do.
    EXPECT_EQ(apply_file_attrs(path.c_str(), e, nullptr, nullptr, ATTRS_SKIP_MTIME), 0);
    EXPECT_NE(lstat_of(path).st_mtime, 1000000);

    std::string d = dir + "/d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    file_entry* de = entry(S_IFDIR | 0755, 1000000);
    EXPECT_EQ(apply_file_attrs(d.c_str(), de, nullptr, nullptr, 0), 0); // no directory times
    EXPECT_NE(lstat_of(d).st_mtime, 1000000);
    // Directory times are a separate bit, added to the file bit. The same entry that was left
    // alone above now changes the directory.
    preserve_times |= PRESERVE_DIR_TIMES;
    EXPECT_EQ(apply_file_attrs(d.c_str(), de, nullptr, nullptr, 0), 1);
    EXPECT_EQ(lstat_of(d).st_mtime, 1000000);
}

// An ownership change clears set-id bits, so the mode has to come after it.
TEST_F(AttrsTest, SetIdBitsSurviveAnOwnerChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user";
    // Ownership is only changed for real by the super-user, so the case needs both the actual
    // privilege and the flag the code consults.
    am_root = 1;
    preserve_owner = preserve_group = 1;
    preserve_perms = 1;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    // The time of 0 has no effect, as preserve_times is not set.
    file_entry* e = entry(S_IFREG | 06755, 0, 65534, 65534);
    EXPECT_EQ(apply_file_attrs(path.c_str(), e, nullptr, nullptr, 0), 1);
    struct stat st = lstat_of(path);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 06755u);

    // And an existing set-id file whose owner changes keeps them too.
    file_entry* back = entry(S_IFREG | 06755, 0, 0, 0);
    // The file already has mode 06755, so comparing modes before the chown would find nothing to
    // do. The kernel clears the bits during the chown, and they have to be put back after it.
    EXPECT_EQ(apply_file_attrs(path.c_str(), back, nullptr, nullptr, 0), 1);
    st = lstat_of(path);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
}

TEST_F(AttrsTest, GroupInheritanceForMadeDirectories)
{
    std::string d = dir + "/d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // Set separately because the mode given to mkdir is filtered by the umask and may lose the
    // set-gid bit.
    ASSERT_EQ(chmod(d.c_str(), 02755), 0);
    stat_holder sx;
    ASSERT_EQ(lstat(d.c_str(), &sx.st), 0);
    file_entry* e = entry(S_IFDIR | 0755, 0);
    e->flags |= FLAG_DIR_MADE;
    EXPECT_EQ(apply_file_attrs(d.c_str(), e, &sx, nullptr, 0), 0); // set-gid kept, nothing to do
    EXPECT_EQ(lstat_of(d).st_mode & 07777, 02755u);
    preserve_perms = 1; // with --perms the entry's mode wins
    // The holder passes in the attributes known so far, so it is read again to start the second
    // call from the directory's current state.
    ASSERT_EQ(lstat(d.c_str(), &sx.st), 0);
    EXPECT_EQ(apply_file_attrs(d.c_str(), e, &sx, nullptr, 0), 1);
    EXPECT_EQ(lstat_of(d).st_mode & 07777, 0755u);
}

TEST_F(AttrsTest, FailuresAreTransferErrors)
{
    // Each row names the guarded operation made to fail and the start of the message it must
    // produce.
    const struct {
        int op;
        const char* message;
    } cases[] = {
        { GUARD_OP_SET_TIMES_NOFOLLOW, "zelbo: failed to set times on \"" },
        { GUARD_OP_CHMOD, "zelbo: failed to set permissions on \"" },
    };
    for (const auto& c : cases) {
        reset_guarded_state();
        transfer_error_seen = 0;
        preserve_times = PRESERVE_FILE_TIMES;
        preserve_perms = 1;
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        // Adding the operation number gives each pass its own time, so one left by an earlier pass
        // cannot pass for already correct.
        file_entry* e = entry(S_IFREG | 0600, 2000000 + c.op);
        guarded_inject(c.op, EACCES, 1);
        testing::internal::CaptureStderr();
        apply_file_attrs(path.c_str(), e, nullptr, nullptr, 0);
        std::string err = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        EXPECT_NE(err.find("Permission denied (13)"), std::string::npos) << err;
        EXPECT_EQ(transfer_error_seen, 1);
    }

    testing::internal::CaptureStderr();
    file_entry* e = entry(S_IFREG | 0600, 0);
    std::string missing = dir + "/missing";
    // A file that cannot be examined gives an error message and 0, the same value as for no
    // change, so the return value alone does not reveal a failure.
    EXPECT_EQ(apply_file_attrs(missing.c_str(), e, nullptr, nullptr, 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("zelbo: stat \"" + missing + "\" failed: No such file or directory (2)", 0), 0u)
        << err;
}

// Each attribute is set even when an earlier one failed: a received file
// never keeps the private mode of its temporary because its owner, group or
// time could not be set.
TEST_F(AttrsTest, AFailureLeavesTheOtherAttributesSet)
{
    const struct {
        int op;
        const char* message;
        bool time_set;
    } cases[] = {
        { GUARD_OP_LCHOWN, "zelbo: chown \"", true },
        { GUARD_OP_SET_TIMES_NOFOLLOW, "zelbo: failed to set times on \"", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        reset_guarded_state();
        transfer_error_seen = 0;
        am_root = 1;
        preserve_owner = preserve_group = 1;
        preserve_times = PRESERVE_FILE_TIMES;
        preserve_perms = 1;
        // Starts from the private mode of a temporary file. Ending at 0640 proves that the
        // permission step still ran after the injected failure.
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        // The ids differ from the file's, so an ownership change is needed and the injected EPERM
        // has a call to act on.
        file_entry* e = entry(S_IFREG | 0640, 1500000000 + c.op, 4000000, 4000000);
        guarded_inject(c.op, EPERM, 1);
        testing::internal::CaptureStderr();
        apply_file_attrs(path.c_str(), e, nullptr, nullptr, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        EXPECT_EQ(transfer_error_seen, 1);
        struct stat st = lstat_of(path);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Compares two truth values: the time must be set after a failed chown, and must not be
        // when setting the time is what failed.
        EXPECT_EQ(st.st_mtime == 1500000000 + c.op, c.time_set);
    }
}

TEST_F(AttrsTest, ReportsAtInfoName2)
{
    // At this level a changed file is reported by name and an unchanged one as up to date. The
    // first call alters the mode to 0600, so the second finds nothing to do and prints the other
    // form.
    info_levels[INFO_NAME] = 2;
    preserve_perms = 1;
    file_entry* e = entry(S_IFREG | 0600, 0);
    testing::internal::CaptureStdout();
    apply_file_attrs(path.c_str(), e, nullptr, nullptr, ATTRS_REPORT);
    apply_file_attrs(path.c_str(), e, nullptr, nullptr, ATTRS_REPORT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), path + "\n" + path + " is uptodate\n");
}

} // namespace

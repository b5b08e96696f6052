/*
 * Checks the file list's building blocks: the chain of lists and its index numbering, pointer
 * array growth, the memory layout of an entry, and the entries make_file builds from real files.
 * Lists, slot numbers and options are shared global state, so a test resets them before it sets
 * its own options. The slot numbers come from setup_entry_layout, which has to run after the
 * preserve options change and before entries that rely on them are allocated.
 */
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "flist_test_util.h"
#include "runtime/exit.h"
#include "runtime/paths.h"

namespace {

TEST(FileLists, ChainedListsLeaveAGapForTheirDirectory)
{
    reset_flist_world(31);
    inc_recursive = 1;
    file_list* a = flist_create(0, "test");
    EXPECT_EQ(a->ndx_start, 1);
    EXPECT_EQ(a->list_no, 1);
    a->used = 4;
    // List a covers indexes 1 to 4, index 5 stands for the directory b describes, and b's own
    // entries start at 6.
    file_list* b = flist_create(0, "test");
    EXPECT_EQ(b->ndx_start, 1 + 4 + 1);
    EXPECT_EQ(b->list_no, 2);
    EXPECT_EQ(first_flist, a);
    // The prev links form a ring: the first list's prev is the last list, which gives the end of
    // the chain without a walk. A lone list points to itself.
    EXPECT_EQ(a->prev, b);
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(flist_count, 2);
    // The list's own directory index belongs to it.
    EXPECT_EQ(flist_for_index(5, nullptr), b);
    EXPECT_EQ(flist_for_index(4, nullptr), a);
    // b is still empty, so index 6 lies past its end and belongs to no list.
    EXPECT_EQ(flist_for_index(6, nullptr), nullptr);
    // The count of 4 was set by hand with no entries behind it, so it goes back to 0 before the
    // list is destroyed.
    a->used = 0;
    flist_destroy(a);
    EXPECT_EQ(first_flist, b);
    EXPECT_EQ(b->prev, b);
    flist_destroy(b);
    EXPECT_EQ(first_flist, nullptr);
    EXPECT_EQ(flist_count, 0);
}

TEST(FileLists, WithoutIncrementalRecursionTheFirstListStartsAtZero)
{
    reset_flist_world(31);
    file_list* a = flist_create(0, "test");
    EXPECT_EQ(a->ndx_start, 0);
    EXPECT_EQ(a->list_no, 0);
    // A temporary list stays out of the chain: it has no prev and leaves flist_count at 1.
    file_list* t = flist_create(FLIST_TEMPORARY, "test");
    EXPECT_EQ(t->prev, nullptr);
    EXPECT_EQ(flist_count, 1);
    flist_destroy(t);
    flist_destroy(a);
}

TEST(FileLists, PointerArrayGrowth)
{
    reset_flist_world(31);
    file_list* fl = flist_create(FLIST_TEMPORARY, "test");
    flist_expand(fl, 1);
    EXPECT_EQ(fl->capacity, 32768);
    // Setting used to the capacity makes the array count as full without allocating 32768 entries.
    fl->used = 32768;
    flist_expand(fl, 1);
    EXPECT_EQ(fl->capacity, 65536);
    fl->used = 65536;
    // The request needs 65536 + 100000 = 165536 pointers, more than a doubling to 131072 would
    // give, so the capacity becomes exactly what is needed.
    flist_expand(fl, 100000);
    EXPECT_EQ(fl->capacity, 165536);
    EXPECT_EQ(fl->sorted, fl->entries);
    fl->used = 0;
    flist_destroy(fl);
}

TEST(FileLists, FullNamesAndClearing)
{
    reset_flist_world(31);
    file_list* fl = flist_create(FLIST_TEMPORARY, "test");
    // The length 2 counts the terminating null of "y". The directory text is held by pointer only,
    // so a literal will do here.
    file_entry* e = alloc_entry(fl->pool, extra_slot_count, 2, "test");
    e->dir_name = "x";
    memcpy(entry_base_name(e), "y", 2);
    EXPECT_STREQ(entry_full_name(e, nullptr), "x/y");
    char buf[MAXPATHLEN];
    EXPECT_EQ(entry_full_name(e, buf), buf);
    // A cleared entry stays in its list as a placeholder: it has no name, but its depth and
    // size_low are both set to 1.
    clear_entry(e);
    EXPECT_EQ(entry_full_name(e, nullptr), nullptr);
    EXPECT_EQ(entry_depth(e), 1);
    EXPECT_EQ(e->size_low, 1u);
    flist_destroy(fl);
}

// A pointer from next_name_buffer keeps its text for four further calls; the fifth hands out the
// same buffer again.
TEST(FileLists, NameBuffersRotateThroughFive)
{
    char* first = next_name_buffer();
    for (int i = 0; i < 4; i++)
        EXPECT_NE(next_name_buffer(), first);
    EXPECT_EQ(next_name_buffer(), first);
}

TEST(FileLists, ExtraWordsSitBeforeTheAlignedFixedPart)
{
    reset_flist_world(31);
    preserve_owner = preserve_group = 1;
    setup_entry_layout();
    EXPECT_EQ(extra_slot_count, 3);
    EXPECT_EQ(uid_slot, 2);
    EXPECT_EQ(gid_slot, 3);
    file_list* fl = flist_create(FLIST_TEMPORARY, "test");
    // Odd and even counts of extra words alike must leave the fixed part on an eight-byte
    // boundary.
    for (int extras = 1; extras <= 6; extras++) {
        file_entry* e = alloc_entry(fl->pool, extras, 2, "test");
        EXPECT_EQ((uintptr_t)e % 8, 0u);
        set_entry_uid(e, 11);
        set_entry_gid(e, 22);
        EXPECT_EQ(*entry_word(e, 2), 11u);
        EXPECT_EQ(*entry_word(e, 3), 22u);
    }
    // Without owners the group moves from word 3 to word 2, and slot 0 means that no word is kept.
    // An entry made under the earlier layout would now give 11, its owner, as its group.
    preserve_owner = 0;
    setup_entry_layout();
    EXPECT_EQ(gid_slot, 2);
    EXPECT_EQ(uid_slot, 0);
    flist_destroy(fl);
}

// A received directory's dir_dev words follow the base and nanosecond words:
// minor first, then major, neither one touching its neighbours.
TEST(FileLists, DirDevWordsHoldMinorThenMajor)
{
    reset_flist_world(31);
    preserve_owner = preserve_group = 1;
    setup_entry_layout();
    file_list* fl = flist_create(FLIST_TEMPORARY, "test");
    // Six words are needed: 1 is the base word, 2 the owner, 3 the group, 4 the nanoseconds, 5 the
    // minor and 6 the major number.
    file_entry* e = alloc_entry(fl->pool, extra_slot_count + 1 + 2, 2, "test");
    e->mode = S_IFDIR | 0755;
    // The flag says that a nanosecond word is present, which moves the dir_dev words up by one, so
    // it is set before they are written.
    e->flags = FLAG_HAS_NSEC;
    *entry_word(e, extra_slot_count + 1) = 999;
    set_entry_uid(e, 11);
    set_entry_gid(e, 22);
    // 259 does not fit in 8 bits nor 70000 in 16, so a device number cut to the old narrow fields
    // would show.
    dev_t dev = makedev(259, 70000);
    set_entry_dir_dev(e, dev);
    EXPECT_EQ(*entry_word(e, extra_slot_count + 2), 70000u);
    EXPECT_EQ(*entry_word(e, extra_slot_count + 3), 259u);
    EXPECT_EQ(entry_dir_dev(e), dev);
    EXPECT_EQ(entry_nsec(e), 999u);
    EXPECT_EQ(entry_uid(e), 11u);
    EXPECT_EQ(entry_gid(e), 22u);
    flist_destroy(fl);
}

TEST(FileLists, UnpooledEntriesRecordTheirExtraCount)
{
    reset_flist_world(31);
    file_entry* e = alloc_entry(nullptr, 5, 4, "test");
    // With no pool behind it, the entry carries its own count of extra words in word 1.
    EXPECT_EQ(*entry_word(e, 1), 5u);
    free_unpooled_entry(e);
}

// Gives a test a fresh directory and sender settings. The options are set after the reset so that
// it cannot undo them, and the tests leave their lists to reset_flist_state in TearDown.
class MakeFileTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        reset_flist_world(31);
        char tmpl[] = "/tmp/flist_mkXXXXXX";
        dir = mkdtemp(tmpl);
        transfer_dirs = 1;
        am_sender = 1;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
        reset_flist_state();
    }
};

TEST_F(MakeFileTest, FiveGibibyteFileCarriesSizeHigh)
{
    std::string p = dir + "/big";
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data. 5 GiB is 5368709120 = 1 * 4294967296 +
    // 1073741824, so the low word holds 1073741824 and FLAG_SIZE64 marks that a high part exists.
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
    close(fd);
    file_list* fl = flist_create(0, "test");
    file_entry* e = make_file(p.c_str(), fl, nullptr, 0, FILTERS_NONE);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & FLAG_SIZE64);
    EXPECT_EQ(e->size_low, 1073741824u);
    EXPECT_EQ(entry_size(e), 5LL << 30);
    EXPECT_STREQ(entry_base_name(e), "big");
    EXPECT_EQ(std::string(e->dir_name), dir);
}

// The size an entry carries: its own for a file, a directory (whatever the
// file system reports for it) and a symlink (its target's length); none for
// devices and special files.
TEST_F(MakeFileTest, SizeByEntryType)
{
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (int i = 0; i < 300; i++) // enough names that the directory outgrows its first block
        close(open((sub + "/name-of-some-length-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    struct stat dir_st;
    ASSERT_EQ(stat(sub.c_str(), &dir_st), 0);
    ASSERT_GT(dir_st.st_size, 0);
    int fd = open((dir + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    ASSERT_EQ(symlink("some/where", (dir + "/l").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/p").c_str(), 0644), 0);
    // Making a device node usually needs privileges; where it fails, the "c" row is skipped and
    // the rest still run.
    bool have_dev = mknod((dir + "/c").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    struct {
        const char* name;
        int64_t size;
    } cases[] = {
        { "f", 5 },
        { "sub", (int64_t)dir_st.st_size },
        { "l", 10 },
        { "p", 0 },
        { "c", 0 },
    };
    file_list* fl = flist_create(0, "test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "c" && !have_dev)
            continue;
        file_entry* e = make_file((dir + "/" + c.name).c_str(), fl, nullptr, 0, FILTERS_NONE);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(entry_size(e), c.size);
    }
}

TEST_F(MakeFileTest, SymlinkTargetAndHardLinkKey)
{
    std::string f = dir + "/f", g = dir + "/g", l = dir + "/l";
    close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(link(f.c_str(), g.c_str()), 0);
    ASSERT_EQ(symlink("some/where", l.c_str()), 0);
    preserve_hard_links = 1;
    file_list* fl = flist_create(0, "test");
    file_entry* e = make_file(l.c_str(), fl, nullptr, 0, FILTERS_NONE);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(entry_is_link(e));
    EXPECT_STREQ(entry_link_target(e), "some/where");
    // made_hlink_dev and made_hlink_ino describe the latest make_file call, so they are read
    // before the next one. The symlink has one name and leaves -1, while f has a second name, g,
    // and yields its device and inode.
    EXPECT_EQ(made_hlink_dev, -1);
    struct stat st;
    stat(f.c_str(), &st);
    e = make_file(f.c_str(), fl, nullptr, 0, FILTERS_NONE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(made_hlink_ino, (int64_t)st.st_ino);
    EXPECT_EQ(made_hlink_dev, (int64_t)st.st_dev);
}

TEST_F(MakeFileTest, MungedTargetLosesThePrefixOnTheSender)
{
    std::string l = dir + "/l", exact = dir + "/exact";
    ASSERT_EQ(symlink("/vavoza-munged/x", l.c_str()), 0);
    ASSERT_EQ(symlink("/vavoza-munged/", exact.c_str()), 0);
    munge_links = 1;
    file_list* fl = flist_create(0, "test");
    EXPECT_STREQ(entry_link_target(make_file(l.c_str(), fl, nullptr, 0, FILTERS_NONE)), "x");
    // Nothing follows the prefix here, so removing it would leave an empty target; the text is
    // kept whole.
    EXPECT_STREQ(
        entry_link_target(make_file(exact.c_str(), fl, nullptr, 0, FILTERS_NONE)), "/vavoza-munged/");
}

TEST_F(MakeFileTest, VanishedFileIsReported)
{
    std::string p = dir + "/gone";
    file_list* fl = flist_create(0, "test");
    // io_error_flags gathers bits across calls, so it is cleared before the check and again
    // afterwards for later tests.
    io_error_flags = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_file(p.c_str(), fl, nullptr, 0, FILTERS_NONE), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("file has vanished: "), std::string::npos) << err;
    EXPECT_EQ(io_error_flags, (uint32_t)IO_ERROR_VANISHED);
    io_error_flags = 0;
}

TEST_F(MakeFileTest, DirectoryOnAnotherFileSystem)
{
    std::string sub = dir + "/mnt";
    mkdir(sub.c_str(), 0755);
    struct stat st;
    stat(sub.c_str(), &st);
    // No real mount is needed: a root device that differs from the directory's own makes it look
    // like another file system.
    scan_root_dev = st.st_dev + 1; // the scan started on another device
    file_list* fl = flist_create(0, "test");
    one_file_system = 1;
    file_entry* e = make_file(sub.c_str(), fl, nullptr, FLAG_DIR_CONTENTS, FILTERS_ALL);
    ASSERT_NE(e, nullptr);
    // At level 1 the mount point is still listed, but FLAG_DIR_CONTENTS is dropped so that its
    // contents are not. At level 2, further down, it gets no entry at all.
    EXPECT_EQ(e->flags & (FLAG_MOUNT_POINT | FLAG_DIR_CONTENTS), FLAG_MOUNT_POINT);
    e = make_file(sub.c_str(), fl, nullptr, FLAG_DIR_CONTENTS | FLAG_TOP_LEVEL, FILTERS_ALL);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->flags & FLAG_MOUNT_POINT) << "an argument is always listed whole";
    one_file_system = 2;
    EXPECT_EQ(make_file(sub.c_str(), fl, nullptr, FLAG_DIR_CONTENTS, FILTERS_ALL), nullptr);
}

TEST_F(MakeFileTest, NanosecondsOnlyFromThirtyOne)
{
    std::string p = dir + "/n";
    close(open(p.c_str(), O_CREAT | O_WRONLY, 0644));
    // The first time is the access time and the second the modification time, so the entry must
    // show 200 seconds and 123 nanoseconds.
    struct timespec ts[2] = { { 100, 5 }, { 200, 123 } };
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
    file_list* fl = flist_create(0, "test");
    file_entry* e = make_file(p.c_str(), fl, nullptr, 0, FILTERS_NONE);
    EXPECT_EQ(e->modtime, 200);
    EXPECT_EQ(entry_nsec(e), 123u);
    // The same file is read again under protocol 30, where the nanoseconds are dropped.
    protocol_version = 30;
    e = make_file(p.c_str(), fl, nullptr, 0, FILTERS_NONE);
    EXPECT_EQ(entry_nsec(e), 0u);
}

} // namespace

/*
 * Checks how a source entry is compared with the destination's stat data, and how the outcome is
 * turned into change flags, an up-to-date verdict, bytes on the socket or a line of output. The
 * functions under test read their options from process-wide globals, so a test sets those first,
 * builds an entry and a stat by hand, then makes the call. The fixture resets the globals around a
 * test and owns the entries. The last two tests follow the flags further, into a pipe standing in
 * for the socket and into captured stdout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "runtime/checksum.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "support/unit_support.h"
#include "transfer/item_output.h"
#include "transfer/itemflags.h"
#include "transfer/itemize.h"
#include "xfer_test_util.h"

namespace {

class ItemizeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_xfer_stream_state();
        reset_item_output_state();
    }
    void TearDown() override
    {
        // The entries are freed before the globals are reset, and tests must not free them
        // themselves.
        for (file_entry* e : entries)
            free_unpooled_entry(e);
        // The pipe is a local of the test body and is gone by now, so its descriptor number must
        // not stay behind in the global.
        socket_out_fd = -1;
        reset_item_output_state();
        reset_xfer_stream_state();
        reset_all_globals();
    }
    file_entry* entry(mode_t mode, int64_t size, int64_t mtime, uint32_t uid = 0, uint32_t gid = 0)
    {
        // The layout is set up before extra_slot_count is read for the allocation below.
        setup_entry_layout();
        file_entry* e = alloc_entry(nullptr, extra_slot_count + 4, 4, "test");
        strcpy(entry_base_name(e), "f");
        e->mode = (uint16_t)mode;
        // Just the low 32 bits of the size are stored, so test sizes have to stay below 4 GiB.
        e->size_low = (uint32_t)size;
        e->modtime = mtime;
        set_entry_uid(e, uid);
        set_entry_gid(e, gid);
        entries.push_back(e);
        return e;
    }
    static struct stat st_of(mode_t mode, off_t size, time_t mtime, uid_t uid = 0, gid_t gid = 0)
    {
        struct stat st = {};
        st.st_mode = mode;
        st.st_size = size;
        st.st_mtime = mtime;
        st.st_uid = uid;
        st.st_gid = gid;
        return st;
    }
    std::vector<file_entry*> entries;
};

TEST_F(ItemizeTest, FlagsForEachKindOfChange)
{
    // The destination is the same in the whole table: a mode of 0644, 100 bytes, time 1000. A
    // case's expected flags follow from how its entry departs from these values.
    struct stat reg = st_of(S_IFREG | 0644, 100, 1000);
    const struct {
        const char* what;
        int times, perms, exec;
        mode_t mode;
        int64_t size, mtime;
        // With -1 there is no destination to compare: the "new" case differs in mode, size and
        // time, yet gains just ITEM_NEW. With 1, ITEM_ALT_MATCH is dropped from the result and no
        // time flag is added.
        int dest_status;
        // The caller's flags can change the outcome: with times not preserved and equal, ITEM_XFER
        // alone still brings ITEM_TIME.
        uint32_t in, out;
    } cases[] = {
        { "new", 1, 1, 0, S_IFREG | 0600, 5, 5, -1, ITEM_XFER, ITEM_XFER | ITEM_NEW },
        { "same", 1, 1, 0, S_IFREG | 0644, 100, 1000, 0, 0, 0 },
        { "size and time", 1, 0, 0, S_IFREG | 0644, 101, 1001, 0, ITEM_XFER,
            ITEM_XFER | ITEM_SIZE | ITEM_TIME },
        { "untimed transfer still shows a time", 0, 0, 0, S_IFREG | 0644, 100, 1000, 0, ITEM_XFER,
            ITEM_XFER | ITEM_TIME },
        { "untimed link from an alt dir", 0, 0, 0, S_IFREG | 0644, 100, 1000, 0,
            ITEM_LOCAL | ITEM_HAS_ALT_NAME, ITEM_LOCAL | ITEM_HAS_ALT_NAME },
        { "alt match", 0, 0, 0, S_IFREG | 0644, 100, 1000, 1, ITEM_XFER | ITEM_ALT_MATCH, ITEM_XFER },
        { "perms", 1, 1, 0, S_IFREG | 0600, 100, 1000, 0, 0, ITEM_PERMS },
        { "perms ignored without -p", 1, 0, 0, S_IFREG | 0600, 100, 1000, 0, 0, 0 },
        { "executability", 1, 0, 1, S_IFREG | 0755, 100, 1000, 0, 0, ITEM_PERMS },
    };
    for (const auto& c : cases) {
        preserve_times = c.times ? PRESERVE_FILE_TIMES : 0;
        preserve_perms = c.perms;
        preserve_executability = c.exec;
        file_entry* e = entry(c.mode, c.size, c.mtime);
        EXPECT_EQ(compute_item_flags(e, c.dest_status, &reg, c.in, ""), c.out) << c.what;
    }
}

TEST_F(ItemizeTest, LinksDirectoriesAndOwners)
{
    preserve_times = PRESERVE_FILE_TIMES;
    preserve_perms = 1;
    struct stat lnk = st_of(S_IFLNK | 0777, 1, 1000);
    file_entry* l = entry(S_IFLNK | 0700, 1, 2000);
    EXPECT_EQ(compute_item_flags(l, 0, &lnk, 0, nullptr), 0u); // no perms, no link times
    preserve_times |= PRESERVE_LINK_TIMES;
    EXPECT_EQ(compute_item_flags(l, 0, &lnk, 0, nullptr), (uint32_t)ITEM_TIME);
    // A failed time setting is reported when the caller passes ITEM_LOCAL; with no flags passed,
    // the same entry yields 0 although its time still differs.
    l->flags |= FLAG_MTIME_FAILED;
    EXPECT_EQ(compute_item_flags(l, 0, &lnk, ITEM_LOCAL, nullptr),
        (uint32_t)(ITEM_LOCAL | ITEM_TIME | ITEM_TIME_UNSET));
    EXPECT_EQ(compute_item_flags(l, 0, &lnk, 0, nullptr), 0u);

    // The sizes 4096 and 0 differ on purpose: a directory's size is not reported as a change.
    struct stat dir = st_of(S_IFDIR | 0755, 4096, 1000);
    file_entry* d = entry(S_IFDIR | 0755, 0, 2000);
    EXPECT_EQ(compute_item_flags(d, 0, &dir, 0, nullptr), 0u); // directory times not kept
    preserve_times |= PRESERVE_DIR_TIMES;
    EXPECT_EQ(compute_item_flags(d, 0, &dir, 0, nullptr), (uint32_t)ITEM_TIME);

    // Set before the entry is built, so that entry() lays it out with ownership being preserved.
    preserve_owner = preserve_group = 1;
    struct stat reg = st_of(S_IFREG | 0644, 0, 1000, 10, 20);
    file_entry* f = entry(S_IFREG | 0644, 0, 1000, 11, 21);
    EXPECT_EQ(compute_item_flags(f, 0, &reg, 0, nullptr), (uint32_t)ITEM_GROUP); // not super-user
    am_root = 1;
    EXPECT_EQ(compute_item_flags(f, 0, &reg, 0, nullptr), (uint32_t)(ITEM_OWNER | ITEM_GROUP));
    f->flags |= FLAG_NO_GROUP;
    EXPECT_EQ(compute_item_flags(f, 0, &reg, 0, nullptr), (uint32_t)ITEM_OWNER);
    // The owner alone, 11 against 10, is enough here, since the group is excluded by its flag.
    EXPECT_EQ(ownership_differs(f, &reg), 1);
}

TEST_F(ItemizeTest, QuickCheck)
{
    struct stat st = st_of(S_IFREG | 0644, 100, 1000);
    const struct {
        const char* what;
        int64_t size, mtime;
        // A nonzero size_only, negative included, settles the answer by size and overrides
        // ignore_times. The window is inclusive: 1002 against 1000 passes with a window of 2.
        int size_only_opt, ignore, window;
        int result;
    } cases[] = {
        { "same", 100, 1000, 0, 0, 0, 1 },
        { "time differs", 100, 1001, 0, 0, 0, 0 },
        { "inside the window", 100, 1002, 0, 0, 2, 1 },
        { "size differs", 101, 1000, 0, 0, 0, 0 },
        { "size only", 100, 5, 1, 0, 0, 1 },
        { "size only, size differs", 99, 1000, 1, 0, 0, 0 },
        { "ignore times", 100, 1000, 0, 1, 0, 0 },
        { "size only wins over ignore times", 100, 1000, 1, 1, 0, 1 },
        { "negated size only (a redo)", 100, 1000, -1, 0, 0, 1 },
    };
    for (const auto& c : cases) {
        size_only = c.size_only_opt;
        ignore_times = c.ignore;
        modify_window = c.window;
        file_entry* e = entry(S_IFREG | 0644, c.size, c.mtime);
        EXPECT_EQ(quick_check_unchanged("f", e, &st), c.result) << c.what;
    }
}

TEST_F(ItemizeTest, QuickCheckByChecksum)
{
    char tmpl[] = "/tmp/zelbo-itemize-XXXXXX";
    // mkdtemp writes the chosen name back into its argument, hence the writable array.
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/f";
    write_file(path, "hello");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    compare_by_checksum = 1;
    file_entry* e = entry(S_IFREG | 0644, 5, 1); // time differs: not looked at
    checksum_whole_file(path.c_str(), &st, entry_sum(e));
    EXPECT_EQ(quick_check_unchanged(path.c_str(), e, &st), 1);
    // Flipping one bit of the stored sum is enough to make the unchanged file count as different.
    entry_sum(e)[0] ^= 1;
    EXPECT_EQ(quick_check_unchanged(path.c_str(), e, &st), 0);
    remove_tree(tmpl);
}

TEST_F(ItemizeTest, EmitsTheRecordFromProtocol29)
{
    xfer_pipe cp;
    socket_out_fd = cp.wfd;
    preserve_times = PRESERVE_FILE_TIMES;
    struct stat st = st_of(S_IFREG | 0644, 100, 1000);
    file_entry* same = entry(S_IFREG | 0644, 100, 1000);
    file_entry* newer = entry(S_IFREG | 0644, 100, 2000);

    itemize_changes("f", same, 5, 0, &st, 0, BASIS_DEST, nullptr); // nothing worth it
    EXPECT_EQ(cp.drain(), "");
    itemize_changes(
        "f", newer, -1, 0, &st, ITEM_XFER | ITEM_HAS_BASIS_TYPE | ITEM_HAS_ALT_NAME, BASIS_FUZZY, "g");
    // Time 2000 against 1000 adds the time flag to the three passed in. The flags take two bytes,
    // 08 98; then come 83 for the basis type, 01 for the name's length and 67 for "g".
    EXPECT_EQ(xfer_hex(cp.drain()), "08 98 83 01 67"); // no index, flags, basis, name
    // At this level even an unchanged item is sent, unlike in the first call.
    info_levels[INFO_NAME] = 2;
    itemize_changes("f", same, 5, 0, &st, 0, BASIS_DEST, nullptr);
    // The index goes out as 5 - (-1) = 6. The first call also had index 5 but sent nothing, so it
    // did not move the base for the difference.
    EXPECT_EQ(xfer_hex(cp.drain()), "06 00 00"); // index 5 as a difference, flags 0
    // Reading a batch suppresses the record, even for a transfer.
    read_batch = 1;
    itemize_changes("f", newer, -1, 0, &st, ITEM_XFER, BASIS_DEST, nullptr);
    EXPECT_EQ(cp.drain(), "");
}

TEST_F(ItemizeTest, BelowProtocol29TheItemIsLoggedLocally)
{
    xfer_pipe cp;
    socket_out_fd = cp.wfd;
    protocol_version = 28;
    // Static storage keeps the format valid for as long as the global points to it, up to the
    // reset in TearDown.
    static char fmt[] = "%i %n";
    out_format = fmt;
    preserve_times = PRESERVE_FILE_TIMES;
    struct stat st = st_of(S_IFREG | 0644, 100, 1000);
    file_entry* newer = entry(S_IFREG | 0644, 100, 2000);
    testing::internal::CaptureStdout();
    itemize_changes("f", newer, -1, 0, &st, ITEM_XFER, BASIS_DEST, nullptr); // no index: no line
    itemize_changes("f", newer, 3, 0, &st, 0, BASIS_DEST, nullptr);
    // The leading dot means no transfer, as the second call passed no flags; "f" is a regular file
    // and "t" the changed time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ".f..t...... f\n");
    EXPECT_EQ(cp.drain(), "");
}

} // namespace

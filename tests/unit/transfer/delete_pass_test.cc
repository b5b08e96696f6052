#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filelist/flist.h"
#include "runtime/exit.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/made_links.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/stats.h"
#include "support/unit_support.h"
#include "transfer/delete.h"
#include "transfer/delete_pass.h"

namespace {

// Runs inside a fresh directory that is also the confinement root.
class DeletePassTest : public scratch_cwd_test {
protected:
    void SetUp() override
    {
        scratch_cwd_test::SetUp();
        reset_delete_pass_state();
        deletions_skipped = 0;
        ASSERT_EQ(guarded_confine("."), 0);
        delete_during = 2;
    }
    void TearDown() override
    {
        reset_delete_pass_state();
        made_links_free();
        keep_dirlink_hook = nullptr;
        scratch_cwd_test::TearDown();
    }
    // An entry of only a mode, as remember_delayed_deletion reads it.
    static file_entry with_mode(mode_t mode)
    {
        file_entry e;
        memset(&e, 0, sizeof e);
        e.mode = (uint16_t)mode;
        return e;
    }
    struct record {
        std::string name;
        int mode;
        uint16_t flags;
        bool operator==(const record& o) const
        {
            return name == o.name && mode == o.mode && flags == o.flags;
        }
    };
    std::vector<record> read_back()
    {
        std::vector<record> got;
        char buf[MAXPATHLEN];
        uint16_t flags;
        int mode;
        delete_delay_read_pos = 0;
        while ((mode = read_delayed_deletion(buf, &flags)) >= 0)
            got.push_back({ buf, mode, flags });
        return got;
    }
    // Puts raw bytes into the memory buffer, as if recorded there.
    static void hold(const std::string& bytes)
    {
        if (!delete_delay_buf)
            delete_delay_buf = (char*)malloc(DELETE_DELAY_BUF_SIZE);
        memcpy(delete_delay_buf, bytes.data(), bytes.size());
        delete_delay_buf_used = bytes.size();
        delete_delay_read_pos = 0;
    }
};

// Records beyond the buffer spill into the file and come back whole and in
// order, also those split across two loads; "!" brings back the
// make-writable flag. The spill file has no name, also where the file system
// cannot make unnamed files (the named one is unlinked at once).
class SpillTest : public DeletePassTest, public ::testing::WithParamInterface<bool> { };

TEST_P(SpillTest, RecordsSpillAndComeBackInOrder)
{
    if (GetParam())
        guarded_inject(GUARD_OP_OPEN, EOPNOTSUPP, 1);
    std::vector<record> want;
    for (int i = 0; i < 700; i++) {
        std::string name = "dir/" + std::string(20 + i % 97, 'a' + i % 26) + std::to_string(i);
        mode_t mode = i % 3 ? S_IFREG | 0644 : S_IFDIR | 0755;
        uint16_t flags = i % 5 == 0 ? DEL_MAKE_WRITABLE : 0;
        file_entry e = with_mode(mode);
        ASSERT_EQ(remember_delayed_deletion(&e, name.c_str(), flags | DEL_RECURSIVE), 1);
        want.push_back({ name, (int)mode, flags });
    }
    ASSERT_GE(delete_delay_fd, 0) << "more than one buffer of records spills";
    int names = 0;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d))
            names += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
        closedir(d);
    }
    EXPECT_EQ(names, 0);
    ASSERT_EQ(flush_delete_delay_buffer(), 1);
    ASSERT_EQ(lseek(delete_delay_fd, 0, SEEK_SET), 0);
    delete_delay_buf_used = 0;
    EXPECT_TRUE(read_back() == want);
    EXPECT_EQ(guarded_call_count(GUARD_OP_OPEN), GetParam() ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, SpillTest, ::testing::Bool());

// Without a spill file the records are read from memory.
TEST_F(DeletePassTest, RecordsInMemoryAndReplay)
{
    write_file("gone", "x");
    ASSERT_EQ(mkdir("tree", 0755), 0);
    write_file("tree/inner", "y");
    file_entry f = with_mode(S_IFREG | 0644), dir = with_mode(S_IFDIR | 0755);
    ASSERT_EQ(remember_delayed_deletion(&f, "gone", DEL_RECURSIVE), 1);
    ASSERT_EQ(remember_delayed_deletion(&dir, "tree", DEL_RECURSIVE), 1);
    EXPECT_EQ(delete_delay_fd, -1);
    EXPECT_EQ(std::string(delete_delay_buf, delete_delay_buf_used),
        std::string("81a4 gone\0"
                    "41ed tree\0",
            20));
    char buf[MAXPATHLEN];
    run_delayed_deletions(buf);
    EXPECT_FALSE(exists("gone"));
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(stats.deleted.total, 3);
    EXPECT_EQ(stats.deleted.dirs, 1);
}

TEST_F(DeletePassTest, BadRecordsStopTheReplayWithATransferError)
{
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        { std::string("zz a\0", 5), "ERROR: invalid data in delete-delay file.\n" },
        { std::string("81a4a\0", 6), "ERROR: invalid data in delete-delay file.\n" },
        { std::string(" a\0", 3), "ERROR: invalid data in delete-delay file.\n" },
        { std::string("81a4 no-end"), "ERROR: invalid data in delete-delay file.\n" },
        { "81a4 " + std::string(MAXPATHLEN, 'n') + std::string(1, '\0'),
            "ERROR: filename too long in delete-delay file.\n" },
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] {
            hold(c.bytes);
            char buf[MAXPATHLEN];
            uint16_t flags;
            int mode = read_delayed_deletion(buf, &flags);
            printf("%d %d\n", mode, transfer_error_seen);
        });
        EXPECT_EQ(r.out, "-1 1\n") << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A spill file that cannot be written is a transfer error, never silent:
// without incremental recursion the run turns to --delete-after (which finds
// every deletion again), with it the records are lost.
TEST_F(DeletePassTest, SpillFailuresAreTransferErrors)
{
    const struct {
        int op;
        int inc;
        int error; // a transfer error: something is lost or was not written
        const char* message;
    } cases[] = {
        { GUARD_OP_WRITE, 0, 1, "flush of delete-delay buffer: No space left on device (28)" },
        { GUARD_OP_WRITE, 1, 1, "flush of delete-delay buffer: No space left on device (28)" },
        { GUARD_OP_OPEN, 0, 0,
            "NOTE: Unable to create delete-delay temp file -- switching to --delete-after.\n" },
        { GUARD_OP_OPEN, 1, 1, "NOTE: Unable to create delete-delay temp file.\n" },
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] {
            inc_recursive = c.inc;
            guarded_inject(c.op, ENOSPC, 100);
            file_entry e = with_mode(S_IFREG | 0644);
            int ok = 1;
            std::string name(200, 'f');
            for (int i = 0; i < 200 && ok; i++)
                ok = remember_delayed_deletion(&e, name.c_str(), 0);
            printf(
                "ok=%d during=%d after=%d error=%d\n", ok, delete_during, delete_after, transfer_error_seen);
        });
        std::string want = std::string("ok=0 during=0 after=") + (c.inc ? "0" : "1")
            + " error=" + (c.error ? "1" : "0") + "\n";
        ASSERT_GE(r.out.size(), want.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << c.message;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
}

// A directory swapped for a link to somewhere else is neither listed nor
// emptied; a link this run made is not followed even with --keep-dirlinks,
// one that was there before is.
TEST_F(DeletePassTest, DeletionNeverGoesThroughALink)
{
    char outside_tmpl[] = "/tmp/zelbo-outside-XXXXXX";
    ASSERT_TRUE(mkdtemp(outside_tmpl));
    std::string outside = outside_tmpl;
    write_file(outside + "/precious", "p");
    ASSERT_EQ(symlink(outside.c_str(), "swapped"), 0);

    char path[MAXPATHLEN];
    strlcpy(path, "swapped", sizeof path);
    child_result r = run_in_child([&] { printf("%d", delete_item(path, S_IFDIR | 0755, DEL_RECURSIVE)); });
    EXPECT_NE(r.out, "0");
    EXPECT_EQ(read_file(outside + "/precious"), "p");
    EXPECT_EQ(guarded_opendir("swapped"), nullptr);
    EXPECT_EQ(errno == ELOOP || errno == ENOTDIR, true) << errno;

    // The replay of a recorded directory meets the link instead.
    r = run_in_child([&] {
        file_entry dir = with_mode(S_IFDIR | 0755);
        remember_delayed_deletion(&dir, "swapped/", DEL_RECURSIVE);
        char buf[MAXPATHLEN];
        run_delayed_deletions(buf);
    });
    EXPECT_EQ(read_file(outside + "/precious"), "p");

    keep_dirlinks = 1;
    made_links_create();
    keep_dirlink_hook = link_kept_from_before;
    ASSERT_EQ(guarded_symlink(outside.c_str(), "made"), 0);
    EXPECT_EQ(guarded_opendir("made"), nullptr);
    DIR* kept = guarded_opendir("swapped");
    EXPECT_NE(kept, nullptr);
    if (kept)
        closedir(kept);
    keep_dirlinks = 0;
    remove_tree(outside);
}

} // namespace

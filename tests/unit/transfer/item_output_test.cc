/*
 * Checks the text that reports an item: the change string, the expansion of log formats, the
 * choice whether a line appears at all, and the deletion lines. The fixture builds entries outside
 * a file list pool and captures standard output, so expected lines are compared byte for byte. The
 * functions under test read roles, options and byte counters from globals, so those are set before
 * each call and reset around each test. Expansions that end the process run in a forked child,
 * where the exit code and the error text can be examined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filelist/flist.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/item_output.h"
#include "transfer/itemflags.h"
#include "transfer/xfer_seam.h"

namespace {

// Owns the entries it hands out: entry() records each one and TearDown frees them, so a test must
// not free them itself.
class ItemOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_item_output_state();
        // Set after the reset, so tests start with a receiver that can set times on links; one
        // test turns it off.
        receiver_link_times = 1;
    }
    void TearDown() override
    {
        for (file_entry* e : entries)
            free_unpooled_entry(e);
        reset_item_output_state();
        reset_all_globals();
    }
    // The name and the target are copied into the entry, so a temporary string will do for them.
    // `dir` is stored as a bare pointer and has to outlive the entry, as a literal does.
    file_entry* entry(
        const char* dir, const char* base, mode_t mode, int64_t size = 0, const char* target = nullptr)
    {
        setup_entry_layout();
        size_t tail = strlen(base) + 1 + (target ? strlen(target) + 1 : 0);
        file_entry* e = alloc_entry(nullptr, extra_slot_count + 4, tail, "test");
        e->dir_name = dir;
        e->mode = (uint16_t)mode;
        e->size_low = (uint32_t)size;
        strcpy(entry_base_name(e), base);
        // The target follows directly after the name's NUL: "a" and "b" are laid out in four
        // bytes, two for each string.
        if (target)
            strcpy(entry_base_name(e) + strlen(base) + 1, target);
        entries.push_back(e);
        return e;
    }
    // The line expand_log_format writes to the client (stdout).
    std::string expand(
        const char* format, const file_entry* e, uint32_t iflags = 0, const char* hlink = nullptr)
    {
        // Output is captured around the one call, so the returned text includes the newline that
        // ends the line.
        testing::internal::CaptureStdout();
        expand_log_format(LOGCODE_CLIENT_ONLY, format, "recv", e, nullptr, iflags, hlink);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<file_entry*> entries;
};

TEST_F(ItemOutputTest, ItemizedChangeStrings)
{
    // The first two characters give direction and type, and the other nine the attributes. A set
    // of flags can fill the nine places as a whole: plus signs for a new item, question marks
    // without detail, blanks for no change. A capital T means that the time differs but is not
    // kept. ITEM_DELETION wins over ITEM_NEW, and fifos and sockets share the letter S.
    const struct {
        uint32_t iflags;
        mode_t mode;
        int sender;
        int times;
        const char* result;
    } cases[] = {
        { ITEM_XFER | ITEM_NEW, S_IFREG, 0, 1, ">f+++++++++" },
        { ITEM_XFER | ITEM_SIZE | ITEM_TIME, S_IFREG, 0, 1, ">f.st......" },
        { ITEM_XFER | ITEM_TIME, S_IFREG, 0, 0, ">f..T......" }, // time not kept
        { ITEM_XFER | ITEM_TIME, S_IFREG, 1, 1, "<f..t......" },
        { ITEM_TIME, S_IFDIR, 0, 1, ".d..t......" },
        { ITEM_LOCAL | ITEM_NEW, S_IFLNK, 0, 1, "cL+++++++++" },
        { 0, S_IFREG, 0, 1, ".f         " },
        { ITEM_LOCAL | ITEM_HAS_ALT_NAME, S_IFREG, 0, 1, "hf         " },
        { ITEM_LOCAL | ITEM_CHANGED, S_IFCHR, 0, 1, "cDc........" },
        { ITEM_XFER | ITEM_NO_DETAIL, S_IFREG, 0, 1, ">f?????????" },
        { ITEM_PERMS | ITEM_OWNER | ITEM_GROUP, S_IFIFO, 0, 1, ".S...pog..." },
        { ITEM_ATIME | ITEM_ACL | ITEM_XATTR, S_IFSOCK, 0, 1, ".S......uax" },
        { ITEM_LOCAL | ITEM_SIZE | ITEM_TIME, S_IFLNK, 0, 1, "cL..T......" }, // time unset
        { ITEM_LOCAL | ITEM_TIME, S_IFLNK, 0, 1, "cL..t......" },
        { ITEM_DELETION | ITEM_NEW, S_IFREG, 0, 1, "*deleting  " },
    };
    for (const auto& c : cases) {
        am_sender = c.sender;
        preserve_times = c.times ? PRESERVE_FILE_TIMES : 0;
        // The string has a fixed length of 11 characters, and one more byte holds the NUL.
        char buf[ITEMIZE_STRING_LEN + 1];
        itemized_change_string(buf, c.iflags, c.mode);
        EXPECT_STREQ(buf, c.result) << std::hex << c.iflags;
    }
    // A link whose times the receiver cannot set, and a local copy's sender.
    receiver_link_times = 0;
    char buf[ITEMIZE_STRING_LEN + 1];
    itemized_change_string(buf, ITEM_LOCAL | ITEM_TIME, S_IFLNK);
    EXPECT_STREQ(buf, "cL..T......");
    // In a local copy the sender shows ">" as a receiver would, not the "<" it shows otherwise.
    am_sender = 1;
    local_server = 1;
    itemized_change_string(buf, ITEM_XFER | ITEM_NEW, S_IFREG);
    EXPECT_STREQ(buf, ">f+++++++++");
}

TEST_F(ItemOutputTest, FormatHasEscape)
{
    // Quotes, a minus sign and a width may stand between the percent sign and the letter, so
    // "%'-20i" still counts as an i escape. A null format and a percent sign at the end give 0.
    const struct {
        const char* format;
        char letter;
        int result;
    } cases[] = {
        { nullptr, 'i', 0 },
        { "%n%L", 'i', 0 },
        { "%i %n", 'i', 1 },
        { "%'-20i", 'i', 1 },
        { "%%i", 'i', 1 }, // the second percent sign starts a new escape
        { "100%", 'i', 0 },
        { "%o", 'o', 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_has_escape(c.format, c.letter), c.result) << (c.format ? c.format : "null");
}

TEST_F(ItemOutputTest, Escapes)
{
    file_entry* link = entry("dir", "a", S_IFLNK | 0777, 1, "b");
    file_entry* file = entry(nullptr, "f", S_IFREG | 0640, 1234567);
    file_entry* d = entry("top", "sub", S_IFDIR | 0755);
    EXPECT_EQ(expand("%n%L", link), "dir/a -> b\n");
    EXPECT_EQ(expand("%n%L", file), "f\n");
    // A hard link name is shown with "=>", while the target of a symlink is shown with "->".
    EXPECT_EQ(expand("%n%L", file, 0, "other/f"), "f => other/f\n");
    EXPECT_EQ(expand("%n|%10L|", file), "f|              |\n"); // four blanks and ten
    // A directory gets a trailing slash from %n but not from %f.
    EXPECT_EQ(expand("%n", d), "top/sub/\n");
    EXPECT_EQ(expand("%f", d), "top/sub\n");
    EXPECT_EQ(expand("%l", file), "1234567\n");
    // One quote groups the digits by thousands; two quotes scale by powers of 1000, so 1234567
    // becomes 1.23M.
    EXPECT_EQ(expand("%'l", file), "1,234,567\n");
    EXPECT_EQ(expand("%''l", file), "1.23M\n");
    // The seven digits are padded on the left to a width of 8; the minus sign in the next format
    // pads on the right.
    EXPECT_EQ(expand("[%8l]", file), "[ 1234567]\n");
    EXPECT_EQ(expand("[%-8n]", file), "[f       ]\n");
    EXPECT_EQ(expand("%B", file), "rw-r-----\n");
    EXPECT_EQ(expand("%o", file), "recv\n");
    EXPECT_EQ(expand("%i", file, ITEM_XFER | ITEM_NEW), ">f+++++++++\n");
    EXPECT_EQ(expand("%U %G", file), "0 DEFAULT\n");
    EXPECT_EQ(expand("%p", file), std::to_string(getpid()) + "\n");
    EXPECT_EQ(expand("%b %c", file), "0 0\n"); // no transfer
    // Without a checksum to show, %C still fills its 32 columns, so the columns after it stay
    // aligned.
    EXPECT_EQ(expand("%C|", file), std::string(32, ' ') + "|\n");
    // Unknown letters, daemon-only escapes and a trailing percent stay.
    EXPECT_EQ(expand("%x %h %a %u %P 100%", file), "%x %h %a %u %P 100%\n");
    EXPECT_EQ(expand("%m|", file), "|\n");
    // Inserted text is never expanded again.
    file_entry* pct = entry(nullptr, "%n%i", S_IFREG | 0644);
    // The file name itself looks like two escapes. Expanding it again would let a name alter the
    // log line.
    EXPECT_EQ(expand("%n", pct), "%n%i\n");
}

TEST_F(ItemOutputTest, ByteCounters)
{
    file_entry* file = entry(nullptr, "f", S_IFREG | 0644, 10);
    payload_read = 100;
    payload_written = 7;
    // Takes the present counters as the baseline, so they must be set before this call. The item
    // then accounts for 1100 - 100 = 1000 bytes read and 57 - 7 = 50 written.
    note_initial_io_totals();
    payload_read = 1100;
    payload_written = 57;
    EXPECT_EQ(expand("%b %c", file, ITEM_XFER), "1000 50\n");
    am_sender = 1;
    // %b counts the data direction, which is written bytes for a sender and read bytes for a
    // receiver, so the same counters appear swapped.
    EXPECT_EQ(expand("%b %c", file, ITEM_XFER), "50 1000\n");
    payload_read = payload_written = 0;
}

TEST_F(ItemOutputTest, SizeLimitsEndWithCode13)
{
    file_entry* file = entry(nullptr, "f", S_IFREG | 0644);
    // A format of exactly the maximum length is still accepted; one more character ends the
    // process.
    std::string ok(MAX_LOG_FORMAT_LEN, 'x');
    EXPECT_EQ(expand(ok.c_str(), file), ok + "\n");

    std::string too_long(MAX_LOG_FORMAT_LEN + 1, 'x');
    child_result r = run_in_child(
        [&] { expand_log_format(LOGCODE_CLIENT_ONLY, too_long.c_str(), "recv", file, nullptr, 0, nullptr); });
    EXPECT_EQ(r.exit_status, 13);
    // rfind with position 0 tests for a prefix, so further text after the message does not matter.
    EXPECT_EQ(r.err.rfind("log-format string is WAY too long!\n", 0), 0u) << r.err;

    // Twenty expansions of a 300-byte name pass 5120 bytes.
    file_entry* big = entry(nullptr, std::string(300, 'n').c_str(), S_IFREG | 0644);
    // The format has just 40 characters. It is the expanded text, 20 * 300 = 6000 bytes, that goes
    // over the limit.
    std::string many;
    for (int i = 0; i < 20; i++)
        many += "%n";
    r = run_in_child(
        [&] { expand_log_format(LOGCODE_CLIENT_ONLY, many.c_str(), "recv", big, nullptr, 0, nullptr); });
    EXPECT_EQ(r.exit_status, 13);
    EXPECT_EQ(r.err.rfind("buffer overflow expanding %n -- exiting\n", 0), 0u) << r.err;
}

TEST_F(ItemOutputTest, SignificanceDecidesTheLine)
{
    static char fmt[] = "%i %n";
    out_format = fmt;
    out_format_has_i = 1;
    preserve_times = PRESERVE_FILE_TIMES | PRESERVE_DIR_TIMES;
    file_entry* file = entry(nullptr, "f", S_IFREG | 0644);
    file_entry* d = entry(nullptr, "d", S_IFDIR | 0755);
    // The first two rows differ in has_i alone: unchanged items appear from 2 on. Without
    // itemizing a plain transfer is silent here, yet a changed directory and a local change still
    // give a line.
    const struct {
        const file_entry* e;
        uint32_t iflags;
        int itemizing;
        int has_i;
        const char* out;
    } cases[] = {
        { file, 0, 1, 1, "" }, // nothing to report
        { file, 0, 1, 2, ".f          f\n" }, // -ii shows unchanged items
        { file, ITEM_XFER | ITEM_NEW, 1, 1, ">f+++++++++ f\n" },
        { file, ITEM_XFER, 0, 1, "" }, // not itemizing
        { d, ITEM_TIME, 0, 1, ".d..t...... d/\n" }, // a changed directory is always shown
        { file, ITEM_LOCAL | ITEM_CHANGED, 0, 1, "cfc........ f\n" },
    };
    for (const auto& c : cases) {
        out_format_has_i = c.has_i;
        testing::internal::CaptureStdout();
        log_item_if_significant(c.e, c.iflags, c.itemizing, "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << std::hex << c.iflags;
    }
}

TEST_F(ItemOutputTest, DeletionLines)
{
    info_levels[INFO_DEL] = 1;
    testing::internal::CaptureStdout();
    // Without an output format the line is plain "deleting", and the mode alone decides on the
    // slash after a directory.
    log_deletion("dir/gone", S_IFREG | 0644);
    log_deletion("dir/sub", S_IFDIR | 0755);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "deleting dir/gone\ndeleting dir/sub/\n");

    static char fmt[] = "%i %n%L";
    out_format = fmt;
    testing::internal::CaptureStdout();
    log_deletion("old/link", S_IFLNK | 0777);
    // The change string is padded to 11 characters and the format adds a blank, hence three
    // blanks. %L stays empty because log_deletion is given a name and a mode but no target.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "*deleting   old/link\n");
}

} // namespace

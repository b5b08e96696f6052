#include <gtest/gtest.h>

#include <string>

#include "cli/stats.h"
#include "filelist/flist.h"
#include "settings/output_words.h"
#include "support/unit_support.h"
#include "transfer/progress.h"

namespace {

class ProgressLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_progress_state();
    }
    void TearDown() override
    {
        reset_progress_state();
        reset_all_globals();
    }
};

TEST_F(ProgressLine, ElapsedMillisecondsWrapOnABackwardClock)
{
    EXPECT_EQ(elapsed_msecs(10, 500000, 12, 250000), 1750u);
    EXPECT_EQ(elapsed_msecs(10, 0, 10, 999), 0u);
    EXPECT_GT(elapsed_msecs(12, 0, 10, 0), 4000000000u);
}

// A final line with no file in progress measures over one millisecond, so its
// rate is the size per millisecond: every column is known.
TEST_F(ProgressLine, FinalLinesOfFilesWithoutSamples)
{
    struct final_case {
        int64_t size;
        int transferred, total, index;
        const char* expected;
    };
    const final_case cases[] = {
        { 0, 1, 3, 0, "\r              0 100%    0.00kB/s    0:00:00 (xfr#1, to-chk=2/3)\n" },
        { 1024, 2, 3, 1, "\r          1,024 100% 1000.00kB/s    0:00:00 (xfr#2, to-chk=1/3)\n" },
        { 2097152, 3, 3, 2, "\r      2,097,152 100%    1.95GB/s    0:00:00 (xfr#3, to-chk=0/3)\n" },
        { 10240, 1, 9, 0, "\r         10,240 100%    9.77MB/s    0:00:00 (xfr#1, to-chk=8/9)\n" },
    };
    for (const final_case& c : cases) {
        child_result r = run_in_child([&] {
            info_levels[INFO_PROGRESS] = 1;
            flist_eof = 1;
            stats.files.total = c.total;
            stats.transferred_files = c.transferred;
            file_list list {};
            list.used = c.total;
            cur_flist = &list;
            note_progress_file_index(nullptr, 0);
            note_progress_file_index(reinterpret_cast<file_entry*>(&list), c.index);
            finish_file_progress(c.size);
        });
        EXPECT_EQ(r.out, c.expected);
    }
}

// At level 2 the line describes the run, stays open, and a shorter end text
// is padded over the longer one before it; "ir" until the list is complete.
TEST_F(ProgressLine, WholeTransferLinesArePaddedAndLeftOpen)
{
    child_result r = run_in_child([] {
        info_levels[INFO_PROGRESS] = 2;
        stats.total_size = 100;
        stats.transferred_size = 100;
        stats.files.total = 12;
        stats.transferred_files = 10;
        file_list list {};
        list.used = 12;
        cur_flist = &list;
        note_progress_file_index(reinterpret_cast<file_entry*>(&list), 0);
        finish_file_progress(0); // " (xfr#10, ir-chk=11/12)"
        flist_eof = 1;
        note_progress_file_index(nullptr, 0);
        finish_file_progress(0); // " (xfr#10, to-chk=0/12)", one shorter
    });
    EXPECT_EQ(r.out,
        "\r            100 100%   97.66kB/s    0:00:00 (xfr#10, ir-chk=11/12)"
        "\r            100 100%   97.66kB/s    0:00:00 (xfr#10, to-chk=0/12) ");
}

} // namespace

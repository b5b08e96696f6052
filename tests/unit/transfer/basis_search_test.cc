// The fuzzy choice of a basis among the files of the entry's directory (and
// of the same directory below the basis directories): a file of the same
// size and time first, else the closest name, later entries winning ties,
// never an empty file or one being rewritten.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "filelist/flist.h"
#include "settings/option_settings.h"
#include "support/unit_support.h"
#include "transfer/basis_search.h"
#include "transfer/itemflags.h"

namespace {

struct candidate {
    int slot;
    const char* name;
    int64_t size, mtime;
    bool updating;
};

class FuzzyBasisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_flist_state();
        setup_entry_layout();
        own = flist_create(0, "test");
        for (auto& l : lists)
            l = flist_create(0, "test");
    }
    void TearDown() override
    {
        reset_flist_state();
        reset_all_globals();
    }

    // The name of the chosen file and its basis type, or "(none)".
    std::string choose(const char* name, int64_t size, int64_t mtime, const std::vector<candidate>& cands)
    {
        for (const candidate& c : cands) {
            file_entry* e = append_test_entry(lists[c.slot], nullptr, c.name, S_IFREG | 0644, c.size);
            e->modtime = c.mtime;
            if (c.updating)
                e->flags |= FLAG_UPDATING;
        }
        file_list* slots[3] = {};
        for (int i = 0; i < 3; i++)
            slots[i] = lists[i]->used ? lists[i] : nullptr;
        file_entry* file = append_test_entry(own, nullptr, name, S_IFREG | 0644, size);
        file->modtime = mtime;
        unsigned char type = 0;
        file_entry* got = find_fuzzy_basis(file, slots, &type);
        if (!got)
            return "(none)";
        char hex[8];
        snprintf(hex, sizeof hex, "%#x", type);
        return std::string(entry_base_name(got)) + " " + hex;
    }

    file_list* own = nullptr;
    file_list* lists[3] = {};
};

TEST_F(FuzzyBasisTest, ChoosesBySizeAndTimeThenByName)
{
    fuzzy_basis = 3;
    const struct {
        const char* what;
        std::vector<candidate> cands;
        const char* expect;
    } cases[] = {
        { "same size and time beats a close name",
            { { 0, "report.tx", 50, 1000, false }, { 0, "zzzz.bin", 100, 1000, false } }, "zzzz.bin 0x83" },
        { "the closest name", { { 0, "notes.txt", 50, 1, false }, { 0, "report-old.txt", 50, 1, false } },
            "report-old.txt 0x83" },
        { "a tie goes to the later entry",
            { { 0, "report.txt.1", 50, 1, false }, { 1, "report.txt.1", 50, 1, false } }, "report.txt.1 0x84" },
        { "the suffix weighs ten times", { { 0, "report.dat", 50, 1, false }, { 0, "rpt.txt", 50, 1, false } },
            "rpt.txt 0x83" },
        { "empty files and files being rewritten are passed over",
            { { 0, "report.txt", 0, 1000, false }, { 0, "report.txr", 100, 1000, true },
                { 0, "other.txt", 60, 1, false } },
            "other.txt 0x83" },
        { "nothing within 25 edits", { { 0, "a-completely-different-and-long-name.zip", 50, 1, false } }, "(none)" },
        { "a file below a basis directory", { { 2, "report.txt~", 70, 1, false } }, "report.txt~ 0x85" },
        { "the exact pass covers every slot before any name",
            { { 0, "report.txt1", 50, 1, false }, { 1, "zz", 100, 1000, false } }, "zz 0x84" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fuzzy_basis = 3;
        EXPECT_EQ(choose("report.txt", 100, 1000, c.cands), c.expect);
    }
}

// Only the slots that --fuzzy asked for are looked at: one -y is the
// destination directory alone.
TEST_F(FuzzyBasisTest, SingleFuzzyLooksOnlyAtTheDestination)
{
    fuzzy_basis = 1;
    EXPECT_EQ(choose("report.txt", 100, 1000, { { 1, "report.txt", 100, 1000, false } }), "(none)");
}

} // namespace

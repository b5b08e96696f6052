/*
 * Checks the order in which entries sort and what the sort and duplicate pass leaves behind.
 * entry_maker builds entries from plain path texts, add puts them in a list, and
 * flist_sort_and_dedup orders it, handles duplicates, may prune or strip names, and sets low and
 * high. The outcome depends on globals such as the protocol version, am_sender and
 * prune_empty_dirs, so each test calls reset_flist_world before it makes entries. Both ends of a
 * transfer need the same order, since they refer to files by index.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "filelist/flist_sort.h"
#include "flist_test_util.h"

namespace {

// Builds active entries in one list; directory texts are shared per text
// (as the reader does) unless distinct_dirs asks for one copy per entry (as
// happens between different scans on the sender).
struct entry_maker {
    file_list* fl = flist_create(FLIST_TEMPORARY, "test");
    std::map<std::string, const char*> dirs;
    bool distinct_dirs = false;
    // Owns every directory text. With distinct_dirs the map keeps just the newest copy of a text,
    // so the older ones can be freed only through here.
    std::vector<char*> texts;
    ~entry_maker()
    {
        // The entries point into texts, so the list goes first.
        flist_destroy(fl);
        for (char* t : texts)
            free(t);
    }

    // Splits at the last slash: "x/ab" gets dir_name "x" and base name "ab", and a name without a
    // slash gets no dir_name from here. The entry is not in the list until add is called, so it
    // can also serve as a lookup probe.
    file_entry* make(const std::string& full, uint16_t mode)
    {
        size_t slash = full.rfind('/');
        std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
        file_entry* e = alloc_entry(fl->pool, extra_slot_count, base.size() + 1, "test");
        e->mode = mode;
        memcpy(entry_base_name(e), base.c_str(), base.size() + 1);
        if (slash != std::string::npos) {
            std::string d = full.substr(0, slash);
            if (distinct_dirs || !dirs.count(d)) {
                char* t = strdup(d.c_str());
                texts.push_back(t);
                dirs[d] = t;
            }
            e->dir_name = dirs[d];
        }
        set_entry_depth(e, 1);
        return e;
    }
    void add(file_entry* e)
    {
        // Makes room first, as expanding may move the pointer array.
        flist_expand(fl, 1);
        fl->entries[fl->used++] = e;
    }
};

constexpr uint16_t F = 0100644, D = 040755;

struct order_row {
    int protocol;
    const char* a;
    uint16_t amode;
    const char* b;
    uint16_t bmode;
    int sign; // -1 a first, 0 equal, 1 b first
};

// From protocol 29 a directory compares as if its name ended in "/", and files come before
// directories at one level. So "a/b" follows "a.b", because "/" (0x2f) is above "." (0x2e), and
// the file "a/z" precedes the directory "a/b". Below 29 the type plays no part, which makes the
// file "a" and the directory "a" equal.
const order_row order_rows[] = {
    { 29, "a/b", F, "a/c", D, -1 }, // files of a directory before its subdirectories
    { 29, "a/z", F, "a/b", D, -1 },
    { 29, "a", D, "a/b", F, -1 }, // a directory right before its contents
    { 29, "a", D, "a/c", D, -1 },
    { 29, ".", D, "a", F, -1 }, // the top-level "." first
    { 29, ".", D, "b", D, -1 },
    { 29, "a", F, "a", D, -1 }, // a file and a directory of one name differ
    { 29, "a/b", F, "a.b", F, 1 }, // the directory a sorts as "a/"
    { 29, "a", F, "a", F, 0 },
    { 29, "x/a", F, "x/ab", F, -1 },
    { 29, "d/e/f", F, "d/e", D, 1 },
    { 28, "a.b", F, "a/b", F, -1 }, // plain bytewise order below 29
    { 28, "a", F, "a", D, 0 },
    { 28, "a/z", F, "a/b", D, 1 },
    { 28, "a", D, "a.b", F, -1 },
    { 28, "a/b", F, "a.b", F, 1 },
};

int sign(int x)
{
    return x < 0 ? -1 : x > 0;
}

TEST(NameOrder, TableOfPairsWithSharedAndSeparateDirectoryTexts)
{
    // Entries with the same dir_name pointer may be compared by a shortcut, while equal texts at
    // different addresses need a full comparison. Both have to give the same sign, and swapping
    // the operands has to reverse it.
    for (bool distinct : { false, true }) {
        for (const order_row& r : order_rows) {
            SCOPED_TRACE(std::string(r.a) + " vs " + r.b + " at " + std::to_string(r.protocol)
                + (distinct ? " (separate texts)" : ""));
            reset_flist_world(r.protocol);
            entry_maker m;
            m.distinct_dirs = distinct;
            file_entry* a = m.make(r.a, r.amode);
            file_entry* b = m.make(r.b, r.bmode);
            EXPECT_EQ(sign(entry_name_compare(a, b)), r.sign);
            EXPECT_EQ(sign(entry_name_compare(b, a)), -r.sign);
        }
    }
}

TEST(NameOrder, ClearedEntriesSortFirst)
{
    reset_flist_world(31);
    entry_maker m;
    file_entry* a = m.make("a", F);
    file_entry* c = m.make("c", F);
    clear_entry(c);
    EXPECT_LT(entry_name_compare(c, a), 0);
    EXPECT_EQ(entry_name_compare(c, c), 0);
    // A null pointer and a cleared entry rank the same, so neither sorts before the other.
    EXPECT_EQ(entry_name_compare(nullptr, c), 0);
}

TEST(NameOrder, PrefixAtAnElementBoundary)
{
    reset_flist_world(31);
    entry_maker m;
    EXPECT_EQ(entry_name_has_prefix(m.make("a/b", F), m.make("a", D)), 1);
    // "ab" begins with the letters of "a" but is not inside it: the prefix has to end at a slash.
    EXPECT_EQ(entry_name_has_prefix(m.make("ab", F), m.make("a", D)), 0);
}

// Lists every slot from 0 to used, not just low to high, so that cleared entries show up too. A
// trailing "/" marks a directory and tells it from a file of the same name.
std::vector<std::string> sorted_names(file_list* fl)
{
    std::vector<std::string> v;
    for (int i = 0; i < fl->used; i++) {
        const char* n = entry_full_name(fl->sorted[i], nullptr);
        v.push_back(n ? std::string(n) + (entry_is_dir(fl->sorted[i]) ? "/" : "") : "<cleared>");
    }
    return v;
}

TEST(SortAndDedup, SortsTreeLikeBothSidesMust)
{
    // Both sort routines must give one order, as the two ends may not use the same one.
    for (bool qsort_it : { false, true }) {
        reset_flist_world(31);
        use_qsort = qsort_it;
        entry_maker m;
        for (auto [n, mode] : std::vector<std::pair<const char*, uint16_t>> { { "b", D }, { "b/y", F },
                 { "a", F }, { "b/x", D }, { ".", D }, { "b/z", F }, { "b/x/1", F } })
            m.add(m.make(n, mode));
        am_sender = 1;
        flist_sort_and_dedup(m.fl, 0);
        // In "b" the files y and z come before the subdirectory x, although x is first by letter,
        // and x is followed at once by its contents.
        EXPECT_EQ(sorted_names(m.fl),
            (std::vector<std::string> { "./", "a", "b/", "b/y", "b/z", "b/x/", "b/x/1" }));
        EXPECT_EQ(m.fl->low, 0);
        EXPECT_EQ(m.fl->high, 6);
    }
}

TEST(SortAndDedup, StableForEqualNames)
{
    reset_flist_world(31);
    entry_maker m;
    file_entry* first = m.make("same", F);
    file_entry* second = m.make("same", F);
    m.add(m.make("z", F));
    m.add(first);
    m.add(second);
    sort_entries(m.fl->sorted, m.fl->used);
    // Equal names keep the order in which they were added, so the duplicate pass can tell the
    // earlier entry from the later one.
    EXPECT_EQ(m.fl->sorted[0], first);
    EXPECT_EQ(m.fl->sorted[1], second);
}

TEST(SortAndDedup, FileAndDirectoryOfOneNameLeaveTheDirectory)
{
    // Below 29 the two compare equal; from 29 they differ (the file sorts
    // among the files, the directory after them) and the duplicate pass
    // finds the file by looking the directory up as a file.
    for (int protocol : { 28, 29 }) {
        SCOPED_TRACE(protocol);
        reset_flist_world(protocol);
        entry_maker m;
        m.add(m.make("a", F));
        m.add(m.make("a", D));
        m.add(m.make("b", F));
        flist_sort_and_dedup(m.fl, 0); // receiving side
        std::vector<std::string> names = sorted_names(m.fl);
        int dirs = 0, cleared = 0;
        for (const std::string& n : names) {
            dirs += n == "a/";
            cleared += n == "<cleared>";
        }
        EXPECT_EQ(dirs, 1);
        EXPECT_EQ(cleared, 1);
        // The exact positions are checked for 29 alone: the cleared file keeps its slot at the
        // front, and the directory that survives stands after "b".
        if (protocol == 29) {
            EXPECT_EQ(names, (std::vector<std::string> { "<cleared>", "b", "a/" }));
        }
    }
}

TEST(SortAndDedup, DuplicateDirectoriesMergeTheirFlagsOnTheReceiver)
{
    reset_flist_world(31);
    entry_maker m;
    file_entry* d1 = m.make("d", D);
    file_entry* d2 = m.make("d", D);
    d1->flags = FLAG_IMPLIED;
    d2->flags = FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS;
    m.add(d1);
    m.add(d2);
    flist_sort_and_dedup(m.fl, 0);
    // The surviving entry takes over the other's flags, but FLAG_IMPLIED goes because d2 was asked
    // for explicitly. The cleared d2 was the last slot, so high drops from 1 to 0.
    EXPECT_EQ(d1->flags, FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS);
    EXPECT_FALSE(entry_is_active(d2));
    EXPECT_EQ(m.fl->low, 0);
    EXPECT_EQ(m.fl->high, 0);
}

TEST(SortAndDedup, SenderMarksDuplicateDirectoriesAndClearsNothing)
{
    reset_flist_world(31);
    inc_recursive = 1;
    am_sender = 1;
    entry_maker m;
    file_entry* d1 = m.make("d", D);
    file_entry* d2 = m.make("d", D);
    m.add(d1);
    m.add(d2);
    flist_sort_and_dedup(m.fl, 0);
    EXPECT_TRUE(entry_is_active(d2));
    // Clearing d2 on the sender would lose an entry it still needs to handle, so the duplicate
    // stays active and carries a flag instead.
    EXPECT_TRUE(d2->flags & FLAG_DUP_DIR);
}

TEST(SortAndDedup, EmptyListAndLookups)
{
    reset_flist_world(31);
    entry_maker m;
    flist_sort_and_dedup(m.fl, 0);
    EXPECT_EQ(m.fl->low, 0);
    // With low 0 and high -1, a loop from low to high runs zero times.
    EXPECT_EQ(m.fl->high, -1);
    file_entry* probe = m.make("x", F);
    EXPECT_EQ(flist_lookup(m.fl, probe), -1);
}

TEST(SortAndDedup, LookupSkipsClearedEntries)
{
    reset_flist_world(31);
    entry_maker m;
    const char* names[] = { "a", "b", "c", "d", "e", "f", "g" };
    for (const char* n : names)
        m.add(m.make(n, F));
    flist_sort_and_dedup(m.fl, 0);
    // Index 3 is the middle of 0 to 6, so a search by halves lands on a cleared entry at once and
    // must step past the whole gap to reach either side.
    for (int i : { 2, 3, 4 })
        clear_entry(m.fl->sorted[i]);
    entry_maker probe_maker;
    for (int i = 0; i < 7; i++) {
        int want = (i >= 2 && i <= 4) ? -1 : i;
        EXPECT_EQ(flist_lookup(m.fl, probe_maker.make(names[i], F)), want) << names[i];
    }
    // Any type: a directory probe finds the file of that name.
    EXPECT_EQ(flist_lookup_any_type(m.fl, probe_maker.make("f", D)), 5);
}

TEST(SortAndDedup, PruningEverythingLeavesLowAboveHigh)
{
    reset_flist_world(31);
    prune_empty_dirs = 1;
    entry_maker m;
    file_entry* a = m.make("a", D);
    file_entry* ab = m.make("a/b", D);
    set_entry_depth(a, 1);
    m.add(a);
    m.add(ab);
    flist_sort_and_dedup(m.fl, 0);
    set_entry_depth(ab, 2);
    // Nothing is left, and low one above high is how an empty range is told.
    EXPECT_EQ(m.fl->low, m.fl->high + 1);
}

TEST(SortAndDedup, PruningKeepsDirectoriesWithContents)
{
    reset_flist_world(31);
    prune_empty_dirs = 1;
    entry_maker m;
    struct {
        const char* n;
        uint16_t mode;
        // The file a/b/f keeps both a/b and a, while a/e and z have no file below them and are
        // pruned. The depths must match the names, since they tell which directories enclose an
        // entry.
        int depth;
    } rows[] = { { "a", D, 1 }, { "a/b", D, 2 }, { "a/b/f", F, 3 }, { "a/e", D, 2 }, { "z", D, 1 } };
    for (auto& r : rows) {
        file_entry* e = m.make(r.n, r.mode);
        set_entry_depth(e, r.depth);
        m.add(e);
    }
    flist_sort_and_dedup(m.fl, 0);
    std::vector<std::string> kept;
    for (int i = m.fl->low; i <= m.fl->high; i++) {
        // Entries between low and high can be cleared ones, so a walk over the range has to test
        // each.
        if (entry_is_active(m.fl->sorted[i]))
            kept.push_back(entry_full_name(m.fl->sorted[i], nullptr));
    }
    EXPECT_EQ(kept, (std::vector<std::string> { "a", "a/b", "a/b/f" }));
}

TEST(SortAndDedup, StripsLeadingSlashesWithRelativeNames)
{
    reset_flist_world(31);
    entry_maker m;
    file_entry* e = m.make("/usr/x", F);
    file_entry* top = m.make("/y", F);
    m.add(e);
    m.add(top);
    // The second argument asks for the stripping. "/usr/x" was split into "/usr" and "x" and ends
    // with "usr"; "/y" had an empty directory text, which becomes null as for any top-level name.
    flist_sort_and_dedup(m.fl, 1);
    EXPECT_STREQ(e->dir_name, "usr");
    EXPECT_EQ(top->dir_name, nullptr);
}

} // namespace

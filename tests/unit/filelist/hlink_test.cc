// Grouping of received hard-linked entries: leaders, chains, groups that span
// incremental lists, and the refusal of group data no consistent sender
// produces.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "flist_test_util.h"
#include "runtime/exit.h"

namespace {

const uint16_t linked = 0x18 | WF_TWO_BYTES | WF_LINKED;

void leader(int f, const char* name)
{
    write_u16(f, (uint16_t)(linked | WF_LINK_LEADER));
    write_u8(f, (uint8_t)strlen(name));
    write_bytes(f, name, strlen(name));
    write_varlong(f, 4, 3);
    write_varlong(f, 9, 4);
    write_int32(f, 0100644);
}

// A member whose leader is first_ndx: in the same list only the reference
// travels, else the attributes follow it.
void member(int f, const char* name, int first_ndx, bool same_list)
{
    write_u16(f, linked);
    write_u8(f, (uint8_t)strlen(name));
    write_bytes(f, name, strlen(name));
    write_varint(f, first_ndx);
    if (!same_list) {
        write_varlong(f, 4, 3);
        write_varlong(f, 9, 4);
        write_int32(f, 0100644);
    }
}

void start(bool inc)
{
    reset_flist_world(31);
    free_prior_hlinks();
    preserve_hard_links = 1;
    inc_recursive = inc;
    setup_entry_layout();
}

// Reads count entries of s into a new list and matches it.
file_list* read_list(byte_stream& s, int count)
{
    file_list* fl = flist_create(0, "test");
    if (!first_flist) {
        first_flist = cur_flist = fl;
        fl->prev = fl;
    } else {
        fl->prev = first_flist->prev;
        first_flist->prev->next = fl;
        first_flist->prev = fl;
    }
    for (int i = 0; i < count; i++) {
        flist_expand(fl, 1);
        fl->entries[fl->used] = recv_file_entry(s.fd(), fl, read_entry_flags(s.fd()));
        fl->used++;
    }
    match_hard_links(fl);
    return fl;
}

const uint16_t group_flags = FLAG_HLINKED | FLAG_HL_FIRST | FLAG_HL_LAST | FLAG_HL_DONE;

TEST(HardLinkGroups, AWholeListIsChainedByGroup)
{
    start(false);
    byte_stream s;
    // 0 a, 1 b, 2 c, 3 d: a, c and d share one inode; b is alone.
    leader(s.fd(), "a");
    leader(s.fd(), "b");
    member(s.fd(), "c", 0, true);
    member(s.fd(), "d", 0, true);
    s.rewind_for_read();
    file_list* fl = read_list(s, 4);
    const struct {
        int pos;
        uint16_t flags;
        int32_t prev;
    } want[] = {
        { 0, FLAG_HLINKED | FLAG_HL_FIRST, -1 },
        { 1, FLAG_HL_DONE, -1 }, // a group of one is an ordinary file
        { 2, FLAG_HLINKED, 0 },
        { 3, FLAG_HLINKED | FLAG_HL_LAST, 2 },
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.pos);
        file_entry* e = fl->entries[w.pos];
        EXPECT_EQ(e->flags & group_flags, w.flags);
        if (w.flags & FLAG_HLINKED) {
            EXPECT_EQ(entry_group_prev(e), w.prev);
        }
    }
}

TEST(HardLinkGroups, ALaterListJoinsAnOpenGroupAndAFinishedOne)
{
    start(true);
    byte_stream s;
    leader(s.fd(), "a"); // list 1 starts at 1: a is index 1
    leader(s.fd(), "z"); // and z index 2
    member(s.fd(), "b", 1, false); // list 2 starts at 4
    member(s.fd(), "y", 2, false);
    s.rewind_for_read();
    file_list* l1 = read_list(s, 2);
    file_entry* a = l1->entries[0];
    // Under incremental recursion a group of one stays a group.
    EXPECT_EQ(a->flags & group_flags, FLAG_HLINKED | FLAG_HL_FIRST | FLAG_HL_LAST);
    // z's group completes before the next list comes.
    store_prior_leader(2, "z", "z");

    file_list* l2 = read_list(s, 2);
    ASSERT_EQ(l2->ndx_start, 4);
    file_entry* b = l2->entries[0];
    file_entry* y = l2->entries[1];
    EXPECT_EQ(a->flags & FLAG_HL_LAST, 0);
    EXPECT_EQ(b->flags & group_flags, FLAG_HLINKED | FLAG_HL_LAST);
    EXPECT_EQ(entry_group_prev(b), 1);
    int ndx;
    file_list* where;
    EXPECT_EQ(check_prior(b, 1, &ndx, &where), nullptr);
    EXPECT_EQ(ndx, 1);
    EXPECT_EQ(where, l1);
    // A member of the finished group is no leader and links to the path.
    EXPECT_EQ(y->flags & FLAG_HL_FIRST, 0);
    const char* path = check_prior(y, 2, &ndx, &where);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "z");
    EXPECT_EQ(ndx, -1);
    EXPECT_EQ(where, nullptr);
}

TEST(HardLinkGroups, SkippedMembersArePassedOver)
{
    start(false);
    byte_stream s;
    leader(s.fd(), "a");
    member(s.fd(), "b", 0, true);
    member(s.fd(), "c", 0, true);
    s.rewind_for_read();
    file_list* fl = read_list(s, 3);
    fl->entries[1]->flags |= FLAG_HL_SKIPPED;
    int ndx;
    file_list* where;
    EXPECT_EQ(check_prior(fl->entries[2], -1, &ndx, &where), nullptr);
    EXPECT_EQ(ndx, 0);
    EXPECT_EQ(entry_group_prev(fl->entries[2]), 0);
}

// A group that a later list names by a member that was no leader would have
// no first member anywhere: the run ends as for any bad list, never on an
// assertion.
TEST(HardLinkGroupsDeathTest, AGroupNamedByAFollowerOfAnEarlierListIsRefused)
{
    EXPECT_EXIT(
        {
            end_child_without_leak_report();
            start(true);
            byte_stream s;
            leader(s.fd(), "a"); // index 1
            member(s.fd(), "b", 1, true); // index 2, no leader
            member(s.fd(), "c", 2, false); // list 2 (start 4) names b
            s.rewind_for_read();
            read_list(s, 2);
            read_list(s, 1);
            exit(0);
        },
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "invalid hard-link data from the sender: a group that began in an earlier list \\(index 2\\)");
}

} // namespace

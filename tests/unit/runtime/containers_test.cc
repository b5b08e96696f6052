/*
 * Exercises the growable item list, the sparse bit set, the index queue, the size-limited
 * allocators and the set of 64-bit keys by calling them directly and looking at their fields. Each
 * test builds its own container from a zeroed struct or a create call and releases what it
 * allocated. Cases that end the process run in a child, which resets the options and roles itself
 * because the expected error text names the role.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/containers.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"

namespace {

// Appends the given number of ints and returns each capacity the list passed through, in order. It
// also checks that the values survive every move of the block.
std::vector<size_t> growth_steps(int increment, int calls)
{
    item_list list = {};
    std::vector<size_t> sizes;
    for (int i = 0; i < calls; i++) {
        // The slot must be fetched anew for each item, since growing may move the whole array and
        // leave older pointers dangling.
        int* item = static_cast<int*>(expand_item_list(&list, sizeof(int), "int", increment));
        *item = i;
        if (sizes.empty() || sizes.back() != list.allocated)
            sizes.push_back(list.allocated);
    }
    EXPECT_EQ(list.count, (size_t)calls);
    for (int i = 0; i < calls; i++)
        EXPECT_EQ(static_cast<int*>(list.items)[i], i);
    free(list.items);
    return sizes;
}

// A positive increment is the first capacity, which then doubles: 2, 4, 8 for five items. A
// negative one is a fixed step: with -5, eleven items need 5, 10, 15.
TEST(ItemList, GrowthRule)
{
    EXPECT_EQ(growth_steps(32, 33), (std::vector<size_t> { 32, 64 }));
    EXPECT_EQ(growth_steps(32, 32), (std::vector<size_t> { 32 }));
    EXPECT_EQ(growth_steps(2, 5), (std::vector<size_t> { 2, 4, 8 }));
    EXPECT_EQ(growth_steps(4, 9), (std::vector<size_t> { 4, 8, 16 }));
    EXPECT_EQ(growth_steps(-5, 11), (std::vector<size_t> { 5, 10, 15 }));
}

TEST(ItemList, DebugLineAtFlistLevelThree)
{
    reset_option_settings();
    reset_role_flags();
    item_list list = {};
    debug_levels[DEBUG_FLIST] = 2;
    testing::internal::CaptureStdout();
    expand_item_list(&list, sizeof(char*), "char *", 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    debug_levels[DEBUG_FLIST] = 3;
    // Marks the list as full, so the next call has to grow it from 4 to 8 pointers, the 64 bytes
    // in the expected line. Without this the second slot would be handed out silently.
    list.count = list.allocated;
    testing::internal::CaptureStdout();
    expand_item_list(&list, sizeof(char*), "char *", 4);
    std::string out = testing::internal::GetCapturedStdout();
    debug_levels[DEBUG_FLIST] = 0;
    // Whether the block moved is up to the allocator; the rest is fixed.
    EXPECT_TRUE(out == "[client] expand char * to 64 bytes, did move\n"
        || out == "[client] expand char * to 64 bytes, did not move\n")
        << out;
    free(list.items);
}

TEST(ItemListDeathTest, OutOfMemoryEndsWithCode22)
{
    // Two items of 512 MiB reach the 1 GiB limit of the checked allocator.
    EXPECT_EXIT(
        {
            reset_option_settings();
            reset_role_flags();
            item_list list = {};
            expand_item_list(&list, size_t(1) << 29, "big", 2);
        },
        testing::ExitedWithCode(22), "ERROR: out of memory in expand_item_list \\[client\\]");
}

// With 64-bit sizes the capacity is 2^63, and doubling it wraps to 0. The overflow has to be
// caught before the items are touched, as the list claims to be full but has no block.
TEST(ItemListDeathTest, WrappingSizeIsABufferOverflow)
{
    EXPECT_EXIT(
        {
            reset_option_settings();
            reset_role_flags();
            item_list list = {};
            list.count = list.allocated = (SIZE_MAX >> 1) + 1;
            expand_item_list(&list, 1, "wrapping", 32);
        },
        testing::ExitedWithCode(22), "ERROR: buffer overflow in expand_item_list \\[client\\]");
}

// The search returns the first set bit strictly after the given index, so -1 starts at bit 0, and
// a result of -1 means there is none. Going from 5 to 300001 it has to step over slot 1, which was
// never allocated.
TEST(Bitbag, NextSetBitAcrossSlots)
{
    bitbag* bb = bitbag_create(400000);
    EXPECT_EQ(bb->slot_count, 4);
    EXPECT_EQ(bitbag_next_set_bit(bb, -1), -1);
    bitbag_set_bit(bb, 5);
    bitbag_set_bit(bb, 300001);
    EXPECT_EQ(bitbag_next_set_bit(bb, -1), 5);
    EXPECT_EQ(bitbag_next_set_bit(bb, 5), 300001);
    EXPECT_EQ(bitbag_next_set_bit(bb, 300001), -1);
    // Only the slots that hold a bit were allocated.
    EXPECT_NE(bb->slots[0], nullptr);
    EXPECT_EQ(bb->slots[1], nullptr);
    EXPECT_NE(bb->slots[2], nullptr);
    EXPECT_EQ(bb->slots[3], nullptr);
    bitbag_free(bb);
}

TEST(Bitbag, WordAndSlotBoundaries)
{
    bitbag* bb = bitbag_create(2 * BITBAG_SLOT_BITS);
    EXPECT_EQ(bb->slot_count, 2);
    // Both sides of each 32-bit word edge and of the slot edge, plus the first and last valid
    // index, where a wrong shift or mask would lose or repeat a bit.
    const int bits[]
        = { 0, 31, 32, 33, 40, 63, 64, BITBAG_SLOT_BITS - 1, BITBAG_SLOT_BITS, 2 * BITBAG_SLOT_BITS - 1 };
    for (int b : bits)
        bitbag_set_bit(bb, b);
    std::vector<int> seen;
    // Feeding each result back in visits the set bits once each, in ascending order.
    for (int i = bitbag_next_set_bit(bb, -1); i >= 0; i = bitbag_next_set_bit(bb, i))
        seen.push_back(i);
    EXPECT_EQ(seen, std::vector<int>(std::begin(bits), std::end(bits)));
    EXPECT_EQ(bitbag_next_set_bit(bb, 34), 40); // in the middle of a word
    EXPECT_EQ(bitbag_next_set_bit(bb, 2 * BITBAG_SLOT_BITS - 1), -1);
    EXPECT_EQ(bitbag_next_set_bit(bb, 1 << 30), -1);
    // An index beyond the capacity is ignored.
    bitbag_set_bit(bb, 2 * BITBAG_SLOT_BITS);
    bitbag_set_bit(bb, -3);
    // Shows that neither index outside the range left a bit behind.
    EXPECT_EQ(bitbag_next_set_bit(bb, 2 * BITBAG_SLOT_BITS - 1), -1);
    bitbag_free(bb);
}

TEST(FlistNdxList, FirstInFirstOut)
{
    flist_ndx_list q = {};
    EXPECT_EQ(flist_ndx_pop(&q), -1);
    flist_ndx_push(&q, 3);
    flist_ndx_push(&q, 7);
    // Index 0 is a valid entry, which is why an empty queue answers -1.
    flist_ndx_push(&q, 0);
    EXPECT_EQ(flist_ndx_pop(&q), 3);
    EXPECT_EQ(flist_ndx_pop(&q), 7);
    EXPECT_EQ(flist_ndx_pop(&q), 0);
    EXPECT_EQ(q.head, nullptr);
    // The tail must be cleared along with the head; otherwise the next push would link its entry
    // behind one already popped.
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(flist_ndx_pop(&q), -1);
    // The emptied queue takes new entries again.
    flist_ndx_push(&q, 12);
    EXPECT_EQ(flist_ndx_pop(&q), 12);
    EXPECT_EQ(flist_ndx_pop(&q), -1);
}

TEST(CheckedAlloc, NullAtOneGibibyte)
{
    struct {
        // The limit is tested by comparing the count with 1 GiB divided by the item size, which
        // cannot overflow even for SIZE_MAX items. The division rounds down, so 44739242 items of
        // 24 bytes are refused although they come to 1073741808 bytes, 16 short of the limit.
        size_t count, item_size;
    } refused[] = { { size_t(1) << 30, 1 }, { size_t(1) << 27, 8 }, { (size_t(1) << 30) / 24, 24 },
        { 1, size_t(1) << 30 }, { SIZE_MAX, 16 } };
    for (const auto& r : refused) {
        EXPECT_EQ(alloc_array_checked(r.count, r.item_size, 0), nullptr) << r.count << "x" << r.item_size;
        EXPECT_EQ(alloc_array_checked(r.count, r.item_size, 1), nullptr) << r.count << "x" << r.item_size;
        // The resize function takes the item size before the count, the reverse of the allocation
        // call.
        EXPECT_EQ(realloc_array_checked(nullptr, r.item_size, r.count), nullptr)
            << r.count << "x" << r.item_size;
    }

    unsigned* zeroed = static_cast<unsigned*>(alloc_array_checked(100, sizeof(unsigned), 1));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(zeroed[i], 0u);
    zeroed[99] = 42;
    // A refused resize leaves the old block alone.
    EXPECT_EQ(realloc_array_checked(zeroed, sizeof(unsigned), size_t(1) << 28), nullptr);
    EXPECT_EQ(zeroed[99], 42u);
    unsigned* grown = static_cast<unsigned*>(realloc_array_checked(zeroed, sizeof(unsigned), 200));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[99], 42u);
    free(grown);

    // A request for zero items still yields a block, so null can only mean failure.
    void* empty = alloc_array_checked(0, 8, 0);
    EXPECT_NE(empty, nullptr);
    empty = realloc_array_checked(empty, 8, 0);
    EXPECT_NE(empty, nullptr);
    free(empty);
}

} // namespace

// Keys that collide in the low bits, key 0, and enough keys to grow the array
// several times: every inserted key stays found, no other key appears.
TEST(U64Set, MembershipAcrossGrowthAndZeroKey)
{
    u64_set set = {};
    // A zeroed set has no array yet, and lookups must cope with that.
    EXPECT_FALSE(u64_set_contains(&set, 0));
    EXPECT_FALSE(u64_set_contains(&set, 7));
    std::vector<uint64_t> keys = { 0, 1, uint64_t(1) << 63, ~uint64_t(0) };
    for (uint64_t i = 1; i <= 5000; i++)
        keys.push_back(i << 40); // same low bits
    // Insertion returns true only for a new key, so the second pass over the same keys must return
    // false each time and leave the count alone.
    for (uint64_t k : keys)
        EXPECT_TRUE(u64_set_insert(&set, k)) << k;
    for (uint64_t k : keys)
        EXPECT_FALSE(u64_set_insert(&set, k)) << k;
    EXPECT_EQ(set.count, keys.size());
    // The array stays at most half full: 5004 keys need a size of at least 10008.
    EXPECT_LE(set.count * 2, set.size);
    for (uint64_t k : keys)
        EXPECT_TRUE(u64_set_contains(&set, k)) << k;
    // Near misses: a small unused key, the next one in the shifted series, and one that differs
    // from a stored key only in its lowest bit.
    for (uint64_t k : { uint64_t(2), uint64_t(5001) << 40, (uint64_t(1) << 40) + 1 })
        EXPECT_FALSE(u64_set_contains(&set, k)) << k;
    u64_set_clear(&set);
    EXPECT_FALSE(u64_set_contains(&set, 0));
    EXPECT_FALSE(u64_set_contains(&set, 1));
    // A cleared set accepts keys again, just like a new one.
    EXPECT_TRUE(u64_set_insert(&set, 1));
    u64_set_clear(&set);
}

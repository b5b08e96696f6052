/*
 * Checks where keys land, when a table grows, how key width matters, and what is printed or fatal,
 * by reading the table's fields and node addresses directly. Expected slots come from two hash
 * functions computed here, so a change in the tested hash shows as a wrong index. Tests take a
 * table from hashtable_create and reach nodes through hashtable_node, whose last argument is 1 to
 * insert a missing key and 0 to look only. The fixture resets the shared option globals and the
 * hash debug level around each test, because tables print once that level is raised.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/format.h"
#include "runtime/hashtable.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"

namespace {

class HashtableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_option_settings();
        debug_levels[DEBUG_HASH] = 0;
    }
    void TearDown() override
    {
        debug_levels[DEBUG_HASH] = 0;
        reset_option_settings();
    }
};

// The two hash functions as described: one-at-a-time over the 4 key bytes
// (least significant first), and the final mix of the key halves.
uint32_t expected_hash32(uint32_t key)
{
    uint32_t h = 0;
    for (int i = 0; i < 4; i++) {
        // The shift brings byte i down and the cast drops the bits above it. For key 1 the first
        // round takes h from 1 to 1025 and then to 1041 (1025 ^ 16). Zero bytes still stir h, so
        // all four rounds are needed.
        h += (unsigned char)(key >> (8 * i));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}
// Rotates left. k must lie in 1 to 31, since k = 0 would shift a 32-bit value by 32, which is
// undefined.
uint32_t rot(uint32_t v, int k)
{
    return (v << k) | (v >> (32 - k));
}
uint32_t expected_hash64(uint64_t key)
{
    uint32_t a = 0xdeadbf0f, b = 0xdeadbf0f, c = 0xdeadbf0f;
    b += (uint32_t)(key >> 32);
    a += (uint32_t)key;
    // On each of these lines the XOR comes before the subtraction and uses words changed just
    // above, so neither the lines nor their two steps can be swapped.
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    return c;
}

// The two node types may differ in size, so the slot is the byte distance from tbl->nodes divided
// by node_size. The node must belong to the table's present array.
int32_t node_index(const hashtable* tbl, const void* node)
{
    return (int32_t)(((const char*)node - (const char*)tbl->nodes) / tbl->node_size);
}

TEST_F(HashtableTest, SizesArePowersOfTwoOfAtLeast16)
{
    // A request is rounded up to a power of two with a floor of 16: 17 gives 32, while 16 and 1024
    // stay as they are.
    const struct {
        int32_t request, size;
    } cases[] = { { 0, 16 }, { 1, 16 }, { 16, 16 }, { 17, 32 }, { 512, 512 }, { 1000, 1024 }, { 1024, 1024 },
        { 1025, 2048 } };
    for (int key64 = 0; key64 < 2; key64++) {
        for (const auto& c : cases) {
            hashtable* tbl = hashtable_create(c.request, key64);
            EXPECT_EQ(tbl->size, c.size) << c.request;
            EXPECT_EQ(tbl->entries, 0);
            EXPECT_EQ(tbl->key64, key64);
            EXPECT_EQ(tbl->node_size, key64 ? (int32_t)sizeof(ht_node64) : (int32_t)sizeof(ht_node32));
            hashtable_destroy(tbl);
        }
    }
}

// A first key lands at its hash masked to the size; in both widths.
TEST_F(HashtableTest, KeysLandAtTheirHash)
{
    // Each key gets a new table, so no earlier key can hold its slot and push it on.
    for (int64_t key : { 1LL, 2LL, 0x12345678LL, -1LL, 700LL }) {
        hashtable* t32 = hashtable_create(64, 0);
        void* n32 = hashtable_node(t32, key, 1);
        EXPECT_EQ(node_index(t32, n32), (int32_t)(expected_hash32((uint32_t)key) & 63)) << key;
        hashtable_destroy(t32);
    }
    // 0x100000000 has a zero low half, so it is legal only here; a 32-bit table would cut it to
    // the forbidden zero.
    for (int64_t key : { 1LL, 0x100000000LL, 0x123456789abcdefLL, -5LL }) {
        hashtable* t64 = hashtable_create(64, 1);
        void* n64 = hashtable_node(t64, key, 1);
        EXPECT_EQ(node_index(t64, n64), (int32_t)(expected_hash64((uint64_t)key) & 63)) << key;
        hashtable_destroy(t64);
    }
}

// Keys that share a home node take consecutive nodes and are all found.
TEST_F(HashtableTest, CollidingKeysProbeLinearly)
{
    hashtable* tbl = hashtable_create(16, 0);
    // Masking with 15 keeps the low four bits, the slot among 16 nodes. The search below then
    // finds two more keys that share them.
    uint32_t home = expected_hash32(1) & 15;
    std::vector<int32_t> colliding = { 1 };
    for (int32_t k = 2; colliding.size() < 3; k++)
        if ((expected_hash32((uint32_t)k) & 15) == home)
            colliding.push_back(k);
    for (size_t i = 0; i < colliding.size(); i++) {
        auto* node = (ht_node32*)hashtable_node(tbl, colliding[i], 1);
        // The probe wraps: with home 15, the second key would go to node 0.
        EXPECT_EQ(node_index(tbl, node), (int32_t)((home + i) & 15));
        EXPECT_EQ(node->key, colliding[i]);
        EXPECT_EQ(node->data, nullptr);
        node->data = &colliding[i];
    }
    for (size_t i = 0; i < colliding.size(); i++) {
        auto* node = (ht_node32*)hashtable_node(tbl, colliding[i], 0);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->data, &colliding[i]);
    }
    EXPECT_EQ(tbl->entries, 3);
    hashtable_destroy(tbl);
}

// A 16-node table holds 13 entries; the insert call made while it holds 13
// grows it first, even for a key that is already there; lookups never grow.
TEST_F(HashtableTest, GrowsBeforeTheLookup)
{
    for (int key64 = 0; key64 < 2; key64++) {
        hashtable* tbl = hashtable_create(16, key64);
        std::vector<int> values(100);
        for (int64_t k = 1; k <= 13; k++) {
            // Writing through void** reaches the data of either node type, which relies on that
            // pointer being the first member.
            void* node = hashtable_node(tbl, k * 1000003, 1);
            *(void**)node = &values[k];
        }
        EXPECT_EQ(tbl->size, 16);
        EXPECT_EQ(tbl->entries, 13);
        // 999 is no multiple of 1000003, so it is absent.
        EXPECT_EQ(hashtable_node(tbl, 999, 0), nullptr);
        EXPECT_NE(hashtable_node(tbl, 5 * 1000003, 0), nullptr);
        EXPECT_EQ(tbl->size, 16);

        // Key 5 is already present, so the size doubles while entries stays 13.
        void* again = hashtable_node(tbl, 5 * 1000003, 1);
        EXPECT_EQ(tbl->size, 32);
        EXPECT_EQ(tbl->entries, 13);
        EXPECT_EQ(*(void**)again, &values[5]);

        // Growth keeps every key with its data pointer.
        for (int64_t k = 14; k <= 60; k++)
            *(void**)hashtable_node(tbl, k * 1000003, 1) = &values[k];
        // Sixty entries take two more doublings, 32 to 64 to 128.
        EXPECT_EQ(tbl->size, 128);
        EXPECT_EQ(tbl->entries, 60);
        for (int64_t k = 1; k <= 60; k++) {
            void* node = hashtable_node(tbl, k * 1000003, 0);
            ASSERT_NE(node, nullptr) << k;
            EXPECT_EQ(*(void**)node, &values[k]) << k;
        }
        hashtable_destroy(tbl);
    }
}

// Wide keys that differ only in their high half are distinct in a 64-bit
// table; a 32-bit table compares the stored signed 32-bit key.
TEST_F(HashtableTest, KeyWidths)
{
    hashtable* t64 = hashtable_create(16, 1);
    auto* low = (ht_node64*)hashtable_node(t64, 5, 1);
    auto* high = (ht_node64*)hashtable_node(t64, 0x500000005LL, 1);
    EXPECT_NE(low, high);
    EXPECT_EQ(high->key, 0x500000005LL);
    EXPECT_EQ(t64->entries, 2);
    hashtable_destroy(t64);

    hashtable* t32 = hashtable_create(16, 0);
    auto* neg = (ht_node32*)hashtable_node(t32, -1, 1);
    EXPECT_EQ(neg->key, -1);
    EXPECT_EQ(hashtable_node(t32, -1, 0), neg);
    EXPECT_EQ(hashtable_node(t32, (int64_t)INT32_MIN, 0), nullptr);
    // The same low 32 bits never make a second node.
    EXPECT_EQ(hashtable_node(t32, 0xffffffffLL, 1), neg);
    EXPECT_EQ(t32->entries, 1);
    hashtable_destroy(t32);
}

TEST_F(HashtableTest, ZeroKeyIsAnInternalError)
{
    // Each block runs in a child process, so its exit does not end the test run. 0x100000000 is
    // zero only after the cut to 32 bits, so the check must look at the cut key. The first block
    // looks up, the second inserts.
    EXPECT_EXIT(
        {
            hashtable* tbl = hashtable_create(16, 0);
            hashtable_node(tbl, 0x100000000LL, 0);
        },
        ::testing::ExitedWithCode(13), "^Internal hashtable error: illegal key supplied!\n");
    EXPECT_EXIT(
        {
            hashtable* tbl = hashtable_create(16, 1);
            hashtable_node(tbl, 0, 1);
        },
        ::testing::ExitedWithCode(13), "^Internal hashtable error: illegal key supplied!\n");
}

TEST_F(HashtableTest, DebugLines)
{
    debug_levels[DEBUG_HASH] = 1;
    ::testing::internal::CaptureStdout();
    // 17 is rounded to 32, so its line also names the request; for 16 that part is left out.
    hashtable* a = hashtable_create(17, 0);
    hashtable* b = hashtable_create(16, 1);
    for (int64_t k = 1; k <= 13; k++)
        hashtable_node(b, k, 1);
    // The table holds 13 entries here, so this call causes the one growing line.
    hashtable_node(b, 14, 1);
    std::string role = role_name();
    char addr_a[32], addr_b[32];
    bounded_snprintf(addr_a, sizeof addr_a, "%lx", (unsigned long)(uintptr_t)a);
    bounded_snprintf(addr_b, sizeof addr_b, "%lx", (unsigned long)(uintptr_t)b);
    hashtable_destroy(a);
    hashtable_destroy(b);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
        "[" + role + "] created hashtable " + addr_a + " (req: 17, size: 32, keys: 32-bit)\n" + "[" + role
            + "] created hashtable " + addr_b + " (size: 16, keys: 64-bit)\n" + "[" + role
            + "] growing hashtable " + addr_b + " (size: 32, keys: 64-bit)\n" + "[" + role
            + "] destroyed hashtable " + addr_a + " (size: 32, keys: 32-bit)\n" + "[" + role
            + "] destroyed hashtable " + addr_b + " (size: 32, keys: 64-bit)\n");
}

TEST_F(HashtableTest, NoDebugLinesBelowLevel1)
{
    ::testing::internal::CaptureStdout();
    hashtable* t = hashtable_create(17, 0);
    hashtable_destroy(t);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace

/*
 * Checks compute_block_sizes against worked values for several protocol versions. Each call goes
 * through sizes_for, which fills the outputs with a marker first so that untouched ones can be
 * recognised. The result also depends on the globals protocol_version, block_size and
 * s2length_default, which the fixture resets before each test.
 */
#include <gtest/gtest.h>

#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "transfer/blocksums.h"

namespace {

struct sizes {
    int32_t count, blength, rem, s2length;
};

sizes sizes_for(int64_t len)
{
    // No expected result is -7, so a field that still holds it was not written.
    sizes s = { -7, -7, -7, -7 };
    compute_block_sizes(len, &s.count, &s.blength, &s.rem, &s.s2length);
    return s;
}

class BlockSizeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_option_settings();
        reset_protocol_state();
        s2length_default = 2;
    }
    void TearDown() override
    {
        s2length_default = 2;
        reset_protocol_state();
    }
};

TEST_F(BlockSizeTest, WorkedValues)
{
    // For 10000000 bytes the root is 3162, cut to the multiple of 8 below it, 3160. That makes
    // 3164 full blocks, 9998240 bytes, and a last one of 1760, so count is 3165.
    const struct {
        int protocol;
        int64_t len;
        int32_t blength, s2length, count, rem;
    } cases[] = {
        { 31, 0, 700, 2, 0, 0 },
        { 31, 1, 700, 2, 1, 1 },
        { 31, 490000, 700, 2, 700, 0 },
        { 31, 490001, 700, 2, 701, 1 }, // root 696 is raised to 700
        { 31, 1048576, 1024, 2, 1024, 0 },
        { 31, 10000000, 3160, 2, 3165, 1760 },
        { 31, 1073741824, 32768, 3, 32768, 0 },
        { 31, 10000000000LL, 100000, 4, 100000, 0 },
        { 31, 1LL << 40, 131072, 6, 8388608, 0 },
        { 30, 1LL << 40, 131072, 6, 8388608, 0 },
        { 29, 1LL << 40, 1048576, 5, 1048576, 0 }, // ceiling 2^29 below 30
        { 26, 1073741824, 32768, 2, 32768, 0 }, // no strong-sum length below 27
        { 26, 1LL << 40, 1048576, 2, 1048576, 0 },
    };
    for (const auto& c : cases) {
        protocol_version = c.protocol;
        sizes s = sizes_for(c.len);
        EXPECT_EQ(s.blength, c.blength) << c.protocol << " " << c.len;
        EXPECT_EQ(s.s2length, c.s2length) << c.protocol << " " << c.len;
        EXPECT_EQ(s.count, c.count) << c.protocol << " " << c.len;
        EXPECT_EQ(s.rem, c.rem) << c.protocol << " " << c.len;
    }
}

TEST_F(BlockSizeTest, TheCeilingCapsHugeFiles)
{
    sizes s = sizes_for(INT64_MAX);
    EXPECT_EQ(s.blength, 131072);
    EXPECT_EQ(s.count, -1); // 2^46 blocks do not fit 32 bits
    protocol_version = 29;
    s = sizes_for(1LL << 62);
    EXPECT_EQ(s.blength, 1 << 29);
    // 2^62 bytes in blocks of 2^29 make 2^33 blocks, again too many for 32 bits.
    EXPECT_EQ(s.count, -1);
}

TEST_F(BlockSizeTest, NegativeLengthSetsOnlyTheCount)
{
    sizes s = sizes_for(-1);
    EXPECT_EQ(s.count, -1);
    EXPECT_EQ(s.blength, -7);
    EXPECT_EQ(s.s2length, -7);
}

TEST_F(BlockSizeTest, FixedBlockSizeIsUsedForEveryLength)
{
    block_size = 1000;
    for (int64_t len : { (int64_t)10, (int64_t)490000, (int64_t)1 << 30 }) {
        sizes s = sizes_for(len);
        EXPECT_EQ(s.blength, 1000) << len;
        // The count rounds up: 10 bytes give 1009 / 1000 = 1 block, and 2^30 bytes give 1073742.
        EXPECT_EQ(s.count, (int32_t)((len + 999) / 1000)) << len;
    }
    block_size = 1 << 20; // no ceiling for a given size
    EXPECT_EQ(sizes_for(1LL << 40).blength, 1 << 20);
}

TEST_F(BlockSizeTest, RedoUsesFullStrongSums)
{
    s2length_default = 16;
    for (int64_t len : { (int64_t)0, (int64_t)1, (int64_t)1 << 40 })
        EXPECT_EQ(sizes_for(len).s2length, 16) << len;
    protocol_version = 26; // the header has no length field; both use 16
    EXPECT_EQ(sizes_for(100).s2length, 16);
}

} // namespace

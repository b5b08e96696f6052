#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/exit.h"
#include "runtime/extent_pool.h"
#include "settings/option_settings.h"

namespace {

std::vector<const char*> failures;
void record_failure(const char* tag)
{
    failures.push_back(tag);
}

size_t extent_count(const extent_pool* pool)
{
    size_t n = 0;
    for (const pool_extent* e = pool->newest; e; e = e->next)
        n++;
    return n;
}

bool filled_with(const unsigned char* p, size_t len, unsigned char tag)
{
    for (size_t i = 0; i < len; i++)
        if (p[i] != tag)
            return false;
    return true;
}

class ExtentPoolTest : public ::testing::Test {
protected:
    void SetUp() override { failures.clear(); }
};

TEST_F(ExtentPoolTest, DefaultsAndRounding)
{
    extent_pool* pool = extent_pool_new(0, 0, record_failure, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->extent_size, 32768u);
    EXPECT_EQ(pool->quantum, 8u);
    EXPECT_TRUE(pool->flags & POOL_QUANTUM_POW2);

    char* a = (char*)extent_pool_alloc(pool, 13, "t");
    char* start = pool->newest->start;
    EXPECT_EQ(a, start + 32768 - 16);
    char* b = (char*)extent_pool_alloc(pool, 0, "t");
    EXPECT_EQ(b, a - 8);
    extent_pool_delete(pool);

    // A quantum that is not a power of two rounds by division.
    pool = extent_pool_new(1000, 12, record_failure, 0);
    EXPECT_EQ(pool->extent_size, 1008u);
    EXPECT_FALSE(pool->flags & POOL_QUANTUM_POW2);
    a = (char*)extent_pool_alloc(pool, 13, "t");
    EXPECT_EQ(a, pool->newest->start + 1008 - 24);
    extent_pool_delete(pool);

    // A quantum below 2 turns rounding off.
    pool = extent_pool_new(100, 1, record_failure, POOL_QUANTUM_POW2);
    EXPECT_TRUE(pool->flags & POOL_NO_ROUNDING);
    EXPECT_FALSE(pool->flags & POOL_QUANTUM_POW2);
    a = (char*)extent_pool_alloc(pool, 3, "t");
    EXPECT_EQ(a, pool->newest->start + 97);
    extent_pool_delete(pool);
    EXPECT_TRUE(failures.empty());
}

TEST_F(ExtentPoolTest, SizeIncludingTheHeader)
{
    extent_pool* pool = extent_pool_new(4096, 0, record_failure, POOL_SIZE_INCLUDES_HEADER);
    EXPECT_EQ(pool->extent_size, 4096 - sizeof(pool_extent));
    EXPECT_TRUE(pool->flags & POOL_HEADER_IN_EXTENT);
    char* a = (char*)extent_pool_alloc(pool, 8, "t");
    EXPECT_EQ(pool->newest->start, (char*)(pool->newest + 1));
    EXPECT_EQ(a, pool->newest->start + pool->extent_size - 8);
    extent_pool_delete(pool);

    // A size no larger than a header leaves one quantum.
    pool = extent_pool_new(8, 0, record_failure, POOL_SIZE_INCLUDES_HEADER);
    EXPECT_EQ(pool->extent_size, 8u);
    extent_pool_delete(pool);
}

TEST_F(ExtentPoolTest, RequestsLargerThanAnExtentFail)
{
    extent_pool* pool = extent_pool_new(1024, 8, record_failure, 0);
    char* first = (char*)extent_pool_alloc(pool, 8, "small");
    char* full = (char*)extent_pool_alloc(pool, 1024, "full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(extent_count(pool), 2u);
    EXPECT_EQ(full, pool->newest->start);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(extent_pool_alloc(pool, 1025, "too big"), nullptr);
    EXPECT_EQ(extent_pool_alloc(pool, (size_t)-1, "huge"), nullptr);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_STREQ(failures[0], "too big");
    EXPECT_STREQ(failures[1], "huge");
    extent_pool_delete(pool);

    // Without a callback the request just returns null.
    pool = extent_pool_new(1024, 8, nullptr, 0);
    EXPECT_EQ(extent_pool_alloc(pool, 2000, "x"), nullptr);
    extent_pool_delete(pool);
}

TEST_F(ExtentPoolTest, FailureThroughTheOutOfMemoryReport)
{
    reset_option_settings();
    EXPECT_EXIT(
        {
            extent_pool* pool = extent_pool_new(1024, 0, exit_out_of_memory, POOL_SIZE_INCLUDES_HEADER);
            extent_pool_alloc(pool, 4096, "make_file");
        },
        ::testing::ExitedWithCode(22), "^ERROR: out of memory in make_file \\[client\\]\n");
}

TEST_F(ExtentPoolTest, ZeroFill)
{
    extent_pool* pool = extent_pool_new(256, 8, record_failure, POOL_ZERO_FILL);
    char* a = (char*)extent_pool_alloc(pool, 64, "t");
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(a[i], 0);
    memset(a, 0x55, 64);
    // Releasing before a checkpoint of the newest extent with nothing carved
    // after it resets the extent to empty and zero-filled.
    void* mark = extent_pool_checkpoint(pool, 0);
    extent_pool_release_before(pool, mark);
    EXPECT_EQ(pool->newest->avail, 256u);
    char* again = (char*)extent_pool_alloc(pool, 64, "t");
    EXPECT_EQ(again, a);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(again[i], 0);
    extent_pool_delete(pool);
}

TEST_F(ExtentPoolTest, CheckpointCases)
{
    extent_pool* pool = extent_pool_new(1024, 8, record_failure, 0);
    EXPECT_EQ(extent_pool_checkpoint(pool, 0), nullptr);
    extent_pool_release_before(pool, nullptr);
    extent_pool_release_before(nullptr, pool);

    // A checkpoint wanting more room than is left closes the extent: the next
    // block starts a new one, and releasing before the checkpoint frees the
    // older extent.
    extent_pool_alloc(pool, 1000, "t");
    char* mark = (char*)extent_pool_checkpoint(pool, 100);
    pool_extent* old = pool->newest;
    EXPECT_EQ(mark, old->start);
    EXPECT_EQ(old->avail, 0u);
    EXPECT_EQ(old->released, 24u);
    char* later = (char*)extent_pool_alloc(pool, 8, "t");
    EXPECT_NE(pool->newest, old);
    EXPECT_EQ(extent_count(pool), 2u);
    extent_pool_release_before(pool, mark);
    EXPECT_EQ(extent_count(pool), 1u);
    EXPECT_EQ(later, pool->newest->start + 1016);

    // Something carved after the checkpoint in the same extent: keep it,
    // free the older ones.
    extent_pool_alloc(pool, 1016, "t"); // fills the extent
    extent_pool_alloc(pool, 1000, "t"); // a new extent with 24 bytes left
    char* mark2 = (char*)extent_pool_checkpoint(pool, 0);
    extent_pool_alloc(pool, 8, "t"); // same extent, below the mark
    EXPECT_EQ(extent_count(pool), 2u);
    extent_pool_release_before(pool, mark2);
    EXPECT_EQ(extent_count(pool), 1u);
    EXPECT_EQ(pool->newest->avail, 16u);

    // A checkpoint in the newest extent that was still empty (the end of its
    // data area) releases nothing.
    extent_pool_alloc(pool, 1000, "t");
    ASSERT_EQ(extent_count(pool), 2u);
    pool->newest->avail = pool->extent_size; // as after a reset
    char* empty_mark = (char*)extent_pool_checkpoint(pool, 0);
    EXPECT_EQ(empty_mark, pool->newest->start + 1024);
    extent_pool_release_before(pool, empty_mark);
    EXPECT_EQ(extent_count(pool), 2u);

    // An address outside every extent releases nothing.
    char outside[8];
    extent_pool_release_before(pool, outside);
    EXPECT_EQ(extent_count(pool), 2u);
    extent_pool_delete(pool);
    extent_pool_delete(nullptr);
}

// Lists that live in one pool and die oldest first, as the file lists do:
// each list carves entries, takes a checkpoint with a reserve when complete,
// and at its death releases the extents before its checkpoint. Every live
// list's entries must stay intact (AddressSanitizer reports any freed extent
// that is still read), and released memory must really go.
TEST_F(ExtentPoolTest, ManyListsWithCheckpointsAndReleases)
{
    for (uint32_t flags : std::vector<uint32_t> { POOL_SIZE_INCLUDES_HEADER, 0, POOL_ZERO_FILL }) {
        extent_pool* pool = extent_pool_new(2048, 0, record_failure, flags);
        struct list {
            std::vector<std::pair<unsigned char*, size_t>> blocks;
            void* mark;
            unsigned char tag;
        };
        std::vector<list> live;
        uint32_t rng = 12345;
        auto next = [&rng](uint32_t n) {
            rng = rng * 1103515245 + 12345;
            return (rng >> 16) % n;
        };
        size_t max_extents = 0;
        bool released = false;
        for (int round = 0; round < 3000; round++) {
            if (live.size() < 2 || (next(3) && live.size() < 12)) {
                list l;
                l.tag = (unsigned char)(round & 0xff);
                l.mark = extent_pool_checkpoint(pool, 0);
                uint32_t count = next(40);
                for (uint32_t i = 0; i < count; i++) {
                    size_t len = 1 + next(300);
                    auto* p = (unsigned char*)extent_pool_alloc(pool, len, "entry");
                    ASSERT_NE(p, nullptr);
                    memset(p, l.tag, len);
                    l.blocks.push_back({ p, len });
                }
                void* end = extent_pool_checkpoint(pool, 512);
                l.mark = end == l.mark ? nullptr : end;
                live.push_back(l);
            } else {
                // The oldest list dies and the pool releases what lies before
                // its checkpoint.
                extent_pool_release_before(pool, live.front().mark);
                live.erase(live.begin());
                released = true;
            }
            if (!released && round % 16)
                continue;
            released = false;
            for (const list& l : live)
                for (const auto& [p, len] : l.blocks)
                    ASSERT_TRUE(filled_with(p, len, l.tag)) << "round " << round;
            max_extents = std::max(max_extents, extent_count(pool));
        }
        EXPECT_TRUE(failures.empty());
        // Twelve lists of up to 40 entries of up to 304 bytes fit in well under
        // 100 extents of 2 KiB; without releases there would be thousands.
        EXPECT_LT(max_extents, 100u);
        extent_pool_delete(pool);
    }
}

} // namespace

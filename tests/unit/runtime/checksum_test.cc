#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "md4_reference.h"
#include "runtime/checksum.h"
#include "runtime/md5.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {

using bytes = std::vector<unsigned char>;

std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string hex(const bytes& v)
{
    return hex(v.data(), v.size());
}

bytes pattern(size_t n, unsigned seed)
{
    bytes v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = (unsigned char)(x >> 16);
    }
    return v;
}

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes le32(uint32_t v)
{
    return { (unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24) };
}

// Plain RFC digests of constructed byte strings, and the bare MD4 state.
std::string rfc_md5(const bytes& m)
{
    md5_context ctx;
    md5_init(&ctx);
    md5_feed(&ctx, m.data(), m.size());
    unsigned char out[16];
    md5_digest(&ctx, out);
    return hex(out, 16);
}
std::string rfc_md4(const bytes& m)
{
    return hex(md4_reference::digest(m));
}
std::string bare_md4(const bytes& m)
{
    EXPECT_EQ(m.size() % 64, 0u);
    return hex(md4_reference::state_bytes(md4_reference::unpadded(m)));
}

class ChecksumTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_option_settings();
        reset_protocol_state();
    }
    void TearDown() override
    {
        reset_option_settings();
        reset_protocol_state();
    }
};

// The sum written out from its definition: bytes as signed values, s2 the
// sum of (n - i) * b[i].
uint32_t rolling_by_definition(const bytes& b)
{
    int64_t s1 = 0, s2 = 0;
    int64_t n = (int64_t)b.size();
    for (int64_t i = 0; i < n; i++) {
        int v = (signed char)b[i];
        s1 += v;
        s2 += (n - i) * v;
    }
    return (uint32_t)(s1 & 0xffff) | (uint32_t)(s2 & 0xffff) << 16;
}

TEST_F(ChecksumTest, RollingSumEdgeCases)
{
    EXPECT_EQ(get_rolling_checksum("", 0), 0u);
    const unsigned char ff = 0xff;
    EXPECT_EQ(get_rolling_checksum(&ff, 1), 0xffffffffu);
    const unsigned char one_two_three[] = { 1, 2, 3 };
    EXPECT_EQ(get_rolling_checksum(one_two_three, 3), 0x000a0006u);
    // 0x80 is -128: s1 = -128, s2 = -128 (modulo 2^16).
    const unsigned char high = 0x80;
    EXPECT_EQ(get_rolling_checksum(&high, 1), 0xff80ff80u);
}

// Every length up to a few runs of the wide loop, and long buffers, on bytes
// of which about half are above 127.
TEST_F(ChecksumTest, RollingSumReadsSignedBytes)
{
    for (size_t n = 0; n <= 300; n++) {
        bytes b = pattern(n, (unsigned)n);
        ASSERT_EQ(get_rolling_checksum(b.data(), (int32_t)n), rolling_by_definition(b)) << n;
    }
    bytes all_high(70000, 0xfe);
    EXPECT_EQ(
        get_rolling_checksum(all_high.data(), (int32_t)all_high.size()), rolling_by_definition(all_high));
    bytes big = pattern(1 << 20, 77);
    EXPECT_EQ(get_rolling_checksum(big.data(), (int32_t)big.size()), rolling_by_definition(big));
    // Unaligned start.
    EXPECT_EQ(get_rolling_checksum(big.data() + 3, 1001),
        rolling_by_definition(bytes(big.begin() + 3, big.begin() + 1004)));
}

// get_checksum2 by protocol, seed and block length. Expected values are plain
// RFC digests of the block followed by the seed's 4 little-endian bytes (when
// the seed is not 0), or below protocol 27 for a seeded length that is a
// multiple of 64 the bare MD4 state after those bytes.
TEST_F(ChecksumTest, BlockSumFeedingByProtocol)
{
    enum kind { MD5, MD4, MD4_BARE };
    const struct {
        int protocol;
        int32_t seed;
        size_t len;
        kind expect;
    } cases[] = {
        { 31, 0, 700, MD5 },
        { 31, 0x12345678, 700, MD5 },
        { 30, -2, 64, MD5 },
        { 31, 0, 0, MD5 },
        { 30, 7, 0, MD5 },
        { 29, 0, 100, MD4 },
        { 28, 0, 100, MD4 },
        { 29, 0x01020304, 700, MD4 },
        { 27, 0, 64, MD4 },
        { 27, 0, 0, MD4 },
        { 27, 5, 60, MD4 },
        { 26, 0, 100, MD4 },
        { 26, 9, 100, MD4 },
        { 26, 0, 64, MD4_BARE },
        { 26, 0, 128, MD4_BARE },
        { 26, 0, 0, MD4_BARE },
        { 26, 0x0a0b0c0d, 60, MD4_BARE },
        { 26, 3, 124, MD4_BARE },
        { 26, 3, 64, MD4 },
        { 20, 0, 1024, MD4_BARE },
    };
    for (const auto& c : cases) {
        protocol_version = c.protocol;
        checksum_seed = c.seed;
        bytes block = pattern(c.len, (unsigned)c.len + 1);
        bytes fed = c.seed ? cat(block, le32((uint32_t)c.seed)) : block;
        unsigned char sum[SUM_LENGTH];
        get_checksum2(block.data(), (int32_t)block.size(), sum);
        std::string expected = c.expect == MD5 ? rfc_md5(fed)
            : c.expect == MD4                  ? rfc_md4(fed)
                                               : bare_md4(fed);
        EXPECT_EQ(hex(sum, SUM_LENGTH), expected)
            << "protocol " << c.protocol << " seed " << c.seed << " length " << c.len;
    }
}

// The buffer for seeded blocks grows; a shorter block after a longer one must
// not see the longer one's bytes.
TEST_F(ChecksumTest, BlockSumBufferReuse)
{
    protocol_version = 29;
    checksum_seed = 42;
    bytes longer = pattern(5000, 1), shorter = pattern(70, 2);
    unsigned char sum[SUM_LENGTH];
    get_checksum2(longer.data(), (int32_t)longer.size(), sum);
    EXPECT_EQ(hex(sum, SUM_LENGTH), rfc_md4(cat(longer, le32(42))));
    get_checksum2(shorter.data(), (int32_t)shorter.size(), sum);
    EXPECT_EQ(hex(sum, SUM_LENGTH), rfc_md4(cat(shorter, le32(42))));
}

TEST_F(ChecksumTest, BlockSumBufferThatCannotBeAllocatedIsOutOfMemory)
{
    protocol_version = 29;
    static const char dummy = 0;
    // A block of 1 GiB or more is refused by the array allocator before any
    // byte is read.
    EXPECT_EXIT(
        {
            unsigned char sum[SUM_LENGTH];
            get_checksum2(&dummy, 1 << 30, sum);
        },
        ::testing::ExitedWithCode(22), "ERROR: out of memory in get_checksum2 \\[client\\]\n");
}

// The running sum: feeds of many sizes, each protocol's seed placement.
// Expected: from 30 MD5 of the data alone; below 30 MD4 of the seed's 4
// bytes followed by the data (bare state below 27 when the total is a
// multiple of 64).
TEST_F(ChecksumTest, RunningSumByProtocol)
{
    enum kind { MD5, MD4, MD4_BARE };
    const struct {
        int protocol;
        int32_t seed;
        size_t len;
        std::vector<int32_t> feeds; // repeated until the data is used up
        kind expect;
    } cases[] = {
        { 31, 0x11223344, 1000, { 1000 }, MD5 },
        { 30, 77, 1000, { 1, 63, 64, 65, 0 }, MD5 },
        { 31, 0, 0, { 0 }, MD5 },
        { 29, 0x11223344, 1000, { 1000 }, MD4 },
        { 29, 0x11223344, 1000, { 1, 2, 59, 64, 128, 0, 3 }, MD4 },
        { 29, 0, 0, { 0 }, MD4 },
        { 29, 0, 60, { 60 }, MD4 },
        { 27, -1, 124, { 30, 31 }, MD4 },
        { 28, 5, 32768 * 3 + 11, { 32768 }, MD4 },
        { 26, 9, 100, { 7 }, MD4 },
        { 26, 9, 60, { 20, 40 }, MD4_BARE },
        { 26, 0, 124, { 124 }, MD4_BARE },
        { 26, 0, 0, { 0 }, MD4 },
        { 26, 3, 188, { 1, 63, 64 }, MD4_BARE },
    };
    for (const auto& c : cases) {
        protocol_version = c.protocol;
        bytes data = pattern(c.len, (unsigned)c.len + 5);
        sum_stream_begin(c.seed);
        size_t at = 0;
        for (size_t k = 0; at < data.size() || k == 0; k++) {
            int32_t n = c.feeds[k % c.feeds.size()];
            if ((size_t)n > data.size() - at)
                n = (int32_t)(data.size() - at);
            sum_stream_update(data.data() + at, n);
            at += n;
            if (k > 10000)
                break;
        }
        unsigned char sum[SUM_LENGTH];
        EXPECT_EQ(sum_stream_finish(sum), SUM_LENGTH);
        bytes fed = c.protocol >= 30 ? data : cat(le32((uint32_t)c.seed), data);
        std::string expected = c.expect == MD5 ? rfc_md5(fed)
            : c.expect == MD4                  ? rfc_md4(fed)
                                               : bare_md4(fed);
        EXPECT_EQ(hex(sum, SUM_LENGTH), expected)
            << "protocol " << c.protocol << " seed " << c.seed << " length " << c.len;
    }
}

// A new begin discards an unfinished running sum.
TEST_F(ChecksumTest, RunningSumBeginDiscardsEarlierState)
{
    protocol_version = 29;
    bytes junk = pattern(50, 1), data = pattern(10, 2);
    sum_stream_begin(1);
    sum_stream_update(junk.data(), (int32_t)junk.size());
    sum_stream_begin(0);
    sum_stream_update(data.data(), (int32_t)data.size());
    unsigned char sum[SUM_LENGTH];
    sum_stream_finish(sum);
    EXPECT_EQ(hex(sum, SUM_LENGTH), rfc_md4(cat(le32(0), data)));
}

// Feeds data in the repeating feed sizes (clamped at the end) to a running
// sum begun with the given expected size, and returns the sum in hex.
std::string stream_sum(int32_t seed, int64_t size, const bytes& data, const std::vector<int32_t>& feeds)
{
    sum_stream_begin_sized(seed, size);
    EXPECT_EQ(sum_stream_on_worker(), size >= SUM_WORKER_MIN_SIZE ? 1 : 0);
    size_t at = 0;
    for (size_t k = 0; at < data.size() || k < feeds.size(); k++) {
        int32_t n = feeds[k % feeds.size()];
        if ((size_t)n > data.size() - at)
            n = (int32_t)(data.size() - at);
        sum_stream_update(data.data() + at, n);
        at += n;
    }
    unsigned char sum[SUM_LENGTH];
    EXPECT_EQ(sum_stream_finish(sum), SUM_LENGTH);
    EXPECT_EQ(sum_stream_on_worker(), 0);
    return hex(sum, SUM_LENGTH);
}

// The helper thread's sum equals the one computed in place for the same feeds:
// empty and odd feeds, feeds larger than the helper's queue, data that wraps
// the queue many times, and every way the protocols feed MD4 and MD5.
TEST_F(ChecksumTest, RunningSumOnHelperThreadMatchesInPlace)
{
    const int32_t MIB = 1 << 20;
    struct {
        int protocol;
        int32_t seed;
        size_t len;
        std::vector<int32_t> feeds;
    } cases[] = {
        { 31, 0x11223344, 9 * (size_t)MIB + 17, { 32768, 0, 1, 32767, 65, 4093 } },
        { 30, 7, 3 * (size_t)MIB + 1, { 5 * MIB } }, // one feed of it all
        { 31, 0, 0, { 0 } },
        { 31, 0, 5, { 0, 2, 0, 3 } },
        { 29, 0x11223344, 6 * (size_t)MIB + 63, { 1, 63, 64, 0, 32769, 700 } },
        { 29, 0, 60, { 60 } },
        { 29, -1, 0, { 0 } },
        { 27, 5, 2 * (size_t)MIB + 7, { 8191, 3 } },
        { 26, 9, 2 * (size_t)MIB, { 64, 0, 4096 } }, // a multiple of 64: the bare MD4 state
        { 26, 3, 188, { 1, 63, 64 } },
        { 26, 0, 0, { 0 } },
    };
    for (const auto& c : cases) {
        protocol_version = c.protocol;
        bytes data = pattern(c.len, (unsigned)c.len + 11);
        std::string plain = stream_sum(c.seed, 0, data, c.feeds);
        std::string threaded = stream_sum(c.seed, SUM_WORKER_MIN_SIZE, data, c.feeds);
        EXPECT_EQ(threaded, plain) << "protocol " << c.protocol << " length " << c.len;
    }
    // One long-way check against the digest itself, so both paths cannot be wrong alike.
    protocol_version = 31;
    bytes data = pattern(5 * (size_t)MIB + 3, 4);
    EXPECT_EQ(stream_sum(0, SUM_WORKER_MIN_SIZE, data, { 40000, 1 }), rfc_md5(data));
}

// A begin while the helper still has queued data discards that stream: the
// next sum is unaffected by it, whichever way the next stream goes.
TEST_F(ChecksumTest, RunningSumBeginDiscardsHelperStream)
{
    for (int64_t next_size : { (int64_t)0, SUM_WORKER_MIN_SIZE }) {
        protocol_version = 29;
        bytes junk = pattern(3 << 20, 1), data = pattern(100000, 2);
        sum_stream_begin_sized(1, SUM_WORKER_MIN_SIZE);
        sum_stream_update(junk.data(), (int32_t)junk.size());
        sum_stream_update(junk.data(), 7);
        EXPECT_EQ(stream_sum(0, next_size, data, { 1000 }), rfc_md4(cat(le32(0), data)));
    }
}

// A child forked after the helper started has no helper thread; a large
// stream there must neither wait forever nor lose data.
TEST_F(ChecksumTest, RunningSumInForkedChildAfterHelperStarted)
{
    protocol_version = 31;
    bytes data = pattern(3 << 20, 8);
    std::string want = rfc_md5(data);
    ASSERT_EQ(stream_sum(0, SUM_WORKER_MIN_SIZE, data, { 32768 }), want);
    // Fork with a stream in flight on the helper, as an exit at any moment could find it.
    sum_stream_begin_sized(0, SUM_WORKER_MIN_SIZE);
    sum_stream_update(data.data(), (int32_t)data.size());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20); // a hang shows as a killed child, not a stuck test run
        std::string got = stream_sum(0, SUM_WORKER_MIN_SIZE, data, { 32768 });
        ssize_t w = write(fds[1], got.data(), got.size());
        _exit(w == (ssize_t)got.size() ? 0 : 1);
    }
    close(fds[1]);
    char buf[64] = {};
    ssize_t r = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(std::string(buf, r > 0 ? (size_t)r : 0), want);
    unsigned char sum[SUM_LENGTH];
    sum_stream_finish(sum);
    EXPECT_EQ(hex(sum, SUM_LENGTH), want);
}

class WholeFileTest : public ChecksumTest {
protected:
    void SetUp() override
    {
        ChecksumTest::SetUp();
        char tmpl[] = "/tmp/zelbo-cksum-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        unlink(path().c_str());
        rmdir(dir.c_str());
        ChecksumTest::TearDown();
    }
    std::string path() const { return dir + "/file"; }
    struct stat write_file(const bytes& content)
    {
        FILE* f = fopen(path().c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!content.empty())
            fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        struct stat st;
        EXPECT_EQ(stat(path().c_str(), &st), 0);
        return st;
    }
    std::string whole_file_sum(const struct stat& st)
    {
        unsigned char sum[SUM_LENGTH];
        checksum_whole_file(path().c_str(), &st, sum);
        return hex(sum, SUM_LENGTH);
    }
    std::string dir;
};

// The seed never enters the sum of a file on disk.
TEST_F(WholeFileTest, ByProtocolWithoutSeed)
{
    enum kind { MD5, MD4, MD4_BARE };
    const struct {
        int protocol;
        size_t len;
        kind expect;
    } cases[] = {
        { 31, 0, MD5 },
        { 31, 1, MD5 },
        { 30, 300000 + 37, MD5 },
        { 30, 262144 * 2, MD5 },
        { 29, 0, MD4 },
        { 29, 100, MD4 },
        { 29, 300000 + 37, MD4 },
        { 27, 128, MD4 },
        { 26, 0, MD4_BARE },
        { 26, 128, MD4_BARE },
        { 26, 262144 + 64, MD4_BARE },
        { 26, 300000 + 37, MD4 },
    };
    for (const auto& c : cases) {
        protocol_version = c.protocol;
        checksum_seed = 0x5eed5eed;
        bytes content = pattern(c.len, (unsigned)c.len);
        struct stat st = write_file(content);
        std::string expected = c.expect == MD5 ? rfc_md5(content)
            : c.expect == MD4                  ? rfc_md4(content)
                                               : bare_md4(content);
        EXPECT_EQ(whole_file_sum(st), expected) << "protocol " << c.protocol << " length " << c.len;
    }
}

TEST_F(WholeFileTest, EmptyFileBelowProtocol27IsTheInitialState)
{
    protocol_version = 26;
    struct stat st = write_file({});
    EXPECT_EQ(whole_file_sum(st), "0123456789abcdeffedcba9876543210");
}

TEST_F(WholeFileTest, UnopenableFileGivesZeros)
{
    struct stat st = write_file(pattern(10, 1));
    unlink(path().c_str());
    EXPECT_EQ(whole_file_sum(st), std::string(32, '0'));
}

// The size comes from the status given, not from the file.
TEST_F(WholeFileTest, SumCoversTheRecordedSize)
{
    bytes content = pattern(1000, 4);
    struct stat st = write_file(content);
    st.st_size = 700;
    EXPECT_EQ(whole_file_sum(st), rfc_md5(bytes(content.begin(), content.begin() + 700)));
    // A file that is shorter than recorded is summed with zeros for the rest.
    st.st_size = 1200;
    EXPECT_EQ(whole_file_sum(st), rfc_md5(cat(content, bytes(200, 0))));
}

} // namespace

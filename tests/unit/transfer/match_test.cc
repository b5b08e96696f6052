// Block matching: token streams produced for a source against a basis's block
// sums, decoded from the plain stream and rebuilt against the basis, plus the
// matcher's calls as seen by a recording token writer.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/stats.h"
#include "protocol/protocol_test_util.h"
#include "runtime/checksum.h"
#include "runtime/filemap.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "support/unit_support.h"
#include "transfer/match.h"
#include "transfer/token.h"

namespace {

struct sum_set {
    block_sum_header head {};
    std::vector<block_sum> blocks;
};

sum_set make_sums(const std::string& basis, int32_t blength, int32_t s2length = 16)
{
    sum_set s;
    for (size_t off = 0; off < basis.size(); off += (size_t)blength) {
        block_sum b {};
        b.offset = (int64_t)off;
        b.len = (int32_t)std::min<size_t>((size_t)blength, basis.size() - off);
        b.sum1 = get_rolling_checksum(basis.data() + off, b.len);
        get_checksum2(basis.data() + off, b.len, b.sum2);
        s.blocks.push_back(b);
    }
    s.head.count = (int32_t)s.blocks.size();
    s.head.blength = blength;
    s.head.s2length = s2length;
    s.head.rem = (int32_t)(basis.size() % (size_t)blength);
    s.head.flength = (int64_t)basis.size();
    s.head.sums = s.blocks.empty() ? nullptr : s.blocks.data();
    return s;
}

std::string sum_of(const std::string& data)
{
    unsigned char sum[SUM_LENGTH];
    sum_stream_begin(checksum_seed);
    sum_stream_update(data.data(), (int32_t)data.size());
    sum_stream_finish(sum);
    return std::string((const char*)sum, SUM_LENGTH);
}

struct stream_item {
    int32_t token; // >= 0 block, -1 literal
    std::string literal;
};

struct match_result {
    std::vector<stream_item> items;
    std::string rebuilt; // source as the receiver rebuilds it from the basis
    std::string file_sum;
    int64_t literal = 0;
};

class Match : public ::testing::Test {
protected:
    char dir[64] = "/tmp/match_test.XXXXXX";
    void SetUp() override
    {
        reset_all_globals();
        reset_match_state();
        reset_token_state();
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override
    {
        reset_match_state();
        reset_token_state();
        remove_tree(dir);
        reset_all_globals();
    }

    // Runs match_sums on source and decodes the plain stream it wrote.
    match_result run(const std::string& source, sum_set& s, const std::string& basis,
        void (*before_match)(int src_fd) = nullptr)
    {
        std::string src_path = std::string(dir) + "/src";
        std::string out_path = std::string(dir) + "/out";
        write_file(src_path, source);
        int fd = open(src_path.c_str(), O_RDWR);
        int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_GE(out, 0);
        int32_t read_size = std::max(3 * s.head.blength, 262144);
        file_map* map
            = source.empty() ? nullptr : map_file(fd, (int64_t)source.size(), read_size, s.head.blength);
        if (before_match)
            before_match(fd);
        int64_t literal_before = stats.literal_bytes;
        match_sums(out, &s.head, map, (int64_t)source.size());
        if (map)
            release_file_map(map);
        close(fd);
        close(out);

        match_result r;
        r.literal = stats.literal_bytes - literal_before;
        std::string wire = read_file(out_path);
        if (match_token_writer != send_token) {
            r.file_sum = wire; // a recorder wrote the tokens elsewhere
            return r;
        }
        size_t pos = 0;
        auto get32 = [&]() {
            EXPECT_LE(pos + 4, wire.size());
            uint32_t v = (uint8_t)wire[pos] | (uint8_t)wire[pos + 1] << 8 | (uint8_t)wire[pos + 2] << 16
                | (uint32_t)(uint8_t)wire[pos + 3] << 24;
            pos += 4;
            return (int32_t)v;
        };
        for (;;) {
            int32_t t = get32();
            if (t == 0)
                break;
            if (t > 0) {
                EXPECT_LE(t, 32768);
                r.items.push_back({ -1, wire.substr(pos, (size_t)t) });
                r.rebuilt += wire.substr(pos, (size_t)t);
                pos += (size_t)t;
            } else {
                int32_t i = -(t + 1);
                r.items.push_back({ i, "" });
                const block_sum& b = s.blocks.at((size_t)i);
                r.rebuilt += basis.substr((size_t)b.offset, (size_t)b.len);
            }
        }
        r.file_sum = wire.substr(pos);
        return r;
    }
};

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 23);
    }
    return s;
}

std::vector<int32_t> block_tokens(const match_result& r)
{
    std::vector<int32_t> v;
    for (const auto& it : r.items)
        if (it.token >= 0)
            v.push_back(it.token);
    return v;
}

TEST_F(Match, IdenticalSourceSendsEveryBlockInOrder)
{
    // Every block has the same content, so each bucket's chain is headed by
    // the highest index; the preferred-block rule still picks the next block.
    std::string basis(700 * 6, 'a');
    sum_set s = make_sums(basis, 700);
    match_result r = run(basis, s, basis);
    EXPECT_EQ(block_tokens(r), (std::vector<int32_t> { 0, 1, 2, 3, 4, 5 }));
    EXPECT_EQ(r.items.size(), 6u);
    EXPECT_EQ(r.literal, 0);
    EXPECT_EQ(stats.matched_bytes, 4200);
    EXPECT_EQ(r.file_sum, sum_of(basis));
}

TEST_F(Match, ChainsListBlocksFromHighestIndex)
{
    std::string basis(500 * 4, 'z');
    sum_set s = make_sums(basis, 500);
    build_hash_table(&s.head);
    uint32_t sum = s.blocks[0].sum1;
    EXPECT_EQ(match_table_head(((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF), 3);
    EXPECT_EQ(s.blocks[3].chain, 2);
    EXPECT_EQ(s.blocks[2].chain, 1);
    EXPECT_EQ(s.blocks[1].chain, 0);
    EXPECT_EQ(s.blocks[0].chain, -1);
}

TEST_F(Match, TableSizeFloorAndReuse)
{
    const struct {
        int32_t count;
        int32_t allocated;
    } steps[] = {
        { 10, 65536 },
        { 100000, 125011 }, // (100000 / 8) * 10 + 11
        { 90000, 125011 }, // 112511 is not 16384 below: kept
        { 80000, 100011 }, // far enough below: reallocated
        { 1, 65536 },
    };
    for (const auto& st : steps) {
        std::vector<block_sum> blocks((size_t)st.count);
        block_sum_header h {};
        h.count = st.count;
        h.blength = 700;
        h.sums = blocks.data();
        build_hash_table(&h);
        EXPECT_EQ(match_table_size(), st.allocated) << st.count;
    }
}

TEST_F(Match, EditsAreRebuiltWithOnlyTheirBytesAsLiteral)
{
    const std::string basis = pattern(20000, 1);
    struct edit_case {
        const char* name;
        std::string source;
        int64_t max_literal;
    };
    std::string changed = basis;
    changed[5000] ^= 0x55;
    std::string inserted = basis.substr(0, 7000) + "INSERTED" + basis.substr(7000);
    std::string deleted = basis.substr(0, 3000) + basis.substr(3100);
    std::string grown = basis + pattern(1234, 2);
    std::string shrunk = basis.substr(0, 15000);
    const edit_case cases[] = {
        { "changed", changed, 1000 },
        { "inserted", inserted, 1000 + 8 },
        { "deleted", deleted, 1000 },
        { "grown", grown, 1234 + 1000 },
        { "shrunk", shrunk, 1000 },
        { "unrelated", pattern(9000, 3), 9000 },
        { "one byte", "x", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sum_set s = make_sums(basis, 1000);
        match_result r = run(c.source, s, basis);
        EXPECT_EQ(r.rebuilt, c.source);
        EXPECT_LE(r.literal, c.max_literal);
        EXPECT_EQ(r.file_sum, sum_of(c.source));
    }
}

// Bytes with the high bit set must slide exactly as the block sums were
// computed (signed 8-bit values), or a block at an unaligned offset is missed.
TEST_F(Match, HighBitBytesMatchAtUnalignedOffsets)
{
    std::string block;
    for (int i = 0; i < 512; i++)
        block += (char)(0x80 + (i * 7) % 128);
    std::string basis = block + pattern(512, 9);
    sum_set s = make_sums(basis, 512);
    std::string source = "\xff\xfe\x81" + block;
    match_result r = run(source, s, basis);
    EXPECT_EQ(block_tokens(r), (std::vector<int32_t> { 0 }));
    EXPECT_EQ(r.literal, 3);
    EXPECT_EQ(r.rebuilt, source);
}

TEST_F(Match, ShortLastBlockMatchesOnlyAtTheEnd)
{
    std::string basis = pattern(1000, 4) + "tail-of-file"; // rem 12
    sum_set s = make_sums(basis, 1000);
    ASSERT_EQ(s.head.rem, 12);
    // The short block's bytes in the middle of the source are not a match;
    // at the end they are.
    std::string source = "tail-of-file" + pattern(2000, 5) + "tail-of-file";
    match_result r = run(source, s, basis);
    EXPECT_EQ(block_tokens(r), (std::vector<int32_t> { 1 }));
    EXPECT_EQ(r.literal, (int64_t)source.size() - 12);
    EXPECT_EQ(r.rebuilt, source);
}

TEST_F(Match, NoSumsSendsLiteralRunsAndEmptyFileOnlyTheEnd)
{
    std::string source = pattern(100000, 6);
    sum_set none = make_sums("", 700);
    match_result r = run(source, none, "");
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ(r.items[0].literal.size(), 32768u);
    EXPECT_EQ(r.items[3].literal.size(), 100000u - 3 * 32768u);
    EXPECT_EQ(r.rebuilt, source);
    EXPECT_EQ(r.file_sum, sum_of(source));

    sum_set s = make_sums(pattern(3000, 7), 700);
    match_result e = run("", s, "");
    EXPECT_TRUE(e.items.empty());
    EXPECT_EQ(e.file_sum, sum_of(""));
}

struct recorded_call {
    int32_t token;
    int64_t offset;
    int32_t n, toklen;
};
std::vector<recorded_call> calls;

void record_token(int, int32_t token, file_map*, int64_t offset, int32_t n, int32_t toklen)
{
    calls.push_back({ token, offset, n, toklen });
}

// New data without a match goes out whenever the backlog reaches one block
// plus 32768 bytes, so the read window never has to reach further back.
TEST_F(Match, LiteralFlushBound)
{
    const int32_t blength = 2000;
    std::string basis = pattern(10 * blength, 8);
    std::string source = pattern(200000, 10);
    sum_set s = make_sums(basis, blength);
    calls.clear();
    match_token_writer = record_token;
    run(source, s, basis);
    ASSERT_GE(calls.size(), 2u);
    int64_t sent = 0;
    for (size_t j = 0; j + 1 < calls.size(); j++) {
        EXPECT_EQ(calls[j].token, -2);
        EXPECT_EQ(calls[j].offset, sent);
        EXPECT_EQ(calls[j].n, 32768) << j; // flushed at offset - blength
        sent += calls[j].n;
    }
    EXPECT_EQ(calls.back().token, -1);
    EXPECT_EQ(sent + calls.back().n, 200000);
    // The last flush happens only while more than 32768 bytes of search remain.
    EXPECT_GT(calls.back().n, 0);
}

TEST_F(Match, InPlaceUsesEarlierBlocksOnlyAtTheirOwnOffset)
{
    const int32_t blength = 600;
    std::string a = pattern(blength, 11), b = pattern(blength, 12), c = pattern(blength, 13);
    std::string basis = a + b + c;
    std::string source = b + c + a;

    sum_set plain = make_sums(basis, blength);
    match_result r = run(source, plain, basis);
    EXPECT_EQ(block_tokens(r), (std::vector<int32_t> { 1, 2, 0 }));

    // In place, block 0 has been overwritten by the time the source reaches it.
    sum_set s = make_sums(basis, blength);
    basis_updated_in_place = 1;
    r = run(source, s, basis);
    EXPECT_EQ(block_tokens(r), (std::vector<int32_t> { 1, 2 }));
    EXPECT_EQ(r.literal, blength);
    EXPECT_EQ(r.rebuilt, source);

    // Matched at their own offsets they are marked and stay usable.
    sum_set same = make_sums(basis, blength);
    r = run(basis, same, basis);
    EXPECT_EQ(block_tokens(r), (std::vector<int32_t> { 0, 1, 2 }));
    for (const auto& blk : same.blocks)
        EXPECT_TRUE(blk.flags & BLOCK_SAME_OFFSET);
}

// A run of zeros found before its aligned block is matched at the aligned
// offset in place, so the receiver can skip it by seeking.
TEST_F(Match, InPlaceZeroRunMovesToTheAlignedBlock)
{
    const int32_t blength = 512;
    std::string basis = pattern(blength, 14) + std::string(blength, '\0') + pattern(blength, 15);
    std::string source = pattern(100, 16) + basis.substr(100);
    sum_set s = make_sums(basis, blength);
    basis_updated_in_place = 1;
    calls.clear();
    match_token_writer = record_token;
    run(source, s, basis);
    bool found = false;
    for (const auto& call : calls)
        if (call.token == 1) {
            EXPECT_EQ(call.offset + call.n, blength) << "block 1 matched at its own offset";
            found = true;
        }
    EXPECT_TRUE(found);
    EXPECT_TRUE(s.blocks[1].flags & BLOCK_SAME_OFFSET);
}

TEST_F(Match, AppendSendsOnlyTheTail)
{
    std::string old_part = pattern(5000, 17);
    std::string source = old_part + pattern(3000, 18);
    for (int mode : { 1, 2 }) {
        SCOPED_TRACE(mode);
        append_mode = mode;
        sum_set s = make_sums(old_part, 700);
        match_result r = run(source, s, old_part);
        EXPECT_EQ(r.literal, 3000);
        EXPECT_EQ(r.rebuilt, source.substr(5000));
        // With verification the checksum covers the whole file, else only
        // what was sent.
        EXPECT_EQ(r.file_sum, sum_of(mode == 2 ? source : source.substr(5000)));
    }
}

// A source now shorter than the receiver's copy sends nothing (never a
// negative length); the checksum then fails on the receiving side.
TEST_F(Match, AppendToShorterSourceSendsNothing)
{
    std::string old_part = pattern(5000, 19);
    std::string source = old_part.substr(0, 2000);
    append_mode = 2;
    sum_set s = make_sums(old_part, 700);
    calls.clear();
    match_token_writer = record_token;
    run(source, s, old_part);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].token, -1);
    EXPECT_EQ(calls[0].n, 0);
    EXPECT_EQ(stats.literal_bytes, 0);
}

// A read error while mapping the source makes the sent checksum one that
// cannot match, so the receiver's check fails.
TEST_F(Match, ReadErrorSpoilsTheChecksum)
{
    std::string basis = pattern(4000, 20);
    sum_set s = make_sums(basis, 700);
    match_result r = run(basis, s, basis, [](int fd) { EXPECT_EQ(ftruncate(fd, 1000), 0); });
    EXPECT_EQ(r.file_sum, std::string(16, '\0'));
}

TEST_F(Match, ShortStrongSumsStillRebuild)
{
    protocol_version = 26; // MD4 block sums, cut to 2 bytes
    std::string basis = pattern(30000, 21);
    std::string source = basis.substr(0, 10000) + "xyz" + basis.substr(10000);
    sum_set s = make_sums(basis, 1000, 2);
    match_result r = run(source, s, basis);
    EXPECT_EQ(r.rebuilt, source);
    EXPECT_LE(r.literal, 1003);
}

} // namespace

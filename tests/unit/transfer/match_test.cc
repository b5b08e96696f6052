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
#include "settings/output_words.h"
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
    bool operator==(const recorded_call&) const = default;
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

// The block choice as a plain walk over every block from the highest index
// down: the highest-index block whose weak sum, length and strong sum agree
// with the window (in place: one not yet overwritten), then in place the
// aligned block, then the preferred next block. The calls it returns are those
// the token writer must see.
std::vector<recorded_call> reference_calls(
    const std::string& src, std::vector<block_sum> sums, int32_t blength, int32_t s2length, bool in_place)
{
    std::vector<recorded_call> out;
    const int64_t len = (int64_t)src.size();
    const int32_t count = (int32_t)sums.size();
    const char* data = src.data();
    int64_t last_match = 0;
    auto emit = [&](int64_t offset, int32_t token) {
        int32_t toklen = token >= 0 ? sums[(size_t)token].len : 0;
        out.push_back({ token, last_match, (int32_t)(offset - last_match), toklen });
        last_match = token >= 0 ? offset + toklen : offset;
    };
    auto roll = [&](int64_t at, int32_t n, uint32_t* s1, uint32_t* s2) {
        uint32_t v = get_rolling_checksum(data + at, n);
        *s1 = v & 0xFFFF;
        *s2 = v >> 16;
    };
    int32_t k = (int32_t)std::min<int64_t>(len, blength);
    uint32_t s1, s2;
    roll(0, k, &s1, &s2);
    unsigned char sum2[SUM_LENGTH];
    int32_t want_i = 0, aligned_i = 0;
    int64_t aligned_offset = 0, offset = 0;
    const int64_t end = len + 1 - sums.back().len;
    do {
        uint32_t sum = (s1 & 0xFFFF) | (s2 << 16);
        const int32_t l = (int32_t)std::min<int64_t>(blength, len - offset);
        bool summed = false;
        for (int32_t i = count - 1; i >= 0; i--) {
            const block_sum* b = &sums[(size_t)i];
            if (in_place && b->offset < offset && !(b->flags & BLOCK_SAME_OFFSET))
                continue;
            if (b->sum1 != sum || b->len != l)
                continue;
            if (!summed)
                get_checksum2(data + offset, l, sum2);
            summed = true;
            if (memcmp(sum2, b->sum2, (size_t)s2length) != 0)
                continue;
            if (in_place) {
                while (aligned_offset < offset) {
                    aligned_offset += blength;
                    aligned_i++;
                }
                if ((offset == aligned_offset || (sum == 0 && l == blength && aligned_offset + l <= len))
                    && aligned_i < count) {
                    const block_sum* a = &sums[(size_t)aligned_i];
                    bool usable = i == aligned_i
                        || (sum == a->sum1 && l == a->len && memcmp(sum2, a->sum2, (size_t)s2length) == 0);
                    if (usable)
                        i = aligned_i;
                    if (usable && offset != aligned_offset) {
                        sum = get_rolling_checksum(data + aligned_offset, l);
                        usable = sum == sums[(size_t)i].sum1;
                        if (usable) {
                            get_checksum2(data + aligned_offset, l, sum2);
                            usable = memcmp(sum2, sums[(size_t)i].sum2, (size_t)s2length) == 0;
                        }
                        if (usable)
                            offset = aligned_offset;
                    }
                    if (usable) {
                        sums[(size_t)i].flags |= BLOCK_SAME_OFFSET;
                        want_i = i;
                    }
                }
            }
            if (i != want_i && want_i < count) {
                const block_sum* w = &sums[(size_t)want_i];
                if ((!in_place || w->offset >= offset || (w->flags & BLOCK_SAME_OFFSET)) && sum == w->sum1
                    && memcmp(sum2, w->sum2, (size_t)s2length) == 0)
                    i = want_i;
            }
            want_i = i + 1;
            emit(offset, i);
            offset += sums[(size_t)i].len - 1;
            k = (int32_t)std::min<int64_t>(blength, len - offset);
            roll(offset, k, &s1, &s2);
            break;
        }
        int64_t backlog = std::max<int64_t>(0, offset - last_match);
        int32_t b0 = (signed char)data[offset];
        s1 -= (uint32_t)b0;
        s2 -= (uint32_t)k * (uint32_t)b0;
        if (offset + k < len) {
            s1 += (uint32_t)(int32_t)(signed char)data[offset + k];
            s2 += s1;
        } else {
            k--;
        }
        if (backlog >= blength + 32768 && end - offset > 32768)
            emit(offset - blength, -2);
    } while (++offset < end);
    emit(len, -1);
    return out;
}

// Bytes drawn from a small alphabet, so that weak sums (and short strong
// sums) collide often.
std::string small_alphabet(size_t n, unsigned seed, int letters)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)((x >> 16) % (uint32_t)letters);
    }
    return s;
}

// A block that carries the weak sum of `like` and a strong sum nothing has.
block_sum decoy(const block_sum& like, unsigned char tag)
{
    block_sum b = like;
    memset(b.sum2, 0, sizeof b.sum2);
    b.sum2[0] = tag;
    b.sum2[1] = 0xA5;
    b.sum2[15] = (unsigned char)~tag;
    return b;
}

// Sums whose last blocks repeat the weak sums of earlier ones with strong sums
// that nothing has.
sum_set with_decoys(const std::string& basis, int32_t blength, int copies)
{
    sum_set s = make_sums(basis, blength);
    std::vector<block_sum> real = s.blocks;
    // The decoys go before the short last block, which must stay last.
    block_sum last = real.back();
    s.blocks.pop_back();
    for (int c = 0; c < copies; c++)
        for (size_t j = 0; j + 1 < real.size(); j++)
            s.blocks.push_back(decoy(real[j], (unsigned char)(c * 31 + j)));
    s.blocks.push_back(last);
    int64_t off = 0;
    for (auto& b : s.blocks) {
        b.offset = off;
        off += b.len;
    }
    s.head.count = (int32_t)s.blocks.size();
    s.head.flength = off;
    s.head.sums = s.blocks.data();
    return s;
}

TEST_F(Match, ChosenBlocksFollowTheHighestIndexAndPreferredBlockRule)
{
    const std::string a = pattern(500, 31), b = pattern(500, 32), c = pattern(500, 33);
    const std::string zeros(3000, '\0');
    struct choice_case {
        const char* name;
        std::string basis;
        std::string source;
        int32_t blength;
        int32_t s2length;
        int decoy_copies; // sets of blocks with equal weak sums and other strong sums
    };
    std::string periodic;
    for (int j = 0; j < 400; j++)
        periodic += "\x01\xff\x01\x7f";
    const choice_case cases[] = {
        { "duplicate blocks", a + b + a + b + c, b + a + b + a + a + c + b, 500, 16, 0 },
        { "duplicates behind a decoy", a + b + a + b + c, a + b + c + a + b, 500, 16, 3 },
        { "identical blocks take the next one", zeros, zeros + "x" + zeros.substr(0, 1700), 500, 16, 0 },
        { "identical blocks with decoys", zeros, zeros.substr(0, 1250) + "y" + zeros, 500, 16, 2 },
        { "zero run before its block", a + std::string(500, '\0') + b,
            a.substr(0, 100) + std::string(900, '\0') + b, 500, 16, 1 },
        { "short strong sums collide", small_alphabet(6000, 1, 2), small_alphabet(6000, 2, 2), 16, 1, 1 },
        { "weak sums collide", small_alphabet(4000, 3, 3),
            small_alphabet(3000, 3, 3) + small_alphabet(1000, 4, 3), 8, 2, 2 },
        { "short last block", a + b + "tail", "tail" + b + a + b + "tail", 500, 16, 1 },
        { "periodic data", periodic.substr(0, 1203), periodic.substr(2, 1500), 100, 16, 4 },
        { "literal flush between matches", a + b, a + pattern(70000, 34) + b + a, 500, 16, 1 },
    };
    for (const auto& cs : cases) {
        for (bool in_place : { false, true }) {
            SCOPED_TRACE(std::string(cs.name) + (in_place ? " in place" : ""));
            sum_set s = cs.decoy_copies ? with_decoys(cs.basis, cs.blength, cs.decoy_copies)
                                        : make_sums(cs.basis, cs.blength);
            s.head.s2length = cs.s2length;
            std::vector<recorded_call> want
                = reference_calls(cs.source, s.blocks, cs.blength, cs.s2length, in_place);
            reset_match_state();
            basis_updated_in_place = in_place;
            calls.clear();
            match_token_writer = record_token;
            run(cs.source, s, cs.basis);
            EXPECT_EQ(calls, want);
            match_token_writer = send_token;
        }
    }
}

int64_t positions(int64_t len, int32_t last_len)
{
    return len + 1 - last_len;
}

// A receiver that lists many blocks of one weak sum, or many weak sums that
// share a bucket of the table, with strong sums that match nothing: each
// position still costs a few probes, and the window's strong sum is not
// computed again for a window equal to one that matched nothing.
TEST_F(Match, CraftedSumsCostBoundedWorkPerPosition)
{
    const std::string zeros(256 * 1024, '\0');
    std::string periodic;
    for (size_t j = 0; j < 256 * 1024 / 16; j++)
        periodic += std::string("0123456789abcdef");
    const uint32_t zero_sum = get_rolling_checksum(zeros.data(), 700);
    struct attack_case {
        const char* name;
        const std::string* source;
        int32_t blocks;
        int weak_sums; // distinct weak sums: those of the source's windows, or crafted ones
        bool same_bucket; // crafted weak sums that share the zero window's bucket
        int32_t s2length;
        bool in_place;
    };
    const attack_case cases[] = {
        { "one block", &zeros, 1, 1, false, 16, false },
        { "3000 blocks of one weak sum", &zeros, 3000, 1, false, 16, false },
        { "3000 blocks, short strong sums", &zeros, 3000, 1, false, 2, false },
        { "3000 blocks in place", &zeros, 3000, 1, false, 16, true },
        { "3000 weak sums in one bucket", &zeros, 3000, 3000, true, 16, false },
        { "every phase of periodic data", &periodic, 3200, 16, false, 16, false },
    };
    for (const auto& ac : cases) {
        SCOPED_TRACE(ac.name);
        const std::string& src = *ac.source;
        sum_set s;
        for (int32_t j = 0; j < ac.blocks; j++) {
            block_sum b {};
            b.offset = (int64_t)j * 700;
            b.len = 700;
            int w = j % ac.weak_sums;
            if (ac.same_bucket) {
                // (s1 + s2) & 0xFFFF is the zero window's bucket 0.
                uint32_t s1v = (uint32_t)w * 7;
                b.sum1 = w == 0 ? zero_sum : (s1v | ((0x10000 - s1v) & 0xFFFF) << 16);
            } else {
                b.sum1 = get_rolling_checksum(src.data() + w, 700);
            }
            for (int q = 0; q < 16; q++)
                b.sum2[q] = (unsigned char)(j * 131 + q * 17 + 1);
            s.blocks.push_back(b);
        }
        s.head.count = ac.blocks;
        s.head.blength = 700;
        s.head.s2length = ac.s2length;
        s.head.flength = (int64_t)ac.blocks * 700;
        s.head.sums = s.blocks.data();
        // No crafted strong sum may be the real one.
        unsigned char real[SUM_LENGTH];
        for (int w = 0; w < 16; w++) {
            get_checksum2(src.data() + w, 700, real);
            for (auto& b : s.blocks)
                ASSERT_NE(memcmp(b.sum2, real, (size_t)ac.s2length), 0);
        }
        reset_match_state();
        basis_updated_in_place = ac.in_place;
        match_result r = run(src, s, "");
        EXPECT_EQ(r.rebuilt, src);
        EXPECT_EQ(r.literal, (int64_t)src.size());
        const int64_t n = positions((int64_t)src.size(), 700);
        match_work w = match_work_totals();
        // One strong sum per distinct window (and window length at the end),
        // not one per position.
        EXPECT_LE(w.strong_sums, 4 * ac.weak_sums + 64) << n;
        EXPECT_LE(w.bytes, 3 * n + 700 * w.strong_sums);
        EXPECT_LE(w.probes, 8 * n);
    }
}

// The statistics count past 2^31: every position of 1 MiB of zeros against
// 3000 blocks of their weak sum is 3000 false alarms.
TEST_F(Match, FalseAlarmsCountInSixtyFourBits)
{
    const std::string zeros(1 << 20, '\0');
    sum_set s;
    for (int32_t j = 0; j < 3000; j++) {
        block_sum b {};
        b.offset = (int64_t)j * 700;
        b.len = 700;
        b.sum1 = get_rolling_checksum(zeros.data(), 700);
        b.sum2[0] = (unsigned char)(j + 1);
        b.sum2[1] = (unsigned char)(j >> 8);
        s.blocks.push_back(b);
    }
    s.head.count = 3000;
    s.head.blength = 700;
    s.head.s2length = 16;
    s.head.sums = s.blocks.data();
    debug_levels[DEBUG_DELTASUM] = 2;
    child_result c = run_in_child([&] {
        run(zeros, s, "");
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    });
    const int64_t n = positions(1 << 20, 700);
    std::string want
        = "false_alarms=" + std::to_string(n * 3000) + " hash_hits=" + std::to_string(n) + " matches=0";
    EXPECT_NE((c.out + c.err).find(want), std::string::npos) << c.out << c.err;
}

} // namespace

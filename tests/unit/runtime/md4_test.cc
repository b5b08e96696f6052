#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "md4_reference.h"
#include "runtime/md4.h"
#include "settings/protocol_state.h"

namespace {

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
std::string hex(const std::vector<unsigned char>& v)
{
    return hex(v.data(), v.size());
}

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)(seed + i * 151 + (i >> 3) * 7);
    return v;
}

// Our MD4 with RFC feeding: whole pieces, then one final feed of the rest.
std::string md4_rfc(const std::vector<unsigned char>& msg)
{
    md4_context ctx;
    md4_init(&ctx);
    size_t whole = msg.size() & ~(size_t)63;
    if (whole) // an empty feed would finish the digest
        md4_feed(&ctx, msg.data(), whole);
    md4_feed(&ctx, msg.data() + whole, msg.size() - whole);
    unsigned char out[16];
    md4_digest(&ctx, out);
    return hex(out, 16);
}

class Md4Test : public ::testing::Test {
protected:
    void SetUp() override { protocol_version = 31; }
    void TearDown() override { reset_protocol_state(); }
};

// The published vectors of RFC 1320, checked on our code and on the
// reference used by the other tests.
TEST_F(Md4Test, Rfc1320Vectors)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        { "", "31d6cfe0d16ae931b73c59d7e0c089c0" },
        { "a", "bde52cb31de33e46245e05fbdbd6fb24" },
        { "abc", "a448017aaf21d8525fc10ae87aa6729d" },
        { "message digest", "d9130a8164549fe818874806e1c7014b" },
        { "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "043f8582f241db351ce627e153e7f0e4" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "e33b4ddc9c38f2199c3e7b164fcc0536" },
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::vector<unsigned char> msg(text.begin(), text.end());
        EXPECT_EQ(md4_rfc(msg), c.digest) << '"' << text << '"';
        EXPECT_EQ(hex(md4_reference::digest(msg)), c.digest) << '"' << text << '"';
    }
}

TEST_F(Md4Test, InitThenDigestIsTheInitialState)
{
    md4_context ctx;
    md4_init(&ctx);
    unsigned char out[16];
    md4_digest(&ctx, out);
    EXPECT_EQ(hex(out, 16), "0123456789abcdeffedcba9876543210");
    EXPECT_EQ(md4_active, &ctx);
}

// The feeding rules of the older protocols. Each case feeds `feeds` byte
// counts of one message in order (0 is an empty feed) and compares with a
// digest derived from the reference: either RFC MD4 of the message, or the
// bare chaining state after its whole blocks, or a hand-built padding.
TEST_F(Md4Test, ProtocolFeedingCases)
{
    using md4_reference::state;
    struct feed_case {
        const char* name;
        int protocol;
        size_t length;
        std::vector<size_t> feeds;
        uint32_t preset_bits_hi; // message bits already counted above 2^32
        std::function<std::string(const std::vector<unsigned char>&)> expected;
    };
    auto rfc = [](const std::vector<unsigned char>& m) { return hex(md4_reference::digest(m)); };
    auto bare = [](const std::vector<unsigned char>& m) {
        return hex(md4_reference::state_bytes(md4_reference::unpadded(m)));
    };
    // The tail padded by hand, for a message that claims 2^32 more bits than
    // it holds (as if 512 MiB had gone before); `high` says whether the
    // padding carries the high count word.
    auto long_message = [](bool high) {
        return [high](const std::vector<unsigned char>& m) {
            state st;
            uint64_t bits = ((uint64_t)1 << 32) + (uint64_t)m.size() * 8;
            std::vector<unsigned char> pad = md4_reference::padding_blocks(m.data(), m.size(), bits, high);
            for (size_t i = 0; i < pad.size(); i += 64)
                md4_reference::compress(st, pad.data() + i);
            return hex(md4_reference::state_bytes(st));
        };
    };
    const feed_case cases[] = {
        { "100 bytes in one feed is RFC MD4", 31, 100, { 100 }, 0, rfc },
        { "100 bytes in one feed at protocol 26 is RFC MD4", 26, 100, { 100 }, 0, rfc },
        { "64 bytes without a final feed is the bare state", 31, 64, { 64 }, 0, bare },
        { "64 bytes and an empty feed is RFC MD4", 31, 64, { 64, 0 }, 0, rfc },
        { "128 bytes in one feed leaves the digest open", 31, 128, { 128 }, 0, bare },
        { "whole pieces fed one by one, then the tail", 31, 200, { 64, 64, 64, 8 }, 0, rfc },
        { "an empty message is finished by an empty feed", 31, 0, { 0 }, 0, rfc },
        { "a tail of 60 bytes at protocol 26 pads two blocks", 26, 60, { 60 }, 0, rfc },
        { "a tail of 55 bytes pads one block", 26, 55, { 55 }, 0, rfc },
        { "a tail of 56 bytes pads two blocks", 27, 56, { 56 }, 0, rfc },
        { "protocol 27 puts the high count word after a short tail", 27, 10, { 10 }, 1, long_message(true) },
        { "protocol 26 leaves the high count word out", 26, 10, { 10 }, 1, long_message(false) },
        { "protocol 26, a 60-byte tail: two blocks, no high word", 26, 60, { 60 }, 1, long_message(false) },
        { "protocol 31, a 60-byte tail: two blocks with the high word", 31, 60, { 60 }, 1,
            long_message(true) },
    };
    for (const auto& c : cases) {
        protocol_version = c.protocol;
        std::vector<unsigned char> msg = pattern(c.length, (unsigned)c.length);
        md4_context ctx;
        md4_init(&ctx);
        ctx.bits_hi = c.preset_bits_hi;
        size_t at = 0;
        for (size_t n : c.feeds) {
            md4_feed(&ctx, msg.data() + at, n);
            at += n;
        }
        ASSERT_EQ(at, c.length) << c.name;
        unsigned char out[16];
        md4_digest(&ctx, out);
        EXPECT_EQ(hex(out, 16), c.expected(msg)) << c.name;
    }
}

TEST_F(Md4Test, LongMessagesMatchTheReference)
{
    for (size_t n : { 1000u, 4096u, 65536u + 17, 1000003u }) {
        std::vector<unsigned char> msg = pattern(n, 3);
        EXPECT_EQ(md4_rfc(msg), hex(md4_reference::digest(msg))) << n;
    }
}

TEST_F(Md4Test, TransformWorksOnLoadedWords)
{
    std::vector<unsigned char> block = pattern(64, 9);
    uint32_t words[16];
    md4_load_block(block.data(), words);
    EXPECT_EQ(words[0],
        (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16 | (uint32_t)block[3] << 24);
    md4_context ctx;
    md4_init(&ctx);
    md4_transform(&ctx, words);
    unsigned char out[16];
    md4_digest(&ctx, out);
    EXPECT_EQ(hex(out, 16), hex(md4_reference::state_bytes(md4_reference::unpadded(block))));
}

} // namespace

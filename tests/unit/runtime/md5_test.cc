/*
 * Checks MD5 digests against known values, then checks that cutting a message into different feeds
 * leaves the result alone. The digest tests go through md5_of, which runs init, one feed per
 * listed size, a feed of the remainder and the final digest call, and returns lower-case hex. The
 * byte order of store_le32 is checked on its own at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/md5.h"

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

// The splits are byte counts taken from the front of the text. Their sum must not exceed its
// length, or the unsigned size of the last feed would wrap around. That last feed happens even
// when nothing is left, as a feed of zero bytes.
std::string md5_of(const std::string& text, const std::vector<size_t>& splits = {})
{
    md5_context ctx;
    md5_init(&ctx);
    size_t at = 0;
    for (size_t n : splits) {
        md5_feed(&ctx, text.data() + at, n);
        at += n;
    }
    md5_feed(&ctx, text.data() + at, text.size() - at);
    unsigned char out[16];
    md5_digest(&ctx, out);
    return hex(out, 16);
}

TEST(Md5, Rfc1321Vectors)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_of(c.text), c.digest) << '"' << c.text << '"';
}

// A million 'a's: the long vector, fed in uneven pieces.
TEST(Md5, MillionAs)
{
    std::string text(1000000, 'a');
    EXPECT_EQ(md5_of(text), "7707d6ae4e027c70eea2a935c2296f21");
    // The listed pieces cover 4419 bytes and the last feed brings the other 995581. The sizes 1
    // and 63 together fill one 64-byte block, while 65 and 127 end inside a block.
    EXPECT_EQ(md5_of(text, { 1, 63, 64, 65, 127, 4096, 0, 3 }), "7707d6ae4e027c70eea2a935c2296f21");
}

// Any split, empty feeds included, gives the same digest; lengths around the
// padding boundaries (55, 56, 63, 64) included.
TEST(Md5, SplitsAndEmptyFeedsChangeNothing)
{
    for (size_t len : { 55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u }) {
        std::string text;
        for (size_t i = 0; i < len; i++)
            text += (char)(i * 37 + 11);
        std::string whole = md5_of(text);
        // With a length of 56 the steps of 7 reach the end, so the remainder is empty too; with 55
        // they stop at 49 and leave 6 bytes.
        for (size_t first = 0; first <= len; first += 7)
            EXPECT_EQ(md5_of(text, { 0, first, 0 }), whole) << len << " split at " << first;
    }
}

TEST(Md5, StoreLe32)
{
    unsigned char b[4];
    // The low byte 0x78 must land at the lowest address, whatever the byte order of the host.
    store_le32(b, 0x12345678);
    EXPECT_EQ(hex(b, 4), "78563412");
}

} // namespace

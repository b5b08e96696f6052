// Number encodings: the worked examples as byte tables, round trips, and one
// case per refused input.
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "fake_peer.h"
#include "protocol/numbers.h"
#include "protocol_test_util.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {

using Numbers = ProtocolTest;

// One row of an encoding table: the value, the width that selects the encoder, and the expected
// bytes.
struct int_case {
    int64_t value;
    int min_bytes; // 0: varint
    std::string hex;
};

// The leading one bits of the first byte count the extra bytes, its remaining bits hold the top of
// the value, and the rest follows low byte first. 16384 is 0x4000: two extra bytes make the lead
// c0, then 00 40. With a minimum of 3 bytes, 0x7FFFFF still fits as 7f ff ff, while 0x800000 needs
// one more: 80 00 00 80.
TEST_F(Numbers, VarintAndVarlongWorkedExamples)
{
    const int_case cases[] = {
        { 0, 0, "00" },
        { 127, 0, "7f" },
        { 128, 0, "80 80" },
        { 255, 0, "80 ff" },
        { 16383, 0, "bf ff" },
        { 16384, 0, "c0 00 40" },
        { 2097152, 0, "e0 00 00 20" },
        { 268435456, 0, "f0 00 00 00 10" },
        { -1, 0, "f0 ff ff ff ff" },
        { 0, 3, "00 00 00" },
        { 1, 3, "00 01 00" },
        { 0x7FFFFF, 3, "7f ff ff" },
        { 0x800000, 3, "80 00 00 80" },
        { 0x1000000, 3, "81 00 00 00" },
        { 0xFFFFFFFF, 3, "c0 ff ff ff ff" },
        { int64_t(1) << 40, 3, "e1 00 00 00 00 00" },
        { -1, 3, "fc ff ff ff ff ff ff ff ff" },
        { 1, 4, "00 01 00 00" },
        { 0x1000000, 4, "01 00 00 00" },
        { 0xFFFFFFFF, 4, "80 ff ff ff ff" },
        { -1, 4, "f8 ff ff ff ff ff ff ff ff" },
    };
    for (const int_case& c : cases) {
        capture_pipe out;
        if (c.min_bytes)
            write_varlong(out.wfd, c.value, c.min_bytes);
        else
            write_varint(out.wfd, int32_t(c.value));
        std::string got = out.drain();
        EXPECT_EQ(hex_of(got), c.hex) << c.value << " m=" << c.min_bytes;
        int in = pipe_with(got);
        int64_t back = c.min_bytes ? read_varlong(in, c.min_bytes) : read_varint(in);
        // A varint carries 32 bits, so the expected value goes through the same narrowing as the
        // written one.
        EXPECT_EQ(back, c.min_bytes ? c.value : int64_t(int32_t(c.value))) << c.hex;
        close(in);
    }
}

TEST_F(Numbers, VarlongRoundTripsAcrossWidths)
{
    // The values sit on both sides of points where another byte or the sign comes in, such as 0x7F
    // and 0x80, with the two 64-bit extremes.
    const int64_t values[] = { 0, 1, 0x7F, 0x80, 0xFFFF, 0x10000, INT32_MAX, int64_t(INT32_MAX) + 1,
        int64_t(1) << 48, INT64_MAX, INT64_MIN, -2 };
    // The callers' widths (3 and 4) and up carry every 64-bit value.
    for (int m = 3; m <= 8; m++) {
        for (int64_t v : values) {
            capture_pipe out;
            write_varlong(out.wfd, v, m);
            int in = pipe_with(out.drain());
            EXPECT_EQ(read_varlong(in, m), v) << "m=" << m;
            close(in);
        }
    }
}

// Values from 0 to 0x7FFFFFFF take four bytes. Others are sent as ff ff ff ff followed by eight
// bytes. -1 needs the long form because its four-byte form is the marker itself.
TEST_F(Numbers, Int64CompatForms)
{
    const int_case cases[] = {
        { 0x7FFFFFFF, 0, "ff ff ff 7f" },
        { 0x80000000LL, 0, "ff ff ff ff 00 00 00 80 00 00 00 00" },
        { -1, 0, "ff ff ff ff ff ff ff ff ff ff ff ff" },
        { 5, 0, "05 00 00 00" },
    };
    for (const int_case& c : cases) {
        capture_pipe out;
        write_int64_compat(out.wfd, c.value);
        std::string got = out.drain();
        EXPECT_EQ(hex_of(got), c.hex);
        int in = pipe_with(got);
        EXPECT_EQ(read_int64_compat(in), c.value);
        close(in);
    }
    // Any four bytes other than the marker are taken as a signed value, so a short -2 is read back
    // as -2.
    int in = pipe_with(le32_bytes(-2));
    EXPECT_EQ(read_int64_compat(in), -2);
    close(in);
}

TEST_F(Numbers, FixedWidthIntegersAreLittleEndian)
{
    capture_pipe out;
    write_u8(out.wfd, 0xAB);
    write_u16(out.wfd, 0x1234);
    write_int32(out.wfd, -2);
    std::string got = out.drain();
    EXPECT_EQ(hex_of(got), "ab 34 12 fe ff ff ff");
    int in = pipe_with(got);
    EXPECT_EQ(read_u8(in), 0xAB);
    EXPECT_EQ(read_u16(in), 0x1234);
    EXPECT_EQ(read_int32(in), -2);
    close(in);
}

// Lengths below 128 take one byte. Longer ones take two, high part first with the top bit set: 300
// is 1 * 256 + 44, so 81 2c. 32767 fills all 15 bits.
TEST_F(Numbers, VstringLengthForms)
{
    const struct {
        int len;
        std::string prefix;
    } cases[] = { { 0, "00" }, { 127, "7f" }, { 128, "80 80" }, { 300, "81 2c" }, { 32767, "ff ff" } };
    for (const auto& c : cases) {
        std::string text(size_t(c.len), 'x');
        capture_pipe out;
        // The string is written in full before drain is called, so the pipe must be able to hold
        // it; a full pipe would block the writer.
        fcntl(out.wfd, F_SETPIPE_SZ, 1 << 20);
        send_vstring(out.wfd, text.data(), c.len);
        std::string got = out.drain();
        size_t plen = c.len < 128 ? 1 : 2;
        // The size is asserted first, because the prefix and the read back below rely on it.
        ASSERT_EQ(got.size(), plen + size_t(c.len));
        EXPECT_EQ(hex_of(got.substr(0, plen)), c.prefix);
        int in = pipe_with(got);
        // The receiver appends a NUL, so the buffer needs one byte more than the text.
        std::vector<char> buf(size_t(c.len) + 1);
        EXPECT_EQ(receive_vstring(in, buf.data(), int(buf.size())), c.len);
        EXPECT_EQ(std::string(buf.data()), text);
        close(in);
    }
}

TEST_F(Numbers, VstringRefusals)
{
    // One more than the 15 length bits can express, so the sender refuses it with code 2.
    std::string big(32768, 'y');
    EXPECT_EXIT(send_vstring(STDOUT_FILENO, big.data(), 32768), ::testing::ExitedWithCode(2),
        "attempting to send over-long vstring \\(32768 > 32767\\)");
    // A length that does not fit the buffer with its NUL: -1, text unread.
    int in = pipe_with(bytes_of({ 5 }) + "abcde" + bytes_of({ 0x42 }));
    char buf[5];
    testing::internal::CaptureStderr();
    EXPECT_EQ(receive_vstring(in, buf, sizeof buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "over-long vstring received (5 > 4)\n");
    char rest[1];
    // A raw read shows where the stream stands: the length byte is gone but the text is still
    // there. A caller that goes on after -1 would read that text as its next field.
    EXPECT_EQ(read(in, rest, 1), 1);
    EXPECT_EQ(rest[0], 'a');
    close(in);
}

// A varint allows at most four extra bytes, so 0xF8, which announces five, is refused. A varlong
// may span nine bytes in all: with a minimum of 4, the six extra bytes of 0xFC would make ten.
TEST_F(Numbers, OverflowingLeadBytesEndTheRun)
{
    const struct {
        std::string bytes;
        int min_bytes;
        const char* message;
    } cases[] = {
        { bytes_of({ 0xF8, 0, 0, 0, 0, 0 }), 0, "Overflow in read_varint\\(\\)" },
        { bytes_of({ 0xFF, 0, 0, 0, 0, 0, 0 }), 0, "Overflow in read_varint\\(\\)" },
        { bytes_of({ 0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0 }), 4, "Overflow in read_varlong\\(\\)" },
        { bytes_of({ 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0 }), 8, "Overflow in read_varlong\\(\\)" },
    };
    for (const auto& c : cases) {
        int in = pipe_with(c.bytes);
        if (c.min_bytes)
            EXPECT_EXIT(read_varlong(in, c.min_bytes), ::testing::ExitedWithCode(12), c.message);
        else
            EXPECT_EXIT(read_varint(in), ::testing::ExitedWithCode(12), c.message);
        close(in);
    }
    // With m = 3 the same six-one-bit lead byte is a valid nine-byte form.
    int in = pipe_with(bytes_of({ 0xFC, 1, 0, 0, 0, 0, 0, 0, 0 }));
    // The writer would send 1 as 00 01 00, but the reader also accepts this longer form.
    EXPECT_EQ(read_varlong(in, 3), 1);
    close(in);
}

// An index is sent as its difference from the previous one, starting from -1, so 0 becomes 01. The
// bytes 00, fe and ff have meanings of their own: -1, a longer form and a negative index. A
// repeated 5 therefore becomes fe 00 00. Going back from 300 to 260 sends the whole value, marked
// by 0x80 in its first byte.
TEST_F(Numbers, FileIndexDeltaExamples)
{
    const struct {
        int32_t ndx;
        std::string hex;
    } seq[] = {
        { 0, "01" },
        { 1, "01" },
        { 2, "01" },
        { 5, "03" },
        { 5, "fe 00 00" },
        { -1, "00" },
        { 300, "fe 01 27" },
        { 260, "fe 80 04 01 00" },
        { -101, "ff 64" },
        { -1, "00" },
        { -102, "ff 01" },
        { -2, "ff fe 80 02 00 00" },
        { 40000, "fe 80 40 9c 00" },
        { 40001, "01" },
    };
    capture_pipe out;
    std::string all;
    // The order of the table matters, since each entry depends on the ones before. Negative
    // indexes have a running value of their own: -102 after -101 is ff 01 in spite of the -1
    // between them, and 40000 is still measured from 260.
    for (const auto& s : seq) {
        write_file_index(out.wfd, s.ndx);
        std::string got = out.drain();
        EXPECT_EQ(hex_of(got), s.hex) << s.ndx;
        all += got;
    }
    // The reader keeps its own running values and recovers every index.
    int in = pipe_with(all);
    for (const auto& s : seq)
        EXPECT_EQ(read_file_index(in), s.ndx);
    close(in);
}

TEST_F(Numbers, FileIndexIsInt32BeforeProtocol30AndWhileReplayingABatch)
{
    protocol_version = 29;
    capture_pipe out;
    write_file_index(out.wfd, 7);
    EXPECT_EQ(hex_of(out.drain()), "07 00 00 00");
    protocol_version = 31;
    // With read_batch set the writer falls back to plain integers even at protocol 31, for -1 as
    // well.
    read_batch = 1;
    write_file_index(out.wfd, 7);
    write_file_index(out.wfd, -1);
    EXPECT_EQ(hex_of(out.drain()), "07 00 00 00 ff ff ff ff");
    // The reader keeps the delta form of the protocol.
    int in = pipe_with(bytes_of({ 0x08 }));
    // The two writes above did not move the reader's running value. It still starts from -1, so 08
    // means 7.
    EXPECT_EQ(read_file_index(in), 7);
    close(in);
}

// The header is four integers in the order count, block length, checksum length, remainder; 700 is
// 0x2bc, hence bc 02 00 00.
TEST_F(Numbers, BlockSumHeaderFieldsByProtocol)
{
    block_sum_header h = {};
    h.count = 3;
    h.blength = 700;
    h.s2length = 2;
    h.rem = 100;
    capture_pipe out;
    write_block_sum_header(out.wfd, &h);
    EXPECT_EQ(hex_of(out.drain()), "03 00 00 00 bc 02 00 00 02 00 00 00 64 00 00 00");
    // A null header is sent as sixteen zero bytes, that is, no blocks.
    write_block_sum_header(out.wfd, nullptr);
    EXPECT_EQ(out.drain(), std::string(16, '\0'));

    protocol_version = 26;
    write_block_sum_header(out.wfd, &h);
    std::string old = out.drain();
    EXPECT_EQ(hex_of(old), "03 00 00 00 bc 02 00 00 64 00 00 00");
    // Protocol 26 leaves the checksum length out, so the reader fills in this default: 16 comes
    // back although the header written held 2.
    s2length_default = 16;
    int in = pipe_with(old);
    block_sum_header r = {};
    read_block_sum_header(in, &r);
    close(in);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.blength, 700);
    EXPECT_EQ(r.s2length, 16);
    EXPECT_EQ(r.rem, 100);
}

// Builds the sixteen-byte layout with the checksum length; the protocol 26 case below puts its
// three fields together by hand.
std::string sum_header(int32_t count, int32_t blength, int32_t s2length, int32_t rem)
{
    return le32_bytes(count) + le32_bytes(blength) + le32_bytes(s2length) + le32_bytes(rem);
}

// The block length limit depends on the protocol: 131073 is refused at 31, while at 29 the limit
// is 1 << 29. The remainder may not exceed the block length and must be 0 when there are no
// blocks.
TEST_F(Numbers, BlockSumHeaderRefusals)
{
    const struct {
        int proto;
        std::string bytes;
        const char* message;
    } cases[] = {
        { 31, sum_header(-1, 700, 2, 0), "Invalid checksum count -1 \\[client\\]" },
        { 31, sum_header(1, 131073, 2, 0), "Invalid block length 131073 \\[client\\]" },
        { 31, sum_header(1, -5, 2, 0), "Invalid block length -5 \\[client\\]" },
        { 29, sum_header(1, (1 << 29) + 1, 2, 0), "Invalid block length 536870913 \\[client\\]" },
        // Blocks of length 0 with a count above 0.
        { 31, sum_header(4, 0, 2, 0), "Invalid block length 0 \\[client\\]" },
        { 31, sum_header(1, 700, 17, 0), "Invalid checksum length 17 \\[client\\]" },
        { 31, sum_header(1, 700, -1, 0), "Invalid checksum length -1 \\[client\\]" },
        { 31, sum_header(1, 700, 2, 701), "Invalid remainder length 701 \\[client\\]" },
        { 31, sum_header(1, 700, 2, -1), "Invalid remainder length -1 \\[client\\]" },
        // A remainder without any block.
        { 31, sum_header(0, 700, 2, 5), "Invalid remainder length 5 \\[client\\]" },
        { 26, le32_bytes(0) + le32_bytes(0) + le32_bytes(5), "Invalid remainder length 5 \\[client\\]" },
    };
    for (const auto& c : cases) {
        // Set in the parent, the version is inherited by the child process that runs the refusal.
        protocol_version = c.proto;
        int in = pipe_with(c.bytes);
        block_sum_header h = {};
        EXPECT_EXIT(read_block_sum_header(in, &h), ::testing::ExitedWithCode(2), c.message) << c.message;
        close(in);
    }
    // The limits themselves are accepted.
    protocol_version = 29;
    // The remainder may equal the block length. In the second header a block length of 0 is
    // accepted because the count is 0 too.
    int in = pipe_with(sum_header(1, 1 << 29, 16, 1 << 29) + sum_header(0, 0, 0, 0));
    block_sum_header h = {};
    read_block_sum_header(in, &h);
    EXPECT_EQ(h.blength, 1 << 29);
    read_block_sum_header(in, &h);
    EXPECT_EQ(h.count, 0);
    close(in);
}

// Two of four bytes arrive before the end of input, which counts as a lost connection, code 12.
// The bytes of the unfinished integer are not part of the count in the message.
TEST_F(Numbers, ShortInputEndsWithConnectionClosed)
{
    int in = pipe_with(bytes_of({ 0x01, 0x02 }));
    EXPECT_EXIT(read_int32(in), ::testing::ExitedWithCode(12),
        "zelbo: connection unexpectedly closed \\(0 bytes received so far\\) \\[client\\]");
    close(in);
}

// write_cstring sends the characters without a terminator, so the reader has to be told the
// length.
TEST_F(Numbers, CstringAndBytesNul)
{
    capture_pipe out;
    write_cstring(out.wfd, "abc");
    EXPECT_EQ(out.drain(), "abc");
    int in = pipe_with("xyz");
    // The filler shows that the terminator in the last place comes from read_bytes_nul, which
    // needs room for one byte more than it reads.
    char buf[4] = { '?', '?', '?', '?' };
    read_bytes_nul(in, buf, 3);
    EXPECT_STREQ(buf, "xyz");
    close(in);
}

} // namespace

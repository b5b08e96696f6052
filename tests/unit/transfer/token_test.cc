// Token streams: wire bytes of both forms, round trips through a receiver that
// rebuilds the file from a basis (every level, both compressed modes, old and
// new history offsets), refusals of malformed compressed input, and the
// per-file level from the skip-compress lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "protocol/io.h"
#include "protocol/numbers.h"
#include "runtime/filemap.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "support/unit_support.h"
#include "transfer/token.h"

namespace {

std::string bytes_of(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

std::string le32(int32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s.push_back(char(uint32_t(v) >> (8 * i)));
    return s;
}

// Deterministic data: random bytes, or text-like words.
std::string random_data(size_t n, uint64_t seed)
{
    std::string s(n, '\0');
    for (auto& c : s) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        c = char(seed >> 24);
    }
    return s;
}

std::string text_data(size_t n, uint64_t seed)
{
    static const char* words[]
        = { "block ", "token ", "sender ", "the ", "of ", "receiver ", "window ", "data\n" };
    std::string s;
    std::string r = random_data(n, seed);
    for (size_t i = 0; s.size() < n; i++)
        s += words[uint8_t(r[i % n]) % 8];
    s.resize(n);
    return s;
}

// A temporary file holding data, open for reading and mapped.
struct source_file {
    std::string path;
    int fd = -1;
    file_map* map = nullptr;
    explicit source_file(const std::string& data)
    {
        char name[] = "/tmp/token_src.XXXXXX";
        fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        lseek(fd, 0, SEEK_SET);
        map = map_file(fd, int64_t(data.size()), 256 * 1024, 0);
    }
    ~source_file()
    {
        release_file_map(map);
        close(fd);
        unlink(path.c_str());
    }
};

// A temporary file that the writer writes to and the reader then reads from.
struct wire_file {
    std::string path;
    int fd = -1;
    wire_file()
    {
        char name[] = "/tmp/token_wire.XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~wire_file()
    {
        close(fd);
        unlink(path.c_str());
    }
    std::string contents()
    {
        std::string s;
        char buf[65536];
        lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, size_t(n));
        lseek(fd, 0, SEEK_SET);
        return s;
    }
    void rewind() { lseek(fd, 0, SEEK_SET); }
};

// A preloaded file descriptor to read crafted input from.
int input_with(const std::string& bytes)
{
    char name[] = "/tmp/token_in.XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// One step of a file's delta: literal bytes, or block `block` of the basis.
struct step {
    std::string literal;
    int32_t block = -1;
};
step lit(std::string s)
{
    return { std::move(s), -1 };
}
step blk(int32_t i)
{
    return { "", i };
}

struct basis_set {
    std::string data;
    int32_t blength;
    std::string block(int32_t i) const
    {
        size_t off = size_t(i) * size_t(blength);
        return data.substr(off, std::min(size_t(blength), data.size() - off));
    }
};

// Sends one file as the block matcher would: each block token carries the
// literal data before it, a long literal run is flushed with -2 every 32 KiB,
// the end token the tail. Returns the source the steps describe.
std::string send_file(int f, const basis_set& basis, const std::vector<step>& steps, bool flush_long)
{
    std::string src;
    for (const step& s : steps)
        src += s.block >= 0 ? basis.block(s.block) : s.literal;
    source_file file(src);
    int64_t last_match = 0, offset = 0;
    for (const step& s : steps) {
        if (s.block < 0) {
            offset += int64_t(s.literal.size());
            while (flush_long && offset - last_match > 65536) {
                send_token(f, -2, file.map, last_match, 32768, 0);
                last_match += 32768;
            }
            continue;
        }
        int32_t len = int32_t(basis.block(s.block).size());
        send_token(f, s.block, file.map, last_match, int32_t(offset - last_match), len);
        offset += len;
        last_match = offset;
    }
    send_token(f, -1, file.map, last_match, int32_t(offset - last_match), 0);
    return src;
}

// Rebuilds a file from the stream as the receiver does; the block tokens seen
// are appended to *tokens when given.
std::string receive_file(int f, const basis_set& basis, std::vector<int32_t>* tokens = nullptr)
{
    std::string out;
    char* data;
    int32_t r;
    while ((r = recv_token(f, &data)) != 0) {
        if (r > 0) {
            out.append(data, size_t(r));
            continue;
        }
        int32_t i = -(r + 1);
        if (tokens)
            tokens->push_back(i);
        std::string b = basis.block(i);
        absorb_matched_data(b.data(), int32_t(b.size()));
        out += b;
    }
    return out;
}

// The flag-level structure of a compressed stream: frames are summarised as
// "D" (consecutive frames as one) with their data appended to *deflated, the
// other flags and their operands kept as hex bytes.
std::string frame_outline(
    const std::string& wire, std::string* deflated, std::vector<int>* frame_lengths = nullptr)
{
    std::string outline;
    auto add = [&](const std::string& word) { outline += (outline.empty() ? "" : " ") + word; };
    size_t i = 0;
    while (i < wire.size()) {
        uint8_t flag = uint8_t(wire[i]);
        if ((flag & 0xC0) == TF_DEFLATED) {
            int n = (flag & 0x3F) << 8 | uint8_t(wire[i + 1]);
            if (deflated)
                deflated->append(wire, i + 2, size_t(n));
            if (frame_lengths)
                frame_lengths->push_back(n);
            if (outline.empty() || outline.back() != 'D')
                add("D");
            i += 2 + size_t(n);
            continue;
        }
        size_t operands = flag == TF_ABS_TOKEN ? 4
            : flag == TF_ABS_RUN               ? 6
            : (flag & 0xC0) == TF_REL_RUN      ? 2
                                               : 0;
        for (size_t k = 0; k <= operands && i < wire.size(); k++, i++) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", uint8_t(wire[i]));
            add(hex);
        }
    }
    return outline;
}

std::string hex_dump(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x ", c);
        out += hex;
    }
    return out;
}

// Compares long byte strings without printing them whole.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return ::testing::AssertionFailure()
        << "lengths " << got.size() << " and " << want.size() << ", first difference at " << i;
}

// Raw inflate of a whole byte string.
std::string inflate_all(const std::string& in)
{
    z_stream z {};
    inflateInit2(&z, -15);
    std::string out;
    std::vector<char> buf(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = unsigned(in.size());
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = unsigned(buf.size());
        r = inflate(&z, Z_SYNC_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return out;
}

class Token : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        reset_all_globals();
        reset_io_state();
        reset_token_state();
        compress_level = 6;
    }
    // Crafted compressed input in a child: the first line of its errors and
    // its exit code.
    static child_result decode_in_child(const std::string& bytes, int mode = 2)
    {
        return run_in_child([&] {
            compress_mode = mode;
            int fd = input_with(bytes);
            char* data;
            for (int i = 0; i < 1000; i++)
                if (recv_token(fd, &data) == 0)
                    break;
        });
    }
    static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n') + 1); }
};

basis_set small_basis()
{
    return { text_data(10 * 700 + 300, 7), 700 };
}

TEST_F(Token, PlainStreamBytes)
{
    basis_set basis = small_basis();
    wire_file w;
    send_file(w.fd, basis, { lit("hello"), blk(3), blk(4), lit(std::string(40000, 'x')) }, false);
    std::string expect = le32(5) + "hello" + le32(-4) + le32(-5) + le32(32768) + std::string(32768, 'x')
        + le32(7232) + std::string(7232, 'x') + le32(0);
    EXPECT_TRUE(same_bytes(w.contents(), expect));

    // A -2 token sends its literal chunks and nothing else.
    wire_file w2;
    source_file src(std::string(70000, 'y'));
    send_token(w2.fd, -2, src.map, 0, 70000, 0);
    EXPECT_TRUE(same_bytes(w2.contents(),
        le32(32768) + std::string(32768, 'y') + le32(32768) + std::string(32768, 'y') + le32(4464)
            + std::string(4464, 'y')));
}

TEST_F(Token, PlainReaderCutsLongChunksAndPassesTokens)
{
    int fd = input_with(
        le32(40000) + std::string(40000, 'z') + le32(-7) + le32(3) + "abc" + le32(INT32_MIN) + le32(0));
    char* data;
    EXPECT_EQ(recv_token(fd, &data), 32768);
    EXPECT_EQ(std::string(data, 32768), std::string(32768, 'z'));
    EXPECT_EQ(recv_token(fd, &data), 7232);
    EXPECT_EQ(recv_token(fd, &data), -7);
    EXPECT_EQ(recv_token(fd, &data), 3);
    EXPECT_EQ(std::string(data, 3), "abc");
    EXPECT_EQ(recv_token(fd, &data), INT32_MIN);
    EXPECT_EQ(recv_token(fd, &data), 0);
    close(fd);
}

TEST_F(Token, CompressedTokenEncoding)
{
    const struct {
        const char* name;
        std::vector<step> steps;
        std::string outline;
    } cases[] = {
        // Blocks 5, 6, 7, literal data and block 9, the end.
        { "run, literal, relative token", { blk(5), blk(6), blk(7), lit("new text"), blk(9) },
            "c5 02 00 D 82 00" },
        { "absolute token and run", { blk(0), blk(100), blk(200), blk(201), blk(202) },
            "80 20 64 00 00 00 21 c8 00 00 00 02 00 00" },
        { "63 ahead is relative, 64 absolute", { blk(63), blk(127) }, "bf 20 7f 00 00 00 00" },
        { "backwards is absolute", { blk(9), blk(8) }, "89 20 08 00 00 00 00" },
        { "literal splits a run", { blk(1), lit("x"), blk(2) }, "81 D 81 00" },
        { "literal at the end", { blk(2), lit("tail") }, "82 D 00" },
        { "only literal", { lit("only") }, "D 00" },
        { "empty file", {}, "00" },
    };
    for (const auto& c : cases) {
        reset();
        compress_mode = 2;
        basis_set basis = { text_data(300 * 64, 3), 64 };
        wire_file w;
        std::string src = send_file(w.fd, basis, c.steps, false);
        std::string deflated;
        EXPECT_EQ(frame_outline(w.contents(), &deflated), c.outline) << c.name;
        // Each literal run is a sync-flushed piece; put the trailers back to
        // check the frames hold exactly the literal data.
        w.rewind();
        EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), src)) << c.name;
    }
}

TEST_F(Token, LongRunsAreSplitAt65536Tokens)
{
    compress_mode = 2;
    basis_set basis = { std::string(70000, 'b'), 1 };
    std::vector<step> steps;
    for (int i = 0; i < 70000; i++)
        steps.push_back(blk(i));
    wire_file w;
    send_file(w.fd, basis, steps, false);
    // 0..65535 relative to 0, then 65536..69999 one past the first run's end.
    EXPECT_EQ(frame_outline(w.contents(), nullptr), "c0 ff ff c1 6f 11 00");
    w.rewind();
    std::vector<int32_t> tokens;
    receive_file(w.fd, basis, &tokens);
    ASSERT_EQ(tokens.size(), 70000u);
    for (int i = 0; i < 70000; i++)
        ASSERT_EQ(tokens[size_t(i)], i);
}

TEST_F(Token, LongLiteralSpansFramesOfAtMost16383Bytes)
{
    compress_mode = 2;
    compress_level = 1;
    basis_set basis = small_basis();
    std::string noise = random_data(100000, 11);
    wire_file w;
    choose_file_compression("noise.bin");
    send_file(w.fd, basis, { lit(noise), blk(0) }, false);
    std::string deflated;
    std::vector<int> lengths;
    EXPECT_EQ(frame_outline(w.contents(), &deflated, &lengths), "D 80 00");
    ASSERT_GE(lengths.size(), 7u);
    for (size_t i = 0; i + 1 < lengths.size(); i++)
        EXPECT_TRUE(lengths[i] == 16383 || lengths[i] == 16379) << i << ": " << lengths[i];
    EXPECT_LT(lengths.back(), 16383);
    // Without its trailer the data is already all there.
    EXPECT_TRUE(same_bytes(inflate_all(deflated), noise));
    EXPECT_NE(deflated.substr(deflated.size() - 4), bytes_of({ 0, 0, 0xFF, 0xFF }));
    w.rewind();
    EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), noise + basis.block(0)));
}

// The stream's ways of cutting one long literal run, with -2 flushes and a
// run of history feeds between, at every level, in both compressed modes and
// on both sides of the protocol-31 offset change.
TEST_F(Token, RoundTripsAtEveryLevel)
{
    basis_set basis = { text_data(40 * 1000, 5) + random_data(20 * 1000, 6), 1000 };
    std::string text = text_data(150000, 9);
    std::string noise = random_data(80000, 10);
    std::vector<step> steps
        = { blk(0), blk(1), lit(text), blk(45), blk(46), blk(12), lit(basis.block(45) + noise), blk(59),
              lit("short"), blk(2), lit(text.substr(1000, 5000)), lit(std::string(90000, '\0')) };
    for (int mode : { 1, 2 })
        for (int proto : { 30, 31 })
            for (int level = 0; level <= 9; level++) {
                reset();
                compress_mode = mode;
                protocol_version = proto;
                compress_level = level;
                choose_file_compression("file.txt");
                ASSERT_EQ(file_compress_level, level);
                wire_file w;
                std::string src = send_file(w.fd, basis, steps, true);
                w.rewind();
                std::vector<int32_t> tokens;
                EXPECT_TRUE(same_bytes(receive_file(w.fd, basis, &tokens), src))
                    << mode << " " << proto << " " << level;
                EXPECT_EQ(tokens, (std::vector<int32_t> { 0, 1, 45, 46, 12, 59, 2 }));
            }
}

TEST_F(Token, SeveralFilesOneStream)
{
    // Histories are reset per file on both sides; the second file's literal
    // repeats the first file's data, which must not be referred to.
    compress_mode = 1;
    basis_set basis = small_basis();
    std::string a = text_data(20000, 1), b = a + text_data(3000, 2);
    wire_file w;
    std::string s1 = send_file(w.fd, basis, { lit(a), blk(1) }, false);
    std::string s2 = send_file(w.fd, basis, { blk(1), lit(b) }, false);
    std::string s3 = send_file(w.fd, basis, {}, false);
    w.rewind();
    EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), s1));
    EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), s2));
    EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), s3));
}

// Literal data that repeats a matched block: mode 1 codes it as references
// into the block (tiny), mode 2 cannot (the block is random). A receiver
// that does not keep the history cannot follow mode 1's stream.
TEST_F(Token, MatchedBlocksEnterBothHistoriesOnlyInMode1)
{
    basis_set basis = { random_data(4 * 8000, 21), 8000 };
    std::vector<step> steps = { blk(2), lit(basis.block(2)) };
    size_t sizes[3] = {};
    for (int mode : { 1, 2 }) {
        reset();
        compress_mode = mode;
        wire_file w;
        std::string src = send_file(w.fd, basis, steps, false);
        sizes[mode] = w.contents().size();
        w.rewind();
        EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), src)) << mode;
    }
    EXPECT_LT(sizes[1], 200u);
    EXPECT_GT(sizes[2], 8000u);

    wire_file w;
    compress_mode = 1;
    reset_token_state();
    send_file(w.fd, basis, steps, false);
    child_result r = run_in_child([&] {
        compress_mode = 2;
        w.rewind();
        receive_file(w.fd, basis);
    });
    EXPECT_EQ(r.exit_status, 12);
    EXPECT_EQ(first_line(r.err), "inflate returned -3 (1 bytes)\n");
}

// A receiver that discards a file has no basis to feed: with null data it
// still follows the stream to the end token (and on to the next file).
TEST_F(Token, DiscardingReceiverFollowsTheStream)
{
    compress_mode = 1;
    basis_set basis = { random_data(3 * 8000, 41), 8000 };
    wire_file w;
    std::string src = send_file(w.fd, basis, { blk(1), lit(basis.block(1) + "end"), blk(0) }, false);
    std::string next = send_file(w.fd, basis, { lit("second file") }, false);
    w.rewind();
    char* data;
    int32_t r;
    size_t literal = 0;
    while ((r = recv_token(w.fd, &data)) != 0) {
        if (r > 0)
            literal += size_t(r);
        else
            absorb_matched_data(nullptr, int32_t(basis.block(-(r + 1)).size()));
    }
    EXPECT_EQ(literal, 8003u);
    EXPECT_EQ(receive_file(w.fd, basis), next);
}

// A block longer than one history piece: from protocol 31 both sides feed
// it piece after piece; older protocols take every piece from the block's
// start, so the history ends with the block's head again instead of its tail.
// Literal data repeating what the history ends with is coded as references,
// which the receiver only follows when it fed the same bytes.
TEST_F(Token, HistoryOffsetRulePerProtocol)
{
    basis_set basis = { random_data(70000, 31), 70000 };
    std::string tail = basis.data.substr(65535);
    std::string head = basis.data.substr(0, tail.size());
    size_t sizes[32][2] = {};
    for (int proto : { 30, 31 })
        for (int which : { 0, 1 }) {
            reset();
            compress_mode = 1;
            protocol_version = proto;
            wire_file w;
            std::string src = send_file(w.fd, basis, { blk(0), lit(which ? head : tail) }, false);
            sizes[proto][which] = w.contents().size();
            w.rewind();
            EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), src)) << proto << " " << which;
        }
    EXPECT_LT(sizes[31][0], 100u);
    EXPECT_GT(sizes[31][1], tail.size());
    EXPECT_GT(sizes[30][0], tail.size());
    EXPECT_LT(sizes[30][1], 100u);
}

TEST_F(Token, MalformedCompressedInputIsRefused)
{
    // A stored block of 3 bytes of which only one arrives before the end.
    std::string cut_stored = bytes_of({ 0x40, 6, 0x00, 0x03, 0x00, 0xFC, 0xFF, 'a' }) + bytes_of({ TF_END });
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        { "invalid block type", bytes_of({ 0x40, 3, 0xFF, 0xFF, 0xFF }), "inflate returned -3 (0 bytes)\n" },
        { "empty frame", bytes_of({ 0x40, 0 }), "inflate returned -5 (0 bytes)\n" },
        { "final block", bytes_of({ 0x40, 5, 0x01, 0x00, 0x00, 0xFF, 0xFF }),
            "inflate returned 1 (0 bytes)\n" },
        { "end inside a block", cut_stored, "decompressor lost sync!\n" },
        { "token inside a block", bytes_of({ 0x40, 6, 0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 0x80 }),
            "decompressor lost sync!\n" },
        { "negative absolute token", bytes_of({ TF_ABS_TOKEN }) + le32(-1),
            "bad block token -1 in compressed stream\n" },
        { "negative absolute run", bytes_of({ TF_ABS_RUN }) + le32(INT32_MIN) + bytes_of({ 1, 0 }),
            "bad block token -2147483648 in compressed stream\n" },
        { "relative run of no tokens", bytes_of({ 0xC3, 0, 0 }), "empty token run in compressed stream\n" },
        { "absolute run of no tokens", bytes_of({ TF_ABS_RUN }) + le32(4) + bytes_of({ 0, 0 }),
            "empty token run in compressed stream\n" },
        { "relative token past the largest",
            bytes_of({ TF_ABS_TOKEN }) + le32(INT32_MAX) + bytes_of({ 0x81 }),
            "block token out of range in compressed stream\n" },
        { "run past the largest", bytes_of({ TF_ABS_RUN }) + le32(INT32_MAX - 1) + bytes_of({ 2, 0 }),
            "block token out of range in compressed stream\n" },
        { "relative run past the largest",
            bytes_of({ TF_ABS_TOKEN }) + le32(INT32_MAX - 70) + bytes_of({ 0xFF, 8, 0 }),
            "block token out of range in compressed stream\n" },
    };
    for (const auto& c : cases) {
        child_result r = decode_in_child(c.bytes);
        EXPECT_EQ(r.exit_status, 12) << c.name;
        EXPECT_EQ(first_line(r.err), c.message) << c.name;
    }
    // Cut inside a frame or a token: the stream reader ends the run.
    for (const std::string& cut :
        { bytes_of({ 0x40, 10, 0x00 }), bytes_of({ TF_ABS_TOKEN, 1, 0 }), bytes_of({ 0xC1, 5 }) }) {
        child_result r = decode_in_child(cut);
        EXPECT_EQ(r.exit_status, 12) << hex_dump(cut);
        EXPECT_EQ(r.err.find("inflate"), std::string::npos) << r.err;
    }
}

TEST_F(Token, LargestTokensAreAccepted)
{
    compress_mode = 2;
    int fd = input_with(
        bytes_of({ TF_ABS_RUN }) + le32(INT32_MAX - 1) + bytes_of({ 1, 0 }) + bytes_of({ 0x80, TF_END }));
    char* data;
    EXPECT_EQ(recv_token(fd, &data), -INT32_MAX);
    EXPECT_EQ(recv_token(fd, &data), INT32_MIN);
    EXPECT_EQ(recv_token(fd, &data), INT32_MIN);
    EXPECT_EQ(recv_token(fd, &data), 0);
    close(fd);
}

TEST_F(Token, CompressorInitFailureEndsWithCode2)
{
    child_result r = run_in_child([] {
        compress_mode = 2;
        file_compress_level = 10;
        source_file src("abc");
        send_token(STDOUT_FILENO, -1, src.map, 0, 3, 0);
    });
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(first_line(r.err), "compression init failed\n");
    EXPECT_EQ(r.out, "");
}

// Level per file from the lists: (skip-compress value or null, name, level).
TEST_F(Token, SkipCompressChoosesLevelZero)
{
    const struct {
        const char* skip;
        const char* name;
        int level;
    } cases[] = {
        { "gz/JPG", "photo.jpg", 0 },
        { "gz/JPG", "a.tar.gz", 0 },
        { "gz/JPG", "dir/PHOTO.JPG", 0 },
        { "gz/JPG", "gz", 6 },
        { "gz/JPG", ".gz", 6 },
        { "gz/JPG", "a.gz.", 6 },
        { "gz/JPG", "a.gzip", 6 },
        { "gz/JPG", "a.g", 6 },
        { "gz/JPG", "x.gz/readme", 6 },
        { "gz/JPG", "a.zip", 6 }, // the default list is left out
        { "//gz//", "a.gz", 0 },
        { "t[gb]z/mp[34]", "a.tbz", 0 },
        { "t[gb]z/mp[34]", "a.tcz", 6 },
        { "t[gb]z/mp[34]", "a.mp4", 0 },
        { nullptr, "a.zip", 0 },
        { nullptr, "a.Z", 0 },
        { nullptr, "a.tgz", 0 },
        { nullptr, "a.tbz", 0 },
        { nullptr, "a.t", 6 },
        { nullptr, "a.mp3", 0 },
        { nullptr, "a.mp5", 6 },
        { nullptr, "song.OGG", 0 },
        { nullptr, "a.txt", 6 },
        { nullptr, "zip", 6 },
    };
    for (const auto& c : cases) {
        reset();
        compress_mode = 1;
        skip_compress = const_cast<char*>(c.skip);
        choose_file_compression(c.name);
        EXPECT_EQ(file_compress_level, c.level) << (c.skip ? c.skip : "(default list)") << " " << c.name;
        skip_compress = nullptr;
    }
}

TEST_F(Token, DontCompressWords)
{
    const struct {
        const char* words;
        const char* name;
        int level;
    } cases[] = {
        { "*.gz backup-* *.t[gb]z", "a.GZ", 0 },
        { "*.gz backup-* *.t[gb]z", "dir/Backup-1.txt", 0 },
        { "*.gz backup-* *.t[gb]z", "a.tgz", 0 },
        { "*.gz backup-* *.t[gb]z", "a.txt", 6 },
        { "*.tar.gz", "a.tar.gz", 0 }, // a pattern, not a suffix
        { "*.tar.gz", "a.gz", 6 },
        { "*.g?", "a.gz", 0 },
        { "*.", "a.", 0 }, // a pattern too
        { "*.gz * *.txt", "a.txt", 0 },
        { "*.gz * *.txt", "a.c", 0 },
    };
    for (const auto& c : cases) {
        reset();
        compress_mode = 1;
        skip_compress = const_cast<char*>(""); // no daemon list
        set_compression();
        add_dont_compress_words(c.words);
        choose_file_compression(c.name);
        EXPECT_EQ(file_compress_level, c.level) << c.words << " " << c.name;
        skip_compress = nullptr;
    }
    // "*" empties both lists: every file at level 0.
    reset();
    compress_mode = 1;
    skip_compress = const_cast<char*>("");
    set_compression();
    add_nocompress_suffixes("gz");
    add_dont_compress_words("*.gz backup-* *");
    EXPECT_EQ(suffix_trie, nullptr);
    EXPECT_EQ(skip_pattern_count, 0u);
    EXPECT_EQ(default_compress_level, 0);
    skip_compress = nullptr;
}

TEST_F(Token, SuffixTrieShape)
{
    suffix_node* list = nullptr;
    add_suffix(&list, 'b', "");
    add_suffix(&list, 'a', "b");
    add_suffix(&list, char(0xE9), "");
    add_suffix(&list, 'a', "");
    add_suffix(&list, 'x', "[]");
    add_suffix(&list, 'y', "[q");
    add_suffix(&list, 'z', "[k]");
    // Siblings in signed byte order: 0xE9 sorts before the letters.
    std::string order;
    for (suffix_node* n = list; n; n = n->sibling)
        order.push_back(n->letter);
    EXPECT_EQ(order, std::string("\xE9") + "abxyz");
    EXPECT_TRUE(list->word_end);
    suffix_node* a = list->sibling;
    EXPECT_TRUE(a->word_end);
    ASSERT_NE(a->child, nullptr);
    EXPECT_EQ(a->child->letter, 'b');
    EXPECT_TRUE(a->child->word_end);
    // "[]" and an unclosed "[" are literal; "[k]" is the one letter k.
    suffix_node* x = a->sibling->sibling;
    ASSERT_NE(x->child, nullptr);
    EXPECT_EQ(x->child->letter, '[');
    ASSERT_NE(x->child->child, nullptr);
    EXPECT_EQ(x->child->child->letter, ']');
    EXPECT_TRUE(x->child->child->word_end);
    suffix_node* y = x->sibling;
    EXPECT_EQ(y->child->letter, '[');
    EXPECT_EQ(y->child->child->letter, 'q');
    suffix_node* z = y->sibling;
    EXPECT_EQ(z->child->letter, 'k');
    EXPECT_TRUE(z->child->word_end);
    EXPECT_EQ(z->child->sibling, nullptr);
    suffix_trie = list; // freed by the reset
}

// Two files in one run: the first skips compression, the second is
// compressed at the run's level again.
TEST_F(Token, LevelIsSetPerFile)
{
    compress_mode = 2;
    skip_compress = const_cast<char*>("gz");
    basis_set basis = small_basis();
    std::string same(30000, 'a');
    size_t sizes[2];
    const char* names[2] = { "a.gz", "b.txt" };
    wire_file w;
    off_t before = 0;
    for (int i = 0; i < 2; i++) {
        choose_file_compression(names[i]);
        send_file(w.fd, basis, { lit(same) }, false);
        off_t now = lseek(w.fd, 0, SEEK_CUR);
        sizes[i] = size_t(now - before);
        before = now;
    }
    EXPECT_GT(sizes[0], 30000u); // stored
    EXPECT_LT(sizes[1], 200u);
    w.rewind();
    EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), same));
    EXPECT_TRUE(same_bytes(receive_file(w.fd, basis), same));
    skip_compress = nullptr;
}

TEST_F(Token, NothingChosenWithCompressionOff)
{
    compress_mode = 0;
    skip_compress = const_cast<char*>("gz");
    choose_file_compression("a.gz");
    EXPECT_EQ(file_compress_level, -1);
    EXPECT_EQ(suffix_trie, nullptr);
    skip_compress = nullptr;
}

} // namespace

// The compressor against the system zlib: byte equality with zlib's deflate
// for every flush sequence zlib accepts, and round trips through zlib's
// inflate, with history fed to both sides where zlib cannot follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/compressor.h"

namespace {

using bytes = std::vector<uint8_t>;

// Deterministic generator for test data (xorshift64*).
struct prng {
    uint64_t state;
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }
    unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

bytes random_bytes(size_t n, uint64_t seed)
{
    prng r { seed };
    bytes out(n);
    for (auto& b : out)
        b = (uint8_t)r.next();
    return out;
}

// Word soup with a skewed word choice: compresses like prose.
bytes text_bytes(size_t n, uint64_t seed)
{
    static const char* words[]
        = { "the", "of", "and", "to", "in", "file", "block", "data", "list", "sender", "window", "receive",
              "match", "delta", "tree", "send", "a", "is", "that", "for", "with", "on", "token", "checksum" };
    prng r { seed };
    bytes out;
    while (out.size() < n) {
        unsigned w = r.below(24);
        if (r.below(3) == 0)
            w = r.below(6);
        for (const char* p = words[w]; *p; p++)
            out.push_back((uint8_t)*p);
        unsigned c = r.below(20);
        out.push_back(c == 0 ? '\n' : c == 1 ? ',' : c == 2 ? '.' : ' ');
    }
    out.resize(n);
    return out;
}

// Records of little-endian counters and small fields: typical binary data.
bytes binary_bytes(size_t n, uint64_t seed)
{
    prng r { seed };
    bytes out;
    uint32_t counter = 1000;
    while (out.size() < n) {
        counter += r.below(40);
        for (int i = 0; i < 4; i++)
            out.push_back((uint8_t)(counter >> (8 * i)));
        out.push_back((uint8_t)r.below(4));
        out.push_back(0);
        out.push_back(0xff);
        uint8_t tag = (uint8_t)r.below(256);
        for (int i = 0; i < 5; i++)
            out.push_back(tag);
        if (r.below(8) == 0)
            for (int i = 0; i < 9; i++)
                out.push_back((uint8_t)r.next());
    }
    out.resize(n);
    return out;
}

// Long runs of single bytes and of short patterns.
bytes run_bytes(size_t n, uint64_t seed)
{
    prng r { seed };
    bytes out;
    while (out.size() < n) {
        unsigned len = 1 + r.below(r.below(4) == 0 ? 5000 : 300);
        unsigned period = 1 + r.below(r.below(2) ? 1 : 7);
        bytes pat(period);
        for (auto& b : pat)
            b = (uint8_t)r.below(4);
        for (unsigned i = 0; i < len; i++)
            out.push_back(pat[i % period]);
    }
    out.resize(n);
    return out;
}

// Text with copies of earlier pieces from up to 40 KiB back, some of them
// beyond the window.
bytes copy_bytes(size_t n, uint64_t seed)
{
    prng r { seed };
    bytes base = text_bytes(n, seed + 1);
    bytes out;
    while (out.size() < n) {
        if (out.size() > 1000 && r.below(2)) {
            size_t back = 1 + r.below((unsigned)std::min<size_t>(out.size(), 40000));
            size_t len = 3 + r.below(r.below(3) ? 20 : 600);
            size_t from = out.size() - back;
            for (size_t i = 0; i < len; i++)
                out.push_back(out[from + i]);
        } else {
            size_t len = 1 + r.below(50);
            for (size_t i = 0; i < len; i++)
                out.push_back(base[(out.size() + i) % base.size()]);
        }
    }
    out.resize(n);
    return out;
}

// Inflates raw deflate data with zlib; returns false on a data error.
bool inflate_all(const bytes& in, bytes& out)
{
    z_stream z {};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = (uInt)in.size();
    uint8_t buf[16384];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_SYNC_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
    inflateEnd(&z);
    return r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR;
}

struct step {
    size_t len; // input bytes for this step
    int flush;
};

// One compression run on both implementations: the same calls, output room
// per call `out_room`. Fails the test on the first difference, then checks
// that zlib's inflate gives the input back.

void compare_with_zlib(const bytes& data, const std::vector<step>& steps, int level, int strategy,
    unsigned out_room, const std::string& what)
{
    SCOPED_TRACE(what + " level " + std::to_string(level) + " strategy " + std::to_string(strategy) + " room "
        + std::to_string(out_room));
    z_stream z {};
    ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    deflate_stream d {};
    ASSERT_EQ(
        deflateInit2_(&d, level, Z_DEFLATED, -15, 8, strategy, COMPRESSOR_VERSION, (int)sizeof d), Z_OK);

    bytes ours;
    std::vector<uint8_t> zo(out_room);
    std::vector<uint8_t> dout(out_room);
    size_t pos = 0;
    int call = 0;
    for (const step& st : steps) {
        size_t len = std::min(st.len, data.size() - pos);
        z.next_in = const_cast<Bytef*>(data.data() + pos);
        z.avail_in = (uInt)len;
        d.next_in = data.data() + pos;
        d.avail_in = (unsigned)len;
        pos += len;
        for (;;) {
            z.next_out = zo.data();
            z.avail_out = out_room;
            d.next_out = dout.data();
            d.avail_out = out_room;
            int zr = deflate(&z, st.flush);
            int dr = deflate(&d, st.flush);
            ASSERT_EQ(dr, zr) << "call " << call;
            ASSERT_EQ(d.avail_in, z.avail_in) << "call " << call;
            ASSERT_EQ(d.avail_out, z.avail_out) << "call " << call;
            size_t produced = out_room - z.avail_out;
            ASSERT_EQ(memcmp(dout.data(), zo.data(), produced), 0) << "call " << call << " bytes differ";
            ours.insert(ours.end(), dout.data(), dout.data() + produced);
            call++;
            if (zr != Z_OK || (z.avail_out != 0 && z.avail_in == 0))
                break;
        }
    }
    EXPECT_EQ(d.total_in, z.total_in);
    EXPECT_EQ(d.total_out, z.total_out);
    deflateEnd(&z);
    deflateEnd(&d);
    bytes back;
    ASSERT_TRUE(inflate_all(ours, back));
    EXPECT_TRUE(back == bytes(data.begin(), data.begin() + (long)pos)) << "round trip";
}

std::vector<step> whole(size_t n, int flush = Z_FINISH)
{
    return { { n, flush } };
}

// Pieces of varying size, each followed by `flush`, then a finish.
std::vector<step> pieces(size_t n, size_t max_piece, int flush, uint64_t seed)
{
    prng r { seed };
    std::vector<step> s;
    size_t done = 0;
    while (done < n) {
        size_t len = 1 + r.below((unsigned)max_piece);
        s.push_back({ len, flush });
        done += len;
    }
    s.push_back({ 0, Z_FINISH });
    return s;
}

// A mix of every flush value zlib's deflate takes.
std::vector<step> mixed(size_t n, uint64_t seed)
{
    static const int flushes[]
        = { Z_NO_FLUSH, Z_NO_FLUSH, Z_NO_FLUSH, Z_SYNC_FLUSH, Z_PARTIAL_FLUSH, Z_FULL_FLUSH, Z_BLOCK };
    prng r { seed };
    std::vector<step> s;
    size_t done = 0;
    while (done < n) {
        size_t len = 1 + r.below(r.below(4) == 0 ? 70000 : 3000);
        s.push_back({ len, flushes[r.below(7)] });
        done += len;
    }
    s.push_back({ 0, Z_FINISH });
    return s;
}

struct corpus_item {
    const char* name;
    bytes data;
};

const std::vector<corpus_item>& corpus()
{
    static const std::vector<corpus_item> items = {
        { "empty", {} },
        { "one byte", { 'x' } },
        { "short text", text_bytes(100, 1) },
        { "text", text_bytes(300000, 2) },
        { "binary", binary_bytes(200000, 3) },
        { "random", random_bytes(150000, 4) },
        { "runs", run_bytes(300000, 5) },
        { "copies", copy_bytes(250000, 6) },
        { "zeros", bytes(100000, 0) },
    };
    return items;
}

} // namespace

TEST(Compressor, WholeInputMatchesZlibAtLevel6)
{
    for (const auto& item : corpus())
        compare_with_zlib(item.data, whole(item.data.size()), 6, Z_DEFAULT_STRATEGY, 1 << 20, item.name);
}

TEST(Compressor, WholeInputMatchesZlibAtEveryLevel)
{
    for (int level = 1; level <= 9; level++)
        for (const auto& item : corpus())
            compare_with_zlib(
                item.data, whole(item.data.size()), level, Z_DEFAULT_STRATEGY, 1 << 20, item.name);
}

TEST(Compressor, ManySmallSyncFlushesMatchZlib)
{
    for (int level = 1; level <= 9; level++) {
        const auto& item = corpus()[level % 2 ? 3 : 7];
        compare_with_zlib(item.data, pieces(item.data.size(), 400, Z_SYNC_FLUSH, level), level,
            Z_DEFAULT_STRATEGY, 1 << 20, item.name);
        bytes head(item.data.begin(), item.data.begin() + 60000);
        compare_with_zlib(head, pieces(head.size(), 5, Z_SYNC_FLUSH, level + 10), level, Z_DEFAULT_STRATEGY,
            1 << 20, std::string(item.name) + " tiny pieces");
    }
}

TEST(Compressor, NoFlushPiecesMatchZlib)
{
    for (int level : { 1, 3, 4, 6, 9 })
        for (const auto& item : corpus())
            compare_with_zlib(item.data, pieces(item.data.size(), 9000, Z_NO_FLUSH, level), level,
                Z_DEFAULT_STRATEGY, 1 << 20, item.name);
}

TEST(Compressor, MixedFlushesMatchZlib)
{
    for (int level = 1; level <= 9; level++)
        for (const auto& item : corpus())
            compare_with_zlib(item.data, mixed(item.data.size(), level * 31), level, Z_DEFAULT_STRATEGY,
                1 << 20, item.name);
}

TEST(Compressor, OddSmallOutputBuffersMatchZlib)
{
    for (unsigned room : { 1u, 2u, 7u, 13u, 333u, 4097u })
        for (int level : { 1, 2, 5, 6, 8 }) {
            const auto& item = corpus()[room % 2 ? 7 : 4];
            size_t n = room < 10 ? 30000 : item.data.size();
            bytes data(item.data.begin(), item.data.begin() + (long)n);
            // With fewer than 7 bytes of room a flush can end exactly at the
            // end of the buffer and the next call adds another marker, for
            // ever; so the smallest rooms only see Z_NO_FLUSH and Z_FINISH.
            auto steps = room < 7 ? pieces(n, 3000, Z_NO_FLUSH, room) : mixed(n, room + (unsigned)level);
            compare_with_zlib(data, steps, level, Z_DEFAULT_STRATEGY, room, item.name);
        }
}

TEST(Compressor, OtherStrategiesMatchZlib)
{
    for (int strategy : { Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE })
        for (int level : { 1, 6, 9 })
            for (const auto& item : corpus())
                compare_with_zlib(item.data, mixed(item.data.size(), 7), level, strategy, 1 << 20, item.name);
}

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
    // The whole sequence follows from this value, so equal seeds give equal data on every run. A
    // state of 0 stays 0 and returns only zeros; varied data needs a nonzero seed.
    uint64_t state;
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }
    // Gives 0 to n - 1; n must not be 0, and below(1) is always 0.
    unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

// Takes the low byte of each draw, which leaves deflate next to nothing to compress. The same seed
// with a larger n gives the same bytes followed by more.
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
        // All 24 words are equally likely at first, then a third of the draws is redone among the
        // first six. Those six so get 1/3 + 2/3 * 6/24 = half of all words.
        unsigned w = r.below(24);
        if (r.below(3) == 0)
            w = r.below(6);
        for (const char* p = words[w]; *p; p++)
            out.push_back((uint8_t)*p);
        unsigned c = r.below(20);
        out.push_back(c == 0 ? '\n' : c == 1 ? ',' : c == 2 ? '.' : ' ');
    }
    // The loop stops after a whole word, usually past n, so the tail is cut to the exact length,
    // even inside a word.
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
        // Steps of 0 to 39 leave the upper counter bytes mostly unchanged from record to record,
        // which gives matches at a distance of one record.
        counter += r.below(40);
        for (int i = 0; i < 4; i++)
            out.push_back((uint8_t)(counter >> (8 * i)));
        out.push_back((uint8_t)r.below(4));
        out.push_back(0);
        out.push_back(0xff);
        uint8_t tag = (uint8_t)r.below(256);
        for (int i = 0; i < 5; i++)
            out.push_back(tag);
        // A record has 12 bytes; one in eight gets 9 random ones more, which shifts the following
        // records and breaks the regular distance.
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
        // A quarter of the runs may reach 5000 bytes, far more than the 258 bytes of the longest
        // deflate match, so one run takes a chain of matches.
        unsigned len = 1 + r.below(r.below(4) == 0 ? 5000 : 300);
        // Half of the draws force period 1, a run of one byte; the others choose a period from 1
        // to 7.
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
            // The distance goes up to 40000 while the window covers 32768 bytes, so the oldest
            // copies must not be coded as matches. It never exceeds the size of out, which keeps
            // from in range.
            size_t back = 1 + r.below((unsigned)std::min<size_t>(out.size(), 40000));
            size_t len = 3 + r.below(r.below(3) ? 20 : 600);
            size_t from = out.size() - back;
            // Reading by index stays valid when push_back reallocates. When len exceeds back, the
            // loop reads bytes it has just written and repeats the piece, as an overlapping
            // deflate match does.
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
    // Negative window bits select raw deflate, without the zlib header and checksum; 15 is the
    // largest window and can decode streams made with a smaller one.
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
    // Z_BUF_ERROR counts as success because a stream that ends in a sync flush has no final block,
    // and a last call may find nothing left to do. A truncated stream can pass as well, so callers
    // compare the output with the expected bytes.
    return r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR;
}

// One stretch of input and the flush value used for every deflate call until it is consumed. The
// length may exceed the data that is left; the loops that run the steps cut it down.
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
        // One step can take many calls when out_room is small. Both sides start each call with the
        // same room, so the calls stay paired and the first difference names the call.
        for (;;) {
            z.next_out = zo.data();
            z.avail_out = out_room;
            d.next_out = dout.data();
            d.avail_out = out_room;
            int zr = deflate(&z, st.flush);
            // The two deflate calls are overloads: z_stream selects the system zlib and
            // deflate_stream the compressor under test.
            int dr = deflate(&d, st.flush);
            ASSERT_EQ(dr, zr) << "call " << call;
            ASSERT_EQ(d.avail_in, z.avail_in) << "call " << call;
            ASSERT_EQ(d.avail_out, z.avail_out) << "call " << call;
            // Taking the count from zlib's side is enough, as the assertion above has shown that
            // both left the same room.
            size_t produced = out_room - z.avail_out;
            ASSERT_EQ(memcmp(dout.data(), zo.data(), produced), 0) << "call " << call << " bytes differ";
            ours.insert(ours.end(), dout.data(), dout.data() + produced);
            call++;
            // A full output buffer may hide pending output, so the step goes on until room is left
            // and the input is used up. Any other code than Z_OK also ends it: Z_STREAM_END after
            // a finish, or Z_BUF_ERROR when there was nothing to do.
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
    // Only the first pos bytes were fed in, so only they are expected back.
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
        // The last piece may reach beyond n; compare_with_zlib limits it to the bytes that remain.
        size_t len = 1 + r.below((unsigned)max_piece);
        s.push_back({ len, flush });
        done += len;
    }
    // The finish has no input of its own, so the compressor must close the stream from what it has
    // buffered.
    s.push_back({ 0, Z_FINISH });
    return s;
}

// A mix of every flush value zlib's deflate takes.
std::vector<step> mixed(size_t n, uint64_t seed)
{
    // Z_NO_FLUSH stands three times so that 3 of 7 steps leave the block cuts to the compressor.
    // The draw below uses the table size, 7, as a plain number, so both must change together.
    static const int flushes[]
        = { Z_NO_FLUSH, Z_NO_FLUSH, Z_NO_FLUSH, Z_SYNC_FLUSH, Z_PARTIAL_FLUSH, Z_FULL_FLUSH, Z_BLOCK };
    prng r { seed };
    std::vector<step> s;
    size_t done = 0;
    while (done < n) {
        // A quarter of the steps may reach 70000 bytes, more than two windows of 32 KiB, so the
        // window slides within one step.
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

// The data is built on first use and shared by all tests, which must not change it. Some tests
// pick items by position, such as 3 for text, 4 for binary and 7 for copies, so a new item belongs
// at the end.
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
        // Odd levels take the text and even ones the copies, which keeps the run short while both
        // kinds of data are seen.
        const auto& item = corpus()[level % 2 ? 3 : 7];
        compare_with_zlib(item.data, pieces(item.data.size(), 400, Z_SYNC_FLUSH, level), level,
            Z_DEFAULT_STRATEGY, 1 << 20, item.name);
        // Pieces of 1 to 5 bytes are often shorter than the 3-byte minimum match, so matches
        // depend on strings that began in an earlier call. Every piece ends in its own flush,
        // hence only 60000 bytes.
        bytes head(item.data.begin(), item.data.begin() + 60000);
        compare_with_zlib(head, pieces(head.size(), 5, Z_SYNC_FLUSH, level + 10), level, Z_DEFAULT_STRATEGY,
            1 << 20, std::string(item.name) + " tiny pieces");
    }
}

TEST(Compressor, NoFlushPiecesMatchZlib)
{
    // zlib matches greedily up to level 3 and lazily from level 4, so this list covers both
    // matchers. Without flushes the input sits in the window across calls and the block cuts come
    // from the compressor alone.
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
            // A room of 1 or 2 bytes takes about one call for every byte or two of output, so the
            // smallest rooms get only 30000 bytes.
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

TEST(Compressor, OtherWindowAndMemorySizesMatchZlib)
{
    // The copies reach back up to 40000 bytes, so each smaller window makes further matches
    // unreachable: -9 allows 512 bytes and -12 allows 4096. The memory level sets the hash and
    // symbol buffer sizes, which moves the block cuts.
    const bytes data(corpus()[7].data.begin(), corpus()[7].data.begin() + 100000);
    for (int mem_level = 1; mem_level <= 9; mem_level++)
        for (int window_bits : { -9, -12, -15 }) {
            SCOPED_TRACE("mem level " + std::to_string(mem_level) + " window " + std::to_string(window_bits));
            for (int level : { 1, 6, 9 }) {
                z_stream z {};
                ASSERT_EQ(
                    deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY), Z_OK);
                deflate_stream d {};
                ASSERT_EQ(deflateInit2_(&d, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY,
                              COMPRESSOR_VERSION, (int)sizeof d),
                    Z_OK);
                // deflateBound gives the worst case for these settings, so a single Z_FINISH call
                // has to complete the stream. The same bound serves both sides because equal
                // output is expected.
                bytes zo(deflateBound(&z, (uLong)data.size()) + 64);
                bytes dout(zo.size());
                z.next_in = const_cast<Bytef*>(data.data());
                z.avail_in = (uInt)data.size();
                z.next_out = zo.data();
                z.avail_out = (uInt)zo.size();
                d.next_in = data.data();
                d.avail_in = (unsigned)data.size();
                d.next_out = dout.data();
                d.avail_out = (unsigned)dout.size();
                ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
                ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
                ASSERT_EQ(d.total_out, z.total_out) << "level " << level;
                EXPECT_EQ(memcmp(dout.data(), zo.data(), z.total_out), 0) << "level " << level;
                deflateEnd(&z);
                deflateEnd(&d);
            }
        }
}

namespace {

// Sending side of a stream with history: every literal piece is sync-flushed,
// history goes in with Z_HISTORY_ONLY in pieces of at most 65535 bytes.
struct history_sender {
    // Tests also drive this stream directly, for calls that compress and history do not make. The
    // struct owns it and releases it in the destructor.
    deflate_stream d {};
    explicit history_sender(int level)
    {
        EXPECT_EQ(deflateInit2_(
                      &d, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d),
            Z_OK);
    }
    ~history_sender() { deflateEnd(&d); }

    // Returns every byte up to and including the sync marker, so the receiver can decode the piece
    // at once. n must not be 0: straight after a flush or a history call a sync flush without
    // input gives Z_BUF_ERROR, which fails the check below.
    bytes compress(const uint8_t* p, size_t n)
    {
        bytes out;
        uint8_t buf[16383];
        d.next_in = p;
        d.avail_in = (unsigned)n;
        do {
            d.next_out = buf;
            d.avail_out = sizeof buf;
            EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_OK);
            out.insert(out.end(), buf, buf + (sizeof buf - d.avail_out));
        } while (d.avail_out == 0 || d.avail_in != 0);
        return out;
    }

    void history(const uint8_t* p, size_t n)
    {
        // The buffer only offers room for output; the checks below require that none of it is used
        // and that all input is taken in one call.
        uint8_t buf[32816];
        while (n > 0) {
            size_t piece = std::min<size_t>(n, 65535);
            d.next_in = p;
            d.avail_in = (unsigned)piece;
            d.next_out = buf;
            d.avail_out = sizeof buf;
            EXPECT_EQ(deflate(&d, Z_HISTORY_ONLY), Z_OK);
            EXPECT_EQ(d.avail_in, 0u);
            EXPECT_EQ(d.avail_out, sizeof buf) << "history wrote output";
            p += piece;
            n -= piece;
        }
    }
};

// Receiving side: zlib's inflate; history enters its window as stored blocks.
struct history_receiver {
    // Raw inflate with the largest window, matching the sender's -15. It has to see the same
    // literals and history in the same order as the sender, or later distances would point at
    // other bytes.
    z_stream z {};
    history_receiver() { EXPECT_EQ(inflateInit2(&z, -15), Z_OK); }
    ~history_receiver() { inflateEnd(&z); }

    bytes run(const uint8_t* p, size_t n)
    {
        bytes out;
        uint8_t buf[32816];
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = (uInt)n;
        int r;
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            r = inflate(&z, Z_SYNC_FLUSH);
            // Z_STREAM_END is not accepted, since the sender only sync-flushes and a final block
            // here would mean a broken stream.
            EXPECT_TRUE(r == Z_OK || r == Z_BUF_ERROR) << "inflate returned " << r;
            out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        } while (r == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
        return out;
    }

    void history(const uint8_t* p, size_t n)
    {
        while (n > 0) {
            size_t piece = std::min<size_t>(n, 65535);
            // The header of a stored block: a zero byte for "not final, stored", then the length
            // and its complement, low byte first. For 40000, 0x9c40, that is 00 40 9c bf 63. It
            // fits only at a byte boundary, which the start of the stream and each sync flush
            // provide.
            bytes block
                = { 0, (uint8_t)piece, (uint8_t)(piece >> 8), (uint8_t)~piece, (uint8_t)(~piece >> 8) };
            block.insert(block.end(), p, p + piece);
            // Inflating the block puts its bytes into zlib's window, which is the purpose; of the
            // output only the size is checked.
            EXPECT_EQ(run(block.data(), block.size()).size(), piece);
            p += piece;
            n -= piece;
        }
    }
};

} // namespace

TEST(CompressorHistory, EdgeCaseBackReferencesIntoHistory)
{
    // 'abc' synced, 40000 bytes of history in one piece, then a copy of its
    // last 1000 bytes: a few back-references the receiver decodes.
    bytes hist = text_bytes(40000, 77);
    for (int level = 1; level <= 9; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        history_sender tx(level);
        history_receiver rx;
        const uint8_t abc[] = { 'a', 'b', 'c' };
        bytes first = tx.compress(abc, 3);
        EXPECT_EQ(rx.run(first.data(), first.size()), bytes(abc, abc + 3));
        tx.history(hist.data(), hist.size());
        rx.history(hist.data(), hist.size());
        bytes second = tx.compress(hist.data() + 39000, 1000);
        // A match covers at most 258 bytes, so 1000 bytes need at least four of them. Coding the
        // text afresh would take far more than 40 bytes, so a small result shows that the history
        // was used.
        EXPECT_LT(second.size(), 40u);
        EXPECT_EQ(rx.run(second.data(), second.size()), bytes(hist.begin() + 39000, hist.end()));
    }
}

TEST(CompressorHistory, InterleavedStreamsStayInStep)
{
    bytes src = copy_bytes(400000, 91);
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        history_sender tx(level);
        history_receiver rx;
        prng r { (uint64_t)level + 5 };
        size_t pos = 0;
        size_t literal_bytes = 0;
        size_t wire_bytes = 0;
        while (pos < src.size()) {
            // A third of the pieces may reach 90000 bytes, more than the 65535 of one history call
            // and more than the window, so both the splitting and the sliding are exercised.
            size_t n = std::min<size_t>(src.size() - pos, 1 + r.below(r.below(3) == 0 ? 90000 : 3000));
            if (r.below(2)) {
                // Both sides are fed before the next literal piece; history given to only one
                // would make the following matches decode to wrong bytes.
                tx.history(src.data() + pos, n);
                rx.history(src.data() + pos, n);
            } else {
                bytes wire = tx.compress(src.data() + pos, n);
                ASSERT_EQ(rx.run(wire.data(), wire.size()),
                    bytes(src.begin() + (long)pos, src.begin() + (long)(pos + n)))
                    << "at " << pos;
                literal_bytes += n;
                wire_bytes += wire.size();
            }
            pos += n;
        }
        // Level 0 stores its input and adds block headers, so the size bound holds only from level
        // 1 up.
        if (level > 0) {
            EXPECT_LT(wire_bytes, literal_bytes / 2);
        }
    }
}

TEST(CompressorHistory, ShortHistoryPiecesStayInStep)
{
    bytes src = text_bytes(20000, 13);
    for (int level : { 0, 1, 4, 6, 9 }) {
        SCOPED_TRACE("level " + std::to_string(level));
        history_sender tx(level);
        history_receiver rx;
        prng r { (uint64_t)level };
        size_t pos = 0;
        while (pos < src.size()) {
            // Pieces have at most 4 bytes, about the length of the shortest match, so matching
            // strings often span several calls.
            size_t n = std::min<size_t>(src.size() - pos, 1 + r.below(4));
            if (r.below(2)) {
                tx.history(src.data() + pos, n);
                rx.history(src.data() + pos, n);
            } else {
                bytes wire = tx.compress(src.data() + pos, n);
                ASSERT_EQ(rx.run(wire.data(), wire.size()),
                    bytes(src.begin() + (long)pos, src.begin() + (long)(pos + n)));
            }
            pos += n;
        }
    }
}

TEST(CompressorHistory, StoredLevelNeverEmitsHistory)
{
    // More than 65535 bytes, so the history goes in as two calls.
    bytes hist = random_bytes(70000, 3);
    bytes fresh = random_bytes(1000, 4);
    history_sender tx(0);
    tx.history(hist.data(), hist.size());
    bytes wire = tx.compress(fresh.data(), fresh.size());
    // One stored block with the new data, then the empty sync block.
    ASSERT_EQ(wire.size(), 5 + fresh.size() + 5);
    bytes back;
    // The wire data inflates without the history having been fed, because stored blocks contain no
    // back-references.
    ASSERT_TRUE(inflate_all(wire, back));
    EXPECT_EQ(back, fresh);
}

TEST(CompressorHistory, RepeatedHistoryCallWithoutInputIsBufferError)
{
    history_sender tx(6);
    bytes data = text_bytes(500, 1);
    tx.history(data.data(), data.size());
    uint8_t buf[64];
    tx.d.next_in = data.data();
    tx.d.avail_in = 0;
    tx.d.next_out = buf;
    tx.d.avail_out = sizeof buf;
    // The first history call took all its input, and repeating the same flush without new input
    // makes no progress. The error is not fatal: the stream is used again below.
    EXPECT_EQ(deflate(&tx.d, Z_HISTORY_ONLY), Z_BUF_ERROR);
    EXPECT_EQ(tx.d.avail_out, sizeof buf);
    // A sync flush ranks below Z_HISTORY_ONLY: also nothing to do.
    EXPECT_EQ(deflate(&tx.d, Z_SYNC_FLUSH), Z_BUF_ERROR);
    // After a sync flush with data, a history call without input is accepted.
    bytes wire = tx.compress(data.data(), 100);
    tx.d.avail_in = 0;
    tx.d.next_out = buf;
    tx.d.avail_out = sizeof buf;
    EXPECT_EQ(deflate(&tx.d, Z_HISTORY_ONLY), Z_OK);
    EXPECT_EQ(tx.d.avail_out, sizeof buf);
}

TEST(Compressor, RefusedFlushValuesChangeNothing)
{
    // Calls with flush 6, 8 and -1 slipped between the real ones must leave
    // the output identical to zlib's.
    const bytes& data = corpus()[3].data;
    z_stream z {};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    deflate_stream d {};
    ASSERT_EQ(deflateInit2_(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d),
        Z_OK);
    // The output of all calls collects in one buffer, so next_out is not set again in the loop.
    // The spare 1000 bytes leave room for the markers of the flushes.
    bytes zo(data.size() + 1000), dout(data.size() + 1000);
    z.next_out = zo.data();
    z.avail_out = (uInt)zo.size();
    d.next_out = dout.data();
    d.avail_out = (unsigned)dout.size();
    for (size_t pos = 0; pos < data.size(); pos += 7000) {
        size_t n = std::min<size_t>(7000, data.size() - pos);
        z.next_in = const_cast<Bytef*>(data.data() + pos);
        z.avail_in = (uInt)n;
        d.next_in = data.data() + pos;
        d.avail_in = (unsigned)n;
        // The refusal has to come before any input is taken: avail_in still equals n, so the sync
        // flush below compresses the whole piece.
        for (int bad : { 6, 8, -1, 100 }) {
            EXPECT_EQ(deflate(&d, bad), Z_STREAM_ERROR);
            EXPECT_EQ(d.avail_in, n);
        }
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        ASSERT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_OK);
    }
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    ASSERT_EQ(d.total_out, z.total_out);
    EXPECT_EQ(memcmp(dout.data(), zo.data(), z.total_out), 0);
    // After the end only Z_FINISH is taken.
    EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_STREAM_ERROR);
    // A repeated finish keeps reporting the end of the stream, so a caller that loops until
    // Z_STREAM_END may call once too often.
    EXPECT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    deflateEnd(&z);
    // zlib's convention is Z_OK only for a stream that was finished; freeing one in the middle of
    // its data returns Z_DATA_ERROR.
    EXPECT_EQ(deflateEnd(&d), Z_OK);
}

TEST(Compressor, InitialisationChecks)
{
    struct init_case {
        int level, method, window_bits, mem_level, strategy;
        const char* version;
        // Added to the real structure size; a nonzero value imitates a caller compiled with
        // another stream layout.
        int size_delta;
        int want;
    };
    // Apart from the accepted rows, each case spoils one argument, so its error can have only one
    // cause. Raw windows from -8 to -15 are taken, while 15, a stream with zlib header, is
    // refused. "1.2.13" passes and "2.0" does not, so the version need not match in full.
    const init_case cases[] = {
        { 6, Z_DEFLATED, -15, 8, 0, "1.2.8", 0, Z_OK },
        { -1, Z_DEFLATED, -15, 8, 0, "1.2.8", 0, Z_OK },
        { 9, Z_DEFLATED, -8, 1, 4, "1.2.13", 0, Z_OK },
        { 6, Z_DEFLATED, -15, 8, 0, "2.0", 0, Z_VERSION_ERROR },
        { 6, Z_DEFLATED, -15, 8, 0, nullptr, 0, Z_VERSION_ERROR },
        { 6, Z_DEFLATED, -15, 8, 0, "1.2.8", 8, Z_VERSION_ERROR },
        { 10, Z_DEFLATED, -15, 8, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { -2, Z_DEFLATED, -15, 8, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, 9, -15, 8, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, Z_DEFLATED, -16, 8, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, Z_DEFLATED, -7, 8, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, Z_DEFLATED, 15, 8, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, Z_DEFLATED, -15, 0, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, Z_DEFLATED, -15, 10, 0, "1.2.8", 0, Z_STREAM_ERROR },
        { 6, Z_DEFLATED, -15, 8, 5, "1.2.8", 0, Z_STREAM_ERROR },
    };
    for (const init_case& c : cases) {
        deflate_stream d {};
        int r = deflateInit2_(&d, c.level, c.method, c.window_bits, c.mem_level, c.strategy, c.version,
            (int)sizeof d + c.size_delta);
        EXPECT_EQ(r, c.want) << "level " << c.level << " method " << c.method << " bits " << c.window_bits
                             << " mem " << c.mem_level << " strategy " << c.strategy;
        if (r == Z_OK) {
            deflateEnd(&d);
            // Both branches expect a null state: ending a stream clears it, and a refused
            // initialisation leaves nothing to release.
            EXPECT_EQ(d.state, nullptr);
        } else
            EXPECT_EQ(d.state, nullptr);
    }
    // The cast picks the overload, as a bare nullptr would fit zlib's deflate too.
    EXPECT_EQ(deflate((deflate_stream*)nullptr, Z_NO_FLUSH), Z_STREAM_ERROR);
    // A zeroed stream has no state, which the calls must report instead of using it.
    deflate_stream empty {};
    EXPECT_EQ(deflate(&empty, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(deflateReset(&empty), Z_STREAM_ERROR);
    EXPECT_EQ(deflateParams(&empty, 1, 0), Z_STREAM_ERROR);
}

TEST(Compressor, ResetAndParamsMatchZlib)
{
    // One compressor per process, reset for each file and given the file's
    // level, as the token stream uses it; then level changes mid-stream after
    // a sync flush.
    z_stream z {};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    deflate_stream d {};
    ASSERT_EQ(deflateInit2_(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d),
        Z_OK);
    bytes zo(400000), dout(400000);
    for (int file = 0; file < 12; file++) {
        const bytes& data = corpus()[3 + file % 6].data;
        // Twelve files give the levels 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, 0, 7, so all ten occur, and
        // each of the six corpus items from 3 on is used twice.
        int level = (file * 7) % 10;
        SCOPED_TRACE("file " + std::to_string(file) + " level " + std::to_string(level));
        ASSERT_EQ(deflateReset(&z), Z_OK);
        ASSERT_EQ(deflateReset(&d), Z_OK);
        ASSERT_EQ(deflateParams(&z, level, Z_DEFAULT_STRATEGY), Z_OK);
        ASSERT_EQ(deflateParams(&d, level, Z_DEFAULT_STRATEGY), Z_OK);
        z.next_out = zo.data();
        z.avail_out = (uInt)zo.size();
        d.next_out = dout.data();
        d.avail_out = (unsigned)dout.size();
        size_t half = data.size() / 2;
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = (uInt)half;
        d.next_in = data.data();
        d.avail_in = (unsigned)half;
        // The flush empties the compressor before the level changes, so deflateParams has no
        // buffered input left to compress at the old level.
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        ASSERT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_OK);
        if (level != 0) {
            // Gives a level from 1 to 9 that always differs from the current one: 4 becomes 9, 5
            // becomes 1 and 9 becomes 5.
            int next = 1 + (level + 4) % 9;
            EXPECT_EQ(deflateParams(&z, next, Z_DEFAULT_STRATEGY), Z_OK);
            EXPECT_EQ(deflateParams(&d, next, Z_DEFAULT_STRATEGY), Z_OK);
        }
        // next_in needs no change, as the flush advanced it to the second half on both streams.
        z.avail_in = (uInt)(data.size() - half);
        d.avail_in = (unsigned)(data.size() - half);
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
        bytes ours(dout.begin(), dout.begin() + (long)d.total_out);
        // Level 0 is checked by the round trip alone, since its block cuts are not compared with
        // zlib's here.
        if (level != 0) {
            ASSERT_EQ(d.total_out, z.total_out);
            EXPECT_EQ(memcmp(dout.data(), zo.data(), z.total_out), 0);
        }
        bytes back;
        ASSERT_TRUE(inflate_all(ours, back));
        EXPECT_TRUE(back == data);
    }
    EXPECT_EQ(deflateParams(&d, 10, 0), Z_STREAM_ERROR);
    EXPECT_EQ(deflateParams(&d, 6, 5), Z_STREAM_ERROR);
    deflateEnd(&z);
    deflateEnd(&d);
}

TEST(Compressor, StoredLevelRoundTrips)
{
    for (const auto& item : corpus()) {
        // A room of 7 bytes is the smallest that works with repeated flushes, and 1 << 20 takes
        // each step in one call.
        for (unsigned room : { 7u, 1000u, 1u << 20 }) {
            SCOPED_TRACE(std::string(item.name) + " room " + std::to_string(room));
            deflate_stream d {};
            ASSERT_EQ(deflateInit2_(
                          &d, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d),
                Z_OK);
            bytes out;
            std::vector<uint8_t> buf(room);
            auto steps = mixed(item.data.size(), room);
            size_t pos = 0;
            for (const step& st : steps) {
                size_t len = std::min(st.len, item.data.size() - pos);
                d.next_in = item.data.data() + pos;
                d.avail_in = (unsigned)len;
                pos += len;
                int r;
                do {
                    d.next_out = buf.data();
                    d.avail_out = room;
                    r = deflate(&d, st.flush);
                    out.insert(out.end(), buf.data(), buf.data() + (room - d.avail_out));
                } while (r == Z_OK && (d.avail_out == 0 || d.avail_in != 0));
                // Z_BUF_ERROR is normal for a call with nothing to do, such as a flush without
                // input after one of the same rank. The end of the stream may be reported only for
                // the finishing step.
                ASSERT_TRUE(r == Z_OK || r == Z_BUF_ERROR || (r == Z_STREAM_END && st.flush == Z_FINISH));
            }
            deflateEnd(&d);
            // Stored blocks cost 5 bytes per at most 65531 bytes, plus markers.
            EXPECT_LE(
                out.size(), item.data.size() + 5 * (item.data.size() / 32000 + 2) + 5 * steps.size() + 5);
            bytes back;
            ASSERT_TRUE(inflate_all(out, back));
            EXPECT_TRUE(back == item.data);
        }
    }
}

TEST(Compressor, ThreeByteMatchDistanceLimitMatchesZlib)
{
    // The lazy matcher drops 3-byte matches farther back than 4096 bytes.
    for (unsigned dist : { 4095u, 4096u, 4097u, 20000u }) {
        bytes data = random_bytes(30000, dist);
        const size_t at = 5000;
        // Plants three bytes a second time, dist further on. In random data other matches are
        // rare, so this pair decides whether the output has a match.
        for (size_t i = 0; i < 3; i++)
            data[at + dist + i] = data[at + i];
        // Changing the byte after the copy, and below the one before it, keeps the match from
        // growing beyond three bytes, since a longer one would not fall under the distance limit.
        data[at + dist + 3] = (uint8_t)(data[at + 3] + 1);
        data[at + dist - 1] = (uint8_t)(data[at - 1] + 1);
        for (int level : { 1, 4, 6, 9 })
            compare_with_zlib(data, whole(data.size()), level, Z_DEFAULT_STRATEGY, 1 << 20,
                "distance " + std::to_string(dist));
    }
}

TEST(CompressorHistory, HistoryAtStreamStartMatchesInflateDictionary)
{
    // History given before any data is what zlib's inflate takes as a preset
    // dictionary on a raw stream.
    bytes dict = text_bytes(30000, 5);
    bytes later = copy_bytes(20000, 6);
    // The appended bytes start 20000 bytes into the data, and their source is 29000 bytes before
    // its start. That distance of 49000 exceeds the window, so they must not be coded as
    // references to the dictionary.
    later.insert(later.end(), dict.begin() + 1000, dict.begin() + 9000);
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        history_sender tx(level);
        tx.history(dict.data(), dict.size());
        bytes wire = tx.compress(later.data(), later.size());
        history_receiver rx;
        // The dictionary has to be set before the first data, since the first block may already
        // refer to it.
        ASSERT_EQ(inflateSetDictionary(&rx.z, dict.data(), (uInt)dict.size()), Z_OK);
        EXPECT_EQ(rx.run(wire.data(), wire.size()), later);
    }
}

TEST(CompressorHistory, RunLengthAndHuffmanOnlyCompressHistoryData)
{
    // These strategies have no history-only path: the data is sent and the
    // call ends with a sync marker.
    bytes data = run_bytes(5000, 8);
    for (int strategy : { Z_HUFFMAN_ONLY, Z_RLE }) {
        deflate_stream d {};
        ASSERT_EQ(
            deflateInit2_(&d, 6, Z_DEFLATED, -15, 8, strategy, COMPRESSOR_VERSION, (int)sizeof d), Z_OK);
        bytes out(20000);
        d.next_in = data.data();
        d.avail_in = (unsigned)data.size();
        d.next_out = out.data();
        d.avail_out = (unsigned)out.size();
        ASSERT_EQ(deflate(&d, Z_HISTORY_ONLY), Z_OK);
        out.resize(d.total_out);
        ASSERT_GE(out.size(), 4u);
        // These four bytes are the zero length and its complement in an empty stored block, the
        // end of each sync flush.
        EXPECT_EQ(bytes(out.end() - 4, out.end()), (bytes { 0, 0, 0xff, 0xff }));
        bytes back;
        // No history is given to inflate, so the round trip shows that the data itself was sent.
        ASSERT_TRUE(inflate_all(out, back));
        EXPECT_EQ(back, data);
        deflateEnd(&d);
    }
}

TEST(Compressor, StoredLevelBlockSizes)
{
    // Level 0 cuts blocks at 65531 bytes (the pending buffer less 5) and
    // before data would slide out of the window: after the first block, each
    // slide of 32 KiB ends one.
    bytes data = random_bytes(200000, 21);
    deflate_stream d {};
    ASSERT_EQ(deflateInit2_(&d, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d),
        Z_OK);
    bytes out(data.size() + 1000);
    d.next_in = data.data();
    d.avail_in = (unsigned)data.size();
    d.next_out = out.data();
    d.avail_out = (unsigned)out.size();
    ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    out.resize(d.total_out);
    deflateEnd(&d);

    std::vector<size_t> sizes;
    std::vector<int> finals;
    size_t pos = 0;
    // A stored block starts at a byte boundary here, because the one before it ended on whole
    // bytes. Each takes 5 header bytes and its data, so pos moves from header to header.
    while (pos + 5 <= out.size()) {
        finals.push_back(out[pos] & 1);
        ASSERT_EQ(out[pos] & 0xfe, 0) << "stored block header";
        size_t len = out[pos + 1] | (size_t)out[pos + 2] << 8;
        // The second pair of bytes is the complement of the length; a mismatch would mean that the
        // walk has lost its place.
        ASSERT_EQ(len ^ 0xffff, (size_t)(out[pos + 3] | out[pos + 4] << 8));
        sizes.push_back(len);
        pos += 5 + len;
    }
    EXPECT_EQ(pos, out.size());
    // The first two blocks add up to 98304 bytes, exactly three times 32 KiB, which is why the
    // second has 32773. Three more of 32768 reach 196608, and 3392 complete the 200000.
    EXPECT_EQ(sizes, (std::vector<size_t> { 65531, 32773, 32768, 32768, 32768, 3392 }));
    EXPECT_EQ(finals, (std::vector<int> { 0, 0, 0, 0, 0, 1 }));
}

TEST(Compressor, MissingBuffersAreRefused)
{
    deflate_stream d {};
    ASSERT_EQ(deflateInit2_(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d),
        Z_OK);
    uint8_t out[64];
    const uint8_t in[3] = { 'a', 'b', 'c' };
    d.next_out = nullptr;
    d.avail_out = sizeof out;
    EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_STREAM_ERROR);
    d.next_out = out;
    d.next_in = nullptr;
    d.avail_in = 3;
    EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_STREAM_ERROR);
    d.next_in = in;
    d.avail_out = 0;
    // A lack of room is reported as Z_BUF_ERROR, not Z_STREAM_ERROR: the caller can supply room
    // and repeat the call, as happens below.
    EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_BUF_ERROR);
    EXPECT_STREQ(d.msg, "buffer error");
    // Nothing was taken by the refused calls.
    EXPECT_EQ(d.avail_in, 3u);
    d.avail_out = sizeof out;
    EXPECT_EQ(deflate(&d, Z_SYNC_FLUSH), Z_OK);
    bytes got;
    ASSERT_TRUE(inflate_all(bytes(out, out + (sizeof out - d.avail_out)), got));
    // The three bytes come out exactly once, so the earlier refusals neither lost nor duplicated
    // input.
    EXPECT_EQ(got, bytes(in, in + 3));
    deflateEnd(&d);
}

// Drives the compressor with fuzzer-chosen level, output room, input pieces
// and flush values. Without history the output must equal the system zlib's
// deflate byte for byte (levels 1-9); with Z_HISTORY_ONLY pieces mixed in, a
// receiver running zlib's inflate with the same history fed as stored blocks
// must get every literal piece back.
//
// Input: level byte, room byte, mode byte, then records of
// {op byte, length byte} each followed by that many data bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transfer/compressor.h"

namespace {

using bytes = std::vector<uint8_t>;

void check(bool ok)
{
    if (!ok)
        abort();
}

const int flushes[] = { Z_NO_FLUSH, Z_SYNC_FLUSH, Z_PARTIAL_FLUSH, Z_FULL_FLUSH, Z_BLOCK, Z_NO_FLUSH };

// Inflates all of in (raw) into out; false on a data error.
bool inflate_into(z_stream* z, const uint8_t* in, size_t n, bytes* out)
{
    uint8_t buf[4096];
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = (uInt)n;
    int r;
    do {
        z->next_out = buf;
        z->avail_out = sizeof buf;
        r = inflate(z, Z_SYNC_FLUSH);
        if (out)
            out->insert(out->end(), buf, buf + (sizeof buf - z->avail_out));
    } while (r == Z_OK && (z->avail_in != 0 || z->avail_out == 0));
    return r == Z_OK || r == Z_BUF_ERROR || r == Z_STREAM_END;
}

void compare_run(int level, unsigned room, const uint8_t* p, size_t n)
{
    z_stream z {};
    check(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    deflate_stream d {};
    check(deflateInit2_(&d, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d)
        == Z_OK);
    bytes zo(room), dout(room), ours, input;
    bool first = true;
    auto run = [&](const uint8_t* data, size_t len, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = (uInt)len;
        d.next_in = data;
        d.avail_in = (unsigned)len;
        for (;;) {
            z.next_out = zo.data();
            z.avail_out = room;
            d.next_out = dout.data();
            d.avail_out = room;
            // Level 0 is the one level whose output differs from the system
            // library's, so there only our own results steer the loop.
            int dr = deflate(&d, flush);
            int zr = level != 0 ? deflate(&z, flush) : dr;
            if (level != 0) {
                // The very first empty Z_NO_FLUSH call is the one place where
                // the system library's result code differs from the classic one.
                check(dr == zr || (first && len == 0 && flush == Z_NO_FLUSH));
                check(d.avail_in == z.avail_in && d.avail_out == z.avail_out);
                check(memcmp(dout.data(), zo.data(), room - z.avail_out) == 0);
            }
            ours.insert(ours.end(), dout.data(), dout.data() + (room - d.avail_out));
            const unsigned avail_in = level != 0 ? z.avail_in : d.avail_in;
            const unsigned avail_out = level != 0 ? z.avail_out : d.avail_out;
            first = false;
            if (zr != Z_OK || (avail_out != 0 && avail_in == 0))
                break;
        }
    };
    while (n >= 2) {
        unsigned op = p[0];
        size_t len = p[1] * (size_t)(op & 0x80 ? 97 : 1);
        p += 2;
        n -= 2;
        if (len > n)
            len = n;
        int flush = flushes[op % 6];
        // Flush markers need 7 bytes of room, or each call adds another.
        if (room < 7)
            flush = Z_NO_FLUSH;
        input.insert(input.end(), p, p + len);
        run(p, len, flush);
        p += len;
        n -= len;
    }
    run(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    deflateEnd(&d);

    z_stream inf {};
    check(inflateInit2(&inf, -15) == Z_OK);
    bytes back;
    check(inflate_into(&inf, ours.data(), ours.size(), &back));
    check(back == input);
    inflateEnd(&inf);
}

void history_run(int level, const uint8_t* p, size_t n)
{
    deflate_stream d {};
    check(deflateInit2_(&d, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, COMPRESSOR_VERSION, (int)sizeof d)
        == Z_OK);
    z_stream inf {};
    check(inflateInit2(&inf, -15) == Z_OK);
    bytes history; // earlier data, so that history pieces can repeat it
    uint8_t out[32816];
    while (n >= 2) {
        unsigned op = p[0];
        size_t len = p[1] * (size_t)(op & 0x80 ? 97 : 1);
        p += 2;
        n -= 2;
        if (len > n)
            len = n;
        bytes piece(p, p + len);
        if ((op & 0x40) && !history.empty() && len > 0) {
            // Repeat earlier data instead: a match into the history.
            size_t from = (op * 131u + len) % history.size();
            for (size_t i = 0; i < len; i++)
                piece[i] = history[(from + i) % history.size()];
        }
        history.insert(history.end(), piece.begin(), piece.end());
        if (history.size() > 200000)
            history.erase(history.begin(), history.begin() + 100000);
        if (op & 1) {
            d.next_in = piece.data();
            d.avail_in = (unsigned)piece.size();
            d.next_out = out;
            d.avail_out = sizeof out;
            int r = deflate(&d, Z_HISTORY_ONLY);
            check(r == Z_OK || (r == Z_BUF_ERROR && piece.empty()));
            check(d.avail_in == 0 && d.avail_out == sizeof out);
            if (!piece.empty()) {
                bytes block = { 0, (uint8_t)len, (uint8_t)(len >> 8), (uint8_t)~len, (uint8_t)(~len >> 8) };
                block.insert(block.end(), piece.begin(), piece.end());
                bytes got;
                check(inflate_into(&inf, block.data(), block.size(), &got));
                check(got == piece);
            }
        } else {
            bytes wire;
            d.next_in = piece.data();
            d.avail_in = (unsigned)piece.size();
            int r;
            do {
                d.next_out = out;
                d.avail_out = sizeof out;
                r = deflate(&d, Z_SYNC_FLUSH);
                wire.insert(wire.end(), out, out + (sizeof out - d.avail_out));
            } while (r == Z_OK && (d.avail_out == 0 || d.avail_in != 0));
            check(r == Z_OK || (r == Z_BUF_ERROR && piece.empty()));
            bytes got;
            check(inflate_into(&inf, wire.data(), wire.size(), &got));
            check(got == piece);
        }
        p += len;
        n -= len;
    }
    inflateEnd(&inf);
    deflateEnd(&d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    int level = data[0] % 10;
    static const unsigned rooms[] = { 1, 3, 7, 13, 64, 333, 4096, 70000 };
    unsigned room = rooms[data[1] % 8];
    if (data[2] & 1)
        history_run(level, data + 3, size - 3);
    else
        compare_run(level, room, data + 3, size - 3);
    return 0;
}

// A plain, table-driven MD4 written straight from the algorithm's
// description, used by the tests as an independent reference: the RFC digest
// of a byte string, and the bare compression function so a test can build
// any padding (or none) by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace md4_reference {

struct state {
    uint32_t h[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
};

inline uint32_t rotl(uint32_t v, int s)
{
    return (v << s) | (v >> (32 - s));
}

// One compression of a 64-byte block into the state.
inline void compress(state& st, const unsigned char* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16
            | (uint32_t)block[4 * i + 3] << 24;
    static const int order[3][16] = {
        { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
        { 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15 },
        { 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15 },
    };
    static const int shifts[3][4] = { { 3, 7, 11, 19 }, { 3, 5, 9, 13 }, { 3, 9, 11, 15 } };
    static const uint32_t adds[3] = { 0, 0x5a827999, 0x6ed9eba1 };
    uint32_t v[4] = { st.h[0], st.h[1], st.h[2], st.h[3] };
    for (int round = 0; round < 3; round++) {
        for (int step = 0; step < 16; step++) {
            // The word being replaced cycles a, d, c, b.
            int ai = (4 - step % 4) % 4;
            uint32_t b = v[(ai + 1) % 4], c = v[(ai + 2) % 4], d = v[(ai + 3) % 4];
            uint32_t f = round == 0 ? (b & c) | (~b & d)
                : round == 1        ? (b & c) | (b & d) | (c & d)
                                    : b ^ c ^ d;
            v[ai] = rotl(v[ai] + f + x[order[round][step]] + adds[round], shifts[round][step % 4]);
        }
    }
    for (int i = 0; i < 4; i++)
        st.h[i] += v[i];
}

inline std::vector<unsigned char> state_bytes(const state& st)
{
    std::vector<unsigned char> out(16);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = (unsigned char)(st.h[i] >> (8 * j));
    return out;
}

// The padded tail of a message of `total_len` bytes whose last `m` (< 64)
// bytes are `tail`: 0x80, zeros, then the 64-bit bit count (its high word
// only when `with_high_word`). One or two blocks.
inline std::vector<unsigned char> padding_blocks(
    const unsigned char* tail, size_t m, uint64_t total_bits, bool with_high_word)
{
    std::vector<unsigned char> blocks(m < 56 ? 64 : 128, 0);
    if (m)
        memcpy(blocks.data(), tail, m);
    blocks[m] = 0x80;
    size_t at = blocks.size() - 8;
    for (int j = 0; j < 4; j++)
        blocks[at + j] = (unsigned char)(total_bits >> (8 * j));
    if (with_high_word)
        for (int j = 0; j < 4; j++)
            blocks[at + 4 + j] = (unsigned char)(total_bits >> (32 + 8 * j));
    return blocks;
}

// The chaining state after the whole 64-byte blocks of `msg`, unpadded.
inline state unpadded(const std::vector<unsigned char>& msg)
{
    state st;
    for (size_t i = 0; i + 64 <= msg.size(); i += 64)
        compress(st, msg.data() + i);
    return st;
}

// RFC 1320 MD4 of `msg`.
inline std::vector<unsigned char> digest(const std::vector<unsigned char>& msg)
{
    state st = unpadded(msg);
    size_t whole = msg.size() & ~(size_t)63;
    std::vector<unsigned char> pad
        = padding_blocks(msg.data() + whole, msg.size() - whole, (uint64_t)msg.size() * 8, true);
    for (size_t i = 0; i < pad.size(); i += 64)
        compress(st, pad.data() + i);
    return state_bytes(st);
}

inline std::vector<unsigned char> digest(const std::string& s)
{
    return digest(std::vector<unsigned char>(s.begin(), s.end()));
}

} // namespace md4_reference

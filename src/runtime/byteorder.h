// Little-endian loads and stores byte by byte (the compiler turns them into
// single moves on this machine) and a 32-bit rotation, for the digests.
#pragma once

#include <cstdint>

inline uint32_t load_le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void store_le32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

inline uint32_t rotl32(uint32_t v, int s)
{
    return (v << s) | (v >> (32 - s));
}

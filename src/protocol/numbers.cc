/*
 * Turns integers, strings, file indexes and block-sum headers into the byte sequences of the
 * protocol and back. Everything passes through write_bytes and read_bytes, so the functions work
 * on buffered and direct descriptors alike. Fixed-size values are little-endian; from protocol 30
 * on, 64-bit values and file indexes use shorter variable-length forms, and the version-dependent
 * functions choose by protocol_version. Each writer has a reader that must change with it. File
 * indexes are coded relative to earlier ones, so both ends have to process the same indexes in the
 * same order.
 */
#include "protocol/numbers.h"

#include <cstring>

#include "protocol/io.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

// Writer and reader keep separate running values: a process that both writes
// and reads indexes (the sender, the generator) must not mix the two streams.
static int32_t write_prev_positive = -1, write_prev_negative = 1;
static int32_t read_prev_positive = -1, read_prev_negative = 1;

// The start values make the first index 0 a difference of 1 (0 - -1), which fits in one byte. Both
// ends must restart at the same point of the stream.
void reset_file_index_state()
{
    write_prev_positive = read_prev_positive = -1;
    write_prev_negative = read_prev_negative = 1;
}

static void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
}

static uint32_t load_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_u8(int fd, uint8_t value)
{
    write_bytes(fd, (const char*)&value, 1);
}

uint8_t read_u8(int fd)
{
    uint8_t b;
    read_bytes(fd, (char*)&b, 1);
    return b;
}

void write_u16(int fd, uint16_t value)
{
    uint8_t b[2] = { uint8_t(value & 0xFF), uint8_t(value >> 8) };
    write_bytes(fd, (const char*)b, 2);
}

uint16_t read_u16(int fd)
{
    uint8_t b[2];
    read_bytes(fd, (char*)b, 2);
    return uint16_t(b[0] | b[1] << 8);
}

void write_int32(int fd, int32_t value)
{
    uint8_t b[4];
    store_le32(b, uint32_t(value));
    write_bytes(fd, (const char*)b, 4);
}

int32_t read_int32(int fd)
{
    uint8_t b[4];
    read_bytes(fd, (char*)b, 4);
    return int32_t(load_le32(b));
}

// Writes the low bytes of value after a lead byte whose leading one-bits count the bytes beyond
// min_bytes. The rest of the lead byte holds the top value byte if it fits. With min_bytes 1, 300
// (0x12C) becomes 81 2C: one extra byte, top byte 1 inside the lead. 200 (0xC8) becomes 80 C8,
// because 0xC8 does not fit beside the marker bits. Returns the length, at most width + 1, which
// out must be able to hold.
int encode_varlong(uint8_t* out, uint64_t value, int min_bytes, int width)
{
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = uint8_t(value >> (8 * i));
    // Drops high zero bytes, but never goes below min_bytes, which the reader fetches
    // unconditionally.
    int n = width;
    while (n > min_bytes && b[n - 1] == 0)
        n--;
    int k = n - min_bytes;
    // k one-bits and the zero that ends them leave 7 - k bits for the top byte. For k = 1 the
    // limit is 0x40, so a top byte of 0x3F still fits and 0x40 needs an extra byte.
    int limit = 0x80 >> k;
    if (b[n - 1] >= limit) {
        out[0] = uint8_t(0xFF << (7 - k));
        memcpy(out + 1, b, n);
        return n + 1;
    }
    if (k > 0) {
        out[0] = uint8_t(b[n - 1] | (0xFF << (8 - k)));
        memcpy(out + 1, b, n - 1);
        return n;
    }
    // No extra bytes: the top byte, below 0x80 here, is itself the lead. With min_bytes 3, 300
    // becomes 00 2C 01.
    out[0] = b[min_bytes - 1];
    memcpy(out + 1, b, min_bytes - 1);
    return min_bytes;
}

// Number of leading one-bits of a lead byte, counted in its top six bits.
static int lead_extra_bytes(uint8_t lead)
{
    int e = 0;
    while (e < 6 && (lead & (0x80 >> e)))
        e++;
    return e;
}

void write_varint(int fd, int32_t value)
{
    uint8_t out[9];
    // The cast to uint32_t keeps a negative value within four bytes: -1 becomes F0 FF FF FF FF,
    // five bytes in all.
    int n = encode_varlong(out, uint32_t(value), 1, 4);
    write_bytes(fd, (const char*)out, n);
}

int32_t read_varint(int fd)
{
    uint8_t b[16] = { 0 };
    uint8_t lead = read_u8(fd);
    int e = lead_extra_bytes(lead);
    // A 32-bit value needs four extra bytes at most, so a larger count cannot come from
    // write_varint.
    if (e > 4) {
        log_printf(LOGCODE_ERROR, "Overflow in read_varint()\n");
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
    if (e)
        read_bytes(fd, (char*)b, e);
    // Masks off the counting bits and puts what is left above the bytes just read: for 81 2C, b[0]
    // is 0x2C and b[1] is 1, which gives 300.
    b[e] = lead & (0xFF >> e);
    return int32_t(load_le32(b)); // a fifth byte (b[4]) lies beyond 32 bits
}

void write_varlong(int fd, int64_t value, int min_bytes)
{
    uint8_t out[9];
    int n = encode_varlong(out, uint64_t(value), min_bytes, 8);
    write_bytes(fd, (const char*)out, n);
}

// min_bytes must equal the writer's, since it is not sent, and lie between 1 and 8, the size of
// first. The lead byte comes first on the wire although it holds the highest bits, hence the copy
// from first + 1 to the start of b.
int64_t read_varlong(int fd, int min_bytes)
{
    uint8_t first[8];
    uint8_t b[16] = { 0 };
    read_bytes(fd, (char*)first, min_bytes);
    uint8_t lead = first[0];
    memcpy(b, first + 1, min_bytes - 1);
    int e = lead_extra_bytes(lead);
    // Eight value bytes plus the lead are the longest valid form; with min_bytes 3 that allows up
    // to six extra bytes.
    if (min_bytes + e > 9) {
        log_printf(LOGCODE_ERROR, "Overflow in read_varlong()\n");
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
    if (e)
        read_bytes(fd, (char*)b + min_bytes - 1, e);
    b[min_bytes + e - 1] = lead & (0xFF >> e);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) // a ninth byte lies beyond 64 bits
        v |= uint64_t(b[i]) << (8 * i);
    return int64_t(v);
}

// Values from 0 to 0x7FFFFFFF take 4 bytes. Anything else, negative values included, is sent as
// the marker 0xFFFFFFFF followed by the low and then the high half: 0x100000005 becomes marker, 5,
// 1. The short form cannot be mistaken for the marker, because it never has its top bit set.
void write_int64_compat(int fd, int64_t value)
{
    uint8_t b[12];
    if (value >= 0 && value <= 0x7FFFFFFF) {
        store_le32(b, uint32_t(value));
        write_bytes(fd, (const char*)b, 4);
        return;
    }
    store_le32(b, 0xFFFFFFFFu);
    store_le32(b + 4, uint32_t(uint64_t(value)));
    store_le32(b + 8, uint32_t(uint64_t(value) >> 32));
    write_bytes(fd, (const char*)b, 12);
}

int64_t read_int64_compat(int fd)
{
    int32_t first = read_int32(fd);
    if (first != -1)
        return first;
    uint8_t b[8];
    read_bytes(fd, (char*)b, 8);
    return int64_t(uint64_t(load_le32(b)) | uint64_t(load_le32(b + 4)) << 32);
}

void write_varlong_or_longint(int fd, int64_t value, int min_bytes)
{
    if (protocol_version >= 30)
        write_varlong(fd, value, min_bytes);
    else
        write_int64_compat(fd, value);
}

int64_t read_varlong_or_longint(int fd, int min_bytes)
{
    if (protocol_version >= 30)
        return read_varlong(fd, min_bytes);
    return read_int64_compat(fd);
}

// The length takes one byte up to 127, and above that two bytes, high part first with the top bit
// set: 300 becomes 81 2C. No terminator is sent.
void send_vstring(int fd, const char* text, int len)
{
    if (len > MAX_VSTRING_LEN || len < 0) {
        log_printf(LOGCODE_ERROR, "attempting to send over-long vstring (%d > %d)\n", len, MAX_VSTRING_LEN);
        exit_cleanup(EXIT_PROTOCOL);
    }
    uint8_t lenbuf[2];
    int n = 0;
    if (len > 0x7F)
        lenbuf[n++] = uint8_t(len >> 8 | 0x80);
    lenbuf[n++] = uint8_t(len & 0xFF);
    write_bytes(fd, (const char*)lenbuf, n);
    if (len)
        write_bytes(fd, text, len);
}

// bufsize includes room for the terminator, so a text of bufsize - 1 bytes is the longest
// accepted. On -1 the text has not been read and is still next in the stream, so the caller cannot
// simply read the following value.
int receive_vstring(int fd, char* buf, int bufsize)
{
    int len = read_u8(fd);
    if (len & 0x80)
        len = (len & 0x7F) << 8 | read_u8(fd);
    if (len >= bufsize) {
        log_printf(LOGCODE_ERROR, "over-long vstring received (%d > %d)\n", len, bufsize - 1);
        return -1;
    }
    if (len)
        read_bytes(fd, buf, len);
    buf[len] = '\0';
    return len;
}

// Sends neither a length nor a terminator; the reader has to know where the text ends.
void write_cstring(int fd, const char* text)
{
    write_bytes(fd, text, strlen(text));
}

// buf must hold n + 1 bytes.
void read_bytes_nul(int fd, char* buf, size_t n)
{
    read_bytes(fd, buf, n);
    buf[n] = '\0';
}

// Codes ndx as the distance from the previous index of the same sign and updates that value. A
// single 0 byte is the phase-end marker and leaves both values alone; 0xFF announces a negative
// index, whose magnitude is coded. After the start values, 0, 5 and 300 become 01, 05 and FE 01 27
// (difference 295). out needs 6 bytes: the sign mark, 0xFE and four more.
int encode_file_index(uint8_t* out, int32_t ndx, int32_t* prev_positive, int32_t* prev_negative)
{
    int n = 0;
    int64_t v, d;
    if (ndx == NDX_PHASE_END) {
        out[0] = 0;
        return 1;
    }
    if (ndx >= 0) {
        d = int64_t(ndx) - *prev_positive;
        *prev_positive = ndx;
        v = ndx;
    } else {
        out[n++] = 0xFF;
        v = -int64_t(ndx);
        d = v - *prev_negative;
        *prev_negative = int32_t(v);
    }
    // A single byte cannot express 0, 254 or 255, because those bytes are the marker values, so
    // these differences take the two-byte form.
    if (d >= 1 && d <= 253) {
        out[n++] = uint8_t(d);
    } else if (d >= 0 && d <= 32767) {
        out[n++] = 0xFE;
        out[n++] = uint8_t(d >> 8);
        out[n++] = uint8_t(d & 0xFF);
    } else {
        // A step backwards or one above 32767 sends the magnitude itself. The top bit of its first
        // byte tells it apart from a difference, whose high byte is at most 0x7F.
        uint32_t uv = uint32_t(v);
        out[n++] = 0xFE;
        out[n++] = uint8_t(uv >> 24 | 0x80);
        out[n++] = uint8_t(uv & 0xFF);
        out[n++] = uint8_t((uv >> 8) & 0xFF);
        out[n++] = uint8_t((uv >> 16) & 0xFF);
    }
    return n;
}

void write_file_index(int fd, int32_t ndx)
{
    // A replayed batch's generator talks to a local receiver that reads its
    // requests as plain integers.
    if (protocol_version < 30 || read_batch) {
        write_int32(fd, ndx);
        return;
    }
    uint8_t out[6];
    int n = encode_file_index(out, ndx, &write_prev_positive, &write_prev_negative);
    write_bytes(fd, (const char*)out, n);
}

int32_t read_file_index(int fd)
{
    // Unlike in write_file_index, read_batch plays no part here; only the version decides.
    if (protocol_version < 30)
        return read_int32(fd);
    uint8_t b[4];
    read_bytes(fd, (char*)b, 1);
    if (b[0] == 0)
        return NDX_PHASE_END;
    int32_t* prev = &read_prev_positive;
    bool negative = false;
    if (b[0] == 0xFF) {
        negative = true;
        prev = &read_prev_negative;
        read_bytes(fd, (char*)b, 1);
    }
    // Values from the peer are combined in unsigned arithmetic; callers check
    // the index against the live lists.
    uint32_t v;
    if (b[0] == 0xFE) {
        read_bytes(fd, (char*)b, 2);
        if (b[0] & 0x80) {
            uint8_t p = b[0], q = b[1];
            read_bytes(fd, (char*)b, 2);
            // Puts the bytes back in the order they were sent: highest (without its mark), lowest,
            // then the two middle ones.
            v = uint32_t(q) + (uint32_t(b[0]) << 8) + (uint32_t(b[1]) << 16) + (uint32_t(p & 0x7F) << 24);
        } else {
            v = (uint32_t(b[0]) << 8) + b[1] + uint32_t(*prev);
        }
    } else {
        // Relies on unsigned wraparound for the first index: 1 plus a previous value of -1 gives
        // 0.
        v = b[0] + uint32_t(*prev);
    }
    *prev = int32_t(v);
    return negative ? int32_t(0u - v) : int32_t(v);
}

// A null sum sends a header of zeros, which read_block_sum_header accepts as having no blocks.
// s2length is on the wire only from protocol 27 on, so the length is 12 or 16 bytes.
void write_block_sum_header(int fd, const block_sum_header* sum)
{
    uint8_t b[16];
    int n = 0;
    static const block_sum_header zero = {};
    if (!sum)
        sum = &zero;
    store_le32(b + n, uint32_t(sum->count)), n += 4;
    store_le32(b + n, uint32_t(sum->blength)), n += 4;
    if (protocol_version >= 27)
        store_le32(b + n, uint32_t(sum->s2length)), n += 4;
    store_le32(b + n, uint32_t(sum->rem)), n += 4;
    write_bytes(fd, (const char*)b, n);
}

// Each field is checked before a later check depends on it, and a bad value ends the process, so a
// caller that gets control back has a count of at least 0, a block length within the version's
// limit and a remainder no longer than one block.
void read_block_sum_header(int fd, block_sum_header* sum)
{
    sum->count = read_int32(fd);
    if (sum->count < 0) {
        log_printf(LOGCODE_ERROR, "Invalid checksum count %ld [%s]\n", (long)sum->count, role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    sum->blength = read_int32(fd);
    int32_t max_blength = protocol_version < 30 ? OLD_MAX_BLOCK_SIZE : MAX_BLOCK_SIZE;
    // Blocks of length 0 would make every later size computation meaningless.
    if (sum->blength < 0 || sum->blength > max_blength || (sum->count > 0 && sum->blength == 0)) {
        log_printf(LOGCODE_ERROR, "Invalid block length %ld [%s]\n", (long)sum->blength, role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    sum->s2length = protocol_version < 27 ? s2length_default : read_int32(fd);
    if (sum->s2length < 0 || sum->s2length > MAX_SUM_LENGTH) {
        log_printf(LOGCODE_ERROR, "Invalid checksum length %d [%s]\n", sum->s2length, role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    sum->rem = read_int32(fd);
    // Without blocks there is no last block for a remainder to describe.
    if (sum->rem < 0 || sum->rem > sum->blength || (sum->count == 0 && sum->rem > 0)) {
        log_printf(LOGCODE_ERROR, "Invalid remainder length %ld [%s]\n", (long)sum->rem, role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
}

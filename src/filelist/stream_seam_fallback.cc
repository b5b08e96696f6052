// Weak stand-ins for the protocol layer's stream primitives: direct,
// unbuffered I/O on the descriptor with the same byte forms. The protocol
// layer's definitions win at link time.
#include "filelist/stream_seam.h"

#ifdef ZELBO_STREAM_SEAM_FALLBACK

#include <cerrno>
#include <unistd.h>

#include "protocol/protocol_state.h"
#include "runtime/exit.h"
#include "runtime/log.h"

#define WEAK __attribute__((weak))

namespace {
// Last index sent and received, kept apart for positive and negative values, because
// write_file_index and read_file_index code an index as its distance from the previous one of the
// same sign. Both ends must start from these values and handle the same indexes in the same order.
// Starting at -1 and 1 makes a first index of 0, or of -2, a distance of 1, which fits in one
// byte.
int32_t prev_positive_w = -1, prev_negative_w = 1;
int32_t prev_positive_r = -1, prev_negative_r = 1;
}

WEAK void reset_file_index_state()
{
    prev_positive_w = prev_positive_r = -1;
    prev_negative_w = prev_negative_r = 1;
}

// Loops because write may accept only part of the buffer. A length of zero makes no system call.
WEAK void write_bytes(int f, const char* buf, size_t len)
{
    while (len) {
        ssize_t n = write(f, buf, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            log_syserr(LOGCODE_ERROR, errno, "safe_write failed to write %ld bytes", (long)len);
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        buf += n;
        len -= (size_t)n;
    }
}

// Returns only once all len bytes have arrived, so callers need no short-read check. End of input
// before that ends the process, even between two values.
WEAK void read_bytes(int f, char* buf, size_t len)
{
    while (len) {
        ssize_t n = read(f, buf, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            log_printf(LOGCODE_ERROR, "connection unexpectedly closed\n");
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        buf += n;
        len -= (size_t)n;
    }
}

WEAK void write_u8(int f, uint8_t b)
{
    char c = (char)b;
    write_bytes(f, &c, 1);
}

WEAK uint8_t read_u8(int f)
{
    char c;
    read_bytes(f, &c, 1);
    return (uint8_t)c;
}

WEAK void write_u16(int f, uint16_t x)
{
    char b[2] = { (char)(x & 0xFF), (char)(x >> 8) };
    write_bytes(f, b, 2);
}

WEAK uint16_t read_u16(int f)
{
    unsigned char b[2];
    read_bytes(f, (char*)b, 2);
    return (uint16_t)(b[0] | (b[1] << 8));
}

// Shifts fix the order as low byte first whatever the host's byte order: 0x01020304 goes out as 04
// 03 02 01.
WEAK void write_int32(int f, int32_t x)
{
    uint32_t u = (uint32_t)x;
    char b[4] = { (char)(u & 0xFF), (char)((u >> 8) & 0xFF), (char)((u >> 16) & 0xFF), (char)(u >> 24) };
    write_bytes(f, b, 4);
}

WEAK int32_t read_int32(int f)
{
    unsigned char b[4];
    read_bytes(f, (char*)b, 4);
    return (
        int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24));
}

// Sends the lead byte first; its leading one bits count the bytes that follow beyond the minimum
// m. With width 4 and m 1, 300 (0x12C) needs two bytes and goes out as 81 2C: one extra byte, with
// the top value byte 01 held in the lead.
static void write_var(int f, uint64_t x, int width, int m)
{
    unsigned char b[9];
    for (int i = 0; i < width; i++)
        b[i] = (unsigned char)(x >> (8 * i));
    // Drops high zero bytes but keeps at least m, since the reader takes m bytes before it knows
    // the length.
    int n = width;
    while (n > m && b[n - 1] == 0)
        n--;
    int k = n - m;
    unsigned limit = 0x80u >> k;
    unsigned char out[10];
    int len;
    // The top value byte would collide with the length bits, so it gets a byte of its own and the
    // lead carries only the count. For example, 200 with m 1 becomes 80 C8.
    if (b[n - 1] >= limit) {
        out[0] = (unsigned char)(0xFF << (7 - k));
        for (int i = 0; i < n; i++)
            out[1 + i] = b[i];
        len = n + 1;
    } else if (k > 0) {
        out[0] = (unsigned char)(b[n - 1] | (0xFF << (8 - k)));
        for (int i = 0; i < n - 1; i++)
            out[1 + i] = b[i];
        len = n;
    } else {
        out[0] = b[m - 1];
        for (int i = 0; i < m - 1; i++)
            out[1 + i] = b[i];
        len = m;
    }
    write_bytes(f, (char*)out, (size_t)len);
}

static int lead_ones(unsigned char l)
{
    if (l < 0x80)
        return 0;
    if (l < 0xC0)
        return 1;
    if (l < 0xE0)
        return 2;
    if (l < 0xF0)
        return 3;
    if (l < 0xF8)
        return 4;
    if (l < 0xFC)
        return 5;
    return 6;
}

static uint64_t read_var(int f, int width, int m, const char* overflow)
{
    unsigned char first[9] = {};
    read_bytes(f, (char*)first, (size_t)m);
    unsigned char lead = first[0];
    int e = lead_ones(lead);
    // This must come before the extra bytes are read, as it bounds how far they and the lead's
    // remainder reach into b.
    if ((width == 4 && e > 4) || (width == 8 && m + e > 9)) {
        log_printf(LOGCODE_ERROR, "%s", overflow);
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
    unsigned char b[16] = {};
    for (int i = 0; i < m - 1; i++)
        b[i] = first[1 + i];
    if (e)
        read_bytes(f, (char*)b + m - 1, (size_t)e);
    // The lead's bits below the length marks are the highest value byte. For 81 2C, b[0] is 2C and
    // b[1] is 01, giving 300 again.
    b[m + e - 1] = (unsigned char)(lead & (0xFF >> e));
    uint64_t x = 0;
    for (int i = 0; i < width; i++)
        x |= (uint64_t)b[i] << (8 * i);
    return x;
}

WEAK void write_varint(int f, int32_t x)
{
    // Converting to unsigned first prevents sign extension, so -1 takes five bytes: F0 FF FF FF
    // FF.
    write_var(f, (uint32_t)x, 4, 1);
}

WEAK int32_t read_varint(int f)
{
    return (int32_t)(uint32_t)read_var(f, 4, 1, "Overflow in read_varint()\n");
}

// The byte count depends on min_bytes, so the reader must pass the same value: 1000 with a minimum
// of 3 goes out as 00 E8 03.
WEAK void write_varlong(int f, int64_t x, int min_bytes)
{
    write_var(f, (uint64_t)x, 8, min_bytes);
}

WEAK int64_t read_varlong(int f, int min_bytes)
{
    return (int64_t)read_var(f, 8, min_bytes, "Overflow in read_varlong()\n");
}

WEAK void write_int64_compat(int f, int64_t x)
{
    if (x >= 0 && x <= 0x7FFFFFFF) {
        write_int32(f, (int32_t)x);
        return;
    }
    // -1 marks the long form, which is why negative values also take it; low half first, so
    // 0x100000000 is sent as -1, 0, 1.
    write_int32(f, -1);
    write_int32(f, (int32_t)(uint32_t)((uint64_t)x & 0xFFFFFFFFu));
    write_int32(f, (int32_t)(uint32_t)((uint64_t)x >> 32));
}

WEAK int64_t read_int64_compat(int f)
{
    int32_t v = read_int32(f);
    if (v != -1)
        return v;
    uint64_t lo = (uint32_t)read_int32(f);
    uint64_t hi = (uint32_t)read_int32(f);
    return (int64_t)(lo | (hi << 32));
}

WEAK void write_file_index(int f, int32_t x)
{
    if (protocol_version < 30) {
        write_int32(f, x);
        return;
    }
    unsigned char b[6];
    int n = 0;
    int32_t v, d;
    // -1 has its own one-byte code and leaves the remembered indexes unchanged.
    if (x == -1) {
        write_u8(f, 0);
        return;
    }
    if (x >= 0) {
        d = x - prev_positive_w;
        prev_positive_w = x;
        v = x;
    } else {
        b[n++] = 0xFF;
        v = -x;
        d = v - prev_negative_w;
        prev_negative_w = v;
    }
    // One byte holds only 1 to 253, because 0, 0xFE and 0xFF are codes in themselves.
    if (d >= 1 && d <= 253) {
        b[n++] = (unsigned char)d;
    } else if (d >= 0 && d <= 32767) {
        // A distance up to 32767 leaves the first byte's high bit clear, which tells it from the
        // absolute form below. Going from 0 to 1000 sends FE 03 E8.
        b[n++] = 0xFE;
        b[n++] = (unsigned char)(d >> 8);
        b[n++] = (unsigned char)d;
    } else {
        // Steps backwards or too far send the value itself, not the distance: from 10 to 5 gives
        // FE 80 05 00 00.
        b[n++] = 0xFE;
        b[n++] = (unsigned char)((v >> 24) | 0x80);
        b[n++] = (unsigned char)v;
        b[n++] = (unsigned char)(v >> 8);
        b[n++] = (unsigned char)(v >> 16);
    }
    write_bytes(f, (char*)b, (size_t)n);
}

WEAK int32_t read_file_index(int f)
{
    if (protocol_version < 30)
        return read_int32(f);
    unsigned c = read_u8(f);
    if (c == 0)
        return -1;
    int32_t* prev = &prev_positive_r;
    bool negative = false;
    if (c == 0xFF) {
        negative = true;
        prev = &prev_negative_r;
        c = read_u8(f);
    }
    uint32_t v;
    if (c == 0xFE) {
        unsigned p = read_u8(f), q = read_u8(f);
        if (p & 0x80) {
            unsigned r = read_u8(f), s = read_u8(f);
            v = q + (r << 8) + (s << 16) + ((p & 0x7F) << 24);
        } else {
            v = (p << 8) + q + (uint32_t)*prev;
        }
    } else {
        v = c + (uint32_t)*prev;
    }
    *prev = (int32_t)v;
    return (int32_t)(negative ? 0u - v : v);
}

// Reads one byte at a time so that nothing past the line's end is taken from the descriptor. size
// must be at least 1; a longer line is cut to size - 1 characters and its remainder discarded. A
// last line without a terminator is still returned.
WEAK int read_text_line(int fd, char* buf, size_t size, int flags)
{
    for (;;) {
        size_t len = 0;
        bool got_any = false;
        for (;;) {
            char c;
            ssize_t n = read(fd, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got_any = true;
            if ((flags & LINE_NUL_ENDS) ? c == '\0' : (c == '\n' || c == '\r'))
                break;
            if (len + 1 < size)
                buf[len++] = c;
        }
        buf[len] = '\0';
        if (!got_any)
            return 0;
        if ((flags & LINE_SKIP_COMMENTS) && (len == 0 || buf[0] == '#' || buf[0] == ';'))
            continue;
        // This also swallows the empty line seen between the \r and \n of a CRLF ending.
        if (len == 0 && !(flags & LINE_NUL_ENDS))
            continue;
        return (int)len;
    }
}

// Writes here go straight to the descriptor, so there is nothing to start, nor anything to flush
// at the end.
WEAK int io_start_buffering_out(int)
{
    return 0;
}
WEAK void io_end_buffering_out(int)
{
}

#endif

// Weak stand-ins for the protocol layer's services that the transfer modules
// use, compiled only while that layer is not in the tree.
#include "transfer/xfer_seam.h"

#ifdef ZELBO_XFER_SEAM_FALLBACK

#include <ctime>

#include "runtime/exit.h"
#include "runtime/log.h"

// Gives the transfer modules simple versions of the protocol layer's variables and stream calls.
// Each definition is weak, so an ordinary definition of the same symbol takes its place at link
// time. The keep-alive and list-forwarding calls do nothing, while the encoders write and read
// real bytes.
#define WEAK __attribute__((weak))

WEAK int socket_out_fd = -1;
WEAK int64_t payload_read = 0;
WEAK int64_t payload_written = 0;
WEAK volatile sig_atomic_t pending_signal = -1;
WEAK int receiver_link_times = 0;

// A null sum sends zero in each field. Peers below protocol 27 get no s2length, so the header is
// three integers instead of four.
WEAK void write_block_sum_header(int fd, const block_sum_header* sum)
{
    write_int32(fd, sum ? sum->count : 0);
    write_int32(fd, sum ? sum->blength : 0);
    if (protocol_version >= 27)
        write_int32(fd, sum ? sum->s2length : 0);
    write_int32(fd, sum ? sum->rem : 0);
}

WEAK void send_vstring(int fd, const char* text, int len)
{
    if (len < 0 || len > MAX_VSTRING_LEN) {
        log_printf(LOGCODE_ERROR, "attempting to send over-long vstring (%d > %d)\n", len, MAX_VSTRING_LEN);
        exit_cleanup(EXIT_PROTOCOL);
    }
    char head[2];
    int n = 0;
    // Lengths up to 127 take one byte. A length of 300 is sent as 0x81 0x2C, the high bit marking
    // the two-byte form.
    if (len >= 0x80)
        head[n++] = (char)(len / 0x100 + 0x80);
    head[n++] = (char)(len & 0xFF);
    write_bytes(fd, head, (size_t)n);
    if (len)
        write_bytes(fd, text, (size_t)len);
}

WEAK int receive_vstring(int fd, char* buf, int bufsize)
{
    int len = read_u8(fd);
    if (len & 0x80)
        len = (len & 0x7F) * 0x100 + read_u8(fd);
    // One byte of buf is kept for the terminator. On -1 the string's bytes are still unread in the
    // stream.
    if (len >= bufsize) {
        log_printf(LOGCODE_ERROR, "over-long vstring received (%d > %d)\n", len, bufsize - 1);
        return -1;
    }
    if (len)
        read_bytes(fd, buf, (size_t)len);
    buf[len] = '\0';
    return len;
}

WEAK void send_keepalive_if_due(int64_t, int)
{
}

WEAK int64_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

WEAK void begin_flist_forwarding(int)
{
}
WEAK void end_flist_forwarding()
{
}

#endif

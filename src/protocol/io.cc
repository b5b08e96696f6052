/*
 * Moves bytes between callers and the ring buffers that perform_io services, for plain and
 * multiplexed streams. Writers append payload to the out ring behind a reserved four-byte header,
 * which seal_data_packet fills in once the length is known; messages go, header included, into a
 * ring of their own. Readers take payload up to raw_input_ends_before and call read_a_msg while no
 * payload is open. The start and end functions switch buffering and multiplexing, flushing output
 * before its framing changes so that plain bytes and packets stay apart.
 */
#include "protocol/io.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/messages.h"
#include "protocol/wire.h"
#include "runtime/callbacks.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"

iobuf_state iobuf = { {}, {}, {}, -1, -1, 0, 0, 0, 0, 0 };
// read_bytes and write_bytes add to these totals for the buffered descriptors; the headers and
// messages that seal_data_packet and send_msg store are left out.
int64_t payload_read = 0;
int64_t payload_written = 0;
int forward_input = 0;
int batch_record_in_fd = -1;
int batch_record_out_fd = -1;
int batch_fd = -1;
int batch_request_pipe_fd = -1;
// -1 while output is not multiplexed, 0 once io_start_multiplex_out has run, and above 0 when a
// signal is waiting to be acted on.
volatile sig_atomic_t pending_signal = -1;
volatile sig_atomic_t io_busy = 0;

// Sections nest (read_bytes can call write_bytes), so a waiting signal is acted on when the
// outermost one ends and no ring is half updated. A server or a receiver does not exit from here.
io_busy_section::~io_busy_section()
{
    io_busy = io_busy - 1;
    if (io_busy == 0 && pending_signal > 0 && !am_server && !am_receiver)
        exit_for_pending_signal(1);
}

void reset_io_state()
{
    // The rings are freed first, because the assignment below overwrites their pointers.
    release_xbuf(&iobuf.in);
    release_xbuf(&iobuf.out);
    release_xbuf(&iobuf.msg);
    iobuf = iobuf_state { {}, {}, {}, -1, -1, 0, 0, 0, 0, 0 };
    payload_read = payload_written = 0;
    forward_input = 0;
    batch_record_in_fd = batch_record_out_fd = -1;
    batch_fd = -1;
    pending_signal = -1;
    io_busy = 0;
}

void alloc_xbuf(xbuf* x, int64_t size)
{
    x->buf = (char*)malloc(size);
    if (!x->buf)
        exit_out_of_memory("alloc_xbuf");
    x->size = size;
    x->pos = x->len = 0;
}

void release_xbuf(xbuf* x)
{
    free(x->buf);
    *x = xbuf {};
}

// Null for the input ring, so its size changes are not logged.
static const char* xbuf_label(const xbuf* x)
{
    if (x == &iobuf.out)
        return "iobuf.out";
    if (x == &iobuf.msg)
        return "iobuf.msg";
    return nullptr;
}

// Lowers the wrap point, not the allocation, so that a header which would straddle the ring's end
// can start at offset 0 instead.
void reduce_xbuf_size(xbuf* x, int64_t new_size)
{
    if (new_size >= x->size)
        return;
    const char* label = xbuf_label(x);
    if (label && msgs2stderr && DEBUG_GTE(IO, 4))
        log_printf(
            LOGCODE_INFO, "[%s] reduced size of %s (-%d)\n", role_name(), label, int(x->size - new_size));
    x->size = new_size;
}

// Undoes reduce_xbuf_size by rounding up to the next multiple of 256: 4093 | 0xFF is 4095, plus 1
// gives 4096. This recovers the old size because a header skips at most 3 bytes, provided the full
// size is itself a multiple of 256.
void restore_xbuf_size(xbuf* x)
{
    if (x->size % 256 == 0)
        return;
    int64_t new_size = (x->size | 0xFF) + 1;
    const char* label = xbuf_label(x);
    if (label && msgs2stderr && DEBUG_GTE(IO, 4))
        log_printf(
            LOGCODE_INFO, "[%s] restored size of %s (+%d)\n", role_name(), label, int(new_size - x->size));
    x->size = new_size;
}

void write_bytes(int fd, const char* buf, size_t n)
{
    io_busy_section busy;
    if (fd == iobuf.out_fd && fd >= 0) {
        xbuf* out = &iobuf.out;
        // Waiting for room may move pos and change size, so the write position is worked out
        // afterwards.
        if (out->len + int64_t(n) > out->size)
            perform_io(n, IO_NEED_OUTROOM);
        int64_t p = out->pos + out->len;
        if (p >= out->size)
            p -= out->size;
        size_t first = n;
        // The free space is split when the data has not wrapped yet. With size 100, pos 60 and len
        // 30, p is 90: of 20 bytes, 10 go at the end and 10 at offset 0. If p is below pos, the
        // free space is one piece.
        if (p >= out->pos && int64_t(n) > out->size - p)
            first = size_t(out->size - p);
        memcpy(out->buf + p, buf, first);
        if (first < n)
            memcpy(out->buf, buf + first, n - first);
        out->len += n;
        payload_written += n;
    } else {
        safe_write(fd, buf, n);
    }
    // Recorded here, the batch gets the caller's bytes without packet headers, whether or not the
    // descriptor is buffered.
    if (fd == batch_record_out_fd && batch_fd >= 0)
        safe_write(batch_fd, buf, n);
}

// Takes bytes straight from the input ring, past the payload count, the forwarding and the batch
// copy that read_bytes adds. perform_io returns where the data began before consumption, so it can
// still be copied, in two parts if it wraps.
void read_raw_bytes(char* buf, size_t n)
{
    char* data = perform_io(n, IO_NEED_INPUT | IO_CONSUME_INPUT);
    size_t first = size_t(iobuf.in.buf + iobuf.in.size - data);
    if (first >= n) {
        memcpy(buf, data, n);
    } else {
        memcpy(buf, data, first);
        memcpy(buf + first, iobuf.in.buf, n - first);
    }
}

int32_t read_raw_int32()
{
    uint8_t b[4];
    read_raw_bytes((char*)b, 4);
    // The bytes are little-endian: 01 02 00 00 gives 513. Widening to unsigned first keeps the
    // shift by 24 out of the sign bit.
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

static void copy_to_batch(int fd, const char* buf, size_t n)
{
    if (fd == batch_record_in_fd && batch_fd >= 0)
        safe_write(batch_fd, buf, n);
}

void read_bytes(int fd, char* buf, size_t n)
{
    io_busy_section busy;
    // An unset in_fd is -1, so the second test keeps a descriptor of -1 from matching it.
    if (fd != iobuf.in_fd || fd < 0) {
        // report_unexpected_eof does not return, so the batch copy below sees n complete bytes.
        if (safe_read(fd, buf, n) < n)
            report_unexpected_eof(0);
        copy_to_batch(fd, buf, n);
        return;
    }
    if (!iobuf.in_multiplexed) {
        read_raw_bytes(buf, n);
        payload_read += n;
        if (forward_input)
            write_bytes(iobuf.out_fd, buf, n);
        copy_to_batch(fd, buf, n);
        return;
    }
    // A request may span several packets, and messages between them are handled on the way. With
    // 30 payload bytes left and n at 50, the first round takes 30 and the next waits for a new
    // packet.
    while (n) {
        while (!iobuf.raw_input_ends_before)
            read_a_msg();
        int64_t k = int64_t(n);
        if (iobuf.raw_input_ends_before - iobuf.in.pos < k)
            k = iobuf.raw_input_ends_before - iobuf.in.pos;
        // A single perform_io request cannot be met if it asks for more than the ring holds.
        if (iobuf.in.size < k)
            k = iobuf.in.size;
        read_raw_bytes(buf, size_t(k));
        payload_read += k;
        if (forward_input)
            write_bytes(iobuf.out_fd, buf, size_t(k));
        copy_to_batch(fd, buf, size_t(k));
        buf += k;
        n -= size_t(k);
    }
}

// Layout: 24 bits of length, low byte first, then the tag shifted by MSG_TAG_OFFSET. Higher length
// bits are not stored, so a packet must stay below 16 MiB.
static void store_header(char* p, int tag, uint32_t len)
{
    p[0] = char(len & 0xFF);
    p[1] = char((len >> 8) & 0xFF);
    p[2] = char((len >> 16) & 0xFF);
    p[3] = char(tag + MSG_TAG_OFFSET);
}

// Debug lines about the stream are produced only with msgs2stderr: routed
// anywhere else they would travel through the stream they describe.
int send_msg(int tag, const char* buf, size_t len, int convert)
{
    io_busy_section busy;
    // Without multiplexing there is no framing to carry a message; 0 tells the caller that nothing
    // was queued.
    if (!iobuf.out_header_len)
        return 0;
    bool debugged = false;
    if (convert >= 0 && msgs2stderr && DEBUG_GTE(IO, 1)) {
        log_printf(LOGCODE_INFO, "[%s] send_msg(%d, %ld)\n", role_name(), tag, (long)len);
        debugged = true;
    }
    xbuf* msg = &iobuf.msg;
    // 7 is the 4-byte header plus the up to 3 bytes lost when the header has to skip the ring's
    // end.
    if (msg->len + int64_t(len) + 7 > msg->size)
        perform_io(len + 7, IO_NEED_MSGROOM);
    int64_t p = msg->pos + msg->len;
    if (p >= msg->size) {
        p -= msg->size;
    } else if (p + 4 > msg->size) {
        // With size 100 and p at 97, a header would cross the end: size becomes 97 and the header
        // goes to offset 0. The payload may wrap, the header may not.
        reduce_xbuf_size(msg, p);
        p = 0;
    }
    msg->len += 4;
    int64_t q = p + 4;
    if (q == msg->size)
        q = 0;
    size_t first = len;
    if (q >= msg->pos && int64_t(len) > msg->size - q)
        first = size_t(msg->size - q);
    if (first)
        memcpy(msg->buf + q, buf, first);
    if (first < len)
        memcpy(msg->buf, buf + first, len - first);
    msg->len += len;
    store_header(msg->buf + p, tag, uint32_t(len));
    if (convert > 0 && debugged)
        log_printf(LOGCODE_INFO, "[%s] converted msg len=%ld\n", role_name(), (long)len);
    return 1;
}

int send_msg_int(int tag, int value)
{
    char b[4];
    uint32_t v = uint32_t(value);
    b[0] = char(v & 0xFF);
    b[1] = char((v >> 8) & 0xFF);
    b[2] = char((v >> 16) & 0xFF);
    b[3] = char(v >> 24);
    if (msgs2stderr && DEBUG_GTE(IO, 1))
        log_printf(LOGCODE_INFO, "[%s] send_msg_int(%d, %d)\n", role_name(), tag, value);
    // A convert value of -1 keeps send_msg from logging the same message again.
    return send_msg(tag, b, 4, -1);
}

// Closes the open data packet and reserves the header of the next. The length is out.len less 4,
// so the ring must hold just this packet, and there must be room for the new header. With pos 0
// and len 104, the header at 0 records 100, the next header sits at 104 and len becomes 108.
void seal_data_packet()
{
    io_busy_section busy;
    xbuf* out = &iobuf.out;
    // Taken before the new header is added, and not wrapped: it may lie beyond size.
    iobuf.raw_output_ends_before = out->pos + out->len;
    int64_t len = out->len - 4;
    store_header(out->buf + iobuf.out_header_pos, MSG_PAYLOAD, uint32_t(len));
    if (msgs2stderr && DEBUG_GTE(IO, 1))
        log_printf(LOGCODE_INFO, "[%s] send_msg(%d, %ld)\n", role_name(), 0, (long)len);
    int64_t p = iobuf.raw_output_ends_before;
    if (p >= out->size) {
        p -= out->size;
    } else if (p + 4 > out->size) {
        reduce_xbuf_size(out, p);
        p = 0;
    }
    iobuf.out_header_pos = p;
    out->len += 4;
}

void flush_output(int mode)
{
    // A ring whose size was reduced for a header is restored while it drains,
    // which can meet the room asked for before the last bytes are out: a full
    // flush therefore asks again until nothing is left.
    if (iobuf.out.len > iobuf.out_header_len) {
        if (mode == FLUSH_FULL) {
            do
                perform_io(iobuf.out.size - iobuf.out_header_len, IO_NEED_OUTROOM);
            while (iobuf.out.len > iobuf.out_header_len);
        } else {
            // Asks for one byte more than is free now, so some output must leave: with size 100
            // and len 40, 60 are free and 61 are requested.
            perform_io(iobuf.out.size - iobuf.out.len + 1, IO_NEED_OUTROOM);
        }
    }
    while (iobuf.msg.len)
        perform_io(iobuf.msg.size, IO_NEED_MSGROOM);
}

int io_start_buffering_out(int fd)
{
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_start_buffering_out(%d)\n", role_name(), fd);
    if (iobuf.out.buf) {
        // The ring was kept by an earlier IOBUF_KEEP_BUFS and can serve a new descriptor. The
        // result is 1 only when a ring was allocated.
        if (iobuf.out_fd == -1)
            iobuf.out_fd = fd;
        else
            assert(fd == iobuf.out_fd && "f_out == iobuf.out_fd");
        return 0;
    }
    alloc_xbuf(&iobuf.out, IOBUF_OUT_SIZE);
    iobuf.out_fd = fd;
    return 1;
}

int io_start_buffering_in(int fd)
{
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_start_buffering_in(%d)\n", role_name(), fd);
    if (iobuf.in.buf) {
        if (iobuf.in_fd == -1)
            iobuf.in_fd = fd;
        else
            assert(fd == iobuf.in_fd && "f_in == iobuf.in_fd");
        return 0;
    }
    alloc_xbuf(&iobuf.in, IOBUF_IN_SIZE);
    iobuf.in_fd = fd;
    return 1;
}

void io_end_buffering_in(int mode)
{
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_end_buffering_in(IOBUF_%s_BUFS)\n", role_name(),
            mode == IOBUF_FREE_BUFS ? "FREE" : "KEEP");
    if (mode == IOBUF_FREE_BUFS)
        release_xbuf(&iobuf.in);
    else
        iobuf.in.pos = iobuf.in.len = 0;
    iobuf.in_fd = -1;
}

void io_end_buffering_out(int mode)
{
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_end_buffering_out(IOBUF_%s_BUFS)\n", role_name(),
            mode == IOBUF_FREE_BUFS ? "FREE" : "KEEP");
    // Must come before the release and before out_fd is cleared, while the queued bytes still have
    // a ring and a destination.
    flush_output(FLUSH_FULL);
    if (mode == IOBUF_FREE_BUFS) {
        release_xbuf(&iobuf.out);
        release_xbuf(&iobuf.msg);
    }
    iobuf.out_fd = -1;
}

void io_start_multiplex_out(int fd)
{
    // Runs while out_header_len is still unchanged: on a plain stream, setting it to 4 first would
    // let the flush stop with 4 plain bytes left.
    flush_output(FLUSH_FULL);
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_start_multiplex_out(%d)\n", role_name(), fd);
    if (!iobuf.msg.buf)
        alloc_xbuf(&iobuf.msg, IOBUF_MSG_SIZE);
    iobuf.out_header_len = 4;
    io_start_buffering_out(fd);
    pending_signal = 0;
    iobuf.out_header_pos = iobuf.out.pos + iobuf.out.len;
    if (iobuf.out_header_pos >= iobuf.out.size)
        iobuf.out_header_pos -= iobuf.out.size;
    // From here on len includes the reserved header, even when no payload is waiting.
    iobuf.out.len += 4;
}

void io_start_multiplex_in(int fd)
{
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_start_multiplex_in(%d)\n", role_name(), fd);
    iobuf.in_multiplexed = 1;
    io_start_buffering_in(fd);
}

int io_end_multiplex_in(int mode)
{
    // Saved now because io_end_buffering_in resets in_fd; -1 means input was not multiplexed.
    int ret = iobuf.in_multiplexed ? iobuf.in_fd : -1;
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_end_multiplex_in(mode=%d)\n", role_name(), mode);
    iobuf.in_multiplexed = 0;
    // Keeping the buffers drops whatever is left of an open payload; the other modes treat a
    // remainder as a protocol error.
    if (mode == IOBUF_KEEP_BUFS) {
        iobuf.raw_input_ends_before = 0;
    } else if (iobuf.raw_input_ends_before) {
        // The peer sent more stream data than the protocol allows here.
        log_printf(LOGCODE_ERROR, "unexpected data in the input stream [%s]\n", role_name());
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
    if (mode != IOBUF_STAY_BUFFERED)
        io_end_buffering_in(mode);
    return ret;
}

int io_end_multiplex_out(int mode)
{
    int ret = iobuf.out_header_len ? iobuf.out_fd : -1;
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] io_end_multiplex_out(mode=%d)\n", role_name(), mode);
    if (mode == IOBUF_STAY_BUFFERED)
        flush_output(FLUSH_FULL);
    else
        io_end_buffering_out(mode);
    // After the flush the ring still counts the reserved, unfilled header. Clearing it keeps those
    // 4 bytes out of the plain stream that may follow.
    iobuf.out.len = 0;
    iobuf.out.pos = 0;
    iobuf.out_header_len = 0;
    // A signal held back during multiplexing is acted on now that the output has been flushed.
    if (pending_signal > 0)
        exit_for_pending_signal(0);
    pending_signal = -1;
    return ret;
}

namespace {

// The exit routine flushes the stream and logging sends its lines to the peer
// through these.
[[maybe_unused]] const bool runtime_callbacks_set = (
    flush_stream_callback = [] { flush_output(FLUSH_FULL); }, send_msg_callback = send_msg, true);

} // namespace

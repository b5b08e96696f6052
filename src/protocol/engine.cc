/*
 * Carries bytes between the iobuf rings and the peer in one poll loop, perform_io, which a caller
 * enters with a need: so much input, or so much free room. While it waits, the loop also reads
 * input, writes messages or data, forwards files-from names and asks for more file list. The
 * time-out, keep-alives, bandwidth limit and noted signals are served from the same loop, with
 * times kept in seconds of the monotonic clock. Messages leave ahead of data, but only between
 * data packets. At an error exit the same loop sends the last messages and waits for the peer to
 * close.
 */
#include "protocol/engine.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "protocol/callbacks.h"
#include "protocol/direct_io.h"
#include "protocol/messages.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/callbacks.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "settings/stats.h"

void seal_data_packet(); // io.cc

int keepalive_interval = 0;
int select_wait = 60;
int64_t last_input_time = 0;
int64_t last_output_time = 0;
int64_t last_data_output_time = 0;
int io_ending = 0;
// 0: an end of input is an error. 2: this side is draining, and a reset connection counts as a
// normal end too. Negative: a signal is expected to end this process.
int eof_expectation = 0;
int extra_flist_pending = 0;
int flist_receiving = 0;
int files_from_forward_fd = -1;
int files_from_remux_fd = -1;
// Bytes written ahead of the bandwidth limit; a negative value is credit from a sleep that ran
// long.
int64_t throttle_backlog = 0;
static xbuf files_from_forward_buf;
// The last byte of the previous chunk, with line ends already turned into NULs. 0 also stands for
// the start of the list, so a leading NUL is dropped in both cases.
static char files_from_last_char = 0;
std::string* files_from_sent_names;
static int64_t throttle_last_time = 0;
// Bytes of the message at the head of the message ring that are not written
// yet (0: the head is at a message boundary), and whether that message is one
// of this side's own keep-alives.
static int64_t msg_head_left = 0;
static bool msg_head_is_keepalive = false;

void reset_engine_state()
{
    keepalive_interval = 0;
    select_wait = 60;
    last_input_time = last_output_time = last_data_output_time = 0;
    io_ending = 0;
    msg_head_left = 0;
    msg_head_is_keepalive = false;
    eof_expectation = 0;
    extra_flist_pending = flist_receiving = 0;
    files_from_forward_fd = files_from_remux_fd = -1;
    release_xbuf(&files_from_forward_buf);
    files_from_last_char = 0;
    if (files_from_sent_names)
        files_from_sent_names->clear();
    throttle_backlog = 0;
    throttle_last_time = 0;
}

int64_t monotonic_usec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

// Written straight to standard error: the message ring may be the one that
// cannot take it.
static void write_stderr_line(const char* format, long a, long b)
{
    char line[200];
    int n = bounded_snprintf(line, sizeof line, format, a, b);
    if (n > 0) {
        if (n >= int(sizeof line))
            n = sizeof line - 1;
        ssize_t ignored = write(STDERR_FILENO, line, n);
        (void)ignored;
    }
}

static bool would_block(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// The byte `offset` bytes past the head of the message ring. The ring wraps at
// its current size, which send_msg lowers to keep a header in one piece.
static uint8_t msg_ring_byte(int64_t offset)
{
    int64_t i = iobuf.msg.pos + offset;
    if (i >= iobuf.msg.size)
        i -= iobuf.msg.size;
    return uint8_t(iobuf.msg.buf[i]);
}

static uint32_t msg_ring_header(int64_t offset)
{
    // Read byte by byte because a header can start at any position; the bytes 5, 0, 0, 7 give
    // 0x07000005, whose top byte carries the tag.
    return uint32_t(msg_ring_byte(offset)) | uint32_t(msg_ring_byte(offset + 1)) << 8
        | uint32_t(msg_ring_byte(offset + 2)) << 16 | uint32_t(msg_ring_byte(offset + 3)) << 24;
}

// Follows the message boundaries over `count` bytes about to leave the head of
// the message ring; true when every one of them belongs to one of this side's
// own keep-alives (the only empty data packets that travel as messages).
static bool msg_write_is_keepalive_only(int64_t count)
{
    // Has to run before pos moves, since headers are found by their distance from the head. A
    // write may stop inside a message: of 14 bytes, a write of 6 leaves 8 in msg_head_left for the
    // next call.
    bool keepalive_only = true;
    for (int64_t done = 0; done < count;) {
        if (!msg_head_left) {
            uint32_t header = msg_ring_header(done);
            msg_head_left = 4 + int64_t(header & MSG_LEN_MASK);
            msg_head_is_keepalive = header == uint32_t(MSG_PAYLOAD + MSG_TAG_OFFSET) << 24;
        }
        int64_t take = count - done < msg_head_left ? count - done : msg_head_left;
        if (!msg_head_is_keepalive)
            keepalive_only = false;
        msg_head_left -= take;
        done += take;
    }
    return keepalive_only;
}

// Forgets every queued message.
static void drop_queued_messages()
{
    iobuf.msg.pos = iobuf.msg.len = 0;
    // Without this the next message queued would be taken for the rest of the one dropped.
    msg_head_left = 0;
    restore_xbuf_size(&iobuf.msg);
}

// Passes the log lines in the ring to rwrite and then empties it, so messages with other tags are
// lost.
void spill_queued_messages()
{
    if (!iobuf.msg.buf || !iobuf.msg.len)
        return;
    // Set before the walk, as the lines must not be queued again in the ring that is being read.
    msgs2stderr = 1;
    // A message already partly written cannot be shown whole: skip its rest.
    int64_t at = msg_head_left;
    std::string text;
    while (at + 4 <= iobuf.msg.len) {
        uint32_t header = msg_ring_header(at);
        int tag = int(header >> 24) - MSG_TAG_OFFSET;
        int64_t len = int64_t(header & MSG_LEN_MASK);
        if (at + 4 + len > iobuf.msg.len)
            break;
        if (tag >= LOGCODE_XFER_ERROR && tag <= LOGCODE_UTF8_ERROR) {
            text.clear();
            for (int64_t i = 0; i < len; i++)
                text += char(msg_ring_byte(at + 4 + i));
            rwrite(tag, text.data(), int(text.size()), 1);
        }
        at += 4 + len;
    }
    drop_queued_messages();
}

void write_messages_before_exit()
{
    if (!iobuf.msg.buf || !iobuf.msg.len)
        return;
    // A peer that has closed its side has most likely gone: writing to it
    // would only fail.
    if (iobuf.out_fd < 0 || !iobuf.out_header_len || iobuf.in_fd == -2) {
        spill_queued_messages();
        return;
    }
    // Nothing the peer sends is acted on any more, and the wait is bounded
    // like the drain at exit.
    io_ending = 1;
    if (iobuf.in_multiplexed > 0)
        iobuf.in_multiplexed = 0;
    extra_flist_pending = 0;
    if (!io_timeout)
        apply_io_timeout(60);
    last_input_time = monotonic_seconds();
    // Room for the whole ring exists only when the queue is empty. The length is tested again
    // because the size may be restored to a larger one on the way.
    while (iobuf.msg.len)
        perform_io(size_t(iobuf.msg.size), IO_NEED_MSGROOM);
}

// Returns the start of the buffered input, whatever the need was. IO_CONSUME_INPUT also takes the
// bytes out of the ring; they may run up to the ring's end and go on at its start, so the caller
// must be ready to copy them in two parts.
char* perform_io(size_t needed, int flags)
{
    io_busy_section busy;
    xbuf* in = &iobuf.in;
    xbuf* out = &iobuf.out;
    xbuf* msg = &iobuf.msg;
    int64_t want = int64_t(needed);

    // The mark is a ring position and moves back with pos: pos 300 and mark 500 become 0 and 200,
    // still 200 bytes apart.
    if (in->len == 0 && in->pos != 0) {
        if (iobuf.raw_input_ends_before)
            iobuf.raw_input_ends_before -= in->pos;
        in->pos = 0;
    }

    int need = flags & ~IO_CONSUME_INPUT;
    if ((flags & IO_CONSUME_INPUT) && need != IO_NEED_INPUT)
        exit_cleanup(EXIT_UNSUPPORTED);
    switch (need) {
    case IO_NEED_INPUT:
        // A need larger than the ring could never be met, so it ends the run instead of looping
        // for ever.
        if (want > in->size) {
            log_printf(LOGCODE_ERROR, "need to read %ld bytes, iobuf.in.buf is only %ld bytes.\n", (long)want,
                (long)in->size);
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (msgs2stderr && DEBUG_GTE(IO, 3))
            log_printf(LOGCODE_INFO, "[%s] perform_io(%ld, %sinput)\n", role_name(), (long)want,
                flags & IO_CONSUME_INPUT ? "consume&" : "");
        break;
    case IO_NEED_OUTROOM:
        if (want > out->size - iobuf.out_header_len) {
            write_stderr_line("need to write %ld bytes, iobuf.out.buf is only %ld bytes.\n", (long)want,
                (long)(out->size - iobuf.out_header_len));
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (msgs2stderr && DEBUG_GTE(IO, 3)) {
            int64_t flush = out->len + want - out->size;
            log_printf(LOGCODE_INFO, "[%s] perform_io(%ld, outroom) needs to flush %ld\n", role_name(),
                (long)want, (long)(flush > 0 ? flush : 0));
        }
        break;
    case IO_NEED_MSGROOM:
        if (want > msg->size) {
            write_stderr_line(
                "need to write %ld bytes, iobuf.msg.buf is only %ld bytes.\n", (long)want, (long)msg->size);
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (msgs2stderr && DEBUG_GTE(IO, 3)) {
            int64_t flush = msg->len + want - msg->size;
            log_printf(LOGCODE_INFO, "[%s] perform_io(%ld, msgroom) needs to flush %ld\n", role_name(),
                (long)want, (long)(flush > 0 ? flush : 0));
        }
        break;
    case 0:
        if (msgs2stderr && DEBUG_GTE(IO, 3))
            log_printf(LOGCODE_INFO, "[%s] perform_io(%ld, %d)\n", role_name(), (long)want, flags);
        break;
    default:
        exit_cleanup(EXIT_UNSUPPORTED);
    }

    for (;;) {
        if (need == IO_NEED_INPUT && in->len >= want)
            break;
        if (need == IO_NEED_OUTROOM && out->len + want <= out->size)
            break;
        if (need == IO_NEED_MSGROOM && msg->len + want <= msg->size)
            break;

        struct pollfd pfd[3];
        int nfds = 0, in_idx = -1, ff_idx = -1, out_idx = -1;
        bool any_fd = false;

        // A replayed recording that has ended is read no more: input
        // wanted past its end can never come.
        const bool batch_ended = read_batch && batch_fd < 0;
        // Input is read whatever the need is, so two sides that both have much to write do not
        // block each other.
        if (iobuf.in_fd >= 0 && in->size - in->len > 0 && !batch_ended) {
            any_fd = true;
            pfd[nfds] = { iobuf.in_fd, POLLIN | POLLPRI, 0 };
            in_idx = nfds++;
        }
        if (files_from_forward_fd >= 0 && out->size - out->len > 4096) {
            any_fd = true;
            pfd[nfds] = { files_from_forward_fd, POLLIN, 0 };
            ff_idx = nfds++;
        }
        xbuf* wout = nullptr;
        int64_t empty_len = 0;
        if (iobuf.out_fd >= 0) {
            // A nonzero mark means that a data packet is partly out, and a message now would land
            // inside it. Otherwise queued messages go first, and with a need for message room no
            // new data packet is started.
            if (!iobuf.raw_output_ends_before
                && (msg->len || out->len <= iobuf.out_header_len || need == IO_NEED_MSGROOM)) {
                if (msg->len)
                    wout = msg;
            } else {
                if (iobuf.out_header_len && !iobuf.raw_output_ends_before)
                    seal_data_packet();
                wout = out;
                // Framed output counts as empty at this length, because the room for the next
                // header stays in the ring.
                empty_len = iobuf.out_header_len;
            }
            if (wout) {
                any_fd = true;
                pfd[nfds] = { iobuf.out_fd, POLLOUT, 0 };
                out_idx = nfds++;
            }
        }

        if (!any_fd) {
            // Nothing is left to wait on, so the need cannot be met. A descriptor of -2 has ended
            // or failed earlier and is reported as a lost connection.
            if (need == IO_NEED_INPUT) {
                in->len = 0;
                if (eof_expectation == 2)
                    exit_cleanup(EXIT_OK);
                if (iobuf.in_fd == -2 || (batch_ended && iobuf.in_fd >= 0))
                    report_unexpected_eof(1);
                log_printf(LOGCODE_ERROR, "error in perform_io: no fd for input.\n");
                exit_cleanup(EXIT_PROTOCOL);
            }
            if (need) {
                msgs2stderr = 1;
                process_buffered_messages();
                if (iobuf.out_fd == -2)
                    report_unexpected_eof(1);
                log_printf(LOGCODE_ERROR, "error in perform_io: no fd for output.\n");
                exit_cleanup(EXIT_PROTOCOL);
            }
            break;
        }

        // A noted signal is acted on only at points like this, where no ring is half changed.
        if (pending_signal >= 1)
            exit_for_pending_signal(1);

        int wait_secs = select_wait;
        if (extra_flist_pending) {
            // With fewer than 10000 entries ahead, poll returns at once and an idle turn goes to
            // the file list; otherwise the normal wait applies.
            if (flist_entries_total - flist_entries_reached < 10000 && iobuf.in_multiplexed > 0)
                wait_secs = 0;
            else
                extra_flist_pending = 0;
        }

        int ready = poll(pfd, nfds, wait_secs * 1000);
        int poll_errno = errno;
        bool bad_fd = ready < 0 && poll_errno == EBADF;
        for (int i = 0; ready > 0 && i < nfds; i++) {
            if (pfd[i].revents & POLLNVAL)
                bad_fd = true;
        }
        if (bad_fd) {
            msgs2stderr = 1;
            exit_cleanup(EXIT_SOCKET_IO);
        }
        bool ff_readable = false;
        if (ready <= 0) {
            if (extra_flist_pending) {
                // Cleared during the callback, so that a perform_io called from it waits normally
                // and does not start it again.
                extra_flist_pending = 0;
                if (send_extra_file_list_callback)
                    send_extra_file_list_callback(socket_out_fd, -1);
                extra_flist_pending = !flist_eof;
            } else {
                check_io_timeout(need == IO_NEED_INPUT, 0);
            }
        } else {
            ff_readable = ff_idx >= 0 && (pfd[ff_idx].revents & (POLLIN | POLLHUP | POLLERR));
            if (in_idx >= 0 && (pfd[in_idx].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
                int64_t start = in->pos + in->len;
                if (start >= in->size)
                    start -= in->size;
                // One read fills one unbroken stretch: with size 100, pos 80 and len 30, start
                // wraps to 10 and 70 bytes are free; with pos 20 and len 30 it reads up to 50
                // bytes at 50 and leaves the front for the next turn.
                int64_t room = start >= in->pos ? in->size - start : in->pos - start;
                ssize_t n = read(iobuf.in_fd, in->buf + start, size_t(room));
                if (n == 0) {
                    // For a replaying process other than the generator the first end of file only
                    // clears batch_fd, which batch_ended tests; otherwise the input is closed for
                    // good.
                    if (!read_batch || batch_fd < 0 || am_generator)
                        iobuf.in_fd = -2;
                    batch_fd = -1;
                    continue;
                }
                if (n < 0) {
                    int err = errno;
                    // While this side only waits for the peer to go after an
                    // error exit, a reset is the peer going: no new error.
                    if (err == ECONNRESET && eof_expectation == 2) {
                        iobuf.in_fd = -2;
                        continue;
                    }
                    if (!would_block(err)) {
                        if (iobuf.in_fd == socket_in_fd) {
                            if (am_sender)
                                msgs2stderr = 1;
                            log_syserr(LOGCODE_SOCKET_ERROR, err, "read error");
                        } else {
                            log_syserr(LOGCODE_ERROR, err, "read error");
                        }
                        exit_cleanup(EXIT_SOCKET_IO);
                    }
                    n = 0;
                }
                if (msgs2stderr && DEBUG_GTE(IO, 2))
                    log_printf(LOGCODE_INFO, "[%s] recv=%ld\n", role_name(), (long)n);
                if (io_timeout) {
                    int64_t now = monotonic_seconds();
                    last_input_time = now;
                    // Input that keeps coming stops poll from timing out, so a waiting side would
                    // otherwise stay silent for too long.
                    if (need == IO_NEED_INPUT)
                        send_keepalive_if_due(now, 0);
                }
                stats.bytes_read += n;
                in->len += n;
            }
            if (out_idx >= 0 && (pfd[out_idx].revents & (POLLOUT | POLLHUP | POLLERR))) {
                // Three limits apply: the end of the sealed packet, the size of one throttled
                // write, and the end of the ring. With pos 90, mark 120 and size 100, n goes from
                // 30 to 10, and the other 20 follow after the wrap, when the mark has become 20.
                int64_t n = wout == out && iobuf.raw_output_ends_before
                    ? iobuf.raw_output_ends_before - wout->pos
                    : wout->len;
                if (throttle_write_max && n > throttle_write_max)
                    n = throttle_write_max;
                if (n > wout->size - wout->pos)
                    n = wout->size - wout->pos;
                ssize_t w = write(iobuf.out_fd, wout->buf + wout->pos, size_t(n));
                if (w < 0) {
                    int err = errno;
                    if (!would_block(err)) {
                        msgs2stderr = 1;
                        // Set before anything is logged, so no nested call writes to the failed
                        // descriptor again.
                        iobuf.out_fd = -2;
                        iobuf.raw_output_ends_before = 0;
                        // What was queued for the peer can only go to
                        // standard error now.
                        spill_queued_messages();
                        out->len = 0;
                        log_syserr(LOGCODE_SOCKET_ERROR, err, "[%s] write error", role_name());
                        process_buffered_messages();
                        exit_cleanup(EXIT_SOCKET_IO);
                    }
                    w = 0;
                }
                if (w > 0) {
                    if (msgs2stderr && DEBUG_GTE(IO, 2))
                        log_printf(LOGCODE_INFO, "[%s] %s sent=%ld\n", role_name(),
                            wout == out ? "out" : "msg", (long)w);
                    // Only this side's own keep-alives do not show that
                    // the run is moving: the time-out ignores them.
                    bool keepalive_only = wout == msg && msg_write_is_keepalive_only(w);
                    if (io_timeout) {
                        last_output_time = monotonic_seconds();
                        if (!keepalive_only)
                            last_data_output_time = last_output_time;
                    }
                    stats.bytes_written += w;
                    if (throttle_write_max)
                        throttle_bandwidth(w);
                    wout->pos += w;
                    if (wout->pos >= wout->size) {
                        if (wout == out && iobuf.raw_output_ends_before)
                            iobuf.raw_output_ends_before -= wout->size;
                        wout->pos = 0;
                        restore_xbuf_size(wout);
                    } else if (wout == out && wout->pos == iobuf.raw_output_ends_before) {
                        iobuf.raw_output_ends_before = 0;
                    }
                    wout->len -= w;
                    if (wout->len <= empty_len) {
                        wout->pos = 0;
                        restore_xbuf_size(wout);
                        if (wout == out)
                            iobuf.out_header_pos = 0;
                    }
                }
            }
        }

        if (pending_signal >= 1)
            exit_for_pending_signal(1);

        // Messages are decoded here so that a full input ring does not stop the peer from writing
        // while this side waits for room. A caller that needs input is left alone, as this would
        // take bytes it is waiting for.
        if (iobuf.in_multiplexed > 0 && need != IO_NEED_INPUT) {
            // A nonzero mark means unread packet data ahead of the next message header.
            while (!iobuf.raw_input_ends_before && in->len > 512)
                read_a_msg();
            if (flist_receiving && in->len > 512)
                read_receiver_input();
        }

        if (ff_readable)
            pump_files_from_input();
    }

    if (pending_signal >= 1)
        exit_for_pending_signal(1);

    char* data = in->buf + in->pos;
    if (flags & IO_CONSUME_INPUT) {
        in->len -= want;
        in->pos += want;
        // Compared before the wrap, while both are counted from the same start: pos 95 plus 10 in
        // a ring of 100 becomes 5, and a mark of 130 becomes 30.
        if (in->pos == iobuf.raw_input_ends_before)
            iobuf.raw_input_ends_before = 0;
        if (in->pos >= in->size) {
            in->pos -= in->size;
            if (iobuf.raw_input_ends_before)
                iobuf.raw_input_ends_before -= in->size;
        }
    }
    return data;
}

void check_io_timeout(int allow_keepalive, int keepalive_flags)
{
    if (!io_timeout)
        return;
    int64_t now = monotonic_seconds();
    if (allow_keepalive)
        send_keepalive_if_due(now, keepalive_flags);
    if (!last_input_time)
        last_input_time = now;
    if (am_receiver && !io_ending)
        return;
    // Counted from the later of the last read (the peer's keep-alives count)
    // and the last write of anything but this side's own keep-alives: those
    // go out whether or not the peer is still there.
    int64_t last = last_input_time > last_data_output_time ? last_input_time : last_data_output_time;
    // With a time-out of 60, a last read at 100 and last data written at 130, the run ends at 190.
    if (now - last >= io_timeout) {
        if (am_server) {
            // The peer will not read what is queued for it.
            spill_queued_messages();
            msgs2stderr = 1;
        }
        log_printf(
            LOGCODE_ERROR, "[%s] io timeout after %d seconds -- exiting\n", role_name(), int(now - last));
        exit_cleanup(EXIT_TIMEOUT);
    }
}

void send_keepalive_if_due(int64_t now, int flags)
{
    if (flags & KEEPALIVE_ACTIVE_RECEIVER)
        last_input_time = now;
    if (!am_sender && !am_receiver && !am_generator)
        return;
    if (now - last_output_time < keepalive_interval)
        return;
    // A receiver that has heard nothing for the whole time-out goes silent itself, so it does not
    // keep a dead run alive.
    if (am_receiver && now - last_input_time >= io_timeout)
        return;
    // Bytes already queued show life once they are written, so an empty message is added only when
    // there are none.
    if (!iobuf.msg.len && iobuf.out.len <= iobuf.out_header_len)
        send_msg(MSG_PAYLOAD, "", 0, 0);
    if (flags & KEEPALIVE_ALLOW_FLUSH) {
        // Asks for one byte more than is free, which forces a write: with size 1000 and 40 queued
        // it asks for 961.
        if (iobuf.msg.len)
            perform_io(iobuf.msg.size - iobuf.msg.len + 1, IO_NEED_MSGROOM);
        else if (iobuf.out.len > iobuf.out_header_len)
            flush_output(FLUSH_NORMAL);
    }
}

void keepalive_while_busy(int64_t bytes)
{
    // Added up over calls, so the clock is read once per 1048576 bytes: with chunks of 262144, on
    // each fourth call.
    static int64_t unchecked;
    if (!io_timeout || !keepalive_interval)
        return;
    unchecked += bytes;
    if (unchecked < (int64_t(1) << 20))
        return;
    unchecked = 0;
    send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);
}

void flush_output_if_idle(int force)
{
    if (!flist_eof || iobuf.out.len <= iobuf.out_header_len)
        return;
    if (!force && monotonic_seconds() - last_output_time < 5)
        return;
    flush_output(FLUSH_NORMAL);
}

void report_unexpected_eof(int allow_end_of_run)
{
    if (eof_expectation && allow_end_of_run) {
        // A positive value means that the close was expected. A negative one goes on to wait up to
        // 10 seconds, 500 times 20 ms.
        if (eof_expectation > 0)
            exit_cleanup(EXIT_OK);
        // The generator ends a receiver waiting for the final exchange with
        // SIGUSR2; give it that chance before calling this a failure.
        for (int i = 0; i < 500; i++)
            sleep_ms(20);
    }
    char count[32];
    bounded_snprintf(count, sizeof count, "%lld", (long long)stats.bytes_read);
    log_printf(LOGCODE_ERROR, "zelbo: connection unexpectedly closed (%s bytes received so far) [%s]\n",
        count, role_name());
    exit_cleanup(EXIT_PROTOCOL_STREAM);
}

void exit_for_pending_signal(int flush_allowed)
{
    // Keeps the tests for a value of 1 or more false, so input and output during the exit do not
    // come back here.
    pending_signal = -1;
    flush_on_signal_exit = flush_allowed;
    exit_cleanup(EXIT_SIGNAL);
}

// Once past its checks this does not return: the process ends when the input closes or the
// time-out expires.
void drain_input_until_exit()
{
    if (!iobuf.in.buf || !iobuf.out.buf || iobuf.in_fd < 0 || iobuf.out_fd < 0 || eof_expectation)
        return;
    // A replaying receiver reads a recorded file: there is no peer to wait
    // for, and reading the rest of the recording would serve nothing.
    if (read_batch && !am_generator)
        return;
    eof_expectation = 2;
    // Makes the time-out apply to a receiver as well.
    io_ending = 1;
    if (!io_timeout)
        apply_io_timeout(60);
    // The bound counts from the start of the drain.
    last_input_time = monotonic_seconds();
    char buf[1024];
    for (;;)
        read_bytes(iobuf.in_fd, buf, sizeof buf);
}

void apply_io_timeout(int seconds)
{
    io_timeout = seconds;
    // In 64 bits: the largest time-out, 2147483647, would overflow an int.
    keepalive_interval = int((int64_t(seconds) + 1) / 2);
    // A time-out of 30 gives an interval and a wait of 15; 300 gives an interval of 150 and a wait
    // of 60.
    select_wait = seconds == 0 || keepalive_interval > 60 ? 60 : keepalive_interval;
    if (read_batch)
        keepalive_interval = 0;
}

void begin_files_from_forwarding(int fd)
{
    if (protocol_version < 31 && iobuf.out_header_len) {
        // Older peers read the names unframed.
        drop_queued_messages();
        files_from_remux_fd = io_end_multiplex_out(IOBUF_STAY_BUFFERED);
    }
    files_from_forward_fd = fd;
    files_from_last_char = 0;
    alloc_xbuf(&files_from_forward_buf, 2048);
    if (!files_from_sent_names)
        files_from_sent_names = new std::string;
}

// Turns each chunk into names separated by single NULs, with files_from_last_char carrying the
// state between chunks, and sends it on. At the end of the input the list is closed, and framing
// is started again if it was stopped.
void pump_files_from_input()
{
    xbuf* b = &files_from_forward_buf;
    ssize_t n = read(files_from_forward_fd, b->buf, size_t(b->size));
    if (n < 0 && would_block(errno))
        return;
    if (n <= 0) {
        if (n < 0) {
            // A failed read must not pass for the end of the list: the peer
            // would transfer a silently shortened selection.
            log_syserr(LOGCODE_ERROR, errno, "read error on the files-from list");
            io_error_flags |= IO_ERROR_GENERAL;
        }
        files_from_forward_fd = -1;
        if (files_from_last_char)
            files_from_sent_names->push_back('\0');
        // A last name without its end gets a NUL of its own before the one that closes the list.
        write_bytes(iobuf.out_fd, "\0\0", files_from_last_char ? 2 : 1);
        release_xbuf(b);
        if (files_from_remux_fd >= 0) {
            int fd = files_from_remux_fd;
            files_from_remux_fd = -1;
            io_start_multiplex_out(fd);
        }
        return;
    }
    if (msgs2stderr && DEBUG_GTE(IO, 2))
        log_printf(LOGCODE_INFO, "[%s] files-from read=%ld\n", role_name(), (long)n);
    char* s = b->buf;
    char* end = s + n;
    if (!from0) {
        for (char* p = s; p < end; p++) {
            if (*p == '\r' || *p == '\n')
                *p = '\0';
        }
    }
    // A second NUL in a row would reach the peer as an empty name, which closes the list.
    if (!files_from_last_char) {
        while (s < end && *s == '\0')
            s++;
        if (s == end)
            return;
    }
    char* d = b->buf;
    // Starts as 1 so that a NUL ending a name from the previous chunk is kept. The bytes
    // "a\r\n\nb" come out as a, one NUL and b.
    char prev = 1;
    for (; s < end; s++) {
        if (*s == '\0' && prev == '\0')
            continue;
        *d++ = prev = *s;
    }
    // Compaction never writes ahead of the read position, so this is still the chunk's last byte.
    files_from_last_char = end[-1];
    if (d > b->buf) {
        files_from_sent_names->append(b->buf, size_t(d - b->buf));
        write_bytes(iobuf.out_fd, b->buf, size_t(d - b->buf));
    }
}

void begin_flist_forwarding(int dir_ndx)
{
    // The number goes out before the flag is set, so forwarded input follows it.
    write_int32(iobuf.out_fd, dir_ndx);
    forward_input = 1;
}

void end_flist_forwarding()
{
    forward_input = 0;
}

void throttle_bandwidth(int64_t bytes)
{
    if (bwlimit <= 0)
        return;
    throttle_backlog += bytes;
    int64_t now = monotonic_usec();
    if (throttle_last_time) {
        int64_t elapsed = now - throttle_last_time;
        // With bwlimit 100, 9760 elapsed microseconds pay off 9760 * 100 / 976 = 1000 bytes.
        throttle_backlog -= elapsed * bwlimit / 976;
        if (throttle_backlog < 0)
            throttle_backlog = 0;
    }
    int64_t sleep_us = throttle_backlog * 976 / bwlimit;
    // Less than a tenth of a second is not slept but carried over in the backlog. At bwlimit 100,
    // 50000 bytes give 488000 microseconds, which are slept.
    if (sleep_us < 100000) {
        throttle_last_time = now;
        return;
    }
    struct timespec ts = { time_t(sleep_us / 1000000), long(sleep_us % 1000000) * 1000 };
    nanosleep(&ts, nullptr);
    int64_t after = monotonic_usec();
    throttle_last_time = after;
    // Only the difference from the planned sleep remains: planned 488000 and slept 500000 leaves a
    // credit of 1229 bytes.
    throttle_backlog = (sleep_us - (after - now)) * bwlimit / 976;
}

namespace {

// Stage 6: tell the peer that this side fails, then wait for it to close.
// Where the peer is not told, or cannot be waited for, the error lines still
// queued for it are written out: they are the only account it gets of why
// this side ended.
void report_error_exit_to_peer(int line)
{
    // Not for SIGUSR1, whose handler may have cut into a change of the
    // stream's buffers; the process that sent it reports.
    if (!exit_code || exit_code == EXIT_SIGUSR1)
        return;
    // The engine exits with these codes when the connection has failed, closed or gone silent, so
    // a message is not tried.
    bool tell_peer = exit_code != EXIT_SOCKET_IO && exit_code != EXIT_PROTOCOL_STREAM
        && exit_code != EXIT_TIMEOUT;
    if (tell_peer && !end_exchange_begun && (protocol_version >= 31 || am_receiver)) {
        if (line > 0) {
            if (DEBUG_GTE(EXIT, 3))
                log_printf(
                    LOGCODE_INFO, "[%s] sending MSG_ERROR_EXIT with exit_code %d\n", role_name(), exit_code);
            send_msg_int(MSG_ERROR_EXIT, exit_code);
        }
        // Returns only where there is nothing to wait for; otherwise the process ends inside it.
        drain_input_until_exit();
    }
    write_messages_before_exit();
}

// The exit routine runs this as its stage 6.
[[maybe_unused]] const bool error_exit_callback_set
    = (report_error_exit_callback = report_error_exit_to_peer, true);
// Long file copies in the runtime offer keep-alives through this.
[[maybe_unused]] const bool busy_copying_callback_set = (busy_copying_callback = keepalive_while_busy, true);

} // namespace

/*
 * Handles what arrives between data on a multiplexed input stream. read_a_msg takes one packet
 * header from the input ring: a data header opens a window through iobuf.raw_input_ends_before,
 * and any other tag is acted on at once, by printing text, updating shared state, calling a
 * callback, passing the message on or ending the process. read_receiver_input and
 * process_buffered_messages are loops or steps built on it, and both use the window field to tell
 * data from messages. iobuf.in_multiplexed is -1 from the header until the payload has been
 * consumed, and has to be 1 again before read_a_msg returns.
 */
#include "protocol/messages.h"

#include <cassert>
#include <cstring>
#include <sys/stat.h>

#include "protocol/callbacks.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "runtime/runtime_hooks.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "settings/stats.h"

flist_ndx_list redo_queue;
flist_ndx_list hlink_done_queue;
int active_file_count = 0;
int64_t active_byte_total = 0;
int done_markers_read = 0;
// Stays 1 until read_a_msg has handled its first text message, so hint_old_dirs_option looks at
// that one message at the most.
int first_log_message_pending = 1;

void reset_message_state()
{
    while (redo_queue.head)
        flist_ndx_pop(&redo_queue);
    while (hlink_done_queue.head)
        flist_ndx_pop(&hlink_done_queue);
    active_file_count = 0;
    active_byte_total = 0;
    done_markers_read = 0;
    first_log_message_pending = 1;
}

// Must not return: the cases of read_a_msg call it as their length check and go straight on to
// read a fixed number of bytes into buf.
[[noreturn]] static void invalid_msg(int tag, uint32_t len)
{
    log_printf(LOGCODE_ERROR, "invalid multi-message %d:%lu [%s%s]\n", tag, (unsigned long)len, role_name(),
        inc_recursive ? "/inc" : "");
    exit_cleanup(EXIT_PROTOCOL_STREAM);
}

static int32_t le32(const char* p)
{
    const uint8_t* b = (const uint8_t*)p;
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

// A peer may only end us with a code we know; 0 or an unknown value would let
// it turn a failed run into a success or into nonsense.
static int sanitize_peer_exit_code(int32_t code)
{
    // error_code_name doubles as the membership test for the exit table: a code without a name is
    // replaced by EXIT_PROTOCOL_STREAM.
    if (code == 0 || !error_code_name(code))
        return EXIT_PROTOCOL_STREAM;
    return code;
}

// Precondition: no data window is open, otherwise payload bytes would be taken for a header. Each
// case checks role and length first, then consumes exactly len bytes, since a byte too few or too
// many would misplace the next header. Payloads are read with read_raw_bytes, which handles no
// messages, so reading one cannot lead back into this function.
void read_a_msg()
{
    char buf[MAX_MSG_TEXT];
    iobuf.in_multiplexed = -1;
    uint32_t header = uint32_t(read_raw_int32());
    uint32_t len = header & MSG_LEN_MASK;
    // The top byte of the header carries the tag plus MSG_TAG_OFFSET, and the masked part carries
    // the payload length.
    int tag = int(int32_t(header) >> 24) - MSG_TAG_OFFSET;
    if (msgs2stderr && DEBUG_GTE(IO, 1))
        log_printf(LOGCODE_INFO, "[%s] got msg=%d, len=%ld\n", role_name(), tag, (long)len);

    switch (tag) {
    case MSG_PAYLOAD:
        iobuf.in_multiplexed = 1;
        // An empty data packet opens no window, because 0 in raw_input_ends_before means that none
        // is open. The end is counted from the current position without wrapping, so it may lie
        // beyond in.size; process_buffered_messages folds it back when it skips the window.
        if (len) {
            assert(!iobuf.raw_input_ends_before);
            iobuf.raw_input_ends_before = iobuf.in.pos + len;
        }
        break;
    case MSG_SOCKET_ERROR:
    case MSG_LOG_ONLY:
    case MSG_CLIENT_ONLY:
    case MSG_UTF8_ERROR:
        if (!am_generator)
            invalid_msg(tag, len);
        if (tag == MSG_SOCKET_ERROR)
            msgs2stderr = 1;
        [[fallthrough]];
    case MSG_XFER_ERROR:
    case MSG_INFO:
    case MSG_ERROR:
    case MSG_WARNING: {
        // A length equal to MAX_MSG_TEXT is refused too, because the terminator stored at buf[len]
        // needs the last byte.
        if (len >= uint32_t(MAX_MSG_TEXT)) {
            log_printf(LOGCODE_ERROR, "multiplexing overflow %d:%lu [%s%s]\n", tag, (unsigned long)len,
                role_name(), inc_recursive ? "/inc" : "");
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        read_raw_bytes(buf, len);
        buf[len] = '\0';
        rwrite(tag, buf, int(len), !am_generator);
        if (first_log_message_pending) {
            if (list_only && !am_sender && tag == MSG_XFER_ERROR)
                hint_old_dirs_option(buf);
            first_log_message_pending = 0;
        }
        iobuf.in_multiplexed = 1;
        break;
    }
    case MSG_REDO_FILE:
        if (len != 4 || !am_generator)
            invalid_msg(tag, len);
        read_raw_bytes(buf, 4);
        // The payload is consumed by now, so the state goes back to 1 before the callback runs,
        // and a callback that uses the stream finds it between two packets.
        iobuf.in_multiplexed = 1;
        if (file_status_callback)
            file_status_callback(FILE_STATUS_REDO, le32(buf));
        break;
    case MSG_READ_TOTAL: {
        if (len != 8 || !am_generator)
            invalid_msg(tag, len);
        read_raw_bytes(buf, 8);
        iobuf.in_multiplexed = 1;
        // Both halves go through uint32_t first. Without that, a low half of 0x80000000 would be
        // sign-extended and set all the upper 32 bits of the total.
        uint64_t total = uint32_t(le32(buf)) | uint64_t(uint32_t(le32(buf + 4))) << 32;
        stats.bytes_read = int64_t(total);
        break;
    }
    case MSG_IO_ERROR_FLAGS: {
        if (len != 4)
            invalid_msg(tag, len);
        read_raw_bytes(buf, 4);
        iobuf.in_multiplexed = 1;
        int32_t value = le32(buf);
        // Flags only accumulate here; a later message cannot clear one that an earlier message
        // set.
        io_error_flags |= uint32_t(value);
        if (am_receiver)
            send_msg_int(MSG_IO_ERROR_FLAGS, value);
        break;
    }
    case MSG_TIMEOUT_VALUE: {
        if (len != 4 || am_server || am_generator)
            invalid_msg(tag, len);
        read_raw_bytes(buf, 4);
        int32_t secs = le32(buf);
        // 0 would switch the time-out off and a negative one means nothing:
        // a server only ever announces a time-out it has.
        if (secs <= 0)
            invalid_msg(tag, len);
        iobuf.in_multiplexed = 1;
        // The server may only shorten ours.
        if (io_timeout && secs >= io_timeout)
            break;
        // Reached when this side has no time-out (io_timeout is 0) or a longer one: with 60 set,
        // 30 is adopted, while 60 and 90 have already left the case.
        if (INFO_GTE(MISC, 2))
            log_printf(LOGCODE_INFO, "Setting --timeout=%d to match server\n", secs);
        apply_io_timeout(secs);
        break;
    }
    case MSG_KEEPALIVE:
        if (len != 0)
            invalid_msg(tag, len);
        iobuf.in_multiplexed = 1;
        // Only the sender reacts, with a keep-alive of its own if one is due; for other roles the
        // message has done its work by arriving.
        if (am_sender)
            send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);
        break;
    case MSG_ERROR_EXIT: {
        if (len != 0 && len != 4)
            invalid_msg(tag, len);
        // An empty one only answers this side's own error exit, which has
        // already recorded its code. Arriving at any other time it carries no
        // code at all, and must not end the run as a success.
        if (len == 0 && exit_code == 0) {
            iobuf.in_multiplexed = 1;
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        // Stays 0 for the empty form. The check above guarantees that exit_code is already
        // non-zero in that case.
        int code = 0;
        if (len == 4) {
            read_raw_bytes(buf, 4);
            code = sanitize_peer_exit_code(le32(buf));
        }
        iobuf.in_multiplexed = 1;
        if (DEBUG_GTE(EXIT, 3))
            log_printf(LOGCODE_INFO, "[%s] got MSG_ERROR_EXIT with %ld bytes\n", role_name(), (long)len);
        if (len == 4) {
            // From protocol 31 on a received code is answered before exiting: the generator and
            // the receiver send the checked code on, and any other role sends the empty form,
            // which carries no code.
            if (protocol_version >= 31) {
                if (am_generator || am_receiver) {
                    if (DEBUG_GTE(EXIT, 3))
                        log_printf(LOGCODE_INFO, "[%s] sending MSG_ERROR_EXIT with exit_code %d\n",
                            role_name(), code);
                    send_msg_int(MSG_ERROR_EXIT, code);
                } else {
                    if (DEBUG_GTE(EXIT, 3))
                        log_printf(LOGCODE_INFO, "[%s] sending MSG_ERROR_EXIT (len 0)\n", role_name());
                    send_msg(MSG_ERROR_EXIT, "", 0, 0);
                }
            }
        } else if (!am_sender && !am_generator) {
            if (DEBUG_GTE(EXIT, 3))
                log_printf(LOGCODE_INFO, "[%s] sending MSG_ERROR_EXIT (len 0)\n", role_name());
            send_msg(MSG_ERROR_EXIT, "", 0, 0);
            // The process ends right below, so the empty reply is pushed out now instead of being
            // left in the ring.
            flush_output(FLUSH_FULL);
        }
        // The case has no break and relies on this call not returning; control would otherwise run
        // into MSG_FILE_DONE with the payload already consumed.
        _exit_cleanup(code, __FILE__, -__LINE__);
    }
    case MSG_FILE_DONE:
        if (len != 4 || (!am_generator && !am_sender))
            invalid_msg(tag, len);
        read_raw_bytes(buf, 4);
        iobuf.in_multiplexed = 1;
        if (am_generator) {
            if (file_status_callback)
                file_status_callback(FILE_STATUS_DONE, le32(buf));
        } else if (successful_send_callback) {
            successful_send_callback(le32(buf));
        }
        break;
    case MSG_DELETED_NAME:
        if (len >= uint32_t(MAX_MSG_TEXT)) {
            log_printf(LOGCODE_ERROR, "multiplexing overflow %d:%lu [%s%s]\n", tag, (unsigned long)len,
                role_name(), inc_recursive ? "/inc" : "");
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        read_raw_bytes(buf, len);
        iobuf.in_multiplexed = 1;
        if (am_generator) {
            // The name is forwarded with its exact length, so a trailing NUL that marks a
            // directory survives the relay. Where the name is logged, "sub" plus NUL (len 4) is a
            // directory and "sub" alone (len 3) is a file, which needs its terminator added.
            send_msg(MSG_DELETED_NAME, buf, len, 1);
        } else if (len && buf[len - 1] == '\0') {
            log_deletion(buf, S_IFDIR);
        } else {
            buf[len] = '\0';
            log_deletion(buf, S_IFREG);
        }
        break;
    case MSG_NOT_SENT:
        if (len != 4)
            invalid_msg(tag, len);
        read_raw_bytes(buf, 4);
        iobuf.in_multiplexed = 1;
        // The generator is where this status ends up; every other role passes the index along
        // unchanged.
        if (am_generator) {
            if (file_status_callback)
                file_status_callback(FILE_STATUS_NOT_SENT, le32(buf));
        } else
            send_msg_int(MSG_NOT_SENT, le32(buf));
        break;
    default:
        log_printf(
            LOGCODE_ERROR, "unexpected tag %d [%s%s]\n", tag, role_name(), inc_recursive ? "/inc" : "");
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
    // Catches a case that leaves by break without setting the state back to 1.
    assert(iobuf.in_multiplexed > 0 && "iobuf.in_multiplexed > 0");
}

// Recognises a remote side that rejected a bundle of short options containing d. For "zelbo: on
// remote machine: -vlogDtprde.L: unknown option" the scan accepts the letters up to r, notes the d
// and stops at e, so ".L" is not examined. A long option (a second dash), another error text or a
// letter outside the list gives no hint.
void hint_old_dirs_option(const char* text)
{
    static const char prefix[] = "zelbo: on remote machine: -";
    const size_t prefix_len = sizeof prefix - 1;
    if (strncmp(text, prefix, prefix_len) != 0 || text[prefix_len] == '-')
        return;
    const char* colon = strchr(text + prefix_len, ':');
    if (!colon || strncmp(colon, ": unknown option", 16) != 0)
        return;
    bool saw_d = false;
    for (const char* p = text + prefix_len; p < colon; p++) {
        if (*p == 'd')
            saw_d = true;
        else if (*p == 'e')
            break;
        if (!strchr("BCDHIKLPRSTWabceghlnopqrtuvxz", *p) && *p != 'd')
            return;
    }
    if (saw_d)
        log_printf(LOGCODE_WARNING, "*** Try using \"--old-d\" if remote zelbo is <= 2.6.3 ***\n");
}

void process_buffered_messages()
{
    // The state test also ends the loop at once when this runs while read_a_msg is still inside a
    // message (-1), where the next bytes are not a header.
    while (iobuf.in_multiplexed > 0 && iobuf.in.len) {
        if (iobuf.raw_input_ends_before) {
            int64_t left = iobuf.raw_input_ends_before - iobuf.in.pos;
            // Everything buffered belongs to the open window, so it is dropped and no header can
            // follow it in the ring.
            if (left >= iobuf.in.len) {
                iobuf.in.len = 0;
                break;
            }
            // Jumps over the rest of the window. With size 32768, pos 32000, len 5000 and a window
            // end of 33000, left is 1000, pos becomes 33000 - 32768 = 232 and len 4000.
            iobuf.in.pos = iobuf.raw_input_ends_before;
            if (iobuf.in.pos >= iobuf.in.size)
                iobuf.in.pos -= iobuf.in.size;
            iobuf.in.len -= left;
            iobuf.raw_input_ends_before = 0;
        }
        read_a_msg();
    }
}

int pop_redo_index()
{
    return flist_ndx_pop(&redo_queue);
}

int pop_hlink_index()
{
    return flist_ndx_pop(&hlink_done_queue);
}

// Without an open window one packet is handled first. If it was a message there is still no
// window, and the function returns so that the caller can look at what the message changed. With a
// window open it reads one plain 4-byte integer: zero or above announces a file list for that
// directory, and two negative values are markers.
void read_receiver_input()
{
    if (!iobuf.raw_input_ends_before)
        read_a_msg();
    if (!iobuf.raw_input_ends_before)
        return;
    int32_t n = read_int32(iobuf.in_fd);
    if (n >= 0) {
        // flist_receiving is 0 just while the callback reads the extra list, and is set to 1
        // afterwards even when no callback is installed.
        flist_receiving = 0;
        if (DEBUG_GTE(FLIST, 2))
            log_printf(LOGCODE_INFO, "[%s] receiving flist for dir %d\n", role_name(), n);
        if (recv_extra_file_list_callback)
            recv_extra_file_list_callback(iobuf.in_fd, n);
        flist_receiving = 1;
    } else if (n == NDX_LISTS_END) {
        flist_eof = 1;
        if (DEBUG_GTE(FLIST, 3))
            log_printf(LOGCODE_INFO, "[%s] flist_eof=1\n", role_name());
    } else if (n == NDX_PHASE_END) {
        done_markers_read++;
    } else {
        exit_cleanup(EXIT_PROTOCOL_STREAM);
    }
}

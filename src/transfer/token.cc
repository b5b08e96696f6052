// Plain and compressed token streams.
#include "transfer/token.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "protocol/io.h"
#include "protocol/numbers.h"
#include "runtime/exit.h"
#include "runtime/filemap.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "transfer/compressor.h"

namespace {

// The empty stored block that closes every sync flush; never sent.
const unsigned char sync_trailer[4] = { 0x00, 0x00, 0xFF, 0xFF };

// Plain reader.
char* plain_buf;
int32_t plain_pending; // literal bytes of the current chunk not yet read

// Compressed writer.
deflate_stream tx;
bool tx_ready;
unsigned char* tx_buf; // 2 header bytes + frame data
int32_t last_token = -1; // -1 also marks "next call starts a file"
int32_t run_start;
int32_t last_run_end;
bool flush_pending; // a -2 call left its literal data unflushed

// Compressed reader.
enum recv_state_t { R_INIT, R_IDLE, R_RUNNING, R_INFLATING, R_INFLATED };
z_stream rx;
bool rx_ready;
char* rx_frame; // one frame of deflate data
char* rx_out; // inflated output handed to the caller
recv_state_t recv_state = R_INIT;
int32_t rx_token;
int32_t rx_run; // tokens of the current run still to hand out
int saved_flag = -1; // flag byte read while inflated output was still pending

[[noreturn]] void stream_error(int code, const char* format, int a = 0, int b = 0)
{
    log_printf(LOGCODE_ERROR, format, a, b);
    exit_cleanup(code);
}

void* alloc_or_die(size_t size, const char* tag)
{
    void* p = malloc(size);
    if (!p)
        exit_out_of_memory(tag);
    return p;
}

// Writes the run of block tokens run_start..last_token.
void write_token_run(int f)
{
    unsigned char buf[7];
    int len = 0;
    int64_t rel = int64_t(run_start) - last_run_end;
    int64_t more = int64_t(last_token) - run_start;
    if (rel >= 0 && rel < 64)
        buf[len++] = uint8_t((more ? TF_REL_RUN : TF_REL_TOKEN) + rel);
    else {
        buf[len++] = more ? TF_ABS_RUN : TF_ABS_TOKEN;
        uint32_t t = uint32_t(run_start);
        for (int i = 0; i < 4; i++)
            buf[len++] = uint8_t(t >> (8 * i));
    }
    if (more) {
        buf[len++] = uint8_t(more & 0xFF);
        buf[len++] = uint8_t(more >> 8);
    }
    write_bytes(f, reinterpret_cast<char*>(buf), size_t(len));
    last_run_end = last_token;
}

void start_compressed_file()
{
    if (!tx_ready) {
        if (deflateInit2_(&tx, file_compress_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY,
                COMPRESSOR_VERSION, int(sizeof tx))
            != Z_OK)
            stream_error(EXIT_PROTOCOL, "compression init failed\n");
        tx_buf = static_cast<unsigned char*>(alloc_or_die(size_t(DEFLATE_BUF_SIZE), "send_deflated_token"));
        tx_ready = true;
    } else if (deflateReset(&tx) != Z_OK
        || deflateParams(&tx, file_compress_level, Z_DEFAULT_STRATEGY) != Z_OK)
        stream_error(EXIT_PROTOCOL, "compression init failed\n");
}

// Deflates n literal bytes from the window and writes them as frames; with
// sync set the piece ends with a sync flush whose trailer is held back.
void write_deflated_literal(int f, file_map* window, int64_t* offset, int32_t n, bool sync)
{
    int flush = Z_NO_FLUSH;
    tx.avail_in = 0;
    tx.avail_out = 0;
    do {
        if (tx.avail_in == 0 && n > 0) {
            int32_t len = std::min(n, TOKEN_CHUNK_SIZE);
            tx.next_in = reinterpret_cast<const unsigned char*>(map_ptr(window, *offset, len));
            tx.avail_in = unsigned(len);
            n -= len;
            *offset += len;
        }
        if (tx.avail_out == 0) {
            tx.next_out = tx_buf + 2;
            tx.avail_out = unsigned(MAX_DEFLATED_FRAME);
            if (flush != Z_NO_FLUSH) {
                // The previous frame kept back its last 4 bytes in case they
                // were the trailer; they are not, so they lead this frame.
                memmove(tx.next_out, tx_buf + 2 + MAX_DEFLATED_FRAME - 4, 4);
                tx.next_out += 4;
                tx.avail_out -= 4;
            }
        }
        if (n == 0 && sync)
            flush = Z_SYNC_FLUSH;
        int r = deflate(&tx, flush);
        if (r != Z_OK)
            stream_error(EXIT_PROTOCOL_STREAM, "deflate returned %d\n", r);
        if (n == 0 || tx.avail_out == 0) {
            int32_t len = MAX_DEFLATED_FRAME - int32_t(tx.avail_out);
            if (flush != Z_NO_FLUSH)
                len -= 4;
            if (len > 0) {
                tx_buf[0] = uint8_t(TF_DEFLATED + (len >> 8));
                tx_buf[1] = uint8_t(len & 0xFF);
                write_bytes(f, reinterpret_cast<char*>(tx_buf), size_t(len) + 2);
            }
        }
    } while (n > 0 || tx.avail_out == 0);
}

// Puts a matched block into the compressor history without output.
void feed_sender_history(file_map* window, int64_t offset, int32_t len)
{
    while (len > 0) {
        int32_t piece = std::min(len, MAX_HISTORY_PIECE);
        tx.next_in = reinterpret_cast<const unsigned char*>(map_ptr(window, offset, piece));
        tx.avail_in = unsigned(piece);
        tx.next_out = tx_buf;
        tx.avail_out = unsigned(DEFLATE_BUF_SIZE);
        int r = deflate(&tx, Z_HISTORY_ONLY);
        if (r != Z_OK || tx.avail_in != 0)
            stream_error(
                EXIT_PROTOCOL_STREAM, "deflate on token returned %d (%d bytes left)\n", r, int(tx.avail_in));
        // Older peers read every piece of a long block from its start; the
        // receiver does the same, so the histories still agree.
        if (protocol_version >= 31)
            offset += piece;
        len -= piece;
    }
}

void start_decompressor()
{
    if (!rx_ready) {
        memset(&rx, 0, sizeof rx);
        if (inflateInit2(&rx, -15) != Z_OK)
            stream_error(EXIT_PROTOCOL, "inflate init failed\n");
        rx_frame = static_cast<char*>(alloc_or_die(size_t(MAX_DEFLATED_FRAME), "recv_deflated_token"));
        rx_out = static_cast<char*>(alloc_or_die(size_t(DEFLATE_BUF_SIZE), "recv_deflated_token"));
        rx_ready = true;
    } else
        inflateReset(&rx);
}

// Output of one inflate call into rx_out.
int32_t inflate_into_out(int flush, int* result)
{
    rx.next_out = reinterpret_cast<Bytef*>(rx_out);
    rx.avail_out = unsigned(DEFLATE_BUF_SIZE);
    *result = inflate(&rx, flush);
    return DEFLATE_BUF_SIZE - int32_t(rx.avail_out);
}

// Decodes a block-token flag (anything but TF_END and TF_DEFLATED). Token
// numbers are checked so that -(t + 1) always fits and a run always ends.
int32_t decode_token_flag(int f, int flag)
{
    int64_t t;
    if (flag & 0x80) {
        t = int64_t(rx_token) + (flag & 0x3F);
        flag >>= 6;
    } else {
        t = read_int32(f);
        if (t < 0)
            stream_error(EXIT_PROTOCOL_STREAM, "bad block token %d in compressed stream\n", int(t));
    }
    int64_t last = t;
    if (flag & 1) {
        int32_t count = read_u8(f);
        count |= int32_t(read_u8(f)) << 8;
        if (count == 0)
            stream_error(EXIT_PROTOCOL_STREAM, "empty token run in compressed stream\n");
        rx_run = count;
        last = t + count;
        recv_state = R_RUNNING;
    }
    if (last > INT32_MAX)
        stream_error(EXIT_PROTOCOL_STREAM, "block token out of range in compressed stream\n");
    rx_token = int32_t(t);
    return -1 - rx_token;
}

} // namespace

void simple_send_token(int f, int32_t token, file_map* window, int64_t offset, int32_t n)
{
    assert(n >= 0);
    for (int32_t sent = 0; sent < n;) {
        int32_t len = std::min(n - sent, TOKEN_CHUNK_SIZE);
        write_int32(f, len);
        write_bytes(f, map_ptr(window, offset + sent, len), size_t(len));
        sent += len;
    }
    if (token != -2)
        write_int32(f, -(token + 1));
}

int32_t simple_recv_token(int f, char** data)
{
    if (!plain_buf)
        plain_buf = static_cast<char*>(alloc_or_die(size_t(TOKEN_CHUNK_SIZE), "simple_recv_token"));
    if (plain_pending == 0) {
        int32_t v = read_int32(f);
        if (v <= 0)
            return v;
        plain_pending = v;
    }
    int32_t len = std::min(plain_pending, TOKEN_CHUNK_SIZE);
    read_bytes(f, plain_buf, size_t(len));
    plain_pending -= len;
    *data = plain_buf;
    return len;
}

void send_deflated_token(int f, int32_t token, file_map* window, int64_t offset, int32_t n, int32_t toklen)
{
    assert(n >= 0 && token >= -2);
    if (last_token == -1) {
        start_compressed_file();
        last_run_end = 0;
        run_start = token;
        flush_pending = false;
    } else if (last_token == -2)
        run_start = token;
    else if (n != 0 || int64_t(token) != int64_t(last_token) + 1
        || int64_t(token) >= int64_t(run_start) + MAX_TOKEN_RUN) {
        write_token_run(f);
        run_start = token;
    }
    last_token = token;

    if (n != 0 || flush_pending) {
        write_deflated_literal(f, window, &offset, n, token != -2);
        flush_pending = token == -2;
    }

    if (token == -1)
        write_u8(f, TF_END);
    else if (token >= 0 && compress_mode == 1)
        feed_sender_history(window, offset, toklen);
}

int32_t recv_deflated_token(int f, char** data)
{
    for (;;) {
        switch (recv_state) {
        case R_INIT:
            start_decompressor();
            rx_token = 0;
            saved_flag = -1;
            recv_state = R_IDLE;
            break;

        case R_IDLE:
        case R_INFLATED: {
            int flag = saved_flag >= 0 ? saved_flag : read_u8(f);
            saved_flag = -1;
            if ((flag & 0xC0) == TF_DEFLATED) {
                int32_t len = int32_t(flag & 0x3F) << 8;
                len |= read_u8(f);
                read_bytes(f, rx_frame, size_t(len));
                rx.next_in = reinterpret_cast<Bytef*>(rx_frame);
                rx.avail_in = unsigned(len);
                recv_state = R_INFLATING;
                break;
            }
            if (recv_state == R_INFLATED) {
                // A literal run ended: drain what inflate still holds, then
                // put back the trailer the sender left out.
                rx.avail_in = 0;
                int r;
                int32_t len = inflate_into_out(Z_SYNC_FLUSH, &r);
                if (r != Z_OK && r != Z_BUF_ERROR)
                    stream_error(EXIT_PROTOCOL_STREAM, "inflate flush returned %d (%d bytes)\n", r, len);
                if (len > 0 && r != Z_BUF_ERROR) {
                    saved_flag = flag;
                    *data = rx_out;
                    return len;
                }
                if (!inflateSyncPoint(&rx))
                    stream_error(EXIT_PROTOCOL_STREAM, "decompressor lost sync!\n");
                rx.next_in = const_cast<Bytef*>(sync_trailer);
                rx.avail_in = sizeof sync_trailer;
                inflate_into_out(Z_SYNC_FLUSH, &r);
                recv_state = R_IDLE;
            }
            if (flag == TF_END) {
                recv_state = R_INIT;
                *data = nullptr;
                return 0;
            }
            return decode_token_flag(f, flag);
        }

        case R_RUNNING:
            rx_token++;
            if (--rx_run == 0)
                recv_state = R_IDLE;
            return -1 - rx_token;

        case R_INFLATING: {
            int r;
            int32_t len = inflate_into_out(Z_NO_FLUSH, &r);
            if (r != Z_OK)
                stream_error(EXIT_PROTOCOL_STREAM, "inflate returned %d (%d bytes)\n", r, len);
            if (rx.avail_in == 0)
                recv_state = R_INFLATED;
            if (len > 0) {
                *data = rx_out;
                return len;
            }
            break;
        }
        }
    }
}

void send_token(int f, int32_t token, file_map* window, int64_t offset, int32_t n, int32_t toklen)
{
    if (compress_mode != 0)
        send_deflated_token(f, token, window, offset, n, toklen);
    else
        simple_send_token(f, token, window, offset, n);
}

int32_t recv_token(int f, char** data)
{
    return compress_mode != 0 ? recv_deflated_token(f, data) : simple_recv_token(f, data);
}

void absorb_matched_data(const char* data, int32_t len)
{
    if (compress_mode != 1)
        return;
    assert(rx_ready && len >= 0);
    unsigned char header[5];
    int32_t announced = 0; // bytes of the last stored-block header not yet given
    rx.avail_in = 0;
    int r;
    do {
        if (rx.avail_in == 0 && len > 0) {
            if (announced == 0) {
                announced = std::min(len, MAX_HISTORY_PIECE);
                header[0] = 0;
                header[1] = uint8_t(announced & 0xFF);
                header[2] = uint8_t(announced >> 8);
                header[3] = uint8_t(~header[1]);
                header[4] = uint8_t(~header[2]);
                rx.next_in = header;
                rx.avail_in = sizeof header;
            } else {
                // Without the data (a file being discarded) the window only
                // needs the right length: later references must stay in range.
                static const char no_data[MAX_HISTORY_PIECE] = {};
                rx.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data ? data : no_data));
                rx.avail_in = unsigned(announced);
                // Older peers take every piece of a long block from its start.
                if (protocol_version >= 31 && data)
                    data += announced;
                len -= announced;
                announced = 0;
            }
        }
        inflate_into_out(Z_SYNC_FLUSH, &r);
        if (r != Z_OK && r != Z_BUF_ERROR)
            stream_error(EXIT_PROTOCOL_STREAM, "inflate (token) returned %d\n", r);
    } while (len > 0 || rx.avail_out == 0);
}

void reset_token_state()
{
    free(plain_buf);
    plain_buf = nullptr;
    plain_pending = 0;
    if (tx_ready)
        deflateEnd(&tx);
    memset(&tx, 0, sizeof tx);
    tx_ready = false;
    free(tx_buf);
    tx_buf = nullptr;
    last_token = -1;
    run_start = last_run_end = 0;
    flush_pending = false;
    if (rx_ready)
        inflateEnd(&rx);
    memset(&rx, 0, sizeof rx);
    rx_ready = false;
    free(rx_frame);
    free(rx_out);
    rx_frame = rx_out = nullptr;
    recv_state = R_INIT;
    rx_token = rx_run = 0;
    saved_flag = -1;
    reset_skip_lists();
}

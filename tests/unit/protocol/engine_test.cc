// The I/O engine: time-outs and keep-alives, end of input, files-from
// forwarding, incremental-list polling and the bandwidth throttle.
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cli/stats.h"
#include "fake_peer.h"
#include "filelist/flist_hooks.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "protocol_test_util.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {

using Engine = ProtocolTest;

// Going by the expected values, the keep-alive interval is half the time-out rounded up, so 1
// gives 1 and INT32_MAX gives 1073741824 without overflowing. The select wait is that same half
// capped at 60 seconds, with 60 also standing in when there is no time-out. Reading a batch sets
// the interval to 0 but leaves the wait alone: 30 gives 0 and 15.
TEST_F(Engine, TimeoutSettings)
{
    const struct {
        int seconds, read_batch, keepalive, wait;
    } cases[]
        = { { 1, 0, 1, 1 }, { 200, 0, 100, 60 }, { 0, 0, 0, 60 }, { 120, 0, 60, 60 }, { 30, 1, 0, 15 },
              { INT32_MAX, 0, 1073741824, 60 } };
    for (const auto& c : cases) {
        read_batch = c.read_batch;
        apply_io_timeout(c.seconds);
        EXPECT_EQ(io_timeout, c.seconds);
        EXPECT_EQ(keepalive_interval, c.keepalive) << c.seconds;
        EXPECT_EQ(select_wait, c.wait) << c.seconds;
    }
}

// The peer has an empty script, so it sends nothing and reads until its socket closes. The
// expected text accepts 1 or 2 seconds because a limit of 1 counted in whole seconds can be
// reported as either.
TEST_F(Engine, GeneratorTimesOutWhenThePeerIsSilent)
{
    fake_peer p = start_fake_peer({});
    am_generator = 1;
    parsing_options = 0;
    apply_io_timeout(1);
    io_start_buffering_in(p.fd);
    EXPECT_EXIT(read_int32(p.fd), ::testing::ExitedWithCode(30),
        "\\[generator\\] io timeout after [12] seconds -- exiting");
    finish_fake_peer(&p);
}

// The peer stays silent for 2.5 s, well past the limit of 1 s, before it sends the integer. The
// receiver has to sit through that gap and still return 77.
TEST_F(Engine, ReceiverNeverTimesOutItself)
{
    fake_peer p = start_fake_peer({ peer_pause(2500), peer_send(le32_bytes(77)) });
    am_receiver = 1;
    parsing_options = 0;
    apply_io_timeout(1);
    io_start_buffering_in(p.fd);
    EXPECT_EQ(read_int32(p.fd), 77);
    finish_fake_peer(&p);
}

TEST_F(Engine, WaitingSenderSendsKeepAlivesAsEmptyDataPackets)
{
    // The peer holds back its answer until four bytes have arrived, so the read below can finish
    // only if a keep-alive went out while it waited. With a time-out of 2 s the interval is 1 s,
    // which leaves room for one before the limit.
    fake_peer p = start_fake_peer({ peer_expect(4), peer_send(packet(MSG_PAYLOAD, "k")) });
    am_sender = 1;
    parsing_options = 0;
    apply_io_timeout(2);
    io_start_multiplex_in(p.fd);
    io_start_multiplex_out(p.fd);
    EXPECT_EQ(read_u8(p.fd), 'k');
    // An empty packet is just its header: length 0 in the three low bytes and tag 0 plus 7 in the
    // top one.
    EXPECT_EQ(hex_of(finish_fake_peer(&p)), "00 00 00 07");
}

enum engine_role { SENDER, GENERATOR, RECEIVER };

// All three role flags are assigned, not just the chosen one, so tests that loop over roles do not
// keep the flag of the previous round.
void take_role(engine_role r)
{
    parsing_options = 0;
    am_sender = r == SENDER;
    am_generator = r == GENERATOR;
    am_receiver = r == RECEIVER;
}

// A fresh engine in role `r` with a time-out of 2 s, multiplexed both ways to
// a peer that runs `script`.
fake_peer start_timed_peer(engine_role r, const std::vector<fake_peer_step>& script)
{
    // The reset has to come before the role and the time-out, which are set on top of the fresh
    // state. The multiplexed directions are opened last, once the peer's descriptor exists.
    reset_all_protocol_state();
    take_role(r);
    fake_peer p = start_fake_peer(script);
    apply_io_timeout(2);
    io_start_multiplex_in(p.fd);
    io_start_multiplex_out(p.fd);
    return p;
}

// A peer that has gone silent ends the run although this side goes on writing
// its own keep-alives, which do not show that the peer is still there.
TEST_F(Engine, OwnKeepAlivesDoNotHoldOffTheTimeOut)
{
    // The receiver is left out because it does not time out on its own while reading, as
    // ReceiverNeverTimesOutItself shows.
    for (engine_role r : { SENDER, GENERATOR }) {
        SCOPED_TRACE(r);
        fake_peer p = start_timed_peer(r, {});
        EXPECT_EXIT(
            {
                alarm(20); // a run that never times out fails here instead of hanging
                read_int32(p.fd);
            },
            ::testing::ExitedWithCode(30), "\\[(sender|generator)\\] io timeout after [0-9]+ seconds -- exiting");
        // The death test ran in a child process that has ended by now, so this closes the last
        // copy of the socket and lets the peer hand over what it recorded.
        std::string got = finish_fake_peer(&p);
        // Keep-alives did go out meanwhile, and nothing else.
        EXPECT_GE(got.size(), 4u);
        // One empty packet is built for each whole four bytes received, then the two strings are
        // compared. Eight bytes must equal two headers; nine bytes would still build only two and
        // so differ, which also catches a stray or cut-off packet.
        std::string keepalives;
        for (size_t i = 0; i < got.size() / 4; i++)
            keepalives += packet(MSG_PAYLOAD, "");
        EXPECT_EQ(hex_of(got), hex_of(keepalives));
    }
}

// What does show that the run moves: the peer's keep-alives arriving, or this
// side writing data that the peer reads, however slowly, without a word back.
TEST_F(Engine, PeerKeepAlivesAndDataWritesHoldOffTheTimeOut)
{
    // Five gaps of 700 ms add up to 3.5 s, more than the time-out of 2 s, while each gap alone
    // stays below it. The run survives only if every empty packet that arrives restarts the clock.
    std::vector<fake_peer_step> talking;
    for (int i = 0; i < 5; i++) {
        talking.push_back(peer_pause(700));
        talking.push_back(peer_send(packet(MSG_PAYLOAD, "")));
    }
    talking.push_back(peer_send(packet(MSG_PAYLOAD, le32_bytes(9))));
    fake_peer p = start_timed_peer(SENDER, talking);
    // Memory changed in the death-test child is not visible here, so the value that was read comes
    // back as the exit status: the 9 sent at the end of the script.
    EXPECT_EXIT(
        {
            alarm(20);
            _exit(read_int32(p.fd));
        },
        ::testing::ExitedWithCode(9), "");
    finish_fake_peer(&p);

    // Twelve reads of 256 KiB, each after a pause of 250 ms, take at least 3 s, again longer than
    // the time-out. The peer sends nothing in all that time, so only the progress of the writes
    // can keep the run alive.
    const size_t chunk = 256 << 10, chunks = 12;
    std::vector<fake_peer_step> reading;
    for (size_t i = 0; i < chunks; i++) {
        reading.push_back(peer_pause(250));
        reading.push_back(peer_expect(chunk));
    }
    p = start_timed_peer(SENDER, reading);
    EXPECT_EXIT(
        {
            alarm(20);
            std::string data(32 << 10, 'd');
            for (size_t sent = 0; sent < chunk * chunks; sent += data.size())
                write_bytes(p.fd, data.data(), data.size());
            flush_output(FLUSH_FULL);
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    // The peer's total is at least the 3 MiB of data, not equal to it, because the packet headers
    // are recorded too.
    EXPECT_GE(finish_fake_peer(&p).size(), chunk * chunks);
}

// A process that drains its peer on the way out ends at the time-out when the
// peer stays connected and silent: the receiver too, and whatever keep-alives
// it writes meanwhile.
TEST_F(Engine, DrainingAtExitEndsAtTheTimeOutWhenThePeerIsSilent)
{
    // Here the receiver is included: its exemption from timing out does not extend to draining at
    // exit.
    for (engine_role r : { SENDER, GENERATOR, RECEIVER }) {
        SCOPED_TRACE(r);
        fake_peer p = start_timed_peer(r, {});
        // The drain call must end the process by itself. If it returned, the statement would
        // finish without exiting and the death test would fail.
        EXPECT_EXIT(
            {
                alarm(20);
                drain_input_until_exit();
            },
            ::testing::ExitedWithCode(30), "\\[(sender|generator|receiver)\\] io timeout after [0-9]+ seconds");
        finish_fake_peer(&p);
    }
}

// A failing server's error lines still queued when it ends reach its client
// at every protocol and whatever the exit code; when the stream cannot take
// them any more they go to standard error.
TEST_F(Engine, FailingServerFlushesItsQueuedErrorLines)
{
    const struct {
        int protocol, code;
    } cases[] = { { 30, EXIT_PROTOCOL }, { 29, EXIT_PROTOCOL_STREAM }, { 31, EXIT_SOCKET_IO } };
    for (const auto& c : cases) {
        // Protocol and exit code are folded into one number for the failure trace, so protocol 30
        // with code 2 would show as 3002.
        SCOPED_TRACE(c.protocol * 100 + c.code);
        reset_all_protocol_state();
        protocol_version = c.protocol;
        fake_peer p = start_fake_peer({});
        io_start_multiplex_in(p.fd);
        io_start_multiplex_out(p.fd);
        // The server and sender flags are set inside the child, before the two lines are logged,
        // so that the lines are queued for the peer as a server's messages. The test process keeps
        // its own flags.
        EXPECT_EXIT(
            {
                alarm(20);
                am_server = am_sender = 1;
                log_printf(LOGCODE_WARNING, "lost warning\n");
                log_printf(LOGCODE_ERROR, "lost error\n");
                _exit_cleanup(c.code, "here.cc", 1);
            },
            ::testing::ExitedWithCode(c.code), "");
        std::string got = finish_fake_peer(&p);
        // Below protocol 30 a server sends errors and warnings with the older tags.
        int error_tag = c.protocol < 30 ? MSG_XFER_ERROR : MSG_ERROR;
        int warning_tag = c.protocol < 30 ? MSG_INFO : MSG_WARNING;
        // Position 0 means the two queued lines are the very first bytes on the stream, in the
        // order they were logged and ahead of the closing line that the exit adds.
        EXPECT_EQ(got.find(packet(warning_tag, "lost warning\n") + packet(error_tag, "lost error\n")), 0u)
            << hex_of(got);
        EXPECT_NE(got.find("(code " + std::to_string(c.code) + ") at here.cc(1) [server="), std::string::npos)
            << got;
    }
}

TEST_F(Engine, QueuedErrorLinesGoToStandardErrorWhenTheStreamFails)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With the other end closed before anything is written, the first write fails at once.
    close(sv[1]);
    io_start_multiplex_out(sv[0]);
    // SIGPIPE is ignored so that the failed write returns an error instead of killing the process
    // by signal, which would not count as an exit with code 10. The pattern wants both queued
    // lines in their logged order, the info line too, and then the write error.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            am_server = am_sender = 1;
            log_printf(LOGCODE_ERROR, "first error\n");
            log_printf(LOGCODE_INFO, "an info line\n");
            flush_output(FLUSH_FULL);
        },
        ::testing::ExitedWithCode(10), "first error\nan info line\n(.|\n)*\\[server\\] write error");
    close(sv[0]);
}

TEST_F(Engine, PeerClosingEndsWithTheByteCount)
{
    fake_peer p = start_fake_peer({ peer_send("abc"), peer_shutdown() });
    io_start_buffering_in(p.fd);
    char buf[3];
    // This takes all three bytes the peer sent, so the next read meets the end of input and the
    // message must count exactly 3.
    read_bytes(p.fd, buf, 3);
    EXPECT_EXIT(read_u8(p.fd), ::testing::ExitedWithCode(12),
        "zelbo: connection unexpectedly closed \\(3 bytes received so far\\) \\[client\\]");
    finish_fake_peer(&p);
}

TEST_F(Engine, ExpectedEndOfInputEndsCleanly)
{
    fake_peer p = start_fake_peer({ peer_shutdown() });
    io_start_buffering_in(p.fd);
    // This is what separates a clean end from the error in PeerClosingEndsWithTheByteCount: the
    // peer closes in the same way, but the exit code becomes 0. The read still ends the process
    // and does not return a byte.
    eof_expectation = 1;
    EXPECT_EXIT(read_u8(p.fd), ::testing::ExitedWithCode(0), "");
    finish_fake_peer(&p);
}

TEST_F(Engine, DrainingAtExitEndsWithZeroWhenThePeerCloses)
{
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_PAYLOAD, "leftover")), peer_shutdown() });
    io_start_multiplex_in(p.fd);
    io_start_multiplex_out(p.fd);
    EXPECT_EXIT(drain_input_until_exit(), ::testing::ExitedWithCode(0), "");
    finish_fake_peer(&p);
    // Without both buffered directions draining does not apply.
    reset_all_protocol_state();
    // This call runs in the test process itself, so it has to return; an exit here would take the
    // whole test program down.
    drain_input_until_exit();
    EXPECT_EQ(eof_expectation, 0);
}

TEST_F(Engine, DescriptorsAboveTheSelectLimitWork)
{
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_PAYLOAD, "hi")) });
    // 1500 lies above the 1024 descriptors that an fd_set commonly holds, so waiting on it has to
    // work without that limit. dup2 fails where the process may not open so many descriptors, and
    // then the test is skipped.
    int high = dup2(p.fd, 1500);
    if (high < 0)
        GTEST_SKIP() << "no descriptor 1500 under this limit";
    io_start_multiplex_in(high);
    io_start_multiplex_out(high);
    char buf[2];
    read_bytes(high, buf, 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    write_bytes(high, "ok", 2);
    flush_output(FLUSH_FULL);
    // Both the duplicate and p.fd refer to the same socket. The peer sees the end of input only
    // when the two are closed, this one here and the other in finish_fake_peer.
    close(high);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_PAYLOAD, "ok"));
}

TEST_F(Engine, BadNeedFlagsEndWithCode4)
{
    // Input and output room may not be needed in one call, and consuming input makes no sense in a
    // call that waits for output room. Both are caller errors, so they end the process instead of
    // returning.
    EXPECT_EXIT(perform_io(1, IO_NEED_INPUT | IO_NEED_OUTROOM), ::testing::ExitedWithCode(4), "");
    EXPECT_EXIT(perform_io(1, IO_NEED_OUTROOM | IO_CONSUME_INPUT), ::testing::ExitedWithCode(4), "");
}

TEST_F(Engine, NoDescriptorForInput)
{
    // The buffer exists but no input descriptor was set. A need of 1 byte fits in the buffer and
    // gets as far as the missing descriptor, while a need of 40000 exceeds the 32768 bytes and is
    // refused for its size.
    alloc_xbuf(&iobuf.in, 32768);
    EXPECT_EXIT(
        perform_io(1, IO_NEED_INPUT), ::testing::ExitedWithCode(2), "error in perform_io: no fd for input.");
    EXPECT_EXIT(perform_io(40000, IO_NEED_INPUT), ::testing::ExitedWithCode(2),
        "need to read 40000 bytes, iobuf.in.buf is only 32768 bytes.");
}

// Sends `source` through the files-from forwarder and returns the bytes the peer got. Forwarding
// has no call of its own here: it advances while read_u8 waits for the peer, whose pause of 100 ms
// leaves time to finish the list.
std::string forward_names(const std::string& source, int use_from0)
{
    from0 = use_from0;
    fake_peer p = start_fake_peer({ peer_pause(100), peer_send("x") });
    io_start_buffering_in(p.fd);
    io_start_buffering_out(p.fd);
    int src = pipe_with(source);
    begin_files_from_forwarding(src);
    EXPECT_EQ(read_u8(p.fd), 'x');
    flush_output(FLUSH_FULL);
    // By the time the read returns, the forwarder has met the end of the source and let go of the
    // descriptor.
    EXPECT_EQ(files_from_forward_fd, -1);
    close(src);
    return finish_fake_peer(&p);
}

TEST_F(Engine, FilesFromNamesReachThePeerNulSeparated)
{
    // Without from0 both CR and LF end a name, empty names are dropped, and a last name without a
    // newline still counts. With from0 only NUL separates, so the newline stays inside the name.
    // One more NUL ends the list, which is all that an empty source sends. The explicit lengths
    // keep the embedded NULs in the strings.
    const struct {
        std::string source;
        int from0;
        std::string sent;
    } cases[] = {
        { "a\r\nb\n", 0, std::string("a\0b\0\0", 5) },
        { "a\nb", 0, std::string("a\0b\0\0", 5) },
        { "\n\nname\n\n\nother\n", 0, std::string("name\0other\0\0", 12) },
        { std::string("x\ny\0", 4), 1, std::string("x\ny\0\0", 5) },
        { "", 0, std::string("\0", 1) },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        EXPECT_EQ(hex_of(forward_names(c.source, c.from0)), hex_of(c.sent));
    }
}

TEST_F(Engine, FilesFromReadErrorIsReportedAndCountsAsAnIoError)
{
    // A directory can be opened for reading, but read() on it fails, which gives a dependable read
    // error.
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    fake_peer p = start_fake_peer({ peer_pause(100), peer_send("x") });
    io_start_buffering_in(p.fd);
    io_start_buffering_out(p.fd);
    begin_files_from_forwarding(dir);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_u8(p.fd), 'x');
    std::string err = testing::internal::GetCapturedStderr();
    flush_output(FLUSH_FULL);
    EXPECT_NE(err.find("read error on the files-from list"), std::string::npos) << err;
    EXPECT_TRUE(io_error_flags & IO_ERROR_GENERAL);
    io_error_flags = 0;
    // The list is still closed with its final NUL after the error, so the peer is not left waiting
    // for more names.
    EXPECT_EQ(hex_of(finish_fake_peer(&p)), "00");
    close(dir);
}

TEST_F(Engine, FilesFromBelowProtocol31TravelsUnframed)
{
    protocol_version = 30;
    fake_peer p = start_fake_peer({ peer_pause(100), peer_send("x") });
    io_start_buffering_in(p.fd);
    io_start_multiplex_out(p.fd);
    // This message is queued before forwarding starts and does not appear in the bytes expected
    // below: the names travel raw, with no header that could set a message apart from them.
    send_msg(MSG_INFO, "dropped", 7, 0);
    int src = pipe_with("n\n");
    begin_files_from_forwarding(src);
    // A header length of 0 means that output is unframed for as long as the names are being sent.
    EXPECT_EQ(iobuf.out_header_len, 0);
    EXPECT_EQ(read_u8(p.fd), 'x');
    EXPECT_EQ(iobuf.out_header_len, 4); // multiplexing restarted after the names
    write_bytes(p.fd, "d", 1);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), std::string("n\0\0", 3) + packet(MSG_PAYLOAD, "d"));
    close(src);
}

TEST_F(Engine, SenderPollsForMoreListsOnlyWhileFewAreAhead)
{
    // Zero-length polls happen inside an open data window: the packet's
    // first byte comes at once, the rest late.
    const struct {
        int ahead;
        int lists_sent;
    } cases[] = { { 9999, 1 }, { 10000, 0 } };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        flist_eof = 0;
        std::string pkt = packet(MSG_PAYLOAD, "kmn");
        // The first five bytes are the four-byte header and 'k', so the first read returns at once
        // with two payload bytes still owed. The next read then has to wait 150 ms inside the
        // packet, and that is when the polls happen.
        fake_peer p = start_fake_peer({ peer_send(pkt.substr(0, 5)), peer_pause(150), peer_send("mn") });
        io_start_multiplex_in(p.fd);
        EXPECT_EQ(read_u8(p.fd), 'k');
        // Set only after the first read, so the polling under test belongs to the wait for "mn". A
        // count of 9999 entries ahead still lets a list be sent, while 10000 does not; the pending
        // mark is 0 afterwards either way.
        extra_flist_pending = 1;
        flist_entries_total = c.ahead;
        EXPECT_EQ(read_u16(p.fd), 'm' | 'n' << 8);
        EXPECT_EQ(flist_eof, c.lists_sent) << c.ahead; // the stub ends the lists
        EXPECT_EQ(extra_flist_pending, 0);
        finish_fake_peer(&p);
    }
    flist_entries_total = 0;
    flist_eof = 0;
}

TEST_F(Engine, BandwidthThrottleSleepsOnlyForATenthOfASecondOrMore)
{
    bwlimit = 100;
    // The cost is 10245 * 976 / 100 = 99991 microseconds, just short of a tenth of a second, so
    // the bytes stay in the backlog. One byte more would give 100000 and reach the limit.
    throttle_bandwidth(10245);
    EXPECT_EQ(throttle_backlog, 10245); // 10245 * 976 / 100 < 100000: no sleep
    // Cleared so that the next call is judged on its own 20000 bytes, not on 30245.
    throttle_backlog = 0;
    throttle_bandwidth(20000); // about 0.2 s are paid for by sleeping
    // What remains after the sleep must itself be worth less than a tenth of a second, hence the
    // bound of 10246.
    EXPECT_LT(throttle_backlog, 10246);
    bwlimit = 0;
}

TEST_F(Engine, PendingSignalEndsAtTheNextSafePoint)
{
    fake_peer p = start_fake_peer({ peer_send("abcd") });
    io_start_buffering_in(p.fd);
    // All four bytes are on their way, so the read could succeed; the pending signal has to win
    // over available data. It is set in the test process, which the death test does not change,
    // and therefore has to be put back to -1 afterwards.
    pending_signal = 2;
    EXPECT_EXIT(read_int32(p.fd), ::testing::ExitedWithCode(20), "");
    pending_signal = -1;
    finish_fake_peer(&p);
}

TEST_F(Engine, FlistForwardingCopiesEveryByteRead)
{
    fake_peer in = start_fake_peer({ peer_send("list-bytes") });
    fake_peer out = start_fake_peer({});
    io_start_buffering_in(in.fd);
    io_start_buffering_out(out.fd);
    begin_flist_forwarding(3);
    char buf[10];
    read_bytes(in.fd, buf, 10);
    end_flist_forwarding();
    // A read of zero bytes after forwarding has ended must add nothing to the copy.
    read_bytes(in.fd, buf, 0);
    flush_output(FLUSH_FULL);
    // The second peer was forked while in.fd was open and holds a copy of it, so it has to be
    // finished first. In the other order the first peer would not see its input end, and
    // finish_fake_peer would wait for it forever.
    EXPECT_EQ(finish_fake_peer(&out), le32_bytes(3) + "list-bytes");
    finish_fake_peer(&in);
}

} // namespace

// Stream buffers and multiplexed output: packet framing, message order, ring
// geometry at its edges, and demultiplexed reading.
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_peer.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/wire.h"
#include "protocol_test_util.h"
#include "runtime/exit.h"

namespace {

using StreamBuffers = ProtocolTest;

// Without packet framing a message has no way to travel beside the data, so send_msg returns 0 and
// leaves both the message ring and the stream untouched.
TEST_F(StreamBuffers, SendMsgWithoutMultiplexingQueuesNothing)
{
    fake_peer p = start_fake_peer({});
    io_start_buffering_out(p.fd);
    EXPECT_EQ(send_msg(MSG_INFO, "hi", 2, 0), 0);
    EXPECT_EQ(iobuf.msg.len, 0);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), "");
}

TEST_F(StreamBuffers, DataPacketAndKeepAliveBytes)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    write_bytes(p.fd, "abcde", 5);
    flush_output(FLUSH_FULL);
    // An empty payload message still goes out as a bare header, which serves as the keep-alive. In
    // the expected bytes the first three of each header are the length, low byte first, and the
    // fourth is 07 for payload: 05 00 00 07 before "abcde", then 00 00 00 07 with nothing after
    // it.
    send_msg(MSG_PAYLOAD, "", 0, 0);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(hex_of(finish_fake_peer(&p)), "05 00 00 07 61 62 63 64 65 00 00 00 07");
}

TEST_F(StreamBuffers, FullFlushOfOnlyTheReservedHeaderSendsNothing)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    flush_output(FLUSH_FULL);
    // The 4 bytes are the header reserved for the next data packet. They stay in the ring after a
    // flush, so an output length of 4 means that no data is waiting.
    EXPECT_EQ(iobuf.out.len, 4);
    EXPECT_EQ(finish_fake_peer(&p), "");
}

TEST_F(StreamBuffers, QueuedMessageOvertakesBufferedData)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    write_bytes(p.fd, "hello", 5);
    send_msg(MSG_INFO, "note\n", 5, 0);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_INFO, "note\n") + packet(MSG_PAYLOAD, "hello"));
}

// Once part of a sealed packet is on the wire, its header has promised the full length, so a
// message must wait for the packet's end. The small send buffer and the pausing peer keep the
// socket from taking the whole packet at once, which leaves it half written when the message is
// queued.
TEST_F(StreamBuffers, MessageNeverSplitsASealedPacket)
{
    fake_peer p = start_fake_peer({ peer_pause(100) });
    int small = 4096;
    setsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    io_start_multiplex_out(p.fd);
    std::string data(65532, 'd');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + i % 26);
    write_bytes(p.fd, data.data(), data.size());
    // Returns once a first part of the sealed packet is written.
    flush_output(FLUSH_NORMAL);
    // Nonzero while a sealed packet is only partly written. Were it 0 here, the test would not
    // reach the case it is about.
    ASSERT_NE(iobuf.raw_output_ends_before, 0);
    send_msg(MSG_WARNING, "w\n", 2, 0);
    write_bytes(p.fd, "tail", 4);
    flush_output(FLUSH_FULL);
    std::string got = finish_fake_peer(&p);
    EXPECT_EQ(got, packet(MSG_PAYLOAD, data) + packet(MSG_WARNING, "w\n") + packet(MSG_PAYLOAD, "tail"));
}

// The output ring holds 65536 bytes and 4 go to the header, so 65532 is the largest single write.
// The failing write runs in the child of EXPECT_EXIT, so the parent's ring is still empty for the
// write that fits.
TEST_F(StreamBuffers, LargestWriteFitsAndOneMoreEndsTheRun)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    std::string data(65533, 'x');
    // The dying child shares the peer: it must not report its exit there.
    EXPECT_EXIT((end_exchange_begun = 1, write_bytes(p.fd, data.data(), 65533)), ::testing::ExitedWithCode(2),
        "need to write 65533 bytes, iobuf.out.buf is only 65532 bytes.");
    write_bytes(p.fd, data.data(), 65532);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_PAYLOAD, data.substr(0, 65532)));
}

// The space asked for is the text, its 4-byte header and 3 spare bytes, the most that can be lost
// at the ring's end when a header does not fit there: 32762 + 4 + 3 = 32769, one more than the
// ring holds.
TEST_F(StreamBuffers, TooLongMessageEndsTheRun)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    std::string text(32762, 'm');
    EXPECT_EXIT(send_msg(MSG_INFO, text.data(), text.size(), 0), ::testing::ExitedWithCode(2),
        "need to write 32769 bytes, iobuf.msg.buf is only 32768 bytes.");
    finish_fake_peer(&p);
}

// The first message takes 4 + 61 bytes from 32700 and ends at 32765. Only 3 bytes remain, too few
// for a header, so the ring is shortened to 32765 and the second message starts at index 0.
// Flushing past the shortened end brings the full size back.
TEST_F(StreamBuffers, MessageHeaderThreeBytesShortOfTheEndGoesToIndexZero)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    iobuf.msg.pos = 32700;
    std::string first(61, 'f');
    send_msg(MSG_INFO, first.data(), first.size(), 0); // ends at 32765
    ASSERT_EQ(iobuf.msg.pos + iobuf.msg.len, 32765);
    send_msg(MSG_INFO, "abc", 3, 0);
    EXPECT_EQ(iobuf.msg.size, 32765);
    EXPECT_EQ(hex_of(std::string(iobuf.msg.buf, 7)), "03 00 00 09 61 62 63");
    flush_output(FLUSH_FULL);
    EXPECT_EQ(iobuf.msg.size, 32768);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_INFO, first) + packet(MSG_INFO, "abc"));
}

// Only headers must be contiguous; a payload may be split. Here the header fills 32760 to 32763,
// four text bytes reach the end of the ring and the other twelve continue at index 0, so the ring
// keeps its full size.
TEST_F(StreamBuffers, MessagePayloadWrapsAroundTheRing)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    iobuf.msg.pos = 32760;
    std::string text = "0123456789ABCDEF";
    send_msg(MSG_INFO, text.data(), text.size(), 0);
    EXPECT_EQ(iobuf.msg.size, 32768);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_INFO, text));
}

TEST_F(StreamBuffers, DataHeaderNeverWraps)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    // Put the open packet near the end of the ring, as after earlier traffic.
    iobuf.out.pos = iobuf.out_header_pos = 65000;
    std::string a(530, 'a');
    write_bytes(p.fd, a.data(), a.size()); // payload ends at 65534
    // Closes the first packet and reserves the next header at once, hence the length of 538: 4 +
    // 530 for the sealed packet and 4 for the new header.
    seal_data_packet();
    EXPECT_EQ(iobuf.out.size, 65534); // 2 bytes left: the next header goes to 0
    EXPECT_EQ(iobuf.out_header_pos, 0);
    EXPECT_EQ(iobuf.out.len, 538);
    write_bytes(p.fd, "bb", 2);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(iobuf.out.size, 65536);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_PAYLOAD, a) + packet(MSG_PAYLOAD, "bb"));
}

TEST_F(StreamBuffers, DataPayloadWrapsAroundTheRing)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    // After the header, 132 bytes are left before the ring's end, so the first write puts 132
    // bytes there and 168 at the start. The second write joins the same open packet, giving one
    // packet of 600 bytes.
    iobuf.out.pos = iobuf.out_header_pos = 65400;
    std::string a(300, 'a');
    for (size_t i = 0; i < a.size(); i++)
        a[i] = char('A' + i % 26);
    write_bytes(p.fd, a.data(), a.size());
    write_bytes(p.fd, a.data(), a.size());
    flush_output(FLUSH_FULL);
    write_bytes(p.fd, "z", 1);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_PAYLOAD, a + a) + packet(MSG_PAYLOAD, "z"));
}

// A read of 10 bytes takes 4 from one packet and 6 from the next. The message ahead of them is
// printed on the way and is not counted in payload_read.
TEST_F(StreamBuffers, ReadJoinsPayloadsAcrossMessages)
{
    fake_peer p = start_fake_peer({ peer_send(
        packet(MSG_INFO, "remote note\n") + packet(MSG_PAYLOAD, "abcd") + packet(MSG_PAYLOAD, "efghij")) });
    io_start_multiplex_in(p.fd);
    char buf[11] = {};
    testing::internal::CaptureStdout();
    read_bytes(p.fd, buf, 10);
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf, "abcdefghij");
    EXPECT_NE(shown.find("remote note"), std::string::npos);
    EXPECT_EQ(payload_read, 10);
    finish_fake_peer(&p);
}

TEST_F(StreamBuffers, LargeDataWindowSpansTheInputRing)
{
    std::string big(100000, 'q');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7);
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_PAYLOAD, big) + packet(MSG_PAYLOAD, "end")) });
    io_start_multiplex_in(p.fd);
    std::string got(big.size() + 3, '\0');
    // Reads of 777 bytes do not line up with the packets: the last one asks for 547 bytes, 544
    // from the end of the large packet and 3 from the small one.
    for (size_t off = 0; off < got.size(); off += 777) {
        size_t n = std::min<size_t>(777, got.size() - off);
        read_bytes(p.fd, &got[off], n);
    }
    EXPECT_TRUE(got == big + "end");
    finish_fake_peer(&p);
}

TEST_F(StreamBuffers, ForwardedInputAndBatchCopy)
{
    fake_peer in = start_fake_peer({ peer_send("payload!") });
    fake_peer out = start_fake_peer({});
    capture_pipe batch;
    io_start_buffering_in(in.fd);
    io_start_multiplex_out(out.fd);
    // One read then has three results: the caller's buffer, a raw copy in the batch pipe, and a
    // framed copy on the multiplexed output.
    batch_fd = batch.wfd;
    batch_record_in_fd = in.fd;
    forward_input = 1;
    char buf[8];
    read_bytes(in.fd, buf, 8);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(batch.drain(), "payload!");
    EXPECT_EQ(finish_fake_peer(&out), packet(MSG_PAYLOAD, "payload!"));
    finish_fake_peer(&in);
}

// Data written earlier still leaves as a packet, while the header reserved after it must vanish,
// or 4 stray bytes would precede "raw". The second call returns -1 because no descriptor is
// multiplexed any more.
TEST_F(StreamBuffers, EndingMultiplexedOutputDropsTheReservedHeader)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    EXPECT_EQ(pending_signal, 0);
    write_bytes(p.fd, "framed", 6);
    EXPECT_EQ(io_end_multiplex_out(IOBUF_STAY_BUFFERED), p.fd);
    EXPECT_EQ(pending_signal, -1);
    write_bytes(p.fd, "raw", 3);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(io_end_multiplex_out(IOBUF_KEEP_BUFS), -1);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_PAYLOAD, "framed") + "raw");
}

TEST_F(StreamBuffers, DeferredSignalEndsTheProcessWhenMultiplexingStops)
{
    fake_peer p = start_fake_peer({});
    io_start_multiplex_out(p.fd);
    pending_signal = 15;
    EXPECT_EXIT(io_end_multiplex_out(IOBUF_STAY_BUFFERED), ::testing::ExitedWithCode(20), "");
    // The child exited with its own copy; the parent still holds 15 and has to clear it.
    pending_signal = 0;
    finish_fake_peer(&p);
}

TEST_F(StreamBuffers, RingSizeReductionAndRestore)
{
    xbuf x = {};
    alloc_xbuf(&x, 1024);
    reduce_xbuf_size(&x, 1021);
    EXPECT_EQ(x.size, 1021);
    // A size above the current one is ignored, so only restore_xbuf_size can enlarge the ring
    // again, back to its allocated 1024.
    reduce_xbuf_size(&x, 2000);
    EXPECT_EQ(x.size, 1021);
    restore_xbuf_size(&x);
    EXPECT_EQ(x.size, 1024);
    release_xbuf(&x);
    EXPECT_EQ(x.buf, nullptr);
    EXPECT_EQ(x.size, 0);
}

} // namespace

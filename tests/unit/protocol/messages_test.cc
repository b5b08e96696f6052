// Incoming messages: acceptance by role and length, the error-exit handshake,
// and the generator's feedback queues.
#include <cstdlib>
#include <unistd.h>

#include "cli/stats.h"
#include "fake_peer.h"
#include "filelist/flist_hooks.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/wire.h"
#include "protocol_test_util.h"
#include "runtime/exit.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/file_status.h"

namespace {

using Messages = ProtocolTest;

enum role { CLIENT, SERVER, SENDER, GENERATOR, RECEIVER };

// CLIENT and SERVER stand for a process whose parsing_options is still set; the other three clear
// it and set one role flag. CLIENT sets no role flag at all. Each flag is assigned on every call,
// so nothing stays behind from an earlier table row.
void take_role(role r)
{
    parsing_options = r == CLIENT || r == SERVER;
    am_server = r == SERVER;
    am_sender = r == SENDER;
    am_generator = r == GENERATOR;
    am_receiver = r == RECEIVER;
}

// Registered with atexit inside a death-test child. The answer to the peer is only queued when the
// process exits, and without this flush it might never reach the recording.
void flush_at_exit()
{
    flush_output(FLUSH_FULL);
}

TEST_F(Messages, RefusedMessages)
{
    // The rows refuse a message for its role, its length, its value or an unknown tag, and the
    // text names tag and length as "9:4". A header of four zero bytes gives tag 0 - 7 = -7. The
    // overflow rows carry length bytes 00 14 00, which is 5120, and are refused from the header
    // alone since no payload follows. With inc_recursive set, the role in the text gains "/inc".
    const struct {
        role r;
        std::string bytes;
        int inc;
        const char* message;
    } cases[] = {
        { CLIENT, packet(MSG_KEEPALIVE, "x"), 0, "invalid multi-message 42:1 \\[client\\]" },
        { SENDER, packet(MSG_REDO_FILE, le32_bytes(3)), 0, "invalid multi-message 9:4 \\[sender\\]" },
        { SERVER, packet(MSG_TIMEOUT_VALUE, le32_bytes(5)), 0, "invalid multi-message 33:4 \\[server\\]" },
        { GENERATOR, packet(MSG_TIMEOUT_VALUE, le32_bytes(5)), 0,
            "invalid multi-message 33:4 \\[generator\\]" },
        { CLIENT, packet(MSG_TIMEOUT_VALUE, le32_bytes(0)), 0, "invalid multi-message 33:4 \\[client\\]" },
        { CLIENT, packet(MSG_TIMEOUT_VALUE, le32_bytes(-5)), 0, "invalid multi-message 33:4 \\[client\\]" },
        { CLIENT, packet(MSG_TIMEOUT_VALUE, le32_bytes(INT32_MIN)), 0,
            "invalid multi-message 33:4 \\[client\\]" },
        { CLIENT, packet(MSG_ERROR_EXIT, "ab"), 0, "invalid multi-message 86:2 \\[client\\]" },
        { RECEIVER, packet(MSG_FILE_DONE, le32_bytes(1)), 0, "invalid multi-message 100:4 \\[receiver\\]" },
        { CLIENT, packet(MSG_FILE_DONE, le32_bytes(1)), 1, "invalid multi-message 100:4 \\[client/inc\\]" },
        { CLIENT, packet(MSG_LOG_ONLY, "abc"), 0, "invalid multi-message 6:3 \\[client\\]" },
        { RECEIVER, packet(MSG_SOCKET_ERROR, "abc"), 0, "invalid multi-message 5:3 \\[receiver\\]" },
        { SENDER, packet(MSG_READ_TOTAL, std::string(8, '\0')), 0,
            "invalid multi-message 10:8 \\[sender\\]" },
        { GENERATOR, packet(MSG_READ_TOTAL, le32_bytes(1)), 0, "invalid multi-message 10:4 \\[generator\\]" },
        { CLIENT, packet(MSG_IO_ERROR_FLAGS, "ab"), 0, "invalid multi-message 22:2 \\[client\\]" },
        { CLIENT, packet(MSG_NOT_SENT, ""), 0, "invalid multi-message 102:0 \\[client\\]" },
        { CLIENT, packet(50, ""), 0, "unexpected tag 50 \\[client\\]" },
        { CLIENT, bytes_of({ 0, 0, 0, 0 }), 1, "unexpected tag -7 \\[client/inc\\]" },
        { CLIENT, bytes_of({ 0x00, 0x14, 0x00, 9 }), 0, "multiplexing overflow 2:5120 \\[client\\]" },
        { GENERATOR, bytes_of({ 0x00, 0x14, 0x00, 101 + 7 }), 0,
            "multiplexing overflow 101:5120 \\[generator\\]" },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        take_role(c.r);
        inc_recursive = c.inc;
        fake_peer p = start_fake_peer({ peer_send(c.bytes) });
        io_start_multiplex_in(p.fd);
        // The message is read in the death-test child, so the test process itself never consumes
        // anything from the socket.
        EXPECT_EXIT(read_a_msg(), ::testing::ExitedWithCode(12), c.message) << c.message;
        finish_fake_peer(&p);
    }
}

TEST_F(Messages, LongestLogTextIsShown)
{
    // Together with the newline this makes 5119 bytes, one less than the 5120 that RefusedMessages
    // expects to be refused as an overflow.
    std::string text(5118, 'L');
    text += '\n';
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_INFO, text)) });
    io_start_multiplex_in(p.fd);
    testing::internal::CaptureStdout();
    read_a_msg();
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find(text), std::string::npos);
    EXPECT_EQ(iobuf.in_multiplexed, 1);
    finish_fake_peer(&p);
}

TEST_F(Messages, ServerTimeoutOnlyShortensOurs)
{
    // The smaller limit wins, except that 0 on our side means no limit and takes whatever the peer
    // sent. So 30 against 60 stays 30, while 0 against 60 becomes 60. The keep-alive interval
    // follows the result as half of it rounded up: 29 gives 15, and INT32_MAX gives 1073741824
    // without overflow.
    const struct {
        int ours, sent, result, keepalive;
    } cases[] = { { 30, 60, 30, 15 }, { 0, 60, 60, 30 }, { 120, 60, 60, 30 }, { 30, 30, 30, 15 },
        { 30, 29, 29, 15 }, { 0, INT32_MAX, INT32_MAX, 1073741824 }, { 0, 1073741824, 1073741824, 536870912 } };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        // Our own limit has to be in force before the message is read, as it is what the sent
        // value is compared with.
        apply_io_timeout(c.ours);
        fake_peer p = start_fake_peer({ peer_send(packet(MSG_TIMEOUT_VALUE, le32_bytes(c.sent))) });
        io_start_multiplex_in(p.fd);
        read_a_msg();
        EXPECT_EQ(io_timeout, c.result) << c.ours << " " << c.sent;
        EXPECT_EQ(keepalive_interval, c.keepalive) << c.ours << " " << c.sent;
        finish_fake_peer(&p);
    }
}

// The exit code the process ends with for a code the peer sent.
int expected_code(int32_t sent)
{
    // Zero would make a failure look like success, and a code without a name cannot be reported.
    // 256 would be just as misleading as 0, because an exit status keeps only the low eight bits.
    if (sent == 0 || !error_code_name(sent))
        return 12;
    return sent;
}

TEST_F(Messages, ErrorExitHandshake)
{
    // At protocol 31 a receiver or generator echoes the code, while a client or sender answers
    // with an empty message; at 30 a message with a code gets no answer. An empty message is
    // itself an answer, so it is accepted quietly only when own_code shows that this side was
    // already exiting with an error.
    const struct {
        int proto;
        role r;
        std::string payload;
        int32_t code; // the code inside a non-empty payload; for an empty one, the exit
        const char* answer; // "", "empty" or "echo"
        int own_code = 0; // this side's own error exit, already under way
    } cases[] = {
        { 30, CLIENT, le32_bytes(23), 23, "" },
        { 30, RECEIVER, le32_bytes(23), 23, "" },
        { 31, RECEIVER, le32_bytes(23), 23, "echo" },
        { 31, GENERATOR, le32_bytes(11), 11, "echo" },
        { 31, CLIENT, le32_bytes(23), 23, "empty" },
        { 31, SENDER, le32_bytes(23), 23, "empty" },
        // An empty one answers this side's own error exit, which keeps its code.
        { 31, CLIENT, "", 0, "empty", 23 },
        { 29, CLIENT, "", 0, "empty", 20 },
        { 31, SENDER, "", 0, "", 11 },
        { 31, GENERATOR, "", 0, "", 23 },
        // A peer cannot make a failed run end with 0, or with a code we do
        // not know: such a code becomes 12, for the exit and for the echo.
        { 31, RECEIVER, le32_bytes(0), 0, "echo" },
        { 31, RECEIVER, le32_bytes(256), 256, "echo" },
        { 31, RECEIVER, le32_bytes(-1), -1, "echo" },
        { 31, CLIENT, le32_bytes(0), 0, "empty" },
        // Nor with an empty one that answers nothing this side did.
        { 31, CLIENT, "", 12, "" },
        { 29, RECEIVER, "", 12, "" },
        { 31, GENERATOR, "", 12, "" },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        protocol_version = c.proto;
        take_role(c.r);
        // The peer shuts its write side after the one message, so a process that goes on reading
        // for more meets the end of input instead of hanging.
        fake_peer p = start_fake_peer({ peer_send(packet(MSG_ERROR_EXIT, c.payload)), peer_shutdown() });
        io_start_multiplex_in(p.fd);
        io_start_multiplex_out(p.fd);
        // A payload decides the exit by the code inside it, so 23 stays 23 and 256 becomes 12. An
        // empty payload leaves the decision to this side: with own_code 20 the exit is 20, and
        // with none it is the 12 given in the row.
        int code = c.payload.empty() ? (c.own_code ? c.own_code : c.code) : expected_code(c.code);
        // exit_code is set in the child to imitate an error exit that is already under way; the
        // test process keeps its own value.
        EXPECT_EXIT(
            {
                atexit(flush_at_exit);
                exit_code = c.own_code;
                read_a_msg();
            },
            ::testing::ExitedWithCode(code), "");
        std::string answer = finish_fake_peer(&p);
        // The echo is built from the final code, not from the one sent, so a peer that sent 256
        // gets 12 back.
        std::string want = std::string(c.answer) == "echo" ? packet(MSG_ERROR_EXIT, le32_bytes(code))
            : std::string(c.answer) == "empty"             ? packet(MSG_ERROR_EXIT, "")
                                                           : "";
        EXPECT_EQ(hex_of(answer), hex_of(want)) << c.proto << " role " << c.r << " code " << c.code;
    }
}

TEST_F(Messages, IoErrorFlagsAreMergedAndForwardedByTheReceiver)
{
    take_role(RECEIVER);
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_IO_ERROR_FLAGS, le32_bytes(IO_ERROR_VANISHED))) });
    io_start_multiplex_in(p.fd);
    io_start_multiplex_out(p.fd);
    read_a_msg();
    EXPECT_EQ(io_error_flags, uint32_t(IO_ERROR_VANISHED));
    // The flag is cleared here before the output is flushed, and the packet expected below still
    // carries it: the forwarded message holds its own copy of the value.
    io_error_flags = 0;
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_IO_ERROR_FLAGS, le32_bytes(IO_ERROR_VANISHED)));
}

TEST_F(Messages, GeneratorForwardsDeletionReportsAndReadTotal)
{
    take_role(GENERATOR);
    // The explicit length keeps the trailing NUL, which is part of the payload and has to be
    // forwarded unchanged.
    std::string dir("olddir\0", 7);
    // The total is sent as two 32-bit halves, the low one first: 0x12345678 plus 1 shifted up by
    // 32 bits gives 0x112345678.
    std::string total = le32_bytes(0x12345678) + le32_bytes(1);
    fake_peer p
        = start_fake_peer({ peer_send(packet(MSG_DELETED_NAME, dir) + packet(MSG_READ_TOTAL, total)) });
    io_start_multiplex_in(p.fd);
    io_start_multiplex_out(p.fd);
    // Each call handles one message. The first is passed on, while the second ends in
    // stats.bytes_read and is absent from what the peer receives.
    read_a_msg();
    read_a_msg();
    EXPECT_EQ(stats.bytes_read, 0x112345678LL);
    flush_output(FLUSH_FULL);
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_DELETED_NAME, dir));
}

TEST_F(Messages, NotSentIsForwardedOutsideTheGenerator)
{
    take_role(RECEIVER);
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_NOT_SENT, le32_bytes(17))) });
    io_start_multiplex_in(p.fd);
    io_start_multiplex_out(p.fd);
    read_a_msg();
    flush_output(FLUSH_FULL);
    // The index has to arrive unchanged, under the same tag.
    EXPECT_EQ(finish_fake_peer(&p), packet(MSG_NOT_SENT, le32_bytes(17)));
}

TEST_F(Messages, OldDirsHint)
{
    // The hint needs the exact beginning and ending of the line and, between them, a single-dash
    // group of letters that ends in d. An e before the d rules it out, as in "-ed", and so does a
    // letter after it, as in "-dy". A long option such as "--delete" does not count either.
    const struct {
        const char* text;
        bool hint;
    } cases[] = {
        { "zelbo: on remote machine: -vd: unknown option\n", true },
        { "zelbo: on remote machine: -avzd: unknown option\n", true },
        { "zelbo: on remote machine: -ve: unknown option\n", false },
        { "zelbo: on remote machine: -ed: unknown option\n", false },
        { "zelbo: on remote machine: --delete: unknown option\n", false },
        { "zelbo: on remote machine: -dy: unknown option\n", false },
        { "zelbo: on remote machine: -d: bad thing\n", false },
        { "zelbo: elsewhere: -d: unknown option\n", false },
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        hint_old_dirs_option(c.text);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.hint ? "*** Try using \"--old-d\" if remote zelbo is <= 2.6.3 ***\n" : "") << c.text;
    }
}

TEST_F(Messages, BufferedMessagesAreShownBeforeDying)
{
    std::string bytes = packet(MSG_PAYLOAD, "skipped data") + packet(MSG_ERROR, "peer says no\n");
    fake_peer p = start_fake_peer({ peer_send(bytes) });
    io_start_multiplex_in(p.fd);
    // Each round asks for one byte more than is held, until both packets are in the buffer.
    // Without this the call below might find only part of them.
    while (iobuf.in.len < int64_t(bytes.size()))
        perform_io(iobuf.in.len + 1, IO_NEED_INPUT);
    testing::internal::CaptureStderr();
    process_buffered_messages();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("peer says no"), std::string::npos);
    // Both packets must be used up: the data is thrown away without being shown, and the error
    // text is printed.
    EXPECT_EQ(iobuf.in.len, 0);
    finish_fake_peer(&p);
}

// A chained list of regular files at indexes ndx_start.. with sizes.
struct test_list {
    // The list points into `entries`, at itself through prev, and is pointed at by two globals. An
    // object of this type must therefore stay where it was built and not be copied.
    file_list list = {};
    // Owns the memory of the entries. When the outer vector grows, the inner vectors are moved and
    // keep their storage, so the pointers taken in the constructor remain valid.
    std::vector<std::vector<uint32_t>> blocks;
    std::vector<file_entry*> entries;

    test_list(int ndx_start, std::vector<uint32_t> sizes, uint16_t flags)
    {
        extra_slot_count = 1;
        for (uint32_t size : sizes) {
            // Each entry gets a zeroed block of 64 bytes and starts 16 bytes in, which leaves room
            // in front of it for the extra slot announced above. The zeroes also end the
            // one-letter base name.
            blocks.emplace_back(16, 0);
            file_entry* e = (file_entry*)(blocks.back().data() + 4);
            e->size_low = size;
            e->mode = 0100644;
            e->flags = flags;
            e->base_name[0] = 'f';
            entries.push_back(e);
        }
        // The array address is taken only after the loop, since adding to `entries` may move it.
        list.entries = list.sorted = entries.data();
        list.used = int32_t(entries.size());
        list.ndx_start = ndx_start;
        // A list that stands alone is its own predecessor, which closes the chain.
        list.prev = &list;
        list.dir_ndx = -1;
        first_flist = cur_flist = &list;
    }
    // The globals are cleared because the list they point at ends with this object.
    ~test_list() { first_flist = cur_flist = nullptr; }
};

TEST_F(Messages, RedoIsQueuedExceptWhileReplayingABatch)
{
    take_role(GENERATOR);
    inc_recursive = 1;
    test_list t(1, { 10, 20, 30 }, 0);
    // With incremental recursion each status takes one off the pending count, so it starts at 2
    // and must be 1 after the redo.
    t.list.pending = 2;
    got_flist_entry_status(FILE_STATUS_REDO, 2);
    EXPECT_EQ(t.list.pending, 1);
    EXPECT_EQ(t.list.redo_count, 1);
    EXPECT_EQ(pop_redo_index(), 2);
    EXPECT_EQ(pop_redo_index(), -1);
    // During batch replay the same status is ignored altogether: the pending count stays at 1 and
    // the queue stays empty.
    read_batch = 1;
    got_flist_entry_status(FILE_STATUS_REDO, 3);
    EXPECT_EQ(t.list.pending, 1);
    EXPECT_EQ(pop_redo_index(), -1);
}

TEST_F(Messages, FinishedHardLinksAreQueued)
{
    take_role(GENERATOR);
    preserve_hard_links = 1;
    test_list t(0, { 10, 20 }, FLAG_HLINKED);
    // The queue keeps the order of arrival. A finished file adds its index alone, while one that
    // was not sent adds the marker -2 in front of its index, so the pops give 1, then -2 and 0,
    // and then -1 for an empty queue.
    got_flist_entry_status(FILE_STATUS_DONE, 1);
    got_flist_entry_status(FILE_STATUS_NOT_SENT, 0);
    EXPECT_EQ(pop_hlink_index(), 1);
    EXPECT_EQ(pop_hlink_index(), -2);
    EXPECT_EQ(pop_hlink_index(), 0);
    EXPECT_EQ(pop_hlink_index(), -1);
}

TEST_F(Messages, StatusCountsThatThePeerDrivesBelowZeroEndTheRun)
{
    take_role(GENERATOR);
    test_list t(1, { 10, 20 }, 0);
    inc_recursive = 1;
    // Nothing is outstanding, so one more status would take the count to -1. The index itself is
    // valid, which leaves the count as the only reason to stop.
    t.list.pending = 0;
    EXPECT_EXIT(got_flist_entry_status(FILE_STATUS_DONE, 2), ::testing::ExitedWithCode(12),
        "received a file status for index 2 that is not outstanding \\[generator\\]");
    // Without incremental recursion the pending count plays no part; with remove_source_files it
    // is the number of active files that must not fall below zero.
    inc_recursive = 0;
    remove_source_files = 1;
    active_file_count = 0;
    EXPECT_EXIT(got_flist_entry_status(FILE_STATUS_NOT_SENT, 1), ::testing::ExitedWithCode(12),
        "received a file status for index 1 that is not outstanding \\[generator\\]");
}

TEST_F(Messages, StatusForAnIndexOutsideTheListsEndsTheRun)
{
    take_role(GENERATOR);
    // The two files have indexes 1 and 2, but the range searched starts one lower, at 0. Index 9
    // is therefore outside every list, while index 0 is found in the list but has no file entry,
    // and so gives a different message.
    test_list t(1, { 10, 20 }, 0);
    EXPECT_EXIT(got_flist_entry_status(FILE_STATUS_DONE, 9), ::testing::ExitedWithCode(2),
        "File-list index 9 not in 0 - 2 \\(got_flist_entry_status\\) \\[generator\\]");
    EXPECT_EXIT(got_flist_entry_status(FILE_STATUS_DONE, 0), ::testing::ExitedWithCode(2),
        "Invalid file index: 0 \\(1 - 2\\) \\[generator\\]");
}

TEST_F(Messages, RemoveSourceFilesThrottle)
{
    // The generator waits at 50 files in flight, or at 131072 bytes (128 KiB) if at least 10 files
    // are in flight. Each pair of rows stands on either side of one limit: 49 and 50 files, then 9
    // and 10 files with the same number of bytes.
    const struct {
        int in_flight;
        int64_t bytes;
        bool waits;
    } cases[] = { { 49, 1000, false }, { 50, 1000, true }, { 9, 131072, false }, { 10, 131072, true } };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        take_role(GENERATOR);
        remove_source_files = 1;
        test_list t(0, { 100, 200 }, 0);
        active_file_count = c.in_flight;
        active_byte_total = c.bytes;
        // A waiting generator reads its receiver's pipe: one file done.
        fake_peer p = start_fake_peer({ peer_send(packet(MSG_FILE_DONE, le32_bytes(0))) });
        io_start_multiplex_in(p.fd);
        io_start_multiplex_out(p.fd);
        // This adds file 1, of 200 bytes, and may first have to wait for file 0, of 100 bytes, to
        // be confirmed.
        wait_for_active_file_room(1, 0, 0);
        // After a wait one file has left and one has joined, so the count is unchanged. For the
        // row with 50 files the bytes go from 1000 to 1000 - 100 + 200 = 1100.
        EXPECT_EQ(active_file_count, c.waits ? c.in_flight : c.in_flight + 1);
        EXPECT_EQ(active_byte_total, c.bytes + 200 - (c.waits ? 100 : 0));
        flush_output(FLUSH_FULL);
        // The confirmed file is passed on to the sender.
        EXPECT_EQ(finish_fake_peer(&p), c.waits ? packet(MSG_FILE_DONE, le32_bytes(0)) : "");
    }
}

TEST_F(Messages, ReceiverInputMarkersAndLists)
{
    take_role(GENERATOR);
    // The three values travel in separate packets, and each call below reads one of them. The
    // first two are markers with an effect of their own; -7 is neither and must end the run with
    // code 12.
    fake_peer p = start_fake_peer({ peer_send(packet(MSG_PAYLOAD, le32_bytes(NDX_LISTS_END))
        + packet(MSG_PAYLOAD, le32_bytes(NDX_PHASE_END)) + packet(MSG_PAYLOAD, le32_bytes(-7))) });
    io_start_multiplex_in(p.fd);
    read_receiver_input();
    EXPECT_EQ(flist_eof, 1);
    read_receiver_input();
    EXPECT_EQ(done_markers_read, 1);
    // Only this last read happens in a child process, so the two markers before it have to be
    // consumed in the test process first.
    EXPECT_EXIT(read_receiver_input(), ::testing::ExitedWithCode(12), "");
    finish_fake_peer(&p);
    flist_eof = 0;
}

} // namespace

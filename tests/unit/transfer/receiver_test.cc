// File reconstruction from a plain token stream against a basis file, the
// block-token range check, and the requested-index map.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/stats.h"
#include "filelist/flist.h"
#include "protocol/fake_peer.h"
#include "protocol/io.h"
#include "protocol/protocol_test_util.h"
#include "protocol/wire.h"
#include "runtime/checksum.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/generator.h"
#include "transfer/receiver.h"
#include "transfer/token.h"

namespace {

class Receiver : public ProtocolTest {
protected:
    char dir[64] = "/tmp/receiver_test.XXXXXX";
    void SetUp() override
    {
        ProtocolTest::SetUp();
        reset_token_state();
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override
    {
        remove_tree(dir);
        free_requested_ndx_map();
        reset_token_state();
        ProtocolTest::TearDown();
    }
    std::string path(const char* name) { return std::string(dir) + "/" + name; }
};

std::string header(int32_t count, int32_t blength, int32_t rem)
{
    return le32_bytes(count) + le32_bytes(blength) + le32_bytes(16) + le32_bytes(rem);
}

std::string literal(const std::string& data)
{
    return le32_bytes((int32_t)data.size()) + data;
}

std::string block(int32_t i)
{
    return le32_bytes(-(i + 1));
}

std::string sum_of(const std::string& data)
{
    unsigned char sum[SUM_LENGTH];
    sum_stream_begin(checksum_seed);
    sum_stream_update(data.data(), (int32_t)data.size());
    sum_stream_finish(sum);
    return std::string((const char*)sum, SUM_LENGTH);
}

// A protocol-29 transfer request for an index (item flags ITEM_XFER).
std::string xfer_request(int32_t ndx)
{
    return le32_bytes(ndx) + std::string { (char)0x00, (char)0x80 };
}

// In a child about to run recv_files: the receiver of a protocol-29 run in
// `dir`, with an empty file list to add entries to.
file_list* start_receiver_in(const char* dir)
{
    if (chdir(dir) != 0)
        _exit(90);
    protocol_version = 29;
    am_receiver = 1;
    parsing_options = 0;
    setup_entry_layout();
    return flist_create(0, "test");
}

TEST_F(Receiver, RebuildsFromBlocksAndLiteralsAndVerifies)
{
    const std::string basis = "0123456789abcdefghijKLM"; // blocks of 10, rem 3
    write_file(path("basis"), basis);
    const std::string want = "abcdefghij" + std::string("new!") + "0123456789" + "KLM";
    const struct {
        const char* name;
        std::string sum;
        int ok;
    } cases[] = {
        { "good", sum_of(want), 1 },
        { "bad", std::string(16, 'x'), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream
            = header(3, 10, 3) + block(1) + literal("new!") + block(0) + block(2) + le32_bytes(0) + c.sum;
        int in = pipe_with(stream);
        int fd_r = open(path("basis").c_str(), O_RDONLY);
        int fd = open(path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        int ok = receive_file_data(in, "basis", fd_r, (int64_t)basis.size(), "out", fd, (int64_t)want.size());
        close(in);
        close(fd_r);
        close(fd);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(read_file(path("out")), want);
    }
    EXPECT_EQ(stats.literal_bytes, 8);
    EXPECT_EQ(stats.matched_bytes, 2 * 23);
}

TEST_F(Receiver, DiscardConsumesExactlyOneFile)
{
    std::string stream
        = header(2, 10, 0) + block(0) + literal("xyz") + le32_bytes(0) + std::string(16, 's') + "NEXT";
    int in = pipe_with(stream);
    discard_file_data(in, 100);
    char rest[5] = {};
    EXPECT_EQ(read(in, rest, 4), 4);
    EXPECT_STREQ(rest, "NEXT");
    close(in);
}

// Block tokens come from the peer: one at or past the block count (or one
// that would wrap in 32 bits) ends the run before any basis data is used.
TEST_F(Receiver, BlockTokenOutOfRangeIsAProtocolError)
{
    const struct {
        int32_t token;
        const char* message;
    } cases[] = {
        { -3, "Invalid block token 2 [receiver]\n" }, // block 2 of 2
        { (int32_t)0x80000000, "Invalid block token 2147483647 [receiver]\n" },
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] {
            am_receiver = 1;
            parsing_options = 0;
            int in = pipe_with(header(2, 10, 0) + le32_bytes(c.token) + le32_bytes(0) + std::string(16, 's'));
            receive_file_data(in, "basis", -1, 0, "out", -1, 0);
        });
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(Receiver, InPlaceSkipsBlocksAtTheirOwnOffsetAndTruncates)
{
    write_file(path("file"), "AAAAAAAAAABBBBBBBBBBCCCCCCCCCC");
    inplace = 1;
    int fd_r = open(path("file").c_str(), O_RDONLY);
    int fd = open(path("file").c_str(), O_WRONLY);
    std::string want = "AAAAAAAAAAxx";
    std::string stream = header(3, 10, 0) + block(0) + literal("xx") + le32_bytes(0) + sum_of(want);
    int in = pipe_with(stream);
    EXPECT_EQ(receive_file_data(in, "file", fd_r, 30, "file", fd, 12), 1);
    close(in);
    close(fd_r);
    close(fd);
    EXPECT_EQ(read_file(path("file")), want);
}

// The generator marks what it asks for in memory shared across the fork.
TEST_F(Receiver, RequestedIndexMapIsSharedWithTheChild)
{
    EXPECT_EQ(ndx_was_requested(5), 1) << "no map: every index accepted";
    create_requested_ndx_map();
    EXPECT_EQ(ndx_was_requested(5), 0);
    pid_t pid = fork();
    if (pid == 0) {
        mark_requested_ndx(5);
        mark_requested_ndx(2147483647);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ndx_was_requested(5), 1);
    EXPECT_EQ(ndx_was_requested(6), 0);
    EXPECT_EQ(ndx_was_requested(2147483647), 1);
    EXPECT_EQ(ndx_was_requested(-1), 0);
}

// recv_files takes file data only for an index its own generator marked: a
// sender that sends an unasked-for file ends the run before anything is
// written; a marked one is received.
TEST_F(Receiver, UnrequestedTransferIsAProtocolError)
{
    const std::string data = "new data";
    for (bool requested : { false, true }) {
        SCOPED_TRACE(requested ? "requested" : "not requested");
        child_result r = run_in_child([&] {
            file_list* list = start_receiver_in(dir);
            append_test_entry(list, nullptr, "f", S_IFREG | 0644, (int64_t)data.size());
            create_requested_ndx_map();
            if (requested)
                mark_requested_ndx(0);
            std::string stream
                = xfer_request(0) + header(0, 0, 0) + literal(data) + le32_bytes(0) + sum_of(data);
            for (int i = 0; i < 3; i++)
                stream += le32_bytes(NDX_PHASE_END);
            capture_pipe to_generator;
            recv_files(pipe_with(stream), to_generator.wfd, nullptr);
            _exit(0);
        });
        if (requested) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(read_file(path("f")), data);
        } else {
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_NE(r.err.find("unrequested file transfer of f [receiver]\n"), std::string::npos) << r.err;
            EXPECT_FALSE(exists(path("f")));
        }
    }
}

// With --append a first request writes past what the receiver has; a file
// that failed its check is received again whole (append mode off for that
// file only), and the next first-time file is appended to once more.
TEST_F(Receiver, RedoTurnsAppendOffForTheResendOnly)
{
    write_file(path("f0"), "hellX");
    write_file(path("f1"), "12345");
    child_result r = run_in_child([&] {
        file_list* list = start_receiver_in(dir);
        append_mode = 1;
        inplace = 1;
        append_test_entry(list, nullptr, "f0", S_IFREG | 0644, 11);
        append_test_entry(list, nullptr, "f1", S_IFREG | 0644, 8);
        std::string stream;
        // First send of f0: the tail, with a checksum that fails.
        stream
            += xfer_request(0) + header(1, 5, 0) + literal(" world") + le32_bytes(0) + std::string(16, 'x');
        stream += le32_bytes(NDX_PHASE_END);
        // The resend: the whole file from its start.
        stream += xfer_request(0) + header(1, 5, 0) + literal("hello world") + le32_bytes(0)
            + sum_of("hello world");
        // A first send again: appended past the 5 bytes the receiver has.
        stream += xfer_request(1) + header(1, 5, 0) + literal("678") + le32_bytes(0) + sum_of("678");
        stream += le32_bytes(NDX_PHASE_END) + le32_bytes(NDX_PHASE_END);
        capture_pipe to_generator;
        io_start_multiplex_out(to_generator.wfd);
        recv_files(pipe_with(stream), to_generator.wfd, nullptr);
        _exit(append_mode == 1 ? 0 : 91);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(path("f0")), "hello world");
    EXPECT_EQ(read_file(path("f1")), "12345678");
}

TEST_F(Receiver, GeneratorMarksReachTheSharedMap)
{
    protocol_version = 31;
    am_generator = 1;
    create_requested_ndx_map();
    mark_index_requested(3);
    EXPECT_EQ(ndx_was_requested(3), 1);
    EXPECT_EQ(ndx_was_requested(4), 0);
}

} // namespace

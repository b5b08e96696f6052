// End-of-run totals: the summary texts, the totals exchange between a sending
// server and a receiving client, the deletion counts, and child exit codes.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/startup.h"
#include "cli/stats.h"
#include "protocol/fake_peer.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/protocol_test_util.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/delstats.h"

namespace {

// Totals, roles and the protocol version are process globals, and many tests here change them in
// the test process itself, not in a child. The fixture therefore resets them before each test and
// clears the globals again afterwards, so that no test depends on the one before it.
class Stats : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_all_protocol_state();
        // Equal times make the elapsed time zero, which keeps the rate in the summary the same on
        // every run.
        end_time = start_time = 0;
        total_read = total_written = 0;
    }
    void TearDown() override { reset_all_globals(); }
};

// Sets one fixed run for the summary tests. The count fields are total, directories, symlinks,
// devices and specials; regular files have no field and are what remains, so 5 files with 2
// directories leave 3 regular ones. Literal and matched bytes add up to the transferred size: 1000
// + 3096 = 4096.
void fill_sample_stats()
{
    stats.files = { 5, 2, 0, 0, 0 };
    stats.created = { 0, 0, 0, 0, 0 };
    stats.deleted = { 3, 1, 1, 0, 0 };
    stats.transferred_files = 3;
    stats.total_size = 1234567;
    stats.transferred_size = 4096;
    stats.literal_bytes = 1000;
    stats.matched_bytes = 3096;
    stats.flist_bytes = 210;
    total_written = 1500;
    total_read = 500;
}

TEST_F(Stats, SummaryAtEachLevel)
{
    // The rate is 1500 + 500 = 2000 bytes over half a second, which is what the summary counts for
    // a run of zero seconds. The speedup is the total size over the same bytes: 1234567 / 2000 =
    // 617.28.
    const std::string closing = "\nsent 1,500 bytes  received 500 bytes  4,000.00 bytes/sec\n"
                                "total size is 1,234,567  speedup is 617.28\n";
    // The deleted line shows the remainder at work: 3 deletions less 1 directory and 1 link leave
    // 1 regular file.
    const std::string detail = "\nNumber of files: 5 (reg: 3, dir: 2)\n"
                               "Number of created files: 0\n"
                               "Number of deleted files: 3 (reg: 1, dir: 1, link: 1)\n"
                               "Number of regular files transferred: 3\n"
                               "Total file size: 1,234,567 bytes\n"
                               "Total transferred file size: 4,096 bytes\n"
                               "Literal data: 1,000 bytes\n"
                               "Matched data: 3,096 bytes\n"
                               "File list size: 210\n"
                               "Total bytes sent: 1,500\n"
                               "Total bytes received: 500\n";
    // Level 0 prints nothing, level 1 the closing lines, and level 2 puts the detail block in
    // front of them. The protocol version then decides which count lines the block may hold.
    const struct {
        int level;
        int proto;
        std::string out;
    } cases[] = {
        { 0, 31, "" },
        { 1, 31, closing },
        { 2, 31, detail + closing },
        // Below 31 there are no deletion counts, below 29 no created counts.
        { 2, 30,
            "\nNumber of files: 5 (reg: 3, dir: 2)\nNumber of created files: 0\n"
                + detail.substr(detail.find("Number of regular")) + closing },
        { 2, 28,
            "\nNumber of files: 5 (reg: 3, dir: 2)\n" + detail.substr(detail.find("Number of regular"))
                + closing },
    };
    for (const auto& c : cases) {
        // Level and protocol are packed into one number for the trace: 231 is level 2 at protocol
        // 31.
        SCOPED_TRACE(c.level * 100 + c.proto);
        // The sample is filled inside the child, so the parent's globals stay reset for the next
        // row.
        child_result r = run_in_child([&] {
            fill_sample_stats();
            protocol_version = c.proto;
            info_levels[INFO_STATS] = c.level;
            print_transfer_summary();
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Stats, SummaryListTimesAndRunKinds)
{
    // A negative write_batch turns the dry-run mark into "(BATCH ONLY)", while a positive one
    // without dry_run adds no mark. The newline straight after 617.28 in the third row is what
    // proves that nothing follows.
    const struct {
        int dry_run, write_batch;
        int64_t build_ms;
        const char* expect; // a line that must appear
    } cases[] = {
        { 1, 0, 0, "speedup is 617.28 (DRY RUN)\n" },
        { 1, -1, 0, "speedup is 617.28 (BATCH ONLY)\n" },
        { 0, 1, 0, "speedup is 617.28\n" },
        { 0, 0, 12345,
            "File list generation time: 12.345 seconds\nFile list transfer time: 0.007 seconds\n" },
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] {
            fill_sample_stats();
            dry_run = c.dry_run;
            write_batch = c.write_batch;
            // Times are kept in milliseconds and printed as seconds with three decimals: 12345
            // becomes 12.345 and 7 becomes 0.007.
            stats.flist_build_ms = c.build_ms;
            stats.flist_transfer_ms = 7;
            info_levels[INFO_STATS] = 2;
            print_transfer_summary();
        });
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    // No build time: neither time line.
    child_result r = run_in_child([&] {
        // The build time is left at its reset value of zero here, although the level is high
        // enough for the detail block.
        fill_sample_stats();
        info_levels[INFO_STATS] = 2;
        print_transfer_summary();
    });
    EXPECT_EQ(r.out.find("File list generation time"), std::string::npos);
}

TEST_F(Stats, PlainNumbersWithoutHumanReadable)
{
    child_result r = run_in_child([&] {
        fill_sample_stats();
        // Zero turns off the digit grouping: 1,500 becomes 1500. The other summary tests run with
        // the reset default, which groups.
        human_readable = 0;
        info_levels[INFO_STATS] = 1;
        print_transfer_summary();
    });
    EXPECT_EQ(r.out,
        "\nsent 1500 bytes  received 500 bytes  4000.00 bytes/sec\n"
        "total size is 1234567  speedup is 617.28\n");
}

TEST_F(Stats, CountBreakdownListsOnlyNonZeroKinds)
{
    // The first number is the total and the regular count is worked out from it. In the third row
    // 4 - 1 - 1 - 1 - 1 = 0, so "reg" is left out; with a total of 0 the brackets go as well.
    const struct {
        file_type_counts c;
        const char* out;
    } cases[] = {
        { { 0, 0, 0, 0, 0 }, "L: 0\n" },
        { { 5, 2, 0, 0, 0 }, "L: 5 (reg: 3, dir: 2)\n" },
        { { 4, 1, 1, 1, 1 }, "L: 4 (dir: 1, link: 1, dev: 1, special: 1)\n" },
        { { 1, 0, 0, 0, 1 }, "L: 1 (special: 1)\n" },
        { { 2000, 0, 0, 0, 0 }, "L: 2,000 (reg: 2,000)\n" },
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] { print_count_breakdown("L", &c.c); });
        EXPECT_EQ(r.out, c.out);
    }
}

// A sending server writes its totals; a receiving client reads them with read
// and written swapped.
TEST_F(Stats, EndTotalsFromSenderToClient)
{
    // The list lies on both sides of 29, the first version that also carries the two file list
    // times.
    for (int proto : { 31, 30, 29, 28, 20 }) {
        SCOPED_TRACE(proto);
        reset_all_globals();
        protocol_version = proto;
        am_server = 1;
        am_sender = 1;
        stats.bytes_read = 111;
        // This value does not fit in 32 bits, so a field that is cut short on the way would show
        // up.
        stats.bytes_written = 5000000000LL;
        stats.total_size = 333;
        stats.flist_build_ms = 44;
        stats.flist_transfer_ms = 55;
        capture_pipe pipe;
        exchange_end_stats(pipe.wfd);
        // A reader sees the end of a pipe only after the write end is closed, so this must come
        // before drain.
        pipe.close_write();
        std::string wire = pipe.drain();
        // The sender also copies its own counters into the totals, unswapped.
        EXPECT_EQ(total_read, 111);
        EXPECT_EQ(total_written, 5000000000LL);

        // The same process now plays the client. The reset clears the sender's values and roles,
        // so what is checked below must have come from the wire.
        reset_all_globals();
        protocol_version = proto;
        // The client's own counts differ from the sender's, so a total that was not taken from the
        // wire would read 7 or 8.
        stats.bytes_read = 7;
        stats.bytes_written = 8;
        int fd = pipe_with(wire);
        exchange_end_stats(fd);
        char extra;
        // A read of 0 bytes is the end of the pipe: the client took exactly what the sender wrote
        // and left nothing for the next reader.
        EXPECT_EQ(read(fd, &extra, 1), 0) << "every byte read";
        close(fd);
        // What the server read is what the client wrote, so 111 changes sides.
        EXPECT_EQ(total_written, 111);
        EXPECT_EQ(total_read, 5000000000LL);
        EXPECT_EQ(stats.total_size, 333);
        EXPECT_EQ(stats.flist_build_ms, proto >= 29 ? 44 : 0);
        EXPECT_EQ(stats.flist_transfer_ms, proto >= 29 ? 55 : 0);
    }
}

TEST_F(Stats, EndTotalsWireForm)
{
    protocol_version = 31;
    am_server = 1;
    am_sender = 1;
    stats.bytes_read = 1;
    stats.bytes_written = 2;
    stats.total_size = 3;
    capture_pipe pipe;
    exchange_end_stats(pipe.wfd);
    pipe.close_write();
    // Varlongs of at least 3 bytes each: five of them from protocol 29.
    EXPECT_EQ(hex_of(pipe.drain()), "00 01 00 00 02 00 00 03 00 00 00 00 00 00 00");
}

TEST_F(Stats, RolesThatSendNothing)
{
    const struct {
        int server, sender, generator, daemon;
    } cases[] = {
        { 1, 0, 0, 0 }, // a receiving server
        { 0, 0, 1, 0 }, // a generator
        { 1, 1, 1, 0 }, // a generator never writes, even on a server
        { 0, 1, 0, 0 }, // a sending client without a batch
    };
    for (const auto& c : cases) {
        reset_all_globals();
        protocol_version = 31;
        am_server = c.server;
        am_sender = c.sender;
        am_generator = c.generator;
        am_daemon = c.daemon;
        stats.bytes_read = 9;
        capture_pipe pipe;
        exchange_end_stats(pipe.wfd);
        pipe.close_write();
        EXPECT_EQ(pipe.drain(), "");
        // The totals are filled from the counters even when nothing goes out on the wire.
        EXPECT_EQ(total_read, 9);
    }
}

TEST_F(Stats, DeletionCountsRoundTrip)
{
    protocol_version = 31;
    // Regular files are 10 - 2 - 3 - 1 - 1 = 3, which is the first count on the wire.
    stats.deleted = { 10, 2, 3, 1, 1 };
    capture_pipe pipe;
    send_deletion_stats(pipe.wfd);
    pipe.close_write();
    std::string wire = pipe.drain();
    // -3 as a file index (0xFF, then its distance from the start value -1),
    // then the five counts with regular files first.
    EXPECT_EQ(hex_of(wire), "ff 02 03 02 03 01 01");

    // Clearing the counters first matters because received counts are added to what is there.
    memset(&stats, 0, sizeof stats);
    // The first two bytes are the file index. The receiving function expects them to have been
    // read already and starts at the counts.
    int fd = pipe_with(wire.substr(2));
    recv_deletion_stats(fd);
    close(fd);
    // The total is not sent. It is built again from the five counts: 3 + 2 + 3 + 1 + 1 = 10.
    EXPECT_EQ(stats.deleted.total, 10);
    EXPECT_EQ(stats.deleted.dirs, 2);
    EXPECT_EQ(stats.deleted.symlinks, 3);
    EXPECT_EQ(stats.deleted.devices, 1);
    EXPECT_EQ(stats.deleted.specials, 1);

    // A batch replay carries the index as a plain 32-bit integer.
    read_batch = 1;
    capture_pipe batch;
    send_deletion_stats(batch.wfd);
    batch.close_write();
    // Eleven characters of the hex text are four bytes with their blanks: -3 in two's complement,
    // low byte first.
    EXPECT_EQ(hex_of(batch.drain()).substr(0, 11), "fd ff ff ff");
}

// The counts are 64-bit; a count beyond what the wire's 32-bit numbers hold
// is sent as the largest one, and received counts add up in 64 bits.
TEST_F(Stats, DeletionCountsBeyond32Bits)
{
    protocol_version = 31;
    // The 3e9 directories are above INT32_MAX (2147483647) and are sent as that value. The
    // remaining 5e9 - 3e9 = 2e9 regular files fit. The receiver therefore gets a total of
    // 4147483647, which needs 64 bits itself.
    stats.deleted = { 5000000000LL, 3000000000LL, 0, 0, 0 };
    capture_pipe pipe;
    send_deletion_stats(pipe.wfd);
    pipe.close_write();
    std::string wire = pipe.drain();
    memset(&stats, 0, sizeof stats);
    int fd = pipe_with(wire.substr(2));
    recv_deletion_stats(fd);
    close(fd);
    EXPECT_EQ(stats.deleted.dirs, INT32_MAX);
    EXPECT_EQ(stats.deleted.total, 2000000000LL + INT32_MAX); // 2e9 files fit as they are
}

// A count is never negative: a peer that sends one in any place ends the run
// as a protocol error.
TEST_F(Stats, NegativeDeletionCountsAreRefused)
{
    protocol_version = 31;
    // The bad count takes each of the five places in turn, because a check on just the first one
    // or on the sum could miss it: four counts of 1 and one of -1 still add up to 3.
    for (int at = 0; at < 5; at++) {
        SCOPED_TRACE(at);
        capture_pipe pipe;
        for (int i = 0; i < 5; i++)
            write_varint(pipe.wfd, i == at ? -1 : 1);
        pipe.close_write();
        std::string wire = pipe.drain();
        int fd = pipe_with(wire);
        // The death test runs the call in a process of its own, so the exit does not end the test
        // program, and the descriptor here still has to be closed.
        EXPECT_EXIT(
            recv_deletion_stats(fd), ::testing::ExitedWithCode(12), "invalid deletion count from peer: -1");
        close(fd);
    }
}

TEST_F(Stats, WaitStatusToExitCode)
{
    // These are raw wait statuses: an exit code sits in the high byte, a signal number in the low
    // bits with 0x80 as the core flag, and 0x7f in the low byte means stopped. Thus 23 << 8 gives
    // 23, a plain kill 16, one with a core 15, and a stop 21.
    const struct {
        int status;
        int code;
    } cases[] = {
        { 0, 0 }, { 23 << 8, 23 }, { SIGKILL, 16 }, { SIGABRT | 0x80, 15 }, // core dumped
        { (SIGSTOP << 8) | 0x7f, 21 }, // stopped
    };
    for (const auto& c : cases)
        EXPECT_EQ(exit_code_of_status(c.status), c.code) << c.status;
}

TEST_F(Stats, WaitChildWithFlush)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The delay makes it likely that the parent is already waiting when the child ends, so the
        // call has to wait and not just collect a finished child.
        usleep(60 * 1000);
        _exit(23);
    }
    int code = -1;
    wait_child_with_flush(pid, &code);
    EXPECT_EQ(code, 23);

    pid = fork();
    if (pid == 0) {
        // The default action of SIGTERM kills the child here, so the _exit(0) is not reached and
        // the status holds a signal, which maps to 16.
        raise(SIGTERM);
        _exit(0);
    }
    wait_child_with_flush(pid, &code);
    EXPECT_EQ(code, 16);
}

// A child the SIGCHLD handler already reaped is found in its slot, once.
TEST_F(Stats, ReapedChildIsTakenFromItsSlot)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(5);
    int status;
    // Waiting here removes the child from the kernel, so the later lookup can succeed through the
    // table alone.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The slot is filled by hand as the handler would do it. It is not the first slot, so the
    // lookup has to search, and its code 7 differs from the real 5, which shows where the answer
    // came from.
    reaped_children[3].pid = pid;
    reaped_children[3].status = 7 << 8;
    int got = 0;
    EXPECT_EQ(wait_for_child(pid, &got, 1), pid);
    EXPECT_EQ(got, 7 << 8);
    EXPECT_EQ(reaped_children[3].pid, 0);
    // Taking the status freed the slot, so the same pid is unknown the second time.
    EXPECT_EQ(wait_for_child(pid, &got, 1), -1);

    // Nowhere to be found: the wait fails and the run ends with 21.
    child_result r = run_in_child([&] {
        int code;
        wait_child_with_flush(pid, &code);
    });
    EXPECT_EQ(r.exit_status, 21);
    EXPECT_NE(r.err.find("waitpid"), std::string::npos) << r.err;
}

} // namespace

// Protocol negotiation: the wire bytes, the refusals, the derived settings,
// batch headers, and forked pairs agreeing on every protocol from 20 to 31 and
// ending through the error-exit handshake.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_peer.h"
#include "filter/filter.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "protocol/negotiate.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "protocol_test_util.h"
#include "runtime/exit.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {

using Negotiate = ProtocolTest;

// The peer sends nine bytes: a four-byte version, one flags byte and a four-byte seed. The client
// answers with its version alone, because flags and seed travel only from server to client.
TEST_F(Negotiate, ClientBytesAtProtocol31)
{
    fake_peer p
        = start_fake_peer({ peer_send(le32_bytes(31) + bytes_of({ 0x0B }) + le32_bytes(0x01020304)) });
    recursive = 1;
    negotiate_protocol(p.fd, p.fd);
    EXPECT_EQ(protocol_version, 31);
    EXPECT_EQ(remote_protocol, 31);
    // The flags byte is kept as received and also unpacked into separate settings, so 0x0B must
    // show up in each of the three switches checked below.
    EXPECT_EQ(compat_flags, 0x0B);
    EXPECT_EQ(inc_recursive, 1);
    EXPECT_EQ(safe_inc_lists, 1);
    EXPECT_EQ(receiver_link_times, 1);
    EXPECT_EQ(sender_input_multiplexed, 1);
    EXPECT_EQ(checksum_seed, 0x01020304);
    EXPECT_EQ(hex_of(finish_fake_peer(&p)), "1f 00 00 00");
}

// Each case fixes the local role, the client's text and the seed, then checks the decision taken,
// the flags kept in memory and the bytes sent.
TEST_F(Negotiate, ServerBytesAndCompatFlags)
{
    const struct {
        const char* client_text;
        int local;
        int allow_inc;
        int flags;
    } cases[] = {
        { "", 0, 0, COMPAT_LINK_TIMES },
        { ".iLfx", 0, 1,
            COMPAT_INC_RECURSIVE | COMPAT_LINK_TIMES | COMPAT_SAFE_LISTS | COMPAT_NO_XATTR_OPTIM },
        { ".L", 0, 0, COMPAT_LINK_TIMES }, // without "i" the server does not allow it
        { "", 1, 1, COMPAT_INC_RECURSIVE | COMPAT_LINK_TIMES | COMPAT_SAFE_LISTS | COMPAT_NO_XATTR_OPTIM },
    };
    for (const auto& c : cases) {
        // Negotiation works on globals, so without this reset the version, flags and decisions of
        // one case would leak into the next.
        reset_all_protocol_state();
        am_server = 1;
        am_sender = 1;
        local_server = c.local;
        recursive = 1;
        shell_cmd = (char*)c.client_text;
        checksum_seed = 77;
        fake_peer p = start_fake_peer({ peer_send(le32_bytes(31)) });
        negotiate_protocol(p.fd, p.fd);
        EXPECT_EQ(allow_inc_recursive, c.allow_inc) << c.client_text;
        EXPECT_EQ(compat_flags, c.flags) << c.client_text;
        // The link-time flag is sent in all four cases, but receiver_link_times is set only when
        // the client's text holds an "L".
        EXPECT_EQ(receiver_link_times, c.client_text[0] && strchr(c.client_text, 'L') ? 1 : 0);
        // The order on the wire is version, flags, seed: nine bytes ending in 4d 00 00 00 for seed
        // 77.
        EXPECT_EQ(
            hex_of(finish_fake_peer(&p)), hex_of(le32_bytes(31) + bytes_of({ c.flags }) + le32_bytes(77)));
        shell_cmd = nullptr;
    }
}

TEST_F(Negotiate, ServerWithoutSeedSendsTheTime)
{
    am_server = 1;
    fake_peer p = start_fake_peer({ peer_send(le32_bytes(29)) });
    // The clock is read before and after the call, and the seed must lie between the two, so the
    // test holds even when a second ticks over in the middle.
    time_t before = time(nullptr);
    negotiate_protocol(p.fd, p.fd);
    EXPECT_GE(checksum_seed, int(before));
    EXPECT_LE(checksum_seed, int(time(nullptr)));
    // Below protocol 30 no compatibility byte travels.
    EXPECT_EQ(hex_of(finish_fake_peer(&p)), hex_of(le32_bytes(31) + le32_bytes(checksum_seed)));
    EXPECT_EQ(protocol_version, 29);
    EXPECT_EQ(inc_recursive, 0);
    EXPECT_EQ(receiver_link_times, 1); // a receiving side at exactly 29
}

// The accepted range is checked at both ends, for the peer's number and for our own. The messages
// are regular expressions, which is why question marks and parentheses are escaped.
TEST_F(Negotiate, RefusedVersions)
{
    const struct {
        int own, peer;
        const char* message;
    } cases[] = {
        { 31, 19,
            "protocol version mismatch -- is your shell clean\\?\n\\(see the zelbo man page for an "
            "explanation\\)" },
        { 31, 41, "protocol version mismatch -- is your shell clean\\?" },
        { 32, 32, "--protocol must be no more than 31 on the Client." },
        { 19, 31, "--protocol must be at least 20 on the Client." },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        protocol_version = c.own;
        fake_peer p = start_fake_peer({ peer_send(le32_bytes(c.peer)) });
        // The call runs in a child process, so its exit does not end the test program and its
        // changes to globals are lost. The parent still holds the fake peer and has to finish it.
        EXPECT_EXIT(negotiate_protocol(p.fd, p.fd), ::testing::ExitedWithCode(2), c.message) << c.message;
        finish_fake_peer(&p);
    }
}

TEST_F(Negotiate, OldPeersAreNamedAndOwnProtocol32MeetsA31Peer)
{
    // Protocol 24 has no flags byte, so the version is followed directly by the seed. The age
    // warning goes to stdout and does not stop the negotiation.
    fake_peer p = start_fake_peer({ peer_send(le32_bytes(24) + le32_bytes(5)) });
    testing::internal::CaptureStdout();
    negotiate_protocol(p.fd, p.fd);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Server is very old version of zelbo, upgrade recommended.\n"),
        std::string::npos);
    EXPECT_EQ(protocol_version, 24);
    finish_fake_peer(&p);

    reset_all_protocol_state();
    protocol_version = 32;
    // Our own 32 passes here because the lower version, 31, is chosen before the upper limit is
    // applied. Against a peer that also speaks 32 the result stays 32 and is refused, as in
    // RefusedVersions.
    fake_peer q = start_fake_peer({ peer_send(le32_bytes(31) + bytes_of({ 0 }) + le32_bytes(5)) });
    negotiate_protocol(q.fd, q.fd);
    EXPECT_EQ(protocol_version, 31);
    finish_fake_peer(&q);
}

// A nonzero number after the dot counts as one version lower: "31.5" gives 30 and "30.5" gives 29.
// "31.0", a bare "31" and a text with no version leave 31 alone, and so does "32.1iL", since 32
// less one is no lower than 31.
TEST_F(Negotiate, PreReleaseClientsLowerTheServerProtocol)
{
    const struct {
        const char* text;
        int result;
    } cases[]
        = { { "31.5", 30 }, { "30.5", 29 }, { "32.1iL", 31 }, { ".iLf", 31 }, { "31.0", 31 }, { "31", 31 } };
    for (const auto& c : cases) {
        // The function lowers protocol_version in place, so it is set again for every case.
        protocol_version = 31;
        client_info = c.text;
        adjust_for_sub_protocol();
        EXPECT_EQ(protocol_version, c.result) << c.text;
    }
    // The server then announces the lowered version.
    reset_all_protocol_state();
    am_server = 1;
    // Here the text comes in through shell_cmd, and negotiation has to extract the client info
    // itself before it announces a version.
    shell_cmd = (char*)"31.5";
    fake_peer p = start_fake_peer({ peer_send(le32_bytes(31)) });
    negotiate_protocol(p.fd, p.fd);
    // Only the first four bytes are compared, because the seed that comes later is not fixed by
    // this test.
    EXPECT_EQ(finish_fake_peer(&p).substr(0, 4), le32_bytes(30));
    shell_cmd = nullptr;
}

// Every case sets its options after the reset and before negotiating, since the check needs the
// agreed version. Protocol conflicts end with code 2, while an option this side cannot carry out
// ends with code 1 even at protocol 31.
TEST_F(Negotiate, OptionsCheckedAgainstTheProtocol)
{
    const struct {
        int peer;
        void (*set)();
        int code;
        const char* message;
    } cases[] = {
        { 28, [] { fuzzy_basis = 1; }, 2, "--fuzzy requires protocol 29 or higher \\(negotiated 28\\)." },
        { 28, [] { prune_empty_dirs = 1; }, 2,
            "--prune-empty-dirs requires protocol 29 or higher \\(negotiated 28\\)." },
        { 28,
            [] {
                // The message names the option through alt_dest_opt, so it must be set along with
                // the count.
                basis_dir_cnt = 1;
                inplace = 1;
                alt_dest_opt = "--link-dest";
            },
            2, "--link-dest with --inplace requires protocol 29 or higher \\(negotiated 28\\)." },
        { 28,
            [] {
                basis_dir_cnt = 2;
                alt_dest_opt = "--compare-dest";
            },
            2,
            "Using more than one --compare-dest option requires protocol 29 or higher \\(negotiated 28\\)." },
        { 31, [] { preallocate_files = 1; }, 1, "preallocation is not supported on this Client" },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        c.set();
        // Five zero bytes serve every protocol: at 30 and above they are one flags byte and a
        // four-byte seed, while below 30 the seed takes four and the last stays unread.
        fake_peer p = start_fake_peer({ peer_send(le32_bytes(c.peer) + std::string(5, '\0')) });
        EXPECT_EXIT(negotiate_protocol(p.fd, p.fd), ::testing::ExitedWithCode(c.code), c.message)
            << c.message;
        finish_fake_peer(&p);
    }
}

// The same options give different results on either side of protocol 30. A plain delete_mode turns
// into deleting before the transfer at 29 and during it at 30, and append_mode 1 is raised to 2 at
// 29.
TEST_F(Negotiate, DerivedSettingsByProtocol)
{
    const struct {
        int peer;
        int append_after;
        int before, during;
    } cases[] = { { 29, 2, 1, 0 }, { 30, 1, 0, 1 } };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        append_mode = 1;
        delete_mode = 1;
        preserve_owner = preserve_group = 1;
        fake_peer p = start_fake_peer({ peer_send(le32_bytes(c.peer) + std::string(5, '\0')) });
        negotiate_protocol(p.fd, p.fd);
        finish_fake_peer(&p);
        EXPECT_EQ(append_mode, c.append_after);
        EXPECT_EQ(delete_before, c.before);
        EXPECT_EQ(delete_during, c.during);
        // Owner and group take the last two of three slots, at both protocols.
        EXPECT_EQ(extra_slot_count, 3);
        EXPECT_EQ(uid_slot, 2);
        EXPECT_EQ(gid_slot, 3);
    }
}

// Negotiation itself adds the exclude rule for the partial directory. The rule is also ignored for
// deletion, except when a sender talks to protocol 29.
TEST_F(Negotiate, RelativePartialDirIsExcludedOnTheClient)
{
    const struct {
        int sender, peer;
        uint32_t flags;
    } cases[] = {
        { 0, 31, FR_DIRS_ONLY | FR_IGNORE_FOR_DELETE },
        { 1, 31, FR_DIRS_ONLY | FR_IGNORE_FOR_DELETE },
        { 1, 29, FR_DIRS_ONLY },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        // The rule list is shared, so it is emptied before and after each case; head is then the
        // rule this negotiation added.
        clear_rule_list(&filter_rules);
        am_sender = c.sender;
        partial_dir = (char*)".part";
        fake_peer p = start_fake_peer({ peer_send(le32_bytes(c.peer) + std::string(5, '\0')) });
        negotiate_protocol(p.fd, p.fd);
        finish_fake_peer(&p);
        // This has to be an assertion that stops the test, because the next lines dereference
        // head.
        ASSERT_NE(filter_rules.head, nullptr);
        EXPECT_STREQ(filter_rules.head->pattern, ".part");
        EXPECT_EQ(
            filter_rules.head->rule_flags & (FR_DIRS_ONLY | FR_IGNORE_FOR_DELETE | FR_IS_INCLUDE), c.flags);
        clear_rule_list(&filter_rules);
    }
    // An absolute partial directory adds nothing.
    reset_all_protocol_state();
    partial_dir = (char*)"/abs/part";
    fake_peer p = start_fake_peer({ peer_send(le32_bytes(31) + std::string(5, '\0')) });
    negotiate_protocol(p.fd, p.fd);
    finish_fake_peer(&p);
    EXPECT_EQ(filter_rules.head, nullptr);
    partial_dir = nullptr;
}

// Recursion is required and use_qsort rules the incremental form out. Deleting afterwards blocks a
// receiver but not a sender. A remote server needs the "i" in the client's text, as ".iL" shows,
// while a local server is allowed.
TEST_F(Negotiate, IncrementalRecursionDecision)
{
    const struct {
        int rec, qsort, sender, del_after, server, local;
        const char* info;
        int allowed;
    } cases[] = {
        { 1, 0, 0, 0, 0, 0, "", 1 },
        { 0, 0, 0, 0, 0, 0, "", 0 },
        { 1, 1, 0, 0, 0, 0, "", 0 },
        { 1, 0, 0, 1, 0, 0, "", 0 },
        { 1, 0, 1, 1, 0, 0, "", 1 },
        { 1, 0, 1, 0, 1, 0, "", 0 },
        { 1, 0, 1, 0, 1, 0, ".iL", 1 },
        { 1, 0, 0, 0, 1, 1, "", 1 },
    };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        recursive = c.rec;
        use_qsort = c.qsort;
        am_sender = c.sender;
        delete_after = c.del_after;
        am_server = c.server;
        local_server = c.local;
        shell_cmd = (char*)c.info;
        // The decision is called directly and needs no peer. It also fills client_info from
        // shell_cmd, which is checked below.
        decide_inc_recursive();
        EXPECT_EQ(allow_inc_recursive, c.allowed);
        EXPECT_STREQ(client_info, c.info);
        shell_cmd = nullptr;
    }
}

// The header repeats what a server would send: version, flags and seed. At 30 that is 4 + 1 + 4 =
// 9 bytes, and at 29 there is no flags byte, leaving 8.
TEST_F(Negotiate, BatchHeaderAndReplay)
{
    const struct {
        int proto;
        size_t bytes;
    } cases[] = { { 30, 9 }, { 29, 8 } };
    for (const auto& c : cases) {
        reset_all_protocol_state();
        capture_pipe batch;
        batch_fd = batch.wfd;
        protocol_version = c.proto;
        compat_flags = 0x02;
        checksum_seed = 99;
        begin_batch_recording(5);
        EXPECT_EQ(batch_record_in_fd, 5);
        // The header is written as recording begins, so it can be drained before any transfer data
        // exists.
        std::string header = batch.drain();
        EXPECT_EQ(header.size(), c.bytes);
        end_batch_recording();
        EXPECT_EQ(batch_record_in_fd, -1);

        // A replay reads the same values back from the batch file.
        reset_all_protocol_state();
        // The reset above wiped the recorded values, so what is checked after the replay can only
        // come from the batch bytes. The output descriptor is -1 because a replay has no peer to
        // answer.
        read_batch = 1;
        int in = pipe_with(header);
        batch_fd = in;
        negotiate_protocol(-1, in);
        EXPECT_EQ(protocol_version, c.proto);
        EXPECT_EQ(checksum_seed, 99);
        close(in);
    }
}

// With a live peer the lower version would win, but a recorded stream cannot be renegotiated, so
// 31 in the file against our own 30 ends the run.
TEST_F(Negotiate, BatchReplayRefusals)
{
    read_batch = 1;
    protocol_version = 30;
    int in = pipe_with(le32_bytes(31) + bytes_of({ 0 }) + le32_bytes(1));
    EXPECT_EXIT(negotiate_protocol(-1, in), ::testing::ExitedWithCode(2),
        "The protocol version in the batch file is too new \\(31 > 30\\).");
    // The child shares this pipe and has consumed its bytes, so the second refusal needs a new
    // one.
    close(in);
    protocol_version = 31;
    // The file says it was recorded with incremental recursion while this run does not allow it.
    // That is an option conflict, hence code 1 and not 2.
    allow_inc_recursive = 0;
    in = pipe_with(le32_bytes(31) + bytes_of({ COMPAT_INC_RECURSIVE }) + le32_bytes(1));
    EXPECT_EXIT(negotiate_protocol(-1, in), ::testing::ExitedWithCode(1),
        "Incompatible options specified for inc-recursive batch file.");
    close(in);
}

// One side of the forked pair; reports "proto compat seed" on report_fd.
void run_side(int fd, int report_fd, bool server, int own_protocol)
{
    // Both children inherit the test program's output, and their expected error messages would
    // otherwise mix with its report.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    parsing_options = 0;
    am_server = server;
    am_sender = !server; // a push: the client sends
    am_receiver = server; // the server's receiving process fails
    protocol_version = own_protocol;
    negotiate_protocol(fd, fd);
    char line[64];
    int n = snprintf(line, sizeof line, "%d %d %d", protocol_version, compat_flags, checksum_seed);
    // The report goes out before buffering starts and before the error exit, so the parent gets
    // the agreed values however the process ends.
    ssize_t w = write(report_fd, line, size_t(n));
    (void)w;
    close(report_fd);
    // Buffering is started on both directions before multiplexing is switched on.
    io_start_buffering_in(fd);
    io_start_buffering_out(fd);
    // The two sides must switch the same direction at the same protocol, or one would read message
    // headers as data. Server to client is multiplexed from 23 on, client to server only from 30
    // on.
    if (protocol_version >= 23) {
        if (server)
            io_start_multiplex_out(fd);
        else
            io_start_multiplex_in(fd);
    }
    if (protocol_version >= 30) {
        if (server)
            io_start_multiplex_in(fd);
        else
            io_start_multiplex_out(fd);
    }
    if (server) {
        // Unmultiplexed, a failing server can only close the connection.
        if (protocol_version < 23)
            _exit(23);
        // What the exit routine of a failing receiver does with code 23.
        exit_code = 23;
        send_msg_int(MSG_ERROR_EXIT, 23);
        // The exit message must leave the buffer before the server starts waiting, or the client
        // would not learn the code.
        flush_output(FLUSH_FULL);
        drain_input_until_exit();
        _exit(99); // draining did not apply
    }
    // A normal exit runs this handler and sends what is still buffered, whereas _exit would skip
    // it.
    atexit([] { flush_output(FLUSH_FULL); });
    // The server sends no integer here. The read ends the process from within, either on the
    // error-exit message or on the closed connection; status 98 would show that it returned.
    read_int32(fd);
    _exit(98);
}

TEST_F(Negotiate, ForkedPairsAgreeOnEveryProtocolAndEndThroughTheHandshake)
{
    for (int v = 20; v <= 31; v++) {
        // With server_side 1 the server (s == 1) speaks v and the client 31; with 0 it is the
        // other way round.
        for (int server_side = 0; server_side < 2; server_side++) {
            reset_all_protocol_state();
            int sv[2], rep[2][2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            ASSERT_EQ(pipe(rep[0]), 0);
            ASSERT_EQ(pipe(rep[1]), 0);
            // Forking copies the stdio buffer, so it is emptied first to keep pending text from
            // being written again by a child.
            fflush(stdout);
            pid_t pids[2];
            for (int s = 0; s < 2; s++) {
                pids[s] = fork();
                if (pids[s] == 0) {
                    // Each child drops the other's socket end. If it kept it, the peer's exit
                    // would not look like a closed connection.
                    close(sv[1 - s]);
                    close(rep[s][0]);
                    // One side speaks v (the other 31); the lower one wins.
                    run_side(sv[s], rep[s][1], s == 1, (s == 1) == bool(server_side) ? v : 31);
                }
                close(rep[s][1]);
            }
            // The parent's copies must go too, for the same reason: below protocol 23 the client
            // waits for the connection to close.
            close(sv[0]);
            close(sv[1]);
            std::string reports[2];
            for (int s = 0; s < 2; s++) {
                char buf[64];
                ssize_t n = read(rep[s][0], buf, sizeof buf);
                // A failed read gives -1, which would become a huge length if it were cast
                // directly.
                reports[s] = std::string(buf, n > 0 ? size_t(n) : 0);
                close(rep[s][0]);
            }
            int status[2];
            for (int s = 0; s < 2; s++)
                waitpid(pids[s], &status[s], 0);

            // These starting values fail the checks below if the report is empty or cannot be
            // parsed.
            int proto = 0, compat = -1, seed = 0;
            sscanf(reports[0].c_str(), "%d %d %d", &proto, &compat, &seed);
            EXPECT_EQ(reports[0], reports[1]) << "v=" << v;
            EXPECT_EQ(proto, v);
            // run_side leaves recursion off, so link times is the only flag expected, and below 30
            // no flags are exchanged.
            EXPECT_EQ(compat, v >= 30 ? COMPAT_LINK_TIMES : 0) << "v=" << v;
            EXPECT_NE(seed, 0);

            // The client ends with the server's code where the stream is
            // multiplexed, else it sees the connection close (12).
            int client_code = v >= 23 ? (error_code_name(23) ? 23 : 12) : 12;
            // The exit status has a meaning only after a normal exit, so that is asserted first.
            // At v = 22 the client must report 12, at v = 23 it must report 23.
            ASSERT_TRUE(WIFEXITED(status[0])) << "v=" << v;
            EXPECT_EQ(WEXITSTATUS(status[0]), client_code) << "v=" << v;
            ASSERT_TRUE(WIFEXITED(status[1])) << "v=" << v;
            EXPECT_EQ(WEXITSTATUS(status[1]), 23) << "v=" << v;
        }
    }
}

} // namespace

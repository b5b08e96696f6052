// The sender's reading of a checksum set from the generator's stream.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "filelist/flist.h"
#include "protocol/fake_peer.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/protocol_test_util.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/blocksums.h"
#include "transfer/itemflags.h"
#include "transfer/match.h"
#include "transfer/sender.h"
#include "transfer/token.h"

namespace {

class Sender : public ProtocolTest { };

std::string sum_header(int32_t count, int32_t blength, int32_t s2length, int32_t rem)
{
    return le32_bytes(count) + le32_bytes(blength) + le32_bytes(s2length) + le32_bytes(rem);
}

TEST_F(Sender, ReceiveSumsReadsEveryBlock)
{
    protocol_version = 31;
    std::string wire = sum_header(3, 700, 2, 100);
    wire += le32_bytes(0x11111111) + "ab";
    wire += le32_bytes(0x22222222) + "cd";
    wire += le32_bytes((int32_t)0xF3333333) + "ef";
    int fd = pipe_with(wire);
    block_sum_header* s = receive_sums(fd);
    close(fd);
    ASSERT_EQ(s->count, 3);
    EXPECT_EQ(s->flength, 1500);
    const int64_t offsets[] = { 0, 700, 1400 };
    const int32_t lens[] = { 700, 700, 100 };
    const uint32_t sum1s[] = { 0x11111111, 0x22222222, 0xF3333333 };
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->sums[i].offset, offsets[i]);
        EXPECT_EQ(s->sums[i].len, lens[i]);
        EXPECT_EQ(s->sums[i].sum1, sum1s[i]);
        EXPECT_EQ(s->sums[i].flags, 0);
        EXPECT_EQ(std::string((char*)s->sums[i].sum2, 2), std::string("abcdef").substr(i * 2, 2));
    }
    free_sum_set(s);
}

// Older peers get a keep-alive every few blocks, a step derived from the
// time-out; the largest time-outs must not overflow it.
TEST_F(Sender, ReceiveSumsUnderTheLargestTimeOuts)
{
    for (int seconds : { 1073741824, INT32_MAX }) {
        SCOPED_TRACE(seconds);
        reset_all_protocol_state();
        protocol_version = 30;
        apply_io_timeout(seconds);
        int fd = pipe_with(sum_header(2, 700, 2, 0) + le32_bytes(1) + "ab" + le32_bytes(2) + "cd");
        block_sum_header* s = receive_sums(fd);
        close(fd);
        ASSERT_EQ(s->count, 2);
        EXPECT_EQ(s->sums[1].sum1, 2u);
        free_sum_set(s);
    }
}

TEST_F(Sender, ReceiveSumsInAppendModeReadsOnlyTheHeader)
{
    protocol_version = 31;
    append_mode = 1;
    const struct {
        int32_t count, blength, rem;
        int64_t flength;
    } cases[] = {
        { 3, 700, 100, 1500 },
        { 2, 700, 0, 1400 },
        { 0, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        int fd = pipe_with(sum_header(c.count, c.blength, 16, c.rem) + "next");
        block_sum_header* s = receive_sums(fd);
        EXPECT_EQ(s->flength, c.flength);
        EXPECT_EQ(s->sums, nullptr);
        char rest[5] = {};
        EXPECT_EQ(read(fd, rest, 4), 4);
        EXPECT_STREQ(rest, "next") << "no sums consumed";
        close(fd);
        free_sum_set(s);
    }
}

TEST_F(Sender, ReceiveSumsRefusesABadHeader)
{
    protocol_version = 31;
    // A block count without a block length.
    child_result r = run_in_child([] {
        int fd = pipe_with(sum_header(5, 0, 2, 0));
        receive_sums(fd);
    });
    EXPECT_EQ(r.exit_status, 2);
}

} // namespace

namespace {

// send_files in a child against a scripted generator stream: the index
// records (protocol 29 and 30 forms) and checksum sets arrive on a pipe, and
// what the sender writes toward the receiver is captured and unpacked.
class SendFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_protocol_state();
        reset_all_globals();
        reset_flist_state();
        reset_match_state();
        reset_token_state();
        char tmpl[] = "/tmp/send_files_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        am_sender = 1;
        am_server = 1;
        setup_entry_layout();
        list = flist_create(0, "test");
    }
    void TearDown() override
    {
        remove_tree(dir);
        reset_flist_state();
        reset_match_state();
        reset_token_state();
        reset_all_globals();
        reset_all_protocol_state();
    }

    // A regular file `name` with `data` in source directory `src_dir`.
    void add(const std::string& src_dir, const char* name, const std::string& data)
    {
        std::string path = src_dir + "/" + name;
        mkdir(src_dir.c_str(), 0755);
        write_file(path, data);
        file_entry* e = append_test_entry(list, nullptr, name, S_IFREG | 0644, (int64_t)data.size());
        *entry_word(e, 1) = src_dir_handle(keep_run_text(src_dir.c_str(), src_dir.size()));
    }

    // Runs send_files with `requests` as the generator's stream; `out` gets
    // the payload toward the receiver, `log_text` the text messages, `msgs`
    // the others as (tag, first 4 payload bytes as a number).
    child_result run(const std::string& requests)
    {
        capture_pipe pipe_out;
        child_result r = run_in_child([&] {
            int in = pipe_with(requests);
            if (protocol_version >= 30)
                io_start_multiplex_out(pipe_out.wfd);
            send_files(in, pipe_out.wfd);
            flush_output(FLUSH_FULL);
            _exit(0);
        });
        pipe_out.close_write();
        std::string raw = pipe_out.drain();
        out.clear();
        log_text.clear();
        msgs.clear();
        if (protocol_version < 30) {
            out = raw;
            return r;
        }
        for (size_t at = 0; at + 4 <= raw.size();) {
            uint32_t head = (uint8_t)raw[at] | (uint8_t)raw[at + 1] << 8 | (uint8_t)raw[at + 2] << 16
                | (uint32_t)(uint8_t)raw[at + 3] << 24;
            size_t len = head & 0xFFFFFF;
            int tag = (int)(head >> 24) - 7;
            std::string payload = raw.substr(at + 4, len);
            if (tag == MSG_PAYLOAD)
                out += payload;
            else if (tag <= MSG_UTF8_ERROR)
                log_text += payload;
            else if (payload.size() >= 4)
                msgs.push_back({ tag,
                    (int32_t)((uint8_t)payload[0] | (uint8_t)payload[1] << 8 | (uint8_t)payload[2] << 16
                        | (uint32_t)(uint8_t)payload[3] << 24) });
            at += 4 + len;
        }
        return r;
    }

    static std::string u16(uint16_t v) { return std::string { (char)(v & 0xFF), (char)(v >> 8) }; }
    static std::string literal(const std::string& data) { return le32_bytes((int32_t)data.size()) + data; }

    std::string dir;
    file_list* list = nullptr;
    std::string out;
    std::string log_text; // messages for the log or the terminal
    std::vector<std::pair<int, int32_t>> msgs;
};

// With --append a first request carries only a header; a resend of a file
// that failed its check turns append mode off for that file (its sums are
// read and the whole file goes out), and the next first-time request turns
// it back on. A stream read with the wrong mode falls out of step at once.
TEST_F(SendFiles, RedoTurnsAppendOffForTheResendOnly)
{
    protocol_version = 29;
    append_mode = 1;
    add(dir + "/s", "f0", "hello world");
    add(dir + "/s", "f1", "abcdef");
    const std::string xfer = u16(ITEM_XFER);
    std::string requests;
    requests += le32_bytes(0) + xfer + sum_header(1, 5, 2, 0); // has "hello"
    requests += le32_bytes(NDX_PHASE_END);
    requests
        += le32_bytes(0) + xfer + sum_header(1, 11, 16, 0) + le32_bytes(0x12345678) + std::string(16, 'z');
    requests += le32_bytes(1) + xfer + sum_header(1, 3, 2, 0); // has "abc"
    requests += le32_bytes(NDX_PHASE_END) + le32_bytes(NDX_PHASE_END);
    child_result r = run(requests);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(out.find(literal(" world") + le32_bytes(0)), std::string::npos) << "first send: the tail only";
    EXPECT_NE(out.find(literal("hello world") + le32_bytes(0)), std::string::npos)
        << "resend: the whole file";
    EXPECT_NE(out.find(literal("def") + le32_bytes(0)), std::string::npos) << "next file: appended again";
    EXPECT_EQ(out.substr(out.size() - 4), le32_bytes(NDX_PHASE_END));
}

// A request whose source directory cannot be entered is not answered, but its
// checksum set is still read so the next request is understood; the receiver
// side is told the file was not sent and the error bits go out at the end.
TEST_F(SendFiles, UnenterableSourceDirectoryKeepsTheStreamInStep)
{
    protocol_version = 30;
    add(dir + "/gone", "f0", "lost");
    add(dir + "/s", "f1", "content of f1");
    remove_tree(dir + "/gone");
    const std::string xfer = u16(ITEM_XFER);
    std::string requests;
    // From protocol 30 an index is a one-byte step from the previous one.
    requests += std::string(1, '\x01') + xfer + sum_header(2, 4, 2, 0) + le32_bytes(1) + "ab" + le32_bytes(2)
        + "cd";
    requests += std::string(1, '\x01') + xfer + sum_header(0, 0, 2, 0);
    requests += std::string(3, '\x00'); // three phase ends
    child_result r = run(requests);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(log_text.find("change_dir \"" + dir + "/gone\" failed"), std::string::npos) << log_text;
    EXPECT_NE(out.find(literal("content of f1") + le32_bytes(0)), std::string::npos) << hex_of(out);
    EXPECT_EQ(out.find("lost"), std::string::npos);
    std::vector<std::pair<int, int32_t>> want
        = { { MSG_NOT_SENT, 0 }, { MSG_IO_ERROR_FLAGS, IO_ERROR_GENERAL } };
    std::vector<std::pair<int, int32_t>> got;
    for (const auto& m : msgs)
        if (m.first == MSG_NOT_SENT || m.first == MSG_IO_ERROR_FLAGS)
            got.push_back(m);
    EXPECT_EQ(got, want);
}

} // namespace

namespace {

// The receiver confirmed a file: its source is removed only when it is still
// what the list recorded.
TEST_F(SendFiles, SourceRemovedOnlyWhenUnchanged)
{
    const struct {
        const char* name;
        int64_t mtime_shift; // the list's time against the file's
        bool remove_first;
        const char* message;
        bool kept;
    } cases[] = {
        { "unchanged", 0, false, "sender removed f0\n", false },
        { "changed", -100, false, "ERROR: Skipping sender remove for changed file: f0\n", true },
        { "already gone", 0, true, "sender file already removed: f0\n", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_flist_state();
        setup_entry_layout();
        list = flist_create(0, "test");
        add(dir + "/s", "f0", "data");
        struct stat st;
        ASSERT_EQ(stat((dir + "/s/f0").c_str(), &st), 0);
        list->entries[0]->modtime = st.st_mtime + c.mtime_shift;
        if (c.remove_first)
            unlink((dir + "/s/f0").c_str());
        child_result r = run_in_child([&] {
            am_server = 0;
            remove_source_files = 1;
            info_levels[INFO_REMOVE] = 1;
            successful_send(0);
            fflush(stdout);
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(exists(dir + "/s/f0"), c.kept);
    }
}

} // namespace

namespace {

// A peer that lists thousands of blocks of the weak sum of a zero window, with
// strong sums that match nothing, does not make the sender's work grow with
// their number. The server sender and a pushing client run the same loop.
TEST_F(SendFiles, CraftedBlockSumsCostBoundedWork)
{
    const int32_t blocks = 3000;
    const std::string zeros(512 * 1024, '\0');
    for (int server : { 1, 0 }) {
        SCOPED_TRACE(server ? "server sender" : "pushing client");
        am_server = server;
        protocol_version = 30;
        if (list->used == 0)
            add(dir + "/s", "z", zeros);
        std::string requests = std::string(1, '\x01') + u16(ITEM_XFER) + sum_header(blocks, 700, 16, 0);
        for (int32_t j = 0; j < blocks; j++) {
            std::string strong(16, '\0');
            for (int q = 0; q < 16; q++)
                strong[(size_t)q] = (char)(j * 7 + q * 13 + 1);
            requests += le32_bytes(0) + strong; // 0: the weak sum of 700 zero bytes
        }
        requests += std::string(3, '\x00'); // three phase ends
        capture_pipe work_pipe;
        child_result r = run_in_child([&] {
            int in = pipe_with(requests);
            int out_fd = open("/dev/null", O_WRONLY);
            io_start_multiplex_out(out_fd);
            send_files(in, out_fd);
            flush_output(FLUSH_FULL);
            match_work w = match_work_totals();
            std::string figures = std::to_string(w.strong_sums) + " " + std::to_string(w.probes);
            EXPECT_EQ(write(work_pipe.wfd, figures.data(), figures.size()), (ssize_t)figures.size());
            _exit(0);
        });
        work_pipe.close_write();
        ASSERT_EQ(r.exit_status, 0) << r.err;
        long long strong_sums = -1, probes = -1;
        ASSERT_EQ(sscanf(work_pipe.drain().c_str(), "%lld %lld", &strong_sums, &probes), 2);
        const long long n = (long long)zeros.size() + 1 - 700;
        EXPECT_LE(strong_sums, 64);
        EXPECT_GE(probes, n); // every position looked its window up
        EXPECT_LE(probes, 8 * n);
        reset_match_state();
    }
}

} // namespace

// The sender's reading of a checksum set from the generator's stream.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "cli/option_settings.h"
#include "protocol/fake_peer.h"
#include "protocol/numbers.h"
#include "protocol/protocol_state.h"
#include "protocol/protocol_test_util.h"
#include "support/unit_support.h"
#include "transfer/blocksums.h"
#include "transfer/match.h"
#include "transfer/sender.h"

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

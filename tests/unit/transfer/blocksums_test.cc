/*
 * Feeds a real basis file to send_block_sums and reads back what it wrote to a pipe. The header is
 * made of little-endian 32-bit values: count, block length, strong-sum length and remainder. Each
 * block then adds a 4-byte rolling sum and a strong sum cut to the strong-sum length. The last
 * descriptor takes a copy of the basis during the same pass, and -1 asks for none.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runtime/checksum.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "support/unit_support.h"
#include "transfer/blocksums.h"
#include "xfer_test_util.h"

namespace {

class BlockSumsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_xfer_stream_state();
        s2length_default = 2;
        char tmpl[] = "/tmp/zelbo-sums-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        remove_tree(dir);
        reset_xfer_stream_state();
        reset_all_globals();
    }
    // The caller closes the returned descriptor. Every call writes the same path, so a test has
    // one basis at a time.
    int basis(const std::string& data)
    {
        std::string p = dir + "/basis";
        write_file(p, data);
        int fd = open(p.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        return fd;
    }
    // The bytes go through uint8_t so that values from 0x80 up are not sign-extended, and the top
    // byte through uint32_t because shifting it by 24 could overflow an int.
    static int32_t le32(const std::string& s, size_t at)
    {
        return (int32_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16
            | (uint32_t)(uint8_t)s[at + 3] << 24);
    }
    std::string dir;
};

TEST_F(BlockSumsTest, HeaderAndSumsOfEachBlock)
{
    std::string data(1500, 'x');
    // The pattern repeats every 256 bytes, and 700 is no multiple of 256, so the blocks differ and
    // sums sent in the wrong order would show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31);
    int fd = basis(data);
    xfer_pipe out;
    ASSERT_EQ(send_block_sums(fd, (int64_t)data.size(), out.wfd, -1), 0);
    std::string s = out.drain();
    // count 3, blength 700, s2length 2, rem 100; then per block 4 + 2 bytes
    ASSERT_EQ(s.size(), 16u + 3 * 6);
    EXPECT_EQ(le32(s, 0), 3);
    EXPECT_EQ(le32(s, 4), 700);
    EXPECT_EQ(le32(s, 8), 2);
    EXPECT_EQ(le32(s, 12), 100);
    for (int i = 0; i < 3; i++) {
        int32_t n = i < 2 ? 700 : 100;
        const char* block = data.data() + i * 700;
        // Entries are 6 bytes apart: block 1 has its rolling sum at offset 22 and its strong sum
        // at 26.
        EXPECT_EQ((uint32_t)le32(s, 16 + i * 6), get_rolling_checksum(block, n)) << i;
        unsigned char strong[SUM_LENGTH];
        get_checksum2(block, n, strong);
        EXPECT_EQ(s.substr(20 + i * 6, 2), std::string((char*)strong, 2)) << i;
    }
    close(fd);
}

TEST_F(BlockSumsTest, EmptyBasisWritesOnlyTheHeader)
{
    int fd = basis("");
    xfer_pipe out;
    ASSERT_EQ(send_block_sums(fd, 0, out.wfd, -1), 0);
    std::string s = out.drain();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(le32(s, 0), 0);
    EXPECT_EQ(le32(s, 4), 700);
    close(fd);
}

TEST_F(BlockSumsTest, OldProtocolsHaveNoStrongSumLength)
{
    protocol_version = 26;
    int fd = basis(std::string(10, 'a'));
    xfer_pipe out;
    ASSERT_EQ(send_block_sums(fd, 10, out.wfd, -1), 0);
    EXPECT_EQ(out.drain().size(), 12u + 4 + 2);
    close(fd);
}

TEST_F(BlockSumsTest, AppendModeSendsTheHeaderAloneOrCopies)
{
    append_mode = 1;
    std::string data(1000, 'q');
    int fd = basis(data);
    xfer_pipe out;
    ASSERT_EQ(send_block_sums(fd, 1000, out.wfd, -1), 0);
    EXPECT_EQ(out.drain().size(), 16u);

    std::string copy = dir + "/copy";
    int cfd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(cfd, 0);
    // The first call may have moved the file offset, so the basis is rewound before it is copied.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(send_block_sums(fd, 1000, out.wfd, cfd), 0);
    close(cfd);
    EXPECT_EQ(out.drain().size(), 16u); // still no sums
    EXPECT_EQ(read_file(copy), data);
    close(fd);
}

// An in-place backup made while summing: a failed copy is reported, and the
// sums still go out whole so the stream stays in step.
TEST_F(BlockSumsTest, AFailedBackupCopyIsReported)
{
    std::string data(2000, 'z');
    int fd = basis(data);
    // /dev/full opens normally but fails each write with ENOSPC, so the error arises in the copy
    // and not in the open.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    xfer_pipe out;
    errno = 0;
    EXPECT_EQ(send_block_sums(fd, 2000, out.wfd, full), 1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(out.drain().size(), 16u + 3 * 6);
    close(full);

    // A basis that shrank reads short: the copy would be incomplete.
    std::string copy = dir + "/copy";
    int cfd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(cfd, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // The basis holds 2000 bytes but 3000 are announced, so the read runs out and ENODATA is
    // reported.
    EXPECT_EQ(send_block_sums(fd, 3000, out.wfd, cfd), 1);
    EXPECT_EQ(errno, ENODATA);
    close(cfd);
    close(fd);
}

TEST_F(BlockSumsTest, AFailedBackupCopyNamesTheBackup)
{
    int fd = basis(std::string(800, 'b'));
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    xfer_pipe out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_block_sums_with_backup(fd, 800, out.wfd, full, "dir/file~"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "zelbo: write failed on \"dir/file~\": No space left on device (28)\n");
    EXPECT_EQ(transfer_error_seen, 1);
    close(full);
    close(fd);
}

TEST_F(BlockSumsTest, ACountThatDoesNotFitWritesNothing)
{
    block_size = 1;
    xfer_pipe out;
    // At one byte per block 2^40 blocks do not fit the count. The descriptor of -1 is never a
    // problem, since the call gives up before it needs the basis.
    EXPECT_EQ(send_block_sums(-1, (int64_t)1 << 40, out.wfd, -1), -1);
    EXPECT_EQ(out.drain(), "");
}

TEST_F(BlockSumsTest, ChooseBlockSizesFillsTheHeader)
{
    block_sum_header h = {};
    choose_block_sizes(&h, 10000000);
    EXPECT_EQ(h.flength, 10000000);
    EXPECT_EQ(h.blength, 3160);
    EXPECT_EQ(h.count, 3165);
    EXPECT_EQ(h.rem, 1760);
    EXPECT_EQ(h.s2length, 2);
}

} // namespace

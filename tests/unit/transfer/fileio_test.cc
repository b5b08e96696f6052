/*
 * Tests buffered and sparse file writing and the opening of regular files without following links.
 * Ordinary writes collect in a shared buffer until it fills or is flushed; sparse writes go
 * straight to the descriptor and keep zeros as a pending hole, which finish_sparse_file() settles.
 * The tests look at file contents, offset, buffer state and counted truncations to tell these
 * paths apart. Buffer, hole and call counts are global, so the fixture resets them around each
 * test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/guarded.h"
#include "settings/option_settings.h"
#include "transfer/fileio.h"

namespace {

class FileWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_option_settings();
        reset_guarded_state();
        reset_write_state();
        char tmpl[] = "/tmp/zelbo-fileio-XXXXXX";
        fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
    }
    void TearDown() override
    {
        close(fd);
        unlink(path.c_str());
        reset_write_state();
        reset_guarded_state();
    }
    // Uses pread(), which leaves the file offset alone, so looking at the file does not disturb
    // later writes or offset checks.
    std::vector<char> contents()
    {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        std::vector<char> v((size_t)st.st_size);
        EXPECT_EQ(pread(fd, v.data(), v.size(), 0), (ssize_t)v.size());
        return v;
    }
    int64_t allocated_bytes()
    {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        // On Linux st_blocks counts units of 512 bytes, whatever the file system's block size.
        return (int64_t)st.st_blocks * 512;
    }
    int fd = -1;
    std::string path;
};

std::vector<char> pattern(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (char)(i * 7 + 1);
    return v;
}

TEST_F(FileWriteTest, BufferedDataReachesTheFileOnFlush)
{
    auto data = pattern(1000);
    ASSERT_EQ(write_file(fd, data.data(), 1000), 1000);
    EXPECT_TRUE(contents().empty()); // still buffered
    EXPECT_EQ(flush_write_buffer(fd), 1000);
    EXPECT_EQ(contents(), data);
    EXPECT_EQ(flush_write_buffer(fd), 0); // nothing left
}

TEST_F(FileWriteTest, AFullBufferGoesOutIn256KiBWrites)
{
    // Two whole buffers are written out during the call and the odd 5 bytes stay behind until the
    // flush.
    auto data = pattern(WRITE_BUFFER_SIZE * 2 + 5);
    ASSERT_EQ(write_file(fd, data.data(), (int32_t)data.size()), (int32_t)data.size());
    EXPECT_EQ(contents().size(), (size_t)WRITE_BUFFER_SIZE * 2);
    EXPECT_EQ(file_write_buffer_used, 5);
    ASSERT_EQ(flush_write_buffer(fd), 5);
    EXPECT_EQ(contents(), data);
}

TEST_F(FileWriteTest, AFailedFlushIsReturned)
{
    // Exactly one full buffer, so the write happens inside write_file() itself. A smaller amount
    // would only be buffered and the read-only descriptor would go unnoticed.
    auto data = pattern(WRITE_BUFFER_SIZE);
    int bad = open("/dev/null", O_RDONLY);
    ASSERT_GE(bad, 0);
    EXPECT_EQ(write_file(bad, data.data(), WRITE_BUFFER_SIZE), -1);
    EXPECT_EQ(errno, EBADF);
    close(bad);
}

TEST_F(FileWriteTest, SparseZerosBecomeOneTruncation)
{
    sparse_files = 1;
    std::vector<char> zeros(1 << 20, 0);
    ASSERT_EQ(write_file(fd, zeros.data(), (int32_t)zeros.size()), (int32_t)zeros.size());
    EXPECT_EQ(pending_hole, 1 << 20);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0); // no data and no seek yet
    EXPECT_EQ(guarded_call_count(GUARD_OP_FTRUNCATE), 0u);
    // The offset never moved, so the file would stay empty without this call; one truncation gives
    // it the full length.
    ASSERT_EQ(finish_sparse_file(fd, 1 << 20), 0);
    EXPECT_EQ(guarded_call_count(GUARD_OP_FTRUNCATE), 1u);
    EXPECT_EQ(pending_hole, 0);
    EXPECT_EQ(contents(), zeros);
    EXPECT_LT(allocated_bytes(), 1 << 20);
}

TEST_F(FileWriteTest, SparseSeeksOverZerosBeforeData)
{
    sparse_files = 1;
    std::vector<char> data(3000, 0);
    memset(data.data() + 2500, 'x', 10); // zeros, data, zeros
    ASSERT_EQ(write_file(fd, data.data(), 3000), 3000);
    // The 2500 leading zeros are skipped by a seek and 10 bytes written, giving 2510; the
    // remaining 3000 - 2510 = 490 zeros wait as the hole.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2510); // the trailing zeros are pending
    EXPECT_EQ(pending_hole, 490);
    ASSERT_EQ(finish_sparse_file(fd, 3000), 0);
    EXPECT_EQ(contents(), data);
}

TEST_F(FileWriteTest, SparseWithoutAPendingHoleDoesNotTruncate)
{
    sparse_files = 1;
    // The last byte is 2047 * 7 + 1 = 14330, which is 250 modulo 256. The data thus doesn't end in
    // a zero, and no hole is left pending.
    auto data = pattern(2048);
    ASSERT_EQ(write_file(fd, data.data(), 2048), 2048);
    EXPECT_EQ(finish_sparse_file(fd, 2048), 0);
    EXPECT_EQ(guarded_call_count(GUARD_OP_FTRUNCATE), 0u);
    EXPECT_EQ(contents(), data);
}

TEST_F(FileWriteTest, SparseWriteFailureClearsTheHole)
{
    sparse_files = 1;
    int bad = open("/dev/null", O_RDONLY);
    ASSERT_GE(bad, 0);
    std::vector<char> data(100, 'a');
    // Sparse writes bypass the buffer, so even 100 bytes fail at once.
    EXPECT_LT(write_file(bad, data.data(), 100), 0);
    EXPECT_EQ(pending_hole, 0);
    close(bad);
}

TEST(OpenRegular, RefusesLinksAndOtherTypes)
{
    char tmpl[] = "/tmp/zelbo-openreg-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl, file = dir + "/f", link = dir + "/l", sub = dir + "/d";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink("f", link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);

    fd = open_regular_nofollow(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = open_regular_nofollow(file.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(open_regular_nofollow(link.c_str(), O_RDONLY), -1);
    // Each errno check must directly follow its call, before another call can change the value.
    // Links give ELOOP, directories and devices EINVAL.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(open_regular_nofollow(link.c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(open_regular_nofollow(sub.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_regular_nofollow("/dev/null", O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(sub.c_str());
    rmdir(tmpl);
}

} // namespace

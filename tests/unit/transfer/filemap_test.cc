#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/filemap.h"
#include "settings/option_settings.h"

namespace {

std::vector<char> pattern(size_t n, unsigned seed)
{
    std::vector<char> v(n);
    uint32_t x = seed + 1;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = (char)(x >> 16);
    }
    return v;
}

class FileMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_option_settings();
        char tmpl[] = "/tmp/zelbo-filemap-XXXXXX";
        fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
    }
    void TearDown() override
    {
        close(fd);
        unlink(path.c_str());
    }
    void fill(const std::vector<char>& content)
    {
        ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), (ssize_t)content.size());
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    }
    int fd = -1;
    std::string path;
};

TEST_F(FileMapTest, DefaultWindowRounding)
{
    const struct {
        int32_t read_size, block_len, window;
    } cases[] = {
        { 262144, 700, 263168 }, // 262500, then a multiple of 1024
        { 262144, 0, 262144 },
        { 16384, 700, 17408 }, // 16800, then a multiple of 1024
        { 1, 0, 1024 },
        { 0, 0, 0 },
        { 1400, 700, 2048 },
    };
    for (const auto& c : cases) {
        file_map* map = map_file(fd, 1000, c.read_size, c.block_len);
        EXPECT_EQ(map->default_window, c.window) << c.read_size << " " << c.block_len;
        EXPECT_EQ(map->fd, fd);
        EXPECT_EQ(map->file_size, 1000);
        EXPECT_EQ(map->buffer, nullptr);
        EXPECT_EQ(map->window_len, 0);
        EXPECT_EQ(release_file_map(map), 0);
    }
}

// A request at offset 1500 reads a window from 1024; a later request inside
// it is served from the buffer (a change to the file is not seen).
TEST_F(FileMapTest, WindowsStartOnKibBoundariesAndAreReused)
{
    std::vector<char> content = pattern(100000, 1);
    fill(content);
    file_map* map = map_file(fd, (int64_t)content.size(), 8192, 0);
    char* p = map_ptr(map, 1500, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, content.data() + 1500, 10), 0);
    EXPECT_EQ(map->window_start, 1024);
    EXPECT_EQ(map->window_len, 8192);
    EXPECT_EQ(map->fd_position, 1024 + 8192);

    char changed[100];
    memset(changed, 'x', sizeof changed);
    ASSERT_EQ(pwrite(fd, changed, sizeof changed, 2000), (ssize_t)sizeof changed);
    p = map_ptr(map, 2000, 100);
    EXPECT_EQ(memcmp(p, content.data() + 2000, 100), 0);
    EXPECT_EQ(map->fd_position, 1024 + 8192);
    EXPECT_EQ(map_ptr(map, 5000, 0), nullptr);
    EXPECT_EQ(release_file_map(map), 0);
}

// A window that slides forward keeps the overlap (a change there is not
// seen) and reads only from the old window's end.
TEST_F(FileMapTest, SlidingForwardReadsOnlyTheNewPart)
{
    std::vector<char> content = pattern(20000, 6);
    fill(content);
    file_map* map = map_file(fd, (int64_t)content.size(), 4096, 0);
    map_ptr(map, 0, 100);
    std::vector<char> changed(content);
    for (size_t i = 3072; i < 8192; i++)
        changed[i] = (char)~changed[i];
    // pwrite leaves the descriptor's position where the map put it.
    ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), (ssize_t)changed.size());
    char* p = map_ptr(map, 3072, 2000);
    EXPECT_EQ(map->window_start, 3072);
    EXPECT_EQ(map->window_len, 4096);
    EXPECT_EQ(memcmp(p, content.data() + 3072, 1024), 0); // kept from the old window
    EXPECT_EQ(memcmp(p + 1024, changed.data() + 4096, 976), 0); // read anew
    EXPECT_EQ(release_file_map(map), 0);
}

// Sliding forward keeps the overlap and reads only the new part; random
// jumps (backwards too) always give the file's bytes.
TEST_F(FileMapTest, SlidingAndJumping)
{
    std::vector<char> content = pattern(300000, 2);
    fill(content);
    file_map* map = map_file(fd, (int64_t)content.size(), 16384, 700);
    int64_t offset = 0;
    while (offset < (int64_t)content.size()) {
        int32_t len = (int32_t)std::min<int64_t>(700, (int64_t)content.size() - offset);
        char* p = map_ptr(map, offset, len);
        ASSERT_EQ(memcmp(p, content.data() + offset, len), 0) << offset;
        offset += 511;
    }
    uint32_t x = 7;
    for (int i = 0; i < 500; i++) {
        x = x * 1103515245 + 12345;
        int64_t off = (x >> 8) % content.size();
        int32_t len = (int32_t)std::min<int64_t>(1 + (x >> 4) % 40000, (int64_t)content.size() - off);
        char* p = map_ptr(map, off, len);
        ASSERT_EQ(memcmp(p, content.data() + off, len), 0) << off << " " << len;
    }
    EXPECT_LE(map->buffer_size, 40000 + 1024 + 1024);
    EXPECT_EQ(release_file_map(map), 0);
}

// A request larger than the default window near the end of the file: the
// window is rounded up to 1 KiB but never past the end, so an intact file
// reports no read error.
TEST_F(FileMapTest, WindowNeverPassesTheEndOfTheFile)
{
    std::vector<char> content = pattern(33000, 3);
    fill(content);
    file_map* map = map_file(fd, (int64_t)content.size(), 16384, 0);
    char* p = map_ptr(map, 1000, 32000);
    EXPECT_EQ(memcmp(p, content.data() + 1000, 32000), 0);
    EXPECT_EQ(map->window_start, 0);
    EXPECT_EQ(map->window_len, 33000);
    p = map_ptr(map, 32990, 10);
    EXPECT_EQ(memcmp(p, content.data() + 32990, 10), 0);
    EXPECT_EQ(release_file_map(map), 0);
}

// A file that shrank after it was mapped: the missing part reads as zeros
// and the map reports ENODATA.
TEST_F(FileMapTest, ShrunkFileReadsZeros)
{
    std::vector<char> content = pattern(5000, 4);
    fill(content);
    file_map* map = map_file(fd, 10000, 65536, 0);
    char* p = map_ptr(map, 4000, 3000);
    EXPECT_EQ(memcmp(p, content.data() + 4000, 1000), 0);
    EXPECT_EQ(std::vector<char>(p + 1000, p + 3000), std::vector<char>(2000, 0));
    EXPECT_EQ(release_file_map(map), ENODATA);
}

// A read error is kept as the map's status, the bytes read as zeros.
TEST_F(FileMapTest, ReadErrorIsKept)
{
    int dir_fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    file_map* map = map_file(dir_fd, 4096, 4096, 0);
    char* p = map_ptr(map, 0, 100);
    EXPECT_EQ(std::vector<char>(p, p + 100), std::vector<char>(100, 0));
    EXPECT_EQ(release_file_map(map), EISDIR);
    close(dir_fd);
}

TEST_F(FileMapTest, NegativeLengthIsFatal)
{
    fill(pattern(100, 5));
    EXPECT_EXIT(
        {
            file_map* map = map_file(fd, 100, 1024, 0);
            map_ptr(map, 0, -1);
        },
        ::testing::ExitedWithCode(11), "^invalid len passed to map_ptr: -1\n");
}

TEST_F(FileMapTest, SeekFailureIsFatal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EXIT(
        {
            file_map* map = map_file(fds[0], 5000, 1024, 0);
            map_ptr(map, 2048, 10);
        },
        ::testing::ExitedWithCode(11), "^zelbo: lseek returned -1, not 2048: Illegal seek \\(29\\)\n");
    close(fds[0]);
    close(fds[1]);
}

} // namespace

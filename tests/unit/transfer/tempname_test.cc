/*
 * Checks the temporary names make_temp_name writes into a caller's MAXPATHLEN buffer for a given
 * destination. With a last argument of 0 it yields a template ending in .XXXXXX; with 1 it yields
 * a numbered name that no existing file has. It returns 1 on success, or 0 with the buffer left as
 * an empty string. The directory comes from the global temp_dir when that is set, otherwise from
 * the destination, so the fixture resets the shared state before each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "support/unit_support.h"
#include "transfer/tempname.h"

namespace {

class TempNameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_option_settings();
        reset_temp_name_state();
    }
    void TearDown() override { reset_option_settings(); }
};

TEST_F(TempNameTest, TemplatesBesideTheDestinationAndInTheTempDir)
{
    static char tdir[] = "/var/tmp/t";
    // Beside the destination the name gains a leading dot; in temp_dir the destination's directory
    // is dropped and no dot is added, so .hidden keeps its own.
    const struct {
        const char* temp_dir;
        const char* name;
        const char* result;
    } cases[] = {
        { nullptr, "file", ".file.XXXXXX" },
        { nullptr, "dir/sub/file.txt", "dir/sub/.file.txt.XXXXXX" },
        { nullptr, "dir/.hidden", "dir/.hidden.XXXXXX" }, // its own dot dropped
        { nullptr, "name.", ".name.XXXXXX" }, // one trailing dot dropped
        { tdir, "dir/file", "/var/tmp/t/file.XXXXXX" },
        { tdir, ".hidden", "/var/tmp/t/.hidden.XXXXXX" },
    };
    for (const auto& c : cases) {
        temp_dir = (char*)c.temp_dir;
        char buf[MAXPATHLEN];
        ASSERT_EQ(make_temp_name(buf, c.name, 0), 1) << c.name;
        EXPECT_STREQ(buf, c.result) << c.name;
    }
}

TEST_F(TempNameTest, LongNamesAreCutTo246Bytes)
{
    std::string name(300, 'a');
    char buf[MAXPATHLEN];
    ASSERT_EQ(make_temp_name(buf, name.c_str(), 0), 1);
    // Dot, 246 bytes and the seven-byte suffix make 254 bytes.
    EXPECT_EQ(std::string(buf), "." + std::string(246, 'a') + ".XXXXXX");
}

TEST_F(TempNameTest, ACutNeverSplitsAMultiByteCharacter)
{
    // 245 ASCII bytes then two-byte characters: the cut after byte 246 would
    // land inside one.
    std::string name(245, 'b');
    for (int i = 0; i < 10; i++)
        name += "\xc3\xa9";
    char buf[MAXPATHLEN];
    ASSERT_EQ(make_temp_name(buf, name.c_str(), 0), 1);
    // Byte 246 would be the lone lead byte 0xC3, so the cut moves back to 245.
    EXPECT_EQ(std::string(buf), "." + std::string(245, 'b') + ".XXXXXX");
}

TEST_F(TempNameTest, TooLongADirectoryFails)
{
    std::string name(4090, 'd');
    name += "/f";
    char buf[MAXPATHLEN];
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_temp_name(buf, name.c_str(), 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The template would need 4090 + 2 + 1 + 7 = 4100 bytes.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(err, "temporary filename too long: " + name + "\n");
}

TEST_F(TempNameTest, UniqueNamesSkipExistingFiles)
{
    char dir[] = "/tmp/zelbo-tempname-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string name = std::string(dir) + "/f";
    char first[MAXPATHLEN], second[MAXPATHLEN];
    ASSERT_EQ(make_temp_name(first, name.c_str(), 1), 1);
    // The numbers tried start at the process id (or at 0 for an id that
    // would not fit in six digits).
    long start = (long)getpid() + 100 < 1000000 ? (long)getpid() : 0;
    // A process id of 999899 is used as it is, while 999900 gives 0.
    EXPECT_EQ(std::string(first), std::string(dir) + "/.f." + std::to_string(start));
    // O_EXCL makes this fail if the call had created the file rather than only chosen its name.
    int fd = open(first, O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(make_temp_name(second, name.c_str(), 1), 1);
    EXPECT_EQ(std::string(second), std::string(dir) + "/.f." + std::to_string(start + 1));
    // With all 100 numbers taken there is no name.
    for (long k = start + 1; k < start + 100; k++) {
        // With the first file already at start, these 99 fill the range up to start + 99.
        std::string taken = std::string(dir) + "/.f." + std::to_string(k);
        close(open(taken.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    EXPECT_EQ(make_temp_name(second, name.c_str(), 1), 0);
    EXPECT_STREQ(second, "");
    remove_tree(dir);
}

} // namespace

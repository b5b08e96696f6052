/*
 * Exercises the text, time and number helpers of the runtime layer, mostly by running tables of
 * inputs against expected results. Several helpers read settings globals such as modify_window,
 * checksum_len and number_separator, so a case assigns the global before it calls the helper.
 * Cases that touch process-wide state, such as the alarm handler, the interval timer or the TZ
 * variable, put it back so that later cases are not affected. Some results point into the caller's
 * text or into reused buffers, and the checks cover how long such a pointer stays valid.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

namespace {

// Written by the signal handler and read by the test, hence volatile and the one integer type the
// C standard lets a handler assign.
volatile sig_atomic_t alarms_seen;

void count_alarm(int)
{
    alarms_seen = alarms_seen + 1;
}

double monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST(SleepMs, ResumesAfterASignal)
{
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = count_alarm; // no SA_RESTART: the signal cuts the sleep short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    // In an itimerval the repeat interval comes first and the first expiry second. Both are 10000
    // microseconds, so several signals arrive within a 60 ms sleep. The zeroed value disarms the
    // timer.
    struct itimerval every_10ms = { { 0, 10000 }, { 0, 10000 } }, off = {};
    alarms_seen = 0;

    double start = monotonic_ms();
    setitimer(ITIMER_REAL, &every_10ms, nullptr);
    EXPECT_EQ(sleep_ms(60), 1);
    // The timer has to stop before the old handler returns: the default action of SIGALRM ends the
    // process.
    setitimer(ITIMER_REAL, &off, nullptr);
    double elapsed = monotonic_ms() - start;
    sigaction(SIGALRM, &old_sa, nullptr);

    EXPECT_GE(alarms_seen, 1);
    // A sleep that gave up at the first signal would last about 10 ms, so reaching 60 shows that
    // the remaining time was slept as well.
    EXPECT_GE(elapsed, 60.0);
    EXPECT_EQ(sleep_ms(0), 1);
}

// Lets a case switch the process's time zone, then puts back the TZ value found at the start, or
// removes the variable if there was none.
class LocalTime : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The text is copied because a later setenv may invalidate the pointer from getenv. The
        // separate flag tells an unset TZ from an empty one.
        if (tz)
            old_tz_ = tz;
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* zone)
    {
        setenv("TZ", zone, 1);
        // The C library keeps its own parsed copy of the zone, so it is told to read TZ again
        // after each change.
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(LocalTime, FormatTimestamp)
{
    use_zone("UTC0");
    EXPECT_STREQ(format_timestamp(0), "1970/01/01 00:00:00");
    EXPECT_STREQ(format_timestamp(1234567890), "2009/02/13 23:31:30");
    EXPECT_STREQ(format_timestamp((time_t)4102444800LL), "2100/01/01 00:00:00"); // past 2038
    // POSIX zone strings count hours west of Greenwich, so -2 means two hours ahead of UTC and
    // time 0 reads as 02:00.
    use_zone("XYZ-2");
    EXPECT_STREQ(format_timestamp(0), "1970/01/01 02:00:00");
}

TEST(TimeOfDay, IsTheWallClock)
{
    int64_t sec = -1, usec = -1;
    // Reading the clock on both sides brackets the result, so the check holds even if a second
    // boundary passes in between.
    time_t before = time(nullptr);
    time_of_day(&sec, &usec);
    time_t after = time(nullptr);
    EXPECT_GE(sec, (int64_t)before);
    EXPECT_LE(sec, (int64_t)after);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
}

TEST(CompareMtime, ModifyWindow)
{
    // Times no more than the window apart compare as equal: with a window of 2, 100 against 102
    // gives 0, but 100 against 103 gives -1. The sign follows the first time, and swapping the two
    // flips it.
    const struct {
        int64_t t1, t2;
        int window;
        int expected;
    } cases[] = {
        { 100, 101, 0, -1 },
        { 100, 101, 1, 0 },
        { 100, 103, 2, -1 },
        { 100, 102, 2, 0 },
        { 101, 100, 0, 1 },
        { 103, 100, 2, 1 },
        { 102, 100, 2, 0 },
        { 100, 100, 0, 0 },
        { 100, 100, 5, 0 },
        { 100, 200, -1, 0 }, // a window that does not move t forward: equal
        { INT64_MAX - 1, INT64_MAX, 5, 0 }, // t + w overflows: equal
        { INT64_MAX, INT64_MAX - 10, 5, 1 },
        { 5000000000LL, 5000000003LL, 2, -1 }, // 64-bit times
        { 5000000003LL, 5000000000LL, 0, 1 },
        { -100, 100, 0, -1 },
    };
    for (const auto& c : cases) {
        modify_window = c.window;
        EXPECT_EQ(compare_mtime((time_t)c.t1, (time_t)c.t2), c.expected)
            << c.t1 << " vs " << c.t2 << " window " << c.window;
    }
    reset_option_settings();
}

TEST(FilenameSuffix, SignificantSuffix)
{
    // Backup endings are passed over for the suffix to their left, so x.c.orig gives .c, while
    // foo.bak has nothing further left and gives an empty suffix. The match is case-sensitive, as
    // foo.BAK shows, and leading dots do not start a suffix.
    const struct {
        const char* name;
        const char* suffix;
    } cases[] = {
        { "foo.tar.gz", ".gz" },
        { "x.c.orig", ".c" },
        { "notes.txt~", ".txt" },
        { "file.c.~3~", ".c" },
        { "lib.so.6", ".so" },
        { ".bashrc", "" },
        { "foo.bak~", ".bak" },
        { "foo.bak", "" },
        { "foo.old", "" },
        { "archive.tar.bak", ".tar" },
        { "foo.BAK", ".BAK" },
        { "foo.", "." },
        { "plain", "" },
        { "..hidden.c", ".c" },
        { "v.1.2", ".1" }, // numeric suffixes yield leftwards, down to the last one found
        { "a.b.12", ".b" },
        { "~", "" },
        { "", "" },
    };
    for (const auto& c : cases) {
        // Starts out invalid so that the helper has to store a length even when it finds no
        // suffix; -1 would make the string constructor below throw.
        int len = -1;
        const char* s = filename_suffix(c.name, (int)strlen(c.name), &len);
        // The suffix is a pointer into the name with its length.
        EXPECT_EQ(std::string(s, len), c.suffix) << c.name;
        EXPECT_EQ(len, (int)strlen(c.suffix)) << c.name;
    }
}

TEST(NameDistance, FixedPointEditCost)
{
    // The cost has 16 fraction bits: whole edits sit above them and byte differences below.
    // Replacing c (99) by d (100) costs 65536 + 1 = 65537. Against an empty name, each byte costs
    // one unit plus its own value.
    const uint32_t unit = 65536;
    EXPECT_EQ(name_distance("abc", 3, "abc", 3), 0u);
    EXPECT_EQ(name_distance("abc", 3, "abd", 3), 65537u);
    EXPECT_EQ(name_distance("", 0, "ab", 2), 2 * unit + 97 + 98);
    EXPECT_EQ(name_distance("ab", 2, "", 0), 2 * unit + 97 + 98);
    EXPECT_EQ(name_distance("", 0, "", 0), 0u);
    // Bytes are unsigned: a high byte weighs more, not less.
    EXPECT_EQ(name_distance("", 0, "\xff", 1), unit + 255);
    // The integer part counts the edits.
    EXPECT_EQ(name_distance("kitten", 6, "sitting", 7) >> 16, 3u);
    // The shift drops the byte weights and leaves the edit count, here one inserted character.
    EXPECT_EQ(name_distance("report.txt", 10, "report2.txt", 11) >> 16, 1u);

    // A text longer than a path buffer still gets a full row.
    std::string long_name(5000, 'q');
    // One q matches and the other 4999 are insertions. With text on both sides these cost a bare
    // unit, without the byte value added in the empty-name cases.
    EXPECT_EQ(name_distance("q", 1, long_name.data(), 5000), 4999 * unit);
}

TEST(SumAsHex, FollowsChecksumLength)
{
    const unsigned char digest[16]
        = { 0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xff };
    checksum_len = 16;
    EXPECT_STREQ(sum_as_hex(digest), "0001abcdef102030405060708090a0ff");
    // The length comes from the global rather than an argument: two bytes give four hex digits and
    // the rest of the digest is ignored.
    checksum_len = 2;
    EXPECT_STREQ(sum_as_hex(digest), "0001");
    reset_protocol_state();
}

TEST(FormatBigInt, GroupingAndUnits)
{
    // Zero means that no separator has been chosen yet; the calls below fill it in, which the last
    // check of this case confirms.
    number_separator = 0;
    // Level 0 gives plain digits, 1 groups them, 2 scales by 1000 and 3 by 1024. At level 3, 1152
    // / 1024 = 1.125 prints as 1.13K, while 1000 is below one unit and is only grouped. T is the
    // largest unit, so 1LL << 50 stays at 1024.00T. INT64_MIN is covered because its magnitude
    // does not fit in a positive int64_t.
    const struct {
        int64_t num;
        int level;
        const char* fraction;
        const char* expected;
    } cases[] = {
        // clang-format off
        { -1234567, 1, nullptr, "-1,234,567" },
        { 1536, 3, nullptr, "1.50K" },
        { 1152, 3, nullptr, "1.13K" },
        { 999, 2, nullptr, "999" },
        { 0, 0, nullptr, "0" },
        { 0, 1, nullptr, "0" },
        { 1000, 3, nullptr, "1,000" },
        { 1000, 2, nullptr, "1.00K" },
        { -1000, 2, nullptr, "-1.00K" },
        { -2048, 3, nullptr, "-2.00K" },
        { 1500000, 2, nullptr, "1.50M" },
        { 3LL << 30, 3, nullptr, "3.00G" },
        { 1LL << 40, 3, nullptr, "1.00T" },
        { 1LL << 50, 3, nullptr, "1024.00T" },
        { 1234567, 0, nullptr, "1234567" },
        { 123, 1, nullptr, "123" },
        { 1234, 1, nullptr, "1,234" },
        { 123456, 1, nullptr, "123,456" },
        { INT64_MIN, 0, nullptr, "-9223372036854775808" },
        { INT64_MIN, 1, nullptr, "-9,223,372,036,854,775,808" },
        { INT64_MAX, 1, nullptr, "9,223,372,036,854,775,807" },
        { 12, 1, ".5", "12.5" },
        { 12345, 1, ".67", "12,345.67" },
        { 12345, 2, ".67", "12.35K" }, // the fraction is not used with units
        // clang-format on
    };
    for (const auto& c : cases)
        EXPECT_STREQ(format_big_int(c.num, c.level, c.fraction), c.expected) << c.num << " level " << c.level;
    EXPECT_EQ(number_separator, ',');
}

TEST(FormatBigInt, FourRotatingBuffers)
{
    const char* r1 = format_big_int(1, 0, nullptr);
    const char* r2 = format_big_int(2, 0, nullptr);
    const char* r3 = format_big_int(3, 0, nullptr);
    const char* r4 = format_big_int(4, 0, nullptr);
    EXPECT_STREQ(r1, "1");
    EXPECT_STREQ(r2, "2");
    EXPECT_STREQ(r3, "3");
    EXPECT_STREQ(r4, "4");
    // The fifth call takes the first buffer again, so r1 now reads 5 while r2 is intact. A caller
    // can hold at most four results at once.
    format_big_int(5, 0, nullptr);
    EXPECT_STREQ(r1, "5");
    EXPECT_STREQ(r2, "2");
    EXPECT_STREQ(format_num_plain(-42), "-42");
}

TEST(FormatBigDouble, FractionKeptOnTheDigitPath)
{
    // The digits field sets the decimals only when the number is written out in full; with a unit
    // the result has two decimals, so 1536.25 at level 3 gives 1.50K. The integer part is still
    // grouped at level 1.
    const struct {
        double x;
        int level;
        int digits;
        const char* expected;
    } cases[] = {
        { 12345.67, 1, 2, "12,345.67" },
        { 12345.67, 0, 2, "12345.67" },
        { 999.5, 1, 1, "999.5" },
        { -12345.5, 1, 1, "-12,345.5" },
        { 1234.0, 1, 0, "1,234" },
        { 1536.25, 3, 2, "1.50K" },
        { 2500000.0, 2, 2, "2.50M" },
        { 0.125, 1, 3, "0.125" },
    };
    for (const auto& c : cases)
        EXPECT_STREQ(format_big_double(c.x, c.level, c.digits), c.expected) << c.x << " level " << c.level;
}

TEST(ModeString, TypeAndSpecialBits)
{
    // A special bit takes over the execute position of its triplet: lower case when execute is
    // also set, upper case when it is not. So 04755 gives rws for the owner, but 04644 gives rwS.
    const struct {
        mode_t mode;
        const char* expected;
    } cases[] = {
        { S_IFDIR | 04755, "drwsr-xr-x" },
        { S_IFREG | 01644, "-rw-r--r-T" },
        { S_IFREG | 04644, "-rwSr--r--" },
        { S_IFDIR | 02750, "drwxr-s---" },
        { S_IFREG | 02640, "-rw-r-S---" },
        { S_IFDIR | 01777, "drwxrwxrwt" },
        { S_IFLNK | 0777, "lrwxrwxrwx" },
        { S_IFIFO | 0600, "prw-------" },
        { S_IFCHR | 0620, "crw--w----" },
        { S_IFBLK | 0660, "brw-rw----" },
        { S_IFSOCK | 0755, "srwxr-xr-x" },
        { S_IFREG | 0, "----------" },
        { S_IFREG | 07777, "-rwsrwsrwt" },
    };
    for (const auto& c : cases) {
        char buf[11];
        // The buffer holds one type character, nine permission characters and the NUL. The filler
        // makes a missing terminator visible.
        memset(buf, 'X', sizeof buf);
        mode_string(buf, c.mode);
        EXPECT_STREQ(buf, c.expected) << std::oct << c.mode;
    }
}

TEST(CharHelpers, NoLocale)
{
    for (int c = 0; c < 256; c++) {
        // Where char is signed, bytes from 128 up turn negative here. The helpers must still treat
        // them as unsigned: byte 200 has to come back from to_lower_char as 200, not -56.
        char ch = (char)c;
        EXPECT_EQ(is_digit_char(&ch), c >= '0' && c <= '9') << c;
        EXPECT_EQ(is_upper_char(ch), c >= 'A' && c <= 'Z') << c;
        EXPECT_EQ(is_print_char(ch), c >= 0x20 && c <= 0x7e) << c;
        EXPECT_EQ(to_lower_char(ch), c >= 'A' && c <= 'Z' ? c + 32 : c) << c;
    }
    struct dirent d = {};
    strcpy(d.d_name, "entry");
    EXPECT_STREQ(dirent_name(&d), "entry");
}

TEST(Strlcpy, BoundedAndTerminated)
{
    char buf[8];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(strlcpy(buf, "abc", sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");
    // The result is the full source length, so 10 against a size of 8 tells the caller that the
    // text was cut to seven characters and a NUL. With size 0 nothing is written.
    EXPECT_EQ(strlcpy(buf, "0123456789", sizeof buf), 10u);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(strlcpy(buf, "zz", 0), 2u);
    EXPECT_STREQ(buf, "0123456");

    strlcpy(buf, "ab", sizeof buf);
    EXPECT_EQ(strlcat(buf, "cd", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");
    // Returns the length it tried to build, 4 + 6 = 10, although only three of the new characters
    // fit.
    EXPECT_EQ(strlcat(buf, "efghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    // A destination without a NUL inside size is left alone.
    char full[4] = { 'w', 'x', 'y', 'z' };
    // With no NUL in the four bytes, the size itself counts as the old length: 4 + 3 = 7.
    EXPECT_EQ(strlcat(full, "abc", sizeof full), 7u);
    EXPECT_EQ(memcmp(full, "wxyz", 4), 0);
}

} // namespace

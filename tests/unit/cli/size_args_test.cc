/*
 * Checks how size texts such as "1.5k" or "1k+1" become byte counts, and when the parser replaces
 * the argument's text. One table drives most of it: text and default unit go in, then the result
 * and the text afterwards are compared. The argument is passed by address, so a changed pointer
 * shows that the parser put a new text in its place.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/size_args.h"

namespace {

struct size_case {
    const char* text;
    char unit;
    int64_t size; // expected result; -1 for invalid
    const char* after; // the argument text afterwards
};

// With unit 'b', 1.5kb is 1.5 * 1000 and is rewritten as "1500", while 1.5k is 1.5 * 1024 = 1536
// and keeps its text. 8589934591g is 2^63 - 2^30 and still fits; one g more would be 2^63.
const size_case size_cases[] = {
    { "100", 'b', 100, "100" },
    { "100k", 'b', 102400, "100k" },
    { "100kb", 'b', 100000, "100000" },
    { "100KiB", 'b', 102400, "100KiB" },
    { "1.5k", 'b', 1536, "1.5k" },
    { "1.5kb", 'b', 1500, "1500" },
    { "1.5m", 'b', 1572864, "1.5m" },
    { "2GiB", 'b', 2147483648LL, "2GiB" },
    { "2g", 'b', 2147483648LL, "2g" },
    { "3GB", 'b', 3000000000LL, "3000000000" },
    { "1k+1", 'b', 1025, "1025" },
    { "1k-1", 'b', 1023, "1023" },
    { "10b", 'b', 10, "10b" },
    { "10bb", 'b', 10, "10" },
    { "0", 'b', 0, "0" },
    { "0kb", 'b', 0, "0kb" }, // a size of 0 is not rewritten
    { "1-1", 'b', 0, "1-1" },
    { ".5k", 'b', 512, ".5k" },
    { "10x", 'b', -1, "10x" },
    { "10kx", 'b', -1, "10kx" },
    { "10k+2", 'b', -1, "10k+2" },
    { "10ki", 'b', -1, "10ki" },
    { "1e5", 'b', -1, "1e5" },
    { " 5", 'b', -1, " 5" },
    { "-5", 'b', -1, "-5" },
    // No digits at all: no size, not 0.
    { "k", 'b', -1, "k" },
    { "kb", 'b', -1, "kb" },
    { "", 'b', -1, "" },
    { ".", 'b', -1, "." },
    { ".k", 'b', -1, ".k" },
    { "+1", 'b', -1, "+1" },
    { "M", 'K', -1, "M" },
    { "5.", 'b', 5, "5." },
    // Too large for a signed 64-bit integer: invalid, not a wrapped value.
    { "8589934592g", 'b', -1, "8589934592g" },
    { "9223372036854775808", 'b', -1, "9223372036854775808" },
    { "99999999999999999999999g", 'b', -1, "99999999999999999999999g" },
    { "8589934591g", 'b', 9223372035781033984LL, "8589934591g" },
    // bwlimit: kibibytes by default, never rewritten.
    { "100", 'K', 102400, "100" },
    { "100kb", 'K', 100000, "100kb" },
    { "1m+1", 'K', 1048577, "1m+1" },
    { "300b", 'K', 300, "300b" },
};

} // namespace

TEST(SizeArgs, Table)
{
    for (const size_case& c : size_cases) {
        std::string text = c.text;
        char* arg = text.data();
        int64_t size = parse_size_arg(&arg, c.unit);
        if (c.size < 0) {
            EXPECT_LT(size, 0) << c.text;
        } else {
            EXPECT_EQ(size, c.size) << c.text << " unit " << c.unit;
        }
        EXPECT_STREQ(arg, c.after) << c.text;
        // Only a replacement text is freed; the original buffer belongs to the string.
        if (arg != text.data())
            free(arg);
        if (strcmp(c.text, c.after) == 0) {
            EXPECT_EQ(arg, text.data()) << c.text << ": text replaced although unchanged";
        }
    }
}

TEST(SizeArgs, LeadingMinusIsNegative)
{
    std::string text = "-1";
    char* arg = text.data();
    EXPECT_LT(parse_size_arg(&arg, 'b'), 0);
    text = "-2k";
    // Assigning to the string may move its buffer, so the pointer is taken again.
    arg = text.data();
    EXPECT_LT(parse_size_arg(&arg, 'K'), 0);
}

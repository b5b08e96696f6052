/*
 * Pins down a printf-like formatter that differs from the C library in many places. Tables of
 * formats and values pass through run(), which returns both the result and the text; cases that
 * depend on buffer size or argument width call bounded_snprintf directly. The result is the length
 * of the full output without the terminator, even when the buffer holds less, and -1 for an
 * invalid format or a length beyond INT_MAX.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "runtime/format.h"

namespace {

// On failure text stays empty and ret alone carries the outcome.
struct formatted {
    int ret;
    std::string text;
};

// Goes through a non-literal format so that the tables can hold formats the
// compiler would refuse (invalid letters, mixed numbering).
formatted run(const char* format, ...)
{
    char buf[512];
    // Bytes the formatter skips show up as X in the compared text instead of passing for zeros.
    memset(buf, 'X', sizeof buf);
    va_list ap;
    va_start(ap, format);
    int ret = bounded_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return { ret, ret < 0 ? std::string() : std::string(buf) };
}

// The value travels through the variable arguments as an int, so a format in this table must not
// ask for a wider type.
struct int_case {
    const char* format;
    int value;
    const char* expected;
};

// Several rows differ from the C library on purpose: # adds no prefix, h and hh do not narrow the
// value, and %c ignores its width. In the %08.4d row the precision needs 2 zeros and the width
// leaves 4 blanks; the larger number, 4, is filled with zeros, giving 000042.
TEST(BoundedFormat, IntegerConversions)
{
    const int_case cases[] = {
        { "%d", 42, "42" },
        { "%i", -7, "-7" },
        { "%5d", 42, "   42" },
        { "%-5d|", 42, "42   |" },
        { "%-05d|", 42, "42   |" },
        { "%05d", -42, "-0042" },
        { "%+d", 5, "+5" },
        { "% d", 5, " 5" },
        { "%+d", -5, "-5" },
        { "%.4d", 42, "0042" },
        { "%8.4d", 42, "    0042" },
        { "%08.4d", 42, "000042" }, // zero flag: the larger of the two paddings
        { "%.0d", 0, "0" },
        { "%d", 0, "0" },
        { "%d", INT_MIN, "-2147483648" },
        { "%u", -1, "4294967295" },
        { "%+u", 5, "5" },
        { "%x", 255, "ff" },
        { "%#x", 255, "ff" },
        { "%X", 0xbeef, "BEEF" },
        { "%x", -1, "ffffffff" },
        { "%o", 8, "10" },
        { "%#o", 8, "10" },
        { "%hhd", 300, "300" },
        { "%hd", 70000, "70000" },
        { "%hu", 70000, "70000" },
        { "%c", 'A', "A" },
        { "%5c", 'A', "A" },
        { "%-5c|", 'A', "A|" },
        { "%Id", 12, "12" },
        { "100%5% %d", 3, "100% 3" },
    };
    for (const auto& c : cases) {
        formatted r = run(c.format, c.value);
        EXPECT_EQ(r.text, c.expected) << c.format;
        // The terminator is not part of the result.
        EXPECT_EQ(r.ret, (int)strlen(c.expected)) << c.format;
    }
}

struct string_case {
    const char* format;
    const char* value;
    const char* expected;
};

TEST(BoundedFormat, StringConversions)
{
    const string_case cases[] = {
        { "%s", "abc", "abc" },
        { "[%5s]", "abc", "[  abc]" },
        { "[%-5s]", "abc", "[abc  ]" },
        { "%.2s", "abc", "ab" },
        { "[%.0s]", "abc", "[]" },
        { "%s", nullptr, "(NULL)" },
        { "%.3s", nullptr, "(NU" },
        { "[%8.3s]", nullptr, "[     (NU]" },
        { "%s", "", "" },
        { "plain text", "unused", "plain text" },
    };
    for (const auto& c : cases) {
        formatted r = run(c.format, c.value);
        EXPECT_EQ(r.text, c.expected) << c.format;
        EXPECT_EQ(r.ret, (int)strlen(c.expected)) << c.format;
    }
}

struct float_case {
    const char* format;
    double value;
    const char* expected;
};

// The e, g, E and a letters print in fixed point like f, with six decimals by default and at most
// nine: %.12f of a third stops after nine. Rounding can carry into the whole part, so 9.96 with
// one decimal becomes 10.0. Case matters for special values: %F gives NAN, %f gives inf.
TEST(BoundedFormat, FloatsAreFixedPointWithOwnRounding)
{
    const float_case cases[] = {
        { "%5.2f", 3.14159, " 3.14" },
        { "%e", 1234.5, "1234.500000" },
        { "%g", 1234.5, "1234.500000" },
        { "%E", 0.25, "0.250000" },
        { "%a", 1.5, "1.500000" },
        { "%.12f", 1.0 / 3, "0.333333333" },
        { "%.2f", 0.999, "1.00" },
        { "%.0f", 2.5, "3" },
        { "%.0f", 0.4, "0" },
        { "%.2f", 1.125, "1.13" }, // half-way rounds up, unlike the C library
        { "%f", 0.0, "0.000000" },
        { "%f", -1.5, "-1.500000" },
        { "%08.2f", -3.14159, "-0003.14" },
        { "[%-8.2f]", 3.14159, "[3.14    ]" },
        { "[%8.2f]", -3.14159, "[   -3.14]" },
        { "%+.1f", 2.0, "+2.0" },
        { "% .1f", 2.0, " 2.0" },
        { "%.9f", 0.1, "0.100000000" },
        { "%.1f", 4294967296.5, "4294967296.5" },
        { "%f", 1e15, "1000000000000000.000000" },
        { "%.3f", 123456789012.25, "123456789012.250" },
        { "%.1f", 9.96, "10.0" },
        { "%f", INFINITY, "inf" },
        { "%f", -INFINITY, "-inf" },
        { "%F", NAN, "NAN" },
        { "[%5f]", INFINITY, "[  inf]" },
    };
    for (const auto& c : cases) {
        formatted r = run(c.format, c.value);
        EXPECT_EQ(r.text, c.expected) << c.format << " of " << c.value;
        EXPECT_EQ(r.ret, (int)strlen(c.expected)) << c.format;
    }
}

TEST(BoundedFormat, LongDoubleIsReadAsLongDouble)
{
    char buf[64];
    long double value = 2.5L;
    // If the value were read as a plain double, the %d after it could pick up the wrong argument
    // and the 7 would be lost.
    EXPECT_EQ(bounded_snprintf(buf, sizeof buf, "%Lf|%d", value, 7), 10);
    EXPECT_STREQ(buf, "2.500000|7");
}

TEST(BoundedFormat, LengthModifiersReadTheirOwnWidth)
{
    char buf[128];
    long big = 0x123456789L;
    // The number needs more than 32 bits, and the 7 after it shows that the next argument is still
    // read from the right place.
    bounded_snprintf(buf, sizeof buf, "%ld %d", big, 7);
    EXPECT_STREQ(buf, "4886718345 7");
    // The expected texts from here on assume that long and size_t have 64 bits.
    bounded_snprintf(buf, sizeof buf, "%ld", LONG_MIN);
    EXPECT_STREQ(buf, "-9223372036854775808");
    bounded_snprintf(buf, sizeof buf, "%lu", ULONG_MAX);
    EXPECT_STREQ(buf, "18446744073709551615");
    bounded_snprintf(buf, sizeof buf, "%lx", 0x123456789abcdef0UL);
    EXPECT_STREQ(buf, "123456789abcdef0");
    bounded_snprintf(buf, sizeof buf, "%zu", SIZE_MAX);
    EXPECT_STREQ(buf, "18446744073709551615");
    bounded_snprintf(buf, sizeof buf, "%zd", (ssize_t)-5000000000L);
    EXPECT_STREQ(buf, "-5000000000");
    bounded_snprintf(buf, sizeof buf, "%zx", (size_t)0xfedcba9876543210UL);
    EXPECT_STREQ(buf, "fedcba9876543210");
    EXPECT_EQ(bounded_snprintf(buf, sizeof buf, "%llu", (unsigned long long)UINT64_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    bounded_snprintf(buf, sizeof buf, "%lld", (long long)INT64_MIN);
    EXPECT_STREQ(buf, "-9223372036854775808");
    // 64 bits are 21 groups of three and one bit left over, hence a 1 followed by 21 sevens.
    bounded_snprintf(buf, sizeof buf, "%llo", (unsigned long long)UINT64_MAX);
    EXPECT_STREQ(buf, "1777777777777777777777");
    bounded_snprintf(buf, sizeof buf, "%llX", 0xABCDEF0123456789ULL);
    EXPECT_STREQ(buf, "ABCDEF0123456789");
}

// A count stored by %n must fill its target exactly, no more and no less. The targets start with
// all bits set or at -1, so bytes left unwritten would spoil the small count.
TEST(BoundedFormat, CountStoresTheWidthOfItsTarget)
{
    char buf[32];
    int plain = -1;
    bounded_snprintf(buf, sizeof buf, "abc%n", &plain);
    EXPECT_EQ(plain, 3);

    // The second member lies right behind the target: a store wider than one byte would change its
    // -1.
    struct {
        signed char c;
        signed char after;
    } narrow = { -1, -1 };
    bounded_snprintf(buf, sizeof buf, "abcd%hhn", &narrow.c);
    EXPECT_EQ(narrow.c, 4);
    EXPECT_EQ(narrow.after, -1);

    struct {
        short s;
        short after;
    } half = { -1, -1 };
    bounded_snprintf(buf, sizeof buf, "ab%hn", &half.s);
    EXPECT_EQ(half.s, 2);
    EXPECT_EQ(half.after, -1);

    long wide = -1;
    bounded_snprintf(buf, sizeof buf, "abcde%ln", &wide);
    EXPECT_EQ(wide, 5);
    long long wider = -1;
    bounded_snprintf(buf, sizeof buf, "a%lln", &wider);
    EXPECT_EQ(wider, 1);
    size_t sized = SIZE_MAX;
    bounded_snprintf(buf, sizeof buf, "%s%zn", "xyz", &sized);
    EXPECT_EQ(sized, 3u);

    // The count is of the full output, also past the end of the buffer.
    int far = 0;
    bounded_snprintf(buf, 4, "%s%n", "0123456789", &far);
    // Three characters fit into the 4 bytes given, yet the count is the full 10.
    EXPECT_EQ(far, 10);
}

TEST(BoundedFormat, TruncatesButReportsTheFullLength)
{
    char buf[10];
    // The 10 bytes take 9 characters and the terminator, while the result still counts all 11.
    EXPECT_EQ(bounded_snprintf(buf, sizeof buf, "%s", "abcdefghijk"), 11);
    EXPECT_STREQ(buf, "abcdefghi");

    // Size 0 with a null buffer just measures: "hello-12" has 8 characters.
    EXPECT_EQ(bounded_snprintf(nullptr, 0, "%s-%d", "hello", 12), 8);

    char one[1] = { 'X' };
    EXPECT_EQ(bounded_snprintf(one, 1, "abc"), 3);
    // A single byte leaves room for the terminator and nothing else.
    EXPECT_EQ(one[0], '\0');
}

// Each way of producing output (text, padding, zeros, decimals, literal characters) is cut at
// several sizes. The unary plus turns the lambdas into function pointers of one type, which the
// braced list needs.
TEST(BoundedFormat, NeverWritesPastTheSize)
{
    const char* text = "a fairly long piece of text for this buffer";
    // Each call formats something longer than the largest size tried.
    auto calls = {
        +[](char* b, size_t n, const char* t) { return bounded_snprintf(b, n, "%s", t); },
        +[](char* b, size_t n, const char* t) { return bounded_snprintf(b, n, "%-50s", t); },
        +[](char* b, size_t n, const char*) { return bounded_snprintf(b, n, "%40s", "x"); },
        +[](char* b, size_t n, const char*) { return bounded_snprintf(b, n, "%040d", -5); },
        +[](char* b, size_t n, const char*) { return bounded_snprintf(b, n, "%.30d", 5); },
        +[](char* b, size_t n, const char*) { return bounded_snprintf(b, n, "%40.9f", 1.5); },
        +[](char* b, size_t n, const char* t) { return bounded_snprintf(b, n, "0123456789abcdef%s", t); },
    };
    int which = 0;
    for (auto call : calls) {
        for (size_t size : { size_t(0), size_t(1), size_t(5), size_t(16) }) {
            // Larger than the largest size tried, so there are bytes behind the limit that can be
            // watched.
            char buf[64];
            memset(buf, 'X', sizeof buf);
            EXPECT_GT(call(buf, size, text), 16) << which;
            for (size_t i = size; i < sizeof buf; i++)
                ASSERT_EQ(buf[i], 'X') << "call " << which << " size " << size << " byte " << i;
            // With size 0 nothing is written, not even a terminator, so strlen would have no end
            // to find.
            if (size > 0) {
                // The output is cut as late as possible: all but one byte hold text.
                EXPECT_EQ(strlen(buf), size - 1) << which;
            }
        }
        which++;
    }
}

// A number before $ picks the argument, and one argument may be used several times. Width and
// precision can be numbered too: in %1$*2$d argument 2 is the width 5, so 42 gets 3 blanks in
// front.
TEST(BoundedFormat, PositionalArguments)
{
    EXPECT_EQ(run("%2$s %1$s", "a", "b").text, "b a");
    EXPECT_EQ(run("%1$s %s", "a").text, "a a");
    EXPECT_EQ(run("%3$s%1$s%2$s", "x", "y", "z").text, "zxy");
    EXPECT_EQ(run("%1$-4d|%1$04d", 7).text, "7   |0007");
    EXPECT_EQ(run("%1$*2$d", 42, 5).text, "   42");
    EXPECT_EQ(run("%2$.*1$f", 2, 3.14159).text, "3.14");
    // Here the number stands where a precision would, but it picks argument 2, the 9.
    EXPECT_EQ(run("%1$s %.2$d", "a", 9).text, "a 9");
    // A number no conversion uses takes an int from the list.
    EXPECT_EQ(run("%1$s %3$d", "x", 0, 9).text, "x 9");
    // "%%" takes no argument number, in either numbering.
    EXPECT_EQ(run("%1$d%%", 5).text, "5%");
    EXPECT_EQ(run("%% %1$d", 5).text, "% 5");
    EXPECT_EQ(run("%d %% %d", 1, 2).text, "1 % 2");
}

TEST(BoundedFormat, StarWidthAndPrecision)
{
    char buf[64];
    bounded_snprintf(buf, sizeof buf, "[%*d]", 5, 42);
    EXPECT_STREQ(buf, "[   42]");
    bounded_snprintf(buf, sizeof buf, "[%*d]", -5, 42); // no padding, no left justification
    EXPECT_STREQ(buf, "[42]");
    bounded_snprintf(buf, sizeof buf, "[%-*d]", 5, 42);
    EXPECT_STREQ(buf, "[42   ]");
    bounded_snprintf(buf, sizeof buf, "%.*s", 2, "abc");
    EXPECT_STREQ(buf, "ab");
    // A negative precision counts as none given.
    bounded_snprintf(buf, sizeof buf, "%.*d", -1, 42);
    EXPECT_STREQ(buf, "42");
    // Width 8, precision 3, the value and then the string are taken in this order; 2.000 has 5
    // characters and gets 3 blanks.
    bounded_snprintf(buf, sizeof buf, "%*.*f|%s", 8, 3, 2.0, "end");
    EXPECT_STREQ(buf, "   2.000|end");
}

// A rejected format gives -1 and leaves an empty string, even where text such as abc came before
// the bad part.
TEST(BoundedFormat, InvalidFormatsFail)
{
    const char* formats[] = {
        "%q", "%j", "%jd", "%td", "%C", "%S", "%m", "%k", "abc%",
        "%s %1$s", // "$" after the first conversion without positional numbering
        "%0$s", // argument number 0
        "%.1$s", // "$" in the precision before positional numbering
        "%1$s %.0$s", // precision-"$" with number 0
        "%1$*d", // "*" in positional mode without its number
        "%1$*2d", // ... without its "$"
        "%1$d %1$s", // one number, two types
        "%3000000000$d", // no argument table of that size can be allocated
        "%1$d %*1$s", // a "*" width and a string share one number
    };
    for (const char* f : formats) {
        char buf[32];
        strcpy(buf, "untouched");
        // The same three ints go to each format, including those with %s, so a format has to be
        // refused before an int is used as a string pointer.
        EXPECT_EQ(bounded_snprintf(buf, sizeof buf, f, 1, 2, 3), -1) << f;
        EXPECT_STREQ(buf, "") << f;
    }
}

TEST(BoundedFormat, WidthAndPrecisionDigitsSaturate)
{
    char buf[16];
    // 3000000000 does not fit an int: it saturates to INT_MAX instead of
    // wrapping to a negative width.
    EXPECT_EQ(run("%3000000000d", 1).ret, INT_MAX);
    EXPECT_EQ(run("%99999999999999999999d", 1).ret, INT_MAX);
    EXPECT_EQ(run("%.3000000000d", 1).ret, INT_MAX);
    // For floats the limit of nine decimals applies however large the precision is.
    EXPECT_EQ(run("%.3000000000f", 1.5).text, "1.500000000");
    // For strings the precision is just an upper limit, so the text comes out whole.
    EXPECT_EQ(run("%.3000000000s", "abc").text, "abc");

    int n = bounded_snprintf(buf, sizeof buf, "%*d", INT_MAX, 1);
    EXPECT_EQ(n, INT_MAX);
    // The padding is counted up to INT_MAX, but the buffer keeps 15 blanks and the terminator.
    EXPECT_STREQ(buf, "               ");
}

// A length above INT_MAX does not fit the int result, so the call fails instead of wrapping. One
// character more is enough: the x before a field of width INT_MAX, or the ! after INT_MAX digits.
TEST(BoundedFormat, ResultsBeyondIntMaxFail)
{
    EXPECT_EQ(run("%*d%d", INT_MAX, 1, 2).ret, -1);
    EXPECT_EQ(run("x%*s", INT_MAX, "a").ret, -1);
    EXPECT_EQ(run("%3000000000d%3000000000d", 1, 2).ret, -1);
    EXPECT_EQ(run("%.3000000000d!", 1).ret, -1);
}

// The address is printed in lower-case hex with no prefix, and a null pointer as a plain 0.
TEST(BoundedFormat, PointersPrintBareHex)
{
    char buf[32];
    bounded_snprintf(buf, sizeof buf, "%p", (void*)0x1234abcd);
    EXPECT_STREQ(buf, "1234abcd");
    bounded_snprintf(buf, sizeof buf, "%p", (void*)nullptr);
    EXPECT_STREQ(buf, "0");
}

} // namespace

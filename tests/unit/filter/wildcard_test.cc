#include "filter/wildcard.h"

#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct core_case {
    const char* pattern;
    const char* text;
    int result;
};

// Result codes of the core matcher on whole strings.
const core_case core_cases[] = {
    { "*", "abc", 1 }, { "*", "a/b", 0 }, { "**", "a/b", 1 }, { "a*", "a", 1 }, { "a*", "abc", 1 },
    { "a*/c", "ab/c", 1 }, { "a*/c", "a/b/c", -2 }, { "a**c", "a/b/c", 1 }, { "?", "/", 0 }, { "?", "x", 1 },
    { "??", "x", -1 }, { "[!a]", "b", 1 }, { "[!a]", "/", 0 }, { "[!a]", "a", 0 }, { "[^a]", "b", 1 },
    { "[^a]", "a", 0 }, { "[/]", "/", 0 }, { "[]a]", "]", 1 }, { "[]a]", "a", 1 }, { "[]a]", "b", 0 },
    { "[!]a]", "b", 1 }, { "[!]a]", "]", 0 }, { "[a-]", "a", 1 }, { "[a-]", "-", 1 }, { "[a-]", "b", 0 },
    { "[-a]", "-", 1 }, { "[a-c]", "b", 1 }, { "[a-c]", "d", 0 }, { "[Z-\\]]", "]", 1 },
    { "[Z-\\]]", "\\", 1 }, { "[a-\\]]", "]", 0 }, // an empty range
    { "[\\]]", "]", 1 }, { "[[:digit:]x]", "7", 1 }, { "[[:digit:]x]", "x", 1 }, { "[[:digit:]x]", "y", 0 },
    { "[[:bogus:]]", "a", -1 }, { "[[:alpha]", "[", 1 }, { "[[:alpha]", ":", 1 }, { "[[:alpha]", "h", 1 },
    { "[[:alpha]", "b", 0 }, { "[[:]", "[", 1 },
    { "[[:]]", "[", -1 }, // the set is "[" and ":", then a literal "]"
    { "[[:]]", "[]", 1 }, { "[[:digit:]-z]", "-", 1 }, // a class cannot start a range
    { "[[:digit:]-z]", "q", 0 }, { "[a-c-e]", "-", 1 }, // a range end cannot start another range
    { "[a-c-e]", "d", 0 }, { "[abc", "a", -1 }, { "[a\\", "a", -1 }, { "a\\*", "a*", 1 }, { "a\\*", "ab", 0 },
    { "ab\\", "ab", -1 }, // the text ends before the backslash's pair
    { "ab\\", "abc", 0 }, // a lone backslash at the end never matches
    { "", "", 1 }, { "", "a", 0 }, { "a", "", -1 }, { "*", "", 1 }, { "*a", "", -1 }, { "**/foo", "foo", -1 },
    { "**/foo", "a/b/foo", 1 }, { "*/*/x", "a/b/y", -2 }, { "*.c", "dir/x.c", -2 }, { "x*y*z", "x/y", -2 },
    { "**a*/b", "xa/c/b", -1 }, // every alignment tried, the text ran out
};

TEST(WildcardCore, ResultCodes)
{
    for (const core_case& c : core_cases) {
        EXPECT_EQ(wildcard_match_core(c.pattern, c.text, nullptr), c.result)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.result == 1) << c.pattern << " " << c.text;
    }
}

struct class_case {
    const char* cls;
    const char* members;
    const char* non_members;
};

// Each class by its C-locale bytes, whatever locale the process runs in.
TEST(WildcardCore, CharacterClassesAreCLocaleByteTests)
{
    const class_case cases[] = {
        { "alnum", "aZ09", "_ -\xe9" },
        { "alpha", "azAZ", "0_\xc4" },
        { "blank", " \t", "\n\rx" },
        { "cntrl", "\x01\x1f\x7f\n", " a\x80" },
        { "digit", "059", "a/\xb2" },
        { "graph", "!~a0", " \x7f\xa0" },
        { "lower", "az", "AZ0\xe9" },
        { "print", " ~a", "\x7f\x1f\xa0" },
        { "punct", "!.~_", "a0 \xbf" },
        { "space", " \t\n\v\f\r", "a\x85\xa0" },
        { "upper", "AZ", "az\xc9" },
        { "xdigit", "09afAF", "gG" },
    };
    const char* saved = setlocale(LC_CTYPE, nullptr);
    std::string saved_locale = saved ? saved : "C";
    setlocale(LC_CTYPE, "C.UTF-8");
    for (const class_case& c : cases) {
        std::string pattern = std::string("[[:") + c.cls + ":]]";
        for (const char* m = c.members; *m; m++)
            EXPECT_TRUE(wildcard_match(pattern.c_str(), std::string(1, *m).c_str()))
                << c.cls << " " << (int)*m;
        for (const char* m = c.non_members; *m; m++)
            EXPECT_FALSE(wildcard_match(pattern.c_str(), std::string(1, *m).c_str()))
                << c.cls << " " << (int)*m;
    }
    setlocale(LC_CTYPE, saved_locale.c_str());
}

TEST(WildcardCore, TextInPieces)
{
    const char* more[] = { "", "c", nullptr };
    EXPECT_EQ(wildcard_match_core("abc", "ab", more), 1);
    EXPECT_EQ(literal_match_pieces("abc", "ab", more), 1);
    EXPECT_EQ(literal_match_pieces("abcd", "ab", more), 0);
    EXPECT_EQ(literal_match_pieces("ab", "ab", more), 0);
    const char* slash[] = { "/", "b", nullptr };
    EXPECT_EQ(wildcard_match_core("a*b", "a", slash), -2);
    EXPECT_EQ(wildcard_match_core("a**b", "a", slash), 1);
    EXPECT_EQ(wildcard_match_core("a?b", "a", slash), 0);
}

TEST(WildcardCore, NocaseFoldsOnlyTheText)
{
    EXPECT_TRUE(wildcard_match_nocase("*.jpg", "PHOTO.JPG"));
    EXPECT_FALSE(wildcard_match_nocase("*.JPG", "photo.jpg"));
    EXPECT_FALSE(wildcard_match_nocase("*.JPG", "PHOTO.JPG"));
    EXPECT_TRUE(wildcard_match_nocase("[a-c]x", "Bx"));
    EXPECT_FALSE(wildcard_match("*.jpg", "PHOTO.JPG")); // the folding ends with the call
}

TEST(WildcardPath, TailElements)
{
    const char* xyz[] = { "x/y/z", nullptr };
    const char* const* a = xyz;
    EXPECT_STREQ(tail_path_elements(&a, 2), "y/z");
    const char* yz[] = { "y/z", nullptr };
    a = yz;
    EXPECT_STREQ(tail_path_elements(&a, 2), "y/z");
    const char* z[] = { "z", nullptr };
    a = z;
    EXPECT_EQ(tail_path_elements(&a, 2), nullptr);
    // The selection may start inside an earlier piece.
    const char* pieces[] = { "top/dir", "/", "name", nullptr };
    a = pieces;
    EXPECT_STREQ(tail_path_elements(&a, 2), "dir");
    EXPECT_STREQ(a[0], "/");
}

struct path_case {
    const char* pattern;
    const char* text;
    int where;
    bool wild;
    bool literal;
};

TEST(WildcardPath, Selection)
{
    const path_case cases[] = {
        { "b/c", "a/b/c", -1, true, false }, { "c", "a/b/c", -1, true, false },
        { "b/c", "a/b/c", 0, false, false }, { "b/c", "a/b/c", 2, true, true },
        { "y/z", "z", 2, false, false }, { "a/b/c", "a/b/c", 0, true, true },
        { "*/c", "a/b/c", -1, true, false }, { "b*", "a/b/c", -1, false, false },
        { "**/c", "a/b/c", -1, true, false },
        { "[", "a/b", -1, false, false }, // -1 at the first attempt: no retries
    };
    for (const path_case& c : cases) {
        const char* pieces[] = { c.text, nullptr };
        EXPECT_EQ(wildcard_match_path(c.pattern, pieces, c.where), c.wild) << c.pattern << " " << c.where;
        if (c.where >= 0) {
            EXPECT_EQ(literal_match_path(c.pattern, pieces, c.where), c.literal)
                << c.pattern << " " << c.where;
        }
    }
}

// Pattern and text pairs that make the plain recursive matcher retry the same
// pattern suffix at the same text position over and over. With remembered
// results each retry point is evaluated once per text position, so the
// number of steps stays within (star groups) x (text length + 1) plus one per
// suffix retry, by construction.
TEST(WildcardSafety, BacktrackingIsBounded)
{
    struct pathological {
        std::string pattern;
        std::string text;
        int where;
    };
    std::string run(3000, 'a');
    const pathological cases[] = {
        { "**a*b", run + "/", 0 },
        { "**a*a*a*a*b", run + "/", 0 },
        { "a**a*a?*c", std::string(1500, 'a') + "/x", -1 },
    };
    for (const pathological& c : cases) {
        const char* pieces[] = { c.text.c_str(), nullptr };
        size_t groups = 0;
        for (size_t i = 0; i < c.pattern.size(); i++)
            groups += c.pattern[i] == '*' && (i + 1 == c.pattern.size() || c.pattern[i + 1] != '*');
        uint64_t bound = groups * (c.text.size() + 1) + c.text.size() + 1;

        uint64_t before = wildcard_match_steps;
        EXPECT_FALSE(wildcard_match_path(c.pattern.c_str(), pieces, c.where));
        EXPECT_LE(wildcard_match_steps - before, bound) << c.pattern;

        // The same pair without the memo: the bound is not a trivial one.
        wildcard_memo_disabled = 1;
        before = wildcard_match_steps;
        EXPECT_FALSE(wildcard_match_path(c.pattern.c_str(), pieces, c.where));
        EXPECT_GT(wildcard_match_steps - before, 20 * bound) << c.pattern;
        wildcard_memo_disabled = 0;
    }
}

// The remembered results never change an answer: random small patterns and
// texts give the same code with and without the memo.
TEST(WildcardSafety, MemoGivesThePlainMatchersResults)
{
    std::mt19937 rng(12345);
    const char pat_alphabet[] = "ab/*?[]!-\\";
    const char text_alphabet[] = "ab/";
    for (int round = 0; round < 20000; round++) {
        std::string p, t;
        int pl = (int)(rng() % 9), tl = (int)(rng() % 9);
        for (int i = 0; i < pl; i++)
            p += pat_alphabet[rng() % (sizeof pat_alphabet - 1)];
        for (int i = 0; i < tl; i++)
            t += text_alphabet[rng() % (sizeof text_alphabet - 1)];
        int with_memo = wildcard_match_core(p.c_str(), t.c_str(), nullptr);
        const char* pieces[] = { t.c_str(), nullptr };
        bool path_memo = wildcard_match_path(p.c_str(), pieces, -1);
        wildcard_memo_disabled = 1;
        int plain = wildcard_match_core(p.c_str(), t.c_str(), nullptr);
        bool path_plain = wildcard_match_path(p.c_str(), pieces, -1);
        wildcard_memo_disabled = 0;
        ASSERT_EQ(with_memo, plain) << "pattern '" << p << "' text '" << t << "'";
        ASSERT_EQ(path_memo, path_plain) << "pattern '" << p << "' text '" << t << "'";
    }
}

} // namespace

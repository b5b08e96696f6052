/*
 * Checks how chmod texts are parsed into a linked list of rules and how those rules change a mode.
 * A parse appends to the caller's list and returns the first rule it added, and applying starts at
 * whichever rule is passed in. The fixture owns the list and pins startup_umask to 022, because
 * texts without a u, g, o or a depend on it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "filelist/chmod.h"
#include "runtime/log.h"

namespace {

class ChmodRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_umask = startup_umask;
        startup_umask = 022;
    }
    void TearDown() override
    {
        free_chmod_rules(list);
        startup_umask = saved_umask;
    }
    // Frees the rules of the previous text first, so a table loop can call this repeatedly and the
    // list holds one text at a time.
    mode_t apply(const char* text, mode_t mode)
    {
        free_chmod_rules(list);
        list = nullptr;
        chmod_rule* first = parse_chmod_spec(text, &list);
        EXPECT_NE(first, nullptr) << text;
        return apply_chmod_rules(mode, first);
    }
    chmod_rule* list = nullptr;
    mode_t saved_umask = 022;
};

struct apply_case {
    const char* text;
    mode_t before;
    mode_t after;
};

TEST_F(ChmodRules, AppliesTexts)
{
    // Clauses apply left to right. For the directory 0755 in the first row, g+s gives 02755, ug+w
    // gives 02775, the F clause is skipped and +X adds nothing new. The umask shows in "+w", where
    // 0444 becomes 0644 and not 0666.
    const apply_case cases[] = {
        { "Dg+s,ug+w,Fo-w,+X", S_IFDIR | 0755, S_IFDIR | 02775 },
        { "Dg+s,ug+w,Fo-w,+X", S_IFREG | 0644, S_IFREG | 0664 },
        { "Dg+s,ug+w,Fo-w,+X", S_IFREG | 0755, S_IFREG | 0775 },
        { "644", S_IFREG | 06755, S_IFREG | 0644 },
        { "644", S_IFDIR | 0700, S_IFDIR | 0644 },
        { "7777", S_IFREG | 0, S_IFREG | 07777 },
        { "u=rwx", S_IFREG | 04000, S_IFREG | 04700 },
        { "u=rwx", S_IFREG | 04644, S_IFREG | 04744 },
        { "u=rwxs", S_IFREG | 0644, S_IFREG | 04744 },
        { "+r", S_IFREG | 0, S_IFREG | 0444 },
        { "+w", S_IFREG | 0444, S_IFREG | 0644 },
        { "a+x", S_IFREG | 0600, S_IFREG | 0711 },
        { "go-rwx", S_IFREG | 0777, S_IFREG | 0700 },
        { "=r", S_IFREG | 0777, S_IFREG | 0444 },
        { "o+t", S_IFDIR | 0777, S_IFDIR | 01777 },
        { "g+s", S_IFDIR | 0755, S_IFDIR | 02755 },
        { "+s", S_IFREG | 0755, S_IFREG | 04755 },
        { "u-s", S_IFREG | 06755, S_IFREG | 02755 },
        { "F600,D700", S_IFDIR | 0755, S_IFDIR | 0700 },
        { "F600,D700", S_IFREG | 0755, S_IFREG | 0600 },
        { "Fa+X", S_IFREG | 0644, S_IFREG | 0644 },
        { "a+X", S_IFDIR | 0600, S_IFDIR | 0711 },
        { "ug=rw,o=", S_IFREG | 0777, S_IFREG | 0660 },
    };
    for (const apply_case& c : cases)
        EXPECT_EQ(apply(c.text, c.before), c.after) << c.text << " on 0" << std::oct << c.before;
}

TEST_F(ChmodRules, RefusesBadTexts)
{
    // "u+rw,g" starts with a valid clause, so a parser that appended clauses as it went would
    // leave half a text in the list.
    const char* bad[] = { "", "a+x,", ",a+x", "u +x", "DF+x", "FD+x", "8", "644x", "17777", "u+q",
        "u", "u+r-w", "a7", "u+rw,g", "+r=", "0778" };
    for (const char* text : bad) {
        chmod_rule* before = list;
        EXPECT_EQ(parse_chmod_spec(text, &list), nullptr) << text;
        EXPECT_EQ(list, before) << text;
    }
}

TEST_F(ChmodRules, AppendsToTheListAndReturnsTheFirstNewRule)
{
    chmod_rule* first = parse_chmod_spec("u+x", &list);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, list);
    chmod_rule* second = parse_chmod_spec("o-r,g+w", &list);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(list->next, second);
    ASSERT_NE(second->next, nullptr);
    EXPECT_EQ(second->next->next, nullptr);
    // Applying from the second rule applies only the later text.
    EXPECT_EQ(apply_chmod_rules(S_IFREG | 0644, second), S_IFREG | 0660);
    // The whole list goes 0644, 0744 after u+x, 0740 after o-r and 0760 after g+w.
    EXPECT_EQ(apply_chmod_rules(S_IFREG | 0644, list), S_IFREG | 0760);
}

TEST_F(ChmodRules, MasksFollowTheOperator)
{
    // A rule keeps the bits in and_mask and then sets those in or_mask: "o=rx" clears 07 and sets
    // 05. An octal text has and_mask 0, yet the file type bits must survive it, as AppliesTexts
    // expects.
    struct mask_case {
        const char* text;
        int and_mask, or_mask;
        uint8_t flags;
    };
    const mask_case cases[] = {
        { "u+x", 07777, 0100, 0 },
        { "g-w", 07757, 0, 0 },
        { "o=rx", 07777 - 07, 05, 0 },
        { "Du=rwxs", 07777 - 0700 - 04000, 04700, CHMOD_DIRS_ONLY },
        { "+X", 07777, 0111, CHMOD_COND_X },
        { "F755", 0, 0755, CHMOD_FILES_ONLY },
    };
    for (const mask_case& c : cases) {
        free_chmod_rules(list);
        list = nullptr;
        chmod_rule* r = parse_chmod_spec(c.text, &list);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_EQ(r->and_mask, c.and_mask) << c.text;
        EXPECT_EQ(r->or_mask, c.or_mask) << c.text;
        EXPECT_EQ(r->flags, c.flags) << c.text;
    }
}

} // namespace

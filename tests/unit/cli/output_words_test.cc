/*
 * Checks how word lists such as "stats2,name0" become output levels and how those levels turn back
 * into an option string. The word tables and level arrays are globals, so every test goes through
 * a fixture that clears them before and after it. A typical test applies user words, verbosity
 * steps or a limit, then reads the arrays or the words' priorities. Lists that end the program,
 * through help or an unknown word, run in a child process whose exit status and output are
 * compared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cli/output_words.h"
#include "support/unit_support.h"

namespace {

// Clears on both sides because a PRIO_USER or PRIO_LIMIT left behind by one test would block
// lower-priority settings in the next.
struct OutputWords : ::testing::Test {
    void SetUp() override { clear_output_levels(); }
    void TearDown() override { clear_output_levels(); }
};

// The option string comes back heap-allocated and owned by the caller, so it is copied and then
// freed. Null, meaning there is nothing to send, becomes "(none)", and freeing null is harmless.
std::string option_text(output_word* words, int16_t* levels, int where)
{
    char* text = make_output_option(words, levels, where);
    std::string s = text ? text : "(none)";
    free(text);
    return s;
}

// Walks the table up to the entry with a null name. That terminator carries the option name in its
// help field.
void check_table(output_word* words, int count, const char* option)
{
    std::set<std::string> names;
    int j;
    for (j = 0; words[j].name; j++) {
        // The flag doubles as the index into the level array, so table order must match the
        // numbering of the flags.
        EXPECT_EQ(words[j].flag, j) << words[j].name;
        EXPECT_EQ(words[j].namelen, strlen(words[j].name)) << words[j].name;
        EXPECT_NE(words[j].where, 0) << words[j].name;
        EXPECT_TRUE(words[j].help && *words[j].help) << words[j].name;
        EXPECT_TRUE(names.insert(words[j].name).second) << "duplicate " << words[j].name;
    }
    // After the loop j is both the number of named words and the index of the terminator, which
    // the next check reads.
    EXPECT_EQ(j, count);
    EXPECT_STREQ(words[j].help, option);
}

} // namespace

TEST_F(OutputWords, TablesAreConsistent)
{
    check_table(info_words, COUNT_INFO, "--info");
    check_table(debug_words, COUNT_DEBUG, "--debug");
}

TEST_F(OutputWords, WordsWithLevels)
{
    // Trailing digits give the level, and naming a word raises its priority even when the level is
    // 0.
    apply_output_words(info_words, info_levels, "stats2,name0", PRIO_USER);
    EXPECT_EQ(info_levels[INFO_STATS], 2);
    EXPECT_EQ(info_levels[INFO_NAME], 0);
    EXPECT_EQ(info_words[INFO_NAME].priority, PRIO_USER);
    EXPECT_EQ(info_words[INFO_COPY].priority, PRIO_DEFAULT);

    // A level above the maximum is clamped rather than rejected, so 5 is stored as 4.
    apply_output_words(debug_words, debug_levels, "all5", PRIO_USER);
    for (int j = 0; j < COUNT_DEBUG; j++)
        EXPECT_EQ(debug_levels[j], 4) << debug_words[j].name;

    // Case does not matter; digits alone mean every word; "none" ignores digits.
    apply_output_words(info_words, info_levels, "Flist,MiSc3", PRIO_USER);
    // A word without digits gets level 1.
    EXPECT_EQ(info_levels[INFO_FLIST], 1);
    EXPECT_EQ(info_levels[INFO_MISC], 3);
    apply_output_words(info_words, info_levels, "2", PRIO_USER);
    for (int j = 0; j < COUNT_INFO; j++)
        EXPECT_EQ(info_levels[j], 2);
    // Items apply from left to right, so skip is raised after none has silenced everything. Its
    // digits are too large for a 32-bit int and must still end at the maximum.
    apply_output_words(info_words, info_levels, "none3,skip99999999999999", PRIO_USER);
    for (int j = 0; j < COUNT_INFO; j++)
        EXPECT_EQ(info_levels[j], j == INFO_SKIP ? MAX_OUT_LEVEL : 0) << info_words[j].name;
    // An empty item between commas is every word at level 1.
    apply_output_words(info_words, info_levels, "stats3,,", PRIO_USER);
    // The 3 set by the first item is overwritten, since a later item of equal priority wins.
    EXPECT_EQ(info_levels[INFO_STATS], 1);
    EXPECT_EQ(info_levels[INFO_BACKUP], 1);
}

TEST_F(OutputWords, VerbosityNeverOverridesUserWords)
{
    apply_output_words(info_words, info_levels, "NONE", PRIO_USER);
    set_verbosity_words(3, PRIO_DEFAULT);
    for (int j = 0; j < COUNT_INFO; j++)
        EXPECT_EQ(info_levels[j], 0) << info_words[j].name;
    // The debug words were not named: the steps apply.
    EXPECT_EQ(debug_levels[DEBUG_BIND], 1);
    // Steps accumulate: step 2 sets CONNECT to 1 and step 3 raises it to 2.
    EXPECT_EQ(debug_levels[DEBUG_CONNECT], 2);
}

TEST_F(OutputWords, VerbositySteps)
{
    set_verbosity_words(2, PRIO_DEFAULT);
    EXPECT_EQ(info_levels[INFO_COPY], 1);
    // MISC gets 1 from step 1 and 2 from step 2, while COPY appears only in step 1 and keeps its
    // 1.
    EXPECT_EQ(info_levels[INFO_MISC], 2);
    EXPECT_EQ(info_levels[INFO_NAME], 2);
    EXPECT_EQ(info_levels[INFO_SKIP], 1);
    // PROGRESS belongs to no step, so verbosity alone leaves it at 0.
    EXPECT_EQ(info_levels[INFO_PROGRESS], 0);
    EXPECT_EQ(debug_levels[DEBUG_DELTASUM], 1);
    EXPECT_EQ(debug_levels[DEBUG_ACL], 0);

    clear_output_levels();
    set_verbosity_words(9, PRIO_DEFAULT); // anything above 5 is step 5
    // DELTASUM rises by one in each of steps 2 to 5, which gives 4. HASH first appears in step 5,
    // and IO in none.
    EXPECT_EQ(debug_levels[DEBUG_DELTASUM], 4);
    EXPECT_EQ(debug_levels[DEBUG_FLIST], 4);
    EXPECT_EQ(debug_levels[DEBUG_HASH], 1);
    EXPECT_EQ(debug_levels[DEBUG_IO], 0);
}

TEST_F(OutputWords, LimitCapsEveryWord)
{
    apply_output_words(info_words, info_levels, "all4", PRIO_USER);
    apply_output_words(debug_words, debug_levels, "all4", PRIO_USER);
    // Each word is cut to what step 1 would give it: STATS falls from 4 to 1, but BACKUP, which
    // starts at step 2, falls to 0. No debug word belongs to step 1, so all of them drop to 0.
    limit_verbosity_words(1);
    EXPECT_EQ(info_levels[INFO_STATS], 1);
    EXPECT_EQ(info_levels[INFO_NAME], 1);
    EXPECT_EQ(info_levels[INFO_BACKUP], 0);
    EXPECT_EQ(info_levels[INFO_PROGRESS], 0);
    for (int j = 0; j < COUNT_DEBUG; j++)
        EXPECT_EQ(debug_levels[j], 0) << debug_words[j].name;
    // The capped words now carry the cap's priority: the user cannot raise them.
    EXPECT_EQ(info_words[INFO_NAME].priority, PRIO_LIMIT);
    apply_output_words(info_words, info_levels, "name4", PRIO_USER);
    EXPECT_EQ(info_levels[INFO_NAME], 1);

    // A maximum above 5 changes nothing.
    clear_output_levels();
    // IO is in no verbosity step, so a limit that took effect would cut it to 0.
    apply_output_words(debug_words, debug_levels, "io4", PRIO_USER);
    limit_verbosity_words(6);
    EXPECT_EQ(debug_levels[DEBUG_IO], 4);
}

TEST_F(OutputWords, InvertTwiceRestores)
{
    apply_output_words(info_words, info_levels, "stats3,name", PRIO_USER);
    // Inverting negates the levels, so NAME goes from 1 to -1 and fails any test for level 1 or
    // more, yet its value can be recovered.
    invert_output_levels();
    EXPECT_EQ(info_levels[INFO_STATS], -3);
    EXPECT_FALSE(INFO_GTE(NAME, 1));
    invert_output_levels();
    EXPECT_EQ(info_levels[INFO_STATS], 3);
    EXPECT_TRUE(INFO_GTE(NAME, 1));
}

TEST_F(OutputWords, OptionForTheServer)
{
    // The mask describes the far side: on a push the server receives, on a pull it sends.
    const int push = WHERE_SERVER | WHERE_RECEIVER, pull = WHERE_SERVER | WHERE_SENDER;

    set_verbosity_words(1, PRIO_DEFAULT);
    // Levels that come from verbosity alone keep the default priority and are not put in the
    // option.
    EXPECT_EQ(option_text(info_words, info_levels, push), "(none)");

    clear_output_levels();
    apply_output_words(info_words, info_levels, "progress2", PRIO_USER);
    EXPECT_EQ(option_text(info_words, info_levels, pull), "(none)");

    clear_output_levels();
    apply_output_words(info_words, info_levels, "skip", PRIO_USER);
    // Names are written in upper case whatever the user typed, and level 1 is written without a
    // digit.
    EXPECT_EQ(option_text(info_words, info_levels, push), "--info=SKIP");

    clear_output_levels();
    apply_output_words(info_words, info_levels, "ALL2", PRIO_USER);
    EXPECT_EQ(option_text(info_words, info_levels, push), "--info=ALL2");
    // Builds on the ALL2 state above. NAME0 has to be spelled out, because otherwise ALL2 would
    // set it to 2 on the server.
    apply_output_words(info_words, info_levels, "name0,stats3", PRIO_USER);
    EXPECT_EQ(option_text(info_words, info_levels, push), "--info=ALL2,NAME0,STATS3");

    clear_output_levels();
    apply_output_words(info_words, info_levels, "none", PRIO_USER);
    EXPECT_EQ(option_text(info_words, info_levels, push), "--info=NONE");
    apply_output_words(debug_words, debug_levels, "all", PRIO_USER);
    EXPECT_EQ(option_text(debug_words, debug_levels, WHERE_SERVER), "--debug=ALL");

    // A word left at the default priority prevents the abbreviation.
    clear_output_levels();
    set_verbosity_words(1, PRIO_DEFAULT);
    // COPY and others stay at the default priority, so ALL2 would wrongly raise words the user
    // never named.
    apply_output_words(info_words, info_levels, "backup2,del2,misc2,mount2,name2,skip2,stats2", PRIO_USER);
    EXPECT_EQ(
        option_text(info_words, info_levels, push), "--info=BACKUP2,DEL2,MISC2,MOUNT2,NAME2,SKIP2,STATS2");
}

TEST_F(OutputWords, UnknownWordEndsWithUsageError)
{
    child_result r
        = run_in_child([] { apply_output_words(debug_words, debug_levels, "flist2,bogus3", PRIO_USER); }, 99);
    EXPECT_EQ(r.exit_status, 1);
    // The digits are stripped before the word is reported, so bogus3 appears as bogus. Only the
    // first line is compared; with no newline, find returns npos, adding 1 wraps to 0, and the
    // empty substring fails the check.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Unknown --debug item: \"bogus\"\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(OutputWords, InfoHelpListing)
{
    child_result r = run_in_child([] { apply_output_words(info_words, info_levels, "HELP", PRIO_USER); }, 99);
    EXPECT_EQ(r.exit_status, 0);
    // The listing is compared in full, so changing an info word, its help text or its verbosity
    // step means changing this text too.
    EXPECT_EQ(r.out,
        "Use OPT or OPT1 for level 1 output, OPT2 for level 2, etc.; OPT0 silences.\n"
        "\n"
        "BACKUP     Mention files backed up\n"
        "COPY       Mention files copied locally on the receiving side\n"
        "DEL        Mention deletions on the receiving side\n"
        "FLIST      Mention file-list receiving/sending (levels 1-2)\n"
        "MISC       Mention miscellaneous information (levels 1-2)\n"
        "MOUNT      Mention mounts that were found or skipped\n"
        "NAME       Mention 1) updated file/dir names, 2) unchanged names\n"
        "PROGRESS   Mention 1) per-file progress or 2) total transfer progress\n"
        "REMOVE     Mention files removed on the sending side\n"
        "SKIP       Mention files that are skipped due to options used\n"
        "STATS      Mention statistics at end of run (levels 1-3)\n"
        "SYMSAFE    Mention symlinks that are unsafe\n"
        "\n"
        "ALL        Set all --info options (e.g. all4)\n"
        "NONE       Silence all --info options (same as all0)\n"
        "HELP       Output this help message\n"
        "\n"
        "Options added for each increase in verbose level:\n"
        "1) COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE\n"
        "2) BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP\n");
}

TEST_F(OutputWords, DebugHelpListingSteps)
{
    child_result r
        = run_in_child([] { apply_output_words(debug_words, debug_levels, "help", PRIO_USER); }, 99);
    EXPECT_EQ(r.exit_status, 0);
    // Only the end of the listing is compared. It starts at step 2 because step 1 adds no debug
    // words.
    const char* tail
        = "ALL        Set all --debug options (e.g. all4)\n"
          "NONE       Silence all --debug options (same as all0)\n"
          "HELP       Output this help message\n"
          "\n"
          "Options added for each increase in verbose level:\n"
          "2) BIND,CONNECT,CMD,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV\n"
          "3) ACL,BACKUP,CONNECT2,DEL2,DELTASUM2,EXIT,FILTER2,FLIST2,FUZZY,GENR,OWN,RECV,SEND,TIME\n"
          "4) CMD2,DEL3,DELTASUM3,EXIT2,FLIST3,ICONV2,OWN2,PROTO,TIME2\n"
          "5) CHDIR,DELTASUM4,FLIST4,FUZZY2,HASH,HLINK\n";
    // Must stop the test on failure: with shorter output the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GE(r.out.size(), strlen(tail));
    EXPECT_EQ(r.out.substr(r.out.size() - strlen(tail)), tail);
    // The leading newline ties the match to the start of a line, so OWN cannot match inside a
    // longer name.
    EXPECT_NE(r.out.find("\nOWN        Debug ownership changes in users & groups (levels 1-2)\n"),
        std::string::npos);
}

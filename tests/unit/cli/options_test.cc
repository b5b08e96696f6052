/*
 * Feeds whole command lines to parse_arguments and compares the global settings, the words left
 * over, the error buffer or the way the process ends with expected values. The Options fixture
 * resets the parser, the globals and the filter lists around each test, and the table loops repeat
 * that reset by hand so that one row cannot colour the next. A parse that succeeds returns 1; one
 * that fails returns 0 with its text in err_buf. Cases that end the process or change stream
 * buffering run in a forked child. Environment variables, refusals and module rules have to be set
 * after the reset and before the parse.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdio_ext.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "cli/options.h"
#include "cli/output_words.h"
#include "cli/usage.h"
#include "filelist/chmod.h"
#include "filter/filter.h"
#include "runtime/log.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"

namespace {

using words = std::vector<const char*>;

// Parses a word list (the program name first). The strings and the vector
// stay allocated: popt refers to them until the next parse, and the settings
// keep pointers into them.
int parse(const words& list, std::vector<std::string>* left = nullptr)
{
#ifdef __SANITIZE_ADDRESS__
    // Allocations made while this object lives are left out of the leak report. It spans the parse
    // too, so strings that the settings keep are covered along with the argv copies.
    __lsan::ScopedDisabler kept_on_purpose;
#endif
    int argc = (int)list.size();
    // The extra zeroed slot is the null pointer that closes argv.
    const char** argv = (const char**)calloc(argc + 1, sizeof(char*));
    for (int i = 0; i < argc; i++)
        argv[i] = strdup(list[i]);
    // Both are passed by address because a successful parse replaces them with the count and list
    // of the words left over.
    int ok = parse_arguments(&argc, &argv);
    // After a failure the caller's list stays as it was.
    if (ok && left) {
        for (int i = 0; i < argc; i++)
            left->push_back(argv[i]);
    }
    return ok;
}

std::string joined(const words& list)
{
    std::string s;
    for (const char* w : list)
        s += std::string(" ") + w;
    return s;
}

std::string long_text(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Standard error without the exit routine's final "zelbo error: ..." line,
// which names a source location.
std::string without_exit_line(const std::string& err)
{
    // Searches from the end and accepts the phrase just at the start of a line, so a message that
    // merely contains these words is not cut short.
    size_t at = err.rfind("zelbo error: ");
    if (at != std::string::npos && (at == 0 || err[at - 1] == '\n'))
        return err.substr(0, at);
    return err;
}

// Gives each test a clean parser and clean globals plus an empty home directory. Table tests also
// call TearDown and SetUp themselves between rows, so both must work any number of times within
// one test.
struct Options : ::testing::Test {
    std::string home;

    void SetUp() override
    {
        reset_all_globals();
        reset_option_parser();
        reset_filter_state();
        clear_output_levels();
        sender_input_multiplexed = 0;
        chmod_rules = nullptr;
        // Both variables feed into the parse: one switches protect_args on, the other supplies
        // partial_dir when --partial is given. A value from the caller's shell would change the
        // results.
        unsetenv("ZELBO_PROTECT_ARGS");
        unsetenv("ZELBO_PARTIAL_DIR");
        // No alias file of the machine's user takes part.
        char dir[] = "/tmp/zelbo-options-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        // popt looks for .popt in HOME. The fresh directory has none, and the alias tests write
        // their own file there.
        setenv("HOME", dir, 1);
    }
    void TearDown() override
    {
        // The alias file has to go before rmdir can succeed. For tests that wrote none, the unlink
        // fails and nothing depends on it.
        unlink((home + "/.popt").c_str());
        rmdir(home.c_str());
        reset_option_parser();
        reset_all_globals();
        reset_filter_state();
        clear_output_levels();
    }
};

// One command line that must parse, and the checks on the globals to run straight after it.
struct settings_case {
    words args;
    std::function<void()> check;
};

} // namespace

// Keeps the client table well formed: unique names and letters, a use for each row, and a row
// count that agrees with CLIENT_OPTION_ROWS.
TEST_F(Options, ClientTableRowForRow)
{
    int rows = 0;
    std::set<std::string> names;
    std::set<char> letters;
    // The end is a row with neither name nor letter. Testing the name alone would stop at the
    // first letter-only row.
    for (const poptOption* op = long_options; op->longName || op->shortName; op++, rows++) {
        if (op->longName) {
            // insert reports false in its second member when the name is already in the set.
            EXPECT_TRUE(names.insert(op->longName).second) << "duplicate --" << op->longName;
        }
        if (op->shortName) {
            EXPECT_TRUE(letters.insert(op->shortName).second) << "duplicate -" << op->shortName;
        }
        // argInfo carries flag bits beside the kind of argument, so the mask has to come off
        // before kinds are compared.
        unsigned kind = op->argInfo & POPT_ARG_MASK;
        // A row either stores into its target or reports a code to the loop.
        if (kind == POPT_ARG_VAL) {
            // popt stores the row's val through arg for this kind, so a null target would make the
            // option do nothing.
            EXPECT_NE(op->arg, nullptr) << rows;
        } else {
            // popt hands val back to the caller when it is not zero. A row without target and
            // without code would be accepted and then lost.
            EXPECT_TRUE(op->arg || op->val) << rows;
        }
        // The help texts are kept in client_usage_rows and not in the popt table.
        EXPECT_EQ(op->descrip, nullptr);
    }
    EXPECT_EQ(rows, CLIENT_OPTION_ROWS);
    // The row right after the counted ones must be the end mark. A name there turns into "x" and
    // fails the comparison.
    EXPECT_EQ(std::string(long_options[CLIENT_OPTION_ROWS].longName ? "x" : ""), "");
    // The three letter-only rows.
    int letter_only = 0;
    // The negated pointer counts as 1 for a row without a long name.
    for (int i = 0; i < rows; i++)
        letter_only += !long_options[i].longName;
    EXPECT_EQ(letter_only, 3);
}

TEST_F(Options, DaemonTableRows)
{
    int rows = 0;
    // This walk ends at the first row without a long name, so a letter-only row in the daemon
    // table would cut the count short.
    for (const poptOption* op = long_daemon_options; op->longName; op++)
        rows++;
    EXPECT_EQ(rows, DAEMON_OPTION_ROWS);
}

// Ties the help text to the parser: a named help row needs a table row with the same letter, and
// it shows an argument exactly when the option takes one.
TEST_F(Options, UsageListsOnlyOptionsOfTheTable)
{
    for (const usage_row* row = client_usage_rows; row->name || row->help; row++) {
        // These rows have no single long option to look up. If such a row shows a letter, the
        // letter must belong to a letter-only row of the table.
        if (!row->name || strcmp(row->name, "no-OPTION") == 0) {
            if (row->letter) {
                bool found = false;
                for (const poptOption* op = long_options; op->longName || op->shortName; op++)
                    found |= !op->longName && op->shortName == row->letter;
                EXPECT_TRUE(found) << row->letter;
            }
            continue;
        }
        // Letter-only rows are stepped over by the name test. A name that is not found leaves op
        // on the end row, whose null name fails the assertion below.
        const poptOption* op = long_options;
        while ((op->longName || op->shortName) && !(op->longName && strcmp(op->longName, row->name) == 0))
            op++;
        ASSERT_NE(op->longName, nullptr) << row->name;
        EXPECT_EQ(op->shortName, row->letter) << row->name;
        unsigned kind = op->argInfo & POPT_ARG_MASK;
        // Just string, int and long rows count as taking an argument; a row of another kind must
        // show none in the help.
        bool takes_arg = kind == POPT_ARG_STRING || kind == POPT_ARG_INT || kind == POPT_ARG_LONG;
        EXPECT_EQ(takes_arg, row->arg != nullptr) << row->name;
    }
}

// Each row parses one command line from a clean state and then looks at the settings it leaves.
// The rows cover defaults, repeated letters, options that cancel each other and values that the
// parser works out itself.
TEST_F(Options, SettingsTable)
{
    const settings_case cases[] = {
        { { "zelbo", "-a", "src", "dst" },
            [] {
                // -a sets 1 while an explicit -r sets 2. The difference matters for --files-from,
                // which cancels the recursion of -a but keeps that of -r.
                EXPECT_EQ(recursive, 1);
                // Each of the four flags is 1, so the sum checks them together.
                EXPECT_EQ(preserve_links + preserve_perms + preserve_group + preserve_owner, 4);
                EXPECT_EQ(preserve_devices + preserve_specials, 2);
                EXPECT_EQ(preserve_times, PRESERVE_FILE_TIMES | PRESERVE_DIR_TIMES | PRESERVE_LINK_TIMES);
                EXPECT_EQ(transfer_dirs, 1);
                EXPECT_EQ(relative_paths, 0);
                EXPECT_EQ(implied_dirs, 0);
                EXPECT_EQ(list_only, 0);
                EXPECT_EQ(protect_args, 0);
                // -1 means that neither -W nor --no-W was given; those two set 1 and 0.
                EXPECT_EQ(whole_file, -1);
                // Back to 0 after a complete parse. A protected server stops early and leaves it
                // at 1.
                EXPECT_EQ(parsing_options, 0);
            } },
        { { "zelbo", "--no-r", "-a", "s", "d" }, [] { EXPECT_EQ(recursive, 1); } },
        { { "zelbo", "-r", "-a", "s", "d" }, [] { EXPECT_EQ(recursive, 2); } },
        { { "zelbo", "-a", "--no-D", "-O", "s", "d" },
            [] {
                EXPECT_EQ(preserve_devices + preserve_specials, 0);
                // -O takes away the directory bit and leaves the times of files and links.
                EXPECT_EQ(preserve_times, PRESERVE_FILE_TIMES | PRESERVE_LINK_TIMES);
            } },
        { { "zelbo", "-D", "--no-specials", "s", "d" },
            [] {
                EXPECT_EQ(preserve_devices, 1);
                // The later --no-specials undoes one half of -D and leaves devices on.
                EXPECT_EQ(preserve_specials, 0);
            } },
        { { "zelbo", "-vvv", "-q", "-hh", "-HH", "-xx", "s", "d" },
            [] {
                EXPECT_EQ(verbose, 3);
                // -q is counted by itself and does not lower verbose.
                EXPECT_EQ(quiet, 1);
                // -h gives 2 and -hh gives 3, while --no-h gives 0.
                EXPECT_EQ(human_readable, 3);
                EXPECT_EQ(preserve_hard_links, 2);
                EXPECT_EQ(one_file_system, 2);
            } },
        { { "zelbo", "-vv", "--no-v", "--no-h", "s", "d" },
            [] {
                EXPECT_EQ(verbose, 0);
                EXPECT_EQ(human_readable, 0);
                // The levels are derived from the final verbose, so the -vv that was cancelled
                // leaves no trace in them.
                EXPECT_EQ(info_levels[INFO_NAME], 0);
            } },
        { { "zelbo", "-h", "s", "d" }, [] { EXPECT_EQ(human_readable, 2); } },
        { { "zelbo", "--bwlimit=100", "s", "d" },
            [] {
                EXPECT_EQ(bwlimit, 100);
                EXPECT_STREQ(bwlimit_arg, "100");
                // The write limit is 128 times the rate: 100 * 128 = 12800. A rate of 1 would give
                // 128 and is raised to 512.
                EXPECT_EQ(throttle_write_max, 12800);
            } },
        { { "zelbo", "--bwlimit=0", "s", "d" },
            [] {
                EXPECT_EQ(bwlimit, 0);
                // Here 0 means no limit, so the floor of 512 does not apply.
                EXPECT_EQ(throttle_write_max, 0);
            } },
        { { "zelbo", "--bwlimit=1", "s", "d" }, [] { EXPECT_EQ(throttle_write_max, 512); } },
        { { "zelbo", "--bwlimit=1.5m", "s", "d" }, [] { EXPECT_EQ(bwlimit, 1536); } },
        // A rate beyond what an int holds is capped, not wrapped; the text
        // for the server stays as typed.
        { { "zelbo", "--bwlimit=8000000000000", "s", "d" },
            [] {
                EXPECT_EQ(bwlimit, INT_MAX);
                // 128 times INT_MAX does not fit in an int either, so this value is capped as
                // well.
                EXPECT_EQ(throttle_write_max, INT_MAX);
                EXPECT_STREQ(bwlimit_arg, "8000000000000");
            } },
        { { "zelbo", "--bwlimit=5", "--no-bwlimit", "s", "d" }, [] { EXPECT_EQ(bwlimit, 0); } },
        { { "zelbo", "--max-size=1.5k", "--min-size=1.5kb", "s", "d" },
            [] {
                // A bare k counts 1024 and kb counts 1000: 1.5k is 1536 and 1.5kb is 1500.
                EXPECT_EQ(max_size, 1536);
                EXPECT_STREQ(max_size_arg, "1.5k");
                EXPECT_EQ(min_size, 1500);
                // The text kept for this size is the computed number, whereas the 1.5k above is
                // kept as typed.
                EXPECT_STREQ(min_size_arg, "1500");
            } },
        { { "zelbo", "--chown=:staff", "s", "d" },
            [] {
                // With nothing before the colon the user side stays unset, which leaves it free
                // for a --usermap.
                EXPECT_EQ(usermap, nullptr);
                // --chown is stored as a map whose left side is *, so it shares the form that
                // --groupmap takes.
                EXPECT_STREQ(groupmap, "*:staff");
            } },
        { { "zelbo", "--chown=joe:staff", "s", "d" },
            [] {
                EXPECT_STREQ(usermap, "*:joe");
                EXPECT_STREQ(groupmap, "*:staff");
            } },
        { { "zelbo", "--chown=joe", "--groupmap=1:2", "s", "d" },
            [] {
                EXPECT_STREQ(usermap, "*:joe");
                // --chown=joe names no group, so a separate --groupmap does not conflict with it.
                EXPECT_STREQ(groupmap, "1:2");
            } },
        { { "zelbo", "--ignore-missing-args", "--delete-missing-args", "s", "d" },
            [] { EXPECT_EQ(missing_args, 2); } },
        { { "zelbo", "--ignore-missing-args", "s", "d" }, [] { EXPECT_EQ(missing_args, 1); } },
        { { "zelbo", "-r", "--delete", "s", "d" },
            [] {
                EXPECT_EQ(delete_mode, 1);
                // Plain --delete leaves all three timings at 0, so the parse alone does not settle
                // when the deletion happens.
                EXPECT_EQ(delete_during, 0);
                EXPECT_EQ(delete_before, 0);
                EXPECT_EQ(delete_after, 0);
            } },
        { { "zelbo", "-r", "--delete-delay", "s", "d" },
            [] {
                EXPECT_EQ(delete_mode, 1);
                // The delayed form shares the variable of --delete-during and is told apart by the
                // value 2.
                EXPECT_EQ(delete_during, 2);
            } },
        { { "zelbo", "-d", "--del", "s", "d" },
            [] {
                EXPECT_EQ(delete_during, 1);
                // An explicit -d gives 2. A value of 1 stands for directories that another option
                // brought in, as with -a.
                EXPECT_EQ(transfer_dirs, 2);
            } },
        { { "zelbo", "--files-from=-", "-a", "src", "dst" },
            [] {
                // The list names what to send, so the recursion that -a brought in is dropped.
                // Directories stay on, and relative paths with their implied directories are
                // switched on.
                EXPECT_EQ(recursive, 0);
                EXPECT_EQ(transfer_dirs, 1);
                EXPECT_EQ(relative_paths, 1);
                EXPECT_EQ(implied_dirs, 1);
                // "-" stands for standard input, hence descriptor 0 and no host.
                EXPECT_EQ(files_from_fd, 0);
                EXPECT_EQ(files_from_host, nullptr);
            } },
        { { "zelbo", "--files-from=-", "-r", "src", "dst" }, [] { EXPECT_EQ(recursive, 2); } },
        { { "zelbo", "--files-from=host:lists/names", "--no-R", "src", "dst" },
            [] {
                EXPECT_STREQ(files_from, "lists/names");
                EXPECT_STREQ(files_from_host, "host");
                // The host prefix is split off and the list lies on the other side, so no file is
                // opened here.
                EXPECT_EQ(files_from_fd, -1);
                // An explicit --no-R beats the relative paths that --files-from would switch on.
                EXPECT_EQ(relative_paths, 0);
            } },
        { { "zelbo", "--server", "--files-from=-", ".", "dst" },
            [] {
                EXPECT_EQ(files_from_fd, 0);
                EXPECT_STREQ(files_from_host, "");
            } },
        { { "zelbo", "--out-format=%i %n", "-iii", "s", "d" },
            [] {
                // The count follows the repeated -i, not the single %i in the format.
                EXPECT_EQ(out_format_has_i, 3);
                EXPECT_EQ(out_format_has_o_or_i, 1);
                EXPECT_EQ(log_item_early, 1);
            } },
        { { "zelbo", "--out-format=%n %b", "s", "d" },
            [] {
                EXPECT_EQ(out_format_has_i, 0);
                EXPECT_EQ(out_format_has_o_or_i, 0);
                // The %b in the format turns early logging off; a format with just %i and %n
                // leaves it on.
                EXPECT_EQ(log_item_early, 0);
            } },
        { { "zelbo", "--log-format=%o %n", "s", "d" },
            [] {
                // --log-format fills the same variable as --out-format.
                EXPECT_STREQ(out_format, "%o %n");
                // An %o is enough to set this flag, without any %i.
                EXPECT_EQ(out_format_has_o_or_i, 1);
            } },
        { { "zelbo", "-ii", "s", "d" },
            [] {
                // Without a format of its own, -i brings this one in. -v alone brings in the same
                // without the %i.
                EXPECT_STREQ(out_format, "%i %n%L");
                EXPECT_EQ(out_format_has_i, 2);
                EXPECT_EQ(out_format_has_o_or_i, 1);
                EXPECT_EQ(log_item_early, 1);
            } },
        { { "zelbo", "-v", "s", "d" },
            [] {
                EXPECT_STREQ(out_format, "%n%L");
                EXPECT_EQ(log_item_early, 1);
                EXPECT_EQ(info_levels[INFO_NAME], 1);
            } },
        { { "zelbo", "--server", "-v", ".", "d" }, [] { EXPECT_EQ(log_item_early, 0); } },
        { { "zelbo", "--info=stats2,name0", "-vv", "s", "d" },
            [] {
                EXPECT_EQ(info_levels[INFO_STATS], 2);
                // An item named in --info keeps its level whatever -vv would give it, even though
                // -vv comes later. Items not named, such as INFO_MISC, follow the verbosity.
                EXPECT_EQ(info_levels[INFO_NAME], 0);
                EXPECT_EQ(info_levels[INFO_MISC], 2);
                // The name level is 0, so -vv does not bring in its usual format.
                EXPECT_EQ(out_format, nullptr);
            } },
        { { "zelbo", "--info=NONE", "-vvv", "--stats", "s", "d" },
            [] {
                // NONE counts as naming each item, so neither -vvv nor --stats can raise one
                // afterwards.
                for (int j = 0; j < COUNT_INFO; j++)
                    EXPECT_EQ(info_levels[j], 0) << info_words[j].name;
            } },
        { { "zelbo", "-v", "--stats", "s", "d" }, [] { EXPECT_EQ(info_levels[INFO_STATS], 2); } },
        { { "zelbo", "-vv", "--stats", "s", "d" }, [] { EXPECT_EQ(info_levels[INFO_STATS], 3); } },
        { { "zelbo", "--debug=all5", "s", "d" }, [] { EXPECT_EQ(debug_levels[DEBUG_IO], 4); } },
        { { "zelbo", "--partial-dir=.", "s", "d" },
            [] {
                // "." is the destination itself, so no separate directory is recorded and just the
                // wish to keep partial files remains.
                EXPECT_EQ(partial_dir, nullptr);
                EXPECT_EQ(keep_partial, 1);
            } },
        { { "zelbo", "--partial-dir=a/../b/", "s", "d" }, [] { EXPECT_STREQ(partial_dir, "b"); } },
        { { "zelbo", "--delay-updates", "s", "d" },
            [] {
                // This compares addresses. The next case shows why: a name typed by the user must
                // not pass for the built-in default, even when the text looks alike.
                EXPECT_EQ(partial_dir, default_partial_dir);
                EXPECT_EQ(keep_partial, 1);
            } },
        { { "zelbo", "--partial-dir=.~tmp~", "s", "d" },
            [] {
                EXPECT_STREQ(partial_dir, ".~tmp~");
                EXPECT_NE(partial_dir, default_partial_dir);
            } },
        { { "zelbo", "-P", "--inplace", "s", "d" },
            [] {
                // --inplace clears the partial half of -P and leaves progress on.
                EXPECT_EQ(keep_partial, 0);
                EXPECT_EQ(do_progress, 1);
            } },
        { { "zelbo", "-P", "s", "d" },
            [] {
                EXPECT_EQ(do_progress, 1);
                EXPECT_EQ(keep_partial, 1);
                // Progress raises the name, file-list and progress levels without any -v.
                EXPECT_EQ(info_levels[INFO_NAME], 1);
                EXPECT_EQ(info_levels[INFO_FLIST], 2);
                EXPECT_EQ(info_levels[INFO_PROGRESS], 1);
            } },
        { { "zelbo", "-b", "--backup-dir=.", "--suffix=.old", "-t", "s", "d" },
            [] {
                EXPECT_EQ(backup_dir, nullptr);
                // A backup directory of "." counts as none, and the length is then -1 rather than
                // 0.
                EXPECT_EQ(backup_dir_len, -1);
                EXPECT_STREQ(backup_suffix, ".old");
                EXPECT_EQ(backup_suffix_len, 4);
                // The directory bit is missing because backups are made inside the destination's
                // own directories. With a separate backup directory, as in the next case, it
                // stays.
                EXPECT_EQ(preserve_times, PRESERVE_FILE_TIMES | PRESERVE_LINK_TIMES);
            } },
        { { "zelbo", "-b", "--backup-dir=././bak", "-t", "s", "d" },
            [] {
                EXPECT_STREQ(backup_dir, "bak");
                // "././bak" is cleaned to "bak" and the buffer gets a closing slash. The length of
                // 4 counts that slash, and backup_dir_room is what remains of MAXPATHLEN for the
                // names appended.
                EXPECT_STREQ(backup_path_buf, "bak/");
                EXPECT_EQ(backup_dir_len, 4);
                EXPECT_EQ(backup_dir_room, MAXPATHLEN - 4);
                // With a separate directory the suffix defaults to empty; without one it is "~".
                EXPECT_STREQ(backup_suffix, "");
                EXPECT_EQ(preserve_times, PRESERVE_FILE_TIMES | PRESERVE_DIR_TIMES | PRESERVE_LINK_TIMES);
            } },
        { { "zelbo", "-b", "s", "d" },
            [] {
                EXPECT_STREQ(backup_suffix, "~");
                EXPECT_EQ(backup_suffix_len, 1);
            } },
        { { "zelbo", "-z", "--compress-level=0", "s", "d" },
            [] {
                // Level 0 switches compression off even though -z asked for it.
                EXPECT_EQ(compress_mode, 0);
                EXPECT_EQ(compress_level, 0);
            } },
        { { "zelbo", "--compress-level=5", "s", "d" },
            [] {
                // A level above 0 switches compression on without -z.
                EXPECT_EQ(compress_mode, 1);
                EXPECT_EQ(compress_level, 5);
            } },
        { { "zelbo", "-zz", "s", "d" },
            [] {
                EXPECT_EQ(compress_mode, 2);
                // -1 marks compression without a chosen level; with no compression option at all
                // the value stays -42.
                EXPECT_EQ(compress_level, -1);
            } },
        { { "zelbo", "s", "d" }, [] { EXPECT_EQ(compress_level, -42); } },
        { { "zelbo", "--only-write-batch=b", "-n", "s", "d" },
            [] {
                // A dry run has nothing to record, so -n cancels the batch as well as the data.
                EXPECT_EQ(write_batch, 0);
                EXPECT_EQ(transfer_data, 0);
            } },
        { { "zelbo", "--write-batch=b", "s", "d" },
            [] {
                EXPECT_EQ(write_batch, 1);
                EXPECT_STREQ(batch_name, "b");
            } },
        { { "zelbo", "--read-batch=b", "d" },
            [] {
                EXPECT_EQ(read_batch, 1);
                // A single word would normally ask for a listing. With --read-batch it is the
                // destination.
                EXPECT_EQ(list_only, 0);
            } },
        { { "zelbo", "--server", "--append", "--append", ".", "d" },
            [] {
                // A server counts the repeated --append up to 2, the value that --append-verify
                // gives. On a client the repetition stays at 1.
                EXPECT_EQ(append_mode, 2);
                EXPECT_EQ(inplace, 1);
            } },
        { { "zelbo", "--append", "--append", "s", "d" }, [] { EXPECT_EQ(append_mode, 1); } },
        { { "zelbo", "--append-verify", "s", "d" }, [] { EXPECT_EQ(append_mode, 2); } },
        { { "zelbo", "-6", "s", "d" }, [] { EXPECT_EQ(preferred_family, AF_INET); } },
        { { "zelbo", "-M--fake-super", "--remote-option=-x", "s", "d" },
            [] {
                ASSERT_NE(remote_options, nullptr);
                EXPECT_EQ(remote_option_cnt, 2);
                EXPECT_STREQ(remote_options[0], "ARG0");
                EXPECT_STREQ(remote_options[1], "--fake-super");
                EXPECT_STREQ(remote_options[2], "-x");
                EXPECT_EQ(remote_options[3], nullptr);
            } },
        { { "zelbo", "src" },
            [] {
                // One word and no destination means a listing, recorded as 1. An explicit
                // --list-only gives 2.
                EXPECT_EQ(list_only, 1);
                EXPECT_EQ(transfer_dirs, 1);
            } },
        { { "zelbo", "--list-only", "s", "d" }, [] { EXPECT_EQ(list_only, 2); } },
        { { "zelbo", "--old-d", "s", "d" },
            [] {
                EXPECT_EQ(transfer_dirs, 1);
                // --old-d works through recursion; the filter rules it adds keep the deeper levels
                // out.
                EXPECT_EQ(recursive, 1);
            } },
        { { "zelbo", "--max-delete=-5", "s", "d" }, [] { EXPECT_EQ(max_delete, 0); } },
        { { "zelbo", "--max-delete=0", "s", "d" }, [] { EXPECT_EQ(max_delete, 0); } },
        { { "zelbo", "s", "d" }, [] { EXPECT_EQ(max_delete, INT_MIN); } },
        { { "zelbo", "-yy", "--compare-dest=a", "--compare-dest=b", "s", "d" },
            [] {
                // With -yy the value becomes the number of alternate directories plus one: 2 + 1 =
                // 3.
                EXPECT_EQ(fuzzy_basis, 3);
                EXPECT_EQ(basis_dir_cnt, 2);
                EXPECT_STREQ(basis_dir[1], "b");
                // The option's name is kept because one run may use just one of the three
                // directory options.
                EXPECT_STREQ(alt_dest_opt, "--compare-dest");
            } },
        { { "zelbo", "-W", "s", "d" }, [] { EXPECT_EQ(whole_file, 1); } },
        { { "zelbo", "-W", "--no-W", "s", "d" }, [] { EXPECT_EQ(whole_file, 0); } },
        { { "zelbo", "--timeout=30", "--contimeout=5", "s", "d" },
            [] {
                EXPECT_EQ(io_timeout, 30);
                EXPECT_EQ(connect_timeout, 5);
            } },
        { { "zelbo", "--modify-window=2", "s", "d" },
            [] {
                EXPECT_EQ(modify_window, 2);
                // A flag of its own tells a window that was given from one that was not, whatever
                // its value.
                EXPECT_EQ(modify_window_set, 1);
            } },
        { { "zelbo", "-B", "131072", "s", "d" }, [] { EXPECT_EQ(block_size, 131072); } },
        { { "zelbo", "--super", "s", "d" }, [] { EXPECT_EQ(am_root, 2); } },
        { { "zelbo", "--protocol=29", "--checksum-seed=7", "s", "d" },
            [] {
                EXPECT_EQ(protocol_version, 29);
                EXPECT_EQ(checksum_seed, 7);
            } },
        { { "zelbo", "-e", "ssh -p 22", "--zelbo-path=/opt/zelbo", "s", "h:d" },
            [] {
                EXPECT_STREQ(shell_cmd, "ssh -p 22");
                EXPECT_STREQ(remote_program, "/opt/zelbo");
            } },
        { { "zelbo", "--remove-source-files", "s", "d" },
            [] {
                EXPECT_EQ(remove_source_files, 1);
                // Set because the sender has to hear from the other side which files it may
                // remove.
                EXPECT_EQ(sender_input_multiplexed, 1);
            } },
        { { "zelbo", "--log-file=/dev/null", "s", "d" },
            [] {
                // A log file without a format gets this one. A format without a log file is
                // dropped to null.
                EXPECT_STREQ(log_file_format, "%i %n%L");
                EXPECT_EQ(log_file_format_has_i, 1);
                EXPECT_EQ(log_file_format_has_o_or_i, 1);
            } },
        { { "zelbo", "--log-file=/dev/null", "--log-file-format=%o %f", "s", "d" },
            [] {
                EXPECT_EQ(log_file_format_has_i, 0);
                EXPECT_EQ(log_file_format_has_o_or_i, 1);
            } },
        { { "zelbo", "--log-file-format=%i", "s", "d" }, [] { EXPECT_EQ(log_file_format, nullptr); } },
        // The word --server restarts the parse: every word is read as a server.
        { { "zelbo", "--server", "-vlogDtprze.iLfx", ".", "src" },
            [] {
                EXPECT_EQ(am_server, 1);
                EXPECT_EQ(am_sender, 0);
                EXPECT_EQ(verbose, 1);
                EXPECT_EQ(recursive, 2);
                EXPECT_EQ(compress_mode, 1);
                // -e takes the rest of its cluster as its value, so the letters after it are not
                // read as options.
                EXPECT_STREQ(shell_cmd, ".iLfx");
                EXPECT_EQ(list_only, 0);
            } },
        { { "zelbo", "--server", "--sender", "--server", "-r", ".", "src" },
            [] {
                EXPECT_EQ(am_server, 1);
                // The second --server does not undo the --sender before it.
                EXPECT_EQ(am_sender, 1);
            } },
    };
    for (const settings_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // The fixture has already run SetUp for the test, so each row starts by tearing that state
        // down.
        TearDown();
        SetUp();
        std::vector<std::string> left;
        // The text of err_buf explains a row that fails unexpectedly. check runs after this, as it
        // reads settings that just a finished parse has filled in.
        ASSERT_EQ(parse(c.args, &left), 1) << err_buf;
        c.check();
        // The words after the options are handed back.
        ASSERT_GE(left.size(), 1u);
        // Each row ends in a plain word, so the last word left must be the last one given.
        EXPECT_EQ(left.back(), c.args.back());
    }
}

TEST_F(Options, WordsLeftAfterTheOptions)
{
    std::vector<std::string> left;
    // "--" ends the options and is itself dropped. The -b behind it is a file name, which is why
    // make_backups stays 0.
    ASSERT_EQ(parse({ "zelbo", "-r", "a", "--", "-b", "c" }, &left), 1);
    EXPECT_EQ(left, (std::vector<std::string> { "a", "-b", "c" }));
    EXPECT_EQ(make_backups, 0);
}

TEST_F(Options, ProtectArgsFromTheEnvironment)
{
    setenv("ZELBO_PROTECT_ARGS", "1", 1);
    ASSERT_EQ(parse({ "zelbo", "s", "d" }), 1);
    EXPECT_EQ(protect_args, 1);

    TearDown();
    SetUp();
    // Has to follow SetUp, which unsets the variable. The value "0" counts as off, so it is not
    // enough for the variable to exist.
    setenv("ZELBO_PROTECT_ARGS", "0", 1);
    ASSERT_EQ(parse({ "zelbo", "s", "d" }), 1);
    EXPECT_EQ(protect_args, 0);

    TearDown();
    SetUp();
    setenv("ZELBO_PROTECT_ARGS", "1", 1);
    ASSERT_EQ(parse({ "zelbo", "--server", ".", "d" }), 1);
    // A server ignores the variable; protection there comes from the -s it is sent.
    EXPECT_EQ(protect_args, 0);
}

// With -s the real words of the server arrive later, so the first parse ends early and a second
// one does the full work.
TEST_F(Options, ProtectedServerStopsBeforeItsWords)
{
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler kept_on_purpose;
#endif
    int argc = 3;
    const char* words_in[] = { "zelbo", "--server", "-s", nullptr };
    const char** argv = words_in;
    ASSERT_EQ(parse_arguments(&argc, &argv), 1);
    EXPECT_EQ(protect_args, 1);
    EXPECT_EQ(argc, 3);
    // Pointer and count come back unchanged, since no words have been taken out yet.
    EXPECT_EQ(argv, words_in);
    // Still 1 because option parsing is not over until the second call.
    EXPECT_EQ(parsing_options, 1);

    // The second parse of the protected words goes through every check.
    protect_args = 2;
    int argc2 = 4;
    const char* rest[] = { "zelbo", "-r", ".", "dst", nullptr };
    const char** argv2 = rest;
    ASSERT_EQ(parse_arguments(&argc2, &argv2), 1);
    // "." and "dst" are left; the program name and -r are gone.
    EXPECT_EQ(argc2, 2);
    EXPECT_EQ(parsing_options, 0);
    EXPECT_EQ(recursive, 2);
}

TEST_F(Options, PartialDirFromTheEnvironment)
{
    setenv("ZELBO_PARTIAL_DIR", ".part", 1);
    ASSERT_EQ(parse({ "zelbo", "--partial", "s", "d" }), 1);
    EXPECT_STREQ(partial_dir, ".part");
    TearDown();
    SetUp();
    setenv("ZELBO_PARTIAL_DIR", ".part", 1);
    ASSERT_EQ(parse({ "zelbo", "s", "d" }), 1);
    // The variable names a place but does not ask for partial files to be kept, so without
    // --partial it has no effect.
    EXPECT_EQ(partial_dir, nullptr);
}

// With backups in the destination, --delete would take them for files that the source lacks. The
// parse adds a rule that protects them.
TEST_F(Options, BackupProtectRule)
{
    ASSERT_EQ(parse({ "zelbo", "-b", "-r", "--delete", "s", "d" }), 1);
    ASSERT_NE(filter_rules.head, nullptr);
    const filter_rule* last = filter_rules.head;
    // The rule is appended, so it is found at the end of the list.
    while (last->next)
        last = last->next;
    EXPECT_STREQ(last->pattern, "*~");
    // An exclude that holds on the receiving side shields matching files there from deletion.
    EXPECT_TRUE(last->rule_flags & FR_RECEIVING_SIDE);
    EXPECT_FALSE(last->rule_flags & FR_IS_INCLUDE);

    // Not with --delete-excluded.
    TearDown();
    SetUp();
    ASSERT_EQ(parse({ "zelbo", "-b", "-r", "--delete-excluded", "s", "d" }), 1);
    EXPECT_EQ(filter_rules.head, nullptr);
}

TEST_F(Options, OldDirsExcludesDeeperLevels)
{
    ASSERT_EQ(parse({ "zelbo", "--old-dirs", "s", "d" }), 1);
    // -1 means excluded and 0 means that no rule matched. The first level passes and everything
    // below it is kept out, which limits the recursion that --old-dirs switches on.
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "top/deeper", 0), -1);
    EXPECT_EQ(match_filter_list(&filter_rules, LOGCODE_INFO, "top", 1), 0);
}

TEST_F(Options, FilterLetterTwice)
{
    // The first two letters add one rule each and the third adds nothing.
    ASSERT_EQ(parse({ "zelbo", "-FFF", "s", "d" }), 1);
    int rules = 0;
    for (const filter_rule* r = filter_rules.head; r; r = r->next)
        rules++;
    EXPECT_EQ(rules, 2);
    ASSERT_NE(filter_rules.head, nullptr);
    EXPECT_TRUE(filter_rules.head->rule_flags & FR_DIR_MERGE);
}

namespace {

// A command line that must fail, with the complete text expected in err_buf, line break included.
struct error_case {
    words args;
    const char* message;
};

} // namespace

TEST_F(Options, ErrorTable)
{
    // One character above the limit of 256. The temp-dir pair below straddles its limit the same
    // way: 4086 is refused and 4085 passes.
    const std::string long_batch = "--write-batch=" + long_text(257);
    const std::string long_temp = "--temp-dir=" + long_text(4086);
    const std::string ok_temp = "--temp-dir=" + long_text(4085);
    const std::string long_backup = "--backup-dir=" + long_text(3969);
    // In the row for 9223372036854775808 the size is one more than a signed 64-bit number holds. A
    // block size of -1 is reported as 18446744073709551615, the same bits read without a sign,
    // which is why it counts as too large.
    const error_case cases[] = {
        { { "zelbo", "--acls", "s", "d" }, "ACLs are not supported on this client\n" },
        { { "zelbo", "--server", "-A", ".", "d" }, "ACLs are not supported on this server\n" },
        { { "zelbo", "-X", "s", "d" }, "extended attributes are not supported on this client\n" },
        { { "zelbo", "--foo", "s", "d" }, "--foo: unknown option\n" },
        { { "zelbo", "--server", "--foo", ".", "d" }, "on remote machine: --foo: unknown option\n" },
        { { "zelbo", "-r", "--timeout" }, "--timeout: missing argument\n" },
        { { "zelbo", "--timeout=abc", "s", "d" }, "--timeout=abc: invalid numeric value\n" },
        { { "zelbo", "--timeout=-5", "s", "d" }, "--timeout value is invalid: -5\n" },
        { { "zelbo", "--contimeout=-1", "s", "d" }, "--contimeout value is invalid: -1\n" },
        { { "zelbo", "-Mfoo", "s", "d" }, "Remote option must start with a dash: foo\n" },
        { { "zelbo", "--bwlimit=300b", "s", "d" }, "--bwlimit value is too small: 300b\n" },
        { { "zelbo", "--bwlimit=fast", "s", "d" }, "--bwlimit value is invalid: fast\n" },
        { { "zelbo", "--max-size=10x", "s", "d" }, "--max-size value is invalid: 10x\n" },
        { { "zelbo", "--min-size=-5", "s", "d" }, "--min-size value is invalid: -5\n" },
        { { "zelbo", "--max-size=9223372036854775808", "s", "d" },
            "--max-size value is invalid: 9223372036854775808\n" },
        // A size or number without digits is no value at all (not 0).
        { { "zelbo", "--max-size=k", "s", "d" }, "--max-size value is invalid: k\n" },
        { { "zelbo", "--min-size=", "s", "d" }, "--min-size value is invalid: \n" },
        { { "zelbo", "--bwlimit=M", "s", "d" }, "--bwlimit value is invalid: M\n" },
        { { "zelbo", "--block-size=", "s", "d" }, "--block-size=: invalid numeric value\n" },
        { { "zelbo", "--server", "--block-size=", ".", "d" },
            "on remote machine: --block-size=: invalid numeric value\n" },
        { { "zelbo", "--timeout=", "s", "d" }, "--timeout=: invalid numeric value\n" },
        { { "zelbo", "--modify-window=", "s", "d" }, "--modify-window=: invalid numeric value\n" },
        { { "zelbo", "--port=", "s", "d" }, "--port=: invalid numeric value\n" },
        { { "zelbo", "--port=65536", "s", "d" }, "--port value is invalid: 65536\n" },
        { { "zelbo", "--port=-1", "s", "d" }, "--port value is invalid: -1\n" },
        { { "zelbo", "--daemon", "--port=70000" }, "--port value is invalid: 70000\n" },
        { { "zelbo", "--usermap=a:b", "--chown=joe", "s", "d" },
            "--chown conflicts with prior --usermap.\n" },
        { { "zelbo", "--groupmap=a:b", "--chown=:g", "s", "d" },
            "--chown conflicts with prior --groupmap.\n" },
        { { "zelbo", "--usermap=a:b", "--usermap=c:d", "s", "d" }, "You can only specify --usermap once.\n" },
        { { "zelbo", "--groupmap=a:b", "--groupmap=c:d", "s", "d" },
            "You can only specify --groupmap once.\n" },
        { { "zelbo", "--chown=joe", "--usermap=c:d", "s", "d" },
            "--usermap conflicts with prior --chown.\n" },
        { { "zelbo", "--chown=:g", "--groupmap=c:d", "s", "d" },
            "--groupmap conflicts with prior --chown.\n" },
        { { "zelbo", "--chown=joe", "--chown=ann", "s", "d" },
            "You can only specify a user-affecting --chown once.\n" },
        { { "zelbo", "--chown=:g", "--chown=:h", "s", "d" },
            "You can only specify a group-affecting --chown once.\n" },
        { { "zelbo", "--compare-dest=a", "--link-dest=b", "s", "d" },
            "You may not mix --compare-dest, --copy-dest, and --link-dest.\n" },
        { { "zelbo", "--compress-level=10", "s", "d" }, "--compress-level value is invalid: 10\n" },
        { { "zelbo", "-z", "--compress-level=-2", "s", "d" }, "--compress-level value is invalid: -2\n" },
        { { "zelbo", "--outbuf=X", "s", "d" }, "Invalid --outbuf setting -- specify N, L, or B.\n" },
        { { "zelbo", "--fake-super", "s", "d" },
            "--fake-super requires an zelbo with extended attributes enabled\n" },
        { { "zelbo", "-B", "131073", "s", "d" }, "--block-size=131073 is too large (max: 131072)\n" },
        { { "zelbo", "--block-size=-1", "s", "d" },
            "--block-size=18446744073709551615 is too large (max: 131072)\n" },
        { { "zelbo", "--read-batch=a", "--write-batch=b", "d" },
            "--write-batch and --read-batch can not be used together\n" },
        { { "zelbo", "--read-batch=a", "--files-from=x", "d" },
            "--read-batch cannot be used with --files-from\n" },
        { { "zelbo", "--read-batch=a", "--remove-sent-files", "d" },
            "--read-batch cannot be used with --remove-sent-files\n" },
        { { "zelbo", "--read-batch=a", "--remove-source-files", "d" },
            "--read-batch cannot be used with --remove-source-files\n" },
        { { "zelbo", long_batch.c_str(), "s", "d" },
            "the batch-file name must be 256 characters or less.\n" },
        { { "zelbo", long_temp.c_str(), "s", "d" }, "the --temp-dir path is WAY too long.\n" },
        { { "zelbo", "--delete-before", "--delete-after", "-r", "s", "d" },
            "You may not combine multiple --delete-WHEN options.\n" },
        { { "zelbo", "--delete", "s", "d" },
            "--delete does not work without --recursive (-r) or --dirs (-d).\n" },
        { { "zelbo", "--suffix=a/b", "s", "d" }, "--suffix cannot contain slashes: a/b\n" },
        { { "zelbo", "-b", "--backup-dir=.", "--suffix=", "s", "d" },
            "--suffix cannot be empty when --backup-dir is the same as the dest dir\n" },
        { { "zelbo", "--suffix=", "s", "d" }, "--suffix cannot be empty without a --backup-dir\n" },
        { { "zelbo", long_backup.c_str(), "s", "d" }, "the --backup-dir path is WAY too long.\n" },
        { { "zelbo", "-S", "--inplace", "s", "d" }, "--sparse cannot be used with --inplace\n" },
        { { "zelbo", "--append", "-W", "s", "d" }, "--append cannot be used with --whole-file\n" },
        { { "zelbo", "--inplace", "--delay-updates", "s", "d" },
            "--inplace cannot be used with --delay-updates\n" },
        { { "zelbo", "--append", "--partial-dir=p", "s", "d" },
            "--append cannot be used with --partial-dir\n" },
        { { "zelbo", "--server", "--files-from=h:list", ".", "d" },
            "The --files-from sent to the server cannot specify a host.\n" },
        { { "zelbo", "--files-from=h:-", "s", "d" }, "Invalid --files-from remote filename\n" },
        { { "zelbo", "--files-from=/nonexistent/names", "s", "d" },
            "failed to open files-from file /nonexistent/names: No such file or directory\n" },
        { { "zelbo", "--chmod=8", "s", "d" }, "Invalid argument passed to --chmod (8)\n" },
        // The first failing check decides.
        { { "zelbo", "--fake-super", "--block-size=200000", "s", "d" },
            "--fake-super requires an zelbo with extended attributes enabled\n" },
        { { "zelbo", "-S", "--inplace", "--suffix=a/b", "s", "d" },
            "--suffix cannot contain slashes: a/b\n" },
    };
    for (const error_case& c : cases) {
        // Some rows carry words of thousands of characters, so the trace is cut at 200.
        SCOPED_TRACE(joined(c.args).substr(0, 200));
        TearDown();
        SetUp();
        EXPECT_EQ(parse(c.args), 0);
        EXPECT_STREQ(err_buf, c.message);
        // The message must fit the buffer with its closing zero, however long the words of the row
        // are.
        EXPECT_LT(strlen(err_buf), (size_t)ERR_BUF_SIZE);
    }
    // Just below the limit the temp dir is accepted.
    TearDown();
    SetUp();
    EXPECT_EQ(parse({ "zelbo", ok_temp.c_str(), "s", "d" }), 1) << err_buf;
}

TEST_F(Options, TwentyOneAlternateDirectories)
{
    // The strings are all in place before any c_str is taken, because a growing vector moves them
    // and would leave stale pointers in args.
    std::vector<std::string> dirs;
    words args = { "zelbo" };
    // The limit is 20, so the last of the 21 is the one that fails.
    for (int i = 0; i < 21; i++)
        dirs.push_back("--link-dest=d" + std::to_string(i));
    for (const std::string& d : dirs)
        args.push_back(d.c_str());
    args.push_back("s");
    args.push_back("d");
    EXPECT_EQ(parse(args), 0);
    EXPECT_STREQ(err_buf, "ERROR: at most 20 --link-dest args may be specified\n");
    // The failing directory is not counted, so the count stays within the limit.
    EXPECT_EQ(basis_dir_cnt, 20);
}

namespace {

// One refuse list as a module would set it, a command line, and the outcome.
struct refusal_case {
    const char* refuse;
    words args;
    const char* message; // null: the parse succeeds
};

} // namespace

TEST_F(Options, ModuleRefusals)
{
    // A pattern may be a long name, a letter or a wildcard, and lists are split at spaces.
    // Refusing "delete" also refuses its timings, --delete-excluded and --delete-missing-args, and
    // even --remove-source-files when the server is the sender. Combined options are judged by
    // their parts, so refusing t stops -a. Refusing P stops -P itself but not --partial with
    // --progress. Letter-only options have no long name, so their messages show <NULL>. An unknown
    // name such as "bogus" is ignored.
    const refusal_case cases[] = {
        { "delete*", { "zelbo", "-r", "--delete-after", "s", "d" },
            "The server is configured to refuse --delete-after\n" },
        { "delete*", { "zelbo", "--delete-missing-args", "s", "d" },
            "The server is configured to refuse --delete-missing-args\n" },
        { "delete*", { "zelbo", "-r", "--del", "s", "d" }, "The server is configured to refuse --delete\n" },
        { "delete*", { "zelbo", "-r", "--ignore-missing-args", "s", "d" }, nullptr },
        { "delete", { "zelbo", "-r", "--delete", "s", "d" },
            "The server is configured to refuse --delete\n" },
        { "delete", { "zelbo", "-r", "--delete-after", "s", "d" },
            "The server is configured to refuse --delete\n" },
        { "delete", { "zelbo", "--ignore-missing-args", "--delete-missing-args", "s", "d" },
            "The server is configured to refuse --delete\n" },
        { "delete", { "zelbo", "-r", "--delete-excluded", "s", "d" },
            "The server is configured to refuse --delete\n" },
        { "delete", { "zelbo", "--server", "--sender", "--remove-source-files", ".", "x" },
            "The server is configured to refuse --delete\n" },
        { "delete", { "zelbo", "--server", "--remove-source-files", ".", "x" }, nullptr },
        { "P", { "zelbo", "-P", "s", "d" }, "The server is configured to refuse --<NULL> (-P)\n" },
        { "P", { "zelbo", "--partial", "--progress", "s", "d" }, nullptr },
        { "partial", { "zelbo", "-P", "s", "d" }, "The server is configured to refuse --partial\n" },
        { "progress", { "zelbo", "-P", "s", "d" }, "The server is configured to refuse --progress\n" },
        { "partial", { "zelbo", "--partial-dir=.", "s", "d" },
            "The server is configured to refuse --partial\n" },
        { "a", { "zelbo", "-a", "s", "d" }, "The server is configured to refuse --archive (-a)\n" },
        { "t", { "zelbo", "-a", "s", "d" }, "The server is configured to refuse --times (-t)\n" },
        { "t", { "zelbo", "--times", "s", "d" }, "The server is configured to refuse --times (-t)\n" },
        { "t", { "zelbo", "--no-t", "s", "d" }, nullptr },
        { "no-t*", { "zelbo", "--no-times", "s", "d" }, "The server is configured to refuse --no-times\n" },
        { "D", { "zelbo", "-a", "s", "d" }, "The server is configured to refuse --<NULL> (-D)\n" },
        { "z", { "zelbo", "--compress-level=3", "s", "d" },
            "The server is configured to refuse --compress (-z)\n" },
        { "z", { "zelbo", "--new-compress", "s", "d" },
            "The server is configured to refuse --compress (-z)\n" },
        { "z", { "zelbo", "--compress-level=0", "s", "d" }, nullptr },
        { "z", { "zelbo", "-z", "s", "d" }, "The server is configured to refuse --compress (-z)\n" },
        { "delete-before delete-during", { "zelbo", "-r", "--delete", "s", "d" },
            "The server is configured to refuse --delete-before\n" },
        { "  inplace  ", { "zelbo", "--append", "s", "d" },
            "The server is configured to refuse --inplace\n" },
        { "inplace", { "zelbo", "--inplace", "s", "d" }, "The server is configured to refuse --inplace\n" },
        { "c*", { "zelbo", "--copy-links", "s", "d" },
            "The server is configured to refuse --copy-links (-L)\n" },
        { "c*", { "zelbo", "--no-c", "s", "d" }, nullptr },
        { "?", { "zelbo", "-n", "s", "d" }, "The server is configured to refuse --dry-run (-n)\n" },
        { "bogus", { "zelbo", "-r", "s", "d" }, nullptr },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(std::string(c.refuse) + ":" + joined(c.args));
        TearDown();
        SetUp();
        // Goes between reset and parse: the reset restores the options, and the parse is what runs
        // into the refusals.
        apply_refuse_options(c.refuse);
        int ok = parse(c.args);
        if (c.message) {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(err_buf, c.message);
        } else {
            EXPECT_EQ(ok, 1) << err_buf;
        }
    }
}

TEST_F(Options, RefusedTimingChosenByTheOther)
{
    // With one timing refused, plain --delete falls back to the other. When both are refused the
    // parse fails, as a row of the table above shows.
    apply_refuse_options("delete-during");
    ASSERT_EQ(parse({ "zelbo", "-r", "--delete", "s", "d" }), 1) << err_buf;
    EXPECT_EQ(delete_before, 1);
    EXPECT_EQ(delete_during, 0);
    TearDown();
    SetUp();
    apply_refuse_options("delete-before");
    ASSERT_EQ(parse({ "zelbo", "-r", "--delete", "s", "d" }), 1) << err_buf;
    // The mirror case: with delete-before refused, the deletion takes place during the transfer.
    EXPECT_EQ(delete_during, 1);
}

TEST_F(Options, DaemonRefusesLogFileOptions)
{
    // Set after SetUp, whose reset would clear it. It makes the parse act as a server started by a
    // running daemon.
    am_daemon = 1;
    EXPECT_EQ(parse({ "zelbo", "--server", "--log-file=/tmp/x", ".", "d" }), 0);
    EXPECT_STREQ(err_buf, "The server is configured to refuse --log-file\n");
    TearDown();
    SetUp();
    // Once am_daemon is set, a further --daemon among the words fails the parse. The same words
    // pass when it starts at 0, which is the remote-shell case at the end.
    am_daemon = 1;
    EXPECT_EQ(parse({ "zelbo", "--server", "--daemon", ".", "d" }), 0);
    EXPECT_STREQ(err_buf, "Attempt to hack zelbo thwarted!\n");
}

TEST_F(Options, AliasFilesOnlyForTheClientsOwnWords)
{
    {
        // The braces close the stream, so the text is on disk before the parse reads it.
        std::ofstream popt(home + "/.popt");
        popt << "zelbo alias --keep-times --times\n";
    }
    ASSERT_EQ(parse({ "zelbo", "--keep-times", "s", "d" }), 1) << err_buf;
    // The full set of bits shows that the alias was replaced by --times.
    EXPECT_EQ(preserve_times, PRESERVE_FILE_TIMES | PRESERVE_DIR_TIMES | PRESERVE_LINK_TIMES);

    // A server does not read them, and the --server restart drops them.
    TearDown();
    SetUp();
    {
        // SetUp made a new home directory, so the alias has to be written again.
        std::ofstream popt(home + "/.popt");
        popt << "zelbo alias --keep-times --times\n";
    }
    // The alias would be accepted on the first pass. The restart at --server reads the words again
    // without aliases, and the name is then unknown.
    EXPECT_EQ(parse({ "zelbo", "--keep-times", "--server", ".", "d" }), 0);
    EXPECT_STREQ(err_buf, "on remote machine: --keep-times: unknown option\n");
}

TEST_F(Options, WordsLeftOutliveTheNextParse)
{
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler kept_on_purpose;
#endif
    {
        std::ofstream popt(home + "/.popt");
        // The last word of the alias is no option, so it joins the words left over. Its text comes
        // from the alias file and not from this test's strings, so it depends on memory that the
        // parser must not free too early.
        popt << "zelbo alias --to-backup --backup-dir=old backup-target\n";
    }
    int argc = 4;
    const char* first[] = { "zelbo", "-r", "src", "--to-backup", nullptr };
    const char** argv = first;
    ASSERT_EQ(parse_arguments(&argc, &argv), 1) << err_buf;
    // "src" from the command line and "backup-target" from the alias.
    ASSERT_EQ(argc, 2);
    // A local server parses its remote options next; the first words stay.
    std::vector<std::string> ignored;
    ASSERT_EQ(parse({ "ARG0", "--server", "-t" }, &ignored), 1) << err_buf;
    // Read after the second parse on purpose: words still owned by the parser's old state would be
    // gone by now.
    EXPECT_STREQ(argv[0], "src");
    EXPECT_STREQ(argv[1], "backup-target");
    EXPECT_EQ(argv[2], nullptr);
}

TEST_F(Options, CountArgList)
{
    const char* v[] = { "a", "b", nullptr };
    EXPECT_EQ(count_arg_list(v), 2);
    // A missing list counts as empty.
    EXPECT_EQ(count_arg_list(nullptr), 0);
}

namespace {

// A command line that ends the process, with its exit code and the exact texts expected on both
// streams.
struct exit_case {
    words args;
    int code;
    const char* out; // exact standard output, or null to skip
    const char* err; // exact standard error, or null to skip
};

// Runs the parse in a child and tells three outcomes apart. 98 means that it returned an error, 99
// that it returned success, and another code comes from an exit inside the parser.
child_result parse_in_child(const words& args)
{
    return run_in_child(
        [&] {
            if (!parse(args))
                _exit(98);
        },
        99);
}

} // namespace

TEST_F(Options, ProcessEnds)
{
    const char daemon_hint[] = "(Type \"zelbo --daemon --help\" for assistance with daemon mode.)\n";
    const std::string dparam_err = std::string("--dparam value is missing an '=': foo\n") + daemon_hint;
    const std::string no_daemon_err = std::string("Daemon option(s) used without --daemon.\n") + daemon_hint;
    const std::string bad_daemon_opt
        = std::string("zelbo: --bogus: unknown option (in daemon mode)\n") + daemon_hint;
    // Rows with a null text check the code alone. Each row runs in its own child, which starts
    // from the clean state of the fixture, so no reset is needed between them.
    const exit_case cases[] = {
        { { "zelbo", "--info=bogus", "s", "d" }, 1, "", "Unknown --info item: \"bogus\"\n" },
        { { "zelbo", "--debug=del2,nope4", "s", "d" }, 1, "", "Unknown --debug item: \"nope\"\n" },
        { { "zelbo", "--daemon", "--dparam=foo" }, 1, "", dparam_err.c_str() },
        { { "zelbo", "--daemon", "--dparam=motd file=/m", "--dparam=frob=1" }, 1, "", "Unknown parameter \"frob\"\n" },
        { { "zelbo", "--config=x" }, 1, "", no_daemon_err.c_str() },
        { { "zelbo", "--daemon", "--bogus" }, 1, "", bad_daemon_opt.c_str() },
        { { "zelbo", "--sender", "s", "d" }, 1, "", nullptr },
        { { "zelbo", "--files-from=-", "src" }, 1, "", nullptr },
        { { "zelbo", "--files-from=-", "a", "b", "c" }, 1, "", nullptr },
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        child_result r = parse_in_child(c.args);
        EXPECT_EQ(r.exit_status, c.code);
        if (c.out) {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.err) {
            // The last line names a source position, so it is taken off before the exact
            // comparison.
            EXPECT_EQ(without_exit_line(r.err), c.err);
        }
    }
}

TEST_F(Options, HelpAndVersionTexts)
{
    // The expected texts come from the printing functions themselves, so rewording the help needs
    // no change here.
    child_result usage = run_in_child([] { print_usage(LOGCODE_INFO); }, 0);
    child_result version = run_in_child([] { print_version_banner(LOGCODE_INFO); }, 0);
    child_result daemon = run_in_child([] { print_daemon_usage(LOGCODE_INFO); }, 0);
    // Guards the comparisons below, which would also hold if both sides were empty.
    ASSERT_FALSE(usage.out.empty());

    child_result r = parse_in_child({ "zelbo", "--help" });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, usage.out);
    // As the only word, -h asks for help. With file names beside it, the same letter sets
    // human_readable.
    r = parse_in_child({ "zelbo", "-h" });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, usage.out);
    r = parse_in_child({ "zelbo", "--version", "s", "d" });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, version.out);
    r = parse_in_child({ "zelbo", "--daemon", "--help" });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, daemon.out);
    // Usage after an error goes to standard error.
    r = parse_in_child({ "zelbo", "--sender", "s", "d" });
    // The text is the one that --help prints, sent to the other stream.
    EXPECT_EQ(without_exit_line(r.err), usage.out);
    r = parse_in_child({ "zelbo", "--info=help" });
    EXPECT_EQ(r.exit_status, 0);
    // Compares just the first ten characters and leaves the list of items open.
    EXPECT_EQ(r.out.substr(0, 10), "Use OPT or");
}

TEST_F(Options, OutputBuffering)
{
    // In a child: the buffering of the test process's own streams stays alone.
    child_result r = run_in_child([] {
        // 97 covers both a failed parse and a wrong buffering mode. __flbf is true for a
        // line-buffered stream.
        _exit(parse({ "zelbo", "--outbuf=line", "s", "d" }) && __flbf(stdout) ? 0 : 97);
    });
    EXPECT_EQ(r.exit_status, 0);
    r = run_in_child([] {
        // glibc reports a buffer of at most one byte for an unbuffered stream.
        _exit(parse({ "zelbo", "--outbuf=N", "s", "d" }) && __fbufsize(stdout) <= 1 ? 0 : 97);
    });
    EXPECT_EQ(r.exit_status, 0);
    r = run_in_child([] { _exit(parse({ "zelbo", "--outbuf=b", "s", "d" }) && !__flbf(stdout) ? 0 : 97); });
    EXPECT_EQ(r.exit_status, 0);
    r = run_in_child([] { _exit(parse({ "zelbo", "--msgs2stderr", "s", "d" }) && __flbf(stderr) ? 0 : 97); });
    EXPECT_EQ(r.exit_status, 0);
}

TEST_F(Options, ServerIgnoresBatchOptions)
{
    child_result r = run_in_child([] {
        // 98 marks a failed parse and 97 wrong settings, so the exit code tells which check
        // failed.
        if (!parse({ "zelbo", "--server", "--write-batch=b", ".", "d" }))
            _exit(98);
        // The parse succeeds, but the option must leave no trace: both modes are off and no name
        // is kept.
        _exit(write_batch == 0 && read_batch == 0 && batch_name == nullptr ? 0 : 97);
    });
    EXPECT_EQ(r.exit_status, 0);
    // A server without a multiplexed stream writes its messages to stderr.
    EXPECT_EQ(r.err, "ignoring --write-batch option sent to server\n");
}

// After --daemon the words are read with the daemon's own table, and options such as --no-detach
// and --config become valid.
TEST_F(Options, DaemonMode)
{
    std::vector<std::string> left;
    ASSERT_EQ(parse({ "zelbo", "--daemon", "--no-detach", "--port=8730", "-v", "--config=/x.conf", "extra" },
                  &left),
        1);
    EXPECT_EQ(am_daemon, 1);
    EXPECT_EQ(no_detach, 1);
    EXPECT_EQ(tcp_port, 8730);
    EXPECT_EQ(verbose, 1);
    EXPECT_STREQ(config_file, "/x.conf");
    // Options that belong to the daemon set a mark that is cleared once --daemon is seen. If it
    // stays, the run ends with the message about daemon options used without --daemon.
    EXPECT_EQ(daemon_opt, 0);
    EXPECT_EQ(parsing_options, 0);
    EXPECT_EQ(protect_args, 0);
    EXPECT_EQ(left, (std::vector<std::string> { "extra" }));
}

// The ports that stay accepted: the whole 16-bit range, 0 for the default.
TEST_F(Options, PortRange)
{
    // Both ends of the range are here; 65536 and -1 are in the error table.
    for (const char* port : { "0", "1", "873", "65535" }) {
        SCOPED_TRACE(port);
        const std::string arg = std::string("--port=") + port;
        TearDown();
        SetUp();
        EXPECT_EQ(parse({ "zelbo", arg.c_str(), "s", "d" }), 1) << err_buf;
        EXPECT_EQ(tcp_port, atoi(port));
        TearDown();
        SetUp();
        // The daemon parses with a table of its own, so the same range has to be checked a second
        // time.
        EXPECT_EQ(parse({ "zelbo", "--daemon", arg.c_str() }), 1) << err_buf;
        EXPECT_EQ(tcp_port, atoi(port));
    }
}

// In daemon mode a number without digits is a usage error of its own.
TEST_F(Options, DaemonNumberWithoutDigits)
{
    // The result is ignored on purpose. Had parse returned, the child would end with 99, so an
    // exit code of 1 shows that the process ended inside it.
    child_result r = run_in_child([] { parse({ "zelbo", "--daemon", "--port=" }); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("zelbo: --port=: invalid numeric value (in daemon mode)\n"), std::string::npos)
        << r.err;
}

TEST_F(Options, DaemonTempDirTooLong)
{
    // The first length that is refused, the same as for a client. Here the parse returns 0 and
    // does not end the process.
    const std::string arg = "--temp-dir=" + long_text(4086);
    EXPECT_EQ(parse({ "zelbo", "--daemon", arg.c_str() }), 0);
    EXPECT_STREQ(err_buf, "the --temp-dir path is WAY too long.\n");
}

TEST_F(Options, ReportOptionError)
{
    child_result r = run_in_child([] {
        // The text is put into the buffer directly, so this checks the reporting alone. The
        // program name is added in front and the line break comes from the message.
        strcpy(err_buf, "--foo: unknown option\n");
        report_option_error();
    });
    EXPECT_EQ(r.err, "zelbo: --foo: unknown option\n");
    r = run_in_child([] {
        // An empty buffer means that no reason was recorded, and a general text takes its place.
        err_buf[0] = '\0';
        report_option_error();
    });
    EXPECT_EQ(r.err, "zelbo: Error parsing options: option may be supported on client but not on server?\n");
}

TEST_F(Options, DaemonCountsVerbosityOnce)
{
    // The words are read by the client table up to --daemon and then by the daemon table. If the
    // first -v counted in both, the result would be 3.
    ASSERT_EQ(parse({ "zelbo", "-v", "--daemon", "-v" }), 1);
    EXPECT_EQ(verbose, 2);
}

// Paths that the client sends are matched against the module's own rules, and a hit fails the
// parse with one general message.
TEST_F(Options, ModuleRulesJudgeClientPaths)
{
    // a/../secret is hit because the path is cleaned before it is matched. top/secret is hit
    // because a pattern without a slash applies to the last part of a path. The empty --temp-dir
    // is refused although no rule names it.
    const error_case cases[] = {
        { { "zelbo", "--server", "--temp-dir=secret", ".", "d" },
            "Your options have been rejected by the server.\n" },
        { { "zelbo", "--server", "--temp-dir=", ".", "d" },
            "Your options have been rejected by the server.\n" },
        { { "zelbo", "--server", "-b", "--backup-dir=a/../secret", ".", "d" },
            "Your options have been rejected by the server.\n" },
        { { "zelbo", "--server", "--exclude-from=top/secret", ".", "d" },
            "Your options have been rejected by the server.\n" },
        { { "zelbo", "--server", "--files-from=secret", ".", "d" },
            "Your options have been rejected by the server.\n" },
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        TearDown();
        SetUp();
        // Added after SetUp, whose reset of the filter state would remove it.
        parse_filter_str(&daemon_filter_rules, "- secret", template_rule(0), 0);
        EXPECT_EQ(parse(c.args), 0);
        EXPECT_STREQ(err_buf, c.message);
    }
    // A sending module does not judge its temporary or backup directory.
    TearDown();
    SetUp();
    parse_filter_str(&daemon_filter_rules, "- secret", template_rule(0), 0);
    // The same word passes with --sender, because a sending side writes no temporary files.
    EXPECT_EQ(parse({ "zelbo", "--server", "--sender", "--temp-dir=secret", ".", "d" }), 1) << err_buf;
}

TEST_F(Options, ConfinedModulePaths)
{
    // Static because module_dir keeps the pointer, and TearDown runs after the test body has
    // returned.
    static char root[] = "/mod";
    module_dir = root;
    // The length of "/mod"; it must be kept in step with the text above.
    module_dir_len = 4;
    sanitize_paths = 1;
    std::vector<std::string> left;
    ASSERT_EQ(parse({ "zelbo", "--server", "-r", "--temp-dir=../../t", ".", "../../etc/x" }, &left), 1)
        << err_buf;
    ASSERT_EQ(left.size(), 2u);
    // Leading ../ parts cannot climb out of the module, so ../../etc/x becomes etc/x. The option
    // value ../../t is cut to t in the same way.
    EXPECT_EQ(left[1], "etc/x");
    EXPECT_STREQ(temp_dir, "t");
}

TEST_F(Options, DaemonReachedOverRemoteShell)
{
    std::vector<std::string> left;
    // am_daemon is still 0 at the start, so --daemon after --server is accepted and both roles are
    // set.
    ASSERT_EQ(parse({ "zelbo", "--server", "--daemon", "." }, &left), 1) << err_buf;
    EXPECT_EQ(am_server, 1);
    EXPECT_EQ(am_daemon, 1);
    EXPECT_EQ(left, (std::vector<std::string> { "." }));
}

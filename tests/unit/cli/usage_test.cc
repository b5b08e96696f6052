/*
 * Compares the version banner and the two usage texts with what the program prints, each produced
 * in a child whose output streams are captured. The banner comes first in both usage texts, so one
 * copy of it serves as the expected start of them all. The daemon text is compared whole. The long
 * client text is checked in parts: its fixed head, chosen lines by position, the column of the
 * help texts, and the order of the option names.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/usage.h"
#include "runtime/log.h"
#include "support/unit_support.h"

namespace {

// This is an array and not a pointer, so sizeof gives its length at compile time; the tests
// subtract 1 for the closing null. ZELBO_VERSION has to be a string literal, since it is joined to
// its neighbours by the compiler.
const char version_text[] = "zelbo  version " ZELBO_VERSION "  protocol version 31\n"
                            "Copyright (C) 2026 the zelbo developers.\n"
                            "Project home: see the README that comes with zelbo.\n"
                            "\n"
                            "Capabilities:\n"
                            "    64-bit files, 64-bit inums, 64-bit timestamps, 64-bit long ints,\n"
                            "    no socketpairs, hardlinks, symlinks, no IPv6, batchfiles, inplace,\n"
                            "    append, no ACLs, no xattrs, no iconv, symtimes, no prealloc\n"
                            "\n"
                            "zelbo comes with ABSOLUTELY NO WARRANTY.  It is free software: you may\n"
                            "redistribute it under the terms of its licence; see the COPYING file\n"
                            "that comes with its source for the details.\n";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and a text that ends in one gives no extra empty line. The tests
    // that count lines from the end rely on this.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(Usage, VersionBanner)
{
    // With LOGCODE_INFO the text goes to standard output. The 0 is the status for a body that
    // simply returns.
    child_result r = run_in_child([] { print_version_banner(LOGCODE_INFO); }, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, version_text);
}

TEST(Usage, DaemonUsage)
{
    child_result r = run_in_child([] { print_daemon_usage(LOGCODE_INFO); }, 0);
    EXPECT_EQ(r.out,
        std::string(version_text)
            + "\n"
              "Usage: zelbo --daemon [OPTION]...\n"
              "     --address=ADDRESS       bind to the specified address\n"
              "     --bwlimit=RATE          limit socket I/O bandwidth\n"
              "     --config=FILE           specify alternate vavoza.conf file\n"
              " -M, --dparam=OVERRIDE       override global daemon config parameter\n"
              "     --no-detach             do not detach from the parent\n"
              "     --port=PORT             listen on alternate port number\n"
              "     --log-file=FILE         override the \"log file\" setting\n"
              "     --log-file-format=FMT   override the \"log format\" setting\n"
              "     --sockopts=OPTIONS      specify custom TCP options\n"
              " -v, --verbose               increase verbosity\n"
              " -4, --ipv4                  prefer IPv4\n"
              " -6, --ipv6                  prefer IPv6\n"
              "     --help                  show this help screen\n"
              "\n"
              "If you were not trying to invoke zelbo as a daemon, avoid using any of the\n"
              "daemon-specific zelbo options.  See also the vavoza.conf(5) man page.\n");
}

TEST(Usage, ErrorUsageGoesToStandardError)
{
    // The same usage text is sent with the error code, which must move all of it to the other
    // stream. Comparing the banner at its start is enough here, as the wording is checked
    // elsewhere.
    child_result r = run_in_child([] { print_usage(LOGCODE_ERROR); }, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, sizeof version_text - 1), version_text);
}

TEST(Usage, ClientUsage)
{
    child_result r = run_in_child([] { print_usage(LOGCODE_INFO); }, 0);
    // This has to be an ASSERT: the next substr throws if the output is shorter than the banner,
    // so the test must stop here first.
    ASSERT_EQ(r.out.substr(0, sizeof version_text - 1), version_text);
    std::string rest = r.out.substr(sizeof version_text - 1);
    const char head[] = "\n"
                        "zelbo is a file transfer program capable of efficient remote update\n"
                        "via a fast differencing algorithm.\n"
                        "\n"
                        "Usage: zelbo [OPTION]... SRC [SRC]... DEST\n"
                        "  or   zelbo [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n"
                        "  or   zelbo [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n"
                        "  or   zelbo [OPTION]... SRC [SRC]... zelbo://[USER@]HOST[:PORT]/DEST\n"
                        "  or   zelbo [OPTION]... [USER@]HOST:SRC [DEST]\n"
                        "  or   zelbo [OPTION]... [USER@]HOST::SRC [DEST]\n"
                        "  or   zelbo [OPTION]... zelbo://[USER@]HOST[:PORT]/SRC [DEST]\n"
                        "The ':' usages connect via remote shell, while '::' & 'zelbo://' usages connect\n"
                        "to an zelbo daemon, and require SRC or DEST to start with a module name.\n"
                        "\n"
                        "Options\n";
    ASSERT_EQ(rest.substr(0, sizeof head - 1), head);
    std::vector<std::string> lines = lines_of(rest.substr(sizeof head - 1));
    // The size is unsigned, so n - 5 further down would wrap to a huge index if there were fewer
    // than five lines.
    ASSERT_GT(lines.size(), 5u);

    // The fixed lines, each in its place.
    EXPECT_EQ(lines[0], " -v, --verbose               increase the verbosity (repeatable)");
    EXPECT_EQ(lines[8], "     --no-OPTION             turn off an implied OPTION (e.g. --no-D)");
    EXPECT_EQ(lines[14], "     --suffix=SUFFIX         set backup suffix (default ~ w/o --backup-dir)");
    size_t n = lines.size();
    // The closing lines are counted from the end, so that adding options does not shift them.
    EXPECT_EQ(lines[n - 5], "(-h) --help                  show this help (-h is --help only if used alone)");
    EXPECT_EQ(lines[n - 4], "");
    EXPECT_EQ(lines[n - 3], "Use \"zelbo --daemon --help\" to see the daemon-mode command-line options.");
    EXPECT_EQ(lines[n - 2], "Please see the zelbo(1) and vavoza.conf(5) man pages for full documentation.");
    // The whole line has to match, so the blanks between option and help text are checked along
    // with the words.
    auto has = [&](const char* line) {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    };
    EXPECT_TRUE(has(" -D                          same as --devices --specials"));
    EXPECT_TRUE(has(" -F                          same as --filter='dir-merge /.zelbo-filter'"));
    EXPECT_TRUE(has("                             repeated: --filter='- .zelbo-filter'"));
    EXPECT_TRUE(has(" -P                          same as --partial --progress"));
    EXPECT_TRUE(has("     --only-write-batch=FILE like --write-batch without changing the destination"));

    // Every option line has its help text in column 29, or one blank after a
    // longer option part.
    for (size_t i = 0; i + 5 < n; i++) {
        const std::string& l = lines[i];
        // The checks below index up to column 29, so a shorter line must end the test first.
        ASSERT_GT(l.size(), 29u) << l;
        // The long option starts at column 5, after " -v, " or five blanks, so the first blank
        // from there ends it. In " -v, --verbose" that is column 14.
        size_t opt_end = l.find(' ', 5);
        // A line such as " -D" has no long name. Without this case the search from column 5 would
        // start in the padding behind the letter.
        if (l[1] == '-' && l[3] != ',')
            opt_end = 3; // a letter-only line
        if (l.compare(0, 29, std::string(29, ' ')) == 0)
            continue; // a continuation line
        // "--only-write-batch=FILE" just fits: it fills columns 5 to 27, the blank is at 28, and
        // the help text starts at 29.
        if (opt_end < 29) {
            EXPECT_EQ(l.find_first_not_of(' ', opt_end), 29u) << l;
        } else {
            // A longer option part has passed the column, so exactly one blank has to separate it
            // from its help text.
            EXPECT_EQ(l[opt_end], ' ') << l;
            EXPECT_NE(l[opt_end + 1], ' ') << l;
        }
    }
}

TEST(Usage, ClientOptionOrder)
{
    // The names are listed in the order of the help text, without their dashes. The letter-only
    // lines keep theirs, as in "-D".
    const char* const expected[] = { "verbose", "info", "debug", "msgs2stderr", "quiet", "no-motd",
        "checksum", "archive", "no-OPTION", "recursive", "relative", "no-implied-dirs", "backup",
        "backup-dir", "suffix", "update", "inplace", "append", "append-verify", "dirs", "links", "copy-links",
        "copy-unsafe-links", "safe-links", "munge-links", "copy-dirlinks", "keep-dirlinks", "hard-links",
        "perms", "executability", "chmod", "owner", "group", "devices", "specials", "-D", "times",
        "omit-dir-times", "omit-link-times", "super", "sparse", "preallocate", "dry-run", "whole-file",
        "one-file-system", "block-size", "rsh", "zelbo-path", "existing", "ignore-existing",
        "remove-source-files", "del", "delete", "delete-before", "delete-during", "delete-delay",
        "delete-after", "delete-excluded", "ignore-missing-args", "delete-missing-args", "ignore-errors",
        "force", "max-delete", "max-size", "min-size", "partial", "partial-dir", "delay-updates",
        "prune-empty-dirs", "numeric-ids", "usermap", "groupmap", "chown", "timeout", "contimeout",
        "ignore-times", "remote-option", "size-only", "modify-window", "temp-dir", "fuzzy", "compare-dest",
        "copy-dest", "link-dest", "compress", "compress-level", "skip-compress", "cvs-exclude", "filter",
        "-F", "exclude", "exclude-from", "include", "include-from", "files-from", "from0", "protect-args",
        "address", "port", "sockopts", "blocking-io", "stats", "8-bit-output", "human-readable", "progress",
        "-P", "itemize-changes", "out-format", "log-file", "log-file-format", "password-file", "list-only",
        "bwlimit", "outbuf", "write-batch", "only-write-batch", "read-batch", "protocol", "checksum-seed",
        "ipv4", "ipv6", "version", "help" };
    child_result r = run_in_child([] { print_usage(LOGCODE_INFO); }, 0);
    std::vector<std::string> lines = lines_of(r.out);
    size_t i = 0;
    // This skips the banner and the introduction. The i++ that opens the next loop steps over the
    // heading itself, and that loop ends at the blank line behind the last option.
    while (i < lines.size() && lines[i] != "Options")
        i++;
    std::vector<std::string> names;
    for (i++; i < lines.size() && !lines[i].empty(); i++) {
        const std::string& l = lines[i];
        size_t dashes = l.find("--");
        // A long option begins at column 5, also in "(-h) --help". Dashes further right belong to
        // the help text, as in "same as --devices --specials", and must not be taken for a name.
        if (dashes != std::string::npos && dashes < 6) {
            // The name ends at "=" or at a blank, whichever comes first. For "
            // --suffix=SUFFIX" the dashes are at 5 and the end at 13, which leaves 13 - 5 - 2 = 6
            // letters: "suffix".
            size_t end = l.find_first_of("= ", dashes);
            names.push_back(l.substr(dashes + 2, end - dashes - 2));
        } else if (l[1] == '-' && l[2] != ' ') {
            // Continuation lines have a blank at column 1, so they reach neither branch and add no
            // name.
            names.push_back(l.substr(1, 2)); // a letter-only line
        }
    }
    // Comparing the whole lists catches a missing, an added and a moved option alike.
    EXPECT_EQ(names, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

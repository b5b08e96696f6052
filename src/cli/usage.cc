/*
 * Prints the version banner and the two help screens, one for clients and one for the daemon. Both
 * screens begin with the banner and hand the caller's log code to each line, so the caller decides
 * where the text goes. The client's option list is data: print_usage walks client_usage_rows and
 * print_usage_row lays out each row in two columns. The daemon's shorter list is written out as
 * finished lines instead. Nothing here parses options, so a change to what an option does has to
 * be carried into these texts by hand.
 */
#include "cli/usage.h"

#include <cstring>

#include "runtime/format.h"
#include "runtime/log.h"
#include "settings/protocol_state.h"

#ifndef ZELBO_VERSION
// Used only when no definition came earlier, such as one from the compiler's command line. The
// value goes to a %s, so a definition from outside has to be a quoted string too.
#define ZELBO_VERSION "unknown"
#endif

// Only rows from the table follow this constant. The --help line in print_usage and the option
// lines in print_daemon_usage are spaced by hand to the same column and must be changed along with
// it.
constexpr int HELP_COLUMN = 29; // help texts start after this many characters

// Each row holds a letter or 0, a long name, an argument name and a help text, and the rows print
// in table order. A row with neither letter nor name continues the help of the row above. A row
// with a name but no help text gets the backup suffix text that print_usage_row builds, so another
// option must not leave its help null. The list ends at the first row where both name and help are
// null; a row like that in the middle would cut off the rest. Texts are passed as arguments, not
// as formats, so a percent sign in them prints as it stands.
const usage_row client_usage_rows[] = {
    { 'v', "verbose", nullptr, "increase the verbosity (repeatable)" },
    { 0, "info", "FLAGS", "set informational output words (--info=help)" },
    { 0, "debug", "FLAGS", "set debug output words (--debug=help)" },
    { 0, "msgs2stderr", nullptr, "write all messages to stderr (for debugging)" },
    { 'q', "quiet", nullptr, "print only error messages" },
    { 0, "no-motd", nullptr, "do not show the daemon's message of the day" },
    { 'c', "checksum", nullptr, "decide by checksum instead of size and mod-time" },
    { 'a', "archive", nullptr, "archive mode: the same as -rlptgoD (without -H)" },
    { 0, "no-OPTION", nullptr, "turn off an implied OPTION (e.g. --no-D)" },
    { 'r', "recursive", nullptr, "descend into directories" },
    { 'R', "relative", nullptr, "keep the source path names as given" },
    { 0, "no-implied-dirs", nullptr, "with --relative, leave out the implied directories" },
    { 'b', "backup", nullptr, "keep backups of replaced files (--suffix, --backup-dir)" },
    { 0, "backup-dir", "DIR", "keep the backups in a tree below DIR" },
    { 0, "suffix", "SUFFIX", nullptr }, // text formatted with the default suffix
    { 'u', "update", nullptr, "leave files alone that are newer on the receiver" },
    { 0, "inplace", nullptr, "write updates straight into the destination files" },
    { 0, "append", nullptr, "add the missing data to the end of shorter files" },
    { 0, "append-verify", nullptr, "like --append, verifying the old data too" },
    { 'd', "dirs", nullptr, "copy directories without their contents" },
    { 'l', "links", nullptr, "copy symbolic links as links" },
    { 'L', "copy-links", nullptr, "copy what symbolic links point to" },
    { 0, "copy-unsafe-links", nullptr, "copy the targets of links that leave the tree" },
    { 0, "safe-links", nullptr, "skip links that point outside the tree" },
    { 0, "munge-links", nullptr, "store symbolic links in a harmless form" },
    { 'k', "copy-dirlinks", nullptr, "copy links to directories as directories" },
    { 'K', "keep-dirlinks", nullptr, "follow directory links on the receiver" },
    { 'H', "hard-links", nullptr, "keep hard-linked files linked" },
    { 'p', "perms", nullptr, "keep permissions" },
    { 'E', "executability", nullptr, "keep the execute bits" },
    { 0, "chmod", "CHMOD", "change the permissions of files and/or directories" },
    { 'o', "owner", nullptr, "keep the owner (super-user only)" },
    { 'g', "group", nullptr, "keep the group" },
    { 0, "devices", nullptr, "copy device files (super-user only)" },
    { 0, "specials", nullptr, "copy special files (sockets, fifos)" },
    { 'D', nullptr, nullptr, "same as --devices --specials" },
    { 't', "times", nullptr, "keep modification times" },
    { 'O', "omit-dir-times", nullptr, "leave directory times alone with --times" },
    { 'J', "omit-link-times", nullptr, "leave symbolic-link times alone with --times" },
    { 0, "super", nullptr, "try super-user operations on the receiver" },
    { 'S', "sparse", nullptr, "write runs of zero bytes as holes" },
    { 0, "preallocate", nullptr, "reserve the space of files before writing them" },
    { 'n', "dry-run", nullptr, "show what would happen without changing anything" },
    { 'W', "whole-file", nullptr, "send whole files instead of block differences" },
    { 'x', "one-file-system", nullptr, "stay on the file system of each source" },
    { 'B', "block-size", "SIZE", "use a fixed block size for the checksums" },
    { 'e', "rsh", "COMMAND", "run COMMAND as the remote shell" },
    { 0, "zelbo-path", "PROGRAM", "run PROGRAM as zelbo on the remote host" },
    { 0, "existing", nullptr, "update only files that exist on the receiver" },
    { 0, "ignore-existing", nullptr, "leave files alone that exist on the receiver" },
    { 0, "remove-source-files", nullptr, "remove sent files (not directories) at the source" },
    { 0, "del", nullptr, "the same as --delete-during" },
    { 0, "delete", nullptr, "delete extraneous files in destination directories" },
    { 0, "delete-before", nullptr, "delete before the transfer starts" },
    { 0, "delete-during", nullptr, "delete while the transfer runs" },
    { 0, "delete-delay", nullptr, "find deletions while transferring, delete after" },
    { 0, "delete-after", nullptr, "delete after the transfer has ended" },
    { 0, "delete-excluded", nullptr, "delete excluded files on the receiver too" },
    { 0, "ignore-missing-args", nullptr, "skip source arguments that do not exist" },
    { 0, "delete-missing-args", nullptr, "delete what missing source arguments name" },
    { 0, "ignore-errors", nullptr, "delete even after I/O errors" },
    { 0, "force", nullptr, "delete directories even when they are not empty" },
    { 0, "max-delete", "NUM", "delete no more than NUM items" },
    { 0, "max-size", "SIZE", "skip files larger than SIZE" },
    { 0, "min-size", "SIZE", "skip files smaller than SIZE" },
    { 0, "partial", nullptr, "keep partly received files" },
    { 0, "partial-dir", "DIR", "keep partly received files in DIR" },
    { 0, "delay-updates", nullptr, "move all updated files into place at the end" },
    { 'm', "prune-empty-dirs", nullptr, "leave out directory chains without files" },
    { 0, "numeric-ids", nullptr, "keep user and group ids without mapping names" },
    { 0, "usermap", "STRING", "map user names as STRING says" },
    { 0, "groupmap", "STRING", "map group names as STRING says" },
    { 0, "chown", "USER:GROUP", "give every file this user and/or group" },
    { 0, "timeout", "SECONDS", "end the run after SECONDS without I/O" },
    { 0, "contimeout", "SECONDS", "wait at most SECONDS for a daemon connection" },
    { 'I', "ignore-times", nullptr, "transfer files even when size and time match" },
    { 'M', "remote-option", "OPTION", "pass OPTION to the remote side only" },
    { 0, "size-only", nullptr, "decide by size alone" },
    { 0, "modify-window", "NUM", "treat mod-times within NUM seconds as equal" },
    { 'T', "temp-dir", "DIR", "make temporary files in DIR" },
    { 'y', "fuzzy", nullptr, "use a similar file as basis when none exists" },
    { 0, "compare-dest", "DIR", "also compare the destination with DIR" },
    { 0, "copy-dest", "DIR", "like --compare-dest, copying unchanged files" },
    { 0, "link-dest", "DIR", "hard-link unchanged files from DIR" },
    { 'z', "compress", nullptr, "compress file data on the connection" },
    { 0, "compress-level", "NUM", "use compression level NUM" },
    { 0, "skip-compress", "LIST", "do not compress files with a suffix in LIST" },
    { 'C', "cvs-exclude", nullptr, "ignore files the way CVS does" },
    { 'f', "filter", "RULE", "add a filter RULE" },
    { 'F', nullptr, nullptr, "same as --filter='dir-merge /.zelbo-filter'" },
    { 0, nullptr, nullptr, "repeated: --filter='- .zelbo-filter'" },
    { 0, "exclude", "PATTERN", "exclude names matching PATTERN" },
    { 0, "exclude-from", "FILE", "read exclude patterns from FILE" },
    { 0, "include", "PATTERN", "include names matching PATTERN" },
    { 0, "include-from", "FILE", "read include patterns from FILE" },
    { 0, "files-from", "FILE", "read the names of the source files from FILE" },
    { '0', "from0", nullptr, "names in *-from files end with a NUL byte" },
    { 's', "protect-args", nullptr, "send file names without shell word splitting" },
    { 0, "address", "ADDRESS", "bind the outgoing daemon socket to ADDRESS" },
    { 0, "port", "PORT", "connect to a daemon on PORT" },
    { 0, "sockopts", "OPTIONS", "set these TCP socket options" },
    { 0, "blocking-io", nullptr, "use blocking I/O toward the remote shell" },
    { 0, "stats", nullptr, "print transfer statistics" },
    { '8', "8-bit-output", nullptr, "print high-bit characters unescaped" },
    { 'h', "human-readable", nullptr, "print numbers in a readable form" },
    { 0, "progress", nullptr, "show the progress of each transfer" },
    { 'P', nullptr, nullptr, "same as --partial --progress" },
    { 'i', "itemize-changes", nullptr, "print a summary of the changes of each item" },
    { 0, "out-format", "FORMAT", "print updates in FORMAT" },
    { 0, "log-file", "FILE", "log what happens to FILE" },
    { 0, "log-file-format", "FMT", "log updates in FMT" },
    { 0, "password-file", "FILE", "read the daemon password from FILE" },
    { 0, "list-only", nullptr, "list the files without copying them" },
    { 0, "bwlimit", "RATE", "limit the socket bandwidth to RATE" },
    { 0, "outbuf", "N|L|B", "buffer output: None, by Line, or by Block" },
    { 0, "write-batch", "FILE", "record the update in batch FILE" },
    { 0, "only-write-batch", "FILE", "like --write-batch without changing the destination" },
    { 0, "read-batch", "FILE", "replay the update recorded in batch FILE" },
    { 0, "protocol", "NUM", "speak the older protocol version NUM" },
    { 0, "checksum-seed", "NUM", "use NUM as the checksum seed" },
    { '4', "ipv4", nullptr, "prefer IPv4" },
    { '6', "ipv6", nullptr, "prefer IPv6 (this build uses IPv4)" },
    { 0, "version", nullptr, "print the version and capabilities" },
    { 0, nullptr, nullptr, nullptr },
};

// Runs on its own or as the head of both help screens. The capability words are fixed text, not
// the result of a test at run time, so a build that gains or loses a feature needs its word
// changed here.
void print_version_banner(int code)
{
    // The protocol number is the constant PROTOCOL_VERSION, the same in each run of this build,
    // and not the protocol_version variable that a transfer works with.
    log_printf(code, "%s  version %s  protocol version %d%s\n", "zelbo", ZELBO_VERSION, PROTOCOL_VERSION, "");
    log_printf(code, "Copyright (C) 2026 the zelbo developers.\n");
    log_printf(code, "Project home: see the README that comes with zelbo.\n");
    log_printf(code, "\n");
    log_printf(code, "Capabilities:\n");
    // File sizes, inode numbers, times and long integers are all 64 bits wide
    // in this build (times are kept in 64 bits on every platform).
    log_printf(
        code, "    %d-bit files, %d-bit inums, %d-bit timestamps, %d-bit long ints,\n", 64, 64, 64, 64);
    // Each %s stands directly before the word it qualifies, so the arguments pair with the words
    // by position: the first "no " belongs to socketpairs and the fourth argument to IPv6. The
    // word batchfiles has no %s and takes no argument. A word inserted in the middle needs its
    // argument at the same place in the list.
    log_printf(code, "    %ssocketpairs, %shardlinks, %ssymlinks, %sIPv6, batchfiles, %sinplace,\n", "no ",
        "", "", "no ", "");
    // Pairs up in the same way: the second argument belongs to ACLs and the sixth to prealloc.
    log_printf(code, "    %sappend, %sACLs, %sxattrs, %siconv, %ssymtimes, %sprealloc\n", "", "no ", "no ",
        "no ", "", "no ");
    log_printf(code, "\n");
    log_printf(code, "zelbo comes with ABSOLUTELY NO WARRANTY.  It is free software: you may\n");
    log_printf(code, "redistribute it under the terms of its licence; see the COPYING file\n");
    log_printf(code, "that comes with its source for the details.\n");
}

// Builds the option column in a local buffer, picks the help text, and prints the two side by
// side. The row for verbose becomes " -v, --verbose", which is 14 characters, followed by 15
// spaces and its help text.
static void print_usage_row(int code, const usage_row& row)
{
    // Help texts from the table are printed straight from there, so these 128 bytes limit only the
    // option column and the one help text that is formatted below.
    char option[128], help[128];
    const char* text = row.help;
    // The row for D gives just " -D". With no letter either, option must still be set to an empty
    // string, because strlen reads it below; the padding then places the text under the help of
    // the previous row.
    if (!row.name) {
        // A letter-only line, or the continuation of the line above it.
        if (row.letter)
            bounded_snprintf(option, sizeof option, " -%c", row.letter);
        else
            option[0] = '\0';
    } else {
        // Both prefixes are five characters wide, so long names line up whether or not the option
        // has a letter. An argument is joined with an equals sign: the backup-dir row gives
        // "--backup-dir=DIR" after five spaces.
        bounded_snprintf(option, sizeof option, "%s--%s%s%s", row.letter ? " -?, " : "     ", row.name,
            row.arg ? "=" : "", row.arg ? row.arg : "");
        // Index 2 is the question mark of the prefix " -?, ", which is replaced by the real
        // letter. A change to that prefix has to keep this index in step.
        if (row.letter)
            option[2] = row.letter;
    }
    // Produces "set backup suffix (default ~ w/o --backup-dir)". The tilde is written here and not
    // read from a setting, so it has to follow the real default by hand. The buffer lives until
    // the row is printed, which is as long as text needs it.
    if (!text) {
        bounded_snprintf(help, sizeof help, "set backup suffix (default %s w/o --backup-dir)", "~");
        text = help;
    }
    // The star in the format takes the column width as an int and pads on the right. The test is
    // strict because an option of exactly 29 characters would fill the column and touch its help
    // text; from that length on, one space is put between them and the help starts further right.
    // The row for only-write-batch takes 28 characters with its indent and so still fits.
    int len = (int)strlen(option);
    if (len < HELP_COLUMN)
        log_printf(code, "%-*s%s\n", HELP_COLUMN, option, text);
    else
        log_printf(code, "%s %s\n", option, text);
}

// Prints and returns; ending the process with a fitting exit code is left to the caller. Fixed
// lines are themselves format strings, so a percent sign added to one of them has to be doubled,
// unlike in the table.
void print_usage(int code)
{
    print_version_banner(code);
    log_printf(code, "\n");
    log_printf(code, "zelbo is a file transfer program capable of efficient remote update\n");
    log_printf(code, "via a fast differencing algorithm.\n");
    log_printf(code, "\n");
    // The forms are grouped by direction: a local copy first, then three that send to a host, then
    // three that fetch from one. DEST is optional only in the fetching forms.
    log_printf(code, "Usage: zelbo [OPTION]... SRC [SRC]... DEST\n");
    log_printf(code, "  or   zelbo [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n");
    log_printf(code, "  or   zelbo [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n");
    log_printf(code, "  or   zelbo [OPTION]... SRC [SRC]... zelbo://[USER@]HOST[:PORT]/DEST\n");
    log_printf(code, "  or   zelbo [OPTION]... [USER@]HOST:SRC [DEST]\n");
    log_printf(code, "  or   zelbo [OPTION]... [USER@]HOST::SRC [DEST]\n");
    log_printf(code, "  or   zelbo [OPTION]... zelbo://[USER@]HOST[:PORT]/SRC [DEST]\n");
    log_printf(code, "The ':' usages connect via remote shell, while '::' & 'zelbo://' usages connect\n");
    log_printf(code, "to an zelbo daemon, and require SRC or DEST to start with a module name.\n");
    log_printf(code, "\n");
    log_printf(code, "Options\n");
    // Both fields are tested because either may be null in a row that still counts. Testing help
    // alone would end the list at the suffix row, and testing name alone would end it at the row
    // for -D.
    for (const usage_row* row = client_usage_rows; row->help || row->name; row++)
        print_usage_row(code, *row);
    // Stands outside the table because the letter h already belongs to human-readable there, and a
    // table row could not show the parentheses that mark -h as a special case.
    log_printf(code, "(-h) --help                  show this help (-h is --help only if used alone)\n");
    log_printf(code, "\n");
    log_printf(code, "Use \"zelbo --daemon --help\" to see the daemon-mode command-line options.\n");
    log_printf(code, "Please see the zelbo(1) and vavoza.conf(5) man pages for full documentation.\n");
    log_printf(code, "The project's home page is named in the README that comes with zelbo.\n");
}

// Writes its list as plain lines, without client_usage_rows or print_usage_row, so a new daemon
// option needs its own line here with the indent and column kept by eye.
void print_daemon_usage(int code)
{
    print_version_banner(code);
    log_printf(code, "\n");
    log_printf(code, "Usage: zelbo --daemon [OPTION]...\n");
    log_printf(code, "     --address=ADDRESS       bind to the specified address\n");
    log_printf(code, "     --bwlimit=RATE          limit socket I/O bandwidth\n");
    log_printf(code, "     --config=FILE           specify alternate vavoza.conf file\n");
    // The letter M means --dparam here but --remote-option in the client's table, so the two lists
    // cannot share rows by letter.
    log_printf(code, " -M, --dparam=OVERRIDE       override global daemon config parameter\n");
    log_printf(code, "     --no-detach             do not detach from the parent\n");
    // The same name serves both modes with a different sense: the daemon listens on this port,
    // while a client connects to it.
    log_printf(code, "     --port=PORT             listen on alternate port number\n");
    log_printf(code, "     --log-file=FILE         override the \"log file\" setting\n");
    log_printf(code, "     --log-file-format=FMT   override the \"log format\" setting\n");
    log_printf(code, "     --sockopts=OPTIONS      specify custom TCP options\n");
    log_printf(code, " -v, --verbose               increase verbosity\n");
    log_printf(code, " -4, --ipv4                  prefer IPv4\n");
    log_printf(code, " -6, --ipv6                  prefer IPv6\n");
    // Listed without a letter, whereas the client's screen also offers -h when it is used alone.
    log_printf(code, "     --help                  show this help screen\n");
    log_printf(code, "\n");
    log_printf(code, "If you were not trying to invoke zelbo as a daemon, avoid using any of the\n");
    log_printf(code, "daemon-specific zelbo options.  See also the vavoza.conf(5) man page.\n");
}

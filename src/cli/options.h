// Command-line options: the popt tables of the client (which also serve every
// server) and of the daemon, the parse that turns a word list into the option
// settings (settings/option_settings.h), refusal of options by a daemon module, and
// the checks and derived settings that end every parse with the client table.
//
// How to use:
//   1. Call parse_arguments with the word list (the first word is the program
//      name). It returns 1 with the count and vector replaced by the words
//      left after the options, or 0 with the reason in err_buf.
//   2. On 0 call report_option_error and end with exit code 1 (a daemon module
//      sends the reason to its client instead).
//   Help and version texts, a misplaced --sender or --files-from usage, every
//   daemon-mode error and unsafe symlink munging end the process directly.
//
// Invariants: the row order of long_options fixes the refusal codes
// (OPT_REFUSED_BASE + row); the popt context lives until the next parse,
// because the words left point into it. A process may parse several times
// (the "--server" restart, protected arguments, a local server's remote
// options); settings accumulate and refusals persist.
#pragma once

#include <popt.h>

#include "runtime/containers.h"

// Codes popt reports for rows handled in code; handled letters report their
// own character.
enum {
    OPT_VERSION = 1000,
    OPT_DAEMON,
    OPT_SENDER,
    OPT_EXCLUDE,
    OPT_EXCLUDE_FROM,
    OPT_FILTER,
    OPT_COMPARE_DEST,
    OPT_COPY_DEST,
    OPT_LINK_DEST,
    OPT_HELP,
    OPT_INCLUDE,
    OPT_INCLUDE_FROM,
    OPT_MODIFY_WINDOW,
    OPT_MIN_SIZE,
    OPT_CHMOD,
    OPT_READ_BATCH,
    OPT_WRITE_BATCH,
    OPT_ONLY_WRITE_BATCH,
    OPT_MAX_SIZE,
    OPT_NO_D,
    OPT_APPEND,
    OPT_INFO = 1022,
    OPT_DEBUG,
    OPT_USERMAP,
    OPT_GROUPMAP,
    OPT_CHOWN,
    OPT_BWLIMIT,
    OPT_SERVER,
    // A number row after popt stored its value: popt takes an empty text for
    // 0, which the loop refuses as it refuses any other text without digits.
    OPT_NUMBER,
    OPT_REFUSED_BASE = 9000,
};

constexpr int CLIENT_OPTION_ROWS = 217;
constexpr int DAEMON_OPTION_ROWS = 20;
constexpr int ERR_BUF_SIZE = 200;
constexpr int MAX_BATCH_NAME_LEN = 256;
constexpr int MAX_BLOCK_SIZE_OPT = 131072;

// The tables, each ended by an all-zero row. Refusal rewrites client rows.
extern poptOption long_options[CLIENT_OPTION_ROWS + 1];
extern poptOption long_daemon_options[DAEMON_OPTION_ROWS + 1];

extern char err_buf[ERR_BUF_SIZE]; // the failure text of the last parse

// Codes of refused rows that later checks consult (0 when not refused).
extern int refused_delete, refused_archive_part, refused_compress, refused_partial, refused_progress;
extern int refused_delete_before, refused_delete_during, refused_inplace;

// 1 on success (count and vector replaced by the words left), 0 on failure
// with err_buf filled. May end the process itself (see above).
int parse_arguments(int* argc_p, const char*** argv_p);
// Prints err_buf as "zelbo: ..." (or a generic text when it is empty).
void report_option_error();
// Refuses the client-table rows that match the space-separated names and
// wildcard patterns of `list` (a letter counts as a one-character name).
void apply_refuse_options(const char* list);
// err_buf = "The server is configured to refuse --NAME" for a refusal code.
void format_refuse_error(int code);
// Entries of a null-terminated vector; 0 for none.
int count_arg_list(const char* const* argv);

// Tests: restores both tables, frees the popt context and clears every piece
// of parser state (refusals, -F count, --chown flags, err_buf, dparam_args).
void reset_option_parser();

/*
 * Turns command-line words into the program's global settings, using two popt tables: one for
 * ordinary runs and one for daemon mode. parse_arguments walks the words with the client table,
 * where popt stores simple values itself and codes needing work come back to a switch. Meeting a
 * daemon option restarts the same words under the daemon table, while a normal end leads to
 * check_and_derive, which rejects bad combinations and fills in dependent settings. Refusals
 * rewrite rows of the client table in place, so a pristine copy is taken first and
 * reset_option_parser restores it. Ordinary failures leave their text in err_buf and return 0, and
 * report_option_error prints that text afterwards.
 */
#include "cli/options.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/host_args.h"
#include "cli/output_words.h"
#include "cli/size_args.h"
#include "cli/usage.h"
#include "daemon/callbacks.h"
#include "daemon/config_params.h"
#include "filelist/chmod.h"
#include "filter/filter.h"
#include "filter/wildcard.h"
#include "protocol/io.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/item_output.h"

// Holds the message of a failed parse until report_option_error logs it. An empty string means
// that no step wrote a reason.
char err_buf[ERR_BUF_SIZE];

// Each of these is 0, or the code of a refused row (OPT_REFUSED_BASE plus its index). They let
// options that imply a refused one, such as -a or -P, be turned down with a message that names the
// refused row.
int refused_delete, refused_archive_part, refused_compress, refused_partial, refused_progress;
int refused_delete_before, refused_delete_during, refused_inplace;

// Counts -F, because its first and second uses add different filter rules.
static int filter_f_count;
// Tell whether usermap or groupmap was filled by --chown, so that a second setting can be reported
// either as a repeat or as a conflict between two options.
static int chown_user_set, chown_group_set;
// Slots allocated in remote_options, including the placeholder at index 0 and the ending null.
static int remote_option_alloc;
// The one live popt context. new_context frees the old one, and with it the words popt still
// owned.
static poptContext pc;

// With VAL popt stores the row's value and reports nothing. With NONE and a target it stores 1,
// and it returns from poptGetNextOpt only if the row's code is not 0. TEXT and NUM rows likewise
// need a nonzero code to be seen by the switch.
constexpr unsigned NONE = POPT_ARG_NONE, VAL = POPT_ARG_VAL, TEXT = POPT_ARG_STRING, NUM = POPT_ARG_INT;
// OR_VAL ors the value into the target instead of replacing it, so --ignore-missing-args (1) and
// --delete-missing-args (2) given together leave 3, which check_and_derive then reduces to 2.
constexpr unsigned LNUM = POPT_ARG_LONG, OR_VAL = POPT_BIT_SET;

// clang-format off
// Rows that share an option: the first name stores the first value, the
// negations store the second. Rows without a target report their code.
poptOption long_options[] = {
  /* long name, letter, kind, target, value or code, help, arg help */
  {"help",              0,  NONE, nullptr, OPT_HELP, nullptr, nullptr},
  {"version",           0,  NONE, nullptr, OPT_VERSION, nullptr, nullptr},
  {"verbose",          'v', NONE, nullptr, 'v', nullptr, nullptr},
  {"no-verbose",        0,  VAL,  &verbose, 0, nullptr, nullptr},
  {"no-v",              0,  VAL,  &verbose, 0, nullptr, nullptr},
  {"info",              0,  TEXT, nullptr, OPT_INFO, nullptr, nullptr},
  {"debug",             0,  TEXT, nullptr, OPT_DEBUG, nullptr, nullptr},
  {"msgs2stderr",       0,  NONE, &msgs2stderr, 0, nullptr, nullptr},
  {"quiet",            'q', NONE, nullptr, 'q', nullptr, nullptr},
  {"motd",              0,  VAL,  &show_motd, 1, nullptr, nullptr},
  {"no-motd",           0,  VAL,  &show_motd, 0, nullptr, nullptr},
  {"stats",             0,  NONE, &do_stats, 0, nullptr, nullptr},
  {"human-readable",   'h', NONE, nullptr, 'h', nullptr, nullptr},
  {"no-human-readable", 0,  VAL,  &human_readable, 0, nullptr, nullptr},
  {"no-h",              0,  VAL,  &human_readable, 0, nullptr, nullptr},
  {"dry-run",          'n', NONE, &dry_run, 0, nullptr, nullptr},
  {"archive",          'a', NONE, nullptr, 'a', nullptr, nullptr},
  {"recursive",        'r', VAL,  &recursive, 2, nullptr, nullptr},
  {"no-recursive",      0,  VAL,  &recursive, 0, nullptr, nullptr},
  {"no-r",              0,  VAL,  &recursive, 0, nullptr, nullptr},
  {"inc-recursive",     0,  VAL,  &allow_inc_recursive, 1, nullptr, nullptr},
  {"i-r",               0,  VAL,  &allow_inc_recursive, 1, nullptr, nullptr},
  {"no-inc-recursive",  0,  VAL,  &allow_inc_recursive, 0, nullptr, nullptr},
  {"no-i-r",            0,  VAL,  &allow_inc_recursive, 0, nullptr, nullptr},
  {"dirs",             'd', VAL,  &transfer_dirs, 2, nullptr, nullptr},
  {"no-dirs",           0,  VAL,  &transfer_dirs, 0, nullptr, nullptr},
  {"no-d",              0,  VAL,  &transfer_dirs, 0, nullptr, nullptr},
  {"old-dirs",          0,  VAL,  &transfer_dirs, 4, nullptr, nullptr},
  {"old-d",             0,  VAL,  &transfer_dirs, 4, nullptr, nullptr},
  {"perms",            'p', VAL,  &preserve_perms, 1, nullptr, nullptr},
  {"no-perms",          0,  VAL,  &preserve_perms, 0, nullptr, nullptr},
  {"no-p",              0,  VAL,  &preserve_perms, 0, nullptr, nullptr},
  {"executability",    'E', NONE, &preserve_executability, 0, nullptr, nullptr},
  {"acls",             'A', NONE, nullptr, 'A', nullptr, nullptr},
  {"no-acls",           0,  VAL,  &preserve_acls, 0, nullptr, nullptr},
  {"no-A",              0,  VAL,  &preserve_acls, 0, nullptr, nullptr},
  {"xattrs",           'X', NONE, nullptr, 'X', nullptr, nullptr},
  {"no-xattrs",         0,  VAL,  &preserve_xattrs, 0, nullptr, nullptr},
  {"no-X",              0,  VAL,  &preserve_xattrs, 0, nullptr, nullptr},
  {"times",            't', VAL,  &preserve_times, 1, nullptr, nullptr},
  {"no-times",          0,  VAL,  &preserve_times, 0, nullptr, nullptr},
  {"no-t",              0,  VAL,  &preserve_times, 0, nullptr, nullptr},
  {"omit-dir-times",   'O', VAL,  &omit_dir_times, 1, nullptr, nullptr},
  {"no-omit-dir-times", 0,  VAL,  &omit_dir_times, 0, nullptr, nullptr},
  {"no-O",              0,  VAL,  &omit_dir_times, 0, nullptr, nullptr},
  {"omit-link-times",  'J', VAL,  &omit_link_times, 1, nullptr, nullptr},
  {"no-omit-link-times",0,  VAL,  &omit_link_times, 0, nullptr, nullptr},
  {"no-J",              0,  VAL,  &omit_link_times, 0, nullptr, nullptr},
  {"modify-window",     0,  NUM,  &modify_window, OPT_MODIFY_WINDOW, nullptr, nullptr},
  {"super",             0,  VAL,  &am_root, 2, nullptr, nullptr},
  {"no-super",          0,  VAL,  &am_root, 0, nullptr, nullptr},
  {"fake-super",        0,  VAL,  &am_root, -1, nullptr, nullptr},
  {"owner",            'o', VAL,  &preserve_owner, 1, nullptr, nullptr},
  {"no-owner",          0,  VAL,  &preserve_owner, 0, nullptr, nullptr},
  {"no-o",              0,  VAL,  &preserve_owner, 0, nullptr, nullptr},
  {"group",            'g', VAL,  &preserve_group, 1, nullptr, nullptr},
  {"no-group",          0,  VAL,  &preserve_group, 0, nullptr, nullptr},
  {"no-g",              0,  VAL,  &preserve_group, 0, nullptr, nullptr},
  {nullptr,            'D', NONE, nullptr, 'D', nullptr, nullptr},
  {"no-D",              0,  NONE, nullptr, OPT_NO_D, nullptr, nullptr},
  {"devices",           0,  VAL,  &preserve_devices, 1, nullptr, nullptr},
  {"no-devices",        0,  VAL,  &preserve_devices, 0, nullptr, nullptr},
  {"specials",          0,  VAL,  &preserve_specials, 1, nullptr, nullptr},
  {"no-specials",       0,  VAL,  &preserve_specials, 0, nullptr, nullptr},
  {"links",            'l', VAL,  &preserve_links, 1, nullptr, nullptr},
  {"no-links",          0,  VAL,  &preserve_links, 0, nullptr, nullptr},
  {"no-l",              0,  VAL,  &preserve_links, 0, nullptr, nullptr},
  {"copy-links",       'L', NONE, &copy_links, 0, nullptr, nullptr},
  {"copy-unsafe-links", 0,  NONE, &copy_unsafe_links, 0, nullptr, nullptr},
  {"safe-links",        0,  NONE, &safe_links, 0, nullptr, nullptr},
  {"munge-links",       0,  VAL,  &munge_links, 1, nullptr, nullptr},
  {"no-munge-links",    0,  VAL,  &munge_links, 0, nullptr, nullptr},
  {"copy-dirlinks",    'k', NONE, &copy_dirlinks, 0, nullptr, nullptr},
  {"keep-dirlinks",    'K', NONE, &keep_dirlinks, 0, nullptr, nullptr},
  {"hard-links",       'H', NONE, nullptr, 'H', nullptr, nullptr},
  {"no-hard-links",     0,  VAL,  &preserve_hard_links, 0, nullptr, nullptr},
  {"no-H",              0,  VAL,  &preserve_hard_links, 0, nullptr, nullptr},
  {"relative",         'R', VAL,  &relative_paths, 1, nullptr, nullptr},
  {"no-relative",       0,  VAL,  &relative_paths, 0, nullptr, nullptr},
  {"no-R",              0,  VAL,  &relative_paths, 0, nullptr, nullptr},
  {"implied-dirs",      0,  VAL,  &implied_dirs, 1, nullptr, nullptr},
  {"i-d",               0,  VAL,  &implied_dirs, 1, nullptr, nullptr},
  {"no-implied-dirs",   0,  VAL,  &implied_dirs, 0, nullptr, nullptr},
  {"no-i-d",            0,  VAL,  &implied_dirs, 0, nullptr, nullptr},
  {"chmod",             0,  TEXT, nullptr, OPT_CHMOD, nullptr, nullptr},
  {"ignore-times",     'I', NONE, &ignore_times, 0, nullptr, nullptr},
  {"size-only",         0,  NONE, &size_only, 0, nullptr, nullptr},
  {"one-file-system",  'x', NONE, nullptr, 'x', nullptr, nullptr},
  {"no-one-file-system",0,  VAL,  &one_file_system, 0, nullptr, nullptr},
  {"no-x",              0,  VAL,  &one_file_system, 0, nullptr, nullptr},
  {"update",           'u', NONE, &update_only, 0, nullptr, nullptr},
  {"existing",          0,  NONE, &ignore_non_existing, 0, nullptr, nullptr},
  {"ignore-non-existing",0, NONE, &ignore_non_existing, 0, nullptr, nullptr},
  {"ignore-existing",   0,  NONE, &ignore_existing, 0, nullptr, nullptr},
  {"max-size",          0,  TEXT, &max_size_arg, OPT_MAX_SIZE, nullptr, nullptr},
  {"min-size",          0,  TEXT, &min_size_arg, OPT_MIN_SIZE, nullptr, nullptr},
  {"sparse",           'S', VAL,  &sparse_files, 1, nullptr, nullptr},
  {"no-sparse",         0,  VAL,  &sparse_files, 0, nullptr, nullptr},
  {"no-S",              0,  VAL,  &sparse_files, 0, nullptr, nullptr},
  {"preallocate",       0,  NONE, &preallocate_files, 0, nullptr, nullptr},
  {"inplace",           0,  VAL,  &inplace, 1, nullptr, nullptr},
  {"no-inplace",        0,  VAL,  &inplace, 0, nullptr, nullptr},
  {"append",            0,  NONE, nullptr, OPT_APPEND, nullptr, nullptr},
  {"no-append",         0,  VAL,  &append_mode, 0, nullptr, nullptr},
  {"append-verify",     0,  VAL,  &append_mode, 2, nullptr, nullptr},
  {"del",               0,  NONE, &delete_during, 0, nullptr, nullptr},
  {"delete-during",     0,  NONE, &delete_during, 0, nullptr, nullptr},
  {"delete",            0,  NONE, &delete_mode, 0, nullptr, nullptr},
  {"delete-before",     0,  NONE, &delete_before, 0, nullptr, nullptr},
  {"delete-delay",      0,  VAL,  &delete_during, 2, nullptr, nullptr},
  {"delete-after",      0,  NONE, &delete_after, 0, nullptr, nullptr},
  {"delete-excluded",   0,  NONE, &delete_excluded, 0, nullptr, nullptr},
  {"delete-missing-args",0, OR_VAL, &missing_args, 2, nullptr, nullptr},
  {"ignore-missing-args",0, OR_VAL, &missing_args, 1, nullptr, nullptr},
  {"remove-source-files",0, VAL,  &remove_source_files, 1, nullptr, nullptr},
  {"remove-sent-files", 0,  VAL,  &remove_source_files, 2, nullptr, nullptr},
  {"force",             0,  VAL,  &force_delete, 1, nullptr, nullptr},
  {"no-force",          0,  VAL,  &force_delete, 0, nullptr, nullptr},
  {"ignore-errors",     0,  VAL,  &ignore_errors, 1, nullptr, nullptr},
  {"no-ignore-errors",  0,  VAL,  &ignore_errors, 0, nullptr, nullptr},
  {"max-delete",        0,  NUM,  &max_delete, OPT_NUMBER, nullptr, nullptr},
  {nullptr,            'F', NONE, nullptr, 'F', nullptr, nullptr},
  {"filter",           'f', TEXT, nullptr, OPT_FILTER, nullptr, nullptr},
  {"exclude",           0,  TEXT, nullptr, OPT_EXCLUDE, nullptr, nullptr},
  {"include",           0,  TEXT, nullptr, OPT_INCLUDE, nullptr, nullptr},
  {"exclude-from",      0,  TEXT, nullptr, OPT_EXCLUDE_FROM, nullptr, nullptr},
  {"include-from",      0,  TEXT, nullptr, OPT_INCLUDE_FROM, nullptr, nullptr},
  {"cvs-exclude",      'C', NONE, &cvs_exclude, 0, nullptr, nullptr},
  {"whole-file",       'W', VAL,  &whole_file, 1, nullptr, nullptr},
  {"no-whole-file",     0,  VAL,  &whole_file, 0, nullptr, nullptr},
  {"no-W",              0,  VAL,  &whole_file, 0, nullptr, nullptr},
  {"checksum",         'c', VAL,  &compare_by_checksum, 1, nullptr, nullptr},
  {"no-checksum",       0,  VAL,  &compare_by_checksum, 0, nullptr, nullptr},
  {"no-c",              0,  VAL,  &compare_by_checksum, 0, nullptr, nullptr},
  {"block-size",       'B', LNUM, &block_size, OPT_NUMBER, nullptr, nullptr},
  {"compare-dest",      0,  TEXT, nullptr, OPT_COMPARE_DEST, nullptr, nullptr},
  {"copy-dest",         0,  TEXT, nullptr, OPT_COPY_DEST, nullptr, nullptr},
  {"link-dest",         0,  TEXT, nullptr, OPT_LINK_DEST, nullptr, nullptr},
  {"fuzzy",            'y', NONE, nullptr, 'y', nullptr, nullptr},
  {"no-fuzzy",          0,  VAL,  &fuzzy_basis, 0, nullptr, nullptr},
  {"no-y",              0,  VAL,  &fuzzy_basis, 0, nullptr, nullptr},
  {"compress",         'z', NONE, nullptr, 'z', nullptr, nullptr},
  {"no-compress",       0,  VAL,  &compress_mode, 0, nullptr, nullptr},
  {"no-z",              0,  VAL,  &compress_mode, 0, nullptr, nullptr},
  {"old-compress",      0,  VAL,  &compress_mode, 1, nullptr, nullptr},
  {"new-compress",      0,  VAL,  &compress_mode, 2, nullptr, nullptr},
  {"skip-compress",     0,  TEXT, &skip_compress, 0, nullptr, nullptr},
  {"compress-level",    0,  NUM,  &compress_level, OPT_NUMBER, nullptr, nullptr},
  {nullptr,            'P', NONE, nullptr, 'P', nullptr, nullptr},
  {"progress",          0,  VAL,  &do_progress, 1, nullptr, nullptr},
  {"no-progress",       0,  VAL,  &do_progress, 0, nullptr, nullptr},
  {"partial",           0,  VAL,  &keep_partial, 1, nullptr, nullptr},
  {"no-partial",        0,  VAL,  &keep_partial, 0, nullptr, nullptr},
  {"partial-dir",       0,  TEXT, &partial_dir, 0, nullptr, nullptr},
  {"delay-updates",     0,  VAL,  &delay_updates, 1, nullptr, nullptr},
  {"no-delay-updates",  0,  VAL,  &delay_updates, 0, nullptr, nullptr},
  {"prune-empty-dirs", 'm', VAL,  &prune_empty_dirs, 1, nullptr, nullptr},
  {"no-prune-empty-dirs",0, VAL,  &prune_empty_dirs, 0, nullptr, nullptr},
  {"no-m",              0,  VAL,  &prune_empty_dirs, 0, nullptr, nullptr},
  {"log-file",          0,  TEXT, &log_file, 0, nullptr, nullptr},
  {"log-file-format",   0,  TEXT, &log_file_format, 0, nullptr, nullptr},
  {"out-format",        0,  TEXT, &out_format, 0, nullptr, nullptr},
  {"log-format",        0,  TEXT, &out_format, 0, nullptr, nullptr},
  {"itemize-changes",  'i', NONE, nullptr, 'i', nullptr, nullptr},
  {"no-itemize-changes",0,  VAL,  &itemize_count, 0, nullptr, nullptr},
  {"no-i",              0,  VAL,  &itemize_count, 0, nullptr, nullptr},
  {"bwlimit",           0,  TEXT, &bwlimit_arg, OPT_BWLIMIT, nullptr, nullptr},
  {"no-bwlimit",        0,  VAL,  &bwlimit, 0, nullptr, nullptr},
  {"backup",           'b', VAL,  &make_backups, 1, nullptr, nullptr},
  {"no-backup",         0,  VAL,  &make_backups, 0, nullptr, nullptr},
  {"backup-dir",        0,  TEXT, &backup_dir, 0, nullptr, nullptr},
  {"suffix",            0,  TEXT, &backup_suffix, 0, nullptr, nullptr},
  {"list-only",         0,  VAL,  &list_only, 2, nullptr, nullptr},
  {"read-batch",        0,  TEXT, &batch_name, OPT_READ_BATCH, nullptr, nullptr},
  {"write-batch",       0,  TEXT, &batch_name, OPT_WRITE_BATCH, nullptr, nullptr},
  {"only-write-batch",  0,  TEXT, &batch_name, OPT_ONLY_WRITE_BATCH, nullptr, nullptr},
  {"files-from",        0,  TEXT, &files_from, 0, nullptr, nullptr},
  {"from0",            '0', VAL,  &from0, 1, nullptr, nullptr},
  {"no-from0",          0,  VAL,  &from0, 0, nullptr, nullptr},
  {"protect-args",     's', VAL,  &protect_args, 1, nullptr, nullptr},
  {"no-protect-args",   0,  VAL,  &protect_args, 0, nullptr, nullptr},
  {"no-s",              0,  VAL,  &protect_args, 0, nullptr, nullptr},
  {"numeric-ids",       0,  VAL,  &numeric_ids, 1, nullptr, nullptr},
  {"no-numeric-ids",    0,  VAL,  &numeric_ids, 0, nullptr, nullptr},
  {"usermap",           0,  TEXT, nullptr, OPT_USERMAP, nullptr, nullptr},
  {"groupmap",          0,  TEXT, nullptr, OPT_GROUPMAP, nullptr, nullptr},
  {"chown",             0,  TEXT, nullptr, OPT_CHOWN, nullptr, nullptr},
  {"timeout",           0,  NUM,  &io_timeout, OPT_NUMBER, nullptr, nullptr},
  {"no-timeout",        0,  VAL,  &io_timeout, 0, nullptr, nullptr},
  {"contimeout",        0,  NUM,  &connect_timeout, OPT_NUMBER, nullptr, nullptr},
  {"no-contimeout",     0,  VAL,  &connect_timeout, 0, nullptr, nullptr},
  {"rsh",              'e', TEXT, &shell_cmd, 0, nullptr, nullptr},
  {"zelbo-path",        0,  TEXT, &remote_program, 0, nullptr, nullptr},
  {"temp-dir",         'T', TEXT, &temp_dir, 0, nullptr, nullptr},
  {"ipv4",             '4', VAL,  &preferred_family, AF_INET, nullptr, nullptr},
  {"ipv6",             '6', VAL,  &preferred_family, AF_INET, nullptr, nullptr},
  {"8-bit-output",     '8', VAL,  &eight_bit_output, 1, nullptr, nullptr},
  {"no-8-bit-output",   0,  VAL,  &eight_bit_output, 0, nullptr, nullptr},
  {"no-8",              0,  VAL,  &eight_bit_output, 0, nullptr, nullptr},
  {"qsort",             0,  NONE, &use_qsort, 0, nullptr, nullptr},
  {"address",           0,  TEXT, &bind_address, 0, nullptr, nullptr},
  {"port",              0,  NUM,  &tcp_port, OPT_NUMBER, nullptr, nullptr},
  {"sockopts",          0,  TEXT, &sockopts, 0, nullptr, nullptr},
  {"password-file",     0,  TEXT, &password_file, 0, nullptr, nullptr},
  {"blocking-io",       0,  VAL,  &blocking_io, 1, nullptr, nullptr},
  {"no-blocking-io",    0,  VAL,  &blocking_io, 0, nullptr, nullptr},
  {"outbuf",            0,  TEXT, &outbuf_mode, 0, nullptr, nullptr},
  {"remote-option",    'M', TEXT, nullptr, 'M', nullptr, nullptr},
  {"protocol",          0,  NUM,  &protocol_version, OPT_NUMBER, nullptr, nullptr},
  {"checksum-seed",     0,  NUM,  &checksum_seed, OPT_NUMBER, nullptr, nullptr},
  {"server",            0,  NONE, nullptr, OPT_SERVER, nullptr, nullptr},
  {"sender",            0,  NONE, nullptr, OPT_SENDER, nullptr, nullptr},
  // Daemon options in the client table switch to the daemon table.
  {"config",            0,  TEXT, nullptr, OPT_DAEMON, nullptr, nullptr},
  {"dparam",            0,  TEXT, nullptr, OPT_DAEMON, nullptr, nullptr},
  {"daemon",            0,  NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
  {"detach",            0,  NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
  {"no-detach",         0,  NONE, nullptr, OPT_DAEMON, nullptr, nullptr},
  {nullptr,             0,  0,    nullptr, 0, nullptr, nullptr},
};

// Only the words listed here are valid once a daemon option has been met, so -a, for instance,
// ends in a usage error. Some letters differ from the client table: -M is --dparam here and
// --remote-option there, and -h asks for help instead of raising human_readable. Refusals do not
// touch this table.
poptOption long_daemon_options[] = {
  {"address",          0,  TEXT, &bind_address, 0, nullptr, nullptr},
  {"bwlimit",          0,  NUM,  &daemon_bwlimit, OPT_NUMBER, nullptr, nullptr},
  {"config",           0,  TEXT, &config_file, 0, nullptr, nullptr},
  {"daemon",           0,  NONE, &daemon_opt, 0, nullptr, nullptr},
  {"dparam",          'M', TEXT, nullptr, 'M', nullptr, nullptr},
  {"ipv4",            '4', VAL,  &preferred_family, AF_INET, nullptr, nullptr},
  {"ipv6",            '6', VAL,  &preferred_family, AF_INET, nullptr, nullptr},
  {"detach",           0,  VAL,  &no_detach, 0, nullptr, nullptr},
  {"no-detach",        0,  VAL,  &no_detach, 1, nullptr, nullptr},
  {"log-file",         0,  TEXT, &log_file, 0, nullptr, nullptr},
  {"log-file-format",  0,  TEXT, &log_file_format, 0, nullptr, nullptr},
  {"port",             0,  NUM,  &tcp_port, OPT_NUMBER, nullptr, nullptr},
  {"sockopts",         0,  TEXT, &sockopts, 0, nullptr, nullptr},
  {"protocol",         0,  NUM,  &protocol_version, OPT_NUMBER, nullptr, nullptr},
  {"server",           0,  NONE, &am_server, 0, nullptr, nullptr},
  {"temp-dir",        'T', TEXT, &temp_dir, 0, nullptr, nullptr},
  {"verbose",         'v', NONE, nullptr, 'v', nullptr, nullptr},
  {"no-verbose",       0,  VAL,  &verbose, 0, nullptr, nullptr},
  {"no-v",             0,  VAL,  &verbose, 0, nullptr, nullptr},
  {"help",            'h', NONE, nullptr, 'h', nullptr, nullptr},
  {nullptr,            0,  0,    nullptr, 0, nullptr, nullptr},
};
// clang-format on

// Copies of the tables as built, so that tests can undo refusals.
static poptOption client_rows_saved[CLIENT_OPTION_ROWS + 1];
// Guards against a second copy: a later call could otherwise save rows that have already been
// marked refused.
static bool client_rows_kept;

// Must run before the first refuse_row, since that edits long_options in place. Both
// parse_arguments and apply_refuse_options call it, so either may come first.
static void keep_client_rows()
{
    // The copy takes the size of long_options, so client_rows_saved, sized from
    // CLIENT_OPTION_ROWS, has to stay at least as large when rows are added.
    if (!client_rows_kept) {
        memcpy(client_rows_saved, long_options, sizeof long_options);
        client_rows_kept = true;
    }
}

// Counts the words up to the ending null. A null list counts as empty, which matters because
// poptGetArgs returns null when no words are left.
int count_arg_list(const char* const* argv)
{
    int n = 0;
    if (argv) {
        while (argv[n])
            n++;
    }
    return n;
}

// Writes the refusal message into err_buf. The code must be one that refuse_row made, because
// subtracting OPT_REFUSED_BASE gives back the row's index in long_options.
void format_refuse_error(int code)
{
    const poptOption& op = long_options[code - OPT_REFUSED_BASE];
    // The formatter prints "(NULL)" for a null text; a letter-only row is
    // named "<NULL>" on purpose.
    int n = bounded_snprintf(err_buf, sizeof err_buf, "The server is configured to refuse --%s\n",
        op.longName ? op.longName : "<NULL>");
    // Writing starts at n - 1 so that the first text's newline is overwritten: "--compress" and a
    // newline become "--compress (-z)" and a newline. The size test skips the suffix when the
    // first text did not fit.
    if (op.shortName && n > 0 && n < (int)sizeof err_buf)
        bounded_snprintf(err_buf + n - 1, sizeof err_buf - (n - 1), " (-%c)\n", op.shortName);
}

// Marks one row refused and records the refusal codes later checks consult.
static void refuse_row(int row)
{
    // Popt reads the table through this same array, so a change made before the parse takes effect
    // without rebuilding anything. Marking a row twice gives the same result.
    poptOption* op = &long_options[row];
    // The mask drops the flag bits, so the OR_VAL rows count as POPT_ARG_VAL here as well.
    unsigned kind = op->argInfo & POPT_ARG_MASK;
    // A storing row would keep storing its value instead of reporting.
    if (kind == POPT_ARG_VAL)
        op->argInfo = POPT_ARG_NONE;
    // Gives the row a code that is unique to it, which the default case of parse_arguments
    // recognises by its range and format_refuse_error turns back into the row.
    op->val = OPT_REFUSED_BASE + row;
    // These are the letters whose settings -a switches on. The test for a nonzero letter comes
    // first because strchr would find the ending null of the string for a row without one. If
    // several are refused, the last one marked is the one named in the message.
    if (op->shortName && strchr("rdlptgoD", op->shortName))
        refused_archive_part = op->val;
    else if (op->shortName == 'z')
        refused_compress = op->val;
    else if (!op->shortName) {
        // Only exact long names of rows without a letter are recorded. Other refused rows still
        // fail when used, but no later check asks about them.
        if (strcmp(op->longName, "delete") == 0)
            refused_delete = op->val;
        else if (strcmp(op->longName, "delete-before") == 0)
            refused_delete_before = op->val;
        else if (strcmp(op->longName, "delete-during") == 0)
            refused_delete_during = op->val;
        else if (strcmp(op->longName, "partial") == 0)
            refused_partial = op->val;
        else if (strcmp(op->longName, "progress") == 0)
            refused_progress = op->val;
        else if (strcmp(op->longName, "inplace") == 0)
            refused_inplace = op->val;
    }
}

// Refuses each option named in a list of words separated by spaces. A word may be a long name, a
// single letter or a wildcard pattern: "delete* z" marks all rows whose long name starts with
// "delete", though not "del", and then the row of -z. Effects add up over several calls until
// reset_option_parser.
void apply_refuse_options(const char* list)
{
    keep_client_rows();
    const char* p = list;
    while (*p) {
        while (*p == ' ')
            p++;
        // Trailing spaces would otherwise yield an empty word and a needless log line.
        if (!*p)
            break;
        size_t len = strcspn(p, " ");
        std::string text(p, len);
        const char* word = text.c_str();
        p += len;
        bool wild = strpbrk(word, "*?[") != nullptr;
        bool found = false;
        // The end row has neither name nor letter. Testing the long name alone would stop too
        // early, at the rows of -D, -F and -P, which have only a letter.
        for (int row = 0; long_options[row].longName || long_options[row].shortName; row++) {
            const poptOption& op = long_options[row];
            // wildcard_match takes strings, so the letter becomes a string of one character. Rows
            // without a letter are kept out by the shortName test below.
            char letter[2] = { op.shortName, '\0' };
            if ((op.longName && wildcard_match(word, op.longName))
                || (op.shortName && wildcard_match(word, letter))) {
                refuse_row(row);
                found = true;
                // A plain word names a single row, so the search ends there. A pattern goes on,
                // since it may match many.
                if (!wild)
                    break;
            }
        }
        // An unknown name is logged and skipped, so the remaining words of the list still take
        // effect.
        if (!found)
            log_printf(LOGCODE_LOG_ONLY, "No match for refuse-options string \"%s\"\n", word);
    }
}

// Logs the text left by a failed parse, to be called after parse_arguments returned 0. The
// fallback text is stored in err_buf itself, so one log call serves both cases.
void report_option_error()
{
    if (!err_buf[0])
        strlcpy(err_buf, "Error parsing options: option may be supported on client but not on server?\n",
            sizeof err_buf);
    log_printf(LOGCODE_ERROR, "zelbo: %s", err_buf);
    sleep_ms(20);
}

// Formats a message into err_buf and returns 0, which is the parsers' failure value, so callers
// can write "return fail(...)". The attribute makes the compiler check the arguments against the
// format.
static int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
static int fail(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    bounded_vsnprintf(err_buf, sizeof err_buf, format, ap);
    va_end(ap);
    return 0;
}

// Does the same as fail for a refusal code taken from a marked row or from one of the refused_
// variables.
static int fail_refused(int code)
{
    format_refuse_error(code);
    return 0;
}

// An option argument that popt handed over; it stays allocated when a setting
// keeps it.
static char* take_arg()
{
    return poptGetOptArg(pc);
}

// Whether a number row's text was empty (popt stores 0 for it).
static bool number_text_empty()
{
    // Popt has already converted the number by now, and the text is fetched only to tell
    // "--timeout=" from "--timeout=0". The text is freed here, so a caller can ask just once per
    // option.
    char* arg = take_arg();
    bool empty = arg && !*arg;
    free(arg);
    return empty;
}

// A port number has 16 bits; 0 leaves the port to the default.
static int check_port()
{
    if (tcp_port < 0 || tcp_port > 65535)
        return fail("--port value is invalid: %d\n", tcp_port);
    return 1;
}

// Starts a parse over from the first word with the given table. Words got from the old context's
// poptGetArgs die with it, which is why keep_words_left copies them. Alias files are read only on
// request, because an alias could change the meaning of words that another process sent.
static void new_context(int argc, const char** argv, const poptOption* table, bool read_aliases)
{
    if (pc)
        poptFreeContext(pc);
    pc = poptGetContext("zelbo", argc, argv, table, 0);
    if (read_aliases)
        poptReadDefaultConfig(pc, 0);
}

// A path named by the client, checked against the module's filter rules:
// false when they exclude it (or it is empty). Absolute paths are judged
// below the module directory.
static bool daemon_rules_allow(const char* path, int is_dir)
{
    // Without rules every path passes, even an empty one. The empty test below counts only once
    // there are rules to apply.
    if (!daemon_filter_rules.head)
        return true;
    if (!*path)
        return false;
    char copy[MAXPATHLEN];
    // With a module directory of 9 characters such as "/srv/data", the path "/srv/data/tmp/x" is
    // judged as "/tmp/x".
    const char* p = path;
    if (*p == '/' && strlen(p) >= module_dir_len)
        p += module_dir_len;
    // clean_path edits its text in place, so it works on a copy. Resolving ".." before matching
    // keeps "a/../b" from being judged under another name than "b".
    strlcpy(copy, p, sizeof copy);
    clean_path(copy, CLEAN_RESOLVE_DOTDOT);
    // A negative result means excluded. Both an include match and no match at all let the path
    // through.
    return match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, copy, is_dir) >= 0;
}

static const char rejected_by_server[] = "Your options have been rejected by the server.\n";

// Appends a word to remote_options, which keeps the pointer, so the caller must not free it. The
// array always ends with a null, and its words start at index 1.
static void add_remote_option(char* word)
{
    if (!remote_options)
        remote_option_alloc = 0;
    // Room is needed for the new word and the null after it. With 16 slots the 14th word goes to
    // index 14 and the null to index 15; the next call finds 14 + 2 >= 16 and grows the array to
    // 32.
    if (remote_option_cnt + 2 >= remote_option_alloc) {
        int first = remote_option_alloc == 0;
        remote_option_alloc += 16;
        remote_options = (char**)realloc_array_checked(remote_options, sizeof(char*), remote_option_alloc);
        if (!remote_options)
            exit_out_of_memory("parse_arguments");
        // Index 0 holds a placeholder where an argument list has its program name, so the list can
        // be read like an argv. It is written only at the first allocation.
        if (first)
            remote_options[0] = (char*)"ARG0";
    }
    remote_options[++remote_option_cnt] = word;
    remote_options[remote_option_cnt + 1] = nullptr;
}

// Builds the map text "*:NAME" from one half of a --chown value and stores it in the given map. It
// fails if the map is already filled, and the flag's old value decides which of the two messages
// applies.
static int set_map_from_chown(
    char** map, int* set_flag, const char* part, size_t len, const char* twice, const char* conflict)
{
    if (*map)
        return fail("%s", *set_flag ? twice : conflict);
    // The 3 extra bytes are for "*:" and the ending null. The length in the format is needed
    // because the user half is followed by a colon, not by a null.
    char* text = (char*)malloc(len + 3);
    if (!text)
        exit_out_of_memory("parse_arguments");
    bounded_snprintf(text, len + 3, "*:%.*s", (int)len, part);
    *map = text;
    *set_flag = 1;
    return 1;
}

// Splits USER:GROUP at the first colon and sets a map for each half that is not empty. "web:www"
// gives "*:web" and "*:www", "web" or "web:" sets only the user map, and ":www" only the group
// map. The maps hold new text, so the caller may free arg.
static int handle_chown(char* arg)
{
    const char* colon = strchr(arg, ':');
    size_t user_len = colon ? (size_t)(colon - arg) : strlen(arg);
    if (user_len
        && !set_map_from_chown(&usermap, &chown_user_set, arg, user_len,
            "You can only specify a user-affecting --chown once.\n",
            "--chown conflicts with prior --usermap.\n"))
        return 0;
    if (colon && colon[1]
        && !set_map_from_chown(&groupmap, &chown_group_set, colon + 1, strlen(colon + 1),
            "You can only specify a group-affecting --chown once.\n",
            "--chown conflicts with prior --groupmap.\n"))
        return 0;
    return 1;
}

// Turns bwlimit_arg into whole KiB in bwlimit, where 0 means no limit. The text is kept because it
// appears in the error messages.
static int handle_bwlimit()
{
    int64_t size = parse_size_arg(&bwlimit_arg, 'K');
    if (size < 0)
        return fail("--bwlimit value is invalid: %s\n", bwlimit_arg);
    // Rounded to whole KiB in 64 bits: a huge rate must not wrap into a
    // small or negative one.
    uint64_t kib = ((uint64_t)size + 512) / 1024;
    if (kib > INT_MAX)
        kib = INT_MAX;
    // Rounding must not turn a small limit into none: 400 bytes gives (400 + 512) / 1024 = 0 and
    // is rejected, while 512 gives 1. A plain 0 is accepted.
    if (size && !kib)
        return fail("--bwlimit value is too small: %s\n", bwlimit_arg);
    bwlimit = (int)kib;
    return 1;
}

// The words left after the options, in an array of their own: popt's array
// (and any word an alias produced) is freed with the context at the next
// parse, while the caller keeps using this parse's words.
static const char** keep_words_left()
{
    // This is null when no words remain, and the result is then an array with nothing but its
    // ending null.
    const char** left = poptGetArgs(pc);
    int count = count_arg_list(left);
    const char** kept = (const char**)alloc_array_checked(count + 1, sizeof(char*), 1);
    if (!kept)
        exit_out_of_memory("parse_arguments");
    // The loop does not write the last slot, so the ending null that count_arg_list relies on has
    // to come from the allocation. Each word is a separate copy, which lets check_and_derive free
    // and replace single words.
    for (int i = 0; i < count; i++) {
        if (!(kept[i] = strdup(left[i])))
            exit_out_of_memory("parse_arguments");
    }
    return kept;
}

// Ends a failed daemon parse at once. Usage errors in daemon mode are logged directly and do not
// pass through err_buf.
[[noreturn]] static void daemon_usage_error()
{
    log_printf(LOGCODE_ERROR, "(Type \"zelbo --daemon --help\" for assistance with daemon mode.)\n");
    exit_cleanup(EXIT_USAGE);
}

// The same words again with the daemon table.
static int parse_daemon_arguments(int argc, const char** argv, int* argc_p, const char*** argv_p)
{
    int opt;
    // The client pass may have set this before it met the daemon option. The daemon table has no
    // row for it, so nothing below could clear it.
    protect_args = 0;
    // The daemon table counts every -v again, also those the client table
    // already counted before it met the daemon option.
    verbose = 0;
    new_context(argc, argv, long_daemon_options, false);
    while ((opt = poptGetNextOpt(pc)) != -1) {
        switch (opt) {
        case 'h':
            print_daemon_usage(LOGCODE_INFO);
            exit_cleanup(EXIT_OK);
        case 'v':
            verbose++;
            break;
        // The text must be NAME=VALUE. The pointer itself goes into dparam_args, so it is not
        // freed here; the overrides are applied only after all words have been read.
        case 'M': {
            char* arg = take_arg();
            if (!arg || !strchr(arg, '=')) {
                log_printf(LOGCODE_ERROR, "--dparam value is missing an '=': %s\n", arg);
                daemon_usage_error();
            }
            *(char**)expand_item_list(&dparam_args, sizeof(char*), "dparam_args", 4) = arg;
            break;
        }
        // A number row arrives here after popt has stored its value. Empty text is turned into
        // popt's own bad-number error and falls into the general error report.
        case OPT_NUMBER:
            if (!number_text_empty())
                break;
            opt = POPT_ERROR_BADNUMBER;
            [[fallthrough]];
        default:
            log_printf(LOGCODE_ERROR, "zelbo: %s: %s (in daemon mode)\n",
                poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(opt));
            daemon_usage_error();
        }
    }
    if (dparam_args.count && !apply_daemon_param_overrides(1))
        exit_cleanup(EXIT_USAGE);
    if (temp_dir && strlen(temp_dir) >= MAXPATHLEN - 10)
        return fail("the --temp-dir path is WAY too long.\n");
    if (!check_port())
        return 0;
    // An option such as --config is enough to bring the client parse here, but only --daemon sets
    // daemon_opt. This test therefore stops "zelbo --config=FILE" from starting a daemon.
    if (!daemon_opt) {
        log_printf(LOGCODE_ERROR, "Daemon option(s) used without --daemon.\n");
        daemon_usage_error();
    }
    *argv_p = keep_words_left();
    *argc_p = count_arg_list(*argv_p);
    // From here on the process counts as a daemon. Later calls of parse_arguments see am_daemon,
    // refuse the log-file options and no longer accept daemon options.
    parsing_options = 0;
    daemon_opt = 0;
    am_daemon = 1;
    return 1;
}

static int check_and_derive(int orig_argc, int* argc_p, const char*** argv_p);

// Parses the words with the client table and returns 1 on success or 0 with err_buf set. Help,
// version and some usage errors exit instead. Options act in the order given, so "-a --no-perms"
// drops permissions while "--no-perms -a" keeps them. After a normal success, argc_p and argv_p
// describe the words left over, without the program name.
int parse_arguments(int* argc_p, const char*** argv_p)
{
    int argc = *argc_p;
    const char** argv = *argv_p;
    int opt;

    keep_client_rows();
    // Only a module's parse of its client's words refuses anything; the
    // getter would give the global section's list for no module at all.
    const char* refuse = module_id >= 0 ? module_refuse_options(module_id) : "";
    if (refuse && *refuse)
        apply_refuse_options(refuse);
    // The pattern covers both --log-file and --log-file-format, so a client cannot redirect the
    // daemon's log, whatever the module's own list says.
    if (am_daemon)
        apply_refuse_options("log-file*");

    // Clears what an earlier parse left, so that report_option_error cannot print an old reason.
    err_buf[0] = '\0';
    new_context(argc, argv, long_options, !am_server);

    // Only options whose row has a nonzero code show up here, along with popt's negative error
    // codes; -1 marks the end of the options. Rows such as --perms or --dry-run have been stored
    // by popt without passing through the switch.
    while ((opt = poptGetNextOpt(pc)) != -1) {
        char* arg;
        switch (opt) {
        case 'A':
            return fail("ACLs are not supported on this %s\n", am_server ? "server" : "client");
        case 'X':
            return fail(
                "extended attributes are not supported on this %s\n", am_server ? "server" : "client");
        case 'D':
            preserve_devices = preserve_specials = 1;
            break;
        case OPT_NO_D:
            preserve_devices = preserve_specials = 0;
            break;
        // The first -F adds one rule and the second another. Further ones are counted but add
        // nothing.
        case 'F':
            switch (++filter_f_count) {
            case 1:
                parse_filter_str(&filter_rules, ": /.zelbo-filter", template_rule(0), 0);
                break;
            case 2:
                parse_filter_str(&filter_rules, "- .zelbo-filter", template_rule(0), 0);
                break;
            }
            break;
        case 'H':
            preserve_hard_links++;
            break;
        case 'h':
            human_readable++;
            break;
        case 'i':
            itemize_count++;
            break;
        case 'q':
            quiet++;
            break;
        case 'v':
            verbose++;
            break;
        case 'x':
            one_file_system++;
            break;
        case 'y':
            fuzzy_basis++;
            break;
        case 'z':
            compress_mode++;
            break;
        // The text is handed to remote_options and stays allocated for as long as that list is
        // used.
        case 'M':
            arg = take_arg();
            if (!arg || *arg != '-')
                return fail("Remote option must start with a dash: %s\n", arg);
            add_remote_option(arg);
            break;
        // -P has a row of its own, so refusing "partial" or "progress" does not mark it. Without
        // this test it would switch on a refused setting.
        case 'P':
            if (refused_partial || refused_progress)
                return fail_refused(refused_partial ? refused_partial : refused_progress);
            do_progress = keep_partial = 1;
            break;
        case 'a':
            if (refused_archive_part)
                return fail_refused(refused_archive_part);
            // -a stores 1 only where nothing is set, while -r stores 2. check_and_derive uses the
            // difference: --files-from cancels recursion that came from -a but keeps an explicit
            // -r.
            if (!recursive)
                recursive = 1;
            preserve_links = preserve_perms = preserve_times = preserve_group = preserve_owner = 1;
            preserve_devices = preserve_specials = 1;
            break;
        case OPT_VERSION:
            print_version_banner(LOGCODE_INFO);
            exit_cleanup(EXIT_OK);
        case OPT_HELP:
            print_usage(LOGCODE_INFO);
            exit_cleanup(EXIT_OK);
        case OPT_DAEMON:
            // Once the daemon is running, these words come from a client. Changing to the daemon
            // table would let the client set daemon parameters, so the parse ends here.
            if (am_daemon)
                return fail("Attempt to hack zelbo thwarted!\n");
            // The whole original list is read again, including the words before the daemon option,
            // so these must be valid in the daemon table too.
            return parse_daemon_arguments(argc, argv, argc_p, argv_p);
        // Valid only after --server, which sets am_server. Given earlier or alone, it ends in a
        // usage error.
        case OPT_SENDER:
            if (!am_server) {
                print_usage(LOGCODE_ERROR);
                exit_cleanup(EXIT_USAGE);
            }
            am_sender = 1;
            break;
        // The three share one parser. --filter takes a full rule, while --exclude and --include
        // pass RP_LEGACY_PREFIXES, and --include also starts from a template with FR_IS_INCLUDE.
        case OPT_FILTER:
        case OPT_EXCLUDE:
        case OPT_INCLUDE:
            arg = take_arg();
            parse_filter_str(&filter_rules, arg, template_rule(opt == OPT_INCLUDE ? FR_IS_INCLUDE : 0u),
                opt == OPT_FILTER ? 0 : RP_LEGACY_PREFIXES);
            free(arg);
            break;
        case OPT_EXCLUDE_FROM:
        case OPT_INCLUDE_FROM:
            arg = take_arg();
            // The path is confined first, so that the rules below judge the name that will really
            // be opened.
            if (sanitize_paths) {
                char* confined = sanitize_path(nullptr, arg, nullptr, 0, 0);
                free(arg);
                arg = confined;
            }
            if (!daemon_rules_allow(arg, 0))
                return fail("%s", rejected_by_server);
            parse_filter_file(&filter_rules, arg, template_rule(opt == OPT_INCLUDE_FROM ? FR_IS_INCLUDE : 0u),
                RP_OPEN_FAILURE_FATAL | RP_LEGACY_PREFIXES);
            free(arg);
            break;
        // The directories of all three options go into the one basis_dir list, which keeps the
        // pointers. alt_dest_opt remembers the latest name for messages. Mixing the kinds is not
        // rejected here but in check_and_derive, after all words are read.
        case OPT_COMPARE_DEST:
        case OPT_COPY_DEST:
        case OPT_LINK_DEST:
            arg = take_arg();
            if (opt == OPT_COMPARE_DEST) {
                compare_dest = 1;
                alt_dest_opt = "--compare-dest";
            } else if (opt == OPT_COPY_DEST) {
                copy_dest = 1;
                alt_dest_opt = "--copy-dest";
            } else {
                link_dest = 1;
                alt_dest_opt = "--link-dest";
            }
            if (basis_dir_cnt >= MAX_BASIS_DIRS)
                return fail("ERROR: at most %d %s args may be specified\n", MAX_BASIS_DIRS, alt_dest_opt);
            basis_dir[basis_dir_cnt++] = arg;
            break;
        case OPT_MIN_SIZE:
        case OPT_MAX_SIZE: {
            char** size_arg = opt == OPT_MIN_SIZE ? &min_size_arg : &max_size_arg;
            // The address is passed so that both options share this code. A negative result marks
            // text that could not be read as a size; the text stays in place for the message.
            int64_t size = parse_size_arg(size_arg, 'b');
            if (size < 0)
                return fail(
                    "--%s-size value is invalid: %s\n", opt == OPT_MIN_SIZE ? "min" : "max", *size_arg);
            *(opt == OPT_MIN_SIZE ? &min_size : &max_size) = size;
            break;
        }
        case OPT_CHMOD:
            arg = take_arg();
            if (!parse_chmod_spec(arg, &chmod_rules))
                return fail("Invalid argument passed to --chmod (%s)\n", arg);
            free(arg);
            break;
        case OPT_READ_BATCH:
            read_batch = 1;
            break;
        case OPT_WRITE_BATCH:
            write_batch = 1;
            break;
        // The sign separates this from --write-batch: later tests for write_batch > 0 leave it
        // out, while plain tests for nonzero include it.
        case OPT_ONLY_WRITE_BATCH:
            write_batch = -1;
            break;
        case OPT_APPEND:
            // A server counts the words: two mean append with verification.
            if (am_server)
                append_mode++;
            else
                append_mode = 1;
            break;
        // The user's words go in with PRIO_USER, unlike the PRIO_DEFAULT words that
        // check_and_derive adds for -v, --stats and --progress.
        case OPT_INFO:
        case OPT_DEBUG:
            arg = take_arg();
            if (opt == OPT_INFO)
                apply_output_words(info_words, info_levels, arg, PRIO_USER);
            else
                apply_output_words(debug_words, debug_levels, arg, PRIO_USER);
            free(arg);
            break;
        case OPT_USERMAP:
        // The map may be set once, by this option or by --chown. The flag records which came
        // first, so that the message fits. The text is kept as the map and not freed.
        case OPT_GROUPMAP: {
            bool user = opt == OPT_USERMAP;
            char** map = user ? &usermap : &groupmap;
            int* set_by_chown = user ? &chown_user_set : &chown_group_set;
            arg = take_arg();
            if (*map) {
                if (*set_by_chown)
                    return fail("--%s conflicts with prior --chown.\n", user ? "usermap" : "groupmap");
                return fail("You can only specify --%s once.\n", user ? "usermap" : "groupmap");
            }
            *map = arg;
            *set_by_chown = 0;
            break;
        }
        case OPT_CHOWN:
            arg = take_arg();
            if (!handle_chown(arg))
                return 0;
            free(arg);
            break;
        case OPT_BWLIMIT:
            if (!handle_bwlimit())
                return 0;
            break;
        case OPT_SERVER:
            // Every earlier word is read again as a server, without the
            // alias files.
            if (!am_server) {
                // When the words are read again, --server comes up a second time, but am_server is
                // then set and the parse simply goes on, so this happens just once.
                new_context(argc, argv, long_options, false);
                am_server = 1;
            }
            break;
        // --modify-window has its own code because any value, 0 included, must be noted as chosen
        // in modify_window_set. Both codes reject empty text, which popt would have stored as 0.
        case OPT_MODIFY_WINDOW:
        case OPT_NUMBER:
            if (!number_text_empty()) {
                if (opt == OPT_MODIFY_WINDOW)
                    modify_window_set = 1;
                break;
            }
            opt = POPT_ERROR_BADNUMBER;
            [[fallthrough]];
        default:
            // Codes from OPT_REFUSED_BASE up belong to marked rows. The rest are popt errors, and
            // a server says that it speaks for the remote end.
            if (opt >= OPT_REFUSED_BASE)
                return fail_refused(opt);
            return fail("%s%s: %s\n", am_server ? "on remote machine: " : "",
                poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(opt));
        }
    }
    return check_and_derive(argc, argc_p, argv_p);
}

static char empty_suffix[] = "";
static char empty_host[] = "";
static char tilde_suffix[] = "~";
static char format_name_and_link[] = "%n%L";
static char format_itemized[] = "%i %n%L";

// The checks and derived settings that end a parse with the client table; the
// first failing step decides the message.
static int check_and_derive(int orig_argc, int* argc_p, const char*** argv_p)
{
    // A negative value means that neither --protect-args nor its negation was given. Only a client
    // looks at the environment: "1" turns protection on, while "0", empty or non-numeric text
    // leaves it off.
    if (protect_args < 0) {
        if (am_server) {
            protect_args = 0;
        } else {
            const char* env = getenv("ZELBO_PROTECT_ARGS");
            protect_args = env && *env && atoi(env) != 0;
        }
    }

    // orig_argc still counts the program name, so 2 means exactly one word was given. With more
    // words, or on a server, the same option only changes how numbers are shown.
    if (human_readable > 1 && orig_argc == 2 && !am_server) {
        // A lone -h asks for help.
        print_usage(LOGCODE_INFO);
        exit_cleanup(EXIT_OK);
    }

    // A level of -42 is treated as no level given and becomes -1. A level alone turns compression
    // on: --compress-level=6 sets compress_mode to 1. Level 0 turns it off even with -z. The
    // refusal is tested last, so that a level cannot bring back compression that was refused
    // through -z.
    if (compress_mode || compress_level != -42) {
        if (compress_level == -42)
            compress_level = -1;
        else if (compress_level < -1 || compress_level > 9)
            return fail("--compress-level value is invalid: %d\n", compress_level);
        if (compress_level == 0)
            compress_mode = 0;
        else if (!compress_mode)
            compress_mode = 1;
        if (compress_mode && refused_compress)
            return fail_refused(refused_compress);
    }

    // Only the first letter counts and its case does not matter, so "line" acts like "L". Pending
    // output is flushed before the buffering changes.
    if (outbuf_mode && !am_server) {
        int c = (unsigned char)*outbuf_mode;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        fflush(stdout);
        if (c == 'N' || c == 'U')
            setvbuf(stdout, nullptr, _IONBF, 0);
        else if (c == 'L')
            setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        else if (c == 'B' || c == 'F')
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        else
            return fail("Invalid --outbuf setting -- specify N, L, or B.\n");
    }

    if (msgs2stderr) {
        fflush(stderr);
        setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    }

    // These words must be in place before the INFO_GTE tests further down, which decide the
    // default output format.
    set_verbosity_words(verbose, PRIO_DEFAULT);
    if (do_stats)
        apply_output_words(info_words, info_levels, verbose < 2 ? "stats2" : "stats3", PRIO_DEFAULT);

    // A repeated -y becomes the number of directories to search: with two basis directories -yy
    // gives 3. It has to wait until all words are read, because basis_dir_cnt is not final before
    // that. A single -y stays 1.
    if (fuzzy_basis > 1)
        fuzzy_basis = basis_dir_cnt + 1;

    // The rest of a protected server's words arrive on its standard input.
    if (am_server && protect_args == 1)
        return 1;

    const char** argv = keep_words_left();
    int argc = count_arg_list(argv);
    *argv_p = argv;
    *argc_p = argc;

    // Only --fake-super stores a negative value in am_root, so this fails just for that option.
    if (am_root < 0)
        return fail("--fake-super requires an zelbo with extended attributes enabled\n");

    // Compared unsigned: a negative size is too large, not automatic.
    if ((unsigned long)block_size > (unsigned long)MAX_BLOCK_SIZE_OPT)
        return fail(
            "--block-size=%lu is too large (max: %u)\n", (unsigned long)block_size, MAX_BLOCK_SIZE_OPT);
    if (!check_port())
        return 0;

    if (write_batch && read_batch)
        return fail("--write-batch and --read-batch can not be used together\n");
    // A server drops --write-batch and --read-batch, with the file name, and goes on. On a client
    // a dry run cancels the writing but keeps a --read-batch. --only-write-batch has the value -1
    // and is handled by the branch below.
    if (write_batch > 0 || read_batch) {
        if (am_server) {
            log_printf(
                LOGCODE_INFO, "ignoring --%s-batch option sent to server\n", write_batch ? "write" : "read");
            read_batch = write_batch = 0;
            batch_name = nullptr;
        } else if (dry_run) {
            write_batch = 0;
        }
    } else if (write_batch < 0 && dry_run) {
        write_batch = 0;
    }
    if (read_batch && files_from)
        return fail("--read-batch cannot be used with --files-from\n");
    if (read_batch && remove_source_files)
        return fail("--read-batch cannot be used with --remove-%s-files\n",
            remove_source_files == 1 ? "source" : "sent");
    // The limit also holds for the two writing options, since all three store their name in
    // batch_name.
    if (batch_name && strlen(batch_name) > MAX_BATCH_NAME_LEN)
        return fail("the batch-file name must be %d characters or less.\n", MAX_BATCH_NAME_LEN);

    if (temp_dir && strlen(temp_dir) >= MAXPATHLEN - 10)
        return fail("the --temp-dir path is WAY too long.\n");

    // A negative count becomes 0, so --max-delete=-1 permits no deletions. INT_MIN is left alone
    // as a value of its own.
    if (max_delete < 0 && max_delete != INT_MIN)
        max_delete = 0;

    // Each flag is 0 or 1 however often its option is repeated, so the sum counts the different
    // kinds used.
    if (compare_dest + copy_dest + link_dest > 1)
        return fail("You may not mix --compare-dest, --copy-dest, and --link-dest.\n");

    // The value 1 comes from -a and is dropped here; an explicit -r stored 2 and survives. This
    // has to come before the steps below that derive transfer_dirs from recursive.
    if (files_from) {
        if (recursive == 1)
            recursive = 0;
        if (transfer_dirs < 0)
            transfer_dirs = 1;
    }

    // argc no longer includes the program name, so fewer than two words means a source without a
    // destination, and the run only lists. Or-ing in the 1 keeps the 2 stored by an explicit
    // --list-only.
    if (argc < 2 && !am_server && !read_batch)
        list_only |= 1;

    // Settles transfer_dirs, where a negative value means undecided. --old-dirs (4) is carried out
    // as recursion plus a filter rule on deeper levels. Recursion forces the value to 1, even
    // against --no-dirs, and an undecided value becomes 1 only for a listing.
    if (transfer_dirs >= 4) {
        parse_filter_str(&filter_rules, "- /*/*", template_rule(0), 0);
        transfer_dirs = recursive = 1;
    } else if (recursive) {
        transfer_dirs = 1;
    } else if (transfer_dirs < 0) {
        transfer_dirs = list_only ? 1 : 0;
    }

    // An undecided value follows --files-from, so listed names keep their paths unless
    // --no-relative was given. implied_dirs has meaning only with relative paths and is cleared
    // without them.
    if (relative_paths < 0)
        relative_paths = files_from ? 1 : 0;
    if (!relative_paths)
        implied_dirs = 0;

    // Each comparison gives 0 or 1, so --delete-delay, which stores 2 in delete_during, still
    // counts as one choice.
    if ((delete_before > 0) + (delete_during > 0) + (delete_after > 0) > 1)
        return fail("You may not combine multiple --delete-WHEN options.\n");
    if (delete_before || delete_during || delete_after) {
        delete_mode = 1;
    } else if (delete_mode || delete_excluded) {
        // With one timing refused, the other is chosen now; with neither,
        // protocol set-up chooses.
        if (refused_delete_before) {
            if (refused_delete_during)
                return fail_refused(refused_delete_before);
            delete_during = 1;
        } else if (refused_delete_during) {
            delete_before = 1;
        }
        delete_mode = 1;
    }
    if (delete_mode && !transfer_dirs)
        return fail("--delete does not work without --recursive (-r) or --dirs (-d).\n");

    // 3 means that both missing-argument options were given; the deleting one wins.
    if (missing_args == 3)
        missing_args = 2;
    // Tested after delete_mode has been derived, so refusing "delete" also stops --delete-during,
    // --delete-excluded and the other forms that imply it.
    if (refused_delete && (delete_mode || missing_args == 2))
        return fail_refused(refused_delete);

    // Removing source files deletes on the sending side, so a sender that refuses "delete" refuses
    // this too. A receiver with the same refusal lets it pass.
    if (remove_source_files) {
        if (am_sender && refused_delete)
            return fail_refused(refused_delete);
        sender_input_multiplexed = 1;
    }

    if (munge_links && !am_daemon) {
        struct stat st;
        if (path_stat("/vavoza-munged", &st) == 0 && S_ISDIR(st.st_mode)) {
            log_printf(
                LOGCODE_ERROR, "Symlink munging is unsafe when a %s directory exists.\n", "/vavoza-munged");
            exit_cleanup(EXIT_UNSUPPORTED);
        }
    }

    // Comes before the filter check below, which must see the confined paths. files_from is
    // confined later, just before it is opened.
    if (sanitize_paths) {
        // The words are this parse's own copies: each is replaced by its
        // confined form.
        for (int i = 0; i < argc; i++) {
            char* confined = sanitize_path(nullptr, argv[i], "", 0, SANITIZE_KEEP_DOTS);
            free(const_cast<char*>(argv[i]));
            argv[i] = confined;
        }
        if (temp_dir)
            temp_dir = sanitize_path(nullptr, temp_dir, nullptr, 0, 0);
        if (backup_dir)
            backup_dir = sanitize_path(nullptr, backup_dir, nullptr, 0, 0);
    }
    // Asked only when this side is not the sender. Both paths are judged as directories, hence the
    // 1.
    if (daemon_filter_rules.head && !am_sender) {
        if ((temp_dir && !daemon_rules_allow(temp_dir, 1))
            || (backup_dir && !daemon_rules_allow(backup_dir, 1)))
            return fail("%s", rejected_by_server);
    }

    // A backup directory is asked for only to keep backups in it: naming one
    // turns backups on, so that no run quietly keeps none.
    if (backup_dir && !make_backups)
        make_backups = 1;
    // Without a backup directory backups get "~" by default; with one they may keep their names,
    // so the default suffix is empty.
    if (!backup_suffix)
        backup_suffix = backup_dir ? empty_suffix : tilde_suffix;
    backup_suffix_len = (int)strlen(backup_suffix);
    if (strchr(backup_suffix, '/'))
        return fail("--suffix cannot contain slashes: %s\n", backup_suffix);

    if (backup_dir) {
        // Leading "./" parts are dropped, so "././bak" becomes "bak", and "." or "./" becomes
        // empty, meaning the destination itself.
        while (backup_dir[0] == '.' && backup_dir[1] == '/')
            backup_dir += 2;
        if (backup_dir[0] == '.' && backup_dir[1] == '\0')
            backup_dir++;
        // strlcpy returns the full length of its source, so a cut-off path is noticed too. The
        // limit leaves 128 bytes of the buffer for what follows the directory, starting with the
        // slash added below.
        size_t len = strlcpy(backup_path_buf, backup_dir, sizeof backup_path_buf);
        if (len > sizeof backup_path_buf - 128)
            return fail("the --backup-dir path is WAY too long.\n");
        if (!len) {
            // The -1 records that a backup directory was named but is the destination itself,
            // which selects the wording of the suffix error below.
            backup_dir_len = -1;
            backup_dir = nullptr;
        } else {
            // "bak" is stored as "bak/" with a length of 4, and the room left is MAXPATHLEN - 4.
            // An existing slash is not doubled.
            if (backup_path_buf[len - 1] != '/')
                backup_path_buf[len++] = '/', backup_path_buf[len] = '\0';
            backup_dir_len = (int)len;
            backup_dir_room = MAXPATHLEN - backup_dir_len;
        }
    }
    if (!backup_dir) {
        // Without a separate directory an empty suffix would give the backup the name of the file
        // itself. The test does not depend on make_backups, so "--suffix=" alone fails as well. A
        // sending server is exempt.
        if (!*backup_suffix && !(am_server && am_sender)) {
            return fail("--suffix cannot be empty %s\n",
                backup_dir_len < 0 ? "when --backup-dir is the same as the dest dir"
                                   : "without a --backup-dir");
        }
        // With the default suffix the rule reads "P *~". It needs the final delete_mode, so it
        // must follow the deletion checks, and it lands behind the rules given on the command
        // line. Only a client adds it.
        if (make_backups && delete_mode && !delete_excluded && !am_server) {
            std::string rule = std::string("P *") + backup_suffix;
            parse_filter_str(&filter_rules, rule.c_str(), template_rule(0), 0);
        }
    }

    // Up to here preserve_times is only on or off; from now on it is a set of flags. With -t and
    // -O it holds the file and link flags but not the directory flag.
    if (preserve_times) {
        preserve_times = PRESERVE_FILE_TIMES;
        if (!omit_dir_times)
            preserve_times |= PRESERVE_DIR_TIMES;
        if (!omit_link_times)
            preserve_times |= PRESERVE_LINK_TIMES;
    }
    // Must follow the step above, which would set the directory flag again.
    if (make_backups && !backup_dir) {
        omit_dir_times = 0;
        preserve_times &= ~PRESERVE_DIR_TIMES;
    }

    if (out_format) {
        if (am_server && format_has_escape(out_format, 'I'))
            out_format_has_i = 2;
        else if (format_has_escape(out_format, 'i'))
            out_format_has_i = itemize_count | 1;
        if (!format_has_escape(out_format, 'b') && !format_has_escape(out_format, 'c')
            && !format_has_escape(out_format, 'C'))
            log_item_early = !am_server;
    } else if (itemize_count) {
        out_format = format_itemized;
        out_format_has_i = itemize_count;
        log_item_early = !am_server;
    }

    // The "name" word added here can make the INFO_GTE test further down true, which then picks
    // the "%n%L" format. The order of the two steps matters.
    if (do_progress && !am_server) {
        if (!log_item_early && !INFO_GTE(NAME, 1))
            apply_output_words(info_words, info_levels, "name", PRIO_DEFAULT);
        apply_output_words(info_words, info_levels, "flist2,progress", PRIO_DEFAULT);
    }

    if (dry_run)
        transfer_data = 0;

    // Negative seconds would turn the time-outs into nonsense intervals.
    if (io_timeout < 0)
        return fail("--timeout value is invalid: %d\n", io_timeout);
    if (connect_timeout < 0)
        return fail("--contimeout value is invalid: %d\n", connect_timeout);
    apply_io_timeout(io_timeout);

    if (INFO_GTE(NAME, 1) && !out_format) {
        out_format = format_name_and_link;
        log_item_early = !am_server;
    }
    if (out_format_has_i || format_has_escape(out_format, 'o'))
        out_format_has_o_or_i = 1;

    // Only for a run that is not a daemon. The default format contains %i, so both flags are set
    // without searching it. The flags must be ready before init_logging, and without a log file
    // the format is dropped.
    if (log_file && !am_daemon) {
        if (log_file_format) {
            if (format_has_escape(log_file_format, 'i'))
                log_file_format_has_i = 1;
            if (log_file_format_has_i || format_has_escape(log_file_format, 'o'))
                log_file_format_has_o_or_i = 1;
        } else {
            log_file_format = format_itemized;
            log_file_format_has_i = log_file_format_has_o_or_i = 1;
        }
        init_logging(0);
    } else if (!am_daemon) {
        log_file_format = nullptr;
    }

    // The daemon's limit is a ceiling. With a daemon limit of 100, a client's 0 (no limit) or 500
    // becomes 100, and 50 stays 50.
    if (daemon_bwlimit && (!bwlimit || bwlimit > daemon_bwlimit))
        bwlimit = daemon_bwlimit;
    if (bwlimit) {
        // 128 bytes per KiB/s is an eighth of a second's data: a limit of 100 gives 12800 bytes.
        // Very low limits are raised to 512 bytes, and the product is taken in 64 bits because it
        // exceeds an int from 16777216 upward.
        int64_t budget = (int64_t)bwlimit * 128;
        if (budget < 512)
            budget = 512;
        if (budget > INT_MAX)
            budget = INT_MAX;
        throttle_write_max = (int)budget;
    }

    if (sparse_files && inplace)
        return fail("--sparse cannot be used with --inplace\n");

    // Appending works on the destination file itself, so it switches inplace on and falls under a
    // refusal of "inplace". Only an explicit --whole-file conflicts, not an undecided negative
    // value.
    if (append_mode) {
        if (whole_file > 0)
            return fail("--append cannot be used with --whole-file\n");
        if (refused_inplace)
            return fail_refused(refused_inplace);
        inplace = 1;
    }

    // Comes before the inplace checks, so that --delay-updates with --inplace is caught through
    // the partial directory it brings along.
    if (delay_updates && !partial_dir)
        partial_dir = default_partial_dir;

    if (inplace) {
        if (partial_dir)
            return fail("--%s cannot be used with --%s\n", append_mode ? "append" : "inplace",
                delay_updates ? "delay-updates" : "partial-dir");
        // Writing in place leaves a half-finished file behind when interrupted, just as --partial
        // does, so a refusal of "partial" covers it.
        if (refused_partial)
            return fail_refused(refused_partial);
        keep_partial = 0;
    } else {
        // The environment is used only if partial files are wanted, no directory was named and
        // this is not a server. The value is copied because clean_path below edits the text in
        // place.
        if (keep_partial && !partial_dir && !am_server) {
            const char* env = getenv("ZELBO_PARTIAL_DIR");
            if (env && *env) {
                partial_dir = strdup(env);
                if (!partial_dir)
                    exit_out_of_memory("parse_arguments");
            }
        }
        if (partial_dir) {
            if (*partial_dir)
                clean_path(partial_dir, CLEAN_RESOLVE_DOTDOT);
            // An empty path or "." means the destination itself, so the option shrinks to plain
            // --partial. That is why the refusal of "partial" is tested only in this case.
            if (!*partial_dir || strcmp(partial_dir, ".") == 0) {
                partial_dir = nullptr;
                if (refused_partial)
                    return fail_refused(refused_partial);
            }
            keep_partial = 1;
        }
    }

    if (files_from) {
        char* host;
        char* path;
        int port = 0;
        // At most two words may remain, and a client may not give just one, since --files-from
        // replaces neither the source directory nor the destination.
        if (argc > 2 || (!am_daemon && !am_server && argc == 1)) {
            print_usage(LOGCODE_ERROR);
            exit_cleanup(EXIT_USAGE);
        }
        if (strcmp(files_from, "-") == 0) {
            files_from_fd = 0;
            // On a server "-" means that the list arrives over the connection. The empty but
            // non-null host marks this case.
            if (am_server)
                files_from_host = empty_host;
        } else if ((path = find_host_spec(files_from, &host, &port)) != nullptr) {
            if (am_server)
                return fail("The --files-from sent to the server cannot specify a host.\n");
            // The list lies on a remote host: only its path and host are stored, and nothing is
            // opened here. "-" is rejected because standard input can only be read locally.
            files_from = path;
            files_from_host = host;
            if (strcmp(files_from, "-") == 0)
                return fail("Invalid --files-from remote filename\n");
        } else {
            // The same order as for the filter files: confine, check against the module's rules,
            // then open. Close-on-exec keeps the descriptor out of any program started later.
            if (sanitize_paths)
                files_from = sanitize_path(nullptr, files_from, nullptr, 0, 0);
            if (!daemon_rules_allow(files_from, 0))
                return fail("%s", rejected_by_server);
            files_from_fd = open(files_from, O_RDONLY | O_CLOEXEC);
            if (files_from_fd < 0)
                return fail("failed to open files-from file %s: %s\n", files_from, strerror(errno));
        }
    }

    // Reached only on success. Failures and the early return of a protected server leave the flag
    // as it was.
    parsing_options = 0;
    return 1;
}

// Makes the parser ready for unrelated words: it restores the table rows, drops the popt context
// and clears the counters, refusals and message. The settings filled by an earlier parse, such as
// verbose or filter_rules, are not touched. Words returned by keep_words_left stay valid, as they
// do not belong to the context.
void reset_option_parser()
{
    if (client_rows_kept)
        memcpy(long_options, client_rows_saved, sizeof long_options);
    if (pc) {
        poptFreeContext(pc);
        pc = nullptr;
    }
    // Has to go together with restoring the rows; a leftover code would still make -a or -P fail
    // although no row is marked.
    refused_delete = refused_archive_part = refused_compress = refused_partial = refused_progress = 0;
    refused_delete_before = refused_delete_during = refused_inplace = 0;
    filter_f_count = 0;
    chown_user_set = chown_group_set = 0;
    remote_option_alloc = 0;
    err_buf[0] = '\0';
    dparam_args.count = 0;
}

// The daemon's module service parses its client's words through these.
[[maybe_unused]] static const bool daemon_parse_callbacks_set
    = (parse_arguments_callback = parse_arguments, report_option_error_callback = report_option_error, true);

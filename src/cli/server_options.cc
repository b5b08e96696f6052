/*
 * Translates the client's settings into the words that start its server, and later writes the
 * hidden part of those words to the server's input. server_options appends to the caller's array
 * through one running count: fixed words, the letter word that build_letter_word leaves in argstr,
 * long options, and last the user's own remote options. am_sender is the client's role and the
 * server takes the opposite one, so a setting that matters to one side is sent only when the
 * server will be that side. Both public functions are also stored in callback variables at static
 * initialization, so the daemon code can reach them.
 */
#include "cli/server_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "cli/output_words.h"
#include "daemon/callbacks.h"
#include "protocol/negotiate.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

char argstr[ARGSTR_SIZE];

// Formats twice, first to learn the length and then to write, restarting the argument list because
// the first pass uses it up. "--timeout=%d" with 30 measures 12 characters and allocates 13 bytes.
char* format_heap_word(const char* who, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int len = bounded_vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (len < 0)
        exit_out_of_memory(who);
    char* word = (char*)malloc((size_t)len + 1);
    if (!word)
        exit_out_of_memory(who);
    va_start(ap, format);
    bounded_vsnprintf(word, (size_t)len + 1, format, ap);
    va_end(ap);
    return word;
}

// The letter word is checked before every letter, so a long run of -v can
// never write past the buffer.
static int argstr_len;

static void add_letter(char c)
{
    // 63 characters fit, the dash and 62 letters; the last byte is kept for the NUL.
    if (argstr_len >= ARGSTR_SIZE - 1) {
        log_printf(LOGCODE_ERROR, "argstr overflow in server_options().\n");
        exit_cleanup(EXIT_NO_MEMORY);
    }
    argstr[argstr_len++] = c;
    argstr[argstr_len] = '\0';
}

// Some settings with a second level repeat their letter, so one_file_system 2 gives "xx". A push
// with only verbose 1, times and recursion at protocol 30, without incremental recursion, gives
// "-vtre.Lfx".
static void build_letter_word()
{
    argstr_len = 0;
    add_letter('-');
    if (protect_args > 0)
        add_letter('s');
    for (int i = 0; i < verbose; i++)
        add_letter('v');
    if (make_backups)
        add_letter('b');
    if (update_only)
        add_letter('u');
    if (!transfer_data)
        add_letter('n');
    if (preserve_links)
        add_letter('l');
    // Values 2 and 3 are sent in each case; 1 is sent only without recursion, for a listing or for
    // a push that deletes.
    if (transfer_dirs == 2 || transfer_dirs == 3
        || (transfer_dirs > 0 && !recursive && (list_only || (delete_mode && am_sender))))
        add_letter('d');
    // These concern the receiving side, so they are sent when the client is the sender; the
    // link-following letters in the else branch go to a sending server.
    if (am_sender) {
        if (keep_dirlinks)
            add_letter('K');
        if (prune_empty_dirs)
            add_letter('m');
        if (omit_dir_times)
            add_letter('O');
        if (omit_link_times)
            add_letter('J');
        if (fuzzy_basis) {
            add_letter('y');
            if (fuzzy_basis > 1)
                add_letter('y');
        }
    } else {
        if (copy_links)
            add_letter('L');
        if (copy_dirlinks)
            add_letter('k');
    }
    if (whole_file > 0)
        add_letter('W');
    if (preserve_hard_links) {
        add_letter('H');
        if (preserve_hard_links > 1)
            add_letter('H');
    }
    if (preserve_owner)
        add_letter('o');
    if (preserve_group)
        add_letter('g');
    if (preserve_devices)
        add_letter('D');
    if (preserve_times)
        add_letter('t');
    // E is sent only when the full permissions of p are not.
    if (preserve_perms)
        add_letter('p');
    else if (preserve_executability && am_sender)
        add_letter('E');
    if (recursive)
        add_letter('r');
    if (compare_by_checksum)
        add_letter('c');
    if (cvs_exclude)
        add_letter('C');
    if (ignore_times)
        add_letter('I');
    if (relative_paths > 0)
        add_letter('R');
    if (one_file_system) {
        add_letter('x');
        if (one_file_system > 1)
            add_letter('x');
    }
    if (sparse_files)
        add_letter('S');
    // Higher modes are sent as --new-compress by server_options.
    if (compress_mode == 1)
        add_letter('z');

    // Must run before allow_inc_recursive is read below.
    decide_inc_recursive();
    // The version in force before negotiation decides whether the server
    // understands the capability group.
    if (protocol_version >= 30) {
        // The group has to stay at the end of the word: L and x after "e." are capabilities, while
        // the same letters earlier are the link and file-system options.
        add_letter('e');
        add_letter('.');
        if (allow_inc_recursive)
            add_letter('i');
        add_letter('L');
        add_letter('f');
        add_letter('x');
    }
}

// add stores the pointer without copying the text, so each word must outlive the array's use.
// *argc_p is updated only on return.
void server_options(char** args, int* argc_p)
{
    int ac = *argc_p;
    auto add = [&](const char* word) { args[ac++] = (char*)word; };

    add("--server");
    // A daemon behind a shell is started with just these two words; the transfer's options are not
    // part of its command line.
    if (daemon_connection > 0) {
        add("--daemon");
        *argc_p = ac;
        return;
    }
    // A server without this word is the receiver.
    if (!am_sender)
        add("--sender");

    build_letter_word();
    // Length 1 means no letter was added, and a bare dash is not sent.
    if (argstr_len > 1)
        add(argstr);
    // Must come after the letter word, whose s tells the server that more words arrive on its
    // input. exec stops at this null, which keeps the later words out of the process list.
    if (protect_args > 0 && !local_server)
        args[ac++] = nullptr;

    if (list_only > 1)
        add("--list-only");
    // Goes with the letter d: a non-recursive push that deletes, with transfer_dirs 1, sends both.
    if (transfer_dirs > 0 && !recursive && delete_mode && am_sender)
        add("--no-r");
    // -1 means that no level was chosen.
    if (compress_mode && compress_level != -1)
        add(format_heap_word("server_options", "--compress-level=%d", compress_level));
    // The letter D covers devices and special files together, so a choice of just one needs a word
    // to correct it.
    if (preserve_devices && !preserve_specials)
        add("--no-specials");
    else if (preserve_specials && !preserve_devices)
        add("--specials");

    // The server gets a reduced format holding only the items it must act on, the richest first.
    // With none of them and no -v, "X" still tells it that a format is in use.
    if (out_format && am_sender) {
        if (out_format_has_i > 1)
            add("--log-format=%i%I");
        else if (out_format_has_i)
            add("--log-format=%i");
        else if (out_format_has_o_or_i)
            add("--log-format=%o");
        else if (!verbose)
            add("--log-format=X");
    }

    if (block_size)
        add(format_heap_word("server_options", "-B%lu", (unsigned long)block_size));
    if (io_timeout)
        add(format_heap_word("server_options", "--timeout=%d", io_timeout));
    if (bwlimit)
        add(format_heap_word("server_options", "--bwlimit=%d", bwlimit));
    if (backup_dir) {
        add("--backup-dir");
        add(backup_dir);
    }
    // Sent only when it differs from the default: without a backup_dir, "~" stays unsent and
    // ".bak" becomes "--suffix=.bak".
    if (backup_suffix && strcmp(backup_suffix, backup_dir ? "" : "~") != 0)
        add(format_heap_word("server_options", "--suffix=%s", backup_suffix));

    if (am_sender) {
        // A limit of 0 travels as -1, and a negative limit sends nothing.
        if (max_delete > 0)
            add(format_heap_word("server_options", "--max-delete=%d", max_delete));
        else if (max_delete == 0)
            add("--max-delete=-1");
        // A negative size means unset. The text is sent rather than the number; parse_size_arg has
        // already turned a form such as "1kb" into "1000".
        if (min_size >= 0) {
            add("--min-size");
            add(min_size_arg);
        }
        if (max_size >= 0) {
            add("--max-size");
            add(max_size_arg);
        }
        // At most one timing word is sent. Plain --delete is left out when --delete-excluded
        // follows.
        if (delete_before)
            add("--delete-before");
        else if (delete_during == 2)
            add("--delete-delay");
        else if (delete_during)
            add("--delete-during");
        else if (delete_after)
            add("--delete-after");
        else if (delete_mode && !delete_excluded)
            add("--delete");
        if (delete_excluded)
            add("--delete-excluded");
        if (force_delete)
            add("--force");
        // The server does not open the batch file, so a placeholder takes the place of its name.
        if (write_batch < 0)
            add("--only-write-batch=X");
        if (am_root > 1)
            add("--super");
        if (size_only)
            add("--size-only");
        if (do_stats)
            add("--stats");
    } else {
        if (skip_compress)
            add(format_heap_word("server_options", "--skip-compress=%s", skip_compress));
    }

    // Level 2 is sent in both directions, level 1 only to a sending server.
    if (missing_args == 2)
        add("--delete-missing-args");
    else if (missing_args == 1 && !am_sender)
        add("--ignore-missing-args");

    if (modify_window_set)
        add(format_heap_word("server_options", "--modify-window=%d", modify_window));
    if (checksum_seed)
        add(format_heap_word("server_options", "--checksum-seed=%d", checksum_seed));

    // delay_updates is sent only inside this branch. With the default directory it travels alone,
    // and --partial is used only when there is no directory at all.
    if (partial_dir && am_sender) {
        // Only the default object is implied on the server; the same text
        // typed by the user is sent.
        if (partial_dir != default_partial_dir) {
            add("--partial-dir");
            add(partial_dir);
        }
        if (delay_updates)
            add("--delay-updates");
    } else if (keep_partial && am_sender) {
        add("--partial");
    }

    if (ignore_errors)
        add("--ignore-errors");
    if (copy_unsafe_links)
        add("--copy-unsafe-links");
    if (safe_links)
        add("--safe-links");
    if (numeric_ids)
        add("--numeric-ids");
    if (use_qsort)
        add("--qsort");

    if (am_sender) {
        if (usermap)
            add(format_heap_word("server_options", "--usermap=%s", usermap));
        if (groupmap)
            add(format_heap_word("server_options", "--groupmap=%s", groupmap));
        if (ignore_existing)
            add("--ignore-existing");
        if (ignore_non_existing)
            add("--existing");
        if (temp_dir) {
            add("--temp-dir");
            add(temp_dir);
        }
        // The option name is repeated before each directory, so three directories take six slots.
        for (int i = 0; i < basis_dir_cnt; i++) {
            add(alt_dest_opt);
            add(basis_dir[i]);
        }
    }

    // Describes the process that will read the words, which is the opposite of this one in both
    // place and role.
    int where = (am_server ? WHERE_CLIENT : WHERE_SERVER) | (am_sender ? WHERE_RECEIVER : WHERE_SENDER);
    if (char* word = make_output_option(info_words, info_levels, where))
        add(word);
    if (char* word = make_output_option(debug_words, debug_levels, where))
        add(word);

    // Level 2 is expressed by sending the word twice; append mode also suppresses --inplace.
    if (append_mode) {
        if (append_mode > 1)
            add("--append");
        add("--append");
    } else if (inplace) {
        add("--inplace");
    }

    // A list on the remote host is opened there by name. A local list is needed only by a sending
    // server and reaches it over the connection, always with NUL-separated names whatever format
    // the user's file has. A receiving server needs nothing for a local list.
    if (files_from && (!am_sender || files_from_host)) {
        if (files_from_host) {
            add("--files-from");
            add(files_from);
            if (from0)
                add("--from0");
        } else {
            add("--files-from=-");
            add("--from0");
        }
        if (!relative_paths)
            add("--no-relative");
    }
    if (relative_paths > 0 && !implied_dirs && (!am_sender || protocol_version >= 30))
        add("--no-implied-dirs");

    if (remove_source_files == 1)
        add("--remove-source-files");
    else if (remove_source_files)
        add("--remove-sent-files");
    if (preallocate_files && am_sender)
        add("--preallocate");

    // ac counts from the start of the array, so the shell words placed before the options use up
    // part of the 140 too.
    if (ac > MAX_SERVER_ARGS) {
        log_printf(LOGCODE_ERROR, "argc overflow in server_options().\n");
        exit_cleanup(EXIT_NO_MEMORY);
    }
    if (compress_mode > 1)
        add("--new-compress");

    // Checked before adding, since the user sets the number: 130 words plus 11 options make 141
    // and end the process. The options start at slot 1, the layout local_child gives to the
    // parser.
    if (remote_option_cnt) {
        if (ac + remote_option_cnt > MAX_SERVER_ARGS) {
            log_printf(LOGCODE_ERROR, "too many remote options specified.\n");
            exit_cleanup(EXIT_USAGE);
        }
        for (int j = 1; j <= remote_option_cnt; j++)
            add(remote_options[j]);
    }

    *argc_p = ac;
}

// The descriptor is non-blocking and the server may not read until it has
// started, so a full pipe is waited out rather than treated as an error.
static void write_all_waiting(int fd, const char* buf, size_t len)
{
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd p = { fd, POLLOUT, 0 };
                // Waits without a time limit. The result is not examined because the next write
                // reports any lasting error.
                poll(&p, 1, -1);
                continue;
            }
            log_syserr(LOGCODE_ERROR, errno, "failed to write the protected arguments");
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        buf += n;
        len -= (size_t)n;
    }
}

// Expects a null inside the list as well as one at its end. For "-s", null, "--timeout=30", ".",
// "src", null it sends zelbo, --timeout=30, ., src and the closing empty word. Replacing the first
// null gives the server's parser a program name in slot 0.
void send_protected_arg_list(int fd, char** args)
{
    int i = 0;
    while (args[i])
        i++;
    args[i] = (char*)"zelbo";
    if (DEBUG_GTE(CMD, 1))
        log_command_args("protected args:", args + i + 1);
    for (; args[i]; i++) {
        // A real empty word would be read as the end of the list, so it is sent as the current
        // directory.
        const char* word = *args[i] ? args[i] : ".";
        write_all_waiting(fd, word, strlen(word) + 1);
    }
    write_all_waiting(fd, "", 1);
}

// The daemon handshake builds a module's option list and sends its protected
// part through these.
[[maybe_unused]] static const bool daemon_callbacks_set
    = (server_options_callback = server_options, send_protected_arg_list_callback = send_protected_arg_list, true);

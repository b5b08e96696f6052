/*
 * Turns one transferred, changed or deleted entry into lines of text for the client and the log
 * file. For ordinary items, log_item_if_significant decides whether a line is due and picks a log
 * code, log_transfer_item maps that code to one or both destinations with their own formats, and
 * expand_log_format substitutes the escapes in place and hands the line to rwrite. Deletions skip
 * the first two steps and use a shared dummy entry instead of one from the file list. The byte
 * escapes are differences from base totals, so note_initial_io_totals has to run before a file's
 * data moves for them to describe that file alone.
 */
#include "transfer/item_output.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/params.h"
#include "settings/roles.h"
#include "transfer/itemflags.h"
#include "transfer/xfer_seam.h"

const char* (*client_address_hook)() = nullptr;
const char* (*client_hostname_hook)() = nullptr;

namespace {

constexpr int LINE_SIZE = LOG_MSG_BUF_SIZE;
// Copying stops when flen_spec reaches 23, so the percent sign, 22 padding characters, a
// conversion letter and the NUL take 25 of the 26 bytes in fmt.
constexpr int MAX_PAD_SPEC = 22;

// The deleted item's entry: only its mode means anything. Extra words in
// front are zero so that every accessor reads defined memory.
struct deletion_entry_block {
    alignas(8) uint32_t extras[8];
    file_entry entry;
    char name[8];
};
// Static storage starts zeroed and log_deletion changes only the mode, so nothing else carries
// over from one deletion to the next.
deletion_entry_block deletion_block;

// Does not return, which is what lets the buffer moves after the size check assume that the line
// fits.
[[noreturn]] void overflow(char letter)
{
    log_printf(LOGCODE_ERROR, "buffer overflow expanding %%%c -- exiting\n", letter);
    exit_cleanup(EXIT_DIAGNOSTICS);
}

} // namespace

void expand_log_format(int code, const char* format, const char* op, const file_entry* file, const char* name,
    uint32_t iflags, const char* hlink)
{
    char buf[LINE_SIZE];
    size_t flen = strlen(format);
    // Checked before the copy: a format of exactly 4096 bytes passes and still leaves room for the
    // newline and NUL.
    if (flen > MAX_LOG_FORMAT_LEN) {
        log_printf(LOGCODE_ERROR, "log-format string is WAY too long!\n");
        exit_cleanup(EXIT_DIAGNOSTICS);
    }
    memcpy(buf, format, flen);
    buf[flen] = '\n';
    buf[flen + 1] = '\0';
    // Counts the newline but not the NUL; the size check and the tail move below both depend on
    // this.
    size_t total = flen + 1;

    char fullname[MAXPATHLEN];
    // log_transfer_item passes no name, so it is built from the entry. log_deletion must pass one,
    // as its dummy entry holds only a mode.
    if (!name || !*name) {
        if (!entry_full_name(file, fullname))
            fullname[0] = '\0';
        name = fullname;
    }

    char text[LINE_SIZE];
    char fmt[MAX_PAD_SPEC + 4];
    for (char* p = strchr(buf, '%'); p; p = strchr(p, '%')) {
        char* start = p++;
        // Apostrophes count on either side of the width, but only %l, %b and %c use the total.
        int humanize = 0;
        while (*p == '\'') {
            humanize++;
            p++;
        }
        size_t flen_spec = 1;
        fmt[0] = '%';
        if (*p == '-' && flen_spec <= MAX_PAD_SPEC)
            fmt[flen_spec++] = *p++;
        // With a 23-digit width, 22 digits are copied and the last is taken as the letter. No case
        // matches it, so the escape stays as written.
        while (*p >= '0' && *p <= '9' && flen_spec <= MAX_PAD_SPEC)
            fmt[flen_spec++] = *p++;
        fmt[flen_spec] = '\0';
        while (*p == '\'') {
            humanize++;
            p++;
        }
        bool padded = flen_spec > 1;
        // A percent sign at the very end of the format finds the appended newline here, which
        // matches no case either.
        char letter = *p;
        if (!letter)
            break;

        // Null and empty differ: null leaves the escape in the line, while an empty string removes
        // it.
        const char* n = nullptr;
        bool formatted = false; // text already holds the padded result
        switch (letter) {
        case 'h':
            if (am_daemon && client_hostname_hook)
                n = client_hostname_hook();
            break;
        case 'a':
            if (am_daemon && client_address_hook)
                n = client_address_hook();
            break;
        case 'l':
        case 'b':
        case 'c': {
            // On the sender %b is bytes written and %c bytes read; on the receiver they swap. With
            // a base of 1000 and 1500 written so far, the sender's %b value is 500. An item
            // without ITEM_XFER moved no data and gives 0.
            int64_t v;
            if (letter == 'l')
                v = entry_size(file);
            else if (!(iflags & ITEM_XFER))
                v = 0;
            else if ((letter == 'b') == (am_sender != 0))
                v = payload_written - base_bytes_written;
            else
                v = payload_read - base_bytes_read;
            n = format_big_int(v, humanize, nullptr);
            break;
        }
        case 'p':
            // The conversion letter completes the copied padding, so %8p becomes %8d. Setting
            // formatted keeps the padding from being applied a second time.
            strlcat(fmt, "d", sizeof fmt);
            bounded_snprintf(text, sizeof text, fmt, (int)getpid());
            formatted = true;
            break;
        case 'M': {
            char* t = text;
            strlcpy(t, format_timestamp((time_t)file->modtime), sizeof text);
            // Dashes keep the timestamp a single word in the line; %t leaves its spaces in.
            for (char* s = t; *s; s++)
                if (*s == ' ')
                    *s = '-';
            n = t;
            break;
        }
        case 'U':
            strlcat(fmt, "u", sizeof fmt);
            bounded_snprintf(text, sizeof text, fmt, uid_slot ? (unsigned)entry_uid(file) : 0u);
            formatted = true;
            break;
        case 'G':
            // entry_gid is read only with gid_slot set and FLAG_NO_GROUP clear. DEFAULT is padded
            // later as a string, a gid here as a number.
            if (!gid_slot || file->flags & FLAG_NO_GROUP)
                n = "DEFAULT";
            else {
                strlcat(fmt, "u", sizeof fmt);
                bounded_snprintf(text, sizeof text, fmt, (unsigned)entry_gid(file));
                formatted = true;
            }
            break;
        case 'B': {
            char mode_buf[11];
            mode_string(mode_buf, file->mode);
            strlcpy(text, mode_buf + 1, sizeof text);
            n = text;
            break;
        }
        case 'f': {
            char* t = text;
            const char* src_dir = am_sender ? entry_src_dir(file) : nullptr;
            if (src_dir && *src_dir)
                join_path(t, MAXPATHLEN, src_dir, name);
            else if (am_daemon && *name != '/') {
                // In a daemon the path is shown relative to the module: the module directory's
                // length is cut from the front of the current directory, or nothing is used if
                // that is shorter.
                const char* cwd = current_dir_len >= module_dir_len ? current_dir + module_dir_len : "";
                join_path(t, MAXPATHLEN, cwd, name);
            } else
                strlcpy(t, name, MAXPATHLEN);
            clean_path(t, 0);
            // One leading slash is dropped, so /a/b is shown as a/b.
            if (*t == '/')
                t++;
            n = t;
            break;
        }
        case 'n': {
            strlcpy(text, name, MAXPATHLEN);
            if (S_ISDIR(file->mode))
                strlcat(text, "/", sizeof text);
            n = text;
            break;
        }
        case 'L': {
            const char* arrow;
            const char* target;
            // A hard-link name wins over a symbolic link's target. Deletions never read a target,
            // because the dummy entry has none.
            if (hlink && *hlink) {
                arrow = " => ";
                target = hlink;
            } else if (S_ISLNK(file->mode) && !(iflags & ITEM_DELETION)) {
                arrow = " -> ";
                target = entry_link_target(file);
            } else if (!padded) {
                n = "";
                break;
            } else {
                arrow = "    ";
                target = "";
            }
            strlcpy(text, arrow, sizeof text);
            strlcat(fmt, "s", sizeof fmt);
            // Each arrow is exactly four characters, so the target starts at offset 4 and the
            // width applies to it alone: %-10L with target abc fills 14 columns. The blank arrow
            // keeps those columns when there is no target.
            bounded_snprintf(text + 4, sizeof text - 4, fmt, target);
            formatted = true;
            break;
        }
        case 'm':
            n = am_daemon && module_id >= 0 ? module_name(module_id) : "";
            break;
        case 't':
            n = format_timestamp(time(nullptr));
            break;
        case 'P':
            if (am_daemon && module_full_path)
                n = module_full_path;
            break;
        case 'u':
            if (am_daemon)
                n = auth_user ? auth_user : "";
            break;
        case 'o':
            n = op;
            break;
        case 'i':
            itemized_change_string(text, iflags, file->mode);
            n = text;
            break;
        case 'C': {
            // A deletion line's entry holds only a mode, no checksum to show.
            bool want = protocol_version >= 30 && !(iflags & ITEM_DELETION)
                && (iflags & ITEM_XFER || (compare_by_checksum > 0 && S_ISREG(file->mode)));
            if (want)
                n = sum_as_hex(iflags & ITEM_XFER ? last_file_sum : entry_sum(file));
            else {
                // Two hex digits per checksum byte: a 16-byte checksum leaves 32 blanks, so later
                // columns stay aligned.
                int width = 2 * checksum_len < (int)sizeof text ? 2 * checksum_len : (int)sizeof text - 1;
                memset(text, ' ', (size_t)width);
                text[width] = '\0';
                n = text;
            }
            break;
        }
        default:
            break;
        }

        // For %%n no text is found at the first percent sign, and the scan then meets the second
        // as a new escape, giving a percent sign followed by the name.
        if (formatted)
            n = text;
        else if (!n) {
            // No text: the escape stays and the scan goes on from its letter.
            continue;
        } else if (padded) {
            // A separate buffer is needed because n may point into text, and formatting a buffer
            // into itself is undefined.
            char padded_text[LINE_SIZE];
            strlcat(fmt, "s", sizeof fmt);
            bounded_snprintf(padded_text, sizeof padded_text, fmt, n);
            strlcpy(text, padded_text, sizeof text);
            n = text;
        }

        size_t esc_len = (size_t)(p + 1 - start);
        size_t n_len = strlen(n);
        // The new total must stay below the buffer size, since the NUL needs a byte too.
        if (total - esc_len + n_len >= (size_t)LINE_SIZE)
            overflow(letter);
        // The tail moves first, or a longer text would overwrite it. For "%n copied" and the name
        // a/b, total is 10 with the newline; 9 bytes move, NUL included, and total becomes 10 - 2
        // + 3 = 11.
        memmove(start + n_len, p + 1, total - (size_t)(p + 1 - buf) + 1);
        memcpy(start, n, n_len);
        total = total - esc_len + n_len;
        p = start + n_len;
    }

    rwrite(code, buf, (int)total, 0);
}

void log_transfer_item(int code, const file_entry* file, uint32_t iflags, const char* hlink)
{
    const char* op = am_sender ? "send" : "recv";
    // The code works as a filter: LOGCODE_LOG_ONLY skips the client, LOGCODE_CLIENT_ONLY skips the
    // log, and another code such as LOGCODE_INFO reaches both.
    if (code != LOGCODE_LOG_ONLY && out_format && !am_server)
        expand_log_format(LOGCODE_CLIENT_ONLY, out_format, op, file, nullptr, iflags, hlink);
    if (code != LOGCODE_CLIENT_ONLY && log_file_format && *log_file_format)
        expand_log_format(LOGCODE_LOG_ONLY, log_file_format, op, file, nullptr, iflags, hlink);
}

void log_item_if_significant(const file_entry* file, uint32_t iflags, int itemizing, const char* hlink)
{
    // Internal bits above the low 16 survive this mask, so ITEM_NO_DETAIL alone makes an item
    // significant.
    uint32_t significant = iflags & ~(uint32_t)(ITEM_HAS_BASIS_TYPE | ITEM_HAS_ALT_NAME | ITEM_LOCAL);
    bool has_hlink = hlink && *hlink;
    bool seen = itemizing
        && (significant || has_hlink || out_format_has_i > 1 || (INFO_GTE(NAME, 2) && out_format_has_i));

    // A server writes only to its log file here. Elsewhere local changes, hard links and changed
    // directories get a line even when itemizing is off.
    if (am_server) {
        if (log_file && !dry_run && seen && (significant || log_file_format_has_i))
            log_transfer_item(LOGCODE_LOG_ONLY, file, iflags, hlink);
    } else if (seen || (iflags & ITEM_LOCAL && significant) || has_hlink
        || (S_ISDIR(file->mode) && significant)) {
        // An item without significant flags reaches the log file only if the log format shows %i.
        int code = significant || log_file_format_has_i ? LOGCODE_INFO : LOGCODE_CLIENT_ONLY;
        log_transfer_item(code, file, iflags, hlink);
    }
}

// Only %i and %o mark a line as a deletion; a format with neither would read like a transfer, so
// log_deletion replaces it with its own text.
static bool has_i_or_o(const char* format)
{
    return format_has_escape(format, 'i') || format_has_escape(format, 'o');
}

void log_deletion(const char* name, mode_t mode)
{
    size_t len = strlen(name);
    if (am_server && protocol_version >= 29 && len < MAXPATHLEN) {
        // A directory's name carries its NUL: that is how the client tells.
        send_msg(MSG_DELETED_NAME, name, len + (S_ISDIR(mode) ? 1 : 0), am_generator ? 1 : 0);
    } else if (INFO_GTE(DEL, 1) || out_format) {
        deletion_block.entry.mode = (uint16_t)mode;
        const char* fmt = out_format && has_i_or_o(out_format) ? out_format : "deleting %n";
        expand_log_format(
            LOGCODE_CLIENT_ONLY, fmt, "del.", &deletion_block.entry, name, ITEM_DELETION, nullptr);
    }
    // Independent of the branch above: a server that sent the message still logs the deletion
    // itself.
    if (log_file && !dry_run && log_file_format) {
        deletion_block.entry.mode = (uint16_t)mode;
        const char* fmt = has_i_or_o(log_file_format) ? log_file_format : "deleting %n";
        expand_log_format(LOGCODE_LOG_ONLY, fmt, "del.", &deletion_block.entry, name, ITEM_DELETION, nullptr);
    }
}

void note_initial_io_totals()
{
    base_bytes_read = payload_read;
    base_bytes_written = payload_written;
}

// The daemon hooks and the last checksum are cleared as well, so %a and %h are left unexpanded
// until hooks are installed again.
void reset_item_output_state()
{
    out_format_has_i = out_format_has_o_or_i = 0;
    log_file_format_has_i = log_file_format_has_o_or_i = 0;
    base_bytes_read = base_bytes_written = 0;
    memset(last_file_sum, 0, sizeof last_file_sum);
    client_address_hook = client_hostname_hook = nullptr;
}

/*
 * Settles, right after connecting, which protocol version and features both ends use, and writes
 * the same values at the head of a recorded batch. negotiate_protocol exchanges versions, lowers
 * protocol_version to what both support, adapts or refuses options accordingly, and then passes
 * the flags byte and the checksum seed from server to client. The order of its reads and writes is
 * the wire format, and begin_batch_recording has to repeat it for a replay to work. On a server,
 * decide_inc_recursive must run first, because it sets the client_info string that the later
 * feature checks search.
 */
#include "protocol/negotiate.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "protocol/batch_bits.h"
#include "protocol/callbacks.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

static const char* side_name()
{
    return am_server ? "Server" : "Client";
}

static bool info_has(char letter)
{
    return strchr(client_info, letter) != nullptr;
}

// Writes straight to descriptor 2, bypassing log_printf and therefore the message stream.
static void write_stderr_text(const char* text)
{
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

void decide_inc_recursive()
{
    client_info = shell_cmd ? shell_cmd : "";
    // The delete, delay and prune options only rule it out on a side that is not the sender. A
    // server for a remote client also needs the letter i in client_info. The result can only clear
    // allow_inc_recursive, so a setting that is already 0 stays 0.
    bool allowed = recursive && !use_qsort
        && (am_sender || !(delete_before || delete_after || delay_updates || prune_empty_dirs))
        && (!am_server || local_server || info_has('i'));
    if (!allowed)
        allow_inc_recursive = 0;
}

static int leading_number(const char* s)
{
    int v = 0;
    // The bound keeps v from overflowing on a long run of digits: the last step starts from 99999
    // at most and gives 999999.
    while (is_digit_char(s) && v < 100000)
        v = v * 10 + (*s++ - '0');
    return v;
}

// Expects client_info to start with version.sub, and a sub number of 0 or none means a final
// release. For "31.14", our 31 becomes 30 and our 32 also becomes 30, the last version before the
// pre-release one, while our 30 stays. "31.0" changes nothing.
void adjust_for_sub_protocol()
{
    int version = leading_number(client_info);
    const char* dot = strchr(client_info, '.');
    if (version == 0 || !dot || leading_number(dot + 1) == 0)
        return;
    if (version < protocol_version)
        protocol_version = version - 1;
    else if (version == protocol_version)
        protocol_version--;
}

// The format needs a string and a number placeholder when arg is given, and only the number when
// it is null.
[[noreturn]] static void needs_protocol_29(const char* format, const char* arg)
{
    if (arg)
        log_printf(LOGCODE_ERROR, format, arg, protocol_version);
    else
        log_printf(LOGCODE_ERROR, format, protocol_version);
    exit_cleanup(EXIT_PROTOCOL);
}

void negotiate_protocol(int f_out, int f_in)
{
    // Slots are numbered from 1 by incrementing first: starting from a count of 0 with owner and
    // group both preserved, uid_slot is 2 and gid_slot is 3.
    extra_slot_count++;
    if (preserve_owner)
        uid_slot = ++extra_slot_count;
    if (preserve_group)
        gid_slot = ++extra_slot_count;

    if (am_server)
        decide_inc_recursive();

    // A value other than 0 means the versions are already known, so nothing is exchanged.
    // Otherwise each end writes before it reads, so neither waits for the other. A replay only
    // reads, since its input is the batch file.
    if (remote_protocol == 0) {
        if (am_server && !local_server)
            adjust_for_sub_protocol();
        if (!read_batch)
            write_int32(f_out, protocol_version);
        remote_protocol = read_int32(f_in);
        if (remote_protocol < protocol_version)
            protocol_version = remote_protocol;
    }
    if (read_batch && remote_protocol > protocol_version) {
        log_printf(LOGCODE_ERROR, "The protocol version in the batch file is too new (%d > %d).\n",
            remote_protocol, protocol_version);
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (DEBUG_GTE(PROTO, 1))
        log_printf(LOGCODE_INFO, "(%s) Protocol versions: remote=%d, negotiated=%d\n", side_name(),
            remote_protocol, protocol_version);
    if (remote_protocol < MIN_PROTOCOL_VERSION || remote_protocol > MAX_PROTOCOL_VERSION) {
        log_printf(LOGCODE_ERROR, "protocol version mismatch -- is your shell clean?\n");
        log_printf(LOGCODE_ERROR, "(see the zelbo man page for an explanation)\n");
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (remote_protocol < 25)
        log_printf(LOGCODE_INFO, "%s is very old version of zelbo, upgrade recommended.\n",
            am_server ? "Client" : "Server");
    // Our own version can be too low even though the remote one passed, for example through the
    // pre-release adjustment.
    if (protocol_version < MIN_PROTOCOL_VERSION) {
        log_printf(
            LOGCODE_ERROR, "--protocol must be at least %d on the %s.\n", MIN_PROTOCOL_VERSION, side_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (protocol_version > PROTOCOL_VERSION) {
        log_printf(
            LOGCODE_ERROR, "--protocol must be no more than %d on the %s.\n", PROTOCOL_VERSION, side_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    // Comes after the version is settled and before the option checks and defaults that follow.
    if (read_batch)
        apply_batch_option_bits();
    if (preallocate_files && !am_sender) {
        log_printf(LOGCODE_ERROR, "preallocation is not supported on this %s\n", side_name());
        exit_cleanup(EXIT_USAGE);
    }
    if (protocol_version < 30 && append_mode == 1)
        append_mode = 2;
    // Deletion was requested without a time for it, so the version picks one: before the transfer
    // below protocol 30, during it from 30 on.
    if (delete_mode && !(delete_before + delete_during + delete_after)) {
        if (protocol_version < 30)
            delete_before = 1;
        else
            delete_during = 1;
    }
    if (protocol_version < 29) {
        if (fuzzy_basis)
            needs_protocol_29("--fuzzy requires protocol 29 or higher (negotiated %d).\n", nullptr);
        if (basis_dir_cnt && inplace)
            needs_protocol_29("%s with --inplace requires protocol 29 or higher (negotiated %d).\n",
                alt_dest_opt ? alt_dest_opt : "");
        if (basis_dir_cnt > 1)
            needs_protocol_29(
                "Using more than one %s option requires protocol 29 or higher (negotiated %d).\n",
                alt_dest_opt ? alt_dest_opt : "");
        if (prune_empty_dirs)
            needs_protocol_29(
                "--prune-empty-dirs requires protocol 29 or higher (negotiated %d).\n", nullptr);
    }

    if (protocol_version >= 30) {
        if (am_server) {
            // The server announces its own abilities here and adds the others only when the
            // client's letters, or a local run, allow them.
            compat_flags = COMPAT_LINK_TIMES;
            if (allow_inc_recursive)
                compat_flags |= COMPAT_INC_RECURSIVE;
            if (local_server || info_has('f'))
                compat_flags |= COMPAT_SAFE_LISTS;
            if (local_server || info_has('x'))
                compat_flags |= COMPAT_NO_XATTR_OPTIM;
            write_u8(f_out, uint8_t(compat_flags));
        } else {
            compat_flags = read_u8(f_in);
        }
        // Both ends derive this from the same byte, so they cannot disagree about incremental
        // recursion.
        inc_recursive = compat_flags & COMPAT_INC_RECURSIVE ? 1 : 0;
        // The sender needs to know about the other end: a server looks for the client's letter L,
        // and a client looks at the server's flag.
        if (am_sender)
            receiver_link_times = am_server ? info_has('L') : (compat_flags & COMPAT_LINK_TIMES) != 0;
        else
            receiver_link_times = 1;
        // A server sets the flag only when allow_inc_recursive is set, so only a client, live or
        // replaying, can fail here.
        if (inc_recursive && !allow_inc_recursive) {
            char line[100];
            bounded_snprintf(line, sizeof line, "Incompatible options specified for inc-recursive %s.\n",
                read_batch ? "batch file" : "connection");
            write_stderr_text(line);
            exit_cleanup(EXIT_USAGE);
        }
        safe_inc_lists = (compat_flags & COMPAT_SAFE_LISTS) || protocol_version >= 31;
        sender_input_multiplexed = 1;
    } else if (protocol_version == 29 && !am_sender) {
        receiver_link_times = 1;
    }

    if (add_partial_dir_rule_callback)
        add_partial_dir_rule_callback();

    if (am_server) {
        // A seed that is already set is kept; 0 means none was chosen, and the clock supplies one.
        // Both ends must finish with the same seed.
        if (!checksum_seed)
            checksum_seed = int(time(nullptr));
        write_int32(f_out, checksum_seed);
    } else {
        checksum_seed = read_int32(f_in);
    }
}

// Call it after negotiate_protocol, whose results it stores in the order a replay reads them.
// Copying is switched on last and for one direction only: a sender records what it writes to fd,
// any other role what it reads from it.
void begin_batch_recording(int fd)
{
    write_int32(batch_fd, protocol_version);
    if (protocol_version >= 30)
        write_u8(batch_fd, uint8_t(compat_flags));
    write_int32(batch_fd, checksum_seed);
    if (am_sender)
        batch_record_out_fd = fd;
    else
        batch_record_in_fd = fd;
}

void end_batch_recording()
{
    batch_record_in_fd = batch_record_out_fd = -1;
}

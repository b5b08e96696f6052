/*
 * Reads and writes the record that goes with a file index, and settles the control values mixed in
 * between. The reader loops until it has a real index or the end of a phase, taking in deletion
 * counts and further file lists on the way. It then makes the list holding that index current,
 * reads the optional fields and checks any transfer request. The optional fields have no marker
 * besides their flag bits, so reader and writer must keep the same order.
 */
#include "transfer/exchange.h"

#include <cstring>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"
#include "transfer/delstats.h"
#include "transfer/itemflags.h"
#include "transfer/xfer_seam.h"

namespace {

// One element: not empty, not "." or "..", no "/".
bool single_path_element(const char* name)
{
    if (!*name || strchr(name, '/'))
        return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

void read_dir_list(int f_in, int f_out, int32_t ndx)
{
    // Directory indexes count down from -101: -101 is directory 0 and -103 is directory 2. An
    // index such as -50 gives -51 and is refused, as is one at or past the number of known
    // directories.
    int64_t d = -101 - (int64_t)ndx;
    int used = dir_flist ? dir_flist->used : 0;
    if (d < 0 || d >= used) {
        log_printf(LOGCODE_ERROR, "Invalid dir index: %d (%d - %d) [%s]\n", (int)ndx, -101, -100 - used,
            role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (DEBUG_GTE(FLIST, 2))
        log_printf(LOGCODE_INFO, "[%s] receiving flist for dir %d\n", role_name(), (int)d);
    (void)f_out; // the forwarding writes to the receiver's pipe itself
    // Forwarding has to be switched on before the list is read and off once it is complete, so
    // that it spans exactly this list.
    begin_flist_forwarding((int)d);
    file_list* flist = recv_file_list(f_in, (int)d);
    flist->dir_ndx = (int32_t)d;
    end_flist_forwarding();
}

} // namespace

int basis_type_allowed(uint8_t basis_type, uint32_t iflags, const char* alt_name)
{
    // Both kinds of fuzzy basis depend on the name from the peer, so the name is checked first.
    // The flag test comes before the name test, and without the flag the name is not looked at.
    bool fuzzy = basis_type == BASIS_FUZZY || basis_type >= BASIS_FUZZY_ALT_DIR;
    if (fuzzy && (!(iflags & ITEM_HAS_ALT_NAME) || !single_path_element(alt_name)))
        return 0;
    // Low type values are themselves positions among the alternate basis directories: with two
    // configured, 0 and 1 pass and 2 is refused.
    if (basis_type <= BASIS_ALT_DIR_LAST)
        return basis_type < basis_dir_cnt;
    switch (basis_type) {
    case BASIS_DEST:
        return 1;
    case BASIS_PARTIAL_DIR:
        return partial_dir != nullptr;
    case BASIS_BACKUP:
        return make_backups > 0 && inplace;
    case BASIS_FUZZY:
        return fuzzy_basis > 0;
    default:
        // A fuzzy match in an alternate directory carries that directory's position as an offset,
        // so BASIS_FUZZY_ALT_DIR + 1 needs at least two directories.
        return fuzzy_basis > 0 && basis_type - BASIS_FUZZY_ALT_DIR < basis_dir_cnt;
    }
}

int32_t read_ndx_and_attrs(
    int f_in, int f_out, uint32_t* iflag_ptr, uint8_t* type_ptr, char* alt_name, int* alt_len)
{
    int32_t ndx;
    uint32_t iflags;
    for (;;) {
        ndx = read_file_index(f_in);
        // Returns before the output parameters are set, so a caller must not use them after
        // NDX_PHASE_END.
        if (ndx == NDX_PHASE_END)
            return ndx;
        if (ndx == NDX_DELETION_STATS) {
            recv_deletion_stats(f_in);
            // A server that sends passes the counts on. They are taken from stats.deleted, so the
            // read above has to come first.
            if (am_sender && am_server)
                send_deletion_stats(f_out);
            continue;
        }
        if (ndx < 0) {
            // Only a non-sender under incremental recursion accepts the remaining negative values.
            // The range worked out here serves the message alone: a newest list starting at 1 with
            // 10 entries gives 10 as the last index.
            if (am_sender || !inc_recursive) {
                int last = -1;
                if (first_flist) {
                    file_list* newest = first_flist->prev ? first_flist->prev : first_flist;
                    last = newest->ndx_start + newest->used - 1;
                }
                log_printf(LOGCODE_ERROR, "Invalid file index: %d (%d - %d) [%s]\n", (int)ndx, -1, last,
                    role_name());
                exit_cleanup(EXIT_PROTOCOL);
            }
            if (ndx == NDX_LISTS_END) {
                flist_eof = 1;
                if (DEBUG_GTE(FLIST, 3))
                    log_printf(LOGCODE_INFO, "[%s] flist_eof=1\n", role_name());
                // The end marker is also written to f_out, after which the loop goes on to the
                // next index.
                write_int32(f_out, NDX_LISTS_END);
                continue;
            }
            read_dir_list(f_in, f_out, ndx);
            continue;
        }

        iflags = protocol_version >= 29 ? read_u16(f_in) : ITEM_XFER | ITEM_NO_DETAIL;

        // Older peers keep the link alive with an index one past the list.
        if (protocol_version < 30 && cur_flist && ndx == cur_flist->used && iflags == ITEM_NEW) {
            // This has to be caught before the list lookup below, because the index names no
            // entry. The sender may answer with a keep-alive of its own; either way the record is
            // dropped.
            if (am_sender)
                send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);
            continue;
        }
        break;
    }

    file_list* flist = flist_for_index(ndx, "read_ndx_and_attrs");
    if (flist != cur_flist) {
        cur_flist = flist;
        if (am_sender) {
            // Counts the entries of all lists up to and including the current one: with lists of
            // 10, 20 and 5 entries, moving to the second gives 30.
            int64_t reached = 0;
            for (file_list* l = first_flist; l; l = l->next) {
                reached += l->used;
                if (l == cur_flist)
                    break;
            }
            flist_entries_reached = reached;
        }
    }

    uint8_t basis_type = iflags & ITEM_HAS_BASIS_TYPE ? read_u8(f_in) : (uint8_t)BASIS_DEST;
    int len = -1;
    if (iflags & ITEM_HAS_ALT_NAME) {
        len = receive_vstring(f_in, alt_name, MAXPATHLEN);
        if (len < 0)
            exit_cleanup(EXIT_PROTOCOL);
        // Cleaning can change the length of the name, so it is measured again.
        if (sanitize_paths) {
            sanitize_path(alt_name, alt_name, "", 0, SANITIZE_KEEP_DOTS);
            len = (int)strlen(alt_name);
        }
    } else
        alt_name[0] = '\0';

    if (iflags & ITEM_XFER) {
        // The position can be negative: with a list starting at 101, index 100 gives -1, which has
        // no slot in entries. Both bounds must therefore be tested before the mode is read.
        int64_t i = (int64_t)ndx - cur_flist->ndx_start;
        if (i < 0 || i >= cur_flist->used || !S_ISREG(cur_flist->entries[i]->mode)) {
            log_printf(LOGCODE_ERROR, "received request to transfer non-regular file: %d [%s]\n", (int)ndx,
                role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        // The receiving process opens the basis the record names: only one
        // this side set up, and a fuzzy name only inside its own directory.
        if (!am_sender && !basis_type_allowed(basis_type, iflags, alt_name)) {
            log_printf(LOGCODE_ERROR, "invalid basis from sender: %d [%s]\n", (int)basis_type, role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
    }

    *iflag_ptr = iflags;
    *type_ptr = basis_type;
    *alt_len = len;
    return ndx;
}

void send_ndx_and_attrs(int f_out, int32_t ndx, uint32_t iflags, const char*, const file_entry*,
    uint8_t basis_type, const char* alt_name, int alt_len)
{
    write_file_index(f_out, ndx);
    if (protocol_version < 29)
        return;
    // Just the low 16 bits travel; a flag above them stays on this side.
    write_u16(f_out, (uint16_t)iflags);
    if (iflags & ITEM_HAS_BASIS_TYPE)
        write_u8(f_out, basis_type);
    if (iflags & ITEM_HAS_ALT_NAME)
        send_vstring(f_out, alt_name, alt_len);
}

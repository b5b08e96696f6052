/*
 * Compares a file-list entry with the stat of its destination and reports the differences as item
 * flags. The yes-or-no checks answer whether data, permissions, ownership or times match, while
 * compute_item_flags collects the differences into one bit set. itemize_changes takes that set and
 * sends it to the peer, or logs the item locally below protocol 29. The permission and ownership
 * rules stand both in the checks and in compute_item_flags, so they have to change together.
 */
#include "transfer/itemize.h"

#include <cstring>

#include "filelist/flist.h"
#include "runtime/checksum.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "transfer/item_output.h"
#include "transfer/itemflags.h"
#include "transfer/xfer_seam.h"

// Added for a local item flagged FLAG_MTIME_FAILED; on a symbolic link the pair shows as a capital
// T.
uint32_t link_time_fail_item_bits = ITEM_TIME | ITEM_TIME_UNSET;

namespace {

// preserve_times is a bit mask: directories and symbolic links need their own bit, other types
// just a nonzero value.
bool times_kept_for(const file_entry* file)
{
    if (!preserve_times)
        return false;
    if (S_ISDIR(file->mode))
        return preserve_times & PRESERVE_DIR_TIMES;
    if (S_ISLNK(file->mode))
        return preserve_times & PRESERVE_LINK_TIMES;
    return true;
}

// Compares only whether any execute bit is set: 0755 and 0700 count as equal, 0755 and 0644
// differ.
bool exec_differs(mode_t a, mode_t b)
{
    return !(a & 0111) != !(b & 0111);
}

} // namespace

int mtime_differs(const file_entry* file, const struct stat* st)
{
    return compare_mtime(st->st_mtime, (time_t)file->modtime) != 0;
}

int perms_differ(const file_entry* file, const struct stat* st)
{
    if (preserve_perms)
        return (file->mode & 07777) != (st->st_mode & 07777);
    if (preserve_executability)
        return exec_differs(file->mode, st->st_mode);
    return 0;
}

int ownership_differs(const file_entry* file, const struct stat* st)
{
    // Owners are compared only as root, since an ordinary user generally cannot give a file away.
    if (am_root && uid_slot && st->st_uid != (uid_t)entry_uid(file))
        return 1;
    if (gid_slot && !(file->flags & FLAG_NO_GROUP) && st->st_gid != (gid_t)entry_gid(file))
        return 1;
    return 0;
}

int attrs_unchanged(const char*, const file_entry* file, const struct stat* st)
{
    // A symbolic link's permissions are never compared, and its time only with
    // PRESERVE_LINK_TIMES.
    if (S_ISLNK(file->mode)) {
        if (preserve_times & PRESERVE_LINK_TIMES && mtime_differs(file, st))
            return 0;
    } else {
        if (preserve_times && mtime_differs(file, st))
            return 0;
        if (perms_differ(file, st))
            return 0;
    }
    return !ownership_differs(file, st);
}

int quick_check_unchanged(const char* fname, const file_entry* file, const struct stat* st)
{
    // Size comes first, so a mismatch spares the whole-file checksum. In checksum mode the sum
    // then decides alone for a regular file, whatever its time; otherwise size_only takes
    // precedence over ignore_times.
    if ((int64_t)st->st_size != entry_size(file))
        return 0;
    if (compare_by_checksum > 0 && S_ISREG(st->st_mode)) {
        unsigned char sum[SUM_LENGTH];
        checksum_whole_file(fname, st, sum);
        return memcmp(sum, entry_sum(file), (size_t)checksum_len) == 0;
    }
    if (size_only > 0)
        return 1;
    if (ignore_times)
        return 0;
    return compare_mtime(st->st_mtime, (time_t)file->modtime) == 0;
}

uint32_t compute_item_flags(
    const file_entry* file, int dest_status, const struct stat* st, uint32_t iflags, const char* alt_name)
{
    // With a negative status st is never read, so it need not hold anything valid.
    if (dest_status < 0)
        return (iflags | ITEM_NEW) & 0xFFFF;

    // Without kept times, a transferred or local item counts as retimed, except with
    // ITEM_ALT_MATCH or when ITEM_HAS_ALT_NAME comes with a null or empty name.
    bool keep_time = times_kept_for(file);
    if (S_ISREG(file->mode) && (int64_t)st->st_size != entry_size(file))
        iflags |= ITEM_SIZE;

    if (file->flags & FLAG_MTIME_FAILED) {
        if (iflags & ITEM_LOCAL)
            iflags |= link_time_fail_item_bits;
    } else if (keep_time) {
        if (compare_mtime((time_t)file->modtime, st->st_mtime) != 0)
            iflags |= ITEM_TIME;
    } else if (iflags & (ITEM_XFER | ITEM_LOCAL) && !(iflags & ITEM_ALT_MATCH)
        && (!(iflags & ITEM_HAS_ALT_NAME) || (alt_name && *alt_name))) {
        // The item is made anew, so it gets a new time.
        iflags |= ITEM_TIME;
    }

    if (!S_ISLNK(file->mode)) {
        if (preserve_perms ? (file->mode & 07777) != (st->st_mode & 07777)
                           : preserve_executability && exec_differs(file->mode, st->st_mode))
            iflags |= ITEM_PERMS;
    }
    if (uid_slot && am_root && st->st_uid != (uid_t)entry_uid(file))
        iflags |= ITEM_OWNER;
    if (gid_slot && !(file->flags & FLAG_NO_GROUP) && st->st_gid != (gid_t)entry_gid(file))
        iflags |= ITEM_GROUP;
    // ITEM_ALT_MATCH has done its work by now; the mask drops it and the other internal bits, so
    // 0x44000 becomes 0x4000 and fits the two bytes sent.
    return iflags & 0xFFFF;
}

void itemize_changes(const char*, file_entry* file, int ndx, int dest_status, const struct stat* st,
    uint32_t iflags, uint8_t basis_type, const char* alt_name)
{
    iflags = compute_item_flags(file, dest_status, st, iflags, alt_name);

    bool emit = iflags & SIGNIFICANT_ITEM_FLAGS || INFO_GTE(NAME, 2) || out_format_has_i > 1
        || (alt_name && *alt_name);
    if (!emit || read_batch)
        return;

    if (protocol_version >= 29) {
        // A negative ndx leaves out only the index; the flags and what they announce are still
        // sent. Below protocol 29 it means no output.
        if (ndx >= 0)
            write_file_index(socket_out_fd, ndx);
        write_u16(socket_out_fd, (uint16_t)iflags);
        if (iflags & ITEM_HAS_BASIS_TYPE)
            write_u8(socket_out_fd, basis_type);
        if (iflags & ITEM_HAS_ALT_NAME) {
            // The flag promises a counted name, so a null one goes out as an empty string; leaving
            // it out would make the reader take the following bytes for it.
            const char* n = alt_name ? alt_name : "";
            send_vstring(socket_out_fd, n, (int)strlen(n));
        }
    } else if (ndx >= 0) {
        log_transfer_item(log_file_format_has_i ? LOGCODE_INFO : LOGCODE_CLIENT_ONLY, file, iflags, alt_name);
    }
}

/*
 * Encodes and decodes one file-list entry at a time, leaving out what repeats the entry before.
 * send_file_entry compares an entry with wr, sets flag bits for the fields it can omit and writes
 * the rest; on the other end read_entry_flags returns those bits and recv_file_entry fills the
 * gaps from rd. Both structs must change in step for the same entries, and both functions must
 * handle fields in the same order under the same protocol tests, or the stream goes out of step.
 * reset_flist_wire_state takes both back to the start. Input that fails a check ends the run
 * instead of returning an error.
 */
#include "filelist/flist_wire.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "filelist/chmod.h"
#include "filelist/flist.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "filelist/stream_seam.h"
#include "filelist/uidlist.h"
#include "runtime/exit.h"
#include "runtime/extent_pool.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "settings/stats.h"

__attribute__((weak)) int safe_inc_lists;

static const char MUNGE_PREFIX[] = "/vavoza-munged/";
constexpr int MUNGE_PREFIX_LEN = (int)sizeof MUNGE_PREFIX - 1;

namespace {

// Writer's remembered state.
struct {
    // Last name sent; empty after a reset, which tells send_file_entry that there is no earlier
    // entry whose uid and gid could be repeated.
    char name[MAXPATHLEN];
    uint32_t mode;
    int64_t modtime;
    uint32_t uid, gid;
    uint32_t rdev, rdev_major;
    int64_t hl_dev;
} wr;

// Reader's remembered state.
struct {
    // Last name as it arrived, before any path cleaning, because the sender counts its shared
    // prefix against the raw name.
    char name[MAXPATHLEN];
    uint32_t mode;
    int64_t modtime;
    uint32_t nsec;
    uint32_t uid, gid;
    uint16_t gid_flags;
    uint32_t rdev, rdev_major;
    int64_t hl_dev;
    const char* dir_text;
    size_t dir_len;
    int dir_depth;
    bool in_tree;
    int tree_name_len;
    int32_t group_counter;
} rd;

// Dense (device, inode) numbers for protocols below 26 (heap: no exit-time
// destructor).
std::map<std::pair<int64_t, int64_t>, uint32_t>* dense_ids;

// Global indexes of entries that arrived as hard-link candidates.
std::vector<bool>* linked_seen;

void write_varint30(int f, int32_t x)
{
    if (protocol_version >= 30)
        write_varint(f, x);
    else
        write_int32(f, x);
}

int32_t read_varint30(int f)
{
    return protocol_version >= 30 ? read_varint(f) : read_int32(f);
}

[[noreturn]] void refuse(const char* what, const char* name)
{
    log_printf(LOGCODE_ERROR, "ABORTING due to %s from sender: %s [%s]\n", what, name, role_name());
    exit_cleanup(EXIT_PROTOCOL);
}

void mark_linked(int64_t ndx)
{
    if (!linked_seen)
        linked_seen = new std::vector<bool>;
    if (ndx < 0)
        return;
    if ((size_t)ndx >= linked_seen->size())
        linked_seen->resize((size_t)ndx + 1024);
    (*linked_seen)[(size_t)ndx] = true;
}

bool was_linked(int64_t ndx)
{
    return linked_seen && ndx >= 0 && (size_t)ndx < linked_seen->size() && (*linked_seen)[(size_t)ndx];
}

} // namespace

void reset_flist_wire_state()
{
    // With the names empty the next entry goes out without a prefix, and clearing dense_ids starts
    // its numbering again at 1. Both ends have to reset at the same point in the stream.
    memset(&wr, 0, sizeof wr);
    memset(&rd, 0, sizeof rd);
    if (dense_ids)
        dense_ids->clear();
    if (linked_seen)
        linked_seen->clear();
}

// Sizes come from the peer (up to the largest 63-bit value each): their sum
// stops at the largest value instead of overflowing.
static void add_to_total_size(int64_t size)
{
    if (__builtin_add_overflow(stats.total_size, size, &stats.total_size))
        stats.total_size = INT64_MAX;
}

// Settles the flags and updates wr first, because the flags precede the fields on the wire, then
// writes the fields the flags leave open. Device numbers, link key and checksum come from the
// made_ globals and not from file, so those must still describe this entry when the call is made.
// ndx_start + ndx is the entry's global index, which hard-link references use.
void send_file_entry(int f, const char* fname, const file_entry* file, const char* symlink_target,
    int symlink_len, int ndx, int ndx_start)
{
    uint32_t xflags = 0;
    uint32_t mode = file->mode;
    bool is_dir = entry_is_dir(file);
    if (entry_is_reg(file)) {
        xflags = 0;
    } else if (is_dir) {
        stats.files.dirs++;
        // From protocol 30 two bits describe a directory: neither means it has contents,
        // WF_TOPLEVEL alone adds that it is top-level, WF_DIR_NOT_SCANNED alone means no contents,
        // and both together mean implied. recv_file_entry reads back the same four cases.
        if (protocol_version < 30) {
            if (file->flags & FLAG_TOP_LEVEL)
                xflags = WF_TOPLEVEL;
        } else if (file->flags & FLAG_DIR_CONTENTS) {
            if (file->flags & FLAG_TOP_LEVEL)
                xflags = WF_TOPLEVEL;
        } else if (file->flags & FLAG_IMPLIED) {
            xflags = WF_TOPLEVEL | WF_DIR_NOT_SCANNED;
        } else {
            xflags = WF_DIR_NOT_SCANNED;
        }
    } else if (entry_is_link(file)) {
        stats.files.symlinks++;
    } else if (entry_is_device(file)) {
        stats.files.devices++;
    } else if (entry_is_special(file)) {
        stats.files.specials++;
    }

    if (mode == wr.mode)
        xflags |= WF_MODE_REPEATED;
    else
        wr.mode = mode;

    uint32_t rdev = 0, rdev_major = 0, rdev_minor = 0;
    if (preserve_devices && entry_is_device(file)) {
        rdev_major = made_rdev_major;
        rdev_minor = made_rdev_minor;
        rdev = dev_join32(rdev_major, rdev_minor);
        if (protocol_version < 28) {
            if (rdev == wr.rdev)
                xflags |= WF_RDEV_REPEATED_OLD;
            else
                wr.rdev = rdev;
        } else {
            wr.rdev = rdev;
            // From protocol 28 the major number alone is compared with the previous entry; the
            // minor is written each time, and below protocol 30 a value up to 0xFF goes as one
            // byte.
            if (rdev_major == wr.rdev_major)
                xflags |= WF_MAJOR_REPEATED;
            else
                wr.rdev_major = rdev_major;
            if (protocol_version < 30 && rdev_minor <= 0xFF)
                xflags |= WF_MINOR_BYTE_OLD;
        }
    } else if (preserve_specials && entry_is_special(file) && protocol_version < 31) {
        // A special file has no device number worth sending, so it claims a repeat: below 28
        // nothing follows, while from 28 to 30 a zero minor still goes out because the receiver
        // reads one.
        if (protocol_version < 28) {
            xflags |= WF_RDEV_REPEATED_OLD;
        } else {
            rdev_major = wr.rdev_major;
            rdev_minor = 0;
            wr.rdev = rdev = dev_join32(rdev_major, 0);
            xflags |= WF_MAJOR_REPEATED;
            if (protocol_version < 30)
                xflags |= WF_MINOR_BYTE_OLD;
        }
    } else if (protocol_version < 28) {
        wr.rdev = 0;
    }

    const char* user_name = nullptr;
    const char* group_name = nullptr;
    uint32_t uid = entry_uid(file), gid = entry_gid(file);
    // Without preserve_owner the repeat flag says that no uid follows. The test of wr.name guards
    // the first entry: uid 0 would match the zeroed state although nothing was sent yet.
    if (!preserve_owner || (uid == wr.uid && *wr.name)) {
        xflags |= WF_UID_REPEATED;
    } else {
        wr.uid = uid;
        if (numeric_ids == 0) {
            user_name = remember_uid_name(uid);
            if (inc_recursive && user_name)
                xflags |= WF_WITH_USER_NAME;
        }
    }
    if (!preserve_group || (gid == wr.gid && *wr.name)) {
        xflags |= WF_GID_REPEATED;
    } else {
        wr.gid = gid;
        if (numeric_ids == 0) {
            group_name = remember_gid_name(gid);
            if (inc_recursive && group_name)
                xflags |= WF_WITH_GROUP_NAME;
        }
    }

    if (file->modtime == wr.modtime)
        xflags |= WF_MTIME_REPEATED;
    else
        wr.modtime = file->modtime;
    if (protocol_version >= 31 && (file->flags & FLAG_HAS_NSEC))
        xflags |= WF_WITH_NSEC;

    int32_t first_ndx = -1;
    int64_t hl_dev = 0, hl_ino = 0;
    bool keyed = made_hlink_dev != -1;
    if (keyed) {
        hl_dev = made_hlink_dev;
        hl_ino = made_hlink_ino;
        if (protocol_version < 26) {
            // 32-bit fields: send a dense per-run number for each distinct
            // pair so distinct files never collide on their low bits.
            if (!dense_ids)
                dense_ids = new std::map<std::pair<int64_t, int64_t>, uint32_t>;
            // emplace returns the existing number for a known pair and otherwise stores size + 1,
            // so numbers start at 1 and stay clear of the inode 0 that recv_file_entry refuses.
            auto it
                = dense_ids->emplace(std::make_pair(hl_dev, hl_ino), (uint32_t)dense_ids->size() + 1).first;
            hl_dev = 0;
            hl_ino = it->second;
        }
        if (protocol_version >= 30) {
            uint32_t* node = find_dev_ino_node(hl_dev, hl_ino);
            int32_t this_ndx = ndx_start + ndx;
            // The node holds a global index + 1, with 0 for a key not seen yet. If entry 7 is
            // first, it stores 8 and goes out as leader; a later entry 12 with that key reads 8
            // and refers to 7.
            first_ndx = (int32_t)*node - 1;
            if (first_ndx < 0) {
                *node = (uint32_t)this_ndx + 1;
                xflags |= WF_LINK_LEADER;
            }
            if (DEBUG_GTE(HLINK, 1)) {
                if (first_ndx >= 0)
                    log_printf(LOGCODE_INFO, "[%s] #%d hard-links #%d (%sabbrev)\n", role_name(), this_ndx,
                        first_ndx, first_ndx >= ndx_start ? "" : "un");
                else if (DEBUG_GTE(HLINK, 3))
                    log_printf(LOGCODE_INFO, "[%s] dev:inode for #%d is %lld:%lld\n", role_name(), this_ndx,
                        (long long)hl_dev, (long long)hl_ino);
            }
        } else {
            if (protocol_version >= 28 && hl_dev == wr.hl_dev)
                xflags |= WF_DEV_REPEATED_OLD;
            else
                wr.hl_dev = hl_dev;
        }
        xflags |= WF_LINKED;
    }

    int l1 = 0;
    // The shared prefix stops at 255 because its length travels in one byte. After "src/main.c",
    // the name "src/make.c" gives l1 = 6 and l2 = 4, and just "ke.c" is written.
    while (l1 < 255 && wr.name[l1] && fname[l1] == wr.name[l1])
        l1++;
    int l2 = (int)strlen(fname + l1);
    if (l1 > 0)
        xflags |= WF_NAME_PREFIX;
    if (l2 > 255)
        xflags |= WF_NAME_LEN_WIDE;

    if (protocol_version >= 28) {
        // The flags are kept from going out as a zero byte. A non-directory borrows WF_TOPLEVEL,
        // which the receiver looks at for directories alone; a directory takes the two-byte form,
        // whose marker bit makes the first byte nonzero.
        if (xflags == 0 && !is_dir)
            xflags |= WF_TOPLEVEL;
        if (xflags == 0 || (xflags & 0xFF00)) {
            xflags |= WF_TWO_BYTES;
            write_u16(f, (uint16_t)xflags);
        } else {
            write_u8(f, (uint8_t)xflags);
        }
    } else {
        // With a single flag byte there is no two-byte form to fall back on, so a directory picks
        // the wide length instead. The length is then written by that flag, however short the name
        // is.
        if ((xflags & 0xFF) == 0)
            xflags |= is_dir ? WF_NAME_LEN_WIDE : WF_TOPLEVEL;
        write_u8(f, (uint8_t)xflags);
    }
    if (xflags & WF_NAME_PREFIX)
        write_u8(f, (uint8_t)l1);
    if (xflags & WF_NAME_LEN_WIDE)
        write_varint30(f, l2);
    else
        write_u8(f, (uint8_t)l2);
    write_bytes(f, fname + l1, (size_t)l2);

    bool ended = false;
    if (first_ndx >= 0) {
        write_varint(f, first_ndx);
        // A link to an entry of this same list stops here, as the receiver copies the remaining
        // fields from it. With ndx_start 100, a reference to 103 is cut short, while one to 40
        // points into an earlier list and is followed by the full fields.
        ended = first_ndx >= ndx_start;
    }
    if (!ended) {
        write_varlong_or_longint(f, entry_size(file), 3);
        if (!(xflags & WF_MTIME_REPEATED)) {
            if (protocol_version >= 30)
                write_varlong(f, file->modtime, 4);
            else
                write_int32(f, (int32_t)file->modtime);
        }
        if (xflags & WF_WITH_NSEC)
            write_varint(f, (int32_t)entry_nsec(file));
        if (!(xflags & WF_MODE_REPEATED))
            write_int32(f, (int32_t)mode_to_wire(mode));
        if (preserve_owner && !(xflags & WF_UID_REPEATED)) {
            write_varint30(f, (int32_t)uid);
            if (xflags & WF_WITH_USER_NAME && protocol_version >= 30) {
                size_t len = strlen(user_name);
                write_u8(f, (uint8_t)len);
                write_bytes(f, user_name, len);
            }
        }
        if (preserve_group && !(xflags & WF_GID_REPEATED)) {
            write_varint30(f, (int32_t)gid);
            if (xflags & WF_WITH_GROUP_NAME && protocol_version >= 30) {
                size_t len = strlen(group_name);
                write_u8(f, (uint8_t)len);
                write_bytes(f, group_name, len);
            }
        }
        if ((preserve_devices && entry_is_device(file))
            || (preserve_specials && entry_is_special(file) && protocol_version < 31)) {
            if (protocol_version < 28) {
                if (!(xflags & WF_RDEV_REPEATED_OLD))
                    write_int32(f, (int32_t)rdev);
            } else {
                if (!(xflags & WF_MAJOR_REPEATED))
                    write_varint30(f, (int32_t)rdev_major);
                if (protocol_version >= 30)
                    write_varint(f, (int32_t)rdev_minor);
                else if (xflags & WF_MINOR_BYTE_OLD)
                    write_u8(f, (uint8_t)rdev_minor);
                else
                    write_int32(f, (int32_t)rdev_minor);
            }
        }
        if (preserve_links && entry_is_link(file)) {
            write_varint30(f, symlink_len);
            write_bytes(f, symlink_target, (size_t)symlink_len);
        }
        if (keyed && protocol_version < 30) {
            if (protocol_version < 26) {
                write_int32(f, (int32_t)(hl_dev + 1));
                write_int32(f, (int32_t)hl_ino);
            } else {
                if (!(xflags & WF_DEV_REPEATED_OLD))
                    write_int64_compat(f, hl_dev + 1);
                write_int64_compat(f, hl_ino);
            }
        }
        // Below protocol 28, entries that are not regular files carry filler of the same length,
        // which the receiver reads and drops. flist_csum_len must not exceed 16, the size of the
        // buffers used here and in recv_file_entry.
        if (compare_by_checksum && (entry_is_reg(file) || protocol_version < 28)) {
            static const char zeros[16] = {};
            write_bytes(f, entry_is_reg(file) ? (const char*)made_sum : zeros, (size_t)flist_csum_len);
        }
    }
    // Updated last, because the prefix and first-entry tests above need the previous name.
    strlcpy(wr.name, fname, sizeof wr.name);
    if (entry_is_reg(file) || entry_is_link(file))
        add_to_total_size(entry_size(file));
}

uint32_t read_entry_flags(int f)
{
    uint32_t x = read_u8(f);
    // The first byte says through WF_TWO_BYTES whether a high byte follows. Zero is handed back as
    // it is, for the caller to interpret.
    if (x && protocol_version >= 28 && (x & WF_TWO_BYTES))
        x |= (uint32_t)read_u8(f) << 8;
    return x;
}

// Reads one entry in the order send_file_entry wrote it and returns it allocated from a list pool,
// without adding it to flist. The entry's index is worked out from flist->used, so the caller has
// to append it before reading the next one, or hard-link references would point at the wrong
// entries.
file_entry* recv_file_entry(int f, file_list* flist, uint32_t xflags)
{
    int l1 = (xflags & WF_NAME_PREFIX) ? read_u8(f) : 0;
    int32_t l2 = (xflags & WF_NAME_LEN_WIDE) ? read_varint30(f) : read_u8(f);
    // The unsigned comparison catches a negative length too, since -1 becomes the largest value,
    // and it leaves room for the NUL: l1 + l2 is at most MAXPATHLEN - 1.
    if ((uint32_t)l2 >= (uint32_t)(MAXPATHLEN - l1)) {
        log_printf(LOGCODE_ERROR, "overflow: xflags=0x%x l1=%d l2=%d lastname=%s [%s]\n", xflags, l1, l2,
            rd.name, role_name());
        exit_buffer_overflow("recv_file_entry");
    }
    size_t prev_len = strlen(rd.name);
    // A longer prefix would take in stale bytes from beyond the previous name's NUL.
    if ((size_t)l1 > prev_len) {
        log_printf(LOGCODE_ERROR, "ABORTING due to name prefix %d longer than the previous name (%d) [%s]\n",
            l1, (int)prev_len, role_name());
        exit_cleanup(EXIT_PROTOCOL);
    }
    char thisname[MAXPATHLEN];
    memcpy(thisname, rd.name, (size_t)l1);
    read_bytes(f, thisname + l1, (size_t)l2);
    thisname[l1 + l2] = '\0';
    // Just the new bytes need the check, as the prefix comes from a name that has passed it. An
    // embedded NUL would make the string functions below see a shorter name than the one received.
    if (memchr(thisname + l1, '\0', (size_t)l2)) {
        rd.name[0] = '\0';
        refuse("NUL byte in name", thisname);
    }
    memcpy(rd.name, thisname, (size_t)(l1 + l2) + 1);
    int raw_len = l1 + l2;
    if (raw_len == 0)
        refuse("empty name", "\"\"");

    if ((clean_path(thisname, CLEAN_REJECT_DOTDOT) < 0) || (relative_paths <= 0 && thisname[0] == '/')) {
        log_printf(LOGCODE_ERROR, "ABORTING due to unsafe pathname from sender: %s\n", rd.name);
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (sanitize_paths)
        sanitize_path(thisname, thisname, "", 0, 0);

    char* slash = strrchr(thisname, '/');
    const char* basename = slash ? slash + 1 : thisname;
    const char* dirname = nullptr;
    if (slash) {
        size_t dlen = (size_t)(slash - thisname);
        // Reusing the pointer saves text and lets entry_name_compare skip the directory by pointer
        // equality. "a/b/c" has dlen 3, so it matches a remembered "a/b".
        if (rd.dir_text && rd.dir_len == dlen && memcmp(rd.dir_text, thisname, dlen) == 0) {
            dirname = rd.dir_text;
        } else {
            char* t = keep_run_text(thisname, dlen);
            rd.dir_text = dirname = t;
            rd.dir_len = dlen;
            rd.dir_depth = count_path_elements(t);
        }
    }
    if (!*basename)
        refuse("empty base name", rd.name);
    size_t basename_len = strlen(basename) + 1;

    int32_t this_ndx = flist->ndx_start + flist->used;
    // Below protocol 28 the flags are not asked about links; with preserve_hard_links set, regular
    // files are treated as linked further down and a key is read for them.
    bool is_linked = protocol_version >= 28 && (xflags & WF_LINKED);
    int32_t first_ndx = -1;
    file_entry* first = nullptr;
    if (protocol_version >= 30 && is_linked && !(xflags & WF_LINK_LEADER)) {
        first_ndx = read_varint(f);
        if (first_ndx < 0 || first_ndx >= this_ndx) {
            log_printf(LOGCODE_ERROR, "hard-link reference out of range: %d (%d)\n", first_ndx, this_ndx);
            exit_cleanup(EXIT_PROTOCOL);
        }
        // The reference must name an earlier hard-link candidate; one in a
        // released list must still lie below this list and inside the range
        // announced so far (which is what was_linked records).
        if (!was_linked(first_ndx)) {
            log_printf(LOGCODE_ERROR, "hard-link reference %d does not name a hard-linked file [%s]\n",
                first_ndx, role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (DEBUG_GTE(HLINK, 1))
            log_printf(LOGCODE_INFO, "[%s] #%d hard-links #%d (%sabbrev)\n", role_name(), this_ndx, first_ndx,
                first_ndx >= flist->ndx_start ? "" : "un");
        // first stays null when the reference points into an earlier list: the sender wrote the
        // full fields in that case, and they are read below.
        if (first_ndx >= flist->ndx_start)
            first = flist->entries[first_ndx - flist->ndx_start];
    }

    int64_t size;
    int64_t modtime;
    uint32_t nsec = 0;
    uint32_t mode;
    uint32_t uid = rd.uid, gid = rd.gid;
    uint16_t gid_flags = rd.gid_flags;
    uint32_t rdev_major = 0, rdev_minor = 0;
    int32_t linkname_len = 0;

    if (first) {
        size = entry_size(first);
        modtime = first->modtime;
        nsec = entry_nsec(first);
        mode = first->mode;
        if (preserve_owner)
            uid = entry_uid(first);
        if (preserve_group)
            gid = entry_gid(first);
        if (preserve_devices && entry_is_device(first)) {
            rdev_major = entry_rdev_major(first);
            rdev_minor = entry_rdev_minor(first);
            rd.rdev_major = rdev_major;
        }
        if (entry_is_link(first))
            linkname_len = (int32_t)strlen(entry_link_target(first)) + 1;
        // No further fields arrive for an abbreviated link, yet rd takes over the copied values,
        // because the sender updated wr for this entry and the next one may flag them as repeated.
        rd.mode = mode;
        rd.modtime = modtime;
        rd.uid = uid;
        rd.gid = gid;
        rd.rdev = dev_join32(rdev_major, rdev_minor);
    } else {
        size = read_varlong_or_longint(f, 3);
        if (!(xflags & WF_MTIME_REPEATED)) {
            // Kept 64-bit: nothing is truncated here.
            rd.modtime = protocol_version >= 30 ? read_varlong(f, 4) : (int64_t)read_int32(f);
            rd.nsec = 0;
        }
        modtime = rd.modtime;
        if (xflags & WF_WITH_NSEC)
            nsec = (uint32_t)read_varint(f);
        if (!(xflags & WF_MODE_REPEATED)) {
            rd.mode = mode_from_wire((uint32_t)read_int32(f));
            // The rules work on a newly read mode before it is reused, so repeats inherit the
            // result and the rules do not run on it twice. Symlinks and a zero mode are left
            // alone.
            if (chmod_rules && rd.mode && (rd.mode & 0170000) != 0120000)
                rd.mode = (uint32_t)apply_chmod_rules((mode_t)rd.mode, chmod_rules);
        }
        mode = rd.mode;
        if (preserve_owner && !(xflags & WF_UID_REPEATED)) {
            uid = (uint32_t)read_varint30(f);
            // rd.uid keeps the id that comes out of this step, so an entry repeating the owner
            // needs no second mapping. A name sent inline takes precedence over map_uid.
            if (protocol_version >= 30 && (xflags & WF_WITH_USER_NAME))
                uid = recv_user_name(f, uid);
            else if (inc_recursive && am_root && (numeric_ids <= 0 || usermap))
                uid = map_uid(uid);
            rd.uid = uid;
        }
        if (preserve_group && !(xflags & WF_GID_REPEATED)) {
            gid = (uint32_t)read_varint30(f);
            // The group's flags are remembered together with the gid, because a repeated group
            // must also repeat its FLAG_NO_GROUP mark.
            gid_flags = 0;
            if (protocol_version >= 30 && (xflags & WF_WITH_GROUP_NAME))
                gid = recv_group_name(f, gid, &gid_flags);
            else if (inc_recursive && (!am_root || numeric_ids <= 0 || groupmap))
                gid = map_gid(gid, &gid_flags);
            rd.gid = gid;
            rd.gid_flags = gid_flags;
        }
        bool is_dev = (mode & 0170000) == 0020000 || (mode & 0170000) == 0060000;
        bool is_spec = (mode & 0170000) == 0140000 || (mode & 0170000) == 0010000;
        if ((preserve_devices && is_dev) || (preserve_specials && is_spec && protocol_version < 31)) {
            if (protocol_version < 28) {
                if (!(xflags & WF_RDEV_REPEATED_OLD))
                    rd.rdev = (uint32_t)read_int32(f);
                rdev_major = dev_major32(rd.rdev);
                rdev_minor = dev_minor32(rd.rdev);
            } else {
                if (!(xflags & WF_MAJOR_REPEATED))
                    rd.rdev_major = (uint32_t)read_varint30(f);
                rdev_major = rd.rdev_major;
                if (protocol_version >= 30)
                    rdev_minor = (uint32_t)read_varint(f);
                else if (xflags & WF_MINOR_BYTE_OLD)
                    rdev_minor = read_u8(f);
                else
                    rdev_minor = (uint32_t)read_int32(f);
                rd.rdev = dev_join32(rdev_major, rdev_minor);
            }
            size = 0;
        } else if (protocol_version < 28) {
            rd.rdev = 0;
        }
        if (is_dev || is_spec)
            size = 0;
        if (preserve_links && (mode & 0170000) == 0120000) {
            int32_t v = read_varint30(f);
            // Room for the NUL is added in unsigned arithmetic: the largest int32 wraps to a
            // negative length and -1 becomes 0, and both fail the test below.
            linkname_len = (int32_t)((uint32_t)v + 1);
            if (linkname_len <= 0 || linkname_len > MAXPATHLEN) {
                log_printf(LOGCODE_ERROR, "overflow: linkname_len=%d\n", v);
                exit_buffer_overflow("recv_file_entry");
            }
        }
    }

    bool is_dir = (mode & 0170000) == 0040000;
    bool is_reg = (mode & 0170000) == 0100000;
    bool is_link = (mode & 0170000) == 0120000;
    bool is_dev = (mode & 0170000) == 0020000 || (mode & 0170000) == 0060000;
    bool is_spec = (mode & 0170000) == 0140000 || (mode & 0170000) == 0010000;
    if (is_linked && is_dir)
        refuse("hard-link flag on a directory", rd.name);
    if (preserve_hard_links && protocol_version < 28 && is_reg)
        is_linked = true;

    uint16_t eflags = 0;
    // Optional fields take 32-bit slots that are counted before the allocation, so a slot added
    // here must match a write further down and the other way round. A size of 5 GiB (0x140000000)
    // does not fit size_low and needs one more slot for its high half, 1.
    int extras = extra_slot_count;
    if (nsec) {
        eflags |= FLAG_HAS_NSEC;
        extras++;
    }
    if (is_reg && (uint64_t)size >> 32) {
        eflags |= FLAG_SIZE64;
        extras++;
    }
    // Symlinks, devices and specials get no group slot, though their link data is still read from
    // the stream.
    if (preserve_hard_links && is_linked && !is_link && !is_dev && !is_spec) {
        eflags |= FLAG_HLINKED;
        extras += inc_recursive ? 2 : 1;
    }
    bool dev_block = preserve_devices && is_dev;
    bool sum_block = compare_by_checksum && is_reg;
    if (dev_block)
        extras += 2;
    else if (sum_block)
        extras += 4;
    if (size < 0) {
        log_printf(LOGCODE_ERROR, "Offset underflow: file-length is negative\n");
        exit_cleanup(EXIT_UNSUPPORTED);
    }
    extent_pool* pool = flist->pool;
    // With incremental recursion, directories are allocated from dir_flist's pool, so their memory
    // does not hang on the pool of the list they arrived in.
    if (is_dir && inc_recursive && dir_flist) {
        pool = dir_flist->pool;
        if (one_file_system)
            extras += 2;
    }
    size_t link_room = 0;
    if (is_link)
        link_room = linkname_len > 0 ? (size_t)linkname_len + (munge_links ? MUNGE_PREFIX_LEN : 0) : 1;
    file_entry* e = alloc_entry(pool, extras, basename_len + link_room, "recv_file_entry");
    e->flags = eflags;
    e->modtime = modtime;
    // The optional words follow the general slots in a fixed order: with extra_slot_count 3, nsec
    // takes word 4 and the high half of the size word 5, or word 4 when nsec is 0.
    if (nsec)
        *entry_word(e, extra_slot_count + 1) = nsec;
    e->size_low = (uint32_t)size;
    if (eflags & FLAG_SIZE64)
        *entry_word(e, extra_slot_count + (nsec ? 1 : 0) + 1) = (uint32_t)((uint64_t)size >> 32);
    e->mode = (uint16_t)mode;
    set_entry_uid(e, uid);
    set_entry_gid(e, gid);
    e->flags |= gid_flags & FLAG_NO_GROUP;
    e->dir_name = dirname;
    int depth = dirname ? rd.dir_depth + 1 : 1;
    // A "." entry stands for its directory and takes that depth, so a top-level "." gets 1 - 1 =
    // 0.
    if (is_dir && basename[0] == '.' && basename[1] == '\0')
        depth--;
    set_entry_depth(e, depth);
    memcpy(entry_base_name(e), basename, basename_len);

    if (is_dir) {
        if (protocol_version >= 30) {
            if (!(xflags & WF_DIR_NOT_SCANNED)) {
                e->flags |= FLAG_DIR_CONTENTS;
                if (xflags & WF_TOPLEVEL)
                    e->flags |= FLAG_TOP_LEVEL;
            } else if (xflags & WF_TOPLEVEL) {
                e->flags |= FLAG_IMPLIED;
            }
        } else if (xflags & WF_TOPLEVEL) {
            // Below protocol 30 the wire marks top-level directories and nothing else, so whether
            // later directories have contents is worked out from their names. in_tree stays true
            // while they lie under this one and, once false, waits for the next top-level
            // directory.
            e->flags |= FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS;
            rd.in_tree = recursive > 0;
            if (depth == 0) {
                rd.tree_name_len = 0;
            } else {
                rd.tree_name_len = raw_len;
                // For "src/." raw_len is 5 and the stored length 3. "src/lib" then arrives with l1
                // = 4 and passes the test below: the shared prefix covers "src" and a slash
                // follows it.
                if (relative_paths > 0 && raw_len > 2 && rd.name[raw_len - 1] == '.'
                    && rd.name[raw_len - 2] == '/')
                    rd.tree_name_len -= 2;
            }
        } else if (rd.in_tree) {
            if (relative_paths <= 0 || rd.tree_name_len == 0
                || (l1 >= rd.tree_name_len && rd.name[rd.tree_name_len] == '/'))
                e->flags |= FLAG_DIR_CONTENTS;
            else
                rd.in_tree = false;
        }
    }
    if (dev_block)
        set_entry_rdev(e, rdev_major, rdev_minor);

    if (is_link && linkname_len > 0) {
        char* target = entry_link_target(e);
        if (first) {
            // The earlier target already went through munging or sanitizing, so it is copied as
            // stored, NUL included.
            memcpy(target, entry_link_target(first), (size_t)linkname_len);
        } else {
            char* t = target;
            if (munge_links) {
                memcpy(t, MUNGE_PREFIX, MUNGE_PREFIX_LEN);
                t += MUNGE_PREFIX_LEN;
            }
            read_bytes(f, t, (size_t)linkname_len - 1);
            t[linkname_len - 1] = '\0';
            if (memchr(t, '\0', (size_t)linkname_len - 1))
                refuse("NUL byte in symlink target", rd.name);
            if (sanitize_paths && !munge_links && *target)
                sanitize_path(target, target, "", dirname ? rd.dir_depth : 0, 0);
        }
    }

    if (preserve_hard_links && is_linked) {
        int32_t gnum;
        if (protocol_version >= 30) {
            // The leader's own index names the group, so later members reach the same number
            // through first_ndx.
            gnum = (xflags & WF_LINK_LEADER) ? this_ndx : first_ndx;
        } else {
            int64_t dev;
            int64_t ino;
            if (protocol_version < 26) {
                dev = (int64_t)(uint32_t)read_int32(f);
                ino = (int64_t)(uint32_t)read_int32(f);
            } else {
                if (!(protocol_version >= 28 && (xflags & WF_DEV_REPEATED_OLD)))
                    rd.hl_dev = read_int64_compat(f);
                dev = rd.hl_dev;
                ino = read_int64_compat(f);
            }
            // Key 0 is not a valid hash-table key: refuse it here.
            if (ino == 0 || dev == -1) {
                log_printf(LOGCODE_ERROR,
                    "ABORTING due to invalid hard-link key %lld:%lld from sender [%s]\n", (long long)dev,
                    (long long)ino, role_name());
                exit_cleanup(EXIT_PROTOCOL);
            }
            uint32_t* node = find_dev_ino_node(dev, ino);
            // The node stores the group number + 1 so that 0 can mean a new key: the first group
            // sets the counter to 1 and gets number 0.
            if (*node == 0)
                *node = (uint32_t)++rd.group_counter;
            gnum = (int32_t)*node - 1;
        }
        if (e->flags & FLAG_HLINKED)
            set_entry_gnum(e, gnum);
    }
    // Marked after the checks above, so that later entries, including those of later lists, may
    // refer to this index. It happens without preserve_hard_links too, since was_linked is asked
    // regardless.
    if (is_linked && !is_dir)
        mark_linked(this_ndx);

    if (compare_by_checksum && (is_reg || protocol_version < 28)) {
        if (is_reg && first) {
            memcpy(entry_sum(e), entry_sum(first), 16);
        } else if (is_reg) {
            read_bytes(f, (char*)entry_sum(e), (size_t)flist_csum_len);
        } else {
            char junk[16];
            read_bytes(f, junk, (size_t)flist_csum_len);
        }
    }
    // Abbreviated links count as well, just as in send_file_entry, so both ends build the total
    // the same way.
    if (is_reg || is_link)
        add_to_total_size(size);
    return e;
}

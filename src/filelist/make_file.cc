/*
 * Turns one path into a file_entry: it cleans the name, stats it, applies the filters, then
 * allocates and fills the entry, returning null for a name that is left out. Path lookups are
 * relative to the working directory, so enter_source_dir must have moved to the right source
 * directory before make_file runs. Results that do not go into the entry (hard-link identity,
 * device number, checksum) are left in the made_* globals and last only until a later call
 * replaces them. Problems with a single name are logged and mostly added to io_error_flags, so the
 * scan can go on.
 */
#include "filelist/make_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "filter/filter.h"
#include "runtime/checksum.h"
#include "runtime/exit.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/params.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

// Null stands for start_dir. enter_source_dir compares this by address, not by text, so the string
// must stay alive and unchanged while it is current.
const char* current_source_dir;
int current_source_dir_len;
char* start_dir;
dev_t scan_root_dev;
// -1 means the last entry is no hard-link candidate; made_hlink_ino has a meaning only when this
// is not -1.
int64_t made_hlink_dev = -1;
int64_t made_hlink_ino;
uint64_t made_rdev;
uint32_t made_rdev_major, made_rdev_minor;
unsigned char made_sum[16];
scan_dir_handle scan_dir;

// Weak definitions: a strong definition elsewhere in the program replaces them at link time,
// otherwise they are zero.
__attribute__((weak)) int sender_stores_checksum;
__attribute__((weak)) uid_t my_uid;

static const char MUNGE_PREFIX[] = "/vavoza-munged/";
constexpr size_t MUNGE_PREFIX_LEN = sizeof MUNGE_PREFIX - 1;

// The directory text shared by consecutive entries; old texts stay alive
// because entries point at them.
static char* last_dir_text;
static size_t last_dir_len;

// Only drops the pointers; the texts themselves are not freed, because entries may still point at
// them.
void reset_make_file_state()
{
    last_dir_text = nullptr;
    last_dir_len = 0;
    current_source_dir = nullptr;
    current_source_dir_len = 0;
    start_dir = nullptr;
    made_hlink_dev = -1;
    scan_dir = scan_dir_handle {};
}

// name is looked up from dir_fd (AT_FDCWD: name is the whole path).
static int link_stat_at(int dir_fd, const char* name, struct stat* st, int follow_dirlinks)
{
    // With copy_links every link is followed, so callers never see S_ISLNK and a dangling link
    // fails with ENOENT.
    if (copy_links)
        return fstatat(dir_fd, name, st, 0);
    if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    // A link the keep-dirlinks hook refuses (one this run made) is not a
    // directory here.
    if (follow_dirlinks && S_ISLNK(st->st_mode) && (!keep_dirlink_hook || keep_dirlink_hook(st))) {
        struct st_holder {
            struct stat s;
        } h;
        // Only a link that leads to a directory is replaced by its referent. A dangling link or a
        // link to a file keeps the link's own stat, and the call still succeeds.
        if (fstatat(dir_fd, name, &h.s, 0) == 0 && S_ISDIR(h.s.st_mode))
            *st = h.s;
    }
    return 0;
}

int link_stat(const char* path, struct stat* st, int follow_dirlinks)
{
    return link_stat_at(AT_FDCWD, path, st, follow_dirlinks);
}

// path is the whole name, for messages and the unsafe-link test; name is
// looked up from dir_fd.
static int readlink_stat_at(int dir_fd, const char* name, const char* path, struct stat* st, char* target)
{
    if (link_stat_at(dir_fd, name, st, copy_dirlinks) < 0)
        return -1;
    // target is written only for a symlink, so a caller that reads it in other cases must
    // initialize it first.
    if (!S_ISLNK(st->st_mode))
        return 0;
    ssize_t n = readlinkat(dir_fd, name, target, MAXPATHLEN - 1);
    if (n < 0)
        return -1;
    target[n] = '\0';
    if (copy_unsafe_links && symlink_escapes_tree(target, path)) {
        if (INFO_GTE(SYMSAFE, 1))
            log_printf(LOGCODE_INFO, "copying unsafe symlink \"%s\" -> \"%s\"\n", path, target);
        // st now describes the referent while target still holds the link text, so callers must go
        // by st_mode to decide whether target counts.
        return fstatat(dir_fd, name, st, 0);
    }
    // The sender strips the 15-character prefix: a target of "/vavoza-munged/etc/x" (20
    // characters) moves 6 bytes, "etc/x" and its NUL. A target that is just the prefix is left
    // alone, so the result is never empty.
    if (munge_links && am_sender && (size_t)n > MUNGE_PREFIX_LEN
        && memcmp(target, MUNGE_PREFIX, MUNGE_PREFIX_LEN) == 0)
        memmove(target, target + MUNGE_PREFIX_LEN, (size_t)n - MUNGE_PREFIX_LEN + 1);
    return 0;
}

int readlink_stat(const char* path, struct stat* st, char* target)
{
    return readlink_stat_at(AT_FDCWD, path, path, st, target);
}

int daemon_excludes_name(const char* name, int is_dir)
{
    if (!daemon_filter_rules.head)
        return 0;
    if (match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, name, is_dir) < 0) {
        // Callers that report errno then show an excluded name as one that does not exist.
        errno = ENOENT;
        return 1;
    }
    return 0;
}

int daemon_excludes_path(const char* path, int skip_last)
{
    if (!daemon_filter_rules.head)
        return 0;
    char buf[MAXPATHLEN];
    if (strlcpy(buf, path, sizeof buf) >= sizeof buf)
        return 0;
    // Tests each leading directory before the whole path: "a/b/c" tries "a", "a/b", then "a/b/c"
    // unless skip_last is set. The search starts one past the current position, so a leading slash
    // never yields an empty name.
    for (char* p = buf; (p = strchr(p + 1, '/')) != nullptr;) {
        *p = '\0';
        int r = daemon_excludes_name(buf, 1);
        *p = '/';
        if (r)
            return 1;
    }
    return skip_last ? 0 : daemon_excludes_name(buf, 1);
}

int name_is_excluded(const char* name, int is_dir, int filter_level)
{
    // Daemon rules apply at every level but FILTERS_NONE; the user's own rules only at
    // FILTERS_ALL. A negative match result means excluded.
    if (filter_level != FILTERS_NONE && daemon_excludes_name(name, is_dir))
        return 1;
    if (filter_level != FILTERS_ALL)
        return 0;
    return match_filter_list(&filter_rules, LOGCODE_INFO, name, is_dir) < 0;
}

// A source directory that cannot be entered: the error is reported, the
// start directory entered again, and no source directory is current. 0.
static int source_dir_failed(const char* path, int err)
{
    io_error_flags |= IO_ERROR_GENERAL;
    log_syserr(LOGCODE_XFER_ERROR, err, "change_dir %s failed", full_fname(path));
    if (start_dir)
        change_dir(start_dir, 0);
    // Null matches the directory just re-entered, so a following entry without a source directory
    // needs no further change.
    current_source_dir = nullptr;
    current_source_dir_len = 0;
    return 0;
}

// Takes the directory in one of three forms: a new text (len < 0), the one recorded in e, or a
// kept pointer with its length. Returns 1 once it is current, 0 after a reported failure.
int enter_source_dir(const file_entry* e, const char* dir, int len)
{
    if (len < 0 && dir) {
        // The text is copied because current_source_dir keeps the pointer after the caller's
        // buffer may have changed.
        char* copy = keep_run_text(dir, strlen(dir));
        if (copy[0] != '/' && start_dir)
            change_dir(start_dir, 1);
        if (daemon_excludes_path(copy, 0))
            return source_dir_failed(dir, ENOENT);
        dir = copy;
        len = (int)strlen(copy);
    } else if (e) {
        dir = entry_src_dir(e);
        if (dir == current_source_dir)
            return 1;
        len = dir ? (int)strlen(dir) : 0;
        // A relative source directory is meant from start_dir, not from the previous source
        // directory, so start_dir is applied first.
        if (dir && dir[0] != '/' && start_dir)
            change_dir(start_dir, 1);
    } else if (dir == current_source_dir) {
        return 1;
    } else if (dir && dir[0] != '/' && start_dir) {
        change_dir(start_dir, 1);
    }
    const char* target = dir ? dir : start_dir;
    if (target && !change_dir(target, 0))
        return source_dir_failed(target, errno);
    current_source_dir = dir;
    current_source_dir_len = dir ? len : 0;
    return 1;
}

// Reads errno, so nothing that may change it can come between the failed call and this one.
void report_stat_error(const char* path, int is_dir)
{
    if (errno == ENOENT) {
        io_error_flags |= IO_ERROR_VANISHED;
        log_printf(LOGCODE_WARNING, "%s has vanished: %s\n", is_dir ? "directory" : "file", full_fname(path));
    } else {
        io_error_flags |= IO_ERROR_GENERAL;
        log_syserr(LOGCODE_XFER_ERROR, errno, "link_stat %s failed", full_fname(path));
    }
}

// A cache of one text is enough for runs of names in the same directory: "a/b/x" and "a/b/y" both
// get the same "a/b" pointer.
static const char* shared_dir_text(const char* dir, size_t len)
{
    if (last_dir_text && last_dir_len == len && memcmp(last_dir_text, dir, len) == 0)
        return last_dir_text;
    char* t = keep_run_text(dir, len);
    last_dir_text = t;
    last_dir_len = len;
    return t;
}

// Where path is looked up: from the open scan directory by its own name when
// path is a name in it unchanged by cleaning, else as the cleaned whole.
static int scan_lookup(const char* path, const char* cleaned, const char** name)
{
    // path is compared by address first: only the scan's own buffer has a name that starts at
    // scan_dir.base.
    if (scan_dir.fd >= 0 && path == scan_dir.path && strcmp(path, cleaned) == 0) {
        *name = path + scan_dir.base;
        return scan_dir.fd;
    }
    *name = cleaned;
    return AT_FDCWD;
}

file_entry* make_file(
    const char* path, file_list* flist, const struct stat* given, uint32_t flags, int filter_level)
{
    char thisname[MAXPATHLEN];
    char linkname[MAXPATHLEN];
    struct stat st;
    linkname[0] = '\0';
    if (strlcpy(thisname, path, sizeof thisname) >= sizeof thisname) {
        io_error_flags |= IO_ERROR_GENERAL;
        log_printf(LOGCODE_XFER_ERROR, "skipping overly long name: %s\n", path);
        return nullptr;
    }
    clean_path(thisname, 0);
    if (sanitize_paths)
        sanitize_path(thisname, thisname, "", 0, 0);

    const char* lookup_name;
    int lookup_fd = scan_lookup(path, thisname, &lookup_name);
    // A given stat is used only for a directory or for mode 0; other types are read again, which
    // also fetches the link target. A given mode 0 passes here and so skips the zero-mode
    // rejection below, which covers only stats read by this call.
    if (given && (S_ISDIR(given->st_mode) || given->st_mode == 0)) {
        st = *given;
    } else if (readlink_stat_at(lookup_fd, lookup_name, thisname, &st, linkname) < 0) {
        // Saved at once, because the filter calls below can set errno themselves.
        int err = errno;
        // The type is unknown after a failed stat, so the name is tried as a file and as a
        // directory; if either is excluded, the failure is not reported.
        if (filter_level != FILTERS_NONE
            && (name_is_excluded(thisname, 0, filter_level) || name_is_excluded(thisname, 1, filter_level))) {
            // A name that is gone (ENOENT) is not counted as kept, since it leaves nothing behind
            // in the directory.
            if (skip_perishable_rules && err != ENOENT)
                dir_entries_kept++;
            return nullptr;
        }
        if (err == ENOENT) {
            struct stat lst;
            // When links are followed, ENOENT can also mean a dangling link; lstat on the link
            // itself tells that from a file that vanished.
            if ((copy_links || copy_unsafe_links || copy_dirlinks) && lstat(thisname, &lst) == 0
                && S_ISLNK(lst.st_mode)) {
                io_error_flags |= IO_ERROR_GENERAL;
                log_printf(LOGCODE_XFER_ERROR, "symlink has no referent: %s\n", full_fname(thisname));
            } else {
                io_error_flags |= IO_ERROR_VANISHED;
                log_printf(am_daemon && protocol_version < 28 ? LOGCODE_ERROR : LOGCODE_WARNING,
                    "file has vanished: %s\n", full_fname(thisname));
            }
        } else {
            io_error_flags |= IO_ERROR_GENERAL;
            log_syserr(LOGCODE_XFER_ERROR, err, "readlink_stat(%s) failed", full_fname(thisname));
        }
        return nullptr;
    } else if (st.st_mode == 0) {
        io_error_flags |= IO_ERROR_GENERAL;
        log_printf(LOGCODE_INFO, "skipping file with bogus (zero) st_mode: %s\n", full_fname(thisname));
        return nullptr;
    }

    if (filter_level != FILTERS_NONE) {
        if (S_ISDIR(st.st_mode)) {
            if (transfer_dirs <= 0) {
                log_printf(LOGCODE_INFO, "skipping directory %s\n", thisname);
                return nullptr;
            }
            // Directories named as top-level entries are exempt. With one_file_system at 1 a mount
            // point is still listed but loses FLAG_DIR_CONTENTS; above 1 it is dropped entirely.
            if (one_file_system && st.st_dev != scan_root_dev && (flags & FLAG_DIR_CONTENTS)
                && !(flags & FLAG_TOP_LEVEL)) {
                if (one_file_system > 1) {
                    if (INFO_GTE(MOUNT, 1))
                        log_printf(LOGCODE_INFO, "[%s] skipping mount-point dir %s\n", role_name(), thisname);
                    return nullptr;
                }
                flags |= FLAG_MOUNT_POINT;
                flags &= ~FLAG_DIR_CONTENTS;
            }
        } else {
            flags &= ~FLAG_DIR_CONTENTS;
        }
        if (name_is_excluded(thisname, S_ISDIR(st.st_mode), filter_level)) {
            if (skip_perishable_rules)
                dir_entries_kept++;
            return nullptr;
        }
        // Symlinks are exempt because access() follows them and would test the referent instead.
        if (module_id >= 0 && module_ignore_nonreadable(module_id) && !S_ISLNK(st.st_mode) && access(thisname, R_OK) != 0)
            return nullptr;
    } else if (!S_ISDIR(st.st_mode)) {
        flags &= ~FLAG_DIR_CONTENTS;
    }

    const char* slash = strrchr(thisname, '/');
    const char* base = slash ? slash + 1 : thisname;
    const char* dir_text = nullptr;
    if (slash)
        // A name right below "/" gets an empty directory text, so that its
        // full name ("" + "/" + base) is the absolute path again.
        dir_text = shared_dir_text(thisname, (size_t)(slash - thisname));
    // The name "/" leaves an empty base and yields no entry.
    if (!*base)
        return nullptr;

    bool is_dir = S_ISDIR(st.st_mode);
    extent_pool* pool = nullptr;
    int type_words = 0;
    bool into_dir_list = flist && flist->prev && is_dir && (flags & FLAG_INTO_DIR_LIST) && dir_flist;
    if (!flist) {
        pool = nullptr;
    } else if (into_dir_list) {
        pool = dir_flist->pool;
        // Three words for the tree links, one more with relative_paths. Only directories take
        // these, and only regular files take the checksum words below, so type_words never has to
        // hold both.
        type_words = 3 + (relative_paths > 0 ? 1 : 0);
    } else {
        pool = flist->pool;
    }
    if (DEBUG_GTE(FLIST, 2))
        log_printf(LOGCODE_INFO, "[%s] make_file(%s,*,%d)\n", role_name(), thisname, filter_level);

    uint32_t nsec = (uint32_t)st.st_mtim.tv_nsec;
    bool has_nsec = nsec && protocol_version >= 31;
    // A directory keeps its own size; devices and special files have none.
    bool sizeless = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode);
    int64_t size = sizeless ? 0 : (int64_t)st.st_size;
    // Measured from the text, since the target may have been shortened when its prefix was
    // stripped.
    if (S_ISLNK(st.st_mode))
        size = (int64_t)strlen(linkname);
    // Only a regular file of 4 GiB or more gets a second size word: 5368709120 bytes is stored as
    // high word 1 and low word 1073741824.
    bool size64 = S_ISREG(st.st_mode) && (uint64_t)size >> 32;
    bool keep_sum = false;
    if (compare_by_checksum && am_sender && S_ISREG(st.st_mode)) {
        // The sum is always left in made_sum; it is also copied into the entry only when
        // sender_stores_checksum is set.
        checksum_whole_file(thisname, &st, made_sum);
        keep_sum = sender_stores_checksum;
    }
    if (keep_sum)
        type_words = 4;

    made_hlink_dev = -1;
    if (preserve_hard_links && flist && flist->prev) {
        // From protocol 28 on, only non-directories with at least two links qualify; below that,
        // every regular file does, whatever its link count.
        bool candidate = protocol_version >= 28 ? !is_dir && st.st_nlink >= 2 : S_ISREG(st.st_mode);
        if (candidate) {
            made_hlink_dev = (int64_t)st.st_dev;
            made_hlink_ino = (int64_t)st.st_ino;
        }
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        made_rdev = st.st_rdev;
        made_rdev_major = major(st.st_rdev);
        made_rdev_minor = minor(st.st_rdev);
    }

    // The slot count is fixed at allocation, so each optional word must be decided before this
    // line, and the tests used here must match those used for the writes below.
    int extras = extra_slot_count + (has_nsec ? 1 : 0) + (size64 ? 1 : 0) + type_words;
    size_t base_len = strlen(base);
    size_t link_len = S_ISLNK(st.st_mode) ? strlen(linkname) : 0;
    // Name and link target each carry a NUL: base "x" with target "ab" takes 2 + 3 = 5 bytes.
    size_t tail = base_len + 1 + (S_ISLNK(st.st_mode) ? link_len + 1 : 0);
    file_entry* e = alloc_entry(pool, extras, tail, "make_file");
    // The entry holds 16 flag bits; higher bits in flags affect this call only.
    e->flags = (uint16_t)(flags & 0xFFFF);
    if (has_nsec)
        e->flags |= FLAG_HAS_NSEC;
    if (size64)
        e->flags |= FLAG_SIZE64;
    if (am_generator && st.st_uid == my_uid)
        e->flags |= FLAG_OWN_UID;
    e->modtime = (int64_t)st.st_mtim.tv_sec;
    if (has_nsec)
        *entry_word(e, extra_slot_count + 1) = nsec;
    e->size_low = (uint32_t)size;
    // The high size word follows the nanosecond word if there is one. With extra_slot_count 3, it
    // is word 5 after nanoseconds in word 4, or word 4 without them.
    if (size64)
        *entry_word(e, extra_slot_count + (has_nsec ? 1 : 0) + 1) = (uint32_t)((uint64_t)size >> 32);
    e->mode = (uint16_t)st.st_mode;
    set_entry_uid(e, (uint32_t)st.st_uid);
    set_entry_gid(e, (uint32_t)st.st_gid);
    e->dir_name = dir_text;
    memcpy(entry_base_name(e), base, base_len + 1);
    if (S_ISLNK(st.st_mode))
        memcpy(entry_link_target(e), linkname, link_len + 1);
    // Records the source directory current at this moment, so the entry is tied to the directory
    // its name was looked up in.
    if (flist && am_sender)
        *entry_word(e, 1) = src_dir_handle(current_source_dir);
    // -1 marks no sibling, child or parent, since 0 is a valid index; the entry is not yet linked
    // into the tree.
    if (into_dir_list) {
        *entry_dir_word(e, DN_NEXT_SIBLING) = -1;
        *entry_dir_word(e, DN_FIRST_CHILD) = -1;
        *entry_dir_word(e, DN_PARENT) = -1;
    }
    if (keep_sum)
        memcpy(entry_sum(e), made_sum, 16);
    return e;
}

#include "filelist/flist_xfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "filelist/chmod.h"
#include "filelist/flist.h"
#include "filelist/flist_sort.h"
#include "filelist/flist_wire.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "filelist/stream_seam.h"
#include "filelist/uidlist.h"
#include "filter/filter.h"
#include "filter/merge.h"
#include "filter/rule_wire.h"
#include "filter/wildcard.h"
#include "protocol/callbacks.h"
#include "protocol/engine.h"
#include "protocol/io.h"
#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/guarded.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "settings/stats.h"

int walk_dir_index = -1;
int walk_dir_depth = -1;
int flist_count_offset;

namespace {

// Sender: the last argument directory and the implied "." (1 planned, 2 sent).
char* last_arg_dir;
int last_arg_dir_len = -1;
int implied_dot_dir;

// Implied directories: the last implied path and, under incremental
// recursion, the last implied directory's entry.
char lastpath[MAXPATHLEN];
int lastpath_len;
file_entry* lastpath_entry;

// Relative names cached under a directory (handle in its relnames word).
std::vector<std::vector<std::string>*>* relname_tables;

// Receiver: which directories were announced, and the names that decide
// whether an entry lies below a non-directory.
std::vector<bool>* announced_dirs;
u64_set nondir_names;
u64_set dir_prefixes;

// Pulling client: the source words it asked the sender for (null: no check),
// and the paths they ask for as the sender names them (made at the first
// check; pull_any_name when a word allows any name).
int pull_argc;
char** pull_argv;
std::vector<std::string>* pull_paths;
bool pull_any_name;
// A relative word beginning "./" makes the sender send the transfer root as
// an implied directory (without its contents).
bool pull_implied_dot;
// Directories received that lie above a requested --relative path: the
// names in their own lists are checked like those of the first list (below a
// requested directory any name may come).
std::unordered_set<const file_entry*>* dirs_above_request;
// Directories refused from a pulled list: their own lists are read and
// dropped whole.
std::unordered_set<const file_entry*>* refused_dirs;

// Pulling client with a local files-from list: what the forwarded names let
// the sender send, each name taken the way the sender reads it.
struct files_from_request {
    std::unordered_set<std::string> listed; // the names themselves
    std::unordered_set<std::string> parents; // directories above a listed name
    std::unordered_set<std::string> contents; // names standing for a directory's contents ("." the top)
    bool implied_dot = false; // a relative name beginning "./": the top comes as an implied directory
    size_t taken = 0; // bytes of files_from_sent_names taken in
};
files_from_request* ff_request;

int64_t elapsed_ms(const struct timeval& from)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (int64_t)(now.tv_sec - from.tv_sec) * 1000 + (now.tv_usec - from.tv_usec) / 1000;
}

uint64_t name_hash(const char* s, size_t len)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < len; i++) {
        h ^= (unsigned char)s[i];
        h *= 1099511628211ull;
    }
    return h;
}

bool is_dot_element_end(const char* name, size_t len)
{
    return (len == 1 && name[0] == '.') || (len >= 2 && name[len - 1] == '.' && name[len - 2] == '/');
}

bool is_dotdot_element_end(const char* name, size_t len)
{
    return (len == 2 && name[0] == '.' && name[1] == '.')
        || (len >= 3 && name[len - 1] == '.' && name[len - 2] == '.' && name[len - 3] == '/');
}

bool has_dotdot_element(const char* p)
{
    while (*p) {
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
            return true;
        while (*p && *p != '/')
            p++;
        while (*p == '/')
            p++;
    }
    return false;
}

void end_list(int f, uint32_t noted_errors)
{
    if (io_error_flags == noted_errors || ignore_errors) {
        write_u8(f, 0);
    } else if (safe_inc_lists) {
        write_u16(f, (uint16_t)WF_END_WITH_IO_ERROR);
        write_varint(f, (int32_t)io_error_flags);
    } else if (inc_recursive && delete_during) {
        die_on_unsafe_io_error();
    } else {
        write_u8(f, 0);
    }
}

void set_flist_eof()
{
    flist_eof = 1;
    if (DEBUG_GTE(FLIST, 3))
        log_printf(LOGCODE_INFO, "[%s] flist_eof=1\n", role_name());
}

std::vector<std::string>* relnames_of(file_entry* dir, bool create)
{
    uint32_t* w = entry_relnames_word(dir);
    if (!*w) {
        if (!create)
            return nullptr;
        if (!relname_tables)
            relname_tables = new std::vector<std::vector<std::string>*>;
        relname_tables->push_back(new std::vector<std::string>);
        *w = (uint32_t)relname_tables->size();
    }
    return (*relname_tables)[*w - 1];
}

// Refuses an entry that lies below a non-directory of this transfer (a link
// swapped in as a parent would redirect writes) and a non-directory that
// names a directory already used as a parent.
void check_parent_path(const file_entry* e, const char*& last_text)
{
    // Leading slashes are stripped from received names later, so "/a" and
    // "a" must count as one path here.
    if (e->dir_name && e->dir_name != last_text) {
        const char* d = e->dir_name;
        while (*d == '/')
            d++;
        size_t len = strlen(d);
        for (size_t i = 1; i <= len; i++) {
            if (i < len && d[i] != '/')
                continue;
            uint64_t h = name_hash(d, i);
            if (u64_set_contains(&nondir_names, h)) {
                log_printf(LOGCODE_ERROR,
                    "ABORTING due to entry below a non-directory from sender: %s [%s]\n",
                    entry_full_name(e, nullptr), role_name());
                exit_cleanup(EXIT_PROTOCOL);
            }
            u64_set_insert(&dir_prefixes, h);
        }
        last_text = e->dir_name;
    }
    if (!entry_is_dir(e)) {
        const char* name = entry_full_name(e, nullptr);
        while (*name == '/')
            name++;
        uint64_t h = name_hash(name, strlen(name));
        if (u64_set_contains(&dir_prefixes, h)) {
            log_printf(LOGCODE_ERROR,
                "ABORTING due to non-directory over a parent directory from sender: %s [%s]\n", name,
                role_name());
            exit_cleanup(EXIT_PROTOCOL);
        }
        u64_set_insert(&nondir_names, h);
    }
}

} // namespace

void reset_flist_xfer_state()
{
    walk_dir_index = walk_dir_depth = -1;
    flist_count_offset = 0;
    last_arg_dir = nullptr;
    last_arg_dir_len = -1;
    implied_dot_dir = 0;
    lastpath[0] = '\0';
    lastpath_len = 0;
    lastpath_entry = nullptr;
    if (announced_dirs)
        announced_dirs->clear();
    u64_set_clear(&nondir_names);
    u64_set_clear(&dir_prefixes);
    if (refused_dirs)
        refused_dirs->clear();
    delete ff_request;
    ff_request = nullptr;
    pull_argc = 0;
    pull_argv = nullptr;
    delete pull_paths;
    pull_paths = nullptr;
    pull_any_name = false;
    pull_implied_dot = false;
    if (dirs_above_request)
        dirs_above_request->clear();
}

bool flist_progress_wanted()
{
    return INFO_GTE(FLIST, 1) && transfer_dirs > 0 && !am_server && !inc_recursive;
}

void flist_progress_begin(const char* label)
{
    log_printf(LOGCODE_CLIENT_ONLY, "%s ... ", label);
    newline_pending = 1;
}

void flist_progress_tick(int count)
{
    if (INFO_GTE(FLIST, 2) && flist_progress_wanted() && count % 100 == 0)
        log_printf(LOGCODE_CLIENT_ONLY, " %d files...\r", count);
}

void flist_progress_end(const file_list* flist)
{
    if (!flist_progress_wanted())
        return;
    if (INFO_GTE(FLIST, 2)) {
        int n = flist->used + flist_count_offset;
        log_printf(LOGCODE_INFO, "%d file%sto consider\n", n, n == 1 ? " " : "s ");
    } else {
        newline_pending = 0;
        log_printf(LOGCODE_CLIENT_ONLY, "done\n");
    }
}

void die_on_unsafe_io_error()
{
    log_printf(LOGCODE_XFER_ERROR,
        "FATAL I/O ERROR: dying to avoid a --delete-%s issue with a pre-3.0.7 receiver.\n",
        delete_during == 2 ? "delay" : "during");
    exit_cleanup(EXIT_UNSUPPORTED);
}

file_entry* add_and_send_entry(
    int f, file_list* flist, const char* path, const struct stat* given, uint32_t flags, int filter_level)
{
    file_entry* e = make_file(path, flist, given, flags, filter_level);
    if (!e)
        return nullptr;
    if (chmod_rules && e->mode && !entry_is_link(e))
        e->mode = (uint16_t)apply_chmod_rules((mode_t)e->mode, chmod_rules);
    if (f >= 0) {
        char fbuf[MAXPATHLEN];
        entry_full_name(e, fbuf);
        const char* target = entry_is_link(e) ? entry_link_target(e) : nullptr;
        if (preserve_links && target && !*target) {
            io_error_flags |= IO_ERROR_GENERAL;
            log_printf(LOGCODE_XFER_ERROR, "skipping symlink with 0-length value: %s\n", full_fname(fbuf));
            return nullptr;
        }
        send_file_entry(f, fbuf, e, target, target ? (int)strlen(target) : 0, flist->used, flist->ndx_start);
    }
    flist_progress_tick(flist->used + flist_count_offset);
    flist_expand(flist, 1);
    flist->entries[flist->used++] = e;
    return e;
}

void send_directory(int f, file_list* flist, char* path, int len, uint32_t flags)
{
    int start = flist->used;
    DIR* d = guarded_opendir(path);
    if (!d) {
        if (errno == ENOENT) {
            if (am_sender)
                report_stat_error(path, 1);
        } else {
            io_error_flags |= IO_ERROR_GENERAL;
            log_syserr(LOGCODE_XFER_ERROR, errno, "opendir %s failed", full_fname(path));
        }
        return;
    }
    char* p = path + len;
    int room;
    if (len == 1 && path[0] == '/') {
        room = MAXPATHLEN - 1;
        p = path + 1;
    } else if (len < MAXPATHLEN - 1) {
        *p++ = '/';
        room = MAXPATHLEN - 1 - len;
    } else {
        room = 0;
    }
    int filter_level = f == -2 ? FILTERS_DAEMON : FILTERS_ALL;
    scan_dir_handle outer = scan_dir;
    if (room)
        scan_dir = scan_dir_handle { dirfd(d), path, size_t(p - path) };
    struct dirent* di;
    for (errno = 0; (di = readdir(d)) != nullptr; errno = 0) {
        const char* name = di->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        size_t nlen = strlen(name);
        if (!nlen) {
            io_error_flags |= IO_ERROR_GENERAL;
            log_printf(LOGCODE_XFER_ERROR, "cannot send file with empty name in %s\n", full_fname(path));
            continue;
        }
        if ((int)nlen >= room) {
            io_error_flags |= IO_ERROR_GENERAL;
            *p = '\0';
            log_printf(LOGCODE_XFER_ERROR, "filename overflows max-path len by %u: %s/%s\n",
                (unsigned)(nlen - (size_t)room + 1), path, name);
            continue;
        }
        memcpy(p, name, nlen + 1);
        add_and_send_entry(f, flist, path, nullptr, flags, filter_level);
    }
    scan_dir = outer;
    path[len] = '\0';
    if (errno) {
        io_error_flags |= IO_ERROR_GENERAL;
        log_syserr(LOGCODE_XFER_ERROR, errno, "readdir(%s)", full_fname(path));
    }
    closedir(d);
    if (f >= 0 && recursive > 0 && !(flags & FLAG_INTO_DIR_LIST)) {
        int end = flist->used;
        for (int i = start; i < end; i++)
            recurse_into_dir(f, flist, flist->entries[i], path, len, flags);
    }
}

void recurse_into_dir(int f, file_list* flist, file_entry* e, char* path, int len, uint32_t flags)
{
    if (!entry_is_dir(e) || (e->flags & FLAG_MOUNT_POINT))
        return;
    entry_full_name(e, path);
    int dlen = (int)strlen(path);
    if (dlen > 1 && path[dlen - 1] == '/')
        path[--dlen] = '\0';
    merge_list_snapshot* save = push_local_filters(path, (unsigned)dlen);
    send_directory(f, flist, path, dlen, flags);
    pop_local_filters(save);
    path[len] = '\0';
    // A path that ended in a "." element gets it back.
    if (len > 0 && path[len - 1] == '.' && (len == 1 || path[len - 2] == '/'))
        path[len - 1] = '.';
}

void send_implied_dirs(
    int f, file_list* flist, char* path, char* start, char* limit, uint32_t flags, int name_kind)
{
    filter_rule* save_head = filter_rules.head;
    filter_rule* save_tail = filter_rules.tail;
    filter_rules.head = filter_rules.tail = nullptr;
    flags = (flags | FLAG_IMPLIED) & ~(FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS);
    int limit_len = (int)(limit - path);
    bool need_new = true;
    if (inc_recursive && lastpath_entry && entry_src_dir(lastpath_entry) == current_source_dir
        && limit_len == lastpath_len && strncmp(lastpath, path, (size_t)limit_len) == 0)
        need_new = false;
    if (need_new) {
        int depth = 0;
        char* slash = nullptr;
        char* p = start;
        // Skip the leading directories shared with the last implied path.
        // The slash of an absolute path ends no directory.
        for (; p < limit && p - path < lastpath_len && *p == lastpath[p - path]; p++) {
            if (*p == '/') {
                slash = p;
                if (p != path)
                    depth++;
            }
        }
        // The whole last path leads to this one: it was sent already, and
        // sending it again would put it into its own list.
        if (lastpath_len > 0 && p - path == lastpath_len && p < limit && *p == '/') {
            slash = p;
            depth++;
        }
        bool all_match = p == limit && (p - path == lastpath_len || lastpath[p - path] == '/');
        if (!all_match) {
            if (slash)
                start = slash + 1;
            int save_copy_links = copy_links, save_dirs = transfer_dirs;
            copy_links = 1;
            transfer_dirs = 1;
            char save_limit = *limit;
            *limit = '\0';
            // A leading slash of an absolute path starts no directory.
            for (char* s = *start ? strchr(start + 1, '/') : nullptr; s; s = strchr(s + 1, '/')) {
                *s = '\0';
                file_entry* e = add_and_send_entry(f, flist, path, nullptr, flags, FILTERS_ALL);
                if (!inc_recursive && e && entry_is_dir(e))
                    change_local_filter_dir(path, (unsigned)strlen(path), ++depth);
                *s = '/';
            }
            file_entry* e = add_and_send_entry(f, flist, path, nullptr, flags, FILTERS_ALL);
            if (inc_recursive)
                lastpath_entry = e && entry_is_dir(e) ? e : nullptr;
            else if (e && entry_is_dir(e))
                change_local_filter_dir(path, (unsigned)strlen(path), depth + 1);
            memcpy(lastpath, path, (size_t)limit_len + 1);
            lastpath_len = limit_len;
            *limit = save_limit;
            copy_links = save_copy_links;
            transfer_dirs = save_dirs;
        }
    }
    filter_rules.head = save_head;
    filter_rules.tail = save_tail;
    if (!inc_recursive || !lastpath_entry || !*limit)
        return;
    if (relative_paths > 0) {
        std::string cached(1, (char)name_kind);
        cached += limit + 1;
        relnames_of(lastpath_entry, true)->push_back(cached);
    }
}

file_list* send_file_list(int f, int argc, char* argv[])
{
    log_printf(LOGCODE_LOG_ONLY, "building file list\n");
    if (flist_progress_wanted())
        flist_progress_begin("building file list");
    else if (inc_recursive && INFO_GTE(FLIST, 1) && !am_server)
        log_printf(LOGCODE_CLIENT_ONLY, "sending incremental file list\n");
    // Counted as the list enters the stream: the bytes that reached the
    // descriptor so far say nothing while the list is still buffered.
    int64_t start_write = payload_written;
    struct timeval start_tv;
    gettimeofday(&start_tv, nullptr);

    if (relative_paths > 0 && protocol_version >= 30)
        implied_dirs = 1;
    if (preserve_hard_links && protocol_version >= 30 && !first_flist)
        create_hlink_tables();

    file_list* flist = cur_flist = flist_create(0, "send_file_list");
    uint32_t flags = recursive > 0 ? (uint32_t)FLAG_DIR_CONTENTS : 0u;
    if (inc_recursive) {
        dir_flist = flist_create(FLIST_TEMPORARY, "send_file_list");
        flags |= FLAG_INTO_DIR_LIST;
    } else {
        dir_flist = flist;
    }
    int started_buffering = io_start_buffering_out(f);

    bool from_list = files_from != nullptr && files_from_fd >= 0;
    if (from_list && argc > 0) {
        if (!change_dir(argv[0], 0)) {
            log_syserr(LOGCODE_ERROR, errno, "change_dir %s failed", full_fname(argv[0]));
            exit_cleanup(EXIT_FILE_SELECT);
        }
    }
    int line_flags = (from0 || files_from_host ? (int)LINE_NUL_ENDS : 0)
        | (files_from_host ? 0 : (int)LINE_SKIP_COMMENTS);
    // Older peers forward the names unframed: read them with multiplexing
    // paused and take it up again after the last one.
    int paused_in_fd = -1;
    if (from_list && protocol_version < 31)
        paused_in_fd = io_end_multiplex_in(IOBUF_STAY_BUFFERED);

    char fbuf[MAXPATHLEN];
    int argi = 0;
    for (;;) {
        if (from_list) {
            if (read_text_line(files_from_fd, fbuf, sizeof fbuf, line_flags) == 0)
                break;
            sanitize_path(fbuf, fbuf, "", 0, SANITIZE_KEEP_DOTS);
        } else {
            if (argi >= argc)
                break;
            if (strlcpy(fbuf, argv[argi++], sizeof fbuf) >= sizeof fbuf)
                exit_buffer_overflow("send_file_list");
            if (sanitize_paths)
                sanitize_path(fbuf, fbuf, "", 0, 0);
        }
        if (!start_dir) {
            change_dir(nullptr, 0);
            start_dir = keep_run_text(current_dir, strlen(current_dir));
        }

        int name_kind = NAME_NORMAL;
        char* dir = nullptr;
        char* fn = fbuf;
        size_t len = strlen(fbuf);
        if (relative_paths <= 0) {
            if (!len || fbuf[len - 1] == '/') {
                if (len == 2 && fbuf[0] == '.') {
                    fbuf[1] = '\0';
                } else {
                    if (len + 1 >= sizeof fbuf)
                        exit_buffer_overflow("send_file_list");
                    fbuf[len++] = '.';
                    fbuf[len] = '\0';
                }
                name_kind = NAME_DOT_DIR;
            } else if (is_dotdot_element_end(fbuf, len)) {
                if (len + 2 >= sizeof fbuf)
                    exit_buffer_overflow("send_file_list");
                memcpy(fbuf + len, "/.", 3);
                name_kind = NAME_DOT_DIR;
            } else if (is_dot_element_end(fbuf, len)) {
                name_kind = NAME_DOT_DIR;
            }
            char* slash = strrchr(fbuf, '/');
            if (slash) {
                if (slash == fbuf) {
                    dir = (char*)"/";
                } else {
                    *slash = '\0';
                    dir = fbuf;
                }
                fn = slash + 1;
            }
        } else {
            char* p = strstr(fbuf, "/./");
            if (p) {
                *p = '\0';
                if (p == fbuf) {
                    dir = (char*)"/";
                } else {
                    dir = fbuf;
                    clean_path(dir, 0);
                }
                fn = p + 3;
                while (*fn == '/')
                    fn++;
            }
            if (fn[0] == '.' && fn[1] == '/' && fn[2] && !implied_dot_dir)
                implied_dot_dir = 1;
            if (*fn) {
                int n = clean_path(fn, CLEAN_KEEP_SLASH | CLEAN_DROP_FINAL_DOT);
                if (n == 1 && fn[0] == '/') {
                    memcpy(fn, "/.", 3);
                    name_kind = NAME_DOT_DIR;
                } else if (n == 1 && fn[0] == '.') {
                    name_kind = NAME_DOT_DIR;
                } else if (n > 0 && fn[n - 1] == '/') {
                    fn[--n] = '\0';
                    name_kind = n == 1 && fn[0] == '.' ? NAME_DOT_DIR : NAME_SLASH_ENDING;
                }
            }
            if (has_dotdot_element(fn)) {
                log_printf(LOGCODE_ERROR, "found \"..\" dir in relative path: %s\n", fn);
                exit_cleanup(EXIT_USAGE);
            }
        }
        if (!*fn) {
            fn = (char*)".";
            name_kind = NAME_DOT_DIR;
        }

        int dir_len = dir ? (int)strlen(dir) : 0;
        bool differs = dir_len != last_arg_dir_len
            || (dir && last_arg_dir && memcmp(dir, last_arg_dir, (size_t)dir_len))
            || (!dir) != (!last_arg_dir);
        if (differs) {
            if (!enter_source_dir(nullptr, dir, dir ? -1 : 0))
                continue;
            last_arg_dir = (char*)current_source_dir;
            last_arg_dir_len = dir_len;
        } else if (!enter_source_dir(nullptr, last_arg_dir, last_arg_dir_len)) {
            continue;
        }

        if (implied_dot_dir == 1) {
            add_and_send_entry(
                f, flist, ".", nullptr, (flags | FLAG_IMPLIED) & ~FLAG_DIR_CONTENTS, FILTERS_ALL);
            implied_dot_dir = 2;
        }

        struct stat st;
        bool missing = false;
        if (link_stat(fn, &st, copy_dirlinks || name_kind != NAME_NORMAL) != 0
            || (name_kind != NAME_DOT_DIR && daemon_excludes_name(fn, S_ISDIR(st.st_mode)))
            || (relative_paths > 0 && daemon_excludes_path(fn, 1))) {
            int err = errno;
            if (err == ENOENT && (missing_args & 1))
                continue;
            if (err == ENOENT && (missing_args & 2)) {
                memset(&st, 0, sizeof st);
                missing = true;
            } else {
                if (err != ENOENT)
                    io_error_flags |= IO_ERROR_GENERAL;
                log_syserr(LOGCODE_XFER_ERROR, err, "link_stat %s failed", full_fname(fn));
                continue;
            }
        }
        if (name_kind != NAME_DOT_DIR && st.st_mode && name_is_excluded(fn, S_ISDIR(st.st_mode), FILTERS_ALL))
            continue;
        if (S_ISDIR(st.st_mode) && transfer_dirs <= 0) {
            log_printf(LOGCODE_INFO, "skipping directory %s\n", fn);
            continue;
        }

        if (inc_recursive && relative_paths > 0 && *fn) {
            char* limit = strchr(fn + 1, '/');
            bool dot_start = fn[0] == '.' && fn[1] == '/';
            if (dot_start && limit) {
                char* next = strchr(limit + 1, '/');
                if (next)
                    limit = next;
            }
            if (limit) {
                send_implied_dirs(f, flist, fn, fn, limit, flags, missing ? NAME_MISSING : name_kind);
                if (!(dot_start && !strchr(fn + 2, '/')))
                    continue;
            }
        } else if (implied_dirs) {
            char* slash = strrchr(fn, '/');
            if (slash && slash != fn)
                send_implied_dirs(f, flist, fn, fn, slash, flags, NAME_NORMAL);
        }

        if (one_file_system)
            scan_root_dev = st.st_dev;

        if (recursive > 0 || (transfer_dirs > 0 && name_kind != NAME_NORMAL)) {
            file_entry* e = add_and_send_entry(
                f, flist, fn, &st, FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS | flags, FILTERS_NONE);
            if (e) {
                char pbuf[MAXPATHLEN];
                int plen = (int)strlcpy(pbuf, fn, sizeof pbuf);
                if (!inc_recursive) {
                    recurse_into_dir(f, flist, e, pbuf, plen, flags);
                } else if (name_kind == NAME_DOT_DIR && entry_is_dir(e)) {
                    if (walk_dir_depth < 0) {
                        change_local_filter_dir(pbuf, (unsigned)plen, 0);
                        walk_dir_depth = 0;
                    }
                    send_directory(f, flist, pbuf, plen, flags);
                }
            }
        } else {
            add_and_send_entry(f, flist, fn, &st, flags, FILTERS_NONE);
        }
    }
    if (paused_in_fd >= 0)
        io_start_multiplex_in(paused_in_fd);

    stats.flist_build_ms = elapsed_ms(start_tv);
    if (stats.flist_build_ms < 1)
        stats.flist_build_ms = 1;
    struct timeval end_build;
    gettimeofday(&end_build, nullptr);

    end_list(f, 0);

    if (preserve_hard_links && protocol_version >= 30 && !inc_recursive)
        free_dev_ino_tables();
    flist_progress_end(flist);
    stats.flist_transfer_ms = elapsed_ms(end_build);

    flist_sort_and_dedup(flist, 0);
    flist_entries_total += flist->used;
    flist_entries_reached += flist->used;

    if (numeric_ids <= 0 && !inc_recursive)
        send_id_name_lists(f);

    if (protocol_version < 30) {
        write_int32(f, ignore_errors ? 0 : (int32_t)io_error_flags);
    } else if (!safe_inc_lists && io_error_flags && !ignore_errors) {
        send_msg_int(MSG_IO_ERROR_FLAGS, (int)io_error_flags);
    }

    if (started_buffering)
        io_end_buffering_out(0);
    stats.flist_bytes = payload_written - start_write;
    stats.files.total = flist->used;
    if (DEBUG_GTE(FLIST, 3))
        flist_debug_dump(flist);
    if (DEBUG_GTE(FLIST, 2))
        log_printf(LOGCODE_INFO, "send_file_list done\n");

    if (inc_recursive) {
        walk_dir_depth = 1;
        int dirs = 0;
        for (int i = 0; i < flist->used; i++)
            dirs += entry_is_dir(flist->entries[i]);
        link_dirs_into_tree(-1, flist, dirs);
        if (flist->used && entry_is_active(flist->sorted[0])
            && strcmp(entry_base_name(flist->sorted[0]), ".") == 0)
            flist->dir_ndx = 0;
        else
            flist->dir_ndx = -1;
        flist_mark_pool_end(flist);
        if (walk_dir_index < 0) {
            write_file_index(f, NDX_LISTS_END);
            set_flist_eof();
        } else if (flist_entries_total == 1) {
            send_extra_file_list(f, 1);
        }
    } else {
        set_flist_eof();
    }
    return flist;
}

file_list* get_dirlist(char* dir, int len, int options)
{
    char dirbuf[MAXPATHLEN];
    if (len < 0) {
        if (strlcpy(dirbuf, dir, sizeof dirbuf) >= sizeof dirbuf)
            return nullptr;
        dir = dirbuf;
        len = (int)strlen(dirbuf);
    }
    file_list* dl = flist_create(FLIST_TEMPORARY, "get_dirlist");
    int save_recursive = recursive, save_dirs = transfer_dirs;
    recursive = 0;
    transfer_dirs = 1;
    send_directory(options & GET_DIRLIST_DAEMON_RULES_ONLY ? -2 : -1, dl, dir, len, FLAG_DIR_CONTENTS);
    recursive = save_recursive;
    transfer_dirs = save_dirs;
    if (INFO_GTE(PROGRESS, 1))
        flist_count_offset += dl->used;
    int save_prune = prune_empty_dirs;
    prune_empty_dirs = 0;
    flist_sort_and_dedup(dl, 0);
    prune_empty_dirs = save_prune;
    if (DEBUG_GTE(FLIST, 3))
        flist_debug_dump(dl);
    return dl;
}

void link_dirs_into_tree(int parent, file_list* flist, int dir_count)
{
    flist_expand(dir_flist, dir_count);
    dir_flist->sorted = dir_flist->entries;
    int last = -1;
    for (int i = 0; dir_count > 0 && i < flist->used; i++) {
        file_entry* e = flist->sorted[i];
        if (!entry_is_active(e) || !entry_is_dir(e))
            continue;
        dir_count--;
        int j = dir_flist->used;
        dir_flist->entries[dir_flist->used++] = e;
        if (strcmp(entry_base_name(e), ".") == 0)
            continue;
        if (last >= 0)
            *entry_dir_word(dir_flist->entries[last], DN_NEXT_SIBLING) = j;
        else if (parent >= 0)
            *entry_dir_word(dir_flist->entries[parent], DN_FIRST_CHILD) = j;
        else
            walk_dir_index = j;
        *entry_dir_word(e, DN_PARENT) = parent;
        *entry_dir_word(e, DN_FIRST_CHILD) = -1;
        last = j;
    }
    if (last >= 0)
        *entry_dir_word(dir_flist->entries[last], DN_NEXT_SIBLING) = -1;
}

void send_one_dir_list(int f, file_entry* dir, file_list* flist)
{
    char fbuf[MAXPATHLEN];
    entry_full_name(dir, fbuf);
    int dlen = (int)strlen(fbuf);
    if (!enter_source_dir(dir, nullptr, 0))
        exit_cleanup(EXIT_FILE_SELECT);
    change_local_filter_dir(fbuf, (unsigned)dlen, walk_dir_depth);
    if (dir->flags & FLAG_DIR_CONTENTS) {
        bool ok = true;
        if (one_file_system) {
            struct stat st;
            if (link_stat(fbuf, &st, copy_dirlinks) != 0) {
                report_stat_error(fbuf, 1);
                ok = false;
            } else {
                scan_root_dev = st.st_dev;
            }
        }
        if (ok)
            send_directory(f, flist, fbuf, dlen, FLAG_INTO_DIR_LIST | FLAG_DIR_CONTENTS);
        fbuf[dlen] = '\0';
    }
    if (relative_paths <= 0)
        return;
    std::vector<std::string>* names = relnames_of(dir, false);
    if (!names)
        return;
    std::vector<std::string> todo;
    todo.swap(*names);
    // This directory is the last implied one now: the names cached under it
    // start below it, whatever path was implied last.
    memcpy(lastpath, fbuf, (size_t)dlen + 1);
    lastpath_len = dlen;
    lastpath_entry = dir;
    for (const std::string& cached : todo) {
        int kind = (unsigned char)cached[0];
        const char* name = cached.c_str() + 1;
        size_t nlen = strlen(name);
        if ((size_t)dlen + 1 + nlen >= sizeof fbuf)
            continue;
        fbuf[dlen] = '/';
        memcpy(fbuf + dlen + 1, name, nlen + 1);
        char* slash = strchr(fbuf + dlen + 1, '/');
        uint32_t flags = FLAG_TOP_LEVEL | FLAG_INTO_DIR_LIST | FLAG_DIR_CONTENTS;
        if (slash) {
            send_implied_dirs(f, flist, fbuf, fbuf, slash, flags, kind);
        } else if (kind == NAME_NORMAL) {
            add_and_send_entry(f, flist, fbuf, nullptr, flags, FILTERS_ALL);
        } else if (kind == NAME_MISSING) {
            struct stat st { };
            add_and_send_entry(f, flist, fbuf, &st, flags, FILTERS_ALL);
        } else {
            struct stat st;
            if (link_stat(fbuf, &st, 1) != 0)
                report_stat_error(fbuf, 1);
            else
                add_and_send_entry(f, flist, fbuf, &st, flags, FILTERS_ALL);
        }
        fbuf[dlen] = '\0';
    }
}

void send_extra_file_list(int f, int at_least)
{
    if (flist_eof)
        return;
    // No walk was started (send_file_list ends the lists itself then).
    if (!dir_flist || walk_dir_index < 0 || walk_dir_index >= dir_flist->used) {
        set_flist_eof();
        return;
    }
    uint32_t noted = io_error_flags;
    if (at_least < 0)
        at_least = (int)(flist_entries_total - flist_entries_reached) + 1;
    while (flist_entries_total - flist_entries_reached < at_least) {
        int d = walk_dir_index;
        file_entry* dir = dir_flist->sorted[d];
        file_list* flist = flist_create(0, "send_extra_file_list");
        int64_t start_write = payload_written;
        int dstart = stats.files.dirs;
        write_file_index(f, NDX_DIR_LIST_BASE - d);
        flist->dir_ndx = d;
        send_one_dir_list(f, dir, flist);
        file_entry* first = dir;
        file_entry* last_sent = dir;
        for (int next; (next = *entry_dir_word(last_sent, DN_NEXT_SIBLING)) >= 0;) {
            file_entry* dup = dir_flist->sorted[next];
            if (!(dup->flags & FLAG_DUP_DIR))
                break;
            if (entry_src_dir(dup) == entry_src_dir(first) && (last_sent->flags & FLAG_DIR_CONTENTS))
                dup->flags &= ~FLAG_DIR_CONTENTS;
            walk_dir_index = next;
            send_one_dir_list(f, dup, flist);
            last_sent = dup;
        }
        end_list(f, noted);
        flist_sort_and_dedup(flist, 0);
        link_dirs_into_tree(walk_dir_index, flist, stats.files.dirs - dstart);
        flist_mark_pool_end(flist);
        flist_entries_total += flist->used;
        stats.flist_bytes += payload_written - start_write;
        stats.files.total += flist->used;
        if (DEBUG_GTE(FLIST, 3))
            flist_debug_dump(flist);

        int child = *entry_dir_word(last_sent, DN_FIRST_CHILD);
        if (child >= 0) {
            walk_dir_index = child;
            walk_dir_depth++;
            continue;
        }
        file_entry* node = last_sent;
        while (*entry_dir_word(node, DN_NEXT_SIBLING) < 0) {
            int parent = *entry_dir_word(node, DN_PARENT);
            if (parent < 0) {
                write_file_index(f, NDX_LISTS_END);
                set_flist_eof();
                change_local_filter_dir(nullptr, 0, 0);
                goto finish;
            }
            walk_dir_depth--;
            node = dir_flist->sorted[parent];
        }
        walk_dir_index = *entry_dir_word(node, DN_NEXT_SIBLING);
    }
finish:
    if (io_error_flags != noted && protocol_version == 30 && !ignore_errors)
        send_msg_int(MSG_IO_ERROR_FLAGS, (int)io_error_flags);
}

static void check_announced_dir(int64_t d, int32_t ndx)
{
    if (d < 0 || !dir_flist || d >= dir_flist->used) {
        log_printf(LOGCODE_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", role_name(), ndx,
            NDX_DIR_LIST_BASE, NDX_DIR_LIST_BASE + 1 - (dir_flist ? dir_flist->used : 0));
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (!announced_dirs)
        announced_dirs = new std::vector<bool>;
    if ((size_t)d >= announced_dirs->size())
        announced_dirs->resize((size_t)d + 1024);
    const file_entry* dir = dir_flist->sorted[d];
    bool refused = refused_dirs && refused_dirs->count(dir);
    if ((!entry_is_active(dir) && !refused) || (*announced_dirs)[(size_t)d]) {
        log_printf(LOGCODE_ERROR,
            "[%s] Invalid dir index: %d (not an active directory, or announced before)\n", role_name(), ndx);
        exit_cleanup(EXIT_PROTOCOL);
    }
    (*announced_dirs)[(size_t)d] = true;
}

void set_pull_request_args(int argc, char** argv)
{
    pull_argc = argc;
    pull_argv = argv;
}

// The path a source word asks for, as the sender names it: a daemon's module
// element and leading slashes dropped, and under --relative only what follows
// the first "/./" marker, cleaned of "." elements and repeated slashes. False
// when the word allows any name.
static bool requested_path(const char* arg, std::string* path)
{
    if (daemon_connection) {
        const char* slash = strchr(arg, '/');
        if (!slash)
            return false;
        arg = slash + 1;
    }
    size_t len = strlen(arg);
    if (len == 0 || arg[len - 1] == '/' || arg[len - 1] == '.')
        return false;
    if (relative_paths > 0) {
        if (const char* m = strstr(arg, "/./"))
            arg = m + 3;
        while (*arg == '/')
            arg++;
        if (arg[0] == '.' && arg[1] == '/' && arg[2])
            pull_implied_dot = true;
        if (!*arg)
            return false;
        path->assign(arg);
        path->resize((size_t)clean_path(path->data(), CLEAN_KEEP_SLASH | CLEAN_DROP_FINAL_DOT));
        return !path->empty() && *path != ".";
    }
    const char* last = strrchr(arg, '/');
    path->assign(last ? last + 1 : arg);
    return true;
}

// One "/"-separated element of `pattern` against one of `name`: equal, or a
// wildcard match (the sender expands wildcards in the words it is given).
static bool element_matches(const char* pattern, size_t plen, const char* name, size_t nlen)
{
    if (plen == nlen && memcmp(pattern, name, plen) == 0)
        return true;
    char p[MAXPATHLEN], n[MAXPATHLEN];
    if (plen >= sizeof p || nlen >= sizeof n)
        return false;
    memcpy(p, pattern, plen);
    p[plen] = '\0';
    memcpy(n, name, nlen);
    n[nlen] = '\0';
    return wildcard_match(p, n);
}

// Element-wise comparison of a received name with a requested path: true when
// one is a leading part of the other (an implied directory, the path itself,
// or something below it). *implied is set when the name lies above the path.
static bool name_along_path(const char* path, const char* name, bool* implied)
{
    *implied = false;
    while (*path && *name) {
        size_t plen = strcspn(path, "/"), nlen = strcspn(name, "/");
        if (!element_matches(path, plen, name, nlen))
            return false;
        path += plen;
        name += nlen;
        while (*path == '/')
            path++;
        while (*name == '/')
            name++;
    }
    *implied = *path != '\0';
    return true;
}

// The words a POSIX shell makes of a command-line text: split at unquoted
// blanks, with single quotes, double quotes and backslashes removed as the
// shell removes them. Any other character stays as it is.
static void split_as_shell_words(const char* text, std::vector<std::string>* words)
{
    std::string word;
    bool in_word = false;
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words->push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\' && p[1]) {
            if (p[1] != '\n')
                word += p[1];
            p++;
        } else if (c == '\'') {
            while (p[1] && p[1] != '\'')
                word += *++p;
            if (p[1])
                p++;
        } else if (c == '"') {
            for (p++; *p && *p != '"'; p++) {
                if (*p == '\\' && p[1] && strchr("\\\"$`\n", p[1])) {
                    if (p[1] != '\n')
                        word += p[1];
                    p++;
                } else {
                    word += *p;
                }
            }
            if (!*p)
                break;
        } else {
            word += c;
        }
    }
    if (in_word)
        words->push_back(word);
}

// Whether a received name lies within what the client asked for. *above is
// set when it lies above a requested --relative path (an implied directory),
// which it may do besides being requested itself; *only_above (when given)
// when it lies above requested paths and neither is nor lies below one.
static bool name_was_requested(const char* name, bool* above, bool* only_above = nullptr)
{
    if (!pull_paths) {
        pull_paths = new std::vector<std::string>;
        // Without -s the remote shell splits each source word, so one word
        // may ask for several names.
        bool shell_splits = !daemon_connection && protect_args <= 0;
        std::string path;
        for (int i = 0; i < pull_argc && !pull_any_name; i++) {
            std::vector<std::string> words;
            if (shell_splits)
                split_as_shell_words(pull_argv[i], &words);
            else
                words.emplace_back(pull_argv[i]);
            for (const std::string& word : words) {
                if (requested_path(word.c_str(), &path))
                    pull_paths->push_back(path);
                else
                    pull_any_name = true;
            }
        }
    }
    *above = false;
    if (only_above)
        *only_above = false;
    if (pull_any_name)
        return true;
    bool found = false, within = false;
    for (const std::string& path : *pull_paths) {
        bool up;
        if (relative_paths > 0) {
            if (name_along_path(path.c_str(), name, &up)) {
                found = true;
                *above |= up;
                within |= !up;
            }
        } else if (element_matches(path.data(), path.size(), name, strcspn(name, "/"))) {
            found = within = true;
        }
    }
    if (only_above)
        *only_above = found && !within;
    return found;
}

// What one of the client's own rules says about a received name: 1 include,
// -1 exclude, 0 no say, 2 cannot tell. Only static rules that apply on the
// sending side count; per-directory merge rules (whose files live on the
// sender) do not. A rule matched against the whole path takes in the
// sender's own directory, which the client does not know: as an exclude it
// is passed over (had it matched, the name would not have come), as an
// include it may have let the name through.
static int own_rule_decision(const filter_rule* rule, const char* name, int is_dir)
{
    if (rule->rule_flags & (FR_DIR_MERGE | FR_CVS_MODE))
        return 0;
    if ((rule->rule_flags & FR_SIDES) && !(rule->rule_flags & FR_SENDING_SIDE))
        return 0;
    if (rule->rule_flags & FR_WHOLE_PATH)
        return rule->rule_flags & FR_IS_INCLUDE ? 2 : 0;
    if (!rule_matches_name(name, rule, is_dir))
        return 0;
    return rule->rule_flags & FR_IS_INCLUDE ? 1 : -1;
}

// The client's rules as they stood before the exchange moved the
// sending-side ones over to the sender.
static bool excluded_by_own_rules(const char* name, int is_dir)
{
    size_t count;
    filter_rule* const* saved = rules_before_exchange(&count);
    int decision = 0;
    if (saved) {
        for (size_t i = 0; i < count && !decision; i++)
            decision = own_rule_decision(saved[i], name, is_dir);
    } else {
        for (const filter_rule* r = filter_rules.head; r && !decision; r = r->next)
            decision = own_rule_decision(r, name, is_dir);
    }
    return decision < 0;
}

// One forwarded files-from name as the sender names what it sends for it:
// sanitized, split at a "/./" and cleaned under --relative, else its last
// element, with the kinds that stand for a directory's contents.
static void take_files_from_name(files_from_request* r, const char* line)
{
    char buf[MAXPATHLEN];
    if (strlcpy(buf, line, sizeof buf) >= sizeof buf)
        return;
    sanitize_path(buf, buf, "", 0, SANITIZE_KEEP_DOTS);
    char* fn = buf;
    bool contents = false;
    size_t len = strlen(buf);
    if (relative_paths > 0) {
        if (char* p = strstr(buf, "/./")) {
            fn = p + 3;
            while (*fn == '/')
                fn++;
        }
        if (fn[0] == '.' && fn[1] == '/' && fn[2])
            r->implied_dot = true;
        if (*fn) {
            int n = clean_path(fn, CLEAN_KEEP_SLASH | CLEAN_DROP_FINAL_DOT);
            if (n == 1 && (fn[0] == '/' || fn[0] == '.')) {
                fn = (char*)".";
                contents = true;
            } else if (n > 0 && fn[n - 1] == '/') {
                fn[--n] = '\0';
                contents = true;
            }
        }
        // The sender ends the run on such a name; nothing comes of it.
        if (has_dotdot_element(fn))
            return;
    } else if (!len || buf[len - 1] == '/' || is_dotdot_element_end(buf, len)
        || is_dot_element_end(buf, len)) {
        fn = (char*)".";
        contents = true;
    } else if (char* slash = strrchr(buf, '/')) {
        fn = slash + 1;
    }
    while (*fn == '/')
        fn++;
    if (!*fn || strcmp(fn, ".") == 0) {
        fn = (char*)".";
        contents = true;
    }
    std::string name(fn);
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
        r->parents.insert(name.substr(0, at));
    if (contents)
        r->contents.insert(name);
    r->listed.insert(std::move(name));
}

// Whether a received name (leading slashes dropped) is a forwarded
// files-from name, a directory above one (*implied set: sent without the
// rules), in a directory whose contents were asked for, or, with
// --recursive, anywhere below a listed name.
static bool files_from_allows(const char* n, bool* implied)
{
    if (!ff_request)
        ff_request = new files_from_request;
    files_from_request* r = ff_request;
    const std::string& sent = *files_from_sent_names;
    for (size_t end; r->taken < sent.size() && (end = sent.find('\0', r->taken)) != std::string::npos;
         r->taken = end + 1) {
        if (end > r->taken)
            take_files_from_name(r, sent.c_str() + r->taken);
    }
    *implied = false;
    std::string name(n);
    if (r->parents.count(name)) {
        *implied = true;
        return true;
    }
    if (r->listed.count(name))
        return true;
    size_t last = name.rfind('/');
    if (r->contents.count(last == std::string::npos ? std::string(".") : name.substr(0, last)))
        return true;
    if (recursive > 0) {
        if (r->listed.count("."))
            return true;
        for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
            if (r->listed.count(name.substr(0, at)))
                return true;
        }
    }
    return false;
}

// A pulling client refuses what it did not ask for: a name outside its
// source words, in the first list or in the list of a directory above a
// requested path (`checked`), or any name its own rules exclude. In the first
// list the directories above a name are checked too, as the sender would not
// have entered them; later lists lie in directories already checked. A
// directory accepted above a requested path is remembered, so that its own
// list is checked in turn.
static bool refuse_unrequested_name(file_entry* e, bool top, bool checked)
{
    // A list on the sender's host says nothing the client could check.
    bool local_list = files_from && files_from_sent_names;
    if ((!pull_argv || files_from) && !local_list)
        return false;
    char name[MAXPATHLEN];
    if (!entry_full_name(e, name))
        return false;
    const char* n = name;
    if (relative_paths > 0)
        while (*n == '/')
            n++;
    bool implied;
    // The transfer root comes only for a word or a files-from line that asks
    // for a directory's contents (a word that does lets any name through):
    // for named paths alone it would make the destination itself a directory
    // whose extraneous entries --delete removes. No list of its own can hold
    // a name: the dir-prefix check refuses it.
    if (strcmp(n, ".") == 0) {
        if (local_list ? files_from_allows(n, &implied) : name_was_requested(n, &implied))
            return false;
        // A name beginning "./" brings the root only as a directory on the
        // way to it, never as one whose contents were asked for.
        if (!(local_list ? ff_request->implied_dot : pull_implied_dot))
            return true;
        e->flags &= ~(uint32_t)FLAG_DIR_CONTENTS;
        return false;
    }
    // Every list is checked: a later one may hold names below an implied
    // directory that was never asked for itself.
    if (local_list) {
        if (!files_from_allows(n, &implied))
            return true;
        return !implied && excluded_by_own_rules(n, entry_is_dir(e));
    }
    if (checked) {
        bool only_above;
        if (!name_was_requested(n, &implied, &only_above))
            return true;
        if (only_above) {
            // A directory only on the way to a requested path is no missing
            // argument to delete, and what else it holds is not the
            // client's to delete.
            if (!e->mode)
                return true;
            e->flags &= ~(uint32_t)FLAG_DIR_CONTENTS;
        }
        if (implied) {
            if (entry_is_dir(e)) {
                if (!dirs_above_request)
                    dirs_above_request = new std::unordered_set<const file_entry*>;
                dirs_above_request->insert(e);
            }
            return false;
        }
    }
    char part[MAXPATHLEN];
    for (const char* s = top ? strchr(n, '/') : nullptr; s; s = strchr(s + 1, '/')) {
        size_t len = (size_t)(s - n);
        memcpy(part, n, len);
        part[len] = '\0';
        bool above;
        if (relative_paths > 0 && name_was_requested(part, &above) && above)
            continue;
        if (strcmp(part, ".") != 0 && excluded_by_own_rules(part, 1))
            return true;
    }
    return excluded_by_own_rules(n, entry_is_dir(e));
}

file_list* recv_file_list(int f, int dir_ndx)
{
    if (!first_flist) {
        if (flist_progress_wanted())
            flist_progress_begin("receiving file list");
        else if (inc_recursive && INFO_GTE(FLIST, 1) && !am_server)
            log_printf(LOGCODE_CLIENT_ONLY, "receiving incremental file list\n");
        log_printf(LOGCODE_LOG_ONLY, "receiving file list\n");
        parse_id_map_rules();
    }
    if (dir_ndx >= 0)
        check_announced_dir(dir_ndx, NDX_DIR_LIST_BASE - dir_ndx);
    int64_t start_read = payload_read;
    if (preserve_hard_links && !first_flist && protocol_version < 30)
        create_hlink_tables();

    file_list* flist = flist_create(0, "recv_file_list");
    int dstart = 0;
    if (inc_recursive) {
        if (flist->ndx_start == 1)
            dir_flist = flist_create(FLIST_TEMPORARY, "recv_file_list");
        dstart = dir_flist->used;
    } else {
        dir_flist = flist;
    }
    char want[MAXPATHLEN];
    bool in_refused_dir = dir_ndx >= 0 && refused_dirs && refused_dirs->count(dir_flist->sorted[dir_ndx]);
    if (dir_ndx >= 0 && !in_refused_dir)
        entry_full_name(dir_flist->sorted[dir_ndx], want);
    else
        want[0] = '\0';
    // Both checks start afresh for every list.
    const char* last_prefix_text = nullptr;
    const char* last_parent_text = nullptr;
    bool prefix_checked = false;
    std::vector<file_entry*> refused;
    bool check_request = !am_server && !am_sender && !read_batch;
    // Names in the first list and in that of a directory above a requested
    // path must lie along a requested path; below one, any name may come.
    bool check_names = dir_ndx < 0
        || (check_request && !in_refused_dir && dirs_above_request
            && dirs_above_request->count(dir_flist->sorted[dir_ndx]));

    for (uint32_t xflags; (xflags = read_entry_flags(f)) != 0;) {
        if (xflags == WF_END_WITH_IO_ERROR) {
            if (!safe_inc_lists) {
                log_printf(LOGCODE_ERROR, "Invalid flist flag: %x\n", xflags);
                exit_cleanup(EXIT_PROTOCOL);
            }
            int32_t err = read_varint(f);
            if (!ignore_errors)
                io_error_flags |= (uint32_t)err;
            break;
        }
        flist_expand(flist, 1);
        file_entry* e = recv_file_entry(f, flist, xflags);
        if (inc_recursive && !in_refused_dir && (!prefix_checked || e->dir_name != last_prefix_text)) {
            const char* dn = e->dir_name ? e->dir_name : "";
            if (relative_paths > 0 && *dn == '/')
                dn++;
            if (strcmp(dn, want) != 0) {
                log_printf(LOGCODE_ERROR,
                    "ABORTING due to invalid dir prefix from sender: %s (should be: %s)\n", dn, want);
                exit_cleanup(EXIT_PROTOCOL);
            }
            last_prefix_text = e->dir_name;
            prefix_checked = true;
        }
        check_parent_path(e, last_parent_text);
        if (in_refused_dir || (check_request && refuse_unrequested_name(e, dir_ndx < 0, check_names))) {
            if (!in_refused_dir) {
                // A later list reaches the generator too, through its
                // receiver, which has already said so.
                if (!am_generator)
                    log_printf(LOGCODE_ERROR, "refusing unrequested file-list name from sender: %s\n",
                        entry_full_name(e, nullptr));
                io_error_flags |= IO_ERROR_GENERAL;
            }
            // Kept until the list is sorted, so every index stays the sender's.
            refused.push_back(e);
            if (entry_is_dir(e)) {
                if (!refused_dirs)
                    refused_dirs = new std::unordered_set<const file_entry*>;
                refused_dirs->insert(e);
            }
        }
        if (entry_is_dir(e)) {
            stats.files.dirs++;
            if (inc_recursive) {
                flist_expand(dir_flist, 1);
                dir_flist->entries[dir_flist->used++] = e;
            }
        } else if (entry_is_link(e)) {
            stats.files.symlinks++;
        } else if (entry_is_device(e)) {
            stats.files.devices++;
        } else if (entry_is_special(e)) {
            stats.files.specials++;
        }
        flist->entries[flist->used++] = e;
        flist_progress_tick(flist->used);
        if (DEBUG_GTE(FLIST, 2)) {
            const char* n = entry_full_name(e, nullptr);
            log_printf(LOGCODE_INFO, "recv_file_name(%s)\n", n ? n : "<NULL>");
        }
    }
    flist_entries_total += flist->used;
    if (DEBUG_GTE(FLIST, 2))
        log_printf(LOGCODE_INFO, "received %d names\n", flist->used);
    flist_progress_end(flist);

    flist->sorted = flist->entries;
    if (inc_recursive && dir_flist->used > dstart) {
        dir_flist->sorted = dir_flist->entries;
        sort_entries(dir_flist->sorted + dstart, dir_flist->used - dstart);
    }
    if (inc_recursive) {
        flist_mark_pool_end(flist);
    } else if (f >= 0) {
        recv_id_name_lists(f, flist);
        set_flist_eof();
    }
    flist_sort_and_dedup(flist, relative_paths > 0);
    for (file_entry* e : refused)
        clear_entry(e);
    while (flist->low <= flist->high && !entry_is_active(flist->sorted[flist->low]))
        flist->low++;
    while (flist->high >= flist->low && !entry_is_active(flist->sorted[flist->high]))
        flist->high--;
    if (protocol_version < 30) {
        int32_t err = read_int32(f);
        if (!ignore_errors)
            io_error_flags |= (uint32_t)err;
    } else if (inc_recursive && flist->ndx_start == 1) {
        flist->dir_ndx = -1;
        if (flist->low <= flist->high && strcmp(entry_base_name(flist->sorted[flist->low]), ".") == 0)
            flist->dir_ndx = 0;
    }
    if (DEBUG_GTE(FLIST, 3))
        flist_debug_dump(flist);
    if (DEBUG_GTE(FLIST, 2))
        log_printf(LOGCODE_INFO, "recv_file_list done\n");
    stats.flist_bytes += payload_read - start_read;
    stats.files.total += flist->used;
    if (dir_ndx >= 0)
        flist->dir_ndx = dir_ndx;
    return flist;
}

void recv_extra_file_list(int f)
{
    int32_t ndx = read_file_index(f);
    if (ndx == NDX_LISTS_END) {
        set_flist_eof();
        change_local_filter_dir(nullptr, 0, 0);
        return;
    }
    int64_t d = (int64_t)NDX_DIR_LIST_BASE - ndx;
    if (d < 0 || !dir_flist || d >= dir_flist->used) {
        log_printf(LOGCODE_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", role_name(), ndx,
            NDX_DIR_LIST_BASE, NDX_DIR_LIST_BASE + 1 - (dir_flist ? dir_flist->used : 0));
        exit_cleanup(EXIT_PROTOCOL);
    }
    if (DEBUG_GTE(FLIST, 3))
        log_printf(LOGCODE_INFO, "[%s] receiving flist for dir %d\n", role_name(), (int)d);
    recv_file_list(f, (int)d);
}

namespace {

// The generator's reader of its receiver: an incremental list arrives.
void recv_extra_file_list(int fd, int dir_ndx)
{
    file_list* flist = recv_file_list(fd, dir_ndx);
    flist->dir_ndx = dir_ndx;
    if (preserve_hard_links)
        match_hard_links(flist);
}

// The I/O engine receives incremental lists and sends more of them when idle
// through these.
[[maybe_unused]] const bool extra_list_callbacks_set = (recv_extra_file_list_callback = recv_extra_file_list,
    send_extra_file_list_callback = send_extra_file_list, true);

} // namespace

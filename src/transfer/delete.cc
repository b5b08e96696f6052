#include "transfer/delete.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/option_settings.h"
#include "cli/output_words.h"
#include "cli/stats.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/item_output.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "transfer/finish.h"

int deletions_skipped = 0;

namespace {

struct listed_item {
    std::string name;
    mode_t mode;
    uid_t uid;
};

// Reads a directory without following a final link; entries are lstat-ed.
bool list_directory(const char* path, std::vector<listed_item>* items)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    while (struct dirent* di = readdir(d)) {
        const char* n = dirent_name(di);
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) < 0)
            continue;
        items->push_back({ n, st.st_mode, st.st_uid });
    }
    closedir(d);
    return true;
}

void count_deletion(mode_t mode)
{
    file_type_counts& d = stats.deleted;
    d.total++;
    if (S_ISDIR(mode))
        d.dirs++;
    else if (S_ISLNK(mode))
        d.symlinks++;
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        d.devices++;
    else if (S_ISFIFO(mode) || S_ISSOCK(mode))
        d.specials++;
}

const char* make_way_kind(uint16_t flags)
{
    switch (flags & DEL_MAKE_WAY_MASK) {
    case DEL_MAKE_WAY_FILE:
        return "regular file";
    case DEL_MAKE_WAY_DIR:
        return "directory";
    case DEL_MAKE_WAY_SYMLINK:
        return "symlink";
    case DEL_MAKE_WAY_DEVICE:
        return "device file";
    case DEL_MAKE_WAY_SPECIAL:
        return "special file";
    default:
        log_printf(LOGCODE_ERROR, "internal: make-way flags %d name no single kind\n", (int)flags);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
}

} // namespace

uint16_t del_reason_for_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return DEL_MAKE_WAY_FILE;
    if (S_ISDIR(mode))
        return DEL_MAKE_WAY_DIR;
    if (S_ISLNK(mode))
        return DEL_MAKE_WAY_SYMLINK;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return DEL_MAKE_WAY_DEVICE;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return DEL_MAKE_WAY_SPECIAL;
    log_printf(LOGCODE_ERROR, "internal: unknown file type 0%o\n", (unsigned)mode);
    exit_cleanup(EXIT_UNSUPPORTED);
}

int has_backup_suffix(const char* name)
{
    const char* suffix = backup_suffix ? backup_suffix : "~";
    size_t n = strlen(name), s = strlen(suffix);
    return n > s && strcmp(name + n - s, suffix) == 0;
}

int delete_dir_contents(char* path, uint16_t flags)
{
    if (DEBUG_GTE(DEL, 3))
        log_printf(LOGCODE_INFO, "delete_dir_contents(%s) flags=%d\n", path, (int)flags);

    std::vector<listed_item> items;
    int ret = DEL_RESULT_DONE;
    if (!list_directory(path, &items))
        items.clear();

    if (!items.empty()) {
        if (!(flags & DEL_RECURSIVE))
            ret = DEL_RESULT_NOT_EMPTY;
        else {
            size_t dlen = strlen(path);
            size_t base = dlen;
            if (!(dlen == 1 && path[0] == '/')) {
                if (dlen + 1 >= MAXPATHLEN)
                    return DEL_RESULT_NOT_EMPTY;
                path[base++] = '/';
                path[base] = '\0';
            }
            uint16_t child_flags = (uint16_t)((flags & ~0xFFu) | DEL_KNOWN_EMPTY);
            for (size_t i = items.size(); i-- > 0;) {
                const listed_item& it = items[i];
                if (base + it.name.size() >= MAXPATHLEN) {
                    ret = DEL_RESULT_NOT_EMPTY;
                    continue;
                }
                memcpy(path + base, it.name.c_str(), it.name.size() + 1);
                uint16_t f = child_flags;
                if (!(it.mode & S_IWUSR) && !am_root && it.uid == geteuid())
                    f |= DEL_MAKE_WRITABLE;
                if (S_ISDIR(it.mode))
                    delete_dir_contents(path, (uint16_t)(f | DEL_RECURSIVE));
                if (delete_item(path, it.mode, f) != DEL_RESULT_DONE)
                    ret = DEL_RESULT_NOT_EMPTY;
            }
            path[dlen] = '\0';
        }
    }

    if (ret == DEL_RESULT_NOT_EMPTY)
        log_printf(LOGCODE_INFO, "cannot delete non-empty directory: %s\n", path);
    return ret;
}

int delete_item(char* path, mode_t mode, uint16_t flags)
{
    if (DEBUG_GTE(DEL, 2))
        log_printf(LOGCODE_INFO, "delete_item(%s) mode=%o flags=%d\n", path, (unsigned)mode, (int)flags);

    if (flags & DEL_MAKE_WRITABLE)
        guarded_chmod(path, mode | S_IWUSR);

    int ret;
    const char* what;
    int ok;
    if (S_ISDIR(mode) && !(flags & DEL_KNOWN_EMPTY)) {
        ret = delete_dir_contents(path, flags);
        if (ret == DEL_RESULT_NOT_EMPTY || ret == DEL_RESULT_AT_LIMIT)
            goto check_ret;
    }

    if (!(flags & DEL_MAKE_WAY_MASK) && max_delete >= 0 && stats.deleted.total >= max_delete) {
        deletions_skipped++;
        return DEL_RESULT_AT_LIMIT;
    }

    if (S_ISDIR(mode)) {
        what = "rmdir";
        ok = guarded_rmdir(path) == 0;
    } else if (make_backups > 0 && !(flags & DEL_MAKE_WAY_BACKUP)
        && (backup_dir || !has_backup_suffix(path))) {
        what = "make_backup";
        int r = make_backup_hook ? make_backup_hook(path, 1) : (errno = ENOSYS, 0);
        ok = r != 0;
        if (r == 2) {
            what = "unlink";
            ok = unlink_busy_safe(path) == 0;
        }
    } else {
        what = "unlink";
        ok = unlink_busy_safe(path) == 0;
    }

    if (ok) {
        if (!(flags & DEL_MAKE_WAY_MASK)) {
            log_deletion(path, mode);
            count_deletion(mode);
        }
        ret = DEL_RESULT_DONE;
    } else if (S_ISDIR(mode) && errno == ENOTEMPTY) {
        log_printf(LOGCODE_INFO, "cannot delete non-empty directory: %s\n", path);
        ret = DEL_RESULT_NOT_EMPTY;
    } else if (errno == ENOENT)
        ret = DEL_RESULT_DONE;
    else {
        log_syserr(LOGCODE_XFER_ERROR, errno, "delete_file: %s(%s) failed", what, path);
        ret = DEL_RESULT_FAILED;
    }

check_ret:
    if (ret != DEL_RESULT_DONE && flags & DEL_MAKE_WAY_MASK) {
        const char* kind = make_way_kind(flags);
        log_printf(LOGCODE_XFER_ERROR, "could not make way for %s %s: %s\n",
            flags & DEL_MAKE_WAY_BACKUP ? "backup" : "new", kind, path);
    }
    return ret;
}

int delete_make_way(char* path, mode_t old_mode, mode_t new_mode)
{
    uint16_t flags = del_reason_for_mode(new_mode);
    if (delete_mode || force_delete)
        flags |= DEL_RECURSIVE;
    return delete_item(path, old_mode, flags);
}

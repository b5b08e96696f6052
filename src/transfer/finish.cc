#include "transfer/finish.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "filelist/flist.h"
#include "filter/filter.h"
#include "runtime/callbacks.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "transfer/attrs.h"
#include "transfer/backup.h"
#include "transfer/fileio.h"

int (*make_backup_hook)(const char* fname, int prefer_rename) = make_backup;
const char* (*backup_path_hook)(const char* fname) = get_backup_path;

int finish_received_file(const char* fname, const char* fnametmp, const char* fnamecmp,
    const char* partialptr, file_entry* file, int ok_to_set_time, int overwriting_basis)
{
    // A relative partial name lies in the partial directory: a copy across
    // file systems goes there first.
    const char* temp_copy_name = partialptr && *partialptr != '/' ? partialptr : nullptr;
    int attr_flags = ok_to_set_time ? 0 : ATTRS_SKIP_MTIME;
    const char* target;
    // Without an entry (an exit before the file was known) the data is still
    // moved, with no attributes to give it.
    mode_t mode = file ? file->mode : S_IFREG | 0600;

    if (inplace) {
        if (DEBUG_GTE(RECV, 1))
            log_printf(LOGCODE_INFO, "finishing %s\n", fname);
        target = fname;
        temp_copy_name = nullptr;
    } else {
        if (make_backups > 0 && overwriting_basis) {
            int r = make_backup_hook ? make_backup_hook(fname, 0) : 0;
            if (!r) {
                // Leave the destination alone and do not count the file as
                // done: a source must never be removed for it.
                log_printf(LOGCODE_XFER_ERROR, "backup of %s failed, not updating it\n", full_fname(fname));
                guarded_unlink(fnametmp);
                return 0;
            }
            if (r == 1 && fnamecmp && strcmp(fnamecmp, fname) == 0 && backup_path_hook) {
                const char* moved = backup_path_hook(fname);
                if (moved)
                    fnamecmp = moved;
            }
        }

        if (file)
            apply_file_attrs(fnametmp, file, nullptr, fnamecmp, attr_flags);
        if (DEBUG_GTE(RECV, 1))
            log_printf(LOGCODE_INFO, "renaming %s to %s\n", fnametmp, fname);

        int ret = rename_robustly(fnametmp, fname, temp_copy_name, mode);
        if (ret < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "%s %s -> \"%s\"", ret == -2 ? "copy" : "rename",
                full_fname(fnametmp), fname);
            if (!partialptr || (ret == -2 && temp_copy_name)
                || rename_robustly(fnametmp, partialptr, nullptr, mode) < 0)
                guarded_unlink(fnametmp);
            return 0;
        }
        if (ret == 0)
            return 1;
        target = temp_copy_name ? temp_copy_name : fname;
    }

    if (file)
        apply_file_attrs(target, file, nullptr, fnamecmp, attr_flags);

    if (temp_copy_name) {
        if (guarded_rename(temp_copy_name, fname) < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "rename %s -> \"%s\"", full_fname(temp_copy_name), fname);
            return 0;
        }
        // Only a name from partial_dir_path has a directory to remove.
        make_or_remove_partial_dir(const_cast<char*>(temp_copy_name), 0);
    }
    return 1;
}

void set_entry_modtime(file_entry* file, int64_t mtime)
{
    if (file)
        file->modtime = mtime;
}

char* partial_dir_path(const char* fname)
{
    if (!partial_dir)
        return nullptr;
    char* t = partial_path_buf;
    size_t size = sizeof partial_path_buf;
    const char* base = strrchr(fname, '/');
    if (base) {
        base++;
        if (*partial_dir != '/') {
            size_t len = base - fname;
            if (len >= size)
                return nullptr;
            memcpy(t, fname, len);
            t += len;
            size -= len;
        }
    } else {
        base = fname;
    }
    if (join_path(t, size, partial_dir, base) >= size)
        return nullptr;
    if (daemon_filter_rules.head) {
        char* slash = strrchr(partial_path_buf, '/');
        if (slash) {
            *slash = '\0';
            int excluded = match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, partial_path_buf, 1) < 0;
            *slash = '/';
            if (excluded)
                return nullptr;
        }
        if (match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, partial_path_buf, 0) < 0)
            return nullptr;
    }
    return partial_path_buf;
}

namespace {

// Stage 2: keep the file being received as a partial file when asked to.
void keep_partial_file()
{
    if (!literal_data_received || (!cleanup_fname && cleanup_fd_w == -1))
        return;
    if (cleanup_fd_r != -1) {
        close(cleanup_fd_r);
        cleanup_fd_r = -1;
    }
    if (cleanup_fd_w != -1) {
        int fd = cleanup_fd_w;
        // Clear first: a failing flush re-enters the routine, which must not
        // touch this descriptor again.
        cleanup_fd_w = -1;
        // Begun inside a write (a signal handler runs this routine), the
        // buffer may be partly on disk already: writing it again would repeat
        // data. What reached the file is kept as it is, a clean prefix.
        if (file_write_busy)
            file_write_buffer_used = 0;
        else
            flush_write_buffer(fd);
        close(fd);
    }
    // make_or_remove_partial_dir only acts on its own buffer, which is where a
    // name inside the partial directory lives; it never writes to the text.
    if (cleanup_fname && cleanup_new_fname && keep_partial
        && make_or_remove_partial_dir(const_cast<char*>(cleanup_new_fname), 1)) {
        const char* fname = cleanup_fname;
        cleanup_fname = nullptr;
        int no_partial_dir = partial_dir == nullptr;
        if (no_partial_dir && cleanup_file)
            set_entry_modtime(cleanup_file, 0);
        finish_received_file(
            cleanup_new_fname, fname, nullptr, nullptr, cleanup_file, no_partial_dir, no_partial_dir);
    }
}

// The exit routine runs this as its stage 2.
[[maybe_unused]] const bool keep_partial_callback_set
    = (keep_partial_file_callback = keep_partial_file, true);

} // namespace

/*
 * Finds what the destination has and the list in cur_flist lacks, and deletes it at once or
 * records it for a later replay. run_delete_pass walks the listed directories and hands them to
 * delete_in_dir, which compares a directory's contents with the list. With delete_during at 2 the
 * finds become text records in a memory buffer that spills to a temporary file;
 * run_delayed_deletions reads them back through the same buffer. Both sides share the buffer, its
 * offsets and the descriptor, so recording must have ended before the replay starts.
 */
#include "transfer/delete_pass.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/roles.h"
#include "filelist/flist.h"
#include "filelist/flist_sort.h"
#include "filelist/flist_xfer.h"
#include "filelist/make_file.h"
#include "filter/merge.h"
#include "protocol/engine.h"
#include "settings/protocol_state.h"
#include "runtime/exit.h"
#include "runtime/fileutil.h"
#include "runtime/format.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "transfer/delete.h"
#include "transfer/tempname.h"

char* delete_delay_buf = nullptr;
// End of the valid bytes, in recording as well as in replay; delete_delay_read_pos is where the
// unread ones start.
size_t delete_delay_buf_used = 0;
size_t delete_delay_read_pos = 0;
// Stays -1 until the buffer first spills, so a small set of records lives in memory alone.
int delete_delay_fd = -1;
int io_error_warned = 0;

namespace {

bool owner_may_make_writable(const file_entry* fp)
{
    // Changing the mode takes ownership or privilege, and root needs no write bit to delete.
    return !(fp->mode & S_IWUSR) && !am_root && (fp->flags & FLAG_OWN_UID);
}

// Delete-delay can no longer keep records: without incremental recursion the
// pass after the transfer finds every deletion again; with it they are lost.
void give_up_delete_delay()
{
    // With this at 0, delete_in_dir stops recording and calls delete_item directly.
    delete_during = 0;
    delete_after = !inc_recursive;
}

void close_delete_delay_file()
{
    if (delete_delay_fd >= 0)
        close(delete_delay_fd);
    delete_delay_fd = -1;
}

void invalid_delete_delay_data()
{
    log_printf(LOGCODE_XFER_ERROR, "ERROR: invalid data in delete-delay file.\n");
}

} // namespace

void delete_in_dir(char* fbuf, file_entry* file, dev_t fs_dev)
{
    if (!fbuf) {
        change_local_filter_dir(nullptr, 0, 0);
        return;
    }
    if (DEBUG_GTE(DEL, 2))
        log_printf(LOGCODE_INFO, "delete_in_dir(%s)\n", fbuf);
    if (io_timeout)
        send_keepalive_if_due(monotonic_seconds(), KEEPALIVE_ALLOW_FLUSH);

    // A directory the sender could not read may be missing from its list:
    // deleting now could remove what it still has.
    if ((io_error_flags & IO_ERROR_GENERAL) && !ignore_errors) {
        if (!io_error_warned) {
            log_printf(LOGCODE_INFO, "IO error encountered -- skipping file deletion\n");
            io_error_warned = 1;
        }
        return;
    }

    size_t dlen = strlen(fbuf);
    change_local_filter_dir(fbuf, (unsigned)dlen, entry_depth(file));

    if (one_file_system) {
        // The device of a top-level directory is kept for the directories below it, so it has to
        // be visited before them.
        if (file->flags & FLAG_TOP_LEVEL)
            scan_root_dev = fs_dev;
        else if (fs_dev != scan_root_dev)
            return;
    }

    file_list* dl = get_dirlist(fbuf, (int)dlen, 0);
    if (!dl)
        return;
    char delbuf[MAXPATHLEN];
    for (int i = dl->used; i-- > 0;) {
        file_entry* fp = dl->sorted[i];
        if (!entry_is_active(fp))
            continue;
        if (fp->flags & FLAG_MOUNT_POINT) {
            if (INFO_GTE(MOUNT, 1))
                log_printf(LOGCODE_INFO, "cannot delete mount point: %s\n", entry_full_name(fp, nullptr));
            continue;
        }
        if (cur_flist && flist_lookup_any_type(cur_flist, fp) >= 0)
            continue;
        uint16_t flags = DEL_RECURSIVE;
        if (owner_may_make_writable(fp))
            flags |= DEL_MAKE_WRITABLE;
        entry_full_name(fp, delbuf);
        if (delete_during == 2) {
            // A failed record ends the work on this directory; if recording was given up without
            // incremental recursion, the later pass finds the rest.
            if (!remember_delayed_deletion(fp, delbuf, flags))
                break;
        } else {
            delete_item(delbuf, fp->mode, flags);
        }
    }
    flist_destroy(dl);
}

void run_delete_pass()
{
    if (dry_run > 1 || list_only || !cur_flist)
        return;
    char fbuf[MAXPATHLEN];
    for (int i = 0; i < cur_flist->used; i++) {
        file_entry* file = cur_flist->sorted[i];
        if (!entry_is_active(file) || !entry_is_dir(file))
            continue;
        entry_full_name(file, fbuf);
        // Nothing is deleted in such a directory, but the filter state still moves to it, as
        // delete_in_dir would have done.
        if (!(file->flags & FLAG_DIR_CONTENTS)) {
            change_local_filter_dir(fbuf, (unsigned)strlen(fbuf), entry_depth(file));
            continue;
        }
        if (DEBUG_GTE(DEL, 1) && (file->flags & FLAG_TOP_LEVEL))
            log_printf(LOGCODE_INFO, "deleting in %s\n", fbuf);
        struct stat st;
        // The directory may be absent from the destination or be something else there. Its device
        // number feeds the one_file_system test.
        if (link_stat(fbuf, &st, keep_dirlinks) == 0 && S_ISDIR(st.st_mode))
            delete_in_dir(fbuf, file, st.st_dev);
    }
    delete_in_dir(nullptr, nullptr, 0);
    if (INFO_GTE(FLIST, 2) && !am_server)
        log_printf(LOGCODE_INFO, "                    \r");
}

int open_delete_delay_file()
{
    // The spill file is made even in a trial run: it holds what the replay
    // reports.
    int save_dry_run = dry_run;
    dry_run = 0;
    char tmp[MAXPATHLEN];
    int err = 0;
    // An unnamed file first: no name ever appears, so not even a trial run
    // touches the directory. Where the file system cannot make one, a named
    // file is unlinked at once.
    int fd = guarded_open(temp_dir ? temp_dir : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors mean that unnamed files are not supported here. Any other, such as a missing
    // permission, ends the attempt without trying a named file.
    bool no_unnamed_files = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
    if (fd < 0 && !no_unnamed_files) {
        err = errno;
    } else if (no_unnamed_files && !make_temp_name(tmp, "deldelay", 0)) {
        err = ENAMETOOLONG;
    } else if (no_unnamed_files) {
        fd = guarded_mkstemp(tmp, 0600);
        err = errno;
        // The open descriptor keeps the file alive without its name. A failed unlink is reported,
        // but the file is used all the same.
        if (fd >= 0 && guarded_unlink(tmp) < 0) {
            err = errno;
            log_syserr(LOGCODE_XFER_ERROR, err, "unlink %s failed", full_fname(tmp));
        }
    }
    dry_run = save_dry_run;
    if (fd >= 0) {
        delete_delay_fd = fd;
        return 1;
    }
    // Falling back to --delete-after loses nothing; under incremental
    // recursion the deletions are lost, which is a transfer error.
    if (err && DEBUG_GTE(DEL, 1))
        log_syserr(LOGCODE_INFO, err, "delete-delay temp file");
    log_printf(inc_recursive ? LOGCODE_XFER_ERROR : LOGCODE_INFO,
        "NOTE: Unable to create delete-delay temp file%s.\n",
        inc_recursive ? "" : " -- switching to --delete-after");
    give_up_delete_delay();
    return 0;
}

int flush_delete_delay_buffer()
{
    if (delete_delay_fd < 0 && !open_delete_delay_file())
        return 0;
    // A short write counts as a failure, since a cut-off record could not be read back.
    if (write_fully(delete_delay_fd, delete_delay_buf, delete_delay_buf_used)
        != (ssize_t)delete_delay_buf_used) {
        log_syserr(LOGCODE_XFER_ERROR, errno, "flush of delete-delay buffer");
        give_up_delete_delay();
        close_delete_delay_file();
        return 0;
    }
    delete_delay_buf_used = 0;
    return 1;
}

// A record is an optional "!", the mode in hex, a space, the name and a NUL: a regular file d/f of
// mode 0644 gives "81a4 d/f", nine bytes with the NUL. DEL_RECURSIVE is not stored; the replay
// adds it.
int remember_delayed_deletion(const file_entry* file, const char* fname, uint16_t flags)
{
    if (!delete_delay_buf) {
        delete_delay_buf = (char*)malloc(DELETE_DELAY_BUF_SIZE);
        if (!delete_delay_buf)
            exit_out_of_memory("delete-delay");
    }
    if (delete_delay_buf_used == DELETE_DELAY_BUF_SIZE && !flush_delete_delay_buffer())
        return 0;
    size_t name_len = strlen(fname);
    // Runs at most twice: the first round may spill, and a record that does not fit the emptied
    // buffer either returns 0.
    for (;;) {
        char* at = delete_delay_buf + delete_delay_buf_used;
        size_t room = DELETE_DELAY_BUF_SIZE - delete_delay_buf_used;
        int head = bounded_snprintf(
            at, room, "%s%x ", (flags & DEL_MAKE_WRITABLE) ? "!" : "", (unsigned)(file->mode & 0xFFFF));
        if (head > 0 && (size_t)head + name_len + 1 <= room) {
            memcpy(at + head, fname, name_len + 1);
            delete_delay_buf_used += (size_t)head + name_len + 1;
            return 1;
        }
        // The record does not fit after what the buffer holds: spill that
        // and write the record at the start.
        if (!delete_delay_buf_used || !flush_delete_delay_buffer())
            return 0;
    }
}

// Returns the mode of the next record, with its name in fbuf, or -1 both at the end of the data
// and on an error, so the caller stops for either.
int read_delayed_deletion(char* fbuf, uint16_t* flags_out)
{
    char* rec;
    char* nul;
    for (;;) {
        rec = delete_delay_buf + delete_delay_read_pos;
        size_t avail = delete_delay_buf_used - delete_delay_read_pos;
        nul = avail ? (char*)memchr(rec, '\0', avail) : nullptr;
        if (nul)
            break;
        if (delete_delay_fd < 0) {
            if (avail)
                invalid_delete_delay_data();
            return -1;
        }
        // Moves the unfinished record to the front to make room: with 100 bytes used and reading
        // at 90, the last 10 go to offset 0 and the used count becomes 10.
        if (delete_delay_read_pos) {
            memmove(delete_delay_buf, rec, avail);
            delete_delay_buf_used = avail;
            delete_delay_read_pos = 0;
        }
        // A full buffer without a NUL would be a record longer than remember_delayed_deletion can
        // write.
        if (delete_delay_buf_used == DELETE_DELAY_BUF_SIZE) {
            invalid_delete_delay_data();
            return -1;
        }
        ssize_t n = read_retrying(delete_delay_fd, delete_delay_buf + delete_delay_buf_used,
            DELETE_DELAY_BUF_SIZE - delete_delay_buf_used);
        if (n == 0) {
            if (delete_delay_buf_used)
                log_printf(LOGCODE_XFER_ERROR, "ERROR: unexpected EOF in delete-delay file.\n");
            return -1;
        }
        if (n < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "reading delete-delay file");
            return -1;
        }
        delete_delay_buf_used += (size_t)n;
    }

    char* p = rec;
    uint16_t flags = 0;
    if (*p == '!') {
        flags = DEL_MAKE_WRITABLE;
        p++;
    }
    unsigned long mode = 0;
    char* digits = p;
    while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) {
        mode = mode * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        // Stops before more digits could overflow. The digits 41ed run through 0x4, 0x41 and 0x41e
        // to 0x41ed, a directory of mode 0755.
        if (mode > 0xFFFF)
            break;
        p++;
    }
    if (p == digits || *p != ' ' || mode > 0xFFFF) {
        invalid_delete_delay_data();
        return -1;
    }
    // The first space alone separates, so a name may itself contain spaces.
    const char* name = p + 1;
    size_t len = (size_t)(nul - name);
    if (len + 1 > MAXPATHLEN) {
        log_printf(LOGCODE_XFER_ERROR, "ERROR: filename too long in delete-delay file.\n");
        return -1;
    }
    memcpy(fbuf, name, len + 1);
    delete_delay_read_pos = (size_t)(nul + 1 - delete_delay_buf);
    *flags_out = flags;
    return (int)mode;
}

void run_delayed_deletions(char* fbuf)
{
    if (delete_delay_fd >= 0) {
        // The tail still in memory is appended to the file, so that one read from the start gives
        // the records in the order they were made. Without a file, the buffer is replayed as it
        // stands.
        if (delete_delay_buf_used && !flush_delete_delay_buffer())
            return;
        if (fd_seek(delete_delay_fd, 0, SEEK_SET) < 0) {
            log_syserr(LOGCODE_XFER_ERROR, errno, "reading delete-delay file");
            close_delete_delay_file();
            return;
        }
        delete_delay_buf_used = 0;
    }
    delete_delay_read_pos = 0;
    int mode;
    uint16_t flags;
    // The result of a deletion is ignored, so one failure does not stop the rest.
    while (delete_delay_buf && (mode = read_delayed_deletion(fbuf, &flags)) >= 0)
        delete_item(fbuf, (mode_t)mode, (uint16_t)(flags | DEL_RECURSIVE));
    close_delete_delay_file();
    delete_delay_buf_used = delete_delay_read_pos = 0;
}

void reset_delete_pass_state()
{
    free(delete_delay_buf);
    // The pointer must be cleared too: the replay tests it, and the next record allocates a buffer
    // only when it is null.
    delete_delay_buf = nullptr;
    delete_delay_buf_used = delete_delay_read_pos = 0;
    close_delete_delay_file();
    io_error_warned = 0;
}

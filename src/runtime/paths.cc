/*
 * Builds, cleans and confines path text, and keeps a record of the working directory in step with
 * chdir. Cleaning and confining are lexical passes that copy elements forward and back up over one
 * when a ".." cancels it. A directory change stores the new path, cleans it and, when paths are
 * sanitized, recounts the depth below the module; absolute forms and display names are then built
 * from that record. The record is filled from the system on first use, so a change_dir call has to
 * come before its length or text is relied on.
 */
#include "runtime/paths.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/guarded.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/params.h"

char current_dir[MAXPATHLEN];
unsigned int current_dir_len;
// Elements of current_dir below the module directory; recomputed only while sanitize_paths is set.
unsigned int current_dir_depth;
// Nonzero when the last change was only recorded, so the process may still be in another
// directory.
int chdir_skipped;
// make_or_remove_partial_dir recognises names by this buffer's address, not by their text.
char partial_path_buf[MAXPATHLEN];


static int current_dir_known;

size_t join_path(char* dest, size_t size, const char* a, const char* b)
{
    size_t blen = strlen(b);
    if (size == 0)
        return strlen(a) + 1 + blen;
    size_t len = strlcpy(dest, a, size);
    // When a alone fills dest, the value returned is at least size, which tells the caller that
    // the result was cut.
    if (len >= size - 1)
        return len + 1 + blen;
    if (len && a[len - 1] != '/')
        dest[len++] = '/';
    if (len < size - 1)
        return len + strlcpy(dest + len, b, size - len);
    // The slash took the last usable byte. With size 4, "ab" and "cd" leave "ab/" in dest and
    // return 5.
    dest[len] = '\0';
    return len + blen;
}

// The list must end with a null pointer. Lengths are still summed once dest is full, so a result
// of size or more means truncation.
size_t join_strings(char* dest, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    size_t total = 0;
    char* p = dest;
    size_t room = size;
    while (const char* s = va_arg(ap, const char*)) {
        size_t len = strlen(s);
        total += len;
        // One byte is held back for the terminator.
        if (room > 1) {
            size_t n = len < room - 1 ? len : room - 1;
            memcpy(p, s, n);
            p += n;
            room -= n;
        }
    }
    va_end(ap);
    if (size)
        *p = '\0';
    return total;
}

// Counts the places where an element starts, so repeated slashes add nothing: "/a//./b" gives 2.
int count_path_elements(const char* path)
{
    int count = 0;
    for (const char* p = path; *p; p++) {
        if (*p == '/')
            continue;
        if (p != path && p[-1] != '/')
            continue;
        // A "." at the very start does count: "./a" gives 2.
        if (p != path && p[0] == '.' && (p[1] == '/' || !p[1]))
            continue;
        count++;
    }
    return count;
}

// Expects p at the start of an element; it does not look at the byte before.
static bool is_dot_element(const char* p)
{
    return p[0] == '.' && (p[1] == '/' || !p[1]);
}
static bool is_dotdot_element(const char* p)
{
    return p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]);
}

// The result is never longer than the input except that an empty path becomes ".", so the buffer
// needs at least two bytes. With CLEAN_RESOLVE_DOTDOT, "a/b/../c" becomes "a/c".
int clean_path(char* path, int flags)
{
    if (!path)
        return 0;
    char* f = path;
    char* t = path;
    bool anchored = *f == '/';
    if (anchored) {
        *t++ = *f++;
    } else if ((flags & CLEAN_KEEP_DOTS) && f[0] == '.' && f[1] == '/') {
        *t++ = *f++;
        *t++ = *f++;
    } else if ((flags & CLEAN_REJECT_DOTDOT) && is_dotdot_element(f)) {
        return -1;
    }
    // Elements before `fixed` can no longer be removed by a "..".
    char* fixed = t;
    while (*f) {
        if (*f == '/') {
            f++;
            continue;
        }
        if (is_dot_element(f)) {
            if (!f[1]) {
                // Without this flag a final "." is copied like a name.
                if (flags & CLEAN_DROP_FINAL_DOT)
                    break;
            } else if (!(flags & CLEAN_KEEP_DOTS)) {
                f += 2;
                continue;
            }
        } else if (is_dotdot_element(f)) {
            if (flags & CLEAN_REJECT_DOTDOT)
                return -1;
            if (flags & CLEAN_RESOLVE_DOTDOT) {
                // The parent of "/" is "/" itself, so "/../a" becomes "/a".
                if (anchored && t == path + 1) {
                    f += 2;
                    continue;
                }
                // There is an element to cancel: back up to the slash before it, but not past
                // fixed.
                if (t > fixed) {
                    t--; // the slash that ended the last element
                    while (t > fixed && t[-1] != '/')
                        t--;
                    f += 2;
                    continue;
                }
                *t++ = *f++;
                *t++ = *f++;
                if (*f == '/')
                    *t++ = *f++;
                // This ".." had nothing to cancel and is kept. Moving fixed past it stops the next
                // ".." from removing it, so "../../a" stays as it is.
                fixed = t;
                continue;
            }
        }
        while (*f && *f != '/')
            *t++ = *f++;
        if (*f == '/')
            *t++ = *f++;
    }
    // The slash of a bare "/" is kept whatever the flags.
    if (!(flags & CLEAN_KEEP_SLASH) && t > path + (anchored ? 1 : 0) && t[-1] == '/')
        t--;
    // Everything cancelled out, as in "a/..".
    if (t == path)
        *t++ = '.';
    *t = '\0';
    return (int)(t - path);
}

// Each ".." either uses up one of the allowed leading levels or removes the element before it, and
// at the start it is dropped. With depth 1, "../../x" becomes "../x".
char* sanitize_path(char* dest, const char* path, const char* root, int depth, int flags)
{
    bool drop_dots = !(relative_paths > 0 && (flags & SANITIZE_KEEP_DOTS));
    size_t rlen = 0;
    const char* p = path;
    if (dest != path) {
        size_t plen = strlen(path);
        if (*p == '/') {
            if (!root)
                root = module_dir ? module_dir : "";
            rlen = strlen(root);
            // An absolute path is placed directly under root, so no leading ".." may climb out of
            // it.
            depth = 0;
            p++;
        }
        if (dest) {
            // The leading slash of an absolute path is counted in plen and pays for the slash put
            // after root.
            if (rlen + plen + 1 > MAXPATHLEN)
                return nullptr;
        } else {
            // At least two bytes: an empty path becomes ".".
            size_t need = rlen + plen + 1;
            if (!(dest = (char*)malloc(need < 2 ? 2 : need)))
                exit_out_of_memory("sanitize_path");
        }
        if (rlen) {
            memcpy(dest, root, rlen);
            // A one-byte root such as "/" gets no second slash.
            if (rlen > 1)
                dest[rlen++] = '/';
        }
    } else if (*p == '/') {
        // In place there is no room for root: the path just loses its leading slash.
        p++;
    }
    // Backing up stops at start, which protects root and any ".." that was let through.
    char* start = dest + rlen;
    char* out = start;
    if (drop_dots)
        while (p[0] == '.' && p[1] == '/')
            p += 2;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        if (drop_dots && is_dot_element(p)) {
            p++;
            continue;
        }
        if (is_dotdot_element(p)) {
            // Only a ".." ahead of all ordinary elements may use up depth.
            if (depth > 0 && out == start) {
                depth--;
                *out++ = *p++;
                *out++ = *p++;
                if (*p == '/')
                    *out++ = *p++;
                start = out;
                continue;
            }
            p += 2;
            if (out > start) {
                out--;
                while (out > start && out[-1] != '/')
                    out--;
            }
            continue;
        }
        while (*p && *p != '/')
            *out++ = *p++;
        if (*p == '/')
            *out++ = *p++;
    }
    if (out == dest)
        *out++ = '.';
    *out = '\0';
    return dest;
}

void reset_current_dir()
{
    current_dir_known = 0;
    current_dir[0] = '\0';
    current_dir_len = 0;
    current_dir_depth = 0;
    chdir_skipped = 0;
}

// Shared end of each successful change: cleans the stored path and refreshes the values derived
// from it.
static void finish_change_dir(int record_only)
{
    chdir_skipped = record_only;
    current_dir_len = (unsigned)clean_path(current_dir, CLEAN_RESOLVE_DOTDOT | CLEAN_DROP_FINAL_DOT);
    if (sanitize_paths) {
        // Keeps current_dir + module_dir_len inside the text, since the count below and full_fname
        // read from there.
        if (module_dir_len > current_dir_len)
            module_dir_len = current_dir_len;
        current_dir_depth = (unsigned)count_path_elements(current_dir + module_dir_len);
    }
    if (DEBUG_GTE(CHDIR, 1) && !record_only)
        log_printf(LOGCODE_INFO, "[%s] change_dir(%s)\n", role_name(), current_dir);
}

int change_dir(const char* path, int record_only)
{
    if (!current_dir_known) {
        current_dir_known = 1;
        if (!getcwd(current_dir, sizeof current_dir - 1)) {
            log_syserr(LOGCODE_ERROR, errno, "getcwd()");
            exit_cleanup(EXIT_FILE_SELECT);
        }
        current_dir_len = (unsigned)strlen(current_dir);
    }
    if (!path)
        return 0;

    // "." alone is a request to make a recorded change real; otherwise there is nothing to do.
    if (path[0] == '.' && !path[1]) {
        if (!chdir_skipped || record_only)
            return 1;
        // Only recorded so far: now really go to the recorded directory.
        if (chdir(current_dir) < 0)
            return 0;
        finish_change_dir(0);
        return 1;
    }

    size_t len = strlen(path);
    if (*path == '/') {
        if (len >= MAXPATHLEN) {
            errno = ENAMETOOLONG;
            return 0;
        }
        // chdir comes before the copy, so a failure leaves the record as it was.
        if (!record_only && chdir(path) < 0)
            return 0;
        // memmove, because path may lie inside current_dir.
        memmove(current_dir, path, len + 1);
        current_dir_len = (unsigned)len;
    } else {
        if (current_dir_len + 1 + len >= MAXPATHLEN) {
            errno = ENAMETOOLONG;
            return 0;
        }
        if (current_dir_len && current_dir[current_dir_len - 1] != '/')
            current_dir[current_dir_len++] = '/';
        memcpy(current_dir + current_dir_len, path, len + 1);
        // From a directory really entered, the relative name is enough: a
        // process that switched users may not pass the directories above.
        if (!record_only && chdir(chdir_skipped ? current_dir : path) < 0) {
            int e = errno;
            // current_dir_len does not include path yet, so this cuts the failed name off again.
            current_dir[current_dir_len] = '\0';
            errno = e;
            return 0;
        }
        current_dir_len += (unsigned)len;
    }
    finish_change_dir(record_only);
    return 1;
}

// With current_dir "/a/b", "../c" gives "/a/c". The caller owns the result only when it differs
// from path or force_copy was set.
char* normalize_path(char* path, int force_copy, unsigned int* len_ptr)
{
    char* result;
    if (*path != '/') {
        if (!current_dir_known)
            change_dir(nullptr, 0);
        size_t len = strlen(path);
        if (current_dir_len + 1 + len >= MAXPATHLEN)
            return nullptr;
        if (!(result = (char*)malloc(current_dir_len + 1 + len + 1)))
            exit_out_of_memory("normalize_path");
        memcpy(result, current_dir, current_dir_len);
        // A doubled slash, as when current_dir is "/", is removed by the cleaning below.
        result[current_dir_len] = '/';
        memcpy(result + current_dir_len + 1, path, len + 1);
    } else if (force_copy) {
        if (!(result = strdup(path)))
            exit_out_of_memory("normalize_path");
    } else {
        result = path;
    }
    int len = clean_path(result, CLEAN_RESOLVE_DOTDOT | CLEAN_DROP_FINAL_DOT);
    if (len_ptr)
        *len_ptr = (unsigned)len;
    return result;
}

// The previous result is freed first, so name must not point into it.
const char* full_fname(const char* name)
{
    static char* result;
    free(result);
    result = nullptr;
    if (!name)
        return nullptr;

    const char* prefix = "";
    const char* sep = "";
    // Relative names are shown from the top of the module: with module_dir_len 6, current_dir
    // "/srv/m/sub" and name "f", the text is "/sub/f" in quotes.
    if (*name != '/' && module_dir_len <= current_dir_len) {
        prefix = current_dir + module_dir_len;
        const char* p = prefix;
        while (*p == '/')
            p++;
        if (*p)
            sep = "/";
    }
    const char *m1 = "", *m2 = "", *m3 = "";
    if (module_id >= 0) {
        m1 = " (in ";
        m2 = module_name(module_id);
        m3 = ")";
    }
    // The 3 covers two quotes and the terminator.
    size_t need = strlen(prefix) + strlen(sep) + strlen(name) + strlen(m1) + strlen(m2) + strlen(m3) + 3;
    if (!(result = (char*)malloc(need)))
        exit_out_of_memory("full_fname");
    bounded_snprintf(result, need, "\"%s%s%s\"%s%s%s", prefix, sep, name, m1, m2, m3);
    return result;
}

int make_or_remove_partial_dir(char* name, int create)
{
    if (name != partial_path_buf)
        return 1;
    // An absolute partial directory is not tied to one file's directory, so it is not removed
    // here.
    if (!create && partial_dir && *partial_dir == '/')
        return 1;
    char* slash = strrchr(name, '/');
    if (!slash)
        return 1;
    // guarded_mkdir trims slashes in place: give it a copy so the caller's
    // text comes back whole.
    char dir[MAXPATHLEN];
    memcpy(dir, name, slash - name);
    dir[slash - name] = '\0';
    if (create) {
        struct stat st;
        int exists = path_lstat(dir, &st) == 0;
        if (exists && !S_ISDIR(st.st_mode)) {
            // Something other than a directory is in the way and is deleted to make room.
            if (guarded_unlink(dir) < 0)
                return 0;
            exists = 0;
        }
        if (!exists && guarded_mkdir(dir, 0700) < 0)
            return 0;
    } else {
        // The outcome is ignored: a directory that still holds files simply stays.
        guarded_rmdir(dir);
    }
    return 1;
}

namespace {

// One element of a slash-separated path: its kind and whether a slash follows.
enum path_elem_kind { ELEM_DOT, ELEM_DOTDOT, ELEM_NAME };
struct path_elem {
    path_elem_kind kind;
    // A trailing slash counts as following: in "a/" the element "a" is not last.
    bool last;  // no slash follows it
};

// Steps to the next element after runs of slashes; false at the end.
bool next_path_elem(const char*& p, path_elem& el)
{
    while (*p == '/')
        p++;
    if (!*p)
        return false;
    const char* e = strchr(p, '/');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    el.kind = len == 1 && p[0] == '.' ? ELEM_DOT : len == 2 && p[0] == '.' && p[1] == '.' ? ELEM_DOTDOT : ELEM_NAME;
    el.last = !e;
    p += len;
    return true;
}

} // namespace

// Tracks how deep the target stands below the tree's top. A link at "a/b/l" starts at depth 2:
// "../../x" ends at 0 and is accepted, "../../../x" reaches -1 and is not.
int symlink_escapes_tree(const char* target, const char* link_path)
{
    if (!target || !*target || *target == '/')
        return 1;

    // Depth of the directory holding the link; its own name does not count.
    int depth = 0;
    path_elem el;
    for (const char* p = link_path; next_path_elem(p, el);) {
        // Starting again from 0 can only make the depth smaller, and so the test stricter.
        if (el.kind == ELEM_DOTDOT)
            depth = 0;
        else if (el.kind == ELEM_NAME && !el.last)
            depth++;
    }

    bool name_seen = false;
    for (const char* p = target; next_path_elem(p, el);) {
        if (el.kind == ELEM_DOTDOT) {
            // A final ".." that goes below zero is caught by the return at the end.
            if (name_seen || (--depth < 0 && !el.last))
                return 1;
        } else if (el.kind == ELEM_NAME && !el.last) {
            depth++;
            name_seen = true;
        }
    }
    return depth < 0;
}
